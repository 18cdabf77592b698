"""Running the hook: as the agent does (a real ``tarnwick-hook`` process per
event) or in this process, through one guard, for protocol cases that need
no second process."""

from __future__ import annotations

import json
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from tarnwick_adapters.hooks import AGENTS
from tarnwick_adapters.hooks._hook import HookRun, run_event
from tarnwick_adapters.hooks._state import build_guard, policy_text

HOOK = Path(sys.executable).with_name("tarnwick-hook")
POLICY = Path(__file__).with_name("policy.yaml")
"""The tests' policy (a note at the 2nd repeat, a refusal at the 3rd), so
that they hold whatever thresholds the built-in policy has."""

@dataclass(frozen=True)
class Verdict:
    """What the agent makes of a hook's answer."""

    action: str  # "allow", "deny" or "note"
    text: str = ""
    exit_code: int = 0
    stderr: str = ""


def verdict(agent: str, stdout: str, exit_code: int = 0, stderr: str = "") -> Verdict:
    """Read an answer the way the agent's reference says it is read."""
    if agent == "claude-code" and not stdout.strip():
        return Verdict("allow", exit_code=exit_code, stderr=stderr)
    answer = json.loads(stdout)
    specific = answer.get("hookSpecificOutput", {})
    if agent == "claude-code":
        if specific.get("permissionDecision") == "deny":
            return Verdict("deny", specific["permissionDecisionReason"], exit_code, stderr)
        assert "permissionDecision" not in specific
    elif answer.get("decision") in ("deny", "block"):
        return Verdict("deny", answer["reason"], exit_code, stderr)
    if "additionalContext" in specific:
        return Verdict("note", specific["additionalContext"], exit_code, stderr)
    assert answer == {}, answer
    return Verdict("allow", exit_code=exit_code, stderr=stderr)


class Hooks:
    """The hook of one test: its state folder, home and temporary folder."""

    def __init__(self, root: Path, env: dict[str, str]) -> None:
        self.root = root
        self.state = root / "state"
        self.home = root / "home"
        self.env = env
        self._runs: dict[str, HookRun] = {}

    def process(
        self,
        agent: str,
        payload: dict[str, Any] | bytes,
        *args: str,
        env: dict[str, str] | None = None,
        wrap: list[str] | None = None,
    ) -> Verdict:
        """Run ``tarnwick-hook AGENT`` as the agent does, with ``payload`` on stdin."""
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        done = subprocess.run(
            [*(wrap or []), str(HOOK), agent, *args],
            input=data,
            capture_output=True,
            env={**self.env, **(env or {})},
            timeout=60,
        )
        assert done.returncode == 0, done.stderr.decode()
        return verdict(agent, done.stdout.decode(), done.returncode, done.stderr.decode())

    def start(self, agent: str, payload: dict[str, Any]) -> subprocess.Popen[bytes]:
        """Start a hook process without waiting for it."""
        proc = subprocess.Popen(
            [str(HOOK), agent],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env,
        )
        assert proc.stdin is not None
        proc.stdin.write(json.dumps(payload).encode())
        proc.stdin.close()
        proc.stdin = None  # written: communicate() has nothing to send or close
        return proc

    def inline(self, agent: str, payload: dict[str, Any]) -> Verdict:
        """Judge ``payload`` in this process; every event of one agent goes
        through one guard, as the shared store makes the processes do."""
        run = self._runs.get(agent)
        if run is None:
            run = HookRun(agent=AGENTS[agent], directory=self.state)
            run.guard = build_guard(AGENTS[agent], directory=self.state, policy=policy_text(None))
            self._runs[agent] = run
        answer = run_event(run, json.dumps(payload).encode())
        return verdict(agent, answer.stdout, answer.exit_code, answer.stderr)

    def log(self) -> str:
        path = self.state / "hook.log"
        return path.read_text() if path.exists() else ""

    def close(self) -> None:
        for run in self._runs.values():
            run.close()
        self._runs.clear()

    def use_service(self) -> None:
        """Let hook processes start and use the hook service, as they do by
        default; the fixture runs them without it unless a test asks."""
        self.env.pop("TARNWICK_HOOK_SERVICE", None)
        self._service = True

    def stop_service(self) -> None:
        """Stop the service this test's hook processes started, waiting for
        one that is still starting."""
        if not getattr(self, "_service", False):
            return
        from tarnwick_adapters.hooks._service import ping, stop

        deadline = time.monotonic() + 20
        while ping(self.state) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        stop(self.state)
        # Hook processes that raced may have started a second one, still binding.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            time.sleep(0.2)
            stop(self.state)


@pytest.fixture
def hooks(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Hooks]:
    for name in ("TARNWICK_HOOK", "XDG_CACHE_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TARNWICK_HOOK_POLICY", str(POLICY))
    (tmp_path / "home").mkdir()
    (tmp_path / "tmp").mkdir()
    (tmp_path / "project").mkdir()
    monkeypatch.setenv("TARNWICK_HOOK_DIR", str(tmp_path / "state"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    # Hook processes keep to themselves unless a test asks for the service
    # (Hooks.use_service); a service started by a test stops at its end.
    monkeypatch.setenv("TARNWICK_HOOK_SERVICE", "off")
    monkeypatch.setenv("TARNWICK_HOOK_IDLE_S", "60")
    monkeypatch.chdir(tmp_path / "project")
    import os

    h = Hooks(tmp_path, dict(os.environ))
    yield h
    h.close()
    h.stop_service()
