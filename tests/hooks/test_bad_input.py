"""Nothing but a guard decision refuses a call: bad input, an unusable state
folder, a broken store or policy each let the call through, exit 0, and leave
the reason in a log file. Real hook processes, as the agent runs them."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest
from conftest import HOOK, Hooks
from payloads import claude_pre, gemini_before


LS = {"command": "ls", "description": "List files"}
AGENTS = ["claude-code", "gemini-cli"]


def _huge_call(agent: str) -> bytes:
    body = {"file_path": "/home/dev/shop/data.csv", "content": "0123456789abcdef\n" * 620_000}
    payload = claude_pre("big", "Write", body) if agent == "claude-code" else (
        gemini_before("big", "write_file", body)
    )
    data = json.dumps(payload).encode()
    assert len(data) > 10_000_000
    return data


@pytest.mark.parametrize("agent", AGENTS)
@pytest.mark.parametrize(
    ("name", "stdin", "logged"),
    [
        ("empty", b"", "empty input"),
        ("blank", b" \n\t", "empty input"),
        ("not JSON", b"{'hook_event_name': 'PreToolUse'", "bad input (the input is not JSON"),
        ("not UTF-8", b'{"hook_event_name": "\xff\xfe"}', "bad input (the input is not JSON"),
        ("JSON list", b"[1, 2]", "bad input (the event must be a JSON object"),
        ("deep", b"[" * 100_000 + b"]" * 100_000, "bad input (the input is not JSON"),
        ("no session", json.dumps({"hook_event_name": "PreToolUse", "tool_name": "Bash",
                                   "tool_input": LS}).encode(), "'session_id' must be"),
        ("tool_input text", json.dumps({"hook_event_name": "PreToolUse", "session_id": "s",
                                        "tool_name": "Bash", "tool_input": "ls"}).encode(),
         "'tool_input' must be an object"),
    ],
)
def test_bad_input_is_allowed_and_logged(
    hooks: Hooks, agent: str, name: str, stdin: bytes, logged: str
) -> None:
    before = b"PreToolUse" if agent == "claude-code" else b"BeforeTool"
    answer = hooks.process(agent, stdin.replace(b"PreToolUse", before))
    assert (answer.action, answer.exit_code) == ("allow", 0)
    assert logged in hooks.log()


@pytest.mark.parametrize(
    ("agent", "event"),
    [
        ("claude-code", "Stop"),
        ("claude-code", "Notification"),
        ("claude-code", "SessionStart"),
        ("claude-code", "SomeEventOfNextYear"),
        ("gemini-cli", "AfterAgent"),
        ("gemini-cli", "BeforeModel"),
        ("gemini-cli", "PreCompress"),
    ],
)
def test_events_the_guard_does_not_use_are_allowed_untouched(
    hooks: Hooks, agent: str, event: str
) -> None:
    payload = {"session_id": "s", "hook_event_name": event, "cwd": "/home/dev/shop"}
    assert hooks.process(agent, payload).action == "allow"
    assert not (hooks.state / "guard.db").exists() and not (hooks.state / "hook.db").exists()


@pytest.mark.parametrize("agent", AGENTS)
def test_a_ten_megabyte_tool_input_is_judged_like_any_other(hooks: Hooks, agent: str) -> None:
    data = _huge_call(agent)
    assert hooks.process(agent, data).action == "allow"
    assert "no judgement" not in hooks.log() and "bad input" not in hooks.log()


def _read_only(hooks: Hooks) -> list[str]:
    """A wrapper making the state folder read-only for the hook process, also
    for root (a read-only bind mount in a mount namespace of its own)."""
    hooks.state.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0:
        hooks.state.chmod(0o500)
        return []
    probe = subprocess.run(
        ["unshare", "-m", "true"], capture_output=True, env=hooks.env, check=False
    )
    if probe.returncode != 0:
        pytest.skip(f"cannot make a private mount namespace: {probe.stderr.decode().strip()}")
    state = str(hooks.state)
    script = f'mount --bind "{state}" "{state}" && mount -o remount,bind,ro "{state}" && exec "$@"'
    return ["unshare", "-m", "sh", "-c", script, "sh"]


@pytest.mark.parametrize("agent", AGENTS)
def test_read_only_state_folder_allows_and_logs_to_the_temporary_folder(
    hooks: Hooks, agent: str
) -> None:
    payload = claude_pre("ro", "Bash", LS) if agent == "claude-code" else (
        gemini_before("ro", "run_shell_command", LS)
    )
    wrap = _read_only(hooks)
    try:
        for _ in range(4):
            assert hooks.process(agent, payload, wrap=wrap).action == "allow"
    finally:
        hooks.state.chmod(0o700)
    fallback = hooks.root / "tmp" / f"tarnwick-hook-{os.getuid()}.log"
    assert "no judgement (OperationalError" in fallback.read_text()
    assert list(hooks.state.iterdir()) == []


@pytest.mark.parametrize("broken", ["guard.db", "hook.db"])
def test_a_corrupt_database_allows_and_logs(hooks: Hooks, broken: str) -> None:
    hooks.state.mkdir(parents=True)
    (hooks.state / broken).write_bytes(b"this is not an SQLite database" * 100)
    for _ in range(4):
        assert hooks.process("claude-code", claude_pre("c", "Bash", LS)).action == "allow"
    # The guard's store names the file it cannot open; the hook's own
    # database fails with sqlite3's error.
    expected = "no judgement (StoreError" if broken == "guard.db" else "no judgement (DatabaseError"
    assert expected in hooks.log()


@pytest.mark.parametrize(
    ("policy", "logged"),
    [
        ("missing.yaml", "no judgement (FileNotFoundError"),
        ("bad.yaml", "no judgement (PolicyError"),
    ],
)
def test_a_policy_that_cannot_be_used_allows_and_logs(
    hooks: Hooks, tmp_path: Path, policy: str, logged: str
) -> None:
    (tmp_path / "bad.yaml").write_text("policies:\n  - name: x\n    when: {count: {nothing: 3}}\n")
    path = str(tmp_path / policy)
    for args, env in (((("--policy", path)), {}), ((), {"TARNWICK_HOOK_POLICY": path})):
        answer = hooks.process("claude-code", claude_pre("p", "Bash", LS), *args, env=env)
        assert answer.action == "allow"
    assert hooks.log().count(logged) == 2


def test_turned_off_lets_everything_through_without_a_look(hooks: Hooks) -> None:
    for _ in range(5):
        answer = hooks.process("gemini-cli", gemini_before("off", "run_shell_command", LS),
                               env={"TARNWICK_HOOK": "off"})
        assert answer.action == "allow"
    assert not hooks.state.exists()


@pytest.mark.parametrize("service", ["on", "off"])
@pytest.mark.parametrize("agent", AGENTS)
def test_a_closed_stdin_is_allowed(hooks: Hooks, agent: str, service: str) -> None:
    if service == "on":  # the launcher's own path (no event, so no service starts)
        del hooks.env["TARNWICK_HOOK_SERVICE"]
    done = subprocess.run(
        ["sh", "-c", f'exec "{HOOK}" {agent} <&-'], capture_output=True, env=hooks.env, timeout=60
    )
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode() == ("" if agent == "claude-code" else "{}")
