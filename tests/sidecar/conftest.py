"""Fixtures that run the real `tarnwick-sidecar` server on a free port.

`start_sidecar(*options)` starts one and waits until it listens; every server
started is stopped at the end of the test. Nothing here uses the
orchestrator's fixed port.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator

import pytest
from sidecar_process import Sidecar, close, launch


@pytest.fixture
def start_sidecar() -> Iterator[Callable[..., Sidecar]]:
    started: list[Sidecar] = []

    def start(*options: str, open_files: int | None = None) -> Sidecar:
        sidecar = launch(*options, open_files=open_files)
        started.append(sidecar)
        sidecar.port = int(sidecar.wait_for_log("listening")["port"])
        return sidecar

    yield start
    for sidecar in started:
        close(sidecar)


@pytest.fixture
def sidecar(start_sidecar: Callable[..., Sidecar]) -> Sidecar:
    """A server with the default settings."""
    return start_sidecar()


@pytest.fixture(scope="module")
def shared_sidecar() -> Iterator[Sidecar]:
    """One default server for a whole test module; tests keep to their own session ids."""
    sidecar = launch()
    try:
        sidecar.port = int(sidecar.wait_for_log("listening")["port"])
        yield sidecar
    finally:
        close(sidecar)
