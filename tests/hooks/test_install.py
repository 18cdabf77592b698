"""``tarnwick-hook install`` / ``uninstall`` / ``status`` on real settings
files: other hooks and settings are kept, a backup is made before a change,
installing twice changes nothing, uninstall gives back what was there, and a
file that is not JSON is left alone."""

from __future__ import annotations

import copy
import json
import subprocess
from pathlib import Path
from typing import Any

import pytest
from conftest import HOOK, POLICY, Hooks
from payloads import claude_pre

from tarnwick_adapters.hooks import AGENTS

# Settings as people have them: other hooks on our events and on others,
# matchers of their own, unrelated settings.
CLAUDE_SETTINGS: dict[str, Any] = {
    "model": "opus",
    "permissions": {"allow": ["Bash(npm run test:*)"], "deny": ["Read(./.env)"]},
    "hooks": {
        "PreToolUse": [
            {"matcher": "Bash", "hooks": [{"type": "command", "command": "~/bin/check-bash.sh"}]}
        ],
        "PostToolUse": [
            {
                "matcher": "Edit|Write",
                "hooks": [{"type": "command", "command": "npx prettier --write", "timeout": 30}],
            }
        ],
        "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}],
    },
}
GEMINI_SETTINGS: dict[str, Any] = {
    "theme": "GitHub",
    "hooks": {
        "BeforeTool": [
            {
                "matcher": "write_file|replace",
                "hooks": [{"name": "secrets", "type": "command", "command": "./scan.sh"}],
            }
        ],
        "SessionStart": [{"hooks": [{"type": "command", "command": "git log -5"}]}],
    },
}
ORIGINALS = {"claude-code": CLAUDE_SETTINGS, "gemini-cli": GEMINI_SETTINGS}


def cli(hooks: Hooks, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [str(HOOK), *args], capture_output=True, text=True, env=hooks.env, cwd=hooks.root / "project",
        timeout=60,
    )


def settings_file(hooks: Hooks, agent: str, scope: str) -> Path:
    base = hooks.home if scope == "--user" else hooks.root / "project"
    return base / AGENTS[agent].settings_dir / "settings.json"


def backups(path: Path) -> list[Path]:
    return sorted(path.parent.glob(f"{path.name}.tarnwick-*.bak"))


@pytest.mark.parametrize("scope", ["--user", "--project"])
@pytest.mark.parametrize("agent", ["claude-code", "gemini-cli"])
@pytest.mark.parametrize("start", ["others", "missing", "empty file", "empty object"])
def test_install_is_idempotent_and_round_trips_with_uninstall(
    hooks: Hooks, agent: str, scope: str, start: str
) -> None:
    path = settings_file(hooks, agent, scope)
    original: dict[str, Any] | None = {
        "others": copy.deepcopy(ORIGINALS[agent]), "missing": None, "empty file": None,
        "empty object": {},
    }[start]
    if start != "missing":
        path.parent.mkdir(parents=True)
        path.write_text("" if start == "empty file" else json.dumps(original, indent=4))
    before = path.read_bytes() if path.exists() else None

    done = cli(hooks, "install", agent, scope)
    assert done.returncode == 0, done.stderr
    installed = json.loads(path.read_text())
    events = AGENTS[agent].events
    for event in events:
        ours = [h for g in installed["hooks"][event] for h in g["hooks"] if "tarnwick-hook" in h["command"]]
        assert len(ours) == 1 and ours[0]["command"].endswith(f"tarnwick-hook {agent}")
    # Everything that was there is still there, in its place.
    for key, value in (original or {}).items():
        if key != "hooks":
            assert installed[key] == value
    for event, groups in (original or {}).get("hooks", {}).items():
        assert installed["hooks"][event][: len(groups)] == groups
    assert len(backups(path)) == (1 if before else 0)

    again = cli(hooks, "install", agent, scope)
    assert again.returncode == 0 and "nothing changed" in again.stdout
    assert json.loads(path.read_text()) == installed and len(backups(path)) == (1 if before else 0)

    done = cli(hooks, "uninstall", agent, scope)
    assert done.returncode == 0, done.stderr
    assert json.loads(path.read_text()) == (original or {})
    assert "nothing changed" in cli(hooks, "uninstall", agent, scope).stdout
    if before:
        assert before in [b.read_bytes() for b in backups(path)]


def test_install_brings_an_older_entry_up_to_date_in_place(hooks: Hooks, tmp_path: Path) -> None:
    path = settings_file(hooks, "claude-code", "--user")
    path.parent.mkdir(parents=True)
    old = "/old/venv/bin/tarnwick-hook claude-code"
    mine = {"type": "command", "command": "~/bin/mine.sh"}
    path.write_text(json.dumps({"hooks": {"PreToolUse": [
        {"matcher": "*", "hooks": [mine, {"type": "command", "command": old}]},
        {"matcher": "Bash", "hooks": [{"type": "command", "command": old}]},
    ]}}))
    policy = tmp_path / "policy.yaml"
    policy.write_text("policies: []\n")
    assert cli(hooks, "install", "claude-code", "--policy", str(policy)).returncode == 0
    groups = json.loads(path.read_text())["hooks"]["PreToolUse"]
    assert groups[0]["hooks"][0] == mine
    assert groups[0]["hooks"][1]["command"].endswith(f"tarnwick-hook claude-code --policy {policy}")
    assert len(groups) == 1  # the second copy went, with the group it alone filled

    assert cli(hooks, "uninstall", "claude-code").returncode == 0
    assert json.loads(path.read_text()) == {"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [mine]}]}}


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        ('{"hooks": {"PreToolUse": [}', "is not valid JSON"),
        ('{"model": "opus",}', "is not valid JSON"),
        ("[]", "must hold a JSON object"),
        ('{"hooks": []}', "'hooks' in"),
        ('{"hooks": {"PreToolUse": {"matcher": "*"}}}', "'hooks.PreToolUse'"),
    ],
)
@pytest.mark.parametrize("command", ["install", "uninstall"])
def test_settings_that_cannot_be_merged_are_left_alone(
    hooks: Hooks, content: str, problem: str, command: str
) -> None:
    path = settings_file(hooks, "claude-code", "--project")
    path.parent.mkdir(parents=True)
    path.write_text(content)
    done = cli(hooks, command, "claude-code", "--project")
    assert done.returncode == 1 and problem in done.stderr and "nothing was changed" in done.stderr
    assert path.read_text() == content and backups(path) == []


def test_bad_policy_is_refused_at_install(hooks: Hooks, tmp_path: Path) -> None:
    policy = tmp_path / "policy.yaml"
    policy.write_text("policies:\n  - name: x\n    when: {count: {nothing: 3}}\n")
    done = cli(hooks, "install", "gemini-cli", "--policy", str(policy))
    assert done.returncode == 1 and "tarnwick-hook:" in done.stderr
    assert not settings_file(hooks, "gemini-cli", "--user").exists()


def test_status_shows_installs_and_last_decisions(hooks: Hooks) -> None:
    assert cli(hooks, "install", "claude-code", "--project").returncode == 0
    shell = {"command": "make test", "description": "Run the tests"}
    for _ in range(3):
        hooks.inline("claude-code", claude_pre("sess-42", "Bash", shell))
    hooks.close()
    done = cli(hooks, "status")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    project = settings_file(hooks, "claude-code", "--project")
    assert f"{project}: installed for PreToolUse, PostToolUse, PostToolUseFailure" in out
    assert f"{settings_file(hooks, 'gemini-cli', '--user')}: not installed" in out
    assert f"policy:       {POLICY} (from $TARNWICK_HOOK_POLICY): ok" in out
    env = {k: v for k, v in hooks.env.items() if k != "TARNWICK_HOOK_POLICY"}
    default = subprocess.run([str(HOOK), "status"], capture_output=True, text=True, env=env)
    assert "policy:       built-in default: ok" in default.stdout
    assert "sess-42 PreToolUse Bash: note:" in out
    assert "sess-42 PreToolUse Bash: refuse: tarnwick refused Bash `make test`" in out


def test_the_installed_command_runs(hooks: Hooks) -> None:
    assert cli(hooks, "install", "claude-code").returncode == 0
    path = settings_file(hooks, "claude-code", "--user")
    command = json.loads(path.read_text())["hooks"]["PreToolUse"][0]["hooks"][0]["command"]
    done = subprocess.run(
        command, shell=True, input=json.dumps(claude_pre("x", "Read", {"file_path": "/a"})),
        capture_output=True, text=True, env=hooks.env, timeout=60,
    )
    assert (done.returncode, done.stdout) == (0, "")
