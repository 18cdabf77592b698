"""What the framework integrations share: one guarded tool call, framework-neutral.

Every integration asks the guard before a tool runs, applies the decision in
its framework's terms and reports how the call ended. This module holds the
part that does not depend on the framework:

- ``CALL_CAPABILITIES``: what an integration that can answer the model (and
  call another tool) can apply.
- ``GuardedCall`` / ``run_call`` / ``arun_call``: the decision applied to one
  call. The framework passes a function that runs a tool by name; the result
  tells it what the model should see and whether the run must stop. A tool
  call always gets an answer: its result, a message instead of it, or both.
- ``Escalation``: after a thread's blocked calls were answered with a message
  ``max_blocked`` times, the next block stops the run (a model that ignores
  the message does not go on for ever).
- ``require``: the version check each integration runs on import.
- The texts shown to the model and to the user.
"""

from __future__ import annotations

import asyncio
import collections
import json
import re
import threading
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from importlib import metadata
from typing import Any, Generic, TypeVar

from tarnwick_adapters import Decision, Guard, ToolCallBlocked

CALL_CAPABILITIES = frozenset({"retry", "abort", "inject_prompt", "replace_tool"})
"""Everything an integration that answers tool calls itself can apply."""

R = TypeVar("R")

TEXT_ERROR_KIND = "tool_error"
"""The failure kind reported when the framework gave the failure as text only."""


def require(module: str, distribution: str, lowest: str, below: str) -> str:
    """Raise ImportError unless ``distribution`` is installed in [lowest, below).

    Returns the installed version. The message names the supported range and
    the extra that installs it.
    """
    wanted = f"{distribution}>={lowest},<{below}"
    try:
        found = metadata.version(distribution)
    except metadata.PackageNotFoundError:
        raise ImportError(
            f"tarnwick_adapters.{module} needs {wanted} (not installed); "
            f'install it with: pip install "tarnwick[{module.replace("_", "-")}]"'
        ) from None
    if not (_version(lowest) <= _version(found) < _version(below)):
        raise ImportError(
            f"tarnwick_adapters.{module} supports {wanted}, found {distribution} {found}"
        )
    return found


def _version(text: str) -> tuple[int, ...]:
    """The leading numbers of a version text: "1.5.3rc1" -> (1, 5, 3)."""
    numbers: list[int] = []
    for piece in text.split(".")[:3]:
        digits = re.match(r"\d+", piece)
        if digits is None:
            break
        numbers.append(int(digits.group()))
        if digits.end() != len(piece):
            break
    return tuple(numbers)


def jsonable(value: object) -> object:
    """``value`` if it is JSON-serialisable, else its text (for results)."""
    try:
        json.dumps(value)
    except (TypeError, ValueError):
        return str(value)
    return value


def blocked_text(tool: str, decision: Decision) -> str:
    """What the model reads instead of the result of a blocked call."""
    reason = decision.reason or "the call was blocked"
    return (
        f"Tool call '{tool}' was blocked: {reason}. "
        "Do not repeat this call; use the results you already have or answer."
    )


def stop_calling_text(tool: str, decision: Decision) -> str:
    """What the model reads after a call that ran when the guard says stop (a failure pattern)."""
    reason = decision.reason or "the guard stopped this tool"
    return f"Do not call '{tool}' again: {reason}."


def stopped_text(tool: str, decision: Decision) -> str:
    """What the user reads when a run was stopped."""
    reason = decision.reason or "the call was blocked"
    policy = f", policy '{decision.policy}'" if decision.policy else ""
    return f"Stopped the agent: {reason} (tool '{tool}'{policy})."


@dataclass
class GuardedCall(Generic[R]):
    """How one guarded tool call ended, for the framework to present.

    ``ran``: the tool (or its replacement) ran; ``result`` / ``error`` hold how.
    ``message``: text for the model, instead of the result when the tool did not
    run, or to be added after it when it did. ``stop``: the abort decision when
    the run must end (the call still gets ``message`` as its answer).
    ``tool``: the name of the tool that ran. ``blocked``: ``message`` says the
    call was blocked (an abort), rather than being a prompt.
    """

    tool: str
    ran: bool = False
    result: R | None = None
    error: BaseException | None = None
    message: str | None = None
    stop: Decision | None = None
    blocked: bool = False


class Escalation:
    """Counts the blocked calls answered with a message, per thread (bounded)."""

    def __init__(self, max_blocked: int, limit: int = 4096) -> None:
        if max_blocked < 0:
            raise ValueError("max_blocked must be >= 0")
        self.max_blocked = max_blocked
        self._counts: collections.OrderedDict[str, int] = collections.OrderedDict()
        self._lock = threading.Lock()
        self._limit = limit

    def must_stop(self, thread: str) -> bool:
        """Record one more block in ``thread``; True once the model was told enough."""
        with self._lock:
            n = self._counts.pop(thread, 0) + 1
            self._counts[thread] = n
            while len(self._counts) > self._limit:
                self._counts.popitem(last=False)
            return n > self.max_blocked


def _after(
    guard: Guard, call: GuardedCall[R], decision: Decision, escalate: Callable[[], bool]
) -> GuardedCall[R]:
    """Apply what ``after_call`` decided (an error pattern firing, usually)."""
    if decision.action == "abort":
        call.message = stop_calling_text(call.tool, decision)
        call.blocked = True
        if escalate():
            call.stop = decision
        guard.applied(decision)
    elif decision.action == "inject_prompt" and decision.prompt:
        call.message = decision.prompt
        guard.applied(decision)
    elif decision.action in ("retry", "replace_tool", "inject_prompt"):
        # A pause before the model's next attempt; nothing else to change.
        guard.applied(decision, "unsupported" if decision.action != "retry" else "applied")
    return call


def _begin(
    guard: Guard,
    decision: Decision,
    tool: str,
    has_tool: Callable[[str], bool],
) -> tuple[str | None, str | None]:
    """(tool to run or None, prompt to add) for a decision that let the call go on."""
    if decision.action == "inject_prompt" and decision.prompt is not None:
        guard.applied(decision)
        if decision.prompt_position == "after_tool":
            return tool, decision.prompt
        return None, decision.prompt  # answered by the prompt, the call does not run
    if decision.action == "replace_tool" and decision.replacement is not None:
        replacement = decision.replacement[1]
        if replacement != tool and has_tool(replacement):
            guard.applied(decision)
            return replacement, None
        guard.applied(decision, "failed")
    return tool, None


def run_call(
    guard: Guard,
    thread: str,
    tool: str,
    arguments: object,
    run: Callable[[str], R],
    *,
    has_tool: Callable[[str], bool] = lambda name: False,
    failed: Callable[[R], str | None] = lambda result: None,
    escalation: Escalation | None = None,
    result_of: Callable[[R], object] = lambda result: result,
) -> GuardedCall[R]:
    """One tool call under ``guard`` (sync).

    ``run(name)`` runs the tool called ``name`` with the call's arguments;
    exceptions it raises are reported and kept in ``error``. ``failed(result)``
    gives the error text when the framework turned a failure into a result;
    ``result_of(result)`` what the guard is told the call returned (the
    content, without the framework's ids).
    """
    escalate = _escalate(escalation, thread)
    try:
        decision = guard.before_call(thread, tool, arguments)
    except ToolCallBlocked as blocked:
        return GuardedCall(
            tool,
            message=blocked_text(tool, blocked.decision),
            stop=_stop(blocked, escalate),
            blocked=True,
        )
    name, prompt = _begin(guard, decision, tool, has_tool)
    if name is None:
        return GuardedCall(tool, message=prompt)
    call: GuardedCall[R] = GuardedCall(name, ran=True, message=prompt)
    try:
        call.result = run(name)
    except Exception as exc:  # reported, then handed back to the framework
        call.error = exc
        after = guard.after_call(thread, name, arguments, error=exc)
    else:
        text = failed(call.result)
        after = guard.after_call(
            thread,
            name,
            arguments,
            result=jsonable(result_of(call.result)),
            error=text,
            error_kind=None if text is None else TEXT_ERROR_KIND,
        )
    if after.action == "retry" and after.delay_s > 0:
        time.sleep(after.delay_s)
    return _after(guard, call, after, escalate)


async def arun_call(
    guard: Guard,
    thread: str,
    tool: str,
    arguments: object,
    run: Callable[[str], Awaitable[R]],
    *,
    has_tool: Callable[[str], bool] = lambda name: False,
    failed: Callable[[R], str | None] = lambda result: None,
    escalation: Escalation | None = None,
    result_of: Callable[[R], object] = lambda result: result,
) -> GuardedCall[R]:
    """One tool call under ``guard`` (asyncio); see :func:`run_call`."""
    escalate = _escalate(escalation, thread)
    try:
        decision = await guard.abefore_call(thread, tool, arguments)
    except ToolCallBlocked as blocked:
        return GuardedCall(
            tool,
            message=blocked_text(tool, blocked.decision),
            stop=_stop(blocked, escalate),
            blocked=True,
        )
    name, prompt = _begin(guard, decision, tool, has_tool)
    if name is None:
        return GuardedCall(tool, message=prompt)
    call: GuardedCall[R] = GuardedCall(name, ran=True, message=prompt)
    try:
        call.result = await run(name)
    except Exception as exc:
        call.error = exc
        after = await guard.aafter_call(thread, name, arguments, error=exc)
    else:
        text = failed(call.result)
        after = await guard.aafter_call(
            thread,
            name,
            arguments,
            result=jsonable(result_of(call.result)),
            error=text,
            error_kind=None if text is None else TEXT_ERROR_KIND,
        )
    if after.action == "retry" and after.delay_s > 0:
        await asyncio.sleep(after.delay_s)
    return _after(guard, call, after, escalate)


def _escalate(escalation: Escalation | None, thread: str) -> Callable[[], bool]:
    if escalation is None:
        return lambda: True
    return lambda: escalation.must_stop(thread)


def _stop(blocked: ToolCallBlocked, escalate: Callable[[], bool]) -> Decision | None:
    return blocked.decision if escalate() else None
