"""The values a guard hands back: decisions, detections and the exceptions."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal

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


class PolicyError(ValueError):
    """The policy document was refused; the message is the engine's own."""


class ToolCallBlocked(Exception):
    """Raised by ``before_call`` when the policy aborts the call.

    >>> try:  # doctest: +SKIP
    ...     guard.before_call("run-1", "search", {"q": "x"})
    ... except ToolCallBlocked as blocked:
    ...     print(blocked.decision.reason)
    """

    def __init__(self, decision: Decision) -> None:
        super().__init__(
            f"tool call {decision.tool_name!r} blocked: {decision.reason or 'aborted by policy'}"
        )
        self.decision = decision
