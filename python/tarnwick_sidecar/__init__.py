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

from tarnwick_sidecar.app import SidecarApp, create_app
from tarnwick_sidecar.detector import Detector, Settings, Verdict
from tarnwick_sidecar.scoring import EmbeddingScorer, LexicalScorer, Scorer
from tarnwick_sidecar.server import Limits, serve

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
