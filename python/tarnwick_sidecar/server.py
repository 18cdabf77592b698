"""Serving the application with uvicorn, bounded against slow and hostile peers.

uvicorn's httptools protocol brings the parser, keep-alive, flow control and
graceful shutdown; it sets no bound on a request head nor on how long a
peer may take to send one, and it accepts connections until the process
runs out of file descriptors. `Limits` adds what is missing, in a subclass
of that protocol:

* `max_head_bytes`: a request line and headers larger than this are
  answered 431 and the connection is closed, before more is parsed (so a
  flood of headers or a huge URL costs a bounded amount of memory and CPU);
* `head_timeout_s`: from the moment a connection opens, or the first byte of
  a further request on a kept-alive connection, the head must be complete
  within this time; otherwise the connection is answered 408 (closed
  silently if nothing at all was sent);
* `body_timeout_s`: once the head is read, the whole body must arrive within
  this time, or the request is answered 408;
* `max_connections`: connections held at once. It defaults to the open-file
  limit less a reserve, so the server never runs out of descriptors. A
  connection accepted beyond it closes the connection that has waited
  longest for a request head (an idle or stalled peer), or itself when every
  other connection is busy with a request;
* during shutdown a request whose body is still arriving is answered 503
  and its connection closed, with one log line.

Refusals that happen before the application sees a request are counted by
kind (`head_too_large`, `head_timeout`, `evicted`) in the metric
`tarnwick_sidecar_connections_refused_total`.

>>> import socket
>>> from tarnwick_sidecar import create_app
>>> sock = socket.create_server(("127.0.0.1", 0))
>>> serve(create_app(), sock, limits=Limits(head_timeout_s=5.0))  # doctest: +SKIP
"""

from __future__ import annotations

import asyncio
import logging
import resource
import socket
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any, ClassVar, Literal, cast

import uvicorn
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from tarnwick_sidecar.app import ABORT_EXTENSION, Metrics, RequestAbort, SidecarApp

__all__ = ["Limits", "RefusalKind", "default_max_connections", "serve"]

RefusalKind = Literal["head_too_large", "head_timeout", "evicted"]
"""Why a connection was refused before a request reached the application:
`head_too_large` (answered 431), `head_timeout` (answered 408, or closed
when nothing was sent), `evicted` (closed to make room under
`max_connections`)."""

# Descriptors kept free for everything but client connections: the
# listening socket, standard streams, log files, a model directory.
FD_RESERVE = 64

log = logging.getLogger("tarnwick_sidecar")


def default_max_connections() -> int:
    """The open-file limit of this process less a reserve of 64 (at least 16)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        soft = 65536
    return max(16, soft - FD_RESERVE)


@dataclass(frozen=True, kw_only=True)
class Limits:
    """Bounds on what a peer may hold of the server; see the module docstring.

    >>> Limits(max_head_bytes=8192, head_timeout_s=2.0).problems()
    []
    >>> Limits(max_head_bytes=10).problems()
    ['max_head_bytes must be at least 1024']
    """

    max_head_bytes: int = 16 * 1024
    head_timeout_s: float = 10.0
    body_timeout_s: float = 10.0
    max_connections: int = field(default_factory=default_max_connections)

    def problems(self) -> list[str]:
        """What is wrong with these limits, one line each (empty when usable)."""
        out = []
        if self.max_head_bytes < 1024:
            out.append("max_head_bytes must be at least 1024")
        for name in ("head_timeout_s", "body_timeout_s"):
            if not getattr(self, name) > 0:
                out.append(f"{name} must be positive")
        ceiling = default_max_connections()
        if not 1 <= self.max_connections <= ceiling:
            out.append(
                f"max_connections must be from 1 to {ceiling} (the open-file limit less {FD_RESERVE} kept free)"
            )
        return out


class _BoundedHttpTools(HttpToolsProtocol):
    """uvicorn's httptools protocol with the bounds of `Limits`; one instance per connection."""

    limits: ClassVar[Limits]
    metrics: ClassVar[Metrics]

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self._in_head = True
        self._head_bytes = 0
        self._heads = 0  # heads read on this connection
        self._begun = False  # a request has begun and is not complete
        self._waiting_since = time.monotonic()
        self._timer: asyncio.TimerHandle | None = None
        self._abort: RequestAbort | None = None

    # -- connection -------------------------------------------------------

    def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
        super().connection_made(transport)
        self._arm(self.limits.head_timeout_s, self._head_timed_out)
        if len(self.connections) > self.limits.max_connections:
            self._evict()

    def connection_lost(self, exc: Exception | None) -> None:
        self._disarm()
        super().connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        if self._in_head:
            room = self.limits.max_head_bytes - self._head_bytes
            if len(data) > room:
                # Feed only what the head may still hold; if that does not
                # end it, the head is too large.
                self._head_bytes += room
                heads = self._heads
                super().data_received(data[:room])
                if self._heads == heads:
                    if not self.transport.is_closing():
                        self._refuse(431, f"request head over {self.limits.max_head_bytes} bytes", "head_too_large")
                    return
                data = data[room:]
                if not data or self.transport.is_closing():
                    return
            else:
                self._head_bytes += len(data)
        super().data_received(data)

    def shutdown(self) -> None:
        cycle = self.cycle
        if cycle is not None and not cycle.response_complete and cycle.more_body and self._abort is not None:
            self._abort.set(503, "the sidecar is shutting down")
            cycle.message_event.set()
        super().shutdown()

    # -- parser callbacks -------------------------------------------------

    def on_message_begin(self) -> None:
        super().on_message_begin()
        self._in_head = True
        self._begun = True
        if self._timer is None:  # a further request on a kept-alive connection
            self._arm(self.limits.head_timeout_s, self._head_timed_out)

    def on_headers_complete(self) -> None:
        self._in_head = False
        self._heads += 1
        self._disarm()
        super().on_headers_complete()
        self._abort = RequestAbort()
        extensions = cast("dict[str, Any]", self.scope.setdefault("extensions", {}))
        extensions[ABORT_EXTENSION] = self._abort
        self._arm(self.limits.body_timeout_s, self._body_timed_out)

    def on_message_complete(self) -> None:
        self._disarm()
        super().on_message_complete()
        self._in_head = True
        self._begun = False
        self._head_bytes = 0
        self._waiting_since = time.monotonic()

    # -- bounds -----------------------------------------------------------

    def _arm(self, delay: float, callback: Callable[[], None]) -> None:
        self._disarm()
        self._timer = self.loop.call_later(delay, callback)

    def _disarm(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _head_timed_out(self) -> None:
        self._timer = None
        if self.transport.is_closing() or not self._in_head:
            return
        if self._head_bytes or self._begun:
            self._refuse(408, f"request head not received within {self.limits.head_timeout_s:g} s", "head_timeout")
        else:
            self.metrics.count_refusal("head_timeout")
            self.transport.close()

    def _body_timed_out(self) -> None:
        self._timer = None
        cycle = self.cycle
        if cycle is None or cycle.response_complete or not cycle.more_body or self._abort is None:
            return
        self._abort.set(408, f"request body not received within {self.limits.body_timeout_s:g} s")
        cycle.message_event.set()

    def _refuse(self, status: int, reason: str, kind: RefusalKind) -> None:
        """Answers `status` with `reason` outside any request cycle and closes the connection."""
        log.info("request refused", extra={"fields": {"status": status, "reason": reason}})
        self.metrics.count_refusal(kind)
        body = ('{"error":"' + reason + '"}').encode()
        phrase = {408: b"Request Timeout", 431: b"Request Header Fields Too Large"}[status]
        self.transport.write(
            b"HTTP/1.1 %d %s\r\ncontent-type: application/json\r\ncontent-length: %d\r\nconnection: close\r\n\r\n%s"
            % (status, phrase, len(body), body)
        )
        self.transport.close()

    def _evict(self) -> None:
        """Closes the connection that has waited longest for a request head (this one if all others are busy)."""
        victim: _BoundedHttpTools = self
        for connection in self.connections:
            if (
                isinstance(connection, _BoundedHttpTools)
                and connection._in_head
                and (connection.cycle is None or connection.cycle.response_complete)
                and connection._waiting_since < victim._waiting_since
                and not connection.transport.is_closing()
            ):
                victim = connection
        log.debug("connection evicted", extra={"fields": {"connections": len(self.connections)}})
        self.metrics.count_refusal("evicted")
        victim._disarm()
        victim.transport.close()


def serve(app: SidecarApp, sock: socket.socket, *, limits: Limits, graceful_shutdown_s: int = 5) -> None:
    """Serves `app` on the listening socket `sock` until SIGINT or SIGTERM."""
    problems = limits.problems()
    if problems:
        raise ValueError("; ".join(problems))
    protocol = type(
        "BoundedHttpTools",
        (_BoundedHttpTools,),
        {"limits": limits, "metrics": app.metrics},
    )
    config = uvicorn.Config(
        app,
        http=protocol,
        lifespan="off",
        access_log=False,
        log_config=None,
        server_header=False,
        date_header=False,
        timeout_graceful_shutdown=graceful_shutdown_s,
    )
    uvicorn.Server(config).run(sockets=[sock])
