"""Each agent's events, as its reference documents them, and the answers the
hook gives: a note at the second repeat, a refusal at the third, a tool
refused for the rest of the turn after it failed the same way three times,
and a new prompt or the end of the session starting afresh."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from conftest import Hooks, Verdict
from payloads import (
    claude_end,
    claude_failure,
    claude_post,
    claude_pre,
    claude_prompt,
    gemini_after,
    gemini_before,
    gemini_end,
    gemini_prompt,
)

from tarnwick_adapters.hooks._agents import CLAUDE_CODE, GEMINI_CLI, BadEvent

PYTEST = "python -m pytest tests/test_export.py -x"
LOOP = {"command": "make check", "description": "Run the checks"}


def claude_shell(session: str, n: int) -> dict[str, Any]:
    # The model words the description afresh each time: it must not hide the repeat.
    return claude_pre(session, "Bash", {"command": PYTEST, "description": f"Run the tests ({n})"})


def gemini_shell(session: str, n: int) -> dict[str, Any]:
    return gemini_before(
        session, "run_shell_command", {"command": PYTEST, "description": f"Run the tests ({n})"}
    )


def test_claude_code_repeated_call_is_noted_then_refused(hooks: Hooks) -> None:
    hooks.inline("claude-code", claude_prompt("s1", "make the export test pass"))
    answers = []
    for n in range(2):
        call = claude_shell("s1", n)
        answers.append(hooks.inline("claude-code", call))
        failed = claude_failure("s1", "Bash", call["tool_input"], "Exit code 1\n1 failed")
        answers.append(hooks.inline("claude-code", failed))
    third = hooks.inline("claude-code", claude_shell("s1", 3))
    assert [a.action for a in answers] == ["allow", "allow", "allow", "note"]
    assert "already made this exact call" in answers[3].text
    assert "failed the same way twice" in answers[3].text
    assert third.action == "deny"
    assert third.text.startswith(f"tarnwick refused Bash `{PYTEST}`: it is the 3rd identical call")
    assert "ask the user" in third.text


def test_gemini_cli_note_waits_for_the_result_and_refusal_denies(hooks: Hooks) -> None:
    hooks.inline("gemini-cli", gemini_prompt("g1", "make the export test pass"))
    assert hooks.inline("gemini-cli", gemini_shell("g1", 1)).action == "allow"
    # BeforeTool has no way to reach the model: the note comes with the result.
    assert hooks.inline("gemini-cli", gemini_shell("g1", 2)).action == "allow"
    after = hooks.inline(
        "gemini-cli",
        gemini_after("g1", "run_shell_command", {"command": PYTEST}, "Exit Code: 1\n1 failed"),
    )
    assert after.action == "note" and "already made this exact call" in after.text
    third = hooks.inline("gemini-cli", gemini_shell("g1", 3))
    assert third.action == "deny" and "3rd identical call" in third.text


EDIT_FAILURE = "String to replace not found in file.\nString: def export(rows):"


@pytest.mark.parametrize(
    ("agent", "before", "fail", "success", "prompt"),
    [
        pytest.param(
            "claude-code",
            lambda n: claude_pre("s2", "Edit", {"file_path": "/home/dev/shop/export.py",
                                                "old_string": f"x = {n}", "new_string": "x"}),
            lambda n: claude_failure("s2", "Edit", {"file_path": "/home/dev/shop/export.py",
                                                    "old_string": f"x = {n}", "new_string": "x"},
                                     EDIT_FAILURE),
            lambda: claude_post("s2", "Read", {"file_path": "/home/dev/shop/export.py"},
                                {"type": "text", "file": {"content": "def export(rows):"}}),
            lambda: claude_prompt("s2", "try again"),
            id="claude-code",
        ),
        pytest.param(
            "gemini-cli",
            lambda n: gemini_before("s2", "replace", {"file_path": "/home/dev/shop/export.py",
                                                      "old_string": f"x = {n}", "new_string": "x"}),
            lambda n: gemini_after("s2", "replace", {"file_path": "/home/dev/shop/export.py",
                                                     "old_string": f"x = {n}", "new_string": "x"},
                                   "Failed to edit", {"message": "0 occurrences found",
                                                      "type": "edit_no_occurrence_found"}),
            lambda: gemini_after("s2", "read_file", {"absolute_path": "/home/dev/shop/export.py"},
                                 "def export(rows):"),
            lambda: gemini_prompt("s2", "try again"),
            id="gemini-cli",
        ),
    ],
)
def test_tool_failing_the_same_way_is_refused_until_something_works(
    hooks: Hooks, agent: str, before: Any, fail: Any, success: Any, prompt: Any
) -> None:
    answers = []
    for n in range(3):  # three different edits, each failing the same way
        assert hooks.inline(agent, before(n)).action == "allow"
        answers.append(hooks.inline(agent, fail(n)))
    assert [a.action for a in answers] == ["allow", "note", "note"]
    assert "failed the same way twice" in answers[1].text
    assert "refused until another call succeeds or the user writes again" in answers[2].text
    refused = hooks.inline(agent, before(9))
    assert refused.action == "deny" and "failed the same way 3 times in a row" in refused.text
    # Another call that works ends the run of failures, and the refusal.
    assert hooks.inline(agent, success()).action == "allow"
    assert hooks.inline(agent, before(10)).action == "allow"
    for n in range(11, 14):
        hooks.inline(agent, fail(n))
    assert hooks.inline(agent, before(14)).action == "deny"
    hooks.inline(agent, prompt())
    assert hooks.inline(agent, before(15)).action == "allow"


@pytest.mark.parametrize(
    ("agent", "call", "end"),
    [
        ("claude-code", lambda: claude_shell("s3", 0), lambda: claude_end("s3")),
        ("claude-code", lambda: claude_shell("s3", 0), lambda: claude_prompt("s3", "again")),
        ("gemini-cli", lambda: gemini_shell("s3", 0), lambda: gemini_end("s3")),
        ("gemini-cli", lambda: gemini_shell("s3", 0), lambda: gemini_prompt("s3", "again")),
    ],
    ids=["claude-SessionEnd", "claude-UserPromptSubmit", "gemini-SessionEnd", "gemini-BeforeAgent"],
)
def test_new_turn_and_session_end_start_counts_afresh(
    hooks: Hooks, agent: str, call: Any, end: Any
) -> None:
    hooks.inline(agent, call())
    hooks.inline(agent, call())
    assert hooks.inline(agent, end()).action == "allow"
    after = [hooks.inline(agent, call()).action for _ in range(3)]
    assert "deny" not in after[:2]
    assert after[2] == "deny"


def test_claude_code_outcomes_that_are_not_the_tools_failures(hooks: Hooks) -> None:
    edit = {"file_path": "/home/dev/shop/a.py", "old_string": "a", "new_string": "b"}
    for n in range(4):
        interrupted = claude_failure("s4", "Edit", edit, "Interrupted by user")
        interrupted["is_interrupt"] = True
        assert hooks.inline("claude-code", interrupted).action == "allow"
        echoed = claude_failure("s4", "Edit", edit, f"tarnwick refused Edit: attempt {n}")
        assert hooks.inline("claude-code", echoed).action == "allow"
    assert hooks.inline("claude-code", claude_pre("s4", "Edit", edit)).action == "allow"
    # A call the hook refused may come back as failed, in the agent's words:
    # it is not a third failure of the tool.
    answers = []
    for n in range(3):
        answers.append(hooks.inline("claude-code", claude_pre("s4", "Bash", LOOP, f"toolu_r{n}")))
        failed = claude_failure("s4", "Bash", LOOP, "Exit code 2\nmake: *** [check] Error 2",
                                f"toolu_r{n}")
        answers.append(hooks.inline("claude-code", failed))
    assert [a.action for a in answers] == ["allow", "allow", "allow", "note", "deny", "allow"]
    other = {"command": "git status", "description": "Show status"}
    assert hooks.inline("claude-code", claude_pre("s4", "Bash", other)).action == "allow"


def test_claude_code_sub_agents_are_threads_of_their_own(hooks: Hooks) -> None:
    read = {"file_path": "/home/dev/shop/README.md"}
    for agent_id in ("main", "a1", "a2"):
        payload = claude_pre("s5", "Read", read)
        if agent_id != "main":
            payload["agent_id"] = agent_id
            payload["agent_type"] = "general-purpose"
        assert hooks.inline("claude-code", payload).action == "allow"


def test_claude_code_successful_results_are_recorded(hooks: Hooks) -> None:
    grep = {"pattern": "def export", "path": "/home/dev/shop"}
    response = {"mode": "files_with_matches", "filenames": ["export.py"], "numFiles": 1}
    assert hooks.inline("claude-code", claude_pre("s6", "Grep", grep)).action == "allow"
    assert hooks.inline("claude-code", claude_post("s6", "Grep", grep, response)).action == "allow"


@pytest.mark.parametrize(
    ("agent", "payload", "problem"),
    [
        (CLAUDE_CODE, [], "JSON object"),
        (CLAUDE_CODE, {"session_id": "s"}, "hook_event_name"),
        (CLAUDE_CODE, {"hook_event_name": "PreToolUse", "tool_name": "Bash",
                       "tool_input": {}}, "session_id"),
        (CLAUDE_CODE, {"hook_event_name": "PreToolUse", "session_id": "s",
                       "tool_input": {}}, "tool_name"),
        (CLAUDE_CODE, {"hook_event_name": "PreToolUse", "session_id": "s",
                       "tool_name": "Bash", "tool_input": "ls"}, "tool_input"),
        (CLAUDE_CODE, {"hook_event_name": "PostToolUseFailure", "session_id": "s",
                       "tool_name": "Bash", "tool_input": {}, "error": 1}, "error"),
        (GEMINI_CLI, {"hook_event_name": "BeforeTool", "session_id": 7,
                      "tool_name": "x", "tool_input": {}}, "session_id"),
    ],
)
def test_malformed_events_name_the_field(agent: Any, payload: object, problem: str) -> None:
    with pytest.raises(BadEvent, match=problem):
        agent.parse(payload)


def test_policy_flag_wins_over_the_environment_and_the_default_needs_no_file(
    hooks: Hooks, tmp_path: Path
) -> None:
    # A policy that refuses every call shows which policy a hook process used.
    every = tmp_path / "every.yaml"
    every.write_text(
        "policies:\n  - name: every-call\n    when: {count: {exact_repeat: 1}}\n"
        "    do: {type: Abort, params: {reason: no calls today}}\n"
    )
    none = tmp_path / "none.yaml"
    none.write_text("policies: []\n")
    cases = [
        (["--policy", str(every)], {"TARNWICK_HOOK_POLICY": str(none)}, "deny"),
        ([f"--policy={none}"], {"TARNWICK_HOOK_POLICY": str(every)}, "allow"),
        ([], {"TARNWICK_HOOK_POLICY": str(every)}, "deny"),
        ([], {"TARNWICK_HOOK_POLICY": ""}, "allow"),  # the built-in policy
    ]
    for n, (args, env, action) in enumerate(cases):
        answer = hooks.process("claude-code", claude_shell(f"policy-{n}", 0), *args, env=env)
        assert answer.action == action, (args, env)
    assert "no calls today" in hooks.process(
        "gemini-cli", gemini_shell("policy-g", 0), "--policy", str(every)
    ).text
    assert "no judgement" not in hooks.log() and "bad input" not in hooks.log()
    assert hooks.state.stat().st_mode & 0o777 == 0o700  # the user's sessions, for the user only


@pytest.mark.parametrize(
    ("agent", "position", "expected"),
    [
        ("claude-code", "BeforeNext", ["allow", "allow", "note", "allow"]),
        ("claude-code", "AfterTool", ["allow", "allow", "allow", "note"]),
        ("claude-code", "ReplaceLast", ["allow", "allow", "deny", None]),
        ("gemini-cli", "BeforeNext", ["allow", "allow", "allow", "note"]),
        ("gemini-cli", "AfterTool", ["allow", "allow", "allow", "note"]),
        ("gemini-cli", "ReplaceLast", ["allow", "allow", "deny", None]),
    ],
)
def test_a_note_reaches_the_model_where_its_position_says(
    hooks: Hooks, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
    agent: str, position: str, expected: list[str | None],
) -> None:
    policy = tmp_path / "note.yaml"
    policy.write_text(
        "policies:\n  - name: note\n    when: {count: {exact_repeat: 2}}\n    do:\n"
        f"      type: InjectPrompt\n      params: {{content: NOTE {position}, position: {position}}}\n"
    )
    monkeypatch.setenv("TARNWICK_HOOK_POLICY", str(policy))
    read = {"file_path": "/home/dev/shop/notes.txt"}
    if agent == "claude-code":
        before = claude_pre("pos", "Read", read)
        after = claude_post("pos", "Read", read, {"type": "text", "file": {"content": "same"}})
    else:
        before = gemini_before("pos", "read_file", read)
        after = gemini_after("pos", "read_file", read, "same")
    verdicts: list[Verdict | None] = []
    for _ in range(2):
        answer = hooks.inline(agent, before)
        verdicts.append(answer)
        verdicts.append(None if answer.action == "deny" else hooks.inline(agent, after))
    assert [v.action if v else None for v in verdicts] == expected
    told = next(v for v in verdicts if v is not None and v.action != "allow")
    assert told.text == f"NOTE {position}"
