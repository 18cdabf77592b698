"""One hook event, judged: the guard's decision in the agent's terms.

- Before a call, the guard's ``check`` decides. An abort refuses the call
  with one sentence for the model: what repeated, and what to do instead. A
  note (``InjectPrompt``) lets the call run and reaches the model through the
  agent's ``additionalContext``: placed ``AfterTool``, or where the agent
  reads none before a call (Gemini CLI), it waits in ``hook.db`` and comes
  with the call's result; placed ``BeforeNext`` it comes at once where the
  agent can take it (Claude Code). A note placed ``ReplaceLast`` answers the
  call instead of it.
- After a call, ``after_call`` records the result or the failure. An abort
  there (a tool failing the same way again and again) cannot stop a call
  that already ran, so the model is told at once, and the tool is refused
  for the rest of the turn, or until another call of the session succeeds
  (the run of failures is then over).
- A new prompt starts a new turn (``new_turn``), which also lifts the turn's
  refusals; the end of a session forgets it.

Only a guard decision refuses: whatever else goes wrong is the caller's to
turn into an allowed call (:mod:`tarnwick_adapters.hooks._cli`).
"""

from __future__ import annotations

import json
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING

from tarnwick_adapters.hooks._agents import Agent, Answer, BadEvent, Event
from tarnwick_adapters.hooks._state import HookDb, LoggedDecision, build_guard, policy_text

if TYPE_CHECKING:
    from tarnwick_adapters import Decision, Guard

__all__ = ["REFUSED", "HookRun", "refusal_text", "run_event"]

_SMALL_PAYLOAD = 256 * 1024
"""Payloads below this size are passed to the guard as they are."""

_MAX_TEXT = 256 * 1024
"""Arguments or results longer than this (as JSON) are compared by digest."""

_MAX_ERROR = 16 * 1024
"""Failure messages are cut to this many characters."""

REFUSED = "tarnwick refused"
"""How every refusal begins; a failure whose text holds it is the agent
reporting our own refusal back, not a failure of the tool."""

_SUBJECT_KEYS = ("command", "file_path", "path", "absolute_path", "url", "pattern", "query")


@dataclass
class HookRun:
    """What one hook process needs; the guard and the database are opened
    on first use, so events the guard ignores cost nothing. A ``guard``
    given here is used instead of the one built for ``directory``."""

    agent: Agent
    directory: Path
    policy_file: str | None = None
    guard: Guard | None = field(default=None, repr=False)
    hook_db: HookDb | None = field(default=None, repr=False)
    """A database to use instead of opening ``directory/hook.db`` (the
    caller closes it)."""
    _db: HookDb | None = field(default=None, repr=False)

    def the_guard(self) -> Guard:
        if self.guard is None:
            self.guard = build_guard(
                self.agent, directory=self.directory, policy=policy_text(self.policy_file)
            )
        return self.guard

    @property
    def db(self) -> HookDb:
        if self.hook_db is not None:
            return self.hook_db
        if self._db is None:
            self._db = HookDb(self.directory / "hook.db")
        return self._db

    def close(self) -> None:
        if self._db is not None:
            self._db.close()

    def record(self, event: Event, action: str, text: str) -> None:
        self.db.record(
            LoggedDecision(
                time.time(), self.agent.name, event.thread, event.name, event.tool, action, text
            )
        )


def run_event(run: HookRun, raw: bytes) -> Answer:
    """Judge the event in ``raw`` (the hook's standard input). Raises on bad
    input and on any failure of the guard or the store."""
    try:
        payload = json.loads(raw)
    except (ValueError, RecursionError) as e:
        raise BadEvent(f"the input is not JSON: {e}") from None
    event = run.agent.parse(payload)
    if event.kind == "other":
        return run.agent.allow(event)
    if event.kind == "turn":
        run.the_guard().new_turn(event.thread)
        run.db.new_turn(event.thread)
        return run.agent.allow(event)
    if event.kind == "end":
        run.the_guard().reset(event.thread)
        run.db.new_turn(event.thread)
        return run.agent.allow(event)
    large = len(raw) > _SMALL_PAYLOAD
    if event.kind == "before":
        return _before(run, event, large)
    return _after(run, event, large)


def _before(run: HookRun, event: Event, large: bool) -> Answer:
    agent = run.agent
    held = run.db.blocked(event.thread, event.tool)
    if held is not None:
        reason = f"{REFUSED} {_subject(event)}: {held}."
        run.record(event, "refuse", reason)
        return _deny(run, event, reason)
    guard = run.the_guard()
    decision = guard.check(event.thread, event.tool, _bounded(event.arguments, large))
    if decision.action == "abort":
        guard.applied(decision)
        reason = refusal_text(event, decision)
        run.record(event, "refuse", reason)
        return _deny(run, event, reason)
    if decision.action == "inject_prompt" and decision.prompt:
        guard.applied(decision)
        if decision.prompt_position == "replace_last":
            run.record(event, "answer", decision.prompt)
            return _deny(run, event, decision.prompt)
        run.record(event, "note", decision.prompt)
        if decision.prompt_position != "after_tool":
            answer = agent.note(event, decision.prompt)
            if answer is not None:
                return answer
        run.db.leave_note(event.thread, decision.prompt)  # it comes with the result
        return agent.allow(event)
    guard.applied(decision, "applied" if decision.action == "continue" else "unsupported")
    return agent.allow(event)


def _deny(run: HookRun, event: Event, reason: str) -> Answer:
    if event.call_id:
        run.db.deny(event.call_id)
    return run.agent.deny(event, reason)


def _after(run: HookRun, event: Event, large: bool) -> Answer:
    agent = run.agent
    if event.error is not None and (
        REFUSED in event.error or (event.call_id and run.db.was_denied(event.call_id))
    ):
        return agent.allow(event)  # the outcome of our own refusal
    guard = run.the_guard()
    result = None if event.error is not None else _bounded_result(event.result, large)
    decision = guard.after_call(
        event.thread,
        event.tool,
        _bounded(event.arguments, large),
        result=result,
        error=None if event.error is None else event.error[:_MAX_ERROR],
        error_kind=event.error_kind,
    )
    if event.error is None:
        run.db.lift(event.thread)
    notes: list[str] = []
    waiting = run.db.take_note(event.thread)
    if waiting:
        notes.append(waiting)
    if decision.action == "abort":
        guard.applied(decision)
        held = _held_text(event, decision)
        run.db.block(event.thread, event.tool, held)
        text = (
            f"tarnwick: {held}; {event.tool} is refused until another call succeeds "
            "or the user writes again."
        )
        run.record(event, "refuse-for-turn", text)
        notes.append(text)
    elif decision.action == "inject_prompt" and decision.prompt:
        guard.applied(decision)
        run.record(event, "note", decision.prompt)
        notes.append(decision.prompt)
    elif decision.action != "continue":
        guard.applied(decision, "unsupported")
    if notes:
        answer = agent.note(event, "\n".join(notes))
        if answer is not None:
            return answer
    return agent.allow(event)


# -- what the model reads --------------------------------------------------------


def _ordinal(n: int) -> str:
    if 10 <= n % 100 <= 20:
        suffix = "th"
    else:
        suffix = {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


def _subject(event: Event) -> str:
    """The call, as the model would recognise it: the tool and its main argument."""
    if isinstance(event.arguments, dict):
        for key in _SUBJECT_KEYS:
            value = event.arguments.get(key)
            if isinstance(value, str) and value:
                line = " ".join(value.split())
                if len(line) > 80:
                    line = line[:77] + "..."
                return f"{event.tool} `{line}`"
    return event.tool


def refusal_text(event: Event, decision: Decision) -> str:
    """The one sentence the model reads when a call is refused.

    >>> refusal_text(event, decision)  # doctest: +SKIP
    'tarnwick refused Bash `pytest -x`: it is the 3rd identical call this turn, ...'
    """
    subject = _subject(event)
    for found in decision.detections:
        if found.kind == "exact_repeat" and found.count and found.count >= 2:
            return (
                f"{REFUSED} {subject}: it is the {_ordinal(found.count)} identical "
                "call this turn and its result will not change; use the result you already "
                "have, change something before trying again, or ask the user."
            )
        if found.kind == "error_pattern" and found.count and found.count >= 2:
            return (
                f"{REFUSED} {subject}: {event.tool} failed the same way "
                f"{found.count} times in a row; fix the cause before running it again, "
                "or ask the user."
            )
    reason = decision.reason or "the guard's policy stops this call"
    return f"{REFUSED} {subject}: {reason}; try a different approach or ask the user."


def _held_text(event: Event, decision: Decision) -> str:
    """Why a tool is refused for the rest of the turn (after its failures)."""
    for found in decision.detections:
        if found.kind == "error_pattern" and found.count and found.count >= 2:
            return (
                f"{event.tool} failed the same way {found.count} times in a row this turn; "
                "fix the cause with other tools or ask the user"
            )
    reason = decision.reason or "the guard's policy stopped this tool"
    return f"{reason}; try a different approach or ask the user"


# -- bounded inputs ----------------------------------------------------------------


def _digest(text: str) -> str:
    import hashlib

    data = text.encode("utf-8", "surrogatepass")
    return json.dumps({"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data)})


def _bounded(arguments: object, large: bool) -> object:
    """The arguments, or a digest of them when they are huge: identical
    calls still compare equal, and the store stays small."""
    if not large:
        return arguments
    text = json.dumps(arguments, ensure_ascii=False)
    return _digest(text) if len(text) > _MAX_TEXT else text


def _bounded_result(result: object, large: bool) -> object:
    if not large:
        return result
    text = result if isinstance(result, str) else json.dumps(result, ensure_ascii=False, default=str)
    return _digest(text) if len(text) > _MAX_TEXT else result
