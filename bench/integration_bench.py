#!/usr/bin/env python3
"""What a guarded tool step costs in each framework, side by side in one run.

Each framework runs distinct tool steps (no repeats, so nothing is ever
stopped) with its own offline test model, in three shapes: no guard, the
framework's own limit, and the tarnwick integration. The policy aborts at the
3rd identical call, as a real one would. Every shape runs in each round, the
order alternating between rounds; the figure is the median over rounds of the
time per tool step, and each shape is printed with its ratio to "no guard".

- LangChain: ``create_agent`` with a scripted fake chat model;
  ``ToolCallLimitMiddleware`` against ``GuardMiddleware``.
- pydantic-ai: ``FunctionModel``; ``UsageLimits(tool_calls_limit=...)``
  against ``GuardCapability``.
- OpenAI Agents SDK: ``ScriptedModel`` with tracing off; ``max_turns``
  against ``guard_agent``.
- MCP: a client calling a stdio server directly, through
  ``tarnwick-mcp-proxy``, and through a plain pass-through proxy built with
  the same library; per call, one at a time and 50 at once.

``--short`` (run by CI) takes one round of a few steps, so the script cannot
rot; its figures mean nothing. ``--memory`` runs 10,000 steps of each
integration (in runs of 40, one guard shared by all) after a warm-up and
prints the RSS growth per 1,000 steps, with and without the integration;
``--trace`` adds the allocations that grew most. (The MCP proxy is a process
of its own and is not measured here.)

    .venv/bin/python bench/integration_bench.py [--rounds 7] [--steps 40]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import importlib.util
import itertools
import os
import statistics
import sys
import tempfile
import time
import tracemalloc
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

POLICY = """
policies:
  - name: stop-loop
    priority: 100
    when: {count: {exact_repeat: 3}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
"""
HERE = Path(__file__).resolve().parent
CAPABILITIES = {"retry", "abort", "inject_prompt"}


def new_guard() -> Any:
    from tarnwick_adapters import Guard

    return Guard(POLICY, sidecar=None, capabilities=CAPABILITIES)


guard_factory: Callable[[], Any] = new_guard


def guard() -> Any:
    """A new guard, or (in the memory check) the one that every run shares."""
    return guard_factory()


def search(q: str) -> str:
    """Search the web."""
    return f"results for {q}"


# -- LangChain -------------------------------------------------------------------


def langchain_shapes(steps: int) -> dict[str, Callable[[], None]]:
    from langchain.agents import create_agent
    from langchain.agents.middleware import ToolCallLimitMiddleware
    from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
    from langchain_core.messages import AIMessage

    from tarnwick_adapters.langchain import GuardMiddleware

    class Scripted(GenericFakeChatModel):
        def bind_tools(self, tools: Any, **kwargs: Any) -> Scripted:
            return self

    def script() -> Any:
        calls = (
            AIMessage("", tool_calls=[{"name": "search", "args": {"q": f"query {i}"}, "id": f"c{i}"}])
            for i in range(steps)
        )
        return Scripted(messages=itertools.chain(calls, [AIMessage("done")]))

    def shape(middleware: Callable[[], list[Any]]) -> Callable[[], None]:
        def run() -> None:
            agent = create_agent(script(), tools=[search], middleware=middleware())
            agent.invoke({"messages": [("user", "go")]}, {"recursion_limit": 4 * steps + 10})

        return run

    return {
        "no guard": shape(lambda: []),
        "own limit": shape(lambda: [ToolCallLimitMiddleware(run_limit=10 * steps)]),
        "tarnwick": shape(lambda: [GuardMiddleware(guard())]),
    }


# -- pydantic-ai -------------------------------------------------------------------


def pydantic_ai_shapes(steps: int) -> dict[str, Callable[[], None]]:
    from pydantic_ai import Agent
    from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart
    from pydantic_ai.models.function import FunctionModel
    from pydantic_ai.usage import UsageLimits

    from tarnwick_adapters.pydantic_ai import GuardCapability

    def model() -> FunctionModel:
        count = itertools.count()

        def respond(messages: Any, info: Any) -> ModelResponse:
            i = next(count)
            if i >= steps:
                return ModelResponse(parts=[TextPart("done")])
            return ModelResponse(parts=[ToolCallPart("search", {"q": f"query {i}"}, tool_call_id=f"c{i}")])

        return FunctionModel(respond)

    def shape(capabilities: Callable[[], list[Any]], limits: UsageLimits | None = None) -> Callable[[], None]:
        def run() -> None:
            agent = Agent(model(), tools=[search], capabilities=capabilities())
            asyncio.run(agent.run("go", usage_limits=limits or UsageLimits(request_limit=None)))

        return run

    return {
        "no guard": shape(lambda: []),
        "own limit": shape(lambda: [], UsageLimits(request_limit=None, tool_calls_limit=10 * steps)),
        "tarnwick": shape(lambda: [GuardCapability(guard())]),
    }


# -- OpenAI Agents SDK ---------------------------------------------------------------


def openai_agents_shapes(steps: int) -> dict[str, Callable[[], None]]:
    from agents import Agent, Runner, function_tool, set_tracing_disabled
    from agents.testing import ModelStep, ScriptedModel
    from agents.testing.model import assistant_message, function_call

    from tarnwick_adapters.openai_agents import guard_agent

    set_tracing_disabled(True)
    tool = function_tool(search)

    def agent() -> Any:
        script = [ModelStep(output=[function_call("search", {"q": f"query {i}"}, call_id=f"c{i}")]) for i in range(steps)]
        model = ScriptedModel([*script, ModelStep(output=[assistant_message("done")])])
        return Agent(name="a", model=model, tools=[tool])

    def shape(wrap: Callable[[Any], Any], max_turns: int) -> Callable[[], None]:
        def run() -> None:
            asyncio.run(Runner.run(wrap(agent()), "go", max_turns=max_turns))

        return run

    unlimited = 10 * steps
    return {
        "no guard": shape(lambda a: a, unlimited),
        "own limit": shape(lambda a: a, steps + 1),
        "tarnwick": shape(lambda a: guard_agent(a, guard()), unlimited),
    }


# -- MCP -----------------------------------------------------------------------------

PASS_THROUGH = '''
import sys
import anyio
import mcp_types as types
from mcp import Client, StdioServerParameters
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server


async def main() -> None:
    upstream = StdioServerParameters(command=sys.argv[1], args=sys.argv[2:])
    async with Client(upstream) as client:
        async def list_tools(ctx, params):
            return await client.list_tools(cursor=params.cursor if params else None)

        async def call_tool(ctx, params):
            return await client.call_tool(params.name, params.arguments)

        server = Server("pass-through", on_list_tools=list_tools, on_call_tool=call_tool)
        async with stdio_server() as (read, write):
            await server.run(read, write, server.create_initialization_options())


anyio.run(main)
'''

UPSTREAM = '''
import anyio
import mcp_types as types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server


async def list_tools(ctx, params):
    return types.ListToolsResult(tools=[types.Tool(name="search", input_schema={"type": "object"})])


async def call_tool(ctx, params):
    q = (params.arguments or {}).get("q")
    return types.CallToolResult(content=[types.TextContent(type="text", text=f"results for {q}")])


async def main() -> None:
    server = Server("upstream", on_list_tools=list_tools, on_call_tool=call_tool)
    async with stdio_server() as (read, write):
        await server.run(read, write, server.create_initialization_options())


anyio.run(main)
'''


def mcp_shapes(steps: int, folder: Path, concurrent: int) -> dict[str, Callable[[], Awaitable[float]]]:
    import anyio
    from mcp import Client, StdioServerParameters

    upstream = folder / "upstream.py"
    upstream.write_text(UPSTREAM)
    pass_through = folder / "pass_through.py"
    pass_through.write_text(PASS_THROUGH)
    policy = folder / "policy.yaml"
    policy.write_text(POLICY)
    server = [sys.executable, str(upstream)]
    commands = {
        "direct": server,
        "pass-through proxy": [sys.executable, str(pass_through), *server],
        "tarnwick": [sys.executable, "-m", "tarnwick_adapters.mcp", "--policy", str(policy), "--", *server],
    }

    def shape(command: list[str]) -> Callable[[], Awaitable[float]]:
        async def run() -> float:
            params = StdioServerParameters(command=command[0], args=command[1:], env=dict(os.environ))
            async with Client(params, mode="legacy") as client:
                await client.call_tool("search", {"q": "warm-up"})
                start = time.perf_counter()
                if concurrent <= 1:
                    for i in range(steps):
                        await client.call_tool("search", {"q": f"query {i}"})
                else:
                    async with anyio.create_task_group() as group:
                        for i in range(steps):
                            group.start_soon(client.call_tool, "search", {"q": f"query {i}"})
                return (time.perf_counter() - start) / steps

        return run

    return {name: shape(command) for name, command in commands.items()}


# -- running --------------------------------------------------------------------------


def median_per_step(shapes: dict[str, Callable[[], Any]], rounds: int, steps: int, timed_inside: bool) -> dict[str, float]:
    """Median seconds per step of each shape; the order alternates between rounds."""
    names = list(shapes)
    times: dict[str, list[float]] = {name: [] for name in names}
    for name in names:  # warm-up: imports, caches
        value = shapes[name]()
        if timed_inside:
            asyncio.run(value) if asyncio.iscoroutine(value) else None
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            if timed_inside:
                times[name].append(asyncio.run(shapes[name]()))
            else:
                start = time.perf_counter()
                shapes[name]()
                times[name].append((time.perf_counter() - start) / steps)
    return {name: statistics.median(values) for name, values in times.items()}


def print_table(title: str, figures: dict[str, float], baseline: str) -> None:
    base = figures[baseline]
    print(f"\n{title}")
    for name, value in figures.items():
        print(f"  {name:<20} {value * 1e6:>9,.0f} us/step   x{value / base:.3f}")


def rss_kib() -> float:
    """The resident set size now (not the peak), in KiB."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


def memory(steps: int, chunk: int, trace: bool) -> None:
    """RSS growth per 1,000 guarded steps after warm-up, for each integration.

    One guard serves every run, as in a long-lived service; the steps run as
    runs of ``chunk`` steps, so the framework's own history of one run does not
    count as growth. "no guard" runs the same steps without the integration.
    """
    global guard_factory
    for title, build in [
        ("LangChain", langchain_shapes),
        ("pydantic-ai", pydantic_ai_shapes),
        ("OpenAI Agents", openai_agents_shapes),
    ]:
        shared = new_guard()
        guard_factory = lambda: shared  # noqa: E731
        shapes = build(chunk)
        print(f"\n{title}: RSS over {steps:,} steps (runs of {chunk}), after a warm-up of {steps // 10:,}")
        for name in ("no guard", "tarnwick"):
            run = shapes[name]
            for _ in range(max(1, steps // 10 // chunk)):
                run()
            gc.collect()
            if trace:
                tracemalloc.start()
                snapshot = tracemalloc.take_snapshot()
            before = rss_kib()
            for _ in range(max(1, steps // chunk)):
                run()
            gc.collect()
            after = rss_kib()
            per_1000 = (after - before) * 1000 / steps
            print(f"  {name:<10} {before / 1024:>8.1f} MiB -> {after / 1024:>8.1f} MiB   {per_1000:>+8.1f} KiB / 1,000 steps")
            if trace:
                grown = tracemalloc.take_snapshot().compare_to(snapshot, "traceback")[:3]
                tracemalloc.stop()
                for stat in grown:
                    print(f"    {stat.size_diff / 1024:+.1f} KiB in {stat.count_diff:+} blocks at {stat.traceback.format()[-2:]}")
        guard_factory = new_guard


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--short", action="store_true", help="one round of 3 steps (CI: it runs, figures mean nothing)")
    parser.add_argument("--memory", action="store_true", help="RSS growth per 1,000 steps instead (10,000 steps; 80 with --short)")
    parser.add_argument("--trace", action="store_true", help="with --memory: the allocations that grew most (tracemalloc)")
    parser.add_argument("--only", action="append", default=[], help="langchain, pydantic_ai, openai_agents or mcp")
    args = parser.parse_args()
    if args.short:
        args.rounds, args.steps = 1, 3
    if args.memory:
        memory(80 if args.short else 10_000, 40, args.trace)
        return
    wanted = set(args.only) or {"langchain", "pydantic_ai", "openai_agents", "mcp"}
    frameworks = {"langchain": "langchain", "pydantic_ai": "pydantic_ai", "openai_agents": "agents", "mcp": "mcp"}
    for name in sorted(wanted):
        if importlib.util.find_spec(frameworks[name]) is None:
            print(f"\n{name}: not installed, skipped")
            continue
        if name == "langchain":
            print_table("LangChain (create_agent)", median_per_step(langchain_shapes(args.steps), args.rounds, args.steps, False), "no guard")
        elif name == "pydantic_ai":
            print_table("pydantic-ai (FunctionModel)", median_per_step(pydantic_ai_shapes(args.steps), args.rounds, args.steps, False), "no guard")
        elif name == "openai_agents":
            print_table("OpenAI Agents SDK (ScriptedModel)", median_per_step(openai_agents_shapes(args.steps), args.rounds, args.steps, False), "no guard")
        else:
            with tempfile.TemporaryDirectory() as folder:
                for concurrent in (1, 50):
                    shapes = mcp_shapes(args.steps if concurrent == 1 else max(args.steps, concurrent), Path(folder), concurrent)
                    figures = median_per_step(shapes, args.rounds, args.steps, True)
                    print_table(f"MCP over stdio, {concurrent} call(s) at once", figures, "direct")
                    ratio = figures["tarnwick"] / figures["pass-through proxy"]
                    print(f"  tarnwick / pass-through proxy: x{ratio:.3f}")


if __name__ == "__main__":
    main()
