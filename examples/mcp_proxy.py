#!/usr/bin/env python3
"""Any MCP client, guarded: tarnwick-mcp-proxy in front of a stdio MCP server (offline).

The script plays both ends. As the client it starts
``tarnwick-mcp-proxy --policy examples/agent_policy.yaml -- python mcp_proxy.py --upstream``
and calls the same tool five times, printing what comes back (the 3rd and
4th answers carry a note, the 5th is refused); with
``--upstream`` it is the upstream server (one tool, "search").

    pip install "tarnwick[mcp]"
    python3 examples/mcp_proxy.py
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path
from typing import Any

import anyio
import mcp_types as types
from mcp import Client, StdioServerParameters
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server

from tarnwick_adapters.mcp import blocked

POLICY = Path(__file__).with_name("agent_policy.yaml")


async def upstream() -> None:
    async def list_tools(ctx: Any, params: Any) -> types.ListToolsResult:
        schema = {"type": "object", "properties": {"query": {"type": "string"}}}
        return types.ListToolsResult(tools=[types.Tool(name="search", description="Search the web", input_schema=schema)])

    async def call_tool(ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        query = (params.arguments or {}).get("query")
        return types.CallToolResult(content=[types.TextContent(type="text", text=f"3 results for {query!r}")])

    server = Server("search-server", on_list_tools=list_tools, on_call_tool=call_tool)
    async with stdio_server() as (read, write):
        await server.run(read, write, server.create_initialization_options())


async def client() -> None:
    proxy = shutil.which("tarnwick-mcp-proxy")
    command = [proxy] if proxy else [sys.executable, "-m", "tarnwick_adapters.mcp"]
    command += ["--policy", str(POLICY), "--", sys.executable, __file__, "--upstream"]
    server = StdioServerParameters(command=command[0], args=command[1:], env=dict(os.environ))
    async with Client(server) as session:
        print("tools:", [tool.name for tool in (await session.list_tools()).tools])
        for _ in range(5):
            result = await session.call_tool("search", {"query": "weather Oslo"})
            text = " ".join(c.text for c in result.content if isinstance(c, types.TextContent))
            print(f"{'error' if result.is_error else 'ok':>5}: {text}")
        refused = blocked(result)
        print(f"stopped: {refused['policy'] if refused else None}")
        print(f"error: {text}")


if __name__ == "__main__":
    anyio.run(upstream if "--upstream" in sys.argv else client)
