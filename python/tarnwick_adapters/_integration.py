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
- ``Turns``: what an integration keeps about a thread's current user turn:
  blocked calls answered with a message (after ``max_blocked`` of them the
  next block stops the run), tools told to stop (refused before they run for
  the rest of the turn) and calls paused for approval (the same call when
  resumed, not a repeat).
- ``exit_behavior`` / ``check_guard``: the settings every integration checks
  the same way.
- ``require``: the version check each integration runs on import.
- The texts shown to the model and to the user.
"""

from __future__ import annotations

import asyncio
import collections
import re
import threading
import time
import warnings
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from importlib import metadata
from typing import Any, Generic, TypeVar

from tarnwick_adapters import Decision, Guard, ToolCallBlocked
from tarnwick_adapters._decision import stop_record
from tarnwick_adapters._json_form import json_text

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
    return stop_record(tool, decision)["message"]


def exit_behavior(
    integration: str,
    value: object,
    allowed: tuple[str, ...],
    on_abort: object = None,
    renamed: dict[str, str] | None = None,
) -> str:
    """The checked ``exit_behavior`` of an integration, taking the old
    ``on_abort`` spelling (with a DeprecationWarning) when it is given."""
    if on_abort is not None:
        old = renamed or {}
        if on_abort not in old:
            raise ValueError(
                f"{integration}: on_abort must be one of {sorted(old)}, not {on_abort!r}"
            )
        new = old[str(on_abort)]
        warnings.warn(
            f"{integration}: on_abort={on_abort!r} is now exit_behavior={new!r}",
            DeprecationWarning,
            stacklevel=3,
        )
        value = new
    if value not in allowed:
        names = ", ".join(repr(a) for a in allowed)
        raise ValueError(f"{integration}: exit_behavior must be one of {names}, not {value!r}")
    return str(value)


def check_guard(integration: str, guard: object, capabilities: frozenset[str]) -> Guard:
    """``guard`` (a new guard with the default policy when None), told the
    integration's capabilities."""
    if guard is None:
        guard = Guard(capabilities=capabilities)
    if not isinstance(guard, Guard):
        raise TypeError(
            f"{integration}: guard must be a tarnwick_adapters.Guard, not {type(guard).__name__}"
        )
    guard._declare(capabilities)
    return guard


@dataclass
class GuardedCall(Generic[R]):
    """How one guarded tool call ended, for the framework to present.

    ``ran``: the tool (or its replacement) ran; ``result`` / ``error`` hold how.
    ``message``: text for the model, instead of the result when the tool did not
    run, or to be added after it when it did. ``stop``: the abort decision when
    the run must end (the call still gets ``message`` as its answer).
    ``tool``: the name of the tool that ran. ``blocked``: ``message`` says the
    call was blocked (an abort), rather than being a note.
    """

    tool: str
    ran: bool = False
    result: R | None = None
    error: BaseException | None = None
    message: str | None = None
    stop: Decision | None = None
    blocked: bool = False


@dataclass
class _Turn:
    """What an integration keeps about a thread's current turn."""

    blocked: int = 0
    stopped: dict[str, Decision] = field(default_factory=dict)
    paused: set[str] = field(default_factory=set)
    id: str | None = None


class Turns:
    """Per-thread state of the current user turn (bounded, least recently used
    forgotten): blocked calls answered with a message, tools told to stop, and
    calls paused by the framework (approvals) to be resumed.

    ``max_blocked`` None: every block stops the run; else the run stops once
    more than ``max_blocked`` calls of the turn were blocked. It keeps as many
    threads as ``guard`` keeps (``max_threads``).
    """

    def __init__(self, max_blocked: int | None, *, guard: Guard) -> None:
        if max_blocked is not None:
            if isinstance(max_blocked, bool) or not isinstance(max_blocked, int):
                raise TypeError(f"max_blocked must be an int, not {type(max_blocked).__name__}")
            if max_blocked < 0:
                raise ValueError(f"max_blocked must be >= 0, got {max_blocked}")
        self.max_blocked = max_blocked
        self._turns: collections.OrderedDict[str, _Turn] = collections.OrderedDict()
        self._lock = threading.Lock()
        self._limit: int = guard._engine_settings["max_threads"]

    def new_turn(self, guard: Guard, thread: str) -> None:
        """A new user turn starts in ``thread`` (the guard is told too)."""
        if self._turns:
            with self._lock:
                self._turns.pop(thread, None)
        guard.new_turn(thread)

    def begin(self, guard: Guard, thread: str, turn_id: str) -> None:
        """The call belongs to the turn ``turn_id`` of ``thread``: when that
        is not the thread's current turn, a new user turn starts."""
        turn = self._turns.get(thread) if self._turns else None
        if turn is not None and turn.id == turn_id:
            return
        with self._lock:  # parallel calls of the turn's first step: one begins it
            turn = self._turns.get(thread)
            if turn is not None and turn.id == turn_id:
                return
            self._turns.pop(thread, None)
            self._turn(thread).id = turn_id
            guard.new_turn(thread)

    def _turn(self, thread: str) -> _Turn:
        # Called with the lock held.
        turn = self._turns.pop(thread, None) or _Turn()
        self._turns[thread] = turn
        while len(self._turns) > self._limit:
            self._turns.popitem(last=False)
        return turn

    def must_stop(self, thread: str) -> bool:
        """Record one more blocked call in ``thread``; True once the model was told enough."""
        if self.max_blocked is None:
            return True
        with self._lock:
            turn = self._turn(thread)
            turn.blocked += 1
            return turn.blocked > self.max_blocked

    def stop_tool(self, thread: str, tool: str, decision: Decision) -> None:
        """Remember that the model was told to stop calling ``tool``."""
        with self._lock:
            self._turn(thread).stopped.setdefault(tool, decision)

    def stopped(self, thread: str, tool: str) -> Decision | None:
        """The decision that told the model to stop calling ``tool``, if one did."""
        turn = self._turns.get(thread) if self._turns else None
        return None if turn is None or not turn.stopped else turn.stopped.get(tool)

    def pause(self, thread: str, call_id: str) -> None:
        """Remember that the call ``call_id`` was paused by the framework."""
        with self._lock:
            self._turn(thread).paused.add(call_id)

    def resume(self, thread: str, call_id: str) -> bool:
        """True (once) when the call ``call_id`` was paused and now runs again."""
        turn = self._turns.get(thread) if self._turns else None
        if turn is None or not turn.paused:
            return False
        with self._lock:
            if call_id not in turn.paused:
                return False
            turn.paused.discard(call_id)
            return True


def _after(
    guard: Guard, call: GuardedCall[R], decision: Decision, turns: Turns, thread: str
) -> GuardedCall[R]:
    """Apply what ``after_call`` decided (an error pattern firing, usually)."""
    if decision.action == "abort":
        note = stop_calling_text(call.tool, decision)
        call.message = f"{call.message}\n\n{note}" if call.message else note
        call.blocked = True
        turns.stop_tool(thread, call.tool, decision)
        if turns.must_stop(thread):
            call.stop = decision
        guard.applied(decision)
    elif decision.action == "inject_prompt" and decision.prompt:
        call.message = f"{call.message}\n\n{decision.prompt}" if call.message else decision.prompt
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
    """(tool to run or None, note to add) for a decision that let the call go on.

    A note never takes the place of the call, except with position
    ``replace_last``: the tool runs and the note follows its result, where
    the model reads next.
    """
    if decision.action == "inject_prompt" and decision.prompt is not None:
        guard.applied(decision)
        if decision.prompt_position == "replace_last":
            return None, decision.prompt  # answered by the note, the call does not run
        return tool, decision.prompt
    if decision.action == "replace_tool" and decision.replacement is not None:
        replacement = decision.replacement[1]
        if replacement != tool and has_tool(replacement):
            guard.applied(decision)
            return replacement, None
        guard.applied(decision, "failed")
    return tool, None


def _refused(
    turns: Turns, thread: str, tool: str, decision: Decision, text: str
) -> GuardedCall[Any]:
    stop = decision if turns.must_stop(thread) else None
    return GuardedCall(tool, message=text, stop=stop, blocked=True)


def _no_tool(name: str) -> bool:
    return False


def _no_failure(result: object) -> str | None:
    return None


def _same(result: object) -> object:
    return result


def run_call(
    guard: Guard,
    thread: str,
    tool: str,
    arguments: object,
    run: Callable[[str], R],
    *,
    turns: Turns,
    call_id: str | None = None,
    has_tool: Callable[[str], bool] = _no_tool,
    failed: Callable[[R], str | None] = _no_failure,
    result_of: Callable[[R], object] = _same,
    passthrough: tuple[type[BaseException], ...] = (),
) -> GuardedCall[R]:
    """One tool call under ``guard`` (sync).

    ``run(name)`` runs the tool called ``name`` with the call's arguments;
    exceptions it raises are reported and kept in ``error``, except those in
    ``passthrough`` (the framework's control flow, such as a pause for
    approval): they leave untouched, and the call with ``call_id`` that runs
    again afterwards is the same call, not a repeat. ``failed(result)`` gives
    the error text when the framework turned a failure into a result;
    ``result_of(result)`` what the guard is told the call returned (the
    content, without the framework's ids).
    """
    stopped = turns.stopped(thread, tool)
    if stopped is not None:
        return _refused(turns, thread, tool, stopped, stop_calling_text(tool, stopped))
    arguments = json_text(arguments)  # written once, for both reports
    name = tool
    note: str | None = None
    if call_id is None or not turns.resume(thread, call_id):
        try:
            decision = guard._before_call(thread, tool, arguments)
        except ToolCallBlocked as blocked:
            text = blocked_text(tool, blocked.decision)
            return _refused(turns, thread, tool, blocked.decision, text)
        if decision is not None:
            chosen, note = _begin(guard, decision, tool, has_tool)
            if chosen is None:
                return GuardedCall(tool, message=note)
            name = chosen
    call: GuardedCall[R] = GuardedCall(name, ran=True, message=note)
    try:
        call.result = run(name)
    except passthrough:
        if call_id is not None:
            turns.pause(thread, call_id)
        raise
    except Exception as exc:  # reported, then handed back to the framework
        call.error = exc
        after = guard._after_call(thread, name, arguments, error=exc)
    else:
        failure = failed(call.result)
        after = guard._after_call(
            thread,
            name,
            arguments,
            result=result_of(call.result),
            error=failure,
            error_kind=None if failure is None else TEXT_ERROR_KIND,
        )
    if after is None or after.action == "continue":
        return call
    if after.action == "retry" and after.delay_s > 0:
        time.sleep(after.delay_s)
    return _after(guard, call, after, turns, thread)


async def arun_call(
    guard: Guard,
    thread: str,
    tool: str,
    arguments: object,
    run: Callable[[str], Awaitable[R]],
    *,
    turns: Turns,
    call_id: str | None = None,
    has_tool: Callable[[str], bool] = _no_tool,
    failed: Callable[[R], str | None] = _no_failure,
    result_of: Callable[[R], object] = _same,
    passthrough: tuple[type[BaseException], ...] = (),
) -> GuardedCall[R]:
    """One tool call under ``guard`` (asyncio); see :func:`run_call`."""
    stopped = turns.stopped(thread, tool)
    if stopped is not None:
        return _refused(turns, thread, tool, stopped, stop_calling_text(tool, stopped))
    arguments = json_text(arguments)  # written once, for both reports
    name = tool
    note: str | None = None
    if call_id is None or not turns.resume(thread, call_id):
        try:
            decision = await guard._abefore_call(thread, tool, arguments)
        except ToolCallBlocked as blocked:
            text = blocked_text(tool, blocked.decision)
            return _refused(turns, thread, tool, blocked.decision, text)
        if decision is not None:
            chosen, note = _begin(guard, decision, tool, has_tool)
            if chosen is None:
                return GuardedCall(tool, message=note)
            name = chosen
    call: GuardedCall[R] = GuardedCall(name, ran=True, message=note)
    try:
        call.result = await run(name)
    except passthrough:
        if call_id is not None:
            turns.pause(thread, call_id)
        raise
    except Exception as exc:  # reported, then handed back to the framework
        call.error = exc
        after = await guard._aafter_call(thread, name, arguments, error=exc)
    else:
        failure = failed(call.result)
        after = await guard._aafter_call(
            thread,
            name,
            arguments,
            result=result_of(call.result),
            error=failure,
            error_kind=None if failure is None else TEXT_ERROR_KIND,
        )
    if after is None or after.action == "continue":
        return call
    if after.action == "retry" and after.delay_s > 0:
        await asyncio.sleep(after.delay_s)
    return _after(guard, call, after, turns, thread)
