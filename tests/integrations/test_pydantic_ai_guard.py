"""GuardCapability on real pydantic-ai runs driven by FunctionModel."""

from __future__ import annotations

import asyncio
import itertools
from collections.abc import Iterable, Iterator
from typing import Any

import pytest
from integration_cases import (
    DISTINCT_FAMILIES,
    EXAMPLE_POLICY,
    FAILING_CALLS,
    NOTE_POSITIONS,
    POLICY,
    STOP_AT,
    Recorder,
    answer,
    identical,
    nudge_policy,
    own_event_loop,
    with_request_ids,
)

pytest.importorskip("pydantic_ai")

from pydantic_ai import Agent, ApprovalRequired, DeferredToolRequests, DeferredToolResults, RunContext, ToolFailed  # noqa: E402
from pydantic_ai.messages import (  # noqa: E402
    ModelMessage,
    ModelRequest,
    ModelResponse,
    TextPart,
    ToolCallPart,
    ToolReturnPart,
    UserPromptPart,
)
from pydantic_ai.models.function import AgentInfo, FunctionModel  # noqa: E402

from tarnwick_adapters.pydantic_ai import GuardCapability, ToolCallAborted, stopped  # noqa: E402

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


def test_runs_are_isolated(make_guard):
    guard = make_guard()
    recorder = Recorder()
    twice = one_per_turn(identical(STOP_AT - 1))

    async def runs() -> list[Any]:
        agents = [make_agent(guard, twice, recorder) for _ in range(3)]
        return await asyncio.gather(*(a.run("go") for a in agents))

    assert [r.output for r in asyncio.run(runs())] == ["done"] * 3


def per_prompt(calls: list[tuple[str, Any]]) -> FunctionModel:
    """A model that makes ``calls`` (one per step) after each user prompt, then answers "done"."""

    def respond(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
        since_prompt = 0
        for message in reversed(messages):
            if isinstance(message, ModelRequest) and any(isinstance(p, UserPromptPart) for p in message.parts):
                break
            since_prompt += isinstance(message, ModelResponse)
        if since_prompt < len(calls):
            name, arguments = calls[since_prompt]
            return ModelResponse(parts=[ToolCallPart(name, arguments, tool_call_id=f"call_{next(_ids)}")])
        return ModelResponse(parts=[TextPart("done")])

    return FunctionModel(respond)


def test_the_same_question_in_each_turn_is_not_a_loop(make_guard):
    recorder = Recorder()
    agent = make_agent(make_guard(), [], recorder)
    history: list[ModelMessage] = []
    with own_event_loop(), agent.override(model=per_prompt(identical(1))):
        for _ in range(4):
            result = agent.run_sync("weather in Oslo?", message_history=history)
            assert result.output == "done" and stopped(result) is None
            history = result.all_messages()
    assert recorder.count("search") == 4
    # Within a turn, a loop is still a loop.
    with own_event_loop(), agent.override(model=per_prompt(identical(STOP_AT))):
        result = agent.run_sync("weather in Oslo?", message_history=history)
    assert stopped(result) is not None and stopped(result)["policy"] == "stop-loop"


@pytest.mark.parametrize("policy", [EXAMPLE_POLICY, POLICY], ids=["example-policy", "abort-only-policy"])
def test_approved_calls_run_once_resumed(make_guard, policy):
    sent: list[str] = []

    def send_email(ctx: RunContext[None], to: str, body: str) -> str:
        if not ctx.tool_call_approved:
            raise ApprovalRequired
        sent.append(to)
        return f"sent to {to}"

    agent: Agent[None, str | DeferredToolRequests] = Agent(
        per_prompt([("send_email", {"to": "ana@example.org", "body": "hi"})]),
        tools=[send_email],
        output_type=[str, DeferredToolRequests],
        capabilities=[GuardCapability(make_guard(policy))],
    )
    history: list[ModelMessage] = []
    asked = 0
    with own_event_loop():
        for _ in range(4):
            result = agent.run_sync("email Ana", message_history=history)
            assert isinstance(result.output, DeferredToolRequests)  # the human is asked, every time
            asked += 1
            approvals = {call.tool_call_id: True for call in result.output.approvals}
            result = agent.run_sync(message_history=result.all_messages(), deferred_tool_results=DeferredToolResults(approvals=approvals))
            assert result.output == "done"
            history = result.all_messages()
    assert asked == 4 and sent == ["ana@example.org"] * 4


def test_a_tool_told_to_stop_never_runs_again_in_the_turn(make_guard):
    recorder = Recorder()
    calls = [("fetch", {"url": f"https://example.org/{i}"}) for i in range(FAILING_CALLS)]
    agent = make_agent(make_guard(), one_per_turn(calls), recorder, exit_behavior="continue", max_blocked=FAILING_CALLS)
    result = run(agent)
    assert recorder.count("fetch") == 3  # the policy's count, then refused before it runs
    refusals = [str(p.content) for p in failed_returns(result.all_messages())]
    assert all("Do not call 'fetch' again: the tool keeps failing." in text for text in refusals[2:])
    assert result.output == "done"


def test_a_stopped_run_says_why_in_its_result(make_guard):
    result = run(make_agent(make_guard(), one_per_turn(identical(5)), Recorder()))
    assert stopped(result) == {
        "tool": "search",
        "reason": "repeating the same call",
        "policy": "stop-loop",
        "message": "Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop').",
    }
    assert result.output == stopped(result)["message"]


def test_tool_error_pattern_ends_the_run(make_guard):
    recorder = Recorder()
    calls = [("fetch", {"url": f"https://example.org/{i}"}) for i in range(6)]
    result = run(make_agent(make_guard(), one_per_turn(calls), recorder))

    assert recorder.count("fetch") == 3
    assert result.output.startswith("Stopped the agent: the tool keeps failing")
    last = failed_returns(result.all_messages())[-1]
    assert "upstream timed out" in str(last.content) and "the tool keeps failing" in str(last.content)


def test_exit_behavior_error_keeps_the_answered_history(make_guard):
    recorder = Recorder()
    agent = make_agent(make_guard(), one_per_turn(identical(10)), recorder, exit_behavior="error")
    from pydantic_ai import capture_run_messages

    with capture_run_messages() as messages, pytest.raises(ToolCallAborted, match="repeating the same call") as raised:
        run(agent)
    assert raised.value.decision.policy == "stop-loop"
    assert_every_call_answered(messages)


def test_exit_behavior_continue_tells_the_model_then_ends(make_guard):
    recorder = Recorder()
    agent = make_agent(make_guard(), one_per_turn(identical(10)), recorder, exit_behavior="continue", max_blocked=2)
    result = run(agent)
    assert len(failed_returns(result.all_messages())) == 3
    assert result.output.startswith("Stopped the agent")


@pytest.mark.parametrize(("position", "runs", "second"), NOTE_POSITIONS, ids=[p[0] for p in NOTE_POSITIONS])
def test_a_note_takes_the_place_of_the_call_only_with_replace_last(make_guard, position, runs, second):
    recorder = Recorder()
    result = run(make_agent(guard := make_guard(nudge_policy(position)), one_per_turn(identical(2)), recorder))
    returns = [p for m in result.all_messages() if isinstance(m, ModelRequest) for p in m.parts if isinstance(p, ToolReturnPart)]
    assert recorder.count("search") == runs
    assert returns[1].content == second(answer(*identical(1)[0]))
    assert guard.metrics()["intervention_count"] == 1  # the note was reported as applied


def test_unserialisable_arguments_are_still_guarded(make_guard):
    recorder = Recorder()
    calls = [("inspect", {"value": {1, 2}})] * 5  # a set: not JSON
    result = run(make_agent(make_guard(), one_per_turn(calls), recorder))
    assert recorder.count("inspect") == STOP_AT - 1
    assert result.output.startswith("Stopped the agent")


def test_bad_settings_are_refused(make_guard):
    with pytest.raises(TypeError, match="tarnwick_adapters.Guard"):
        GuardCapability("policy.yaml")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="exit_behavior must be one of 'end', 'error', 'continue'"):
        GuardCapability(make_guard(), exit_behavior="stop")  # type: ignore[arg-type]
