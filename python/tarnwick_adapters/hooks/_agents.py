"""The hook protocols of the command-line agents: events in, answers out.

Each agent sends one event as a JSON object on the hook's standard input,
named by its ``hook_event_name``. An :class:`Agent` turns that object into a
neutral :class:`Event` and writes the agent's own form of an answer:

============================  ======================  =====================
what the guard does           Claude Code             Gemini CLI
============================  ======================  =====================
judge a call (``check``)      ``PreToolUse``          ``BeforeTool``
record a result               ``PostToolUse``         ``AfterTool``
record a failure              ``PostToolUseFailure``  ``AfterTool`` with
                                                      ``tool_response.error``
start a turn (``new_turn``)   ``UserPromptSubmit``    ``BeforeAgent``
forget the session            ``SessionEnd``          ``SessionEnd``
============================  ======================  =====================

A refusal is an exit status 0 with the agent's deny answer on standard
output (Claude Code: ``hookSpecificOutput.permissionDecision: "deny"`` and a
``permissionDecisionReason``; Gemini CLI: ``decision: "deny"`` and a
``reason``). A note for the model goes in ``additionalContext``, which Claude
Code reads on all three tool events and Gemini CLI only after a tool ran.

>>> event = CLAUDE_CODE.parse({"hook_event_name": "UserPromptSubmit",
...                            "session_id": "s1", "prompt": "fix the tests"})
>>> event.kind, event.thread
('turn', 's1')
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, replace
from typing import Literal

__all__ = [
    "AGENTS",
    "CLAUDE_CODE",
    "GEMINI_CLI",
    "Agent",
    "Answer",
    "BadEvent",
    "Event",
    "EventKind",
    "failure_kind",
]

EventKind = Literal["before", "after", "turn", "end", "other"]
"""What an event asks of the guard.

- ``"before"``: a tool call is about to run; judge it.
- ``"after"``: a tool call ended; record its result or failure.
- ``"turn"``: the user sent a prompt; a new turn starts.
- ``"end"``: the session ended; forget it.
- ``"other"``: an event the guard does not use; it is allowed untouched.
"""


class BadEvent(ValueError):
    """The event is not what the agent's reference documents; the message
    says which field is missing or of the wrong type."""


@dataclass(frozen=True, slots=True, kw_only=True)
class Event:
    """One hook event, in the guard's terms.

    ``thread`` is the session id (with ``/`` and the sub-agent's id for a
    sub-agent's calls); ``error`` is the failure's text and ``error_kind``
    its kind when a call failed; ``result`` is what the tool returned.
    """

    kind: EventKind
    name: str
    thread: str = ""
    tool: str = ""
    arguments: object = None
    result: object = None
    error: str | None = None
    error_kind: str | None = None
    call_id: str = ""
    """The agent's id of the call (Claude Code's ``tool_use_id``), or ""."""


@dataclass(frozen=True, slots=True)
class Answer:
    """What the hook process writes and how it exits."""

    stdout: str = ""
    stderr: str = ""
    exit_code: int = 0


def _text(payload: dict[str, object], key: str) -> str:
    value = payload.get(key)
    if not isinstance(value, str) or not value:
        raise BadEvent(f"{key!r} must be a non-empty string, got {type(value).__name__}")
    return value


_EXIT = re.compile(r"\bexit(?:ed)?(?:\s+with)?(?:\s+status)?(?:\s+code)?\s*[:=]?\s*(-?\d+)", re.I)
_DIGITS = re.compile(r"\d+")
_QUOTED = re.compile(r"'[^']*'|\"[^\"]*\"|`[^`]*`")


def failure_kind(tool: str, message: str) -> str:
    """The kind of a failure, for counting failures of one kind: the tool
    and the exit status when the message gives one, else the tool and the
    message's first line with numbers and quoted parts set aside.

    >>> failure_kind("Bash", "Exit code 1\\nFAILED tests/test_io.py::test_read")
    'Bash: exit 1'
    >>> failure_kind("Edit", "String to replace not found in file: 'x = 1'")
    "Edit: String to replace not found in file: ''"
    """
    found = _EXIT.search(message)
    if found is not None:
        return f"{tool}: exit {found.group(1)}"
    first = message.strip().split("\n", 1)[0]
    first = _DIGITS.sub("N", _QUOTED.sub("''", first))[:80].strip()
    return f"{tool}: {first}" if first else tool


class Agent:
    """One agent's hook protocol (see the module docstring)."""

    name: str
    """The agent's name on the command line: ``tarnwick-hook NAME``."""
    events: dict[str, EventKind]
    """The agent's event names the guard uses, and what each means."""
    tool_events: frozenset[str]
    """Events whose hooks take a tool-name matcher."""
    notes_before_call: bool
    """Whether a note can reach the model from the before-call event."""
    volatile_fields: dict[str, list[str]]
    """Arguments the model writes differently for the same call (a
    command's free-text description), set aside when comparing calls."""
    settings_dir: str
    """The agent's settings folder, in the home and in a project."""
    timeout: int
    """The hook's timeout, in the agent's unit."""

    def parse(self, payload: object) -> Event:
        """The event in ``payload`` (the decoded JSON object)."""
        if not isinstance(payload, dict):
            raise BadEvent(f"the event must be a JSON object, got {type(payload).__name__}")
        name = payload.get("hook_event_name")
        if not isinstance(name, str):
            raise BadEvent("'hook_event_name' must be a string")
        kind = self.events.get(name, "other")
        if kind == "other":
            return Event(kind="other", name=name)
        thread = _text(payload, "session_id")
        agent_id = payload.get("agent_id")
        if isinstance(agent_id, str) and agent_id:
            thread = f"{thread}/{agent_id}"
        if kind in ("turn", "end"):
            return Event(kind=kind, name=name, thread=thread)
        tool = _text(payload, "tool_name")
        arguments = payload.get("tool_input")
        if not isinstance(arguments, dict):
            raise BadEvent(f"'tool_input' must be an object, got {type(arguments).__name__}")
        call_id = payload.get("tool_use_id")
        call_id = call_id if isinstance(call_id, str) else ""
        if kind == "before":
            return Event(
                kind="before", name=name, thread=thread, tool=tool, arguments=arguments,
                call_id=call_id,
            )
        event = self._outcome(payload, name, thread, tool, arguments)
        return replace(event, call_id=call_id) if call_id and event.kind == "after" else event

    def _outcome(
        self, payload: dict[str, object], name: str, thread: str, tool: str, arguments: object
    ) -> Event:
        raise NotImplementedError

    # -- answers --------------------------------------------------------------

    def allow(self, event: Event) -> Answer:
        """Let the call (or prompt) go on, with nothing to say."""
        return Answer()

    def deny(self, event: Event, reason: str) -> Answer:
        """Refuse the call about to run; the model reads ``reason``."""
        raise NotImplementedError

    def note(self, event: Event, text: str) -> Answer | None:
        """Let the call go on and add ``text`` where the model reads it next;
        None where this event has no way to reach the model."""
        raise NotImplementedError

    # -- settings -------------------------------------------------------------

    def hook_entries(self, command: str) -> dict[str, dict[str, object]]:
        """The hook group to add under each event, running ``command``."""
        entries: dict[str, dict[str, object]] = {}
        for event in self.events:
            hook: dict[str, object] = {"type": "command", "command": command}
            hook.update(self._hook_extras())
            group: dict[str, object] = {}
            if event in self.tool_events:
                group["matcher"] = self._match_all
            group["hooks"] = [hook]
            entries[event] = group
        return entries

    _match_all = "*"

    def _hook_extras(self) -> dict[str, object]:
        return {"timeout": self.timeout}


def _json(value: object) -> str:
    return json.dumps(value, ensure_ascii=False)


class _ClaudeCode(Agent):
    name = "claude-code"
    events: dict[str, EventKind] = {
        "PreToolUse": "before",
        "PostToolUse": "after",
        "PostToolUseFailure": "after",
        "UserPromptSubmit": "turn",
        "SessionEnd": "end",
    }
    tool_events = frozenset({"PreToolUse", "PostToolUse", "PostToolUseFailure"})
    notes_before_call = True
    volatile_fields = {"Bash": ["description", "timeout"], "Task": ["description"]}
    settings_dir = ".claude"
    timeout = 10  # seconds

    def _outcome(
        self, payload: dict[str, object], name: str, thread: str, tool: str, arguments: object
    ) -> Event:
        if name == "PostToolUse":
            return Event(
                kind="after",
                name=name,
                thread=thread,
                tool=tool,
                arguments=arguments,
                result=payload.get("tool_response"),
            )
        if payload.get("is_interrupt") is True:
            # The user stopped the call: no outcome of the tool's own.
            return Event(kind="other", name=name)
        error = payload.get("error")
        if not isinstance(error, str):
            raise BadEvent(f"'error' must be a string, got {type(error).__name__}")
        return Event(
            kind="after",
            name=name,
            thread=thread,
            tool=tool,
            arguments=arguments,
            error=error,
            error_kind=failure_kind(tool, error),
        )

    def deny(self, event: Event, reason: str) -> Answer:
        return Answer(
            _json(
                {
                    "hookSpecificOutput": {
                        "hookEventName": event.name,
                        "permissionDecision": "deny",
                        "permissionDecisionReason": reason,
                    }
                }
            )
        )

    def note(self, event: Event, text: str) -> Answer | None:
        return Answer(
            _json({"hookSpecificOutput": {"hookEventName": event.name, "additionalContext": text}})
        )


class _GeminiCli(Agent):
    name = "gemini-cli"
    events: dict[str, EventKind] = {
        "BeforeTool": "before",
        "AfterTool": "after",
        "BeforeAgent": "turn",
        "SessionEnd": "end",
    }
    tool_events = frozenset({"BeforeTool", "AfterTool"})
    notes_before_call = False
    volatile_fields = {"run_shell_command": ["description"]}
    settings_dir = ".gemini"
    timeout = 10_000  # milliseconds
    _match_all = ".*"

    def _hook_extras(self) -> dict[str, object]:
        return {"name": "tarnwick", "timeout": self.timeout}

    def _outcome(
        self, payload: dict[str, object], name: str, thread: str, tool: str, arguments: object
    ) -> Event:
        response = payload.get("tool_response")
        error = response.get("error") if isinstance(response, dict) else None
        if error is None or error is False:
            result = response
            if isinstance(response, dict) and "llmContent" in response:
                result = response["llmContent"]
            return Event(
                kind="after", name=name, thread=thread, tool=tool, arguments=arguments, result=result
            )
        kind: str | None = None
        if isinstance(error, dict):
            message = error.get("message")
            error_type = error.get("type")
            if isinstance(error_type, str) and error_type:
                kind = f"{tool}: {error_type}"
            message = message if isinstance(message, str) else _json(error)
        else:
            message = error if isinstance(error, str) else _json(error)
        return Event(
            kind="after",
            name=name,
            thread=thread,
            tool=tool,
            arguments=arguments,
            error=message,
            error_kind=kind or failure_kind(tool, message),
        )

    def allow(self, event: Event) -> Answer:
        # Gemini CLI parses standard output as JSON on exit status 0.
        return Answer("{}")

    def deny(self, event: Event, reason: str) -> Answer:
        return Answer(_json({"decision": "deny", "reason": reason}))

    def note(self, event: Event, text: str) -> Answer | None:
        if event.kind != "after":
            return None
        return Answer(
            _json({"hookSpecificOutput": {"hookEventName": event.name, "additionalContext": text}})
        )


CLAUDE_CODE: Agent = _ClaudeCode()
"""Claude Code's command hooks."""

GEMINI_CLI: Agent = _GeminiCli()
"""Gemini CLI's command hooks."""

AGENTS: dict[str, Agent] = {CLAUDE_CODE.name: CLAUDE_CODE, GEMINI_CLI.name: GEMINI_CLI}
"""Every supported agent, by its name on the command line."""
