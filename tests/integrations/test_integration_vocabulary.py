"""The words every integration shares: the stop exceptions, the exit_behavior
knob, the capabilities an integration declares, and the built-in policy."""

from __future__ import annotations

import copy
import pickle
import warnings
from collections.abc import Callable
from typing import Any

import pytest
from integration_cases import POLICY, STOP_AT, identical

from tarnwick_adapters import DEFAULT_POLICY, Decision, Guard, ToolCallBlocked


def aborted(guard: Guard | None = None) -> Decision:
    """A real abort decision of the loop policy."""
    guard = guard or Guard(POLICY, sidecar=None)
    for _ in range(STOP_AT - 1):
        guard.check("t", *identical(1)[0])
    decision = guard.check("t", *identical(1)[0])
    assert decision.action == "abort"
    return decision


def stop_exceptions() -> list[tuple[str, type[ToolCallBlocked], tuple[type[BaseException], ...]]]:
    """(integration, its stop exception, the framework's own bases) for the installed frameworks."""
    found: list[tuple[str, type[ToolCallBlocked], tuple[type[BaseException], ...]]] = [("guard", ToolCallBlocked, ())]
    try:
        from tarnwick_adapters.langchain import ToolCallBlockedError

        found.append(("langchain", ToolCallBlockedError, (RuntimeError,)))
    except ImportError:
        pass
    try:
        from agents import ToolInputGuardrailTripwireTriggered

        from tarnwick_adapters.openai_agents import ToolCallAborted as OpenAIAborted

        found.append(("openai_agents", OpenAIAborted, (ToolInputGuardrailTripwireTriggered,)))
    except ImportError:
        pass
    try:
        from pydantic_ai.exceptions import AgentRunError

        from tarnwick_adapters.pydantic_ai import ToolCallAborted as PydanticAborted

        found.append(("pydantic_ai", PydanticAborted, (AgentRunError,)))
    except ImportError:
        pass
    return found


@pytest.mark.parametrize(("integration", "error", "bases"), stop_exceptions(), ids=[e[0] for e in stop_exceptions()])
def test_every_stop_is_a_tool_call_blocked_that_survives_pickle_and_copy(integration, error, bases):
    assert issubclass(error, (ToolCallBlocked, *bases))
    assert all(issubclass(error, base) for base in bases)
    raised = error(aborted(), "Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop').")
    for again in (pickle.loads(pickle.dumps(raised)), copy.copy(raised)):
        assert type(again) is error
        assert str(again) == str(raised)
        assert (again.tool, again.reason, again.policy) == ("search", "repeating the same call", "stop-loop")
        assert again.decision == raised.decision
    assert raised.record["message"] == str(raised)


def test_a_decision_pickles_without_its_engine_link():
    decision = aborted()
    again = pickle.loads(pickle.dumps(decision))
    assert again == decision and again.tool_name == "search" and again._ticket is None
    assert type(decision).__module__ == "tarnwick_adapters" and ToolCallBlocked.__module__ == "tarnwick_adapters"


def integrations() -> list[tuple[str, Callable[..., Any], tuple[str, ...], str, dict[str, str], frozenset[str]]]:
    """(name, build(guard, **settings) -> the integration's guard, exit values,
    default, old on_abort spellings, declared capabilities)."""
    found: list[tuple[str, Callable[..., Any], tuple[str, ...], str, dict[str, str], frozenset[str]]] = []
    try:
        from tarnwick_adapters import langchain

        def middleware(guard: Any, **settings: Any) -> Any:
            built = langchain.GuardMiddleware(guard, **settings)
            return built.guard, built.exit_behavior

        found.append(("langchain", middleware, ("end", "error", "continue"), "end", {}, langchain.CAPABILITIES))
    except ImportError:
        pass
    try:
        from agents import Agent

        from tarnwick_adapters import openai_agents

        def agent(guard: Any, **settings: Any) -> Any:
            built = openai_agents.guard_agent(Agent(name="a"), guard, **settings)
            del built  # the settings live in the guarded tools
            return None, None

        found.append(
            ("openai_agents", agent, ("error", "continue"), "error", {"raise": "error", "reject": "continue"}, openai_agents.CAPABILITIES)
        )
    except ImportError:
        pass
    try:
        from tarnwick_adapters import pydantic_ai

        def capability(guard: Any, **settings: Any) -> Any:
            built = pydantic_ai.GuardCapability(guard, **settings)
            return built.guard, built.exit_behavior

        found.append(
            ("pydantic_ai", capability, ("end", "error", "continue"), "end", {"raise": "error", "end": "end", "continue": "continue"}, pydantic_ai.CAPABILITIES)
        )
    except ImportError:
        pass
    return found


INTEGRATIONS = integrations()


@pytest.mark.parametrize(("name", "build", "values", "default", "old", "capabilities"), INTEGRATIONS, ids=[i[0] for i in INTEGRATIONS])
def test_one_knob_with_one_set_of_words(name, build, values, default, old, capabilities):
    guard = Guard(POLICY, sidecar=None)
    for value in values:
        build(guard, exit_behavior=value)
    assert set(values) <= {"end", "error", "continue"}
    with pytest.raises(ValueError, match="exit_behavior must be one of " + ", ".join(f"'{v}'" for v in values)):
        build(guard, exit_behavior="stop")
    for spelling, value in old.items():
        with pytest.warns(DeprecationWarning, match=f"on_abort={spelling!r} is now exit_behavior={value!r}"):
            built = build(guard, on_abort=spelling)
        assert built[1] in (None, value)


@pytest.mark.parametrize(("name", "build", "values", "default", "old", "capabilities"), INTEGRATIONS, ids=[i[0] for i in INTEGRATIONS])
def test_an_integration_declares_its_capabilities(name, build, values, default, old, capabilities):
    # A guard built without capabilities takes the integration's: a policy's
    # note is not downgraded behind the user's back.
    guard = Guard(POLICY, sidecar=None)
    build(guard)
    assert guard.capabilities == capabilities
    # Chosen ones are kept.
    chosen = Guard(POLICY, sidecar=None, capabilities={"abort"})
    build(chosen)
    assert chosen.capabilities == {"abort"}
    # No guard at all: the built-in policy with the integration's capabilities.
    built, _ = build(None)
    if built is not None:
        assert built.capabilities == capabilities


def test_the_built_in_policy_lets_real_work_through_and_stops_loops():
    guard = Guard(sidecar=None, capabilities={"retry", "abort", "inject_prompt"})
    actions = []
    for _ in range(5):
        decision = guard.check("t", "search", {"q": "x"})
        guard.applied(decision)
        guard.after_call("t", "search", {"q": "x"}, result="the same")
        actions.append((decision.action, decision.prompt_position))
    assert actions == [
        ("continue", None),
        ("continue", None),
        ("inject_prompt", "after_tool"),  # the call runs, the note follows its result
        ("inject_prompt", "after_tool"),
        ("abort", None),
    ]
    assert Guard(DEFAULT_POLICY, sidecar=None).check("t", "search", {}).action == "continue"


def test_a_used_guard_keeps_its_capabilities():
    guard = Guard(POLICY, sidecar=None)
    guard.check("t", "search", {})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        guard._declare({"retry", "abort", "inject_prompt"})
    assert guard.capabilities == {"retry", "abort"}  # its windows are not thrown away
