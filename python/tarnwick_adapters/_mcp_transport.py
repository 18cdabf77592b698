"""The pipes of ``tarnwick-mcp-proxy``: the upstream server it starts, and its own stdio.

Both peers speak newline-delimited JSON-RPC. What this module guarantees, on
either side:

- Lines are read as bytes and split once, so a message costs time linear in
  its size. A line longer than ``max_message_bytes`` (default
  :data:`DEFAULT_MAX_MESSAGE_BYTES`, 16 MiB) is not kept: only its head is,
  to find the id of the request it answers, and that request gets an error.
- Invalid UTF-8 is replaced (U+FFFD), never fatal.
- A message the MCP library cannot validate (a lone surrogate escape, nesting
  deeper than the library's parser allows, an id that is neither a string nor
  an integer, no ``jsonrpc`` member) is answered rather than dropped: a
  request gets a JSON-RPC error back on the same pipe, an answer becomes a
  JSON-RPC error for the request it answers (when its id can be read), and
  anything else is logged. An answer whose id cannot be read leaves its
  request to the caller's timeout.
- The upstream runs in its own process group. It is stopped by closing its
  stdin, then SIGTERM to the group after ``grace`` seconds, then SIGKILL after
  ``grace`` more; with ``UpstreamProcess.urgent`` set (on a signal), SIGTERM
  goes at once.

Example:
    ```python
    upstream = UpstreamProcess(["my-server"])
    async with Client(upstream) as client, client_stdio() as stdio:
        proxy = GuardedProxy(guard, client)
        await proxy.server.run(*stdio.streams, proxy.server.create_initialization_options())
    ```
"""

from __future__ import annotations

import json
import logging
import os
import re
import signal
import stat
from collections.abc import AsyncIterator, Iterator, Sequence
from contextlib import asynccontextmanager, suppress
from dataclasses import dataclass, field
from typing import Any

import anyio
import anyio.abc
import mcp_types as types
from anyio.streams.memory import MemoryObjectReceiveStream, MemoryObjectSendStream
from mcp.shared.message import SessionMessage

__all__ = [
    "DEFAULT_MAX_MESSAGE_BYTES",
    "DEFAULT_SHUTDOWN_GRACE",
    "ClientStdio",
    "LineSplitter",
    "UpstreamProcess",
    "client_stdio",
]

logger = logging.getLogger("tarnwick_adapters.mcp")

DEFAULT_MAX_MESSAGE_BYTES = 16 * 1024 * 1024
"""The longest message line read from either peer (16 MiB); longer ones are refused."""

DEFAULT_SHUTDOWN_GRACE = 2.0
"""Seconds the upstream gets after its stdin closes, and again after SIGTERM."""

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
INTERNAL_ERROR = -32603

_CHUNK = 1 << 16
_HEAD = 4096  # bytes of an oversized line kept to find its id
# The id of a message, as encoders write it: first, or right after "jsonrpc".
_LEADING_ID = re.compile(rb'\A\s*\{\s*(?:"jsonrpc"\s*:\s*"2\.0"\s*,\s*)?"id"\s*:\s*(-?\d+|"(?:[^"\\]|\\.)*")\s*,')

Streams = tuple[
    MemoryObjectReceiveStream[SessionMessage | Exception], MemoryObjectSendStream[SessionMessage]
]


@dataclass
class Line:
    """One line read from a peer: all of it, or its head when it was too long."""

    data: bytes
    size: int

    @property
    def too_long(self) -> bool:
        return len(self.data) < self.size


@dataclass
class LineSplitter:
    """Splits a byte stream into lines, keeping at most ``limit`` bytes of one line.

    Each byte is looked at once, so reading is linear in the input.

    Example:
        ```python
        lines = LineSplitter(limit=10)
        assert [l.data for l in lines.feed(b"ab\\ncd")] == [b"ab"]
        ```
    """

    limit: int
    _parts: list[bytes] = field(default_factory=list)
    _size: int = 0

    def feed(self, chunk: bytes) -> Iterator[Line]:
        start = 0
        while (end := chunk.find(b"\n", start)) >= 0:
            self._add(chunk[start:end])
            yield self._take()
            start = end + 1
        self._add(chunk[start:])

    def _add(self, piece: bytes) -> None:
        if not piece:
            return
        kept = self._size <= self.limit
        self._size += len(piece)
        if self._size <= self.limit:
            self._parts.append(piece)
        elif kept:  # just went over: keep the head only
            self._parts = [(b"".join(self._parts) + piece[:_HEAD])[:_HEAD]]

    def _take(self) -> Line:
        line = Line(b"".join(self._parts), self._size)
        self._parts = []
        self._size = 0
        return line


@dataclass
class _Reading:
    """What to do with one line a peer sent."""

    message: SessionMessage | None = None  # pass on to the session
    reply: SessionMessage | None = None  # send back to the peer


def _error(request_id: types.RequestId | None, code: int, message: str) -> SessionMessage:
    error = types.ErrorData(code=code, message=message)
    return SessionMessage(types.JSONRPCError(jsonrpc="2.0", id=request_id, error=error))


def _request_id(value: object) -> types.RequestId | None:
    if isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool)):
        return value
    return None


def _first_line(error: Exception) -> str:
    text = str(error).strip().splitlines()
    return (text[0] if text else type(error).__name__)[:200]


def read_line(line: Line, peer: str, limit: int) -> _Reading:
    """Turns one line from ``peer`` ("client" or "upstream") into what to do with it."""
    if line.too_long:
        return _oversized(line, peer, limit)
    text = line.data.decode("utf-8", errors="replace").strip()
    if not text:
        return _Reading()
    try:
        message = types.jsonrpc_message_adapter.validate_json(text, by_name=False)
    except ValueError as error:
        why = _first_line(error)
    else:
        if not (isinstance(message, types.JSONRPCNotification) and _has_id(text)):
            return _Reading(message=SessionMessage(message))
        # A request whose id is neither a string nor an integer reads as a notification.
        why = "the id must be a string or an integer"
    # Not a message the library accepts: find what it was meant to be.
    try:
        envelope = json.loads(text)
    except (ValueError, RecursionError):
        logger.warning("unreadable message from the %s: %s", peer, why)
        if peer == "client":
            return _Reading(reply=_error(None, PARSE_ERROR, "Parse error: the message is not JSON"))
        return _Reading()
    logger.warning("invalid message from the %s: %s", peer, why)
    if not isinstance(envelope, dict):
        return _Reading(reply=_error(None, INVALID_REQUEST, "Invalid request") if peer == "client" else None)
    request_id = _request_id(envelope.get("id"))
    if "method" in envelope:
        if "id" not in envelope:
            return _Reading()  # an invalid notification: nothing to answer
        return _Reading(reply=_error(request_id, INVALID_REQUEST, f"Invalid request: {why}"))
    if "result" in envelope or "error" in envelope:
        if request_id is None:
            return _Reading()  # an answer to no request we can name
        # An answer that cannot be read: its request fails now instead of waiting.
        answer = _error(request_id, INTERNAL_ERROR, f"the {peer}'s answer could not be read: {why}")
        return _Reading(message=answer)
    return _Reading(reply=_error(None, INVALID_REQUEST, "Invalid request") if peer == "client" else None)


def _has_id(text: str) -> bool:
    if '"id"' not in text:
        return False
    try:
        envelope = json.loads(text)
    except (ValueError, RecursionError):
        return False
    return isinstance(envelope, dict) and "id" in envelope


def _oversized(line: Line, peer: str, limit: int) -> _Reading:
    found = _LEADING_ID.match(line.data)
    request_id = None if found is None else _request_id(json.loads(found.group(1)))
    text = f"the {peer}'s message of {line.size} bytes is over the limit of {limit} bytes"
    logger.warning("refused %s", text)
    if peer == "client":
        # A request's id comes first as well, as every encoder writes it.
        return _Reading(reply=_error(request_id, INVALID_REQUEST, f"Invalid request: {text}"))
    if request_id is None:
        return _Reading()
    return _Reading(message=_error(request_id, INTERNAL_ERROR, text))


def _dump(message: SessionMessage) -> bytes:
    text = message.message.model_dump_json(by_alias=True, exclude_unset=True)
    return (text + "\n").encode("utf-8", errors="replace")


class UpstreamProcess:
    """The upstream MCP server as a process: a transport for ``mcp.Client``.

    Entering it starts ``command`` in a process group of its own and yields the
    streams a ``Client`` reads and writes; leaving it stops the process (see the
    module docstring). ``ended`` is set when the upstream's output ends (it
    exited, or reading failed), with ``reason`` saying why; the session then
    sees the connection close, so every pending and later request fails.

    Example:
        ```python
        upstream = UpstreamProcess(["my-server", "--stdio"], grace=1.0)
        async with Client(upstream) as client:
            await client.list_tools()
        ```
    """

    def __init__(
        self,
        command: Sequence[str],
        *,
        env: dict[str, str] | None = None,
        max_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES,
        grace: float = DEFAULT_SHUTDOWN_GRACE,
    ) -> None:
        if not command:
            raise ValueError("command must name the upstream server to start")
        self.command = list(command)
        self.env = env
        self.max_message_bytes = max_message_bytes
        self.grace = grace
        self.urgent = False
        """Set before leaving to send SIGTERM at once (on a signal)."""
        self.ended = anyio.Event()
        self.reason = ""
        self.process: anyio.abc.Process | None = None
        self._context = self._run()

    async def __aenter__(self) -> Streams:
        return await self._context.__aenter__()

    async def __aexit__(self, *exc_info: Any) -> bool | None:
        return await self._context.__aexit__(*exc_info)

    @asynccontextmanager
    async def _run(self) -> AsyncIterator[Streams]:
        process = await anyio.open_process(
            self.command, env=self.env, stderr=None, start_new_session=True
        )
        self.process = process
        read_send, read_receive = anyio.create_memory_object_stream[SessionMessage | Exception](0)
        write_send, write_receive = anyio.create_memory_object_stream[SessionMessage](0)
        reply_send = write_send.clone()
        try:
            async with anyio.create_task_group() as group:
                group.start_soon(self._read, process, read_send, reply_send)
                group.start_soon(self._write, process, write_receive)
                try:
                    yield read_receive, write_send
                finally:
                    with anyio.CancelScope(shield=True):
                        await self._stop(process)
                    group.cancel_scope.cancel()
        finally:
            with anyio.CancelScope(shield=True), anyio.move_on_after(self.grace):
                await process.aclose()

    async def _read(
        self,
        process: anyio.abc.Process,
        read_send: MemoryObjectSendStream[SessionMessage | Exception],
        reply_send: MemoryObjectSendStream[SessionMessage],
    ) -> None:
        assert process.stdout is not None
        lines = LineSplitter(self.max_message_bytes)
        reason = "the upstream server closed its output"
        try:
            async with read_send, reply_send:
                async for chunk in process.stdout:
                    for line in lines.feed(chunk):
                        reading = read_line(line, "upstream", self.max_message_bytes)
                        if reading.message is not None:
                            await read_send.send(reading.message)
                        if reading.reply is not None:
                            await reply_send.send(reading.reply)
        except (anyio.ClosedResourceError, anyio.BrokenResourceError):
            reason = "the session with the upstream server closed"
        except Exception as error:  # the reader must never die silently
            reason = f"reading the upstream server failed: {error!r}"
            logger.error("%s", reason)
        finally:
            self.reason = reason
            self.ended.set()

    async def _write(
        self, process: anyio.abc.Process, write_receive: MemoryObjectReceiveStream[SessionMessage]
    ) -> None:
        assert process.stdin is not None
        async with write_receive:
            async for message in write_receive:
                try:
                    await process.stdin.send(_dump(message))
                except (anyio.ClosedResourceError, anyio.BrokenResourceError, OSError):
                    return  # the upstream is gone; the reader sees its output end

    async def _stop(self, process: anyio.abc.Process) -> None:
        assert process.stdin is not None
        with suppress(OSError, anyio.ClosedResourceError, anyio.BrokenResourceError):
            await process.stdin.aclose()
        if not self.urgent and await _exited(process, self.grace):
            return
        _signal_group(process.pid, signal.SIGTERM)
        if await _exited(process, self.grace):
            return
        logger.warning("the upstream server ignored SIGTERM for %s s; killing it", self.grace)
        _signal_group(process.pid, signal.SIGKILL)
        await _exited(process, self.grace)


async def _exited(process: anyio.abc.Process, within: float) -> bool:
    with anyio.move_on_after(within):
        while process.returncode is None:
            await anyio.sleep(0.01)
    return process.returncode is not None


def _signal_group(group: int, signum: int) -> None:
    """Signals the upstream's process group (its pid: it leads a session of its own)."""
    with suppress(ProcessLookupError, PermissionError):
        os.killpg(group, signum)


@dataclass
class ClientStdio:
    """The proxy's own stdio as a server transport; see :func:`client_stdio`."""

    streams: Streams
    open_requests: set[types.RequestId] = field(default_factory=set)
    """Requests read from the client and not answered yet."""


@asynccontextmanager
async def client_stdio(*, max_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES) -> AsyncIterator[ClientStdio]:
    """Serves MCP over this process's stdin and stdout.

    While serving, fd 0 reads the null device and fd 1 writes to stderr, so
    stray output cannot break the protocol; both are restored on exit. Reads
    and writes never block the event loop on a pipe, and a pending read never
    holds up the process's exit.
    """
    wire_in, wire_out = os.dup(0), os.dup(1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.dup2(2, 1)
    os.close(null)
    blocking = {fd: os.get_blocking(fd) for fd in (wire_in, wire_out)}
    read_send, read_receive = anyio.create_memory_object_stream[SessionMessage | Exception](0)
    write_send, write_receive = anyio.create_memory_object_stream[SessionMessage](0)
    stdio = ClientStdio((read_receive, write_send))
    try:
        async with anyio.create_task_group() as group:
            group.start_soon(_serve_reads, wire_in, stdio, read_send, write_send.clone(), max_message_bytes)
            group.start_soon(_serve_writes, wire_out, stdio, write_receive)
            try:
                yield stdio
            finally:
                group.cancel_scope.cancel()
    finally:
        for fd, was_blocking in blocking.items():
            with suppress(OSError):
                os.set_blocking(fd, was_blocking)
        os.dup2(wire_in, 0)
        os.dup2(wire_out, 1)
        os.close(wire_in)
        os.close(wire_out)


async def _serve_reads(
    fd: int,
    stdio: ClientStdio,
    read_send: MemoryObjectSendStream[SessionMessage | Exception],
    reply_send: MemoryObjectSendStream[SessionMessage],
    limit: int,
) -> None:
    lines = LineSplitter(limit)
    async with read_send, reply_send:
        async for chunk in _chunks(fd):
            for line in lines.feed(chunk):
                reading = read_line(line, "client", limit)
                if reading.message is not None:
                    if isinstance(reading.message.message, types.JSONRPCRequest):
                        stdio.open_requests.add(reading.message.message.id)
                    await read_send.send(reading.message)
                if reading.reply is not None:
                    await reply_send.send(reading.reply)


async def _serve_writes(
    fd: int, stdio: ClientStdio, write_receive: MemoryObjectReceiveStream[SessionMessage]
) -> None:
    if _is_pipe(fd):
        os.set_blocking(fd, False)
    async with write_receive:
        async for message in write_receive:
            try:
                await _write_all(fd, _dump(message))
            except OSError as error:
                logger.warning("cannot write to the client: %s", error)
                return
            if isinstance(message.message, types.JSONRPCResponse | types.JSONRPCError):
                stdio.open_requests.discard(message.message.id)


def _is_pipe(fd: int) -> bool:
    mode = os.fstat(fd).st_mode
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


async def _chunks(fd: int) -> AsyncIterator[bytes]:
    """What arrives on ``fd`` until its end; waits in the event loop where it can."""
    poll = True
    while True:
        if poll:
            try:
                await anyio.wait_readable(fd)
            except OSError:  # a regular file or the null device: reads never block
                poll = False
        chunk = os.read(fd, _CHUNK)
        if not chunk:
            return
        yield chunk


async def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            await anyio.wait_writable(fd)
