"""The values a guard hands back: decisions, detections, stop records and the
exceptions, and the words every integration shares.

The exceptions, drawn once::

    Exception
     +-- ToolCallBlocked              a call was blocked and the run stops
     |    +-- langchain.ToolCallBlockedError      (also a RuntimeError)
     |    +-- openai_agents.ToolCallAborted       (also the SDK's
     |    |                                        ToolInputGuardrailTripwireTriggered)
     |    +-- pydantic_ai.ToolCallAborted         (also pydantic-ai's AgentRunError)
     +-- ValueError
          +-- PolicyError             the policy document was refused

Every one keeps its data in attributes (``decision``, ``tool``, ``reason``,
``policy``) and survives ``pickle`` and ``copy`` (the decision's link to the
engine, which is process-local, is left out).
"""

from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import Any, Literal, TypedDict



Action = Literal["continue", "retry", "replace_tool", "inject_prompt", "abort"]
PromptPosition = Literal["before_next", "replace_last", "after_tool"]
Severity = Literal["low", "medium", "high"]
DetectionKind = Literal["exact_repeat", "semantic_repeat", "error_pattern", "rule_violation"]


@dataclass(frozen=True, slots=True)
class Detection:
    """One finding about a tool call.

    ``count`` includes the current call (exact repeats and error patterns;
    ``None`` for other kinds); ``error_kind`` is the failure's kind text for
    error patterns and ``None`` otherwise.

    >>> Detection("exact_repeat", "search", 3, 1.0, None).count
    3
    """

    kind: DetectionKind
    tool: str
    count: int | None
    confidence: float
    error_kind: str | None


@dataclass(frozen=True, slots=True)
class Decision:
    """What to do about one tool call, after the policy and the downgrade to
    what the guard's adapter can apply.

    >>> decision = guard.check("run-1", "search", {"q": "weather"})  # doctest: +SKIP
    >>> decision.action, decision.policy, [d.count for d in decision.detections]  # doctest: +SKIP
    ('continue', None, [1])
    """

    action: Action
    delay_s: float
    reason: str | None
    prompt: str | None
    prompt_position: PromptPosition | None
    replacement: tuple[str, str] | None
    policy: str | None
    detections: tuple[Detection, ...]
    severity: Severity | None
    thread_id: str = field(default="", compare=False)
    tool_name: str = field(default="", compare=False)
    _ticket: object = field(default=None, compare=False, repr=False)

    def __reduce__(self) -> tuple[Any, ...]:
        # The ticket links the decision to this process's engine: left out.
        values = tuple(getattr(self, f.name) for f in fields(self) if f.name != "_ticket")
        return (Decision, values)

    @property
    def blocked(self) -> bool:
        """True when the call must not run (the decision is an abort)."""
        return self.action == "abort"

    def describe(self) -> str:
        """A one-line account of the decision, for logs and messages."""
        found = ", ".join(
            f"{d.kind} x{d.count}" if d.count is not None else d.kind for d in self.detections
        )
        text = f"{self.action} for {self.tool_name or 'the call'}"
        if self.policy:
            text += f" (policy {self.policy!r})"
        if found:
            text += f"; detected {found}"
        if self.action == "abort" and self.reason:
            text += f": {self.reason}"
        return text


ExitBehavior = Literal["end", "error", "continue"]
"""What an integration does once the guard aborts a call (after answering it).

- ``"end"``: the run ends at once with a final message for the user; the
  stop is kept where the framework keeps the run's result (see each
  integration's ``stopped``).
- ``"error"``: the run fails with a :class:`ToolCallBlocked` (the framework's
  own run error as well, where it has one).
- ``"continue"``: the model is told and goes on; a tool told to stop is
  refused before it runs for the rest of the turn, and once more than
  ``max_blocked`` calls of the turn were blocked the run ends as with
  ``"end"`` (or fails, where the framework cannot end a run).

Each integration accepts the values its framework can carry out.
"""


class StopRecord(TypedDict):
    """Why a run was stopped: plain data, kept with the run's result.

    >>> record = stopped(result)  # doctest: +SKIP
    >>> record["tool"], record["reason"], record["policy"]  # doctest: +SKIP
    ('search', 'repeating the same call', 'stop-loop')
    """

    tool: str
    """The tool whose call was blocked."""
    reason: str
    """The policy's reason for the stop."""
    policy: str | None
    """The policy that stopped the run."""
    message: str
    """The text shown to the user: "Stopped the agent: <reason> (tool '<tool>', ...)."."""


def stop_record(tool: str, decision: Decision) -> StopRecord:
    """The stop record of ``decision`` blocking a call of ``tool``."""
    reason = decision.reason or "the call was blocked"
    policy = f", policy '{decision.policy}'" if decision.policy else ""
    return StopRecord(
        tool=tool,
        reason=reason,
        policy=decision.policy,
        message=f"Stopped the agent: {reason} (tool '{tool}'{policy}).",
    )


class PolicyError(ValueError):
    """The policy document was refused; the message is the engine's own."""


class ToolCallBlocked(Exception):
    """A tool call was blocked and the run stops: raised by ``before_call`` on
    an abort, and (as a subclass that is also the framework's own error) by
    every integration whose run ends in an error.

    ``decision`` is the guard's decision; ``tool``, ``reason`` and ``policy``
    describe the blocked call.

    >>> try:  # doctest: +SKIP
    ...     guard.before_call("run-1", "search", {"q": "x"})
    ... except ToolCallBlocked as blocked:
    ...     print(blocked.tool, blocked.reason, blocked.policy)
    """

    def __init__(self, decision: Decision, message: str | None = None) -> None:
        if message is None:
            message = (
                f"tool call {decision.tool_name!r} blocked: "
                f"{decision.reason or 'aborted by policy'}"
            )
        super().__init__(message)
        self.decision = decision

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.decision, str(self.args[0])))

    def __str__(self) -> str:
        return str(self.args[0])

    @property
    def tool(self) -> str:
        """The blocked tool's name."""
        return self.decision.tool_name

    @property
    def reason(self) -> str:
        """The policy's reason."""
        return self.decision.reason or "the call was blocked"

    @property
    def policy(self) -> str | None:
        """The policy that blocked the call."""
        return self.decision.policy

    @property
    def record(self) -> StopRecord:
        """The stop as plain data."""
        return stop_record(self.tool, self.decision)


ToolCallBlocked.__module__ = "tarnwick_adapters"
PolicyError.__module__ = "tarnwick_adapters"
Decision.__module__ = "tarnwick_adapters"
Detection.__module__ = "tarnwick_adapters"
