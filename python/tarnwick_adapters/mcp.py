"""A guarding MCP proxy: any MCP client, any framework, one guard in between.

``GuardedProxy(guard, upstream)`` is an MCP server (``mcp.server.lowlevel.Server``)
that lists the tools of the ``upstream`` server (a connected ``mcp.Client``)
and forwards every ``tools/call`` to it through a
:class:`~tarnwick_adapters.Guard`. What the client sees:

- continue / retry (after the guard's pause): the upstream result, unchanged.
  Results with ``isError`` and upstream failures are reported to the guard.
- inject_prompt: upstream is called and the note is added after its content;
  only with position ``replace_last`` is the note the result (upstream is not
  called).
- replace_tool: the named upstream tool is called instead, when it exists
  (and declares the same output schema).
- abort: a tool error result (``isError: true``) whose text gives the reason
  and whose ``_meta["tarnwick/blocked"]`` is the
  :class:`~tarnwick_adapters.StopRecord` (read it with :func:`blocked`); the
  session stays open, the same call keeps being refused, and a tool told to
  stop is refused before it is called for the rest of the session.

Every result the proxy makes up is valid for the tool: a tool that declares
an output schema gets an ``isError`` result (which carries no structured
content) instead of a text the client would refuse.

Keys: one guard thread per MCP session. A session is the ``Mcp-Session-Id``
on stateful streamable HTTP (handshake clients); the connection on stdio and
in-memory streams (one ``tarnwick-mcp-proxy`` process serves one client).
Where the protocol has no session (the per-request 2026-07-28 protocol that
``mcp.Client`` speaks by default, and stateless HTTP), the client's HTTP
connection (its address and port, kept alive between requests) stands in for
it; a request with neither (a handshake client on stateless HTTP opens a
connection per request; an in-process per-request call has none) stands
alone, and loops are not caught there. MCP has no user turns: a session is
one turn. The proxy only continues after a stop
(``exit_behavior="continue"``): MCP keeps protocol errors for faults.

Every call gets an answer: an upstream call not answered within
``call_timeout`` seconds (60 by default) is answered with a tool error. The
upstream's progress notifications reach the client that asked for them, and
its other notifications (log messages, list changes, resource updates) reach
every client given to :meth:`GuardedProxy.forward_notification`.

The console command ``tarnwick-mcp-proxy --policy FILE -- <upstream command>``
serves the proxy over stdio, starting the upstream server as a subprocess
(see ``tarnwick_adapters._mcp_transport`` for how both pipes are read). It
exits with status 0 when the client closes its input, 1 when the upstream
server ends first (pending calls are answered with errors first), and 128 + N
on signal N (SIGTERM, SIGHUP, SIGINT), after stopping the upstream: SIGTERM,
then SIGKILL after ``--shutdown-grace`` seconds.
``--policy`` defaults to the built-in policy. If the upstream server cannot
be started it prints one line saying why and exits with status 1.

Example (in an MCP client's configuration):
    ```json
    {"command": "tarnwick-mcp-proxy",
     "args": ["--", "uvx", "mcp-server-fetch"]}
    ```
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import functools
import logging
import math
import os
import signal
import sys
import uuid
import weakref
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, Literal

from tarnwick_adapters._decision import StopRecord, stop_record
from tarnwick_adapters._integration import (
    CALL_CAPABILITIES,
    GuardedCall,
    Turns,
    arun_call,
    check_guard,
    exit_behavior as _exit_behavior,
    require,
)

if sys.version_info >= (3, 11):
    from builtins import BaseExceptionGroup
else:  # anyio depends on the backport there
    from exceptiongroup import BaseExceptionGroup

SUPPORTED = ("2.2", "3")
require("mcp", "mcp", *SUPPORTED)

import anyio  # noqa: E402
import anyio.abc  # noqa: E402
import mcp_types as types  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
from mcp.server import connection as _connection  # noqa: E402
from mcp.server.context import ServerRequestContext  # noqa: E402
from mcp.client.session import IncomingMessage  # noqa: E402
from mcp.server.lowlevel import NotificationOptions, Server  # noqa: E402
from mcp.server.session import ServerSession  # noqa: E402
from mcp.shared.dispatcher import ProgressFnT  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402
from mcp.shared.jsonrpc_dispatcher import progress_token_from_params  # noqa: E402

from tarnwick_adapters._mcp_transport import (  # noqa: E402
    DEFAULT_MAX_MESSAGE_BYTES,
    DEFAULT_SHUTDOWN_GRACE,
    ClientStdio,
    UpstreamProcess,
    client_stdio,
)

from tarnwick_adapters import Guard  # noqa: E402

__all__ = ["BLOCKED_KEY", "CAPABILITIES", "ExitBehavior", "GuardedProxy", "blocked", "main"]

CAPABILITIES = CALL_CAPABILITIES
"""What :class:`GuardedProxy` can apply (a guard built without
``capabilities`` takes these)."""

ExitBehavior = Literal["continue"]
"""What an abort does after answering the call: ``"continue"``, the session
goes on (MCP has no run to end)."""

BLOCKED_KEY = "tarnwick/blocked"
"""The ``_meta`` key of a refused result's :class:`~tarnwick_adapters.StopRecord`."""

# The channel of a connection with none (per-request HTTP, per-request
# in-process calls): shared by every such connection, so never a session.
_NO_CHANNEL = getattr(_connection, "_NO_CHANNEL", None)


def blocked(result: types.CallToolResult) -> StopRecord | None:
    """Why the proxy refused a call (its result's ``_meta``), or None.

    >>> blocked(await client.call_tool("search", {"q": "x"}))  # doctest: +SKIP
    {'tool': 'search', 'reason': 'repeating the same call', 'policy': 'stop-loop', 'message': ...}
    """
    record: StopRecord | None = (result.meta or {}).get(BLOCKED_KEY)
    return record

DEFAULT_CALL_TIMEOUT = 60.0
"""Seconds an upstream call may take before it is answered with a tool error."""


class GuardedProxy:
    """An MCP server guarding the tool calls it forwards to ``upstream``.

    Args:
        guard: the guard; a guard built without ``capabilities`` takes
            :data:`CAPABILITIES`. None: a new ``Guard()`` with the built-in
            policy.
        upstream: a connected ``mcp.Client`` of the upstream server.
        name: the proxy's server name (default: ``"tarnwick-proxy"``).
        exit_behavior: ``"continue"``, the only value (the session goes on).
        call_timeout: seconds each upstream call may take (default 60); ``None``
            waits for ever. A call that runs out is answered with a tool error
            and cancelled upstream.

    Example:
        ```python
        async with Client(StdioServerParameters(command="my-server")) as upstream:
            proxy = GuardedProxy(Guard(Path("policy.yaml")), upstream)
            async with stdio_server() as (read, write):
                await proxy.server.run(read, write, proxy.server.create_initialization_options())
        ```
    """

    def __init__(
        self,
        guard: Guard | None,
        upstream: Client,
        *,
        name: str = "tarnwick-proxy",
        call_timeout: float | None = DEFAULT_CALL_TIMEOUT,
        exit_behavior: ExitBehavior = "continue",
    ) -> None:
        guard = check_guard("GuardedProxy", guard, CAPABILITIES)
        _exit_behavior("GuardedProxy", exit_behavior, ("continue",))
        if not isinstance(upstream, Client):
            raise TypeError(
                f"upstream must be an mcp.Client (mcp>={SUPPORTED[0]},<{SUPPORTED[1]}), "
                f"not {type(upstream).__name__}"
            )
        if call_timeout is not None and not (
            isinstance(call_timeout, int | float)
            and not isinstance(call_timeout, bool)
            and 0 < call_timeout < math.inf
        ):
            raise ValueError(f"call_timeout must be a positive number of seconds or None, not {call_timeout!r}")
        self.guard = guard
        self.upstream = upstream
        self.exit_behavior = exit_behavior
        self.call_timeout = None if call_timeout is None else float(call_timeout)
        self._sessions: weakref.WeakKeyDictionary[Any, ServerSession] = weakref.WeakKeyDictionary()
        self._tools: dict[str, types.Tool] | None = None
        self._threads: weakref.WeakKeyDictionary[Any, str] = weakref.WeakKeyDictionary()
        self._turns = Turns(None, guard=self.guard)
        self.server: Server[Any] = Server(
            name, on_list_tools=self._list_tools, on_call_tool=self._call_tool
        )

    async def _list_tools(
        self, ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
        self._remember_session(ctx)
        listing = await self.upstream.list_tools(cursor=params.cursor if params else None)
        found = {tool.name: tool for tool in listing.tools}
        if params is None or params.cursor is None:
            self._tools = found
        else:
            self._tools = {**(self._tools or {}), **found}
        return types.ListToolsResult(tools=listing.tools, next_cursor=listing.next_cursor)

    async def _tool_list(self) -> dict[str, types.Tool]:
        """The upstream tools by name (listed once: replacements, output schemas)."""
        if self._tools is None:
            tools: dict[str, types.Tool] = {}
            cursor: str | None = None
            try:
                while True:
                    listing = await self.upstream.list_tools(cursor=cursor)
                    tools.update((tool.name, tool) for tool in listing.tools)
                    cursor = listing.next_cursor
                    if not cursor:
                        break
            except MCPError:
                return tools
            self._tools = tools
        return self._tools

    async def _call_tool(
        self, ctx: ServerRequestContext[Any], params: types.CallToolRequestParams
    ) -> types.CallToolResult:
        arguments = params.arguments
        tool = params.name
        self._remember_session(ctx)
        tools = await self._tool_list()
        declared = tools.get(tool)
        schema = declared.output_schema if declared is not None else None

        def has_tool(name: str) -> bool:
            # A replacement must answer in the shape the client expects.
            other = tools.get(name)
            return other is not None and other.output_schema == schema

        async def run(name: str) -> types.CallToolResult:
            return await self._call_upstream(ctx, name, arguments)

        thread = self._thread(ctx)
        done: GuardedCall[types.CallToolResult] = await arun_call(
            self.guard,
            thread,
            tool,
            arguments,
            run,
            turns=self._turns,
            has_tool=has_tool,
            failed=_failure,
            result_of=_content,
        )
        meta = None
        if done.blocked:
            decision = done.stop or self._turns.stopped(thread, done.tool)
            if decision is not None:
                meta = {BLOCKED_KEY: stop_record(tool, decision)}
        if done.error is not None:
            text = f"proxy error: {done.error}"
            return _error_result(f"{text}\n\n{done.message}" if done.message else text, meta)
        if not done.ran or done.result is None:
            if done.blocked or schema is not None:
                # A made-up answer cannot be the tool's structured content.
                return _error_result(done.message or "blocked", meta)
            return types.CallToolResult(content=[_text(done.message or "")])
        if done.message:
            content = [*done.result.content, _text(done.message)]
            update: dict[str, Any] = {"content": content}
            if done.blocked:
                update["is_error"] = True
                update["meta"] = {**(done.result.meta or {}), **(meta or {})}
            return done.result.model_copy(update=update)
        return done.result

    async def _call_upstream(
        self, ctx: ServerRequestContext[Any], name: str, arguments: dict[str, Any] | None
    ) -> types.CallToolResult:
        """One upstream call, in time, with its progress sent on to the client that asked."""
        progress: ProgressFnT | None = None
        token = progress_token_from_params(ctx.params)
        if token is not None:
            session = ctx.session

            async def send_progress(progress: float, total: float | None, message: str | None) -> None:
                # The session's own request id routes it with the call's answer.
                await session.send_progress_notification(
                    token, progress, total, message, ctx.request_id  # type: ignore[arg-type]
                )

            progress = send_progress

        try:
            return await self.upstream.call_tool(
                name, arguments, read_timeout_seconds=self.call_timeout, progress_callback=progress
            )
        except MCPError as error:
            # An upstream protocol error answers the call as a tool error.
            if error.error.code == types.REQUEST_TIMEOUT:
                return _error_result(f"upstream error: no answer within {self.call_timeout:g} s (timed out)")
            return _error_result(f"upstream error: {error}")

    def _remember_session(self, ctx: ServerRequestContext[Any]) -> None:
        """Keeps the client's session, to send it the upstream's notifications."""
        connection = getattr(ctx.session, "_connection", None)
        if connection is not None:
            with contextlib.suppress(TypeError):  # not weakly referenceable
                self._sessions[connection] = ctx.session

    async def forward_notification(self, message: IncomingMessage) -> None:
        """Sends an upstream notification on to every client of this proxy.

        Give it as the upstream ``Client``'s ``message_handler``. Progress is
        sent per call (to the client that asked) and the upstream's own
        cancellations concern requests of its own, so neither is sent here.

        Example:
            ```python
            proxies: list[GuardedProxy] = []

            async def forward(message: IncomingMessage) -> None:
                for proxy in proxies:
                    await proxy.forward_notification(message)

            async with Client(server, message_handler=forward) as upstream:
                proxies.append(GuardedProxy(guard, upstream))
            ```
        """
        if not isinstance(message, _FORWARDED):
            return
        for session in list(self._sessions.values()):
            try:
                await session.send_notification(message)
            except Exception as error:  # a closed client must not stop the others
                logging.getLogger(__name__).debug("notification not sent: %r", error)

    def _thread(self, ctx: ServerRequestContext[Any]) -> str:
        """The guard thread of the request's MCP session (see the module docs)."""
        connection = getattr(ctx.session, "_connection", None)
        session_id = getattr(connection, "session_id", None)
        if session_id:
            return f"mcp-session-{session_id}"
        # HTTP with no MCP session (per-request protocol, stateless HTTP):
        # the client's HTTP connection stands in for it.
        peer = getattr(ctx.request, "client", None)
        if peer is not None:
            return f"mcp-http-{peer.host}:{peer.port}"
        # One channel per client connection (stdio, in-memory streams).
        channel = getattr(connection, "outbound", None)
        if channel is None or channel is _NO_CHANNEL:
            return f"mcp-request-{uuid.uuid4().hex}"  # nothing else: the request stands alone
        thread = self._threads.get(channel)
        if thread is None:
            thread = self._threads[channel] = f"mcp-connection-{uuid.uuid4().hex}"
        return thread


_FORWARDED = (
    types.LoggingMessageNotification,
    types.ResourceUpdatedNotification,
    types.ResourceListChangedNotification,
    types.ToolListChangedNotification,
    types.PromptListChangedNotification,
    types.ElicitCompleteNotification,
)
"""The upstream notifications every client gets (progress goes to its caller)."""


def _text(text: str) -> types.TextContent:
    return types.TextContent(type="text", text=text)


def _error_result(text: str, meta: Mapping[str, Any] | None = None) -> types.CallToolResult:
    result = types.CallToolResult(content=[_text(text)], is_error=True)
    if meta:
        result = result.model_copy(update={"meta": dict(meta)})
    return result


def _content(result: types.CallToolResult) -> object:
    """What the upstream tool returned: its structured content, else its texts."""
    if result.structured_content is not None:
        return result.structured_content
    return [c.text if isinstance(c, types.TextContent) else c.type for c in result.content]


def _failure(result: types.CallToolResult) -> str | None:
    if not result.is_error:
        return None
    texts = [c.text for c in result.content if isinstance(c, types.TextContent)]
    return "\n".join(texts) or "tool error"


@dataclasses.dataclass
class _Outcome:
    status: int = 0
    stopping: bool = False


async def serve_stdio(
    guard: Guard,
    command: Sequence[str],
    *,
    call_timeout: float | None = DEFAULT_CALL_TIMEOUT,
    max_message_bytes: int = DEFAULT_MAX_MESSAGE_BYTES,
    shutdown_grace: float = DEFAULT_SHUTDOWN_GRACE,
    connected: list[bool] | None = None,
) -> int:
    """Serves a proxy of the server started by ``command`` over this process's stdio.

    Returns the exit status: 0 when the client closed its input, 1 when the
    upstream server ended first, 128 + N on signal N. ``connected`` (if
    given) gets ``True`` appended once the upstream server answered.
    """
    upstream_process = UpstreamProcess(
        command, env=dict(os.environ), max_message_bytes=max_message_bytes, grace=shutdown_grace
    )
    proxies: list[GuardedProxy] = []

    async def forward(message: IncomingMessage) -> None:
        for proxy in proxies:
            await proxy.forward_notification(message)

    outcome = _Outcome()
    async with Client(
        upstream_process, message_handler=forward, read_timeout_seconds=call_timeout
    ) as upstream, client_stdio(max_message_bytes=max_message_bytes) as stdio:
        if connected is not None:
            connected.append(True)
        with anyio.CancelScope() as scope:
            async with anyio.create_task_group() as watchers:
                await watchers.start(_stop_on_signal, scope, upstream_process, outcome)
                proxy = GuardedProxy(guard, upstream, call_timeout=call_timeout)
                proxies.append(proxy)
                watchers.start_soon(_stop_when_upstream_ends, scope, upstream_process, stdio, outcome)
                read, write = stdio.streams
                options = proxy.server.create_initialization_options(
                    NotificationOptions(prompts_changed=True, resources_changed=True, tools_changed=True)
                )
                try:
                    await proxy.server.run(read, write, options)
                finally:
                    outcome.stopping = True
                    watchers.cancel_scope.cancel()
    return outcome.status


async def _stop_on_signal(
    scope: anyio.CancelScope,
    upstream: UpstreamProcess,
    outcome: _Outcome,
    *,
    task_status: anyio.abc.TaskStatus[None] = anyio.TASK_STATUS_IGNORED,
) -> None:
    """On SIGTERM, SIGHUP or SIGINT: stop the upstream at once and end serving."""
    with anyio.open_signal_receiver(signal.SIGTERM, signal.SIGHUP, signal.SIGINT) as signals:
        task_status.started()
        async for signum in signals:
            outcome.status = 128 + signum
            outcome.stopping = True
            upstream.urgent = True
            scope.cancel()
            return


async def _stop_when_upstream_ends(
    scope: anyio.CancelScope, upstream: UpstreamProcess, stdio: ClientStdio, outcome: _Outcome
) -> None:
    """When the upstream ends first: let the pending calls be answered, then end serving."""
    await upstream.ended.wait()
    if outcome.stopping:
        return
    with anyio.move_on_after(upstream.grace):
        while stdio.open_requests:
            await anyio.sleep(0.01)
    print(f"tarnwick-mcp-proxy: {upstream.reason}; exiting", file=sys.stderr)
    outcome.status = 1
    scope.cancel()


def main(argv: Sequence[str] | None = None) -> int:
    """``tarnwick-mcp-proxy --policy FILE [options] -- <upstream server command>``."""
    parser = argparse.ArgumentParser(
        prog="tarnwick-mcp-proxy",
        description="Serve an MCP server's tools over stdio, guarding every tool call.",
    )
    parser.add_argument(
        "--policy", type=Path, default=None, help="policy YAML file (default: the built-in policy)"
    )
    parser.add_argument(
        "--sidecar",
        default="none",
        help="semantic detection endpoint URL, or 'none' (default)",
    )
    parser.add_argument(
        "--exempt", action="append", default=[], metavar="TOOL", help="never count TOOL as a repeat"
    )
    parser.add_argument(
        "--call-timeout",
        type=float,
        default=DEFAULT_CALL_TIMEOUT,
        metavar="SECONDS",
        help=f"answer an upstream call with an error after SECONDS (default {DEFAULT_CALL_TIMEOUT:g}; 0: never)",
    )
    parser.add_argument(
        "--max-message-bytes",
        type=int,
        default=DEFAULT_MAX_MESSAGE_BYTES,
        metavar="BYTES",
        help=f"refuse longer messages from either side with an error (default {DEFAULT_MAX_MESSAGE_BYTES})",
    )
    parser.add_argument(
        "--shutdown-grace",
        type=float,
        default=DEFAULT_SHUTDOWN_GRACE,
        metavar="SECONDS",
        help=f"time the upstream gets to exit before SIGTERM, then SIGKILL (default {DEFAULT_SHUTDOWN_GRACE:g})",
    )
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- upstream server command")
    args = parser.parse_args(argv)
    if not (args.call_timeout >= 0 and args.shutdown_grace >= 0 and args.max_message_bytes > 0):
        parser.error("--call-timeout and --shutdown-grace take seconds >= 0, --max-message-bytes a count > 0")
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("give the upstream server command after --")
    try:
        guard = Guard(
            args.policy,
            capabilities=CAPABILITIES,
            exempt_tools=args.exempt,
            sidecar=None if args.sidecar == "none" else args.sidecar,
        )
    except (OSError, ValueError) as error:
        print(f"tarnwick-mcp-proxy: {error}", file=sys.stderr)
        return 2
    logging.basicConfig(level=logging.WARNING, format="tarnwick-mcp-proxy: %(message)s")
    connected: list[bool] = []
    serve = functools.partial(
        serve_stdio,
        guard,
        command,
        call_timeout=args.call_timeout or None,
        max_message_bytes=args.max_message_bytes,
        shutdown_grace=args.shutdown_grace,
    )
    try:
        return anyio.run(functools.partial(serve, connected=connected))
    except (Exception, BaseExceptionGroup) as error:
        # One line saying what failed, no traceback.
        cause = _first_error(error)
        what = "upstream server failed" if connected else "cannot start the upstream server"
        print(
            f"tarnwick-mcp-proxy: {what} {' '.join(command)!r}: {type(cause).__name__}: {cause}",
            file=sys.stderr,
        )
        return 1


def _first_error(error: BaseException) -> BaseException:
    """The first error inside (nested) exception groups."""
    while isinstance(error, BaseExceptionGroup) and error.exceptions:
        error = error.exceptions[0]
    return error


if __name__ == "__main__":
    sys.exit(main())
