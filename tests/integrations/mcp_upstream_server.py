"""A small MCP server for the proxy tests: search, read_file, list_items, fetch,
crash, and lookup (a tool with an output schema).

``build_server(recorder)`` serves it in-process; run as a script it serves
over stdio (the upstream command of ``tarnwick-mcp-proxy`` tests).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import anyio
import mcp_types as types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

from integration_cases import answer  # beside this file (on the path as a script too)

TOOLS = ("search", "cached_search", "read_file", "list_items", "fetch", "crash")
LOOKUP_SCHEMA = {"type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"]}


def build_server(record: Callable[..., Any] = lambda tool, **arguments: None) -> Server[Any]:
    async def list_tools(ctx: Any, params: Any) -> types.ListToolsResult:
        tools = [types.Tool(name=n, description=f"{n} tool", input_schema={"type": "object"}) for n in TOOLS]
        lookup = types.Tool(name="lookup", description="lookup tool", input_schema={"type": "object"}, output_schema=LOOKUP_SCHEMA)
        return types.ListToolsResult(tools=[*tools, lookup])

    async def call_tool(ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        arguments = params.arguments or {}
        record(params.name, **arguments)
        if params.name == "fetch":
            return types.CallToolResult(content=[types.TextContent(type="text", text="upstream timed out")], is_error=True)
        if params.name == "crash":
            raise RuntimeError("upstream crashed")
        if params.name == "lookup":
            text = answer(params.name, arguments)
            return types.CallToolResult(content=[types.TextContent(type="text", text=text)], structured_content={"answer": text})
        return types.CallToolResult(content=[types.TextContent(type="text", text=answer(params.name, arguments))])

    return Server("upstream", on_list_tools=list_tools, on_call_tool=call_tool)


async def _serve() -> None:
    server = build_server()
    async with stdio_server() as (read, write):
        await server.run(read, write, server.create_initialization_options())


if __name__ == "__main__":
    anyio.run(_serve)
