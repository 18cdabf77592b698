"""Guard the tool calls of a pydantic-ai agent, as a capability.

``GuardCapability`` wraps every tool execution of the agent
(``wrap_tool_execute``) and asks a :class:`~tarnwick_adapters.Guard` first.
The decisions, as the model sees them:

- continue / retry (after the guard's pause): the tool runs; its result, or
  the exception it raised, is reported to the guard (the exception then goes
  on as pydantic-ai handles it).
- inject_prompt: the tool runs and the note follows its result; only with
  position ``replace_last`` is the note the result (the tool does not run).
- abort: the call fails with ``ToolFailed`` stating the reason, so it keeps its
  answer in the history; then, by ``exit_behavior``: ``"end"`` (default) skips
  the next model request and ends the run with a final text for the user (for
  agents whose output is text), ``"error"`` raises :class:`ToolCallAborted`
  (a :class:`~tarnwick_adapters.ToolCallBlocked` and an ``AgentRunError``)
  instead of the next model request, ``"continue"`` lets the model go on (a
  tool told to stop is refused before it runs for the rest of the turn) and
  ends the run as ``"end"`` does once more than ``max_blocked`` calls were
  blocked.

A stopped run says so: ``stopped(result)`` reads the final response's
``metadata["tarnwick_stopped"]``, a :class:`~tarnwick_adapters.StopRecord`.

Control flow is not failure: ``ApprovalRequired`` and ``CallDeferred``
raised by a tool pass through untouched, and the call resumed with
``deferred_tool_results`` is the same call, not a repeat.

``ReplaceTool`` is not applied (a capability cannot call another tool): a
guard built without ``capabilities`` takes :data:`CAPABILITIES`, and turns it
into a note. Keys: the guard's thread is ``thread_id`` if given, else the
run's ``conversation_id`` (carried by ``message_history``), else its
``run_id``. Each run with a user prompt is a new user turn
(``Guard.new_turn``); a run that only resumes deferred tools is not.

Example:
    ```python
    from pydantic_ai import Agent
    from tarnwick_adapters.pydantic_ai import GuardCapability, stopped

    agent = Agent("openai:gpt-5", tools=[search], capabilities=[GuardCapability()])
    result = agent.run_sync("Find the release date")
    if stop := stopped(result):
        print(stop["reason"], stop["tool"])
    ```
"""

from __future__ import annotations

import copy
from typing import Any, Literal

from tarnwick_adapters._decision import Decision, StopRecord, ToolCallBlocked, stop_record
from tarnwick_adapters._integration import (
    GuardedCall,
    Turns,
    arun_call,
    check_guard,
    exit_behavior as _exit_behavior,
    require,
)

SUPPORTED = ("2.60", "3")
require("pydantic_ai", "pydantic-ai-slim", *SUPPORTED)

from pydantic_ai import RunContext, ToolFailed  # noqa: E402
from pydantic_ai.capabilities import AbstractCapability  # noqa: E402
from pydantic_ai.exceptions import (  # noqa: E402
    AgentRunError,
    ApprovalRequired,
    CallDeferred,
    SkipModelRequest,
)
from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart  # noqa: E402
from pydantic_ai.tools import ToolDefinition  # noqa: E402

from tarnwick_adapters import Guard  # noqa: E402

__all__ = ["CAPABILITIES", "ExitBehavior", "GuardCapability", "ToolCallAborted", "stopped"]

CAPABILITIES = frozenset({"retry", "abort", "inject_prompt"})
"""What :class:`GuardCapability` can apply (a guard built without
``capabilities`` takes these)."""

ExitBehavior = Literal["end", "error", "continue"]
"""What an abort does after answering the call: ``"end"`` ends the run with a
final text, ``"error"`` raises :class:`ToolCallAborted`, ``"continue"`` tells
the model and ends the run after ``max_blocked`` blocks."""

STOP_KEY = "tarnwick_stopped"
"""The key of the stop record in the final ``ModelResponse.metadata``."""

_OLD_ON_ABORT = {"end": "end", "raise": "error", "continue": "continue"}
_PAUSES = (ApprovalRequired, CallDeferred)


class ToolCallAborted(ToolCallBlocked, AgentRunError):
    """The guard aborted a tool call of the run (``exit_behavior="error"``).

    A :class:`~tarnwick_adapters.ToolCallBlocked` and an ``AgentRunError``
    (catch either). Raised before the next model request, after the blocked
    call was answered; ``decision``, ``tool``, ``reason`` and ``policy``
    describe it.
    """

    def __init__(self, decision: Decision, message: str | None = None) -> None:
        text = message if message is not None else stop_record(decision.tool_name, decision)["message"]
        ToolCallBlocked.__init__(self, decision, text)
        self.message = text


def stopped(result: Any) -> StopRecord | None:
    """The stop record of a run's result (an ``AgentRunResult``), or None
    when the guard did not stop it.

    >>> stopped(agent.run_sync("hi"))  # doctest: +SKIP
    {'tool': 'search', 'reason': 'repeating the same call', 'policy': 'stop-loop', 'message': ...}
    """
    for message in reversed(result.all_messages()):
        if isinstance(message, ModelResponse):
            record: StopRecord | None = (message.metadata or {}).get(STOP_KEY)
            return record
    return None


class GuardCapability(AbstractCapability[Any]):
    """Checks every tool call of the agent with a guard (see the module docs).

    Args:
        guard: the guard; by default a new ``Guard()`` with the built-in
            policy. A guard built without ``capabilities`` takes
            :data:`CAPABILITIES`.
        exit_behavior: ``"end"`` (default), ``"error"`` or ``"continue"``.
        max_blocked: with ``"continue"``, how many blocked calls of a turn
            the model is told about before the run ends.
        thread_id: a fixed thread id for the guard, instead of the run's.
        on_abort: the old name of ``exit_behavior`` (``"raise"`` is now
            ``"error"``); deprecated.

    >>> agent = Agent(model, tools=[search], capabilities=[GuardCapability(exit_behavior="error")])  # doctest: +SKIP
    """

    guard: Guard
    """The guard asked about every tool call."""
    exit_behavior: ExitBehavior
    """What an abort does after answering the call."""
    max_blocked: int
    """With ``"continue"``: blocked calls of a turn told to the model before the run ends."""
    thread_id: str | None
    """A fixed thread id, instead of the run's conversation."""

    def __init__(
        self,
        guard: Guard | None = None,
        *,
        exit_behavior: ExitBehavior = "end",
        max_blocked: int = 3,
        thread_id: str | None = None,
        on_abort: Literal["end", "raise", "continue"] | None = None,
    ) -> None:
        self.guard = check_guard("GuardCapability", guard, CAPABILITIES)
        self.exit_behavior = _exit_behavior(  # type: ignore[assignment]
            "GuardCapability", exit_behavior, ("end", "error", "continue"), on_abort, _OLD_ON_ABORT
        )
        self.max_blocked = max_blocked
        self.thread_id = thread_id
        self._turns = Turns(max_blocked if self.exit_behavior == "continue" else None, guard=self.guard)
        self._stop: tuple[str, Decision] | None = None

    @classmethod
    def get_serialization_name(cls) -> str | None:
        return None  # holds a live guard: not built from specs

    async def for_run(self, ctx: RunContext[Any]) -> GuardCapability:
        """A copy for one run: the run's stop lives in it, nowhere else."""
        run = copy.copy(self)
        run._stop = None
        return run

    async def before_run(self, ctx: RunContext[Any]) -> None:
        """A run with a user prompt is a new user turn of its thread."""
        if ctx.prompt is not None:
            self._turns.new_turn(self.guard, self._thread(ctx))

    async def wrap_tool_execute(
        self,
        ctx: RunContext[Any],
        *,
        call: ToolCallPart,
        tool_def: ToolDefinition,
        args: Any,
        handler: Any,
    ) -> Any:
        """Runs one tool call under the guard."""

        async def run(name: str) -> Any:
            return await handler(args)

        done: GuardedCall[Any] = await arun_call(
            self.guard,
            self._thread(ctx),
            call.tool_name,
            call.args,
            run,
            turns=self._turns,
            call_id=call.tool_call_id,
            passthrough=_PAUSES,
        )
        if done.stop is not None and self._stop is None:
            self._stop = (call.tool_name, done.stop)
        if done.error is not None:
            if done.message is None:
                raise done.error
            raise ToolFailed(f"{done.error}\n\n{done.message}")
        if done.blocked:
            raise ToolFailed(done.message or "blocked")
        if not done.ran:
            return done.message
        if done.message:
            return f"{done.result}\n\n{done.message}"
        return done.result

    async def before_model_request(self, ctx: RunContext[Any], request_context: Any) -> Any:
        """Ends the run (or raises) after a step whose calls stopped it."""
        if self._stop is None:
            return request_context
        tool, decision = self._stop
        record = stop_record(tool, decision)
        if self.exit_behavior == "error":
            raise ToolCallAborted(decision, record["message"])
        response = ModelResponse(parts=[TextPart(record["message"])], metadata={STOP_KEY: record})
        raise SkipModelRequest(response)

    def _thread(self, ctx: RunContext[Any]) -> str:
        if self.thread_id is not None:
            return self.thread_id
        return str(ctx.conversation_id or ctx.run_id or "default")
