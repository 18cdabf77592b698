"""Guard the function tools of an OpenAI Agents SDK agent (``openai-agents``).

``guard_agent(agent, guard)`` returns a guarded copy of ``agent``: every
``FunctionTool`` of it, and of the agents it hands off to, is replaced by a
copy whose invocation goes through the guard. The shared tool objects and the
given agents are never changed, so a tool used by other agents stays unguarded
there. Tools an agent gets from its ``mcp_servers`` at run time are not
wrapped (put ``tarnwick-mcp-proxy`` in front of those servers). The
decisions, as the model sees them:

- continue / retry (after the guard's pause): the tool runs as usual; its
  output, or the failure the SDK turned into a message, is reported.
- inject_prompt: the tool runs and the note follows its output; only with
  position ``replace_last`` is the note the output (the tool does not run).
- replace_tool: the named function tool of the same agent runs instead.
- abort: with ``exit_behavior="error"`` (default) the run fails with
  :class:`ToolCallAborted`, a :class:`~tarnwick_adapters.ToolCallBlocked`
  and the SDK's ``ToolInputGuardrailTripwireTriggered``, whose ``decision``
  and ``record`` say why; with ``exit_behavior="continue"`` the model gets a
  message that the call was blocked (a tool told to stop is refused before it
  runs for the rest of the turn), and once more than ``max_blocked`` calls of
  the turn were blocked the run fails the same way. (The SDK cannot end a run
  from a tool with a final answer, so there is no ``"end"``.)

Keys: the guard's thread is ``thread_id`` if given, else the run's
``RunConfig.group_id`` (a conversation), else one id per ``Runner.run``; a
run is told apart by its own usage record, whatever the tracing settings.
Each ``Runner.run`` is a new user turn (``Guard.new_turn``); resuming a run
from its ``RunState`` (after a tool approval) is not.

Example:
    ```python
    from agents import Agent, Runner
    from tarnwick_adapters.openai_agents import ToolCallAborted, guard_agent

    agent = guard_agent(Agent(name="researcher", tools=[search]))
    try:
        result = await Runner.run(agent, "Find the release date")
    except ToolCallAborted as stopped:
        print(stopped.reason, stopped.tool)
    ```
"""

from __future__ import annotations

import dataclasses
import uuid
import weakref
from collections.abc import Awaitable
from typing import Any, Literal

from tarnwick_adapters._decision import Decision, ToolCallBlocked, stop_record
from tarnwick_adapters._integration import (
    CALL_CAPABILITIES,
    GuardedCall,
    Turns,
    arun_call,
    check_guard,
    exit_behavior as _exit_behavior,
    require,
)

SUPPORTED = ("0.24", "0.27")
require("openai_agents", "openai-agents", *SUPPORTED)

from agents import Agent, FunctionTool, Handoff, ToolGuardrailFunctionOutput  # noqa: E402
from agents import ToolInputGuardrail, ToolInputGuardrailTripwireTriggered  # noqa: E402
from agents.tool_context import ToolContext  # noqa: E402

from tarnwick_adapters import Guard  # noqa: E402

__all__ = ["CAPABILITIES", "ExitBehavior", "ToolCallAborted", "guard_agent"]

CAPABILITIES = CALL_CAPABILITIES
"""What :func:`guard_agent` can apply (a guard built without ``capabilities``
takes these)."""

ExitBehavior = Literal["error", "continue"]
"""What an abort does after answering the call: ``"error"`` fails the run with
:class:`ToolCallAborted`, ``"continue"`` tells the model and fails the run
after ``max_blocked`` blocks."""

_OLD_ON_ABORT = {"raise": "error", "reject": "continue"}

# The SDK marks a tool context whose tool failed and was answered by its
# default failure message; read (never reset) to report that failure.
_FAILURE_MARK = "_function_tool_default_failure_handled"


def _tripwire(data: Any) -> ToolGuardrailFunctionOutput:
    return ToolGuardrailFunctionOutput.raise_exception()


_GUARDRAIL: ToolInputGuardrail[Any] = ToolInputGuardrail(_tripwire, name="tarnwick")


class ToolCallAborted(ToolCallBlocked, ToolInputGuardrailTripwireTriggered):
    """The guard aborted a tool call; the run stops.

    A :class:`~tarnwick_adapters.ToolCallBlocked` and the SDK's
    ``ToolInputGuardrailTripwireTriggered`` (catch either; the runner fills
    in ``run_data``). ``decision``, ``tool``, ``reason``, ``policy`` and
    ``record`` describe the blocked call; the message reads
    "Stopped the agent: <reason> (tool '<name>', policy '<policy>')."
    """

    def __init__(self, decision: Decision, message: str | None = None) -> None:
        output = ToolGuardrailFunctionOutput.raise_exception(output_info=decision)
        ToolInputGuardrailTripwireTriggered.__init__(self, guardrail=_GUARDRAIL, output=output)
        self.decision = decision
        self.args = (
            message if message is not None else stop_record(decision.tool_name, decision)["message"],
        )


def guard_agent(
    agent: Agent[Any],
    guard: Guard | None = None,
    *,
    exit_behavior: ExitBehavior = "error",
    max_blocked: int = 3,
    thread_id: str | None = None,
    on_abort: Literal["raise", "reject"] | None = None,
) -> Agent[Any]:
    """A copy of ``agent`` (and of its handoffs' agents) whose function tools are guarded.

    Args:
        agent: the agent; it is not changed.
        guard: the guard; by default a new ``Guard()`` with the built-in
            policy. A guard built without ``capabilities`` takes
            :data:`CAPABILITIES`.
        exit_behavior: ``"error"`` (default) or ``"continue"`` (see the module docs).
        max_blocked: with ``"continue"``, how many blocked calls of a turn the
            model is told about before the run fails.
        thread_id: a fixed thread id for the guard, instead of the run's.
        on_abort: the old name of ``exit_behavior`` (``"raise"`` is now
            ``"error"``, ``"reject"`` is ``"continue"``); deprecated.

    >>> agent = guard_agent(Agent(name="a", tools=[search]), exit_behavior="continue")  # doctest: +SKIP
    """
    if not isinstance(agent, Agent):
        raise TypeError(
            "guard_agent expects an agents.Agent from openai-agents"
            f">={SUPPORTED[0]},<{SUPPORTED[1]}, not {type(agent).__name__}"
        )
    checked = check_guard("guard_agent", guard, CAPABILITIES)
    behavior = _exit_behavior(
        "guard_agent", exit_behavior, ("error", "continue"), on_abort, _OLD_ON_ABORT
    )
    turns = Turns(max_blocked if behavior == "continue" else None, guard=checked)
    return _Copier(_Settings(checked, thread_id, turns)).agent(agent)


class _Settings:
    """What every guarded tool of one ``guard_agent`` call shares."""

    def __init__(self, guard: Guard, thread_id: str | None, turns: Turns) -> None:
        self.guard = guard
        self.thread_id = thread_id
        self.turns = turns
        # id of each run's usage record (one per Runner.run, kept when a run
        # is resumed) -> (a weak reference to it, the run's thread). The
        # record is unhashable; the weak reference tells a live record from
        # a new one that got the id of one that is gone.
        self._runs: dict[int, tuple[weakref.ref[Any], str]] = {}

    def thread(self, context: ToolContext[Any]) -> str:
        usage = context.usage
        known = self._runs.get(id(usage))
        if known is not None and known[0]() is usage:
            return known[1]
        # The first tool call of a run: a new user turn of its thread.
        thread = self.thread_id
        if thread is None:
            group = getattr(getattr(context, "run_config", None), "group_id", None)
            thread = str(group) if group else None
        if thread is None:
            thread = f"run-{uuid.uuid4().hex}"
        else:
            self.turns.new_turn(self.guard, thread)
        key = id(usage)
        runs = self._runs

        def forget(ref: weakref.ref[Any]) -> None:
            if runs.get(key, (None,))[0] is ref:
                del runs[key]

        runs[key] = (weakref.ref(usage, forget), thread)
        return thread


class _Copier:
    """Copies agents and tools once each (handoffs may form cycles)."""

    def __init__(self, settings: _Settings) -> None:
        self.settings = settings
        self.copies: dict[int, Agent[Any]] = {}

    def agent(self, agent: Agent[Any]) -> Agent[Any]:
        done = self.copies.get(id(agent))
        if done is not None:
            return done
        copy = agent.clone()
        self.copies[id(agent)] = copy
        tools = list(agent.tools)
        by_name = {t.name: t for t in tools if isinstance(t, FunctionTool)}
        copy.tools = [
            self.tool(t, by_name) if isinstance(t, FunctionTool) else t for t in tools
        ]
        copy.handoffs = [self.handoff(h) for h in agent.handoffs]
        return copy

    def handoff(self, handoff: Agent[Any] | Handoff[Any, Any]) -> Any:
        if isinstance(handoff, Agent):
            return self.agent(handoff)
        if isinstance(handoff, Handoff):
            original = handoff.on_invoke_handoff

            async def invoke(context: Any, arguments: str) -> Any:
                target = await original(context, arguments)
                return self.agent(target) if isinstance(target, Agent) else target

            return dataclasses.replace(handoff, on_invoke_handoff=invoke)
        return handoff

    def tool(self, tool: FunctionTool, by_name: dict[str, FunctionTool]) -> FunctionTool:
        invoker = _GuardedInvoker(self.settings, tool, by_name)
        return dataclasses.replace(tool, on_invoke_tool=invoker)


class _GuardedInvoker:
    """The guarded ``on_invoke_tool`` of one tool copy."""

    def __init__(
        self, settings: _Settings, tool: FunctionTool, by_name: dict[str, FunctionTool]
    ) -> None:
        self.settings = settings
        self.tool = tool
        self.by_name = by_name
        prepare = getattr(tool.on_invoke_tool, "prepare_arguments", None)
        if prepare is not None:
            self.prepare_arguments = prepare

    async def __call__(self, ctx: ToolContext[Any], input: str) -> Any:
        settings = self.settings

        def run(name: str) -> Awaitable[Any]:
            return self.by_name.get(name, self.tool).on_invoke_tool(ctx, input)

        done: GuardedCall[Any] = await arun_call(
            settings.guard,
            settings.thread(ctx),
            self.tool.name,
            input,
            run,
            turns=settings.turns,
            has_tool=lambda name: name in self.by_name,
            failed=lambda result: str(result) if getattr(ctx, _FAILURE_MARK, False) else None,
        )
        if done.stop is not None:
            raise ToolCallAborted(done.stop, stop_record(self.tool.name, done.stop)["message"])
        if done.error is not None:
            raise done.error
        if not done.ran:
            return done.message
        if done.message:
            return f"{done.result}\n\n{done.message}"
        return done.result


