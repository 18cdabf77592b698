"""The HTTP face of the sidecar: a plain ASGI application.

Routes:

* `POST /analyze`: body `{"llm_error_response": str, "session_id": str,
  "tool_call": str}` (the argument text, the run, the tool); answer 200 with
  `{"loop_detected": bool, ...}` and the diagnostic members of `Verdict`.
  A body over 1 MiB is refused with 413, a malformed one with 400 and a
  `{"error": reason}` body.
* `GET /healthz`: 200 `{"status": "ok", "sessions": n}`.
* `GET /metrics`: the Prometheus text format.

No request ends in an unhandled exception: anything unexpected is logged and
answered 500. A server may abort a request whose body is still arriving
(see `RequestAbort`): it is then answered with the server's status (408 for
a body too slow, 503 during shutdown) and its connection closed.

Serve it with `tarnwick_sidecar.serve`, which adds the bounds on request
heads, timeouts and connections that plain uvicorn lacks:

>>> import socket
>>> from tarnwick_sidecar import Limits, serve
>>> sock = socket.create_server(("127.0.0.1", 8081))  # doctest: +SKIP
>>> serve(SidecarApp(Detector(Settings())), sock, limits=Limits())  # doctest: +SKIP
"""

from __future__ import annotations

import json
import logging
import time
from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any, Literal

from prometheus_client import CONTENT_TYPE_LATEST, CollectorRegistry, Counter, Gauge, Histogram, generate_latest

from tarnwick_sidecar.detector import Detector, Settings

MAX_BODY_BYTES = 1 << 20
DEFAULT_MAX_PENDING_BYTES = 64 << 20
# The scope extension under which a server passes a `RequestAbort`.
ABORT_EXTENSION = "tarnwick.abort"
REQUIRED_MEMBERS = ("llm_error_response", "session_id", "tool_call")

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]

log = logging.getLogger("tarnwick_sidecar")


class BadRequest(Exception):
    """A request the sidecar cannot read; `status` and `reason` go back to the client."""

    def __init__(self, status: int, reason: str) -> None:
        super().__init__(reason)
        self.status = status
        self.reason = reason


class RequestAbort:
    """Set by the server to stop reading a request's body; the app answers `status` with `reason`.

    The server puts one in `scope["extensions"]["tarnwick.abort"]` and wakes
    the application's pending `receive`.
    """

    __slots__ = ("reason", "status")

    def __init__(self) -> None:
        self.status = 0
        self.reason = ""

    def set(self, status: int, reason: str) -> None:
        self.status = status
        self.reason = reason


class Metrics:
    """The service's Prometheus metrics, in a registry of their own."""

    def __init__(self, detector: Detector) -> None:
        self.registry = CollectorRegistry(auto_describe=True)
        self.requests = Counter(
            "tarnwick_sidecar_requests",
            "HTTP requests answered, by route and status",
            ["route", "status"],
            registry=self.registry,
        )
        self.loops = Counter(
            "tarnwick_sidecar_loops_reported", "Calls answered with loop_detected true", registry=self.registry
        )
        self.exact = Counter(
            "tarnwick_sidecar_exact_repeats", "Calls identical to a recent call of their tool", registry=self.registry
        )
        self.latency = Histogram(
            "tarnwick_sidecar_analyze_seconds",
            "Time spent judging one call, from its full body to its answer",
            buckets=(0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.1, 1.0),
            registry=self.registry,
        )
        self.refused = Counter(
            "tarnwick_sidecar_connections_refused",
            "Connections refused before a request was read, by kind (head_too_large, head_timeout, evicted)",
            ["kind"],
            registry=self.registry,
        )
        sessions = Gauge("tarnwick_sidecar_sessions", "Sessions held", registry=self.registry)
        sessions.set_function(lambda: detector.sessions)
        held = Gauge("tarnwick_sidecar_held_bytes", "Bytes held by the stored calls (estimated)", registry=self.registry)
        held.set_function(lambda: detector.held_bytes)

    def count_refusal(self, kind: Literal["head_too_large", "head_timeout", "evicted"]) -> None:
        """Counts a connection the server refused before the application saw a request."""
        self.refused.labels(kind).inc()


class SidecarApp:
    """ASGI application serving one `Detector`.

    `max_pending_bytes` bounds the request bodies held while they arrive,
    over all requests: a request whose body would take the total past it is
    answered 503, so slow uploads cannot pin more memory than that.

    >>> app = SidecarApp(Detector(Settings()), max_pending_bytes=16 << 20)
    """

    def __init__(self, detector: Detector, *, max_pending_bytes: int = DEFAULT_MAX_PENDING_BYTES) -> None:
        if max_pending_bytes < MAX_BODY_BYTES:
            raise ValueError(f"max_pending_bytes must be at least {MAX_BODY_BYTES} (one full body)")
        self.detector = detector
        self.metrics = Metrics(detector)
        self.max_pending_bytes = max_pending_bytes
        self._pending = 0

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await _lifespan(receive, send)
            return
        if scope["type"] != "http":
            return
        path, method = scope["path"], scope["method"]
        route = path if path in ("/analyze", "/healthz", "/metrics") else "other"
        try:
            if route == "/analyze" and method == "POST":
                status, body, ctype = await self._analyze(scope, receive)
            elif route == "/healthz" and method == "GET":
                status, body, ctype = 200, _json({"status": "ok", "sessions": self.detector.sessions}), _JSON
            elif route == "/metrics" and method == "GET":
                status, body, ctype = 200, generate_latest(self.metrics.registry), CONTENT_TYPE_LATEST
            elif route == "other":
                status, body, ctype = 404, _json({"error": f"no such route: {path}"}), _JSON
            else:
                status, body, ctype = 405, _json({"error": f"method {method} not allowed on {path}"}), _JSON
        except BadRequest as e:
            message = "request refused" if e.status >= 500 else "bad request"
            log.info(message, extra={"fields": {"status": e.status, "reason": e.reason}})
            status, body, ctype = e.status, _json({"error": e.reason}), _JSON
        except Exception:
            log.exception("request failed", extra={"fields": {"path": path}})
            status, body, ctype = 500, _json({"error": "internal error"}), _JSON
        self.metrics.requests.labels(route, str(status)).inc()
        headers = [(b"content-type", ctype.encode()), (b"content-length", str(len(body)).encode())]
        if status in (408, 413, 503):
            headers.append((b"connection", b"close"))
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": body})

    async def _analyze(self, scope: Scope, receive: Receive) -> tuple[int, bytes, str]:
        raw = await self._read_body(scope, receive)
        started = time.perf_counter()
        session_id, tool, arguments = _members(raw)
        verdict = self.detector.analyze(session_id, tool, arguments)
        self.metrics.latency.observe(time.perf_counter() - started)
        if verdict.exact_repeat:
            self.metrics.exact.inc()
        if verdict.loop_detected:
            self.metrics.loops.inc()
            log.info(
                "semantic repeat",
                extra={
                    "fields": {
                        "session_id": session_id[:200],
                        "tool": tool[:200],
                        "score": round(verdict.score, 4),
                        "near_matches": verdict.near_matches,
                        "matched_calls_ago": verdict.matched_calls_ago,
                    }
                },
            )
        return 200, _json(verdict.to_json()), _JSON

    async def _read_body(self, scope: Scope, receive: Receive) -> bytes:
        for name, value in scope["headers"]:
            if name == b"content-length":
                try:
                    declared = int(value)
                except ValueError:
                    raise BadRequest(400, "content-length is not a number") from None
                if declared > MAX_BODY_BYTES:
                    raise BadRequest(413, f"body over {MAX_BODY_BYTES} bytes")
        abort: RequestAbort | None = scope.get("extensions", {}).get(ABORT_EXTENSION)
        chunks: list[bytes] = []
        size = 0
        charged = 0
        try:
            while True:
                message = await receive()
                if abort is not None and abort.status:
                    raise BadRequest(abort.status, abort.reason)
                if message["type"] == "http.disconnect":
                    raise BadRequest(400, "client went away")
                chunk = message.get("body", b"")
                size += len(chunk)
                if size > MAX_BODY_BYTES:
                    raise BadRequest(413, f"body over {MAX_BODY_BYTES} bytes")
                if not message.get("more_body", False):
                    chunks.append(chunk)
                    return b"".join(chunks)
                # Held until the rest arrives: charged against the budget.
                if self._pending + len(chunk) > self.max_pending_bytes:
                    raise BadRequest(503, "too many request bodies arriving at once; try again")
                self._pending += len(chunk)
                charged += len(chunk)
                chunks.append(chunk)
        finally:
            self._pending -= charged


_JSON = "application/json"


def _json(value: object) -> bytes:
    return json.dumps(value, separators=(",", ":")).encode()


def _members(raw: bytes) -> tuple[str, str, str]:
    try:
        body = json.loads(raw)
    except ValueError as e:  # also bytes that are not UTF-8
        raise BadRequest(400, f"body is not JSON: {e}") from None
    except RecursionError:
        raise BadRequest(400, "body is nested too deeply") from None
    if not isinstance(body, dict):
        raise BadRequest(400, "body must be a JSON object")
    values = []
    for name in REQUIRED_MEMBERS:
        if name not in body:
            raise BadRequest(400, f"missing member {name!r}")
        if not isinstance(body[name], str):
            raise BadRequest(400, f"member {name!r} must be a string")
        values.append(body[name])
    arguments, session_id, tool = values
    return session_id, tool, arguments


async def _lifespan(receive: Receive, send: Send) -> None:
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return


def create_app(settings: Settings | None = None) -> SidecarApp:
    """An application with the lexical scorer and `settings` (defaults when None)."""
    return SidecarApp(Detector(settings or Settings()))
