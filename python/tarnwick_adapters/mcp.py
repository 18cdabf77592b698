"""A guarding MCP proxy: any MCP client, any framework, one guard in between.

``GuardedProxy(guard, upstream)`` is an MCP server (``mcp.server.lowlevel.Server``)
that lists the tools of the ``upstream`` server (a connected ``mcp.Client``)
and forwards every ``tools/call`` to it through a
:class:`~tarnwick_adapters.Guard`. Each client connection is its own guard
thread. What the client sees:

- continue / retry (after the guard's pause): the upstream result, unchanged.
  Results with ``isError`` and upstream failures are reported to the guard.
- inject_prompt: a result whose text is the prompt (upstream is not called);
  with position ``after_tool`` the prompt is added after the upstream content.
- replace_tool: the named upstream tool is called instead, when it exists.
- abort: a tool error result (``isError: true``) whose text gives the reason;
  the connection stays open and the same call keeps being refused.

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

Example (in an MCP client's configuration):
    ```json
    {"command": "tarnwick-mcp-proxy",
     "args": ["--policy", "policy.yaml", "--", "uvx", "mcp-server-fetch"]}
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
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from tarnwick_adapters._integration import (
    CALL_CAPABILITIES,
    GuardedCall,
    arun_call,
    require,
)

SUPPORTED = ("2.2", "3")
require("mcp", "mcp", *SUPPORTED)

import anyio  # noqa: E402
import anyio.abc  # noqa: E402
import mcp_types as types  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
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

__all__ = ["CAPABILITIES", "GuardedProxy", "main"]

CAPABILITIES = CALL_CAPABILITIES
"""The capabilities to give a guard used by :class:`GuardedProxy`."""

DEFAULT_CALL_TIMEOUT = 60.0
"""Seconds an upstream call may take before it is answered with a tool error."""


class GuardedProxy:
    """An MCP server guarding the tool calls it forwards to ``upstream``.

    Args:
        guard: the guard; build it with ``capabilities=CAPABILITIES``.
        upstream: a connected ``mcp.Client`` of the upstream server.
        name: the proxy's server name (default: ``"tarnwick-proxy"``).
        call_timeout: seconds each upstream call may take (default 60); ``None``
            waits for ever. A call that runs out is answered with a tool error
            and cancelled upstream.

    Example:
        ```python
        async with Client(StdioServerParameters(command="my-server")) as upstream:
            proxy = GuardedProxy(Guard(Path("policy.yaml"), capabilities=CAPABILITIES), upstream)
            async with stdio_server() as (read, write):
                await proxy.server.run(read, write, proxy.server.create_initialization_options())
        ```
    """

    def __init__(
        self,
        guard: Guard,
        upstream: Client,
        *,
        name: str = "tarnwick-proxy",
        call_timeout: float | None = DEFAULT_CALL_TIMEOUT,
    ) -> None:
        if not isinstance(guard, Guard):
            raise TypeError(f"guard must be a tarnwick_adapters.Guard, not {type(guard).__name__}")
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
        self.call_timeout = None if call_timeout is None else float(call_timeout)
        self._sessions: weakref.WeakKeyDictionary[Any, ServerSession] = weakref.WeakKeyDictionary()
        self._tools: set[str] | None = None
        self._threads: weakref.WeakKeyDictionary[Any, str] = weakref.WeakKeyDictionary()
        self.server: Server[Any] = Server(
            name, on_list_tools=self._list_tools, on_call_tool=self._call_tool
        )

    async def _list_tools(
        self, ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
        self._remember_session(ctx)
        listing = await self.upstream.list_tools(cursor=params.cursor if params else None)
        if params is None or params.cursor is None:
            self._tools = {tool.name for tool in listing.tools}
        else:
            self._tools = (self._tools or set()) | {tool.name for tool in listing.tools}
        return types.ListToolsResult(tools=listing.tools, next_cursor=listing.next_cursor)

    async def _tool_names(self) -> set[str]:
        """The upstream tool names (listed once, for replacements)."""
        if self._tools is None:
            names: set[str] = set()
            cursor: str | None = None
            try:
                while True:
                    listing = await self.upstream.list_tools(cursor=cursor)
                    names |= {tool.name for tool in listing.tools}
                    cursor = listing.next_cursor
                    if not cursor:
                        break
            except MCPError:
                return names
            self._tools = names
        return self._tools

    async def _call_tool(
        self, ctx: ServerRequestContext[Any], params: types.CallToolRequestParams
    ) -> types.CallToolResult:
        arguments = params.arguments
        tool = params.name
        self._remember_session(ctx)
        names = await self._tool_names()

        async def run(name: str) -> types.CallToolResult:
            return await self._call_upstream(ctx, name, arguments)

        done: GuardedCall[types.CallToolResult] = await arun_call(
            self.guard,
            self._thread(ctx),
            tool,
            arguments,
            run,
            has_tool=names.__contains__,
            failed=_failure,
            result_of=_content,
        )
        if done.error is not None:
            text = f"proxy error: {done.error}"
            return _error_result(f"{text}\n\n{done.message}" if done.message else text)
        if not done.ran or done.result is None:
            if done.blocked:
                return _error_result(done.message or "blocked")
            return types.CallToolResult(content=[_text(done.message or "")])
        if done.message:
            content = [*done.result.content, _text(done.message)]
            is_error = done.blocked or done.result.is_error
            return done.result.model_copy(update={"content": content, "is_error": is_error})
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
        connection = getattr(ctx.session, "_connection", None)
        session_id = getattr(connection, "session_id", None)
        if session_id:
            return str(session_id)
        # One outbound channel per client connection (stdio, in-memory streams).
        channel = getattr(connection, "outbound", None)
        if channel is None:
            return "default"
        try:
            thread = self._threads.get(channel)
            if thread is None:
                thread = self._threads[channel] = uuid.uuid4().hex
        except TypeError:  # not weakly referenceable
            return f"connection-{id(channel)}"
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


def _error_result(text: str) -> types.CallToolResult:
    return types.CallToolResult(content=[_text(text)], is_error=True)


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
) -> int:
    """Serves a proxy of the server started by ``command`` over this process's stdio.

    Returns the exit status: 0 when the client closed its input, 1 when the
    upstream server ended first, 128 + N on signal N.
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
    parser.add_argument("--policy", required=True, type=Path, help="policy YAML file")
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
    serve = functools.partial(
        serve_stdio,
        guard,
        command,
        call_timeout=args.call_timeout or None,
        max_message_bytes=args.max_message_bytes,
        shutdown_grace=args.shutdown_grace,
    )
    try:
        return anyio.run(serve)
    except OSError as error:  # the upstream command could not be started
        print(f"tarnwick-mcp-proxy: cannot start {command[0]}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
