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

The console command ``tarnwick-mcp-proxy --policy FILE -- <upstream command>``
serves the proxy over stdio, starting the upstream server as a subprocess
(``--policy`` defaults to the built-in policy). If the upstream server cannot
be started it prints one line saying why and exits with status 1.

Example (in an MCP client's configuration):
    ```json
    {"command": "tarnwick-mcp-proxy",
     "args": ["--", "uvx", "mcp-server-fetch"]}
    ```
"""

from __future__ import annotations

import argparse
import os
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
import mcp_types as types  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
from mcp.server import connection as _connection  # noqa: E402
from mcp.server.context import ServerRequestContext  # noqa: E402
from mcp.server.lowlevel import Server  # noqa: E402
from mcp.server.stdio import stdio_server  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402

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


class GuardedProxy:
    """An MCP server guarding the tool calls it forwards to ``upstream``.

    Args:
        guard: the guard; a guard built without ``capabilities`` takes
            :data:`CAPABILITIES`. None: a new ``Guard()`` with the built-in
            policy.
        upstream: a connected ``mcp.Client`` of the upstream server.
        name: the proxy's server name (default: ``"tarnwick-proxy"``).
        exit_behavior: ``"continue"``, the only value (the session goes on).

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
        exit_behavior: ExitBehavior = "continue",
    ) -> None:
        guard = check_guard("GuardedProxy", guard, CAPABILITIES)
        _exit_behavior("GuardedProxy", exit_behavior, ("continue",))
        if not isinstance(upstream, Client):
            raise TypeError(
                f"upstream must be an mcp.Client (mcp>={SUPPORTED[0]},<{SUPPORTED[1]}), "
                f"not {type(upstream).__name__}"
            )
        self.guard = guard
        self.upstream = upstream
        self.exit_behavior = exit_behavior
        self._tools: dict[str, types.Tool] | None = None
        self._threads: weakref.WeakKeyDictionary[Any, str] = weakref.WeakKeyDictionary()
        self._turns = Turns(None)
        self.server: Server[Any] = Server(
            name, on_list_tools=self._list_tools, on_call_tool=self._call_tool
        )

    async def _list_tools(
        self, ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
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
        tools = await self._tool_list()
        declared = tools.get(tool)
        schema = declared.output_schema if declared is not None else None

        def has_tool(name: str) -> bool:
            # A replacement must answer in the shape the client expects.
            other = tools.get(name)
            return other is not None and other.output_schema == schema

        async def run(name: str) -> types.CallToolResult:
            try:
                return await self.upstream.call_tool(name, arguments)
            except MCPError as error:
                # An upstream protocol error answers the call as a tool error.
                return _error_result(f"upstream error: {error}")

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


async def serve_stdio(
    guard: Guard, command: Sequence[str], *, connected: list[bool] | None = None
) -> None:
    """Serves a proxy of the server started by ``command`` over this process's stdio.

    ``connected`` (if given) gets ``True`` appended once the upstream server answered.
    """
    upstream_server = StdioServerParameters(
        command=command[0], args=list(command[1:]), env=dict(os.environ)
    )
    async with Client(upstream_server) as upstream:
        proxy = GuardedProxy(guard, upstream)
        if connected is not None:
            connected.append(True)
        async with stdio_server() as (read, write):
            await proxy.server.run(read, write, proxy.server.create_initialization_options())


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
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- upstream server command")
    args = parser.parse_args(argv)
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
    connected: list[bool] = []
    try:
        anyio.run(lambda: serve_stdio(guard, command, connected=connected))
    except (Exception, BaseExceptionGroup) as error:
        # One line saying what failed, no traceback.
        cause = _first_error(error)
        what = "upstream server failed" if connected else "cannot start the upstream server"
        print(
            f"tarnwick-mcp-proxy: {what} {' '.join(command)!r}: {type(cause).__name__}: {cause}",
            file=sys.stderr,
        )
        return 1
    return 0


def _first_error(error: BaseException) -> BaseException:
    """The first error inside (nested) exception groups."""
    while isinstance(error, BaseExceptionGroup) and error.exceptions:
        error = error.exceptions[0]
    return error


if __name__ == "__main__":
    sys.exit(main())
