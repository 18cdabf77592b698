"""tarnwick-sidecar: the semantic-repeat service the tarnwick orchestrator asks.

The orchestrator posts every tool call to `POST /analyze`; the sidecar keeps
a bounded window of recent calls per session and tool and answers
`{"loop_detected": true}` when a call is close to, but not the same as,
recent calls of the same tool: a search reworded, a path written another
way, flags reordered. Identical calls are left to the orchestrator's exact
detector.

Run it as a command (`tarnwick-sidecar --port 8081`), serve it yourself
(`serve(create_app(), sock, limits=Limits())`: uvicorn with the bounds on
request heads, timeouts and connections of `Limits`), or embed the pieces:

>>> from tarnwick_sidecar import Detector, Settings
>>> detector = Detector(Settings(similarity=0.85, min_matches=1, window=20))
>>> detector.analyze("run-1", "read_file", '{"path": "./src/a.py"}').loop_detected
False
>>> detector.analyze("run-1", "read_file", '{"path": "src/a.py"}').loop_detected
True
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from tarnwick_sidecar.app import SidecarApp, create_app
    from tarnwick_sidecar.detector import Detector, Settings, Verdict
    from tarnwick_sidecar.scoring import EmbeddingScorer, LexicalScorer, Scorer
    from tarnwick_sidecar.server import Limits, serve

# Imported on first use, so that the `tarnwick-sidecar` command can name the
# missing extra instead of failing inside this package's import.
_HOMES = {
    "SidecarApp": "app",
    "create_app": "app",
    "Detector": "detector",
    "Settings": "detector",
    "Verdict": "detector",
    "EmbeddingScorer": "scoring",
    "LexicalScorer": "scoring",
    "Scorer": "scoring",
    "Limits": "server",
    "serve": "server",
}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'tarnwick_sidecar' has no attribute {name!r}")
    return getattr(importlib.import_module(f"tarnwick_sidecar.{home}"), name)


__all__ = [
    "Detector",
    "EmbeddingScorer",
    "LexicalScorer",
    "Limits",
    "Scorer",
    "Settings",
    "SidecarApp",
    "Verdict",
    "create_app",
    "serve",
]
