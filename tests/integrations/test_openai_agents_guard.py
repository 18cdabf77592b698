"""guard_agent on real Agents SDK runs driven by the SDK's ScriptedModel."""

from __future__ import annotations

import asyncio
import itertools
from typing import Any

import pytest
from integration_cases import (
    DISTINCT_FAMILIES,
    FAILING_CALLS,
    NOTE_POSITIONS,
    REPLACE_POLICY,
    STOP_AT,
    Recorder,
    answer,
    identical,
    nudge_policy,
    own_event_loop,
    with_request_ids,
)

pytest.importorskip("agents")

from agents import (  # noqa: E402
    Agent,
    FunctionTool,
    RunConfig,
    Runner,
    ToolInputGuardrailTripwireTriggered,
    function_tool,
    set_tracing_disabled,
)
from agents.items import ToolCallOutputItem  # noqa: E402
from agents.testing import ModelStep, ScriptedModel  # noqa: E402
from agents.testing.model import assistant_message, function_call  # noqa: E402

from tarnwick_adapters.openai_agents import ToolCallAborted, guard_agent  # noqa: E402

set_tracing_disabled(True)
_ids = itertools.count()


def step(*calls: tuple[str, Any]) -> ModelStep:
    return ModelStep(output=[function_call(n, a, call_id=f"call_{next(_ids)}") for n, a in calls])


def script(calls: list[tuple[str, Any]]) -> ScriptedModel:
    return ScriptedModel([*(step(c) for c in calls), ModelStep(output=[assistant_message("done")])])


def make_tools(recorder: Recorder) -> list[FunctionTool]:
    @function_tool
    def search(q: str, request_id: str | None = None) -> str:
        """Search the web."""
        return recorder("search", q=q)

    @function_tool
    def cached_search(q: str) -> str:
        """Search the cache."""
        return recorder("cached_search", q=q)

    @function_tool
    def read_file(path: str) -> str:
        """Read a file."""
        return recorder("read_file", path=path)

    @function_tool
    def list_items(page: int, per_page: int) -> str:
        """List one page of items."""
        return recorder("list_items", page=page)

    @function_tool
    def fetch(url: str) -> str:
        """Fetch a page."""
        recorder("fetch", url=url)
        raise TimeoutError("upstream timed out")

    return [search, cached_search, read_file, list_items, fetch]


def outputs(result: Any) -> list[str]:
    return [str(i.output) for i in result.new_items if isinstance(i, ToolCallOutputItem)]


def run(agent: Agent[Any], group: str | None = None) -> Any:
    with own_event_loop():
        return Runner.run_sync(agent, "go", run_config=RunConfig(group_id=group), max_turns=50)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("calls", [identical, with_request_ids], ids=["identical", "request-ids"])
def test_loop_raises_the_tripwire_at_the_policy_count(make_guard, calls, asynchronous):
    recorder = Recorder()
    agent = guard_agent(Agent(name="a", model=script(calls(10)), tools=make_tools(recorder)), make_guard())
    with pytest.raises(ToolInputGuardrailTripwireTriggered) as raised:
        if asynchronous:
            asyncio.run(Runner.run(agent, "go"))
        else:
            run(agent)
    assert isinstance(raised.value, ToolCallAborted)
    assert str(raised.value) == "Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop')."
    assert raised.value.decision.policy == "stop-loop"
    assert recorder.count("search") == STOP_AT - 1


@pytest.mark.parametrize(("family", "tool", "arguments"), DISTINCT_FAMILIES, ids=[f[0] for f in DISTINCT_FAMILIES])
def test_distinct_calls_are_never_blocked(make_guard, family, tool, arguments):
    recorder = Recorder()
    calls = [(tool, a) for a in arguments]
    agent = guard_agent(Agent(name="a", model=script(calls), tools=make_tools(recorder)), make_guard())
    result = run(agent)
    assert result.final_output == "done"
    assert recorder.count(tool) == len(arguments)


def test_reject_answers_parallel_calls_and_lets_the_model_go_on(make_guard):
    recorder = Recorder()
    batch = step(*identical(STOP_AT + 1), ("read_file", {"path": "a.py"}))
    model = ScriptedModel([batch, ModelStep(output=[assistant_message("done")])])
    agent = guard_agent(Agent(name="a", model=model, tools=make_tools(recorder)), make_guard(), exit_behavior="continue")
    result = run(agent)

    assert result.final_output == "done"
    answers = outputs(result)
    assert len(answers) == STOP_AT + 2  # every call of the batch got its output
    assert sum("was blocked: repeating the same call" in a for a in answers) == 2
    assert recorder.count("search") == STOP_AT - 1 and recorder.count("read_file") == 1


def test_reject_escalates_when_the_model_keeps_repeating(make_guard):
    recorder = Recorder()
    agent = guard_agent(
        Agent(name="a", model=script(identical(30)), tools=make_tools(recorder)),
        make_guard(),
        exit_behavior="continue",
        max_blocked=2,
    )
    with pytest.raises(ToolCallAborted):
        run(agent)
    assert recorder.count("search") == STOP_AT - 1


def test_runs_and_groups_are_isolated(make_guard):
    guard = make_guard()
    recorder = Recorder()
    tools = make_tools(recorder)

    async def one(group: str | None) -> Any:
        agent = guard_agent(Agent(name="a", model=script(identical(STOP_AT - 1)), tools=tools), guard)
        return await Runner.run(agent, "go", run_config=RunConfig(group_id=group))

    async def all_runs() -> list[Any]:
        return await asyncio.gather(one("chat-1"), one("chat-2"), one(None), one(None))

    results = asyncio.run(all_runs())
    assert [r.final_output for r in results] == ["done"] * 4
    assert recorder.count("search") == 4 * (STOP_AT - 1)


def test_tool_failures_reach_the_guard(make_guard):
    recorder = Recorder()
    calls = [("fetch", {"url": f"https://example.org/{i}"}) for i in range(6)]
    agent = guard_agent(Agent(name="a", model=script(calls), tools=make_tools(recorder)), make_guard())
    with pytest.raises(ToolCallAborted, match="the tool keeps failing"):
        run(agent)
    assert recorder.count("fetch") == 3


def test_shared_tools_and_agents_are_not_changed(make_guard):
    recorder = Recorder()
    tools = make_tools(recorder)
    invokers = [t.on_invoke_tool for t in tools]
    plain = Agent(name="plain", model=script(identical(5)), tools=tools)
    guarded = guard_agent(plain, make_guard())

    assert guarded is not plain and plain.tools == tools
    assert [t.on_invoke_tool for t in tools] == invokers
    assert run(plain).final_output == "done"  # the unguarded agent still runs every call
    assert recorder.count("search") == 5
    assert [t.name for t in guarded.tools] == [t.name for t in tools]


def test_handoff_agents_are_guarded(make_guard):
    recorder = Recorder()
    worker = Agent(name="worker", model=script(identical(10)), tools=make_tools(recorder))
    triage_model = ScriptedModel([step(("transfer_to_worker", {}))])
    triage = Agent(name="triage", model=triage_model, handoffs=[worker])
    guarded = guard_agent(triage, make_guard())

    with pytest.raises(ToolCallAborted):
        run(guarded)
    assert recorder.count("search") == STOP_AT - 1
    assert triage.handoffs == [worker] and worker.tools[0].on_invoke_tool is not None


@pytest.mark.parametrize(("position", "runs", "second"), NOTE_POSITIONS, ids=[p[0] for p in NOTE_POSITIONS])
def test_a_note_takes_the_place_of_the_call_only_with_replace_last(make_guard, position, runs, second):
    recorder = Recorder()
    guard = make_guard(nudge_policy(position))
    agent = guard_agent(Agent(name="a", model=script(identical(2)), tools=make_tools(recorder)), guard)
    assert outputs(run(agent))[1] == second(answer(*identical(1)[0]))
    assert recorder.count("search") == runs
    assert guard.metrics()["intervention_count"] == 1  # the note was reported as applied


def test_separate_runs_never_share_a_window(make_guard):
    # Tracing is disabled (as at the top of this module): nothing but the run itself tells runs apart.
    guard = make_guard()
    recorder = Recorder()
    tools = make_tools(recorder)
    finals = []
    for _ in range(100):
        agent = guard_agent(Agent(name="a", model=script(identical(STOP_AT - 1)), tools=tools), guard)
        finals.append(run(agent).final_output)
    assert finals == ["done"] * 100
    assert recorder.count("search") == 100 * (STOP_AT - 1)


def test_the_same_question_in_each_turn_is_not_a_loop(make_guard):
    guard = make_guard()
    recorder = Recorder()
    tools = make_tools(recorder)
    for _ in range(4):
        agent = guard_agent(Agent(name="a", model=script(identical(1)), tools=tools), guard)
        assert run(agent, group="chat-1").final_output == "done"
    assert recorder.count("search") == 4
    # Within a turn, a loop is still a loop.
    agent = guard_agent(Agent(name="a", model=script(identical(STOP_AT)), tools=tools), guard)
    with pytest.raises(ToolCallAborted):
        run(agent, group="chat-1")


def test_a_tool_told_to_stop_never_runs_again_in_the_turn(make_guard):
    recorder = Recorder()
    calls = [("fetch", {"url": f"https://example.org/{i}"}) for i in range(FAILING_CALLS)]
    agent = guard_agent(
        Agent(name="a", model=script(calls), tools=make_tools(recorder)),
        make_guard(),
        exit_behavior="continue",
        max_blocked=FAILING_CALLS,
    )
    result = run(agent)
    assert recorder.count("fetch") == 3  # the policy's count, then refused before it runs
    answers = outputs(result)
    assert all("Do not call 'fetch' again: the tool keeps failing." in text for text in answers[2:])
    assert result.final_output == "done"


def test_replace_tool(make_guard):
    recorder = Recorder()

    agent = guard_agent(Agent(name="a", model=script(identical(2)), tools=make_tools(recorder)), make_guard(REPLACE_POLICY))
    run(agent)
    assert [name for name, _ in recorder.calls] == ["search", "cached_search"]


def test_arguments_that_are_not_json_are_guarded_as_null(make_guard):
    recorder = Recorder()
    calls = [("search", "{not json")] * 5
    agent = guard_agent(Agent(name="a", model=script(calls), tools=make_tools(recorder)), make_guard())
    with pytest.raises(ToolCallAborted):
        run(agent)
    assert recorder.count("search") == 0  # the SDK refused the text, the guard still counted


def test_bad_input_is_refused(make_guard):
    with pytest.raises(TypeError, match=r"openai-agents>=\d"):
        guard_agent(object(), make_guard())  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="exit_behavior must be one of 'error', 'continue'"):
        guard_agent(Agent(name="a"), make_guard(), exit_behavior="end")  # type: ignore[arg-type]


