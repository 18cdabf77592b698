"""GuardedProxy between in-process MCP clients and an in-process upstream server,
and the tarnwick-mcp-proxy command over stdio."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

import pytest
from integration_cases import (
    DISTINCT_FAMILIES,
    FAILING_CALLS,
    NOTE,
    NOTE_POSITIONS,
    POLICY,
    REPLACE_POLICY,
    STOP_AT,
    Recorder,
    answer,
    identical,
    nudge_policy,
    with_request_ids,
)

pytest.importorskip("mcp")

import anyio  # noqa: E402
import mcp_types as types  # noqa: E402
from mcp import Client, StdioServerParameters  # noqa: E402
from mcp_upstream_server import build_server  # noqa: E402

from tarnwick_adapters.mcp import GuardedProxy, blocked  # noqa: E402

HERE = Path(__file__).parent


def with_proxy(guard: Any, body: Callable[[GuardedProxy, Recorder], Awaitable[None]]) -> Recorder:
    """Runs ``body`` with a proxy in front of a fresh upstream server."""
    recorder = Recorder()

    async def main() -> None:
        async with Client(build_server(recorder)) as upstream:
            await body(GuardedProxy(guard, upstream), recorder)

    anyio.run(main)
    return recorder


def connect(proxy: GuardedProxy) -> Client:
    # A connection of its own (the stream transport), as stdio gives each client.
    return Client(proxy.server, mode="legacy")


def text(result: types.CallToolResult) -> str:
    return "\n".join(c.text for c in result.content if isinstance(c, types.TextContent))


@pytest.mark.parametrize("calls", [identical, with_request_ids], ids=["identical", "request-ids"])
def test_loop_is_refused_from_the_policy_count(make_guard, calls):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            assert [t.name for t in (await client.list_tools()).tools][:2] == ["search", "cached_search"]
            for tool, arguments in calls(5):
                results.append(await client.call_tool(tool, arguments))

    recorder = with_proxy(make_guard(), body)
    assert recorder.count("search") == STOP_AT - 1
    assert [r.is_error for r in results] == [False] * (STOP_AT - 1) + [True] * (5 - STOP_AT + 1)
    assert "was blocked: repeating the same call" in text(results[-1])


@pytest.mark.parametrize(("family", "tool", "arguments"), DISTINCT_FAMILIES, ids=[f[0] for f in DISTINCT_FAMILIES])
def test_distinct_calls_are_never_blocked(make_guard, family, tool, arguments):
    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            for a in arguments:
                assert not (await client.call_tool(tool, a)).is_error

    assert with_proxy(make_guard(), body).count(tool) == len(arguments)


def test_concurrent_calls_of_one_client_are_each_answered(make_guard):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:

            async def call(tool: str, arguments: dict[str, Any]) -> None:
                results.append(await client.call_tool(tool, arguments))

            async with anyio.create_task_group() as group:
                for tool, arguments in [*identical(STOP_AT + 1), ("read_file", {"path": "a.py"})]:
                    group.start_soon(call, tool, arguments)

    recorder = with_proxy(make_guard(), body)
    assert len(results) == STOP_AT + 2
    assert sum(r.is_error for r in results) == 2
    assert recorder.count("search") == STOP_AT - 1


def test_client_connections_are_isolated(make_guard):
    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as first, connect(proxy) as second:
            for client in (first, second, first, second):
                assert not (await client.call_tool(*identical(1)[0])).is_error

    assert with_proxy(make_guard(), body).count("search") == 4


def test_upstream_errors_fire_the_error_pattern(make_guard):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            for i in range(3):
                results.append(await client.call_tool("fetch", {"url": f"https://example.org/{i}"}))

    with_proxy(make_guard(), body)
    assert all(r.is_error for r in results)
    assert "Do not call 'fetch' again: the tool keeps failing." in text(results[-1])
    assert "the tool keeps failing" not in text(results[1])


def test_an_upstream_that_raises_answers_with_a_tool_error(make_guard):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            for i in range(3):
                results.append(await client.call_tool("crash", {"n": i}))

    with_proxy(make_guard(), body)
    assert all(r.is_error for r in results)
    assert text(results[0]).startswith("upstream error:")
    assert "the tool keeps failing" in text(results[-1])


def test_replace_tool(make_guard):
    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            for tool, arguments in identical(2):
                await client.call_tool(tool, arguments)

    recorder = with_proxy(make_guard(REPLACE_POLICY), body)
    assert [name for name, _ in recorder.calls] == ["search", "cached_search"]


@pytest.mark.parametrize(("position", "runs", "second"), NOTE_POSITIONS, ids=[p[0] for p in NOTE_POSITIONS])
def test_a_note_takes_the_place_of_the_call_only_with_replace_last(make_guard, position, runs, second):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            for tool, arguments in identical(2):
                results.append(await client.call_tool(tool, arguments))

    recorder = with_proxy(guard := make_guard(nudge_policy(position)), body)
    assert recorder.count("search") == runs
    # The note is a content item of its own, after the tool's.
    assert "\n\n".join(c.text for c in results[1].content) == second(answer(*identical(1)[0]))
    assert not results[1].is_error
    assert guard.metrics()["intervention_count"] == 1  # the note was reported as applied


@pytest.mark.parametrize(("position", "runs", "second"), NOTE_POSITIONS, ids=[p[0] for p in NOTE_POSITIONS])
def test_a_tool_with_an_output_schema_always_gets_a_valid_answer(make_guard, position, runs, second):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            await client.list_tools()  # the client learns the schema (and checks results against it)
            for _ in range(2):
                results.append(await client.call_tool("lookup", {"q": "x"}))

    recorder = with_proxy(make_guard(nudge_policy(position)), body)
    assert recorder.count("lookup") == runs
    note = results[1]
    if runs == 2:  # the tool ran: its structured content, the note after its text
        assert note.structured_content == results[0].structured_content and not note.is_error
        assert text(note).endswith(NOTE)
    else:  # a made-up answer cannot be structured content: a tool error
        assert note.is_error and note.structured_content is None and text(note) == NOTE


def serve_http(proxy: GuardedProxy, stateless: bool) -> Any:
    """The proxy over streamable HTTP on port 0: an async context giving its URL."""
    import contextlib
    import socket

    uvicorn = pytest.importorskip("uvicorn")

    @contextlib.asynccontextmanager
    async def serving() -> Any:
        app = proxy.server.streamable_http_app(stateless_http=stateless)
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="on"))
        async with anyio.create_task_group() as group:
            group.start_soon(server.serve, [sock])
            with anyio.fail_after(30):
                while not server.started:
                    await anyio.sleep(0.01)
            try:
                yield f"http://127.0.0.1:{sock.getsockname()[1]}/mcp"
            finally:
                server.should_exit = True
        sock.close()

    return serving()


# (transport, client mode, whether one client's loop is caught): two clients are
# always apart; a window needs something that tells a client's calls together.
SESSIONS = [
    ("in-process", "auto", False),  # per-request calls with no connection: each stands alone
    ("in-process", "legacy", True),  # the stream connection
    ("http", "auto", True),  # the HTTP connection
    ("http", "legacy", True),  # Mcp-Session-Id
    ("http-stateless", "auto", True),  # the HTTP connection
    ("http-stateless", "legacy", False),  # a connection per request: each stands alone
]


@pytest.mark.parametrize(("transport", "mode", "loops_caught"), SESSIONS, ids=[f"{t}-{m}" for t, m, _ in SESSIONS])
def test_two_clients_never_share_a_window(make_guard, transport, mode, loops_caught):
    refused: dict[str, list[bool]] = {"first": [], "second": []}

    async def calls(first: Client, second: Client) -> None:
        for name, client in [("first", first), ("second", second)] * (STOP_AT - 1):
            refused[name].append((await client.call_tool(*identical(1)[0])).is_error)
        refused["first"].append((await first.call_tool(*identical(1)[0])).is_error)

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        if transport == "in-process":
            async with Client(proxy.server, mode=mode) as first, Client(proxy.server, mode=mode) as second:
                await calls(first, second)
            return
        async with serve_http(proxy, stateless=transport == "http-stateless") as url:
            async with Client(url, mode=mode) as first, Client(url, mode=mode) as second:
                await calls(first, second)

    with_proxy(make_guard(), body)
    assert refused["second"] == [False] * (STOP_AT - 1)
    assert refused["first"] == [False] * (STOP_AT - 1) + [loops_caught]


def test_a_tool_told_to_stop_is_never_called_again(make_guard):
    results: list[types.CallToolResult] = []

    async def body(proxy: GuardedProxy, recorder: Recorder) -> None:
        async with connect(proxy) as client:
            for i in range(FAILING_CALLS):
                results.append(await client.call_tool("fetch", {"url": f"https://example.org/{i}"}))

    recorder = with_proxy(make_guard(), body)
    assert recorder.count("fetch") == 3  # the policy's count, then refused before it is called
    assert all(r.is_error for r in results)
    for result in results[2:]:
        assert "Do not call 'fetch' again: the tool keeps failing." in text(result)
        assert blocked(result) == {
            "tool": "fetch",
            "reason": "the tool keeps failing",
            "policy": "tool-keeps-failing",
            "message": "Stopped the agent: the tool keeps failing (tool 'fetch', policy 'tool-keeps-failing').",
        }
    assert blocked(results[0]) is None


def test_bad_input_is_refused(make_guard):
    with pytest.raises(TypeError, match=r"mcp>=\d"):
        GuardedProxy(make_guard(), object())  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="exit_behavior must be one of 'continue', not 'end'"):
        GuardedProxy(make_guard(), object(), exit_behavior="end")  # type: ignore[arg-type]


def test_console_command_guards_a_stdio_server(tmp_path):
    policy = tmp_path / "policy.yaml"
    policy.write_text(POLICY)
    command = [sys.executable, "-m", "tarnwick_adapters.mcp", "--policy", str(policy), "--",
               sys.executable, str(HERE / "mcp_upstream_server.py")]
    results: list[types.CallToolResult] = []

    async def main() -> None:
        server = StdioServerParameters(command=command[0], args=command[1:], env=dict(os.environ))
        with anyio.fail_after(60):
            async with Client(server) as client:
                for tool, arguments in identical(STOP_AT):
                    results.append(await client.call_tool(tool, arguments))

    anyio.run(main)
    assert [r.is_error for r in results] == [False] * (STOP_AT - 1) + [True]
    assert "repeating the same call" in text(results[-1])


@pytest.mark.parametrize(
    ("arguments", "status", "message"),
    [
        (["--policy", "policy.yaml"], 2, "upstream server command"),
        (["--policy", "/nonexistent/policy.yaml", "--", "true"], 2, "tarnwick-mcp-proxy:"),
        (["--", "/nonexistent/server"], 1, "cannot start the upstream server '/nonexistent/server': FileNotFoundError"),
        (["--", "false"], 1, "cannot start the upstream server 'false': MCPError: Connection closed"),
    ],
    ids=["no-command", "no-policy", "no-upstream", "upstream-exits"],
)
def test_console_command_refuses_bad_arguments(arguments, status, message):
    done = subprocess.run(
        [sys.executable, "-m", "tarnwick_adapters.mcp", *arguments],
        capture_output=True, text=True, timeout=60, check=False,
    )
    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
