"""Whole sessions through the hook: a 40-call coding session replayed through
real hook processes (one per event, as the agent runs them) and through one
guard in this process; sessions running at once stay apart, and hook
processes racing on one store lose no call."""

from __future__ import annotations

from typing import Any

import pytest
from conftest import Hooks
from payloads import claude_pre, gemini_before, gemini_prompt
from sessions import LOOP_REFUSED_AT, LOOPING, SESSION, Call, events, prompt


def replay(hooks: Hooks, how: str, session_id: str, calls: list[Call]) -> list[tuple[int, Any]]:
    """Every call through the hook; the (index, verdict) of each refusal."""
    if how == "processes":
        hooks.use_service()
    send = hooks.process if how == "processes" else hooks.inline
    send("claude-code", prompt(session_id))
    refused = []
    for n, call in enumerate(calls):
        before, after = events(session_id, call, n)
        answer = send("claude-code", before)
        if answer.action == "deny":
            refused.append((n, answer))
            continue  # the agent does not run a refused call
        send("claude-code", after)
    return refused


TRANSPORTS = [
    pytest.param("inline", id="one-guard"),
    pytest.param("processes", id="hook-processes"),
]


@pytest.mark.parametrize("how", TRANSPORTS)
def test_a_loop_of_failing_tests_is_refused_at_the_third_run(hooks: Hooks, how: str) -> None:
    refused = replay(hooks, how, "7c0e9a52-loop", LOOPING)
    assert [n for n, _ in refused] == [LOOP_REFUSED_AT]
    reason = refused[0][1].text
    assert reason.startswith("tarnwick refused Bash `python -m pytest tests/test_export.py -q`")
    assert "3rd identical call" in reason


@pytest.mark.parametrize("how", TRANSPORTS)
def test_the_same_session_without_the_loop_is_never_refused(hooks: Hooks, how: str) -> None:
    assert replay(hooks, how, "5d1f7b3e-work", SESSION) == []


def test_two_sessions_at_once_stay_apart(hooks: Hooks) -> None:
    """Two sessions make the same calls, interleaved, each hook process
    racing the other session's: each is noted and refused on its own count."""
    hooks.use_service()
    call = {"command": "npm test", "description": "Run the tests"}
    answers: dict[str, list[str]] = {"A": [], "B": []}
    for _ in range(3):
        procs = {
            "A": hooks.start("claude-code", claude_pre("session-A", "Bash", call)),
            "B": hooks.start("gemini-cli", gemini_before("session-B", "run_shell_command", call)),
        }
        for name, proc in procs.items():
            out, err = proc.communicate(timeout=60)
            assert proc.returncode == 0, err
            answers[name].append(out.decode())
    assert ["deny" in a for a in answers["A"]] == [False, False, True]
    assert ["deny" in a for a in answers["B"]] == [False, False, True]


def test_concurrent_hook_processes_on_one_store_lose_no_call(hooks: Hooks) -> None:
    """Eight processes check the same call of one session at once: if no
    update is lost, the counts they see are 1 to 8, so exactly two are let
    through (the second with a note waiting for its result) and six are
    refused. The service is off: each process judges its call itself,
    against the store."""
    hooks.process("gemini-cli", gemini_prompt("race", "go"))
    hooks.process("claude-code", {"hook_event_name": "UserPromptSubmit", "session_id": "race",
                                  "prompt": "go"})
    call = {"command": "cargo test", "description": "Run the tests"}
    procs = [hooks.start("claude-code", claude_pre("race", "Bash", call)) for _ in range(8)]
    outputs = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        outputs.append(out.decode())
    kinds = sorted("deny" if "deny" in o else "note" if "additionalContext" in o else "allow"
                   for o in outputs)
    assert kinds == ["allow", "allow", "deny", "deny", "deny", "deny", "deny", "deny"]
    assert "no judgement" not in hooks.log()
