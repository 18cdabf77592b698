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
- inject_prompt: the prompt is the tool's output (the tool does not run); with
  position ``after_tool`` the tool runs and the prompt follows its output.
- replace_tool: the named function tool of the same agent runs instead.
- abort: with ``on_abort="raise"`` (default) the run fails with
  :class:`ToolCallAborted`, the SDK's ``ToolInputGuardrailTripwireTriggered``
  with the reason in its message; with ``on_abort="reject"`` the model gets a
  message that the call was blocked, and once more than ``max_blocked`` calls
  of the thread were blocked the run fails the same way.

The guard's thread id is ``thread_id`` if given, else the run's
``RunConfig.group_id``, else the run's trace id (with tracing disabled, an id
of the run's usage record, which lives as long as the run).

Example:
    ```python
    from pathlib import Path
    from agents import Agent, Runner
    from tarnwick_adapters import Guard
    from tarnwick_adapters.openai_agents import CAPABILITIES, guard_agent

    guard = Guard(Path("policy.yaml"), capabilities=CAPABILITIES)
    agent = guard_agent(Agent(name="researcher", tools=[search]), guard)
    result = await Runner.run(agent, "Find the release date")
    ```
"""

from __future__ import annotations

import dataclasses
from collections.abc import Awaitable
from typing import Any, Literal

from tarnwick_adapters._integration import (
    CALL_CAPABILITIES,
    Escalation,
    GuardedCall,
    arun_call,
    require,
    stopped_text,
)

SUPPORTED = ("0.24", "0.27")
require("openai_agents", "openai-agents", *SUPPORTED)

from agents import Agent, FunctionTool, Handoff, ToolGuardrailFunctionOutput  # noqa: E402
from agents import ToolInputGuardrail, ToolInputGuardrailTripwireTriggered  # noqa: E402
from agents.tool_context import ToolContext  # noqa: E402
from agents.tracing import get_current_trace  # noqa: E402

from tarnwick_adapters import Decision, Guard  # noqa: E402

__all__ = ["CAPABILITIES", "ToolCallAborted", "guard_agent"]

CAPABILITIES = CALL_CAPABILITIES
"""The capabilities to give a guard used by :func:`guard_agent`."""

OnAbort = Literal["raise", "reject"]

# The SDK marks a tool context whose tool failed and was answered by its
# default failure message; read (never reset) to report that failure.
_FAILURE_MARK = "_function_tool_default_failure_handled"


def _tripwire(data: Any) -> ToolGuardrailFunctionOutput:
    return ToolGuardrailFunctionOutput.raise_exception()


_GUARDRAIL: ToolInputGuardrail[Any] = ToolInputGuardrail(_tripwire, name="tarnwick")


class ToolCallAborted(ToolInputGuardrailTripwireTriggered):
    """The guard aborted a tool call; the run stops.

    A ``ToolInputGuardrailTripwireTriggered`` (catch either). ``decision`` is
    the guard's decision, ``tool`` the tool's name; the message reads
    "Stopped the agent: <reason> (tool '<name>', policy '<policy>')."
    """

    def __init__(self, tool: str, decision: Decision) -> None:
        output = ToolGuardrailFunctionOutput.raise_exception(output_info=decision)
        super().__init__(guardrail=_GUARDRAIL, output=output)
        self.tool = tool
        self.decision = decision
        self.args = (stopped_text(tool, decision),)

    def __str__(self) -> str:
        return str(self.args[0])


def guard_agent(
    agent: Agent[Any],
    guard: Guard,
    *,
    thread_id: str | None = None,
    on_abort: OnAbort = "raise",
    max_blocked: int = 3,
) -> Agent[Any]:
    """A copy of ``agent`` (and of its handoffs' agents) whose function tools are guarded.

    Args:
        agent: the agent; it is not changed.
        guard: the guard; build it with ``capabilities=CAPABILITIES``.
        thread_id: a fixed thread id for the guard, instead of the run's.
        on_abort: ``"raise"`` (default) or ``"reject"`` (see the module docs).
        max_blocked: with ``"reject"``, how many blocked calls of a thread the
            model is told about before the run fails.
    """
    if not isinstance(agent, Agent):
        raise TypeError(
            "guard_agent expects an agents.Agent from openai-agents"
            f">={SUPPORTED[0]},<{SUPPORTED[1]}, not {type(agent).__name__}"
        )
    if not isinstance(guard, Guard):
        raise TypeError(f"guard must be a tarnwick_adapters.Guard, not {type(guard).__name__}")
    if on_abort not in ("raise", "reject"):
        raise ValueError(f"on_abort must be 'raise' or 'reject', not {on_abort!r}")
    settings = _Settings(guard, thread_id, Escalation(max_blocked) if on_abort == "reject" else None)
    return _Copier(settings).agent(agent)


@dataclasses.dataclass(frozen=True)
class _Settings:
    guard: Guard
    thread_id: str | None
    escalation: Escalation | None

    def thread(self, context: ToolContext[Any]) -> str:
        if self.thread_id is not None:
            return self.thread_id
        config = getattr(context, "run_config", None)
        group = getattr(config, "group_id", None)
        if group:
            return str(group)
        trace_id = getattr(get_current_trace(), "trace_id", None)
        if trace_id and trace_id != "no-op":
            return str(trace_id)
        # Tracing disabled: the run's usage record is shared by its tool calls.
        return f"run-{id(context.usage)}"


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
            has_tool=lambda name: name in self.by_name,
            failed=lambda result: str(result) if getattr(ctx, _FAILURE_MARK, False) else None,
            escalation=settings.escalation,
        )
        if done.stop is not None:
            raise ToolCallAborted(self.tool.name, done.stop)
        if done.error is not None:
            raise done.error
        if not done.ran:
            return done.message
        if done.message:
            return f"{done.result}\n\n{done.message}"
        return done.result


