"""GuardCapability on real pydantic-ai runs driven by FunctionModel."""

from __future__ import annotations

import asyncio
import itertools
from collections.abc import Iterable, Iterator
from typing import Any

import pytest
from integration_cases import (
    DISTINCT_FAMILIES,
    NUDGE_POLICY,
    STOP_AT,
    Recorder,
    identical,
    own_event_loop,
    with_request_ids,
)

pytest.importorskip("pydantic_ai")

from pydantic_ai import Agent, ToolFailed  # noqa: E402
from pydantic_ai.messages import (  # noqa: E402
    ModelMessage,
    ModelRequest,
    ModelResponse,
    TextPart,
    ToolCallPart,
    ToolReturnPart,
)
from pydantic_ai.models.function import AgentInfo, FunctionModel  # noqa: E402

from tarnwick_adapters.pydantic_ai import GuardCapability, ToolCallAborted  # noqa: E402

_ids = itertools.count()


def scripted(turns: Iterable[list[tuple[str, Any]]]) -> FunctionModel:
    """A model asking for each turn's calls in order, then answering "done"."""
    pending: Iterator[list[tuple[str, Any]]] = iter(list(turns))

    def respond(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
        calls = next(pending, None)
        if calls is None:
            return ModelResponse(parts=[TextPart("done")])
        return ModelResponse(parts=[ToolCallPart(n, a, tool_call_id=f"call_{next(_ids)}") for n, a in calls])

    return FunctionModel(respond)


def make_agent(guard: Any, turns: Iterable[list[tuple[str, Any]]], recorder: Recorder, **settings: Any) -> Agent[None, str]:
    def search(q: str, request_id: str | None = None) -> str:
        return recorder("search", q=q)

    def read_file(path: str) -> str:
        return recorder("read_file", path=path)

    def list_items(page: int, per_page: int) -> str:
        return recorder("list_items", page=page)

    def fetch(url: str) -> str:
        recorder("fetch", url=url)
        raise ToolFailed("upstream timed out")

    def inspect(value: Any) -> str:
        return recorder("inspect")

    return Agent(
        scripted(turns),
        tools=[search, read_file, list_items, fetch, inspect],
        capabilities=[GuardCapability(guard, **settings)],
    )


def run(agent: Agent[None, str], prompt: str = "go", **options: Any) -> Any:
    with own_event_loop():
        return agent.run_sync(prompt, **options)


def one_per_turn(calls: list[tuple[str, Any]]) -> list[list[tuple[str, Any]]]:
    return [[c] for c in calls]


def assert_every_call_answered(messages: list[ModelMessage]) -> None:
    asked = [p.tool_call_id for m in messages if isinstance(m, ModelResponse) for p in m.parts if isinstance(p, ToolCallPart)]
    answered = [
        p.tool_call_id for m in messages if isinstance(m, ModelRequest) for p in m.parts if hasattr(p, "tool_call_id")
    ]
    assert sorted(asked) == sorted(answered)


def failed_returns(messages: list[ModelMessage]) -> list[ToolReturnPart]:
    return [
        p
        for m in messages
        if isinstance(m, ModelRequest)
        for p in m.parts
        if isinstance(p, ToolReturnPart) and p.outcome == "failed"
    ]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("calls", [identical, with_request_ids], ids=["identical", "request-ids"])
def test_loop_ends_the_run_at_the_policy_count(make_guard, calls, asynchronous):
    recorder = Recorder()
    agent = make_agent(make_guard(), one_per_turn(calls(10)), recorder)
    result = asyncio.run(agent.run("go")) if asynchronous else run(agent)

    assert result.output == "Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop')."
    assert recorder.count("search") == STOP_AT - 1
    (refusal,) = failed_returns(result.all_messages())
    assert "repeating the same call" in str(refusal.content)
    assert_every_call_answered(result.all_messages())


@pytest.mark.parametrize(("family", "tool", "arguments"), DISTINCT_FAMILIES, ids=[f[0] for f in DISTINCT_FAMILIES])
def test_distinct_calls_are_never_blocked(make_guard, family, tool, arguments):
    recorder = Recorder()
    agent = make_agent(make_guard(), one_per_turn([(tool, a) for a in arguments]), recorder)
    result = run(agent)
    assert result.output == "done"
    assert recorder.count(tool) == len(arguments)


def test_parallel_calls_in_one_turn_are_each_answered(make_guard):
    recorder = Recorder()
    turn = [*identical(STOP_AT + 1), ("read_file", {"path": "a.py"})]
    result = run(make_agent(make_guard(), [turn], recorder))

    assert recorder.count("search") == STOP_AT - 1 and recorder.count("read_file") == 1
    assert len(failed_returns(result.all_messages())) == 2
    assert result.output.startswith("Stopped the agent: repeating the same call")
    assert_every_call_answered(result.all_messages())


def test_runs_are_isolated_and_a_conversation_is_one_thread(make_guard):
    guard = make_guard()
    recorder = Recorder()
    twice = one_per_turn(identical(STOP_AT - 1))

    async def runs() -> list[Any]:
        agents = [make_agent(guard, twice, recorder) for _ in range(3)]
        return await asyncio.gather(*(a.run("go") for a in agents))

    assert [r.output for r in asyncio.run(runs())] == ["done"] * 3

    first = run(make_agent(guard, twice, recorder), "go", conversation_id="chat-1")
    again = run(make_agent(guard, twice, recorder), "go on", conversation_id="chat-1")
    assert first.output == "done"
    assert again.output.startswith("Stopped the agent")  # the same conversation keeps counting


def test_tool_error_pattern_ends_the_run(make_guard):
    recorder = Recorder()
    calls = [("fetch", {"url": f"https://example.org/{i}"}) for i in range(6)]
    result = run(make_agent(make_guard(), one_per_turn(calls), recorder))

    assert recorder.count("fetch") == 3
    assert result.output.startswith("Stopped the agent: the tool keeps failing")
    last = failed_returns(result.all_messages())[-1]
    assert "upstream timed out" in str(last.content) and "the tool keeps failing" in str(last.content)


def test_on_abort_raise_keeps_the_answered_history(make_guard):
    recorder = Recorder()
    agent = make_agent(make_guard(), one_per_turn(identical(10)), recorder, on_abort="raise")
    from pydantic_ai import capture_run_messages

    with capture_run_messages() as messages, pytest.raises(ToolCallAborted, match="repeating the same call") as raised:
        run(agent)
    assert raised.value.decision.policy == "stop-loop"
    assert_every_call_answered(messages)


def test_on_abort_continue_tells_the_model_then_ends(make_guard):
    recorder = Recorder()
    agent = make_agent(make_guard(), one_per_turn(identical(10)), recorder, on_abort="continue", max_blocked=2)
    result = run(agent)
    assert len(failed_returns(result.all_messages())) == 3
    assert result.output.startswith("Stopped the agent")


def test_inject_prompt_answers_the_repeated_call(make_guard):
    recorder = Recorder()
    result = run(make_agent(guard := make_guard(NUDGE_POLICY), one_per_turn(identical(2)), recorder))
    returns = [p for m in result.all_messages() if isinstance(m, ModelRequest) for p in m.parts if isinstance(p, ToolReturnPart)]
    assert recorder.count("search") == 1
    assert returns[1].content == "You already called this tool with these arguments."
    assert guard.metrics()["intervention_count"] == 1  # the prompt was reported as applied


def test_unserialisable_arguments_are_still_guarded(make_guard):
    recorder = Recorder()
    calls = [("inspect", {"value": {1, 2}})] * 5  # a set: not JSON
    result = run(make_agent(make_guard(), one_per_turn(calls), recorder))
    assert recorder.count("inspect") == STOP_AT - 1
    assert result.output.startswith("Stopped the agent")


def test_bad_settings_are_refused(make_guard):
    with pytest.raises(TypeError, match="tarnwick_adapters.Guard"):
        GuardCapability("policy.yaml")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="on_abort"):
        GuardCapability(make_guard(), on_abort="stop")  # type: ignore[arg-type]
