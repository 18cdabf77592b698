"""Guard the tool calls of a pydantic-ai agent, as a capability.

``GuardCapability`` wraps every tool execution of the agent
(``wrap_tool_execute``) and asks a :class:`~tarnwick_adapters.Guard` first.
The decisions, as the model sees them:

- continue / retry (after the guard's pause): the tool runs; its result, or
  the exception it raised, is reported to the guard (the exception then goes
  on as pydantic-ai handles it).
- inject_prompt: the prompt is the tool's result (the tool does not run);
  with position ``after_tool`` the tool runs and the prompt follows its result.
- abort: the call fails with ``ToolFailed`` stating the reason, so it keeps its
  answer in the history; then, by ``on_abort``: ``"end"`` (default) skips the
  next model request and ends the run with a final text for the user (for
  agents whose output is text), ``"raise"`` raises :class:`ToolCallAborted`
  (an ``AgentRunError``) instead of the next model request, ``"continue"``
  lets the model go on and ends the run as ``"end"`` does once more than
  ``max_blocked`` calls of the thread were blocked.

``ReplaceTool`` is not applied (a capability cannot call another tool): build
the guard with ``capabilities=CAPABILITIES`` and the guard turns it into a
prompt. The thread id is ``thread_id`` if given, else the run's
``conversation_id``, else its ``run_id``.

Example:
    ```python
    from pathlib import Path
    from pydantic_ai import Agent
    from tarnwick_adapters import Guard
    from tarnwick_adapters.pydantic_ai import CAPABILITIES, GuardCapability

    guard = Guard(Path("policy.yaml"), capabilities=CAPABILITIES)
    agent = Agent("openai:gpt-5", tools=[search], capabilities=[GuardCapability(guard)])
    ```
"""

from __future__ import annotations

import collections
import threading
from dataclasses import dataclass, field
from typing import Any, Literal

from tarnwick_adapters._integration import (
    Escalation,
    GuardedCall,
    arun_call,
    require,
    stopped_text,
)

SUPPORTED = ("2.60", "3")
require("pydantic_ai", "pydantic-ai-slim", *SUPPORTED)

from pydantic_ai import RunContext, ToolFailed  # noqa: E402
from pydantic_ai.capabilities import AbstractCapability  # noqa: E402
from pydantic_ai.exceptions import AgentRunError, SkipModelRequest  # noqa: E402
from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart  # noqa: E402
from pydantic_ai.tools import ToolDefinition  # noqa: E402

from tarnwick_adapters import Decision, Guard  # noqa: E402

__all__ = ["CAPABILITIES", "GuardCapability", "ToolCallAborted"]

CAPABILITIES = frozenset({"retry", "abort", "inject_prompt"})
"""The capabilities to give a guard used by :class:`GuardCapability`."""

OnAbort = Literal["end", "raise", "continue"]


class ToolCallAborted(AgentRunError):
    """The guard aborted a tool call of the run (``on_abort="raise"``).

    Raised before the next model request, after the blocked call was answered.
    ``decision`` is the guard's decision, ``tool`` the tool's name.
    """

    def __init__(self, tool: str, decision: Decision) -> None:
        super().__init__(stopped_text(tool, decision))
        self.tool = tool
        self.decision = decision


@dataclass
class GuardCapability(AbstractCapability[Any]):
    """Checks every tool call of the agent with a guard (see the module docs).

    Args:
        guard: the guard; build it with ``capabilities=CAPABILITIES``.
        on_abort: ``"end"`` (default), ``"raise"`` or ``"continue"``.
        max_blocked: with ``"continue"``, how many blocked calls of a thread
            the model is told about before the run ends.
        thread_id: a fixed thread id for the guard, instead of the run's.
    """

    guard: Guard
    on_abort: OnAbort = "end"
    max_blocked: int = 3
    thread_id: str | None = None
    _stops: collections.OrderedDict[str, tuple[str, Decision]] = field(
        default_factory=collections.OrderedDict, init=False, repr=False, compare=False
    )
    _lock: threading.Lock = field(default_factory=threading.Lock, init=False, repr=False, compare=False)
    _escalation: Escalation | None = field(default=None, init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        if not isinstance(self.guard, Guard):
            raise TypeError(f"guard must be a tarnwick_adapters.Guard, not {type(self.guard).__name__}")
        if self.on_abort not in ("end", "raise", "continue"):
            raise ValueError(f"on_abort must be 'end', 'raise' or 'continue', not {self.on_abort!r}")
        if self.on_abort == "continue":
            self._escalation = Escalation(self.max_blocked)

    @classmethod
    def get_serialization_name(cls) -> str | None:
        return None  # holds a live guard: not built from specs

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
            escalation=self._escalation,
        )
        if done.stop is not None:
            self._remember(ctx, call.tool_name, done.stop)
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
        """Ends the run (or raises) after a step whose calls were blocked."""
        with self._lock:
            stop = self._stops.pop(self._run_key(ctx), None)
        if stop is None:
            return request_context
        tool, decision = stop
        if self.on_abort == "raise":
            raise ToolCallAborted(tool, decision)
        raise SkipModelRequest(ModelResponse(parts=[TextPart(stopped_text(tool, decision))]))

    def _thread(self, ctx: RunContext[Any]) -> str:
        if self.thread_id is not None:
            return self.thread_id
        return str(ctx.conversation_id or ctx.run_id or "default")

    @staticmethod
    def _run_key(ctx: RunContext[Any]) -> str:
        return str(ctx.run_id or id(ctx.usage))

    def _remember(self, ctx: RunContext[Any], tool: str, decision: Decision) -> None:
        with self._lock:
            self._stops.setdefault(self._run_key(ctx), (tool, decision))
            while len(self._stops) > 4096:
                self._stops.popitem(last=False)
