"""The hook service: started by the first event of a state folder, answering
the next ones, only for its own user, and stopped on request."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time

import pytest
from conftest import HOOK, Hooks
from payloads import claude_pre, gemini_before

import tarnwick_hook
from tarnwick_adapters.hooks._service import ping

LS = {"command": "ls -la", "description": "List files"}


def wait_for_service(hooks: Hooks, timeout: float = 20.0) -> dict[str, float]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = ping(hooks.state)
        if state is not None:
            return state
        time.sleep(0.05)
    raise AssertionError(f"no hook service answered; log:\n{hooks.log()}")


def test_the_first_event_starts_the_service_and_it_answers_the_next(hooks: Hooks) -> None:
    hooks.use_service()
    assert ping(hooks.state) is None
    assert hooks.process("claude-code", claude_pre("svc", "Read", {"file_path": "/a"})).action == "allow"
    first = wait_for_service(hooks)
    for n in range(3):
        hooks.process("claude-code", claude_pre("svc", "Read", {"file_path": f"/b{n}"}))
        hooks.process("gemini-cli", gemini_before("svc", "read_file", {"absolute_path": f"/b{n}"}))
    state = ping(hooks.state)
    assert state is not None and state["pid"] == first["pid"] and state["events"] == 6
    status = subprocess.run([str(HOOK), "status"], env=hooks.env, capture_output=True, text=True)
    assert f"service:      running, pid {int(first['pid'])}, 6 events since" in status.stdout

    stopped = subprocess.run([str(HOOK), "stop"], env=hooks.env, capture_output=True, text=True)
    assert stopped.stdout.strip() == "stopped" and ping(hooks.state) is None


def test_answers_through_the_service_equal_answers_in_one_process(hooks: Hooks) -> None:
    """The same events, judged by the service and by hook processes that
    keep to themselves, give the same answers (bad ones included)."""
    huge = {"file_path": "/home/dev/shop/data.csv", "content": "0123456789abcdef\n" * 620_000}
    events = [
        b"",
        b"not json",
        b'{"hook_event_name": "Stop", "session_id": "q"}',
        b'{"hook_event_name": "PreToolUse", "session_id": "q", "tool_name": "Bash"}',
        json.dumps(claude_pre("q", "Write", huge)).encode(),
    ]
    hooks.use_service()
    hooks.process("claude-code", claude_pre("warm", "Bash", LS))
    wait_for_service(hooks)
    # The processes on their own keep another state folder: with one shared
    # store they would see the service's calls as repeats.
    alone_dir = hooks.root / "alone"
    for data in events:
        served = hooks.process("claude-code", data)
        alone = hooks.process(
            "claude-code", data, env={"TARNWICK_HOOK_SERVICE": "off", "TARNWICK_HOOK_DIR": str(alone_dir)}
        )
        assert served == alone
    assert hooks.log().count("bad input") + (alone_dir / "hook.log").read_text().count("bad input") == 4


def test_with_the_service_off_no_service_starts(hooks: Hooks) -> None:
    for _ in range(3):
        hooks.process("gemini-cli", gemini_before("off", "run_shell_command", LS),
                      env={"TARNWICK_HOOK_SERVICE": "off"})
    time.sleep(1.0)
    assert ping(hooks.state) is None


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="needs root and setpriv to connect as another user")
def test_the_service_answers_no_other_user(hooks: Hooks) -> None:
    hooks.use_service()
    hooks.process("claude-code", claude_pre("warm", "Bash", LS))
    wait_for_service(hooks)
    address = tarnwick_hook.service_address(str(hooks.state)).lstrip("\0")
    probe = (
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.connect('\\0' + sys.argv[1])\n"
        "try:\n"
        "    s.sendall(b'TH1 ' + sys.argv[2].encode() + b'\\nPING\\n')\n"
        "    s.shutdown(socket.SHUT_WR)\n"
        "    print(repr(s.recv(100)))\n"
        "except OSError as e:\n"
        "    print(type(e).__name__)\n"
    )
    done = subprocess.run(
        ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         sys.executable, "-I", "-c", probe, address, tarnwick_hook.code_token().decode()],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() in ("b''", "BrokenPipeError", "ConnectionResetError")
    assert ping(hooks.state) is not None
