"""GuardMiddleware in real create_agent graphs driven by a scripted chat model."""

from __future__ import annotations

import asyncio
import itertools
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from integration_cases import (
    DISTINCT_FAMILIES,
    NUDGE_POLICY,
    REPLACE_POLICY,
    STOP_AT,
    Recorder,
    identical,
    with_request_ids,
)

pytest.importorskip("langchain")

from langchain.agents import create_agent  # noqa: E402
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel  # noqa: E402
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage  # noqa: E402
from langchain_core.tools import StructuredTool, ToolException  # noqa: E402
from langgraph.checkpoint.memory import InMemorySaver  # noqa: E402

from tarnwick_adapters.langchain import GuardMiddleware, ToolCallBlockedError  # noqa: E402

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
        agent(NUDGE_POLICY).invoke({"messages": [("user", "go")]})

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


def test_inject_prompt_answers_the_repeated_call(make_guard):
    recorder = Recorder()
    messages = run_agent(guard := make_guard(NUDGE_POLICY), [step(c) for c in identical(2)], recorder)
    answers = [m for m in messages if isinstance(m, ToolMessage)]
    assert recorder.count("search") == 1
    assert answers[1].text == "You already called this tool with these arguments."
    assert guard.metrics()["intervention_count"] == 1  # the prompt was reported as applied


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
    with pytest.raises(ValueError, match="exit_behavior"):
        GuardMiddleware(make_guard(), exit_behavior="stop")  # type: ignore[arg-type]
