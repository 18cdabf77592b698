#!/usr/bin/env python3
"""What a guarded tool step costs in each framework, side by side in one run.

Each framework runs distinct tool steps (no repeats, so nothing is ever
stopped) with its own offline test model, in three shapes: no guard, the
framework's own limit, and the tarnwick integration. The policy aborts at the
3rd identical call, as a real one would. Each shape's agent (and guard) is
built once and runs again in every round, as in a service; each run is a new
conversation. Every shape runs in each round, the order alternating between
rounds. Printed per shape: the median time per tool step, and the medians
over rounds of what it added to "no guard" in the same round (in us and as a
ratio), with the target where the integration has one.

- LangChain: ``create_agent`` with a scripted chat model;
  ``ToolCallLimitMiddleware`` against ``GuardMiddleware``. Target: adds at
  most the limit's cost + 50 us.
- pydantic-ai: ``FunctionModel``; ``UsageLimits(tool_calls_limit=...)``
  against ``GuardCapability``, and a capability that does nothing (pydantic-ai
  copies the run context for every capability at every hook, which any
  capability pays). Target: as LangChain.
- OpenAI Agents SDK: ``ScriptedModel`` with tracing off; ``max_turns``
  against ``guard_agent``. Target: at most x1.05.
- MCP: a client calling a stdio server directly, through
  ``tarnwick-mcp-proxy``, and through a plain pass-through proxy built with
  the same library; per call, one at a time and 50 at once. Target: at most
  x1.1 the pass-through proxy.

This machine's speed drifts by tens of percent over seconds, so compare
figures within one run, and take many rounds (``--rounds 41``) for a figure
to trust. ``--short`` (run by CI) takes one round of a few steps, so the
script cannot rot; its figures mean nothing. ``--memory`` runs 10,000 steps
of each integration instead, after a warm-up that fills the guard's bounded
tables, and prints the RSS growth per 1,000 steps with and without the
integration (for MCP, of the proxy process); ``--trace`` adds the Python
allocations that grew most.

    .venv/bin/python bench/integration_bench.py [--rounds 21] [--steps 40] [--only langchain]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import importlib.util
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
# In the memory check: a guard that forgets threads soon, so that the warm-up
# fills its tables and what grows after it is growth per step.
MEMORY_MAX_THREADS = 64


def new_guard(**settings: Any) -> Any:
    from tarnwick_adapters import Guard

    return Guard(POLICY, sidecar=None, capabilities=CAPABILITIES, **settings)


def search(q: str) -> str:
    """Search the web."""
    return f"results for {q}"


Shapes = dict[str, Callable[[], Any]]


# -- LangChain -------------------------------------------------------------------


def langchain_shapes(steps: int, guard: Any) -> Shapes:
    from langchain.agents import create_agent
    from langchain.agents.middleware import ToolCallLimitMiddleware
    from langchain_core.language_models import BaseChatModel
    from langchain_core.messages import AIMessage, BaseMessage
    from langchain_core.outputs import ChatGeneration, ChatResult

    from tarnwick_adapters.langchain import GuardMiddleware

    class Scripted(BaseChatModel):
        """Calls ``search`` ``steps`` times in a conversation, then answers."""

        @property
        def _llm_type(self) -> str:
            return "scripted"

        def bind_tools(self, tools: Any, **kwargs: Any) -> Scripted:
            return self

        def _generate(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any) -> ChatResult:
            i = (len(messages) - 1) // 2  # the user's message, then a call and its answer per step
            if i >= steps:
                message = AIMessage("done")
            else:
                message = AIMessage("", tool_calls=[{"name": "search", "args": {"q": f"query {i}"}, "id": f"c{i}"}])
            return ChatResult(generations=[ChatGeneration(message=message)])

    def shape(middleware: list[Any]) -> Callable[[], None]:
        agent = create_agent(Scripted(), tools=[search], middleware=middleware)

        def run() -> None:
            agent.invoke({"messages": [("user", "go")]}, {"recursion_limit": 4 * steps + 10})

        return run

    return {
        "no guard": shape([]),
        "own limit": shape([ToolCallLimitMiddleware(run_limit=10 * steps)]),
        "tarnwick": shape([GuardMiddleware(guard)]),
    }


# -- pydantic-ai -------------------------------------------------------------------


def pydantic_ai_shapes(steps: int, guard: Any) -> Shapes:
    from pydantic_ai import Agent
    from pydantic_ai.capabilities import AbstractCapability
    from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart
    from pydantic_ai.models.function import FunctionModel
    from pydantic_ai.usage import UsageLimits

    from tarnwick_adapters.pydantic_ai import GuardCapability

    def respond(messages: Any, info: Any) -> ModelResponse:
        i = len(messages) // 2  # the user's request, then a response and a tool return per step
        if i >= steps:
            return ModelResponse(parts=[TextPart("done")])
        return ModelResponse(parts=[ToolCallPart("search", {"q": f"query {i}"}, tool_call_id=f"c{i}")])

    def shape(capabilities: list[Any], limits: UsageLimits) -> Callable[[], None]:
        agent = Agent(FunctionModel(respond), tools=[search], capabilities=capabilities)

        def run() -> None:
            asyncio.run(agent.run("go", usage_limits=limits))

        return run

    class Empty(AbstractCapability[Any]):
        """A capability that does nothing: what pydantic-ai charges any capability."""

    unlimited = UsageLimits(request_limit=None)
    return {
        "no guard": shape([], unlimited),
        "own limit": shape([], UsageLimits(request_limit=None, tool_calls_limit=10 * steps)),
        "empty capability": shape([Empty()], unlimited),
        "tarnwick": shape([GuardCapability(guard)], unlimited),
    }


# -- OpenAI Agents SDK ---------------------------------------------------------------


def openai_agents_shapes(steps: int, guard: Any) -> Shapes:
    from agents import Agent, Runner, function_tool, set_tracing_disabled
    from agents.testing import ModelStep, ScriptedModel
    from agents.testing.model import assistant_message, function_call

    from tarnwick_adapters.openai_agents import guard_agent

    set_tracing_disabled(True)
    tool = function_tool(search)

    def shape(wrap: Callable[[Any], Any], max_turns: int) -> Callable[[], None]:
        model = ScriptedModel([])
        agent = wrap(Agent(name="a", model=model, tools=[tool]))

        def run() -> None:
            model.extend(
                [ModelStep(output=[function_call("search", {"q": f"query {i}"}, call_id=f"c{i}")]) for i in range(steps)]
                + [ModelStep(output=[assistant_message("done")])]
            )
            asyncio.run(Runner.run(agent, "go", max_turns=max_turns))
            model._calls.clear()  # the test model records every call: its memory, not the SDK's

        return run

    unlimited = 10 * steps
    return {
        "no guard": shape(lambda a: a, unlimited),
        "own limit": shape(lambda a: a, steps + 1),
        "tarnwick": shape(lambda a: guard_agent(a, guard), unlimited),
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


def mcp_commands(folder: Path) -> dict[str, list[str]]:
    upstream = folder / "upstream.py"
    upstream.write_text(UPSTREAM)
    pass_through = folder / "pass_through.py"
    pass_through.write_text(PASS_THROUGH)
    policy = folder / "policy.yaml"
    policy.write_text(POLICY)
    server = [sys.executable, str(upstream)]
    return {
        "direct": server,
        "pass-through proxy": [sys.executable, str(pass_through), *server],
        "tarnwick": [sys.executable, "-m", "tarnwick_adapters.mcp", "--policy", str(policy), "--", *server],
    }


def mcp_shapes(steps: int, folder: Path, concurrent: int) -> Shapes:
    """Each shape returns its seconds per call, timed after the session started."""
    import anyio
    from mcp import Client, StdioServerParameters

    def shape(command: list[str]) -> Callable[[], float]:
        async def session() -> float:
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

        return lambda: asyncio.run(session())

    return {name: shape(command) for name, command in mcp_commands(folder).items()}


# -- running --------------------------------------------------------------------------


def per_step(run: Callable[[], Any], steps: int, timed_inside: bool) -> float:
    if timed_inside:
        return float(run())
    start = time.perf_counter()
    run()
    return (time.perf_counter() - start) / steps


def measure(shapes: Shapes, rounds: int, steps: int, timed_inside: bool = False) -> dict[str, list[float]]:
    """Seconds per step of each shape in each round; the order alternates between rounds."""
    names = list(shapes)
    times: dict[str, list[float]] = {name: [] for name in names}
    for name in names:  # warm-up: imports, caches, the agents' first run
        per_step(shapes[name], steps, timed_inside)
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            gc.collect()
            times[name].append(per_step(shapes[name], steps, timed_inside))
    return times


def print_table(title: str, times: dict[str, list[float]], baseline: str, target: str | None = None) -> None:
    """Median per step, and the medians over rounds of what each shape added
    to ``baseline`` in the same round; then the target, when given:
    ``"limit+50"`` or ``"x1.05"`` (over ``baseline``) or ``"x1.1 pass-through proxy"``."""
    base = times[baseline]
    print(f"\n{title}  ({len(base)} rounds)")
    added: dict[str, float] = {}
    ratio: dict[str, float] = {}
    for name, values in times.items():
        added[name] = statistics.median(v - b for v, b in zip(values, base))
        ratio[name] = statistics.median(v / b for v, b in zip(values, base))
        print(
            f"  {name:<20} {statistics.median(values) * 1e6:>9,.0f} us/step"
            f"   adds {added[name] * 1e6:>+7,.0f} us   x{ratio[name]:.3f}"
        )
    if target == "limit+50":
        allowed = added["own limit"] + 50e-6
        verdict = "met" if added["tarnwick"] <= allowed else "NOT met"
        print(f"  target: tarnwick adds <= own limit + 50 us = {allowed * 1e6:,.0f} us: {verdict}")
    elif target == "x1.05":
        verdict = "met" if ratio["tarnwick"] <= 1.05 else "NOT met"
        print(f"  target: tarnwick <= x1.05: {verdict}")
    elif target == "x1.1 pass-through proxy":
        proxy = statistics.median(t / p for t, p in zip(times["tarnwick"], times["pass-through proxy"]))
        verdict = "met" if proxy <= 1.1 else "NOT met"
        print(f"  target: tarnwick / pass-through proxy = x{proxy:.3f} <= x1.1: {verdict}")


def rss_kib(pid: int | str = "self") -> float:
    """The resident set size now (not the peak), in KiB."""
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024


FRAMEWORKS: dict[str, tuple[str, str, Callable[[int, Any], Shapes], str]] = {
    # --only name: (module to find, title, shapes, target)
    "langchain": ("langchain", "LangChain (create_agent)", langchain_shapes, "limit+50"),
    "pydantic_ai": ("pydantic_ai", "pydantic-ai (FunctionModel)", pydantic_ai_shapes, "limit+50"),
    "openai_agents": ("agents", "OpenAI Agents SDK (ScriptedModel)", openai_agents_shapes, "x1.05"),
}


def framework(name: str) -> tuple[str, str, Callable[[int, Any], Shapes] | None, str]:
    """(module to find, title, shapes or None for MCP, target) of a --only name."""
    return FRAMEWORKS.get(name, ("mcp", "MCP", None, ""))


def memory(wanted: set[str], steps: int, chunk: int, warm_up_runs: int, trace: bool) -> None:
    """RSS growth per 1,000 steps after a warm-up, for each integration.

    One agent and one guard serve every run, as in a long-lived service; each
    run of ``chunk`` steps is a new conversation (a new thread of the guard),
    so the framework's history of one run does not count as growth. The
    guard keeps at most MEMORY_MAX_THREADS threads, and the warm-up runs
    ``warm_up_runs`` conversations (outside --short, four times as many), so
    its tables are full and the allocator has settled before measuring.
    "no guard" runs the same steps without the integration.
    """
    for name in sorted(wanted):
        module, title, build, _ = framework(name)
        if importlib.util.find_spec(module) is None:
            print(f"\n{name}: not installed, skipped")
            continue
        if build is None:
            mcp_memory(steps, warm_up_runs * chunk, trace)
            continue
        shapes = build(chunk, new_guard(max_threads=MEMORY_MAX_THREADS))
        print(f"\n{title}: RSS over {steps:,} steps (runs of {chunk}), after a warm-up of {warm_up_runs * chunk:,}")
        for shape in [name for name in shapes if name != "own limit"]:
            run = shapes[shape]
            for _ in range(warm_up_runs):
                run()
            grown = watch_growth(lambda: [run() for _ in range(max(1, steps // chunk))], rss_kib, trace)
            report_growth(shape, grown, steps)


def watch_growth(work: Callable[[], Any], rss: Callable[[], float], trace: bool) -> tuple[float, float, list[str]]:
    gc.collect()
    if trace:
        tracemalloc.start()
        snapshot = tracemalloc.take_snapshot()
    before = rss()
    work()
    gc.collect()
    after = rss()
    lines: list[str] = []
    if trace:
        for stat in tracemalloc.take_snapshot().compare_to(snapshot, "traceback")[:3]:
            lines.append(f"    {stat.size_diff / 1024:+.1f} KiB in {stat.count_diff:+} blocks at {stat.traceback.format()[-2:]}")
        tracemalloc.stop()
    return before, after, lines


def report_growth(name: str, grown: tuple[float, float, list[str]], steps: int) -> None:
    before, after, lines = grown
    per_1000 = (after - before) * 1000 / steps
    print(f"  {name:<20} {before / 1024:>8.1f} MiB -> {after / 1024:>8.1f} MiB   {per_1000:>+8.1f} KiB / 1,000 steps")
    for line in lines:
        print(line)


def children() -> list[int]:
    """The process ids of this process's children."""
    found: list[int] = []
    for task in Path("/proc/self/task").iterdir():
        found += [int(pid) for pid in (task / "children").read_text().split()]
    return found


def mcp_memory(steps: int, warm_up: int, trace: bool) -> None:
    """RSS growth of the proxy process (tarnwick's, and the plain
    pass-through one for comparison) over ``steps`` calls of one session."""
    from mcp import Client, StdioServerParameters

    print(f"\nMCP: RSS of the proxy process over {steps:,} calls, after a warm-up of {warm_up:,}")
    with tempfile.TemporaryDirectory() as folder:
        commands = mcp_commands(Path(folder))
        for name in ("pass-through proxy", "tarnwick"):
            command = commands[name]

            async def session() -> tuple[float, float, list[str]]:
                params = StdioServerParameters(command=command[0], args=command[1:], env=dict(os.environ))
                known = set(children())
                async with Client(params, mode="legacy") as client:
                    (proxy,) = [pid for pid in children() if pid not in known]
                    for i in range(warm_up):
                        await client.call_tool("search", {"q": f"warm-up {i}"})
                    before = rss_kib(proxy)
                    for i in range(steps):
                        await client.call_tool("search", {"q": f"query {i}"})
                    return before, rss_kib(proxy), []

            report_growth(name, asyncio.run(session()), steps)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--short", action="store_true", help="one round of 3 steps (CI: it runs, figures mean nothing)")
    parser.add_argument("--memory", action="store_true", help="RSS growth per 1,000 steps instead (10,000 steps; 80 with --short)")
    parser.add_argument("--trace", action="store_true", help="with --memory: the allocations that grew most (tracemalloc)")
    parser.add_argument("--only", action="append", default=[], choices=[*FRAMEWORKS, "mcp"])
    args = parser.parse_args()
    if args.short:
        args.rounds, args.steps = 1, 3
    wanted = set(args.only) or {*FRAMEWORKS, "mcp"}
    if args.memory:
        memory(wanted, 80 if args.short else 10_000, 40, 2 if args.short else 4 * MEMORY_MAX_THREADS, args.trace)
        return
    for name in sorted(wanted):
        module, title, build, target = framework(name)
        if importlib.util.find_spec(module) is None:
            print(f"\n{name}: not installed, skipped")
        elif build is not None:
            times = measure(build(args.steps, new_guard()), args.rounds, args.steps)
            print_table(title, times, "no guard", None if args.short else target)
        else:
            with tempfile.TemporaryDirectory() as folder:
                for concurrent in (1, 50):
                    calls = args.steps if concurrent == 1 else max(args.steps, concurrent)
                    times = measure(mcp_shapes(calls, Path(folder), concurrent), args.rounds, calls, timed_inside=True)
                    target = None if args.short else "x1.1 pass-through proxy"
                    print_table(f"MCP over stdio, {concurrent} call(s) at once", times, "direct", target)


if __name__ == "__main__":
    main()
