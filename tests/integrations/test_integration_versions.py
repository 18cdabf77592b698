"""Each integration refuses a framework version outside its supported range."""

from __future__ import annotations

import importlib
import sys
from importlib import metadata

import pytest

# (integration module, distribution it checks, the framework's module)
INTEGRATIONS = [
    ("langchain", "langchain", "langchain"),
    ("openai_agents", "openai-agents", "agents"),
    ("pydantic_ai", "pydantic-ai-slim", "pydantic_ai"),
    ("mcp", "mcp", "mcp"),
]


def import_fresh(monkeypatch: pytest.MonkeyPatch, module: str) -> None:
    monkeypatch.delitem(sys.modules, f"tarnwick_adapters.{module}", raising=False)
    importlib.import_module(f"tarnwick_adapters.{module}")


@pytest.mark.parametrize(("module", "distribution", "framework"), INTEGRATIONS)
@pytest.mark.parametrize("found", ["0.0.1", "99.0"])
def test_unsupported_version_names_the_range(monkeypatch, module, distribution, framework, found):
    pytest.importorskip(framework)
    real = metadata.version
    monkeypatch.setattr(metadata, "version", lambda d: found if d == distribution else real(d))
    with pytest.raises(ImportError, match=rf"supports {distribution}>=[\d.]+,<[\d.]+, found {distribution} {found}"):
        import_fresh(monkeypatch, module)


@pytest.mark.parametrize(("module", "distribution", "framework"), INTEGRATIONS)
def test_missing_framework_names_the_extra(monkeypatch, module, distribution, framework):
    def missing(d: str) -> str:
        raise metadata.PackageNotFoundError(d)

    monkeypatch.setattr(metadata, "version", missing)
    extra = module.replace("_", "-")
    with pytest.raises(ImportError, match=rf'needs {distribution}>=.*pip install "tarnwick\[{extra}\]"'):
        import_fresh(monkeypatch, module)
