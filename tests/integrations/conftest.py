"""Guards for the framework integration tests (offline: scripted models, no sidecar)."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

import pytest
from integration_cases import POLICY

from tarnwick_adapters import Guard


@pytest.fixture
def make_guard() -> Callable[..., Guard]:
    """A guard for ``policy`` with every capability an integration applies."""

    def make(policy: str = POLICY, capabilities: Iterable[str] | None = None, **settings: Any) -> Guard:
        caps = capabilities or {"retry", "abort", "inject_prompt", "replace_tool"}
        return Guard(policy, capabilities=caps, sidecar=None, **settings)

    return make
