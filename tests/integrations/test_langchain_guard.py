"""GuardMiddleware in real create_agent graphs driven by a scripted chat model."""

from __future__ import annotations

import asyncio
import itertools
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from integration_cases import (
    DISTINCT_FAMILIES,
    EXAMPLE_POLICY,
    FAILING_CALLS,
    NOTE_POSITIONS,
    POLICY,
    REPLACE_POLICY,
    STOP_AT,
    Poller,
    Recorder,
    answer,
    identical,
    nudge_policy,
    with_request_ids,
)

pytest.importorskip("langchain")

from langchain.agents import create_agent  # noqa: E402
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel  # noqa: E402
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage  # noqa: E402
from langchain_core.tools import StructuredTool, ToolException  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402
from langgraph.types import Command, interrupt  # noqa: E402

from tarnwick_adapters import DEFAULT_POLICY  # noqa: E402
from tarnwick_adapters.langchain import GuardMiddleware, ToolCallBlockedError, stopped  # noqa: E402

_ids = itertools.count()


class ScriptedChatModel(GenericFakeChatModel):
    """Answers with the scripted messages in order; tools are accepted as they are."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedChatModel:
        return self


def step(*calls: tuple[str, Any]) -> AIMessage:
    """One model turn asking for ``calls`` (parallel when several)."""
    return AIMessage(
        content="",
        tool_calls=[{"name": n, "args": a, "id": f"call_{next(_ids)}"} for n, a in calls],
    )


def tools_for(recorder: Recorder, *, failing: bool = False, crashing: bool = False) -> list[StructuredTool]:
    def body(name: str) -> Any:
        def run(**arguments: Any) -> str:
            result = recorder(name, **arguments)
            if failing:
                raise ToolException("upstream timed out")
            if crashing:
                raise ConnectionError("connection reset")
            return result

        return run

    schemas: dict[str, dict[str, Any]] = {
        "search": {"q": {"type": "string"}, "request_id": {"type": "string"}},
        "cached_search": {"q": {"type": "string"}},
        "read_file": {"path": {"type": "string"}},
        "list_items": {"page": {"type": "integer"}, "per_page": {"type": "integer"}},
        "fetch": {"url": {"type": "string"}},
        "inspect": {"value": {}},
    }
    return [
        StructuredTool.from_function(
            body(name),
            name=name,
            description=f"{name} tool",
            args_schema={"type": "object", "properties": props},
            handle_tool_error=failing,
        )
        for name, props in schemas.items()
    ]


def run_agent(
    guard: Any,
    steps: list[AIMessage],
    recorder: Recorder,
    *,
    thread_id: str | None = None,
    failing: bool = False,
    asynchronous: bool = False,
    **settings: Any,
) -> list[BaseMessage]:
    model = ScriptedChatModel(messages=iter([*steps, AIMessage(content="done")]))
    agent = create_agent(
        model,
        tools=tools_for(recorder, failing=failing),
        middleware=[GuardMiddleware(guard, **settings)],
    )
    config: dict[str, Any] = {"recursion_limit": 200}
    if thread_id is not None:
        config["configurable"] = {"thread_id": thread_id}
    request = {"messages": [("user", "go")]}
    if asynchronous:
        result = asyncio.run(agent.ainvoke(request, config))
    else:
        result = agent.invoke(request, config)
    messages: list[BaseMessage] = result["messages"]
    assert_every_call_answered(messages)
    return messages


def assert_every_call_answered(messages: list[BaseMessage]) -> None:
    asked = [c["id"] for m in messages if isinstance(m, AIMessage) for c in m.tool_calls]
    answered = [m.tool_call_id for m in messages if isinstance(m, ToolMessage)]
    assert sorted(asked) == sorted(answered)


def blocked(messages: list[BaseMessage]) -> list[ToolMessage]:
    return [m for m in messages if isinstance(m, ToolMessage) and m.status == "error"]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("calls", [identical, with_request_ids], ids=["identical", "request-ids"])
def test_loop_ends_the_run_at_the_policy_count(make_guard, calls, asynchronous):
    recorder = Recorder()
    steps = [step(c) for c in calls(10)]
    messages = run_agent(make_guard(), steps, recorder, asynchronous=asynchronous)

    assert recorder.count("search") == STOP_AT - 1
    (refusal,) = blocked(messages)
    assert "repeating the same call" in refusal.text
    final = messages[-1]
    assert isinstance(final, AIMessage) and not final.tool_calls
    assert final.text == "Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop')."


@pytest.mark.parametrize(("family", "tool", "arguments"), DISTINCT_FAMILIES, ids=[f[0] for f in DISTINCT_FAMILIES])
def test_distinct_calls_are_never_blocked(make_guard, family, tool, arguments):
    recorder = Recorder()
    messages = run_agent(make_guard(), [step((tool, a)) for a in arguments], recorder)
    assert recorder.count(tool) == len(arguments)
    assert blocked(messages) == []
    assert messages[-1].text == "done"


def test_parallel_calls_in_one_step_are_each_answered(make_guard):
    recorder = Recorder()
    batch = step(*identical(STOP_AT + 1), ("read_file", {"path": "a.py"}), ("read_file", {"path": "b.py"}))
    messages = run_agent(make_guard(), [batch], recorder)

    assert recorder.count("read_file") == 2
    assert recorder.count("search") == STOP_AT - 1
    assert len(blocked(messages)) == 2
    assert messages[-1].text.startswith("Stopped the agent: repeating the same call")


def test_threads_are_isolated(make_guard):
    guard = make_guard()
    recorder = Recorder()
    steps = [step(c) for c in identical(STOP_AT - 1)]

    def run(thread: str) -> list[BaseMessage]:
        return run_agent(guard, list(steps), recorder, thread_id=thread)

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, ["run-a", "run-b", "run-c", "run-d"]))
    assert recorder.count("search") == 4 * (STOP_AT - 1)
    assert all(blocked(m) == [] and m[-1].text == "done" for m in results)


def test_invocations_without_thread_id_are_isolated(make_guard):
    guard = make_guard()
    recorder = Recorder()
    for _ in range(3):
        messages = run_agent(guard, [step(c) for c in identical(STOP_AT - 1)], recorder)
        assert blocked(messages) == []


def test_tool_error_pattern_ends_the_run(make_guard):
    recorder = Recorder()
    steps = [step(("fetch", {"url": f"https://example.org/{i}"})) for i in range(6)]
    messages = run_agent(make_guard(), steps, recorder, failing=True)

    assert recorder.count("fetch") == 3
    last_answer = [m for m in messages if isinstance(m, ToolMessage)][-1]
    assert "upstream timed out" in last_answer.text and "the tool keeps failing" in last_answer.text
    assert messages[-1].text.startswith("Stopped the agent: the tool keeps failing")


FIRST_FAILURE_STOPS = """
policies:
  - name: no-retries
    priority: 10
    when: {count: {error_pattern: 1}}
    do: {type: Abort, params: {reason: "the service is down"}}
"""


def test_tool_exceptions_reach_the_guard_and_otherwise_propagate(make_guard):
    recorder = Recorder()

    def agent(policy: str) -> Any:
        model = ScriptedChatModel(messages=iter([step(("fetch", {"url": "https://example.org"})), AIMessage("done")]))
        return create_agent(model, tools=tools_for(recorder, crashing=True), middleware=[GuardMiddleware(make_guard(policy))])

    # No policy for it: LangChain's own behaviour, the exception leaves invoke.
    with pytest.raises(ConnectionError, match="connection reset"):
        agent(nudge_policy()).invoke({"messages": [("user", "go")]})

    # The guard saw the failure: its decision answers the call and ends the run.
    messages = agent(FIRST_FAILURE_STOPS).invoke({"messages": [("user", "go")]})["messages"]
    assert_every_call_answered(messages)
    (answer,) = blocked(messages)
    assert answer.text == "Error: connection reset\n\nDo not call 'fetch' again: the service is down."
    assert messages[-1].text == "Stopped the agent: the service is down (tool 'fetch', policy 'no-retries')."


def test_exit_behavior_error_raises_after_answering(make_guard):
    guard = make_guard()
    recorder = Recorder()
    model = ScriptedChatModel(messages=iter([step(c) for c in identical(5)]))
    agent = create_agent(
        model, tools=tools_for(recorder), middleware=[GuardMiddleware(guard, exit_behavior="error")],
        checkpointer=InMemorySaver(),
    )
    config = {"configurable": {"thread_id": "t1"}}
    with pytest.raises(ToolCallBlockedError, match="repeating the same call") as raised:
        agent.invoke({"messages": [("user", "go")]}, config)
    assert raised.value.tool == "search" and raised.value.policy == "stop-loop"
    # The blocked call was answered before the error: the saved conversation is valid.
    assert_every_call_answered(agent.get_state(config).values["messages"])


def test_exit_behavior_continue_tells_the_model_then_ends(make_guard):
    recorder = Recorder()
    messages = run_agent(
        make_guard(), [step(c) for c in identical(10)], recorder, exit_behavior="continue", max_blocked=2
    )
    refusals = blocked(messages)
    assert len(refusals) == 3  # two told to the model, the third ends the run
    assert recorder.count("search") == STOP_AT - 1
    assert messages[-1].text.startswith("Stopped the agent")


@pytest.mark.parametrize(("position", "runs", "second"), NOTE_POSITIONS, ids=[p[0] for p in NOTE_POSITIONS])
def test_a_note_takes_the_place_of_the_call_only_with_replace_last(make_guard, position, runs, second):
    recorder = Recorder()
    messages = run_agent(guard := make_guard(nudge_policy(position)), [step(c) for c in identical(2)], recorder)
    answers = [m for m in messages if isinstance(m, ToolMessage)]
    assert recorder.count("search") == runs
    assert answers[1].text == second(answer(*identical(1)[0]))
    assert guard.metrics()["intervention_count"] == 1  # the note was reported as applied


@pytest.mark.parametrize(
    "policy", [EXAMPLE_POLICY, DEFAULT_POLICY, nudge_policy("BeforeNext")], ids=["example-policy", "default-policy", "note-at-2nd"]
)
def test_polling_a_job_is_never_stopped(make_guard, policy):
    poller = Poller()
    def job_status(job: str) -> str:
        return poller(job)

    tool = StructuredTool.from_function(job_status, description="Status of a job")
    calls = [step(("job_status", {"job": "j1"})) for _ in Poller.STATES]
    model = ScriptedChatModel(messages=iter([*calls, AIMessage(content="done")]))
    agent = create_agent(model, tools=[tool], middleware=[GuardMiddleware(make_guard(policy))])
    messages = agent.invoke({"messages": [("user", "wait for j1")]})["messages"]
    assert poller.polls == len(Poller.STATES)
    assert blocked(messages) == [] and messages[-1].text == "done"


def approval_agent(guard: Any, sent: list[str], turns: int) -> Any:
    """An agent whose send_email tool asks a human first (``interrupt``)."""

    def send_email(to: str, body: str) -> str:
        if not interrupt({"send to": to}):
            return "not approved"
        sent.append(to)
        return f"sent to {to}"

    tool = StructuredTool.from_function(send_email, name="send_email", description="Send an email")
    ask = ("send_email", {"to": "ana@example.org", "body": "hi"})
    script = [m for _ in range(turns) for m in (step(ask), AIMessage(content="done"))]
    model = ScriptedChatModel(messages=iter(script))
    return create_agent(model, tools=[tool], middleware=[GuardMiddleware(guard)], checkpointer=InMemorySaver())


@pytest.mark.parametrize("policy", [EXAMPLE_POLICY, POLICY], ids=["example-policy", "abort-only-policy"])
def test_approved_calls_run_once_resumed(make_guard, policy):
    sent: list[str] = []
    agent = approval_agent(make_guard(policy), sent, turns=4)
    config = {"configurable": {"thread_id": "mail"}}
    asked = 0
    for _ in range(4):
        result = agent.invoke({"messages": [("user", "email Ana")]}, config)
        assert "__interrupt__" in result  # the human is asked, every time
        asked += 1
        result = agent.invoke(Command(resume=True), config)
        assert result["messages"][-1].text == "done"
    assert asked == 4 and sent == ["ana@example.org"] * 4
    assert_every_call_answered(result["messages"])


def test_the_same_question_in_each_turn_is_not_a_loop(make_guard):
    recorder = Recorder()
    script = [m for _ in range(4) for m in (step(*identical(1)), AIMessage(content="done"))]
    model = ScriptedChatModel(messages=iter(script))
    agent = create_agent(
        model, tools=tools_for(recorder), middleware=[GuardMiddleware(make_guard())], checkpointer=InMemorySaver()
    )
    config = {"configurable": {"thread_id": "chat"}}
    for _ in range(4):
        result = agent.invoke({"messages": [("user", "weather in Oslo?")]}, config)
        assert result["messages"][-1].text == "done" and stopped(result) is None
    assert recorder.count("search") == 4
    assert blocked(result["messages"]) == []


def test_a_tool_told_to_stop_never_runs_again_in_the_turn(make_guard):
    recorder = Recorder()
    steps = [step(("fetch", {"url": f"https://example.org/{i}"})) for i in range(FAILING_CALLS)]
    messages = run_agent(
        make_guard(), steps, recorder, failing=True, exit_behavior="continue", max_blocked=FAILING_CALLS
    )
    assert recorder.count("fetch") == 3  # the policy's count, then refused before it runs
    refusals = [m.text for m in blocked(messages)]
    assert all("Do not call 'fetch' again: the tool keeps failing." in text for text in refusals[2:])
    assert messages[-1].text == "done"


def test_a_stopped_run_says_why_in_its_result(make_guard):
    recorder = Recorder()
    model = ScriptedChatModel(messages=iter([step(c) for c in identical(5)]))
    agent = create_agent(model, tools=tools_for(recorder), middleware=[GuardMiddleware(make_guard())])
    result = agent.invoke({"messages": [("user", "go")]})
    assert stopped(result) == {
        "tool": "search",
        "reason": "repeating the same call",
        "policy": "stop-loop",
        "message": "Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop').",
    }
    assert result["messages"][-1].text == stopped(result)["message"]


def test_replace_tool_calls_the_named_tool(make_guard):
    recorder = Recorder()
    run_agent(make_guard(REPLACE_POLICY), [step(c) for c in identical(2)], recorder)
    assert [name for name, _ in recorder.calls] == ["search", "cached_search"]


def test_unserialisable_arguments_are_still_guarded(make_guard):
    recorder = Recorder()
    steps = [step(("inspect", {"value": object()})) for _ in range(5)]
    messages = run_agent(make_guard(), steps, recorder)
    # Not JSON: the guard sees null arguments, so these are identical calls.
    assert recorder.count("inspect") == STOP_AT - 1
    assert messages[-1].text.startswith("Stopped the agent")


def test_bad_settings_are_refused(make_guard):
    with pytest.raises(TypeError, match="tarnwick_adapters.Guard"):
        GuardMiddleware("policy.yaml")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="exit_behavior must be one of 'end', 'error', 'continue'"):
        GuardMiddleware(make_guard(), exit_behavior="stop")  # type: ignore[arg-type]


def test_a_long_lived_agent_keeps_turns_only_for_the_threads_its_guard_keeps(make_guard):
    """One agent serving many conversations: what the middleware keeps per
    thread is bounded by the guard's max_threads, and loops are still stopped."""
    recorder = Recorder()
    middleware = GuardMiddleware(make_guard(max_threads=3))
    conversations = [[step(("search", {"q": f"topic {n}"}))] for n in range(8)]
    looping = [step(c) for c in identical(10)]
    model = ScriptedChatModel(
        messages=iter([m for c in [*conversations, looping] for m in [*c, AIMessage(content="done")]])
    )
    agent = create_agent(model, tools=tools_for(recorder), middleware=[middleware])
    for n in range(len(conversations)):
        agent.invoke({"messages": [("user", "go")]}, {"configurable": {"thread_id": f"t{n}"}})
        assert len(middleware._turns._turns) <= 3
    result = agent.invoke({"messages": [("user", "go")]}, {"configurable": {"thread_id": "looping"}})
    assert stopped(result) is not None and recorder.count("search") == 8 + STOP_AT - 1
