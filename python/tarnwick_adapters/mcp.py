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

The console command ``tarnwick-mcp-proxy --policy FILE -- <upstream command>``
serves the proxy over stdio, starting the upstream server as a subprocess.

Example (in an MCP client's configuration):
    ```json
    {"command": "tarnwick-mcp-proxy",
     "args": ["--policy", "policy.yaml", "--", "uvx", "mcp-server-fetch"]}
    ```
"""

from __future__ import annotations

import argparse
import os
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
import mcp_types as types  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
from mcp.server.context import ServerRequestContext  # noqa: E402
from mcp.server.lowlevel import Server  # noqa: E402
from mcp.server.stdio import stdio_server  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402

from tarnwick_adapters import Guard  # noqa: E402

__all__ = ["CAPABILITIES", "GuardedProxy", "main"]

CAPABILITIES = CALL_CAPABILITIES
"""The capabilities to give a guard used by :class:`GuardedProxy`."""


class GuardedProxy:
    """An MCP server guarding the tool calls it forwards to ``upstream``.

    Args:
        guard: the guard; build it with ``capabilities=CAPABILITIES``.
        upstream: a connected ``mcp.Client`` of the upstream server.
        name: the proxy's server name (default: ``"tarnwick-proxy"``).

    Example:
        ```python
        async with Client(StdioServerParameters(command="my-server")) as upstream:
            proxy = GuardedProxy(Guard(Path("policy.yaml"), capabilities=CAPABILITIES), upstream)
            async with stdio_server() as (read, write):
                await proxy.server.run(read, write, proxy.server.create_initialization_options())
        ```
    """

    def __init__(self, guard: Guard, upstream: Client, *, name: str = "tarnwick-proxy") -> None:
        if not isinstance(guard, Guard):
            raise TypeError(f"guard must be a tarnwick_adapters.Guard, not {type(guard).__name__}")
        if not isinstance(upstream, Client):
            raise TypeError(
                f"upstream must be an mcp.Client (mcp>={SUPPORTED[0]},<{SUPPORTED[1]}), "
                f"not {type(upstream).__name__}"
            )
        self.guard = guard
        self.upstream = upstream
        self._tools: set[str] | None = None
        self._threads: weakref.WeakKeyDictionary[Any, str] = weakref.WeakKeyDictionary()
        self.server: Server[Any] = Server(
            name, on_list_tools=self._list_tools, on_call_tool=self._call_tool
        )

    async def _list_tools(
        self, ctx: ServerRequestContext[Any], params: types.PaginatedRequestParams | None
    ) -> types.ListToolsResult:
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
        names = await self._tool_names()

        async def run(name: str) -> types.CallToolResult:
            try:
                return await self.upstream.call_tool(name, arguments)
            except MCPError as error:
                # An upstream protocol error answers the call as a tool error.
                return _error_result(f"upstream error: {error}")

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


async def serve_stdio(guard: Guard, command: Sequence[str]) -> None:
    """Serves a proxy of the server started by ``command`` over this process's stdio."""
    upstream_server = StdioServerParameters(
        command=command[0], args=list(command[1:]), env=dict(os.environ)
    )
    async with Client(upstream_server) as upstream:
        proxy = GuardedProxy(guard, upstream)
        async with stdio_server() as (read, write):
            await proxy.server.run(read, write, proxy.server.create_initialization_options())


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
    try:
        anyio.run(serve_stdio, guard, command)
    except OSError as error:  # the upstream command could not be started
        print(f"tarnwick-mcp-proxy: cannot start {command[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
