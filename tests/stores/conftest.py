"""A real redis-server on a free port, SQLite files in a temporary folder,
and the policy the store suites share."""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

# Nudged at the 2nd identical call, backed off at the 3rd (the back-off grows
# with what the thread already applied), stopped at the 5th; failures of one
# kind are nudged at the 2nd and stopped at the 3rd.
POLICY = """
policies:
  - name: stop-loop
    priority: 100
    when: {count: {exact_repeat: 5}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
  - name: slow-down
    priority: 50
    when: {count: {exact_repeat: 3}}
    do: {type: Backoff, params: {base_ms: 1}}
  - name: nudge
    priority: 10
    when: {count: {exact_repeat: 2}}
    do: {type: InjectPrompt, params: {content: "You already made this call.", position: BeforeNext}}
  - name: tool-keeps-failing
    priority: 80
    when: {count: {error_pattern: 3}}
    do: {type: Abort, params: {reason: "the tool keeps failing"}}
  - name: tool-failed-twice
    priority: 70
    when: {count: {error_pattern: 2}}
    do: {type: InjectPrompt, params: {content: "That failed twice.", position: AfterTool}}
"""

CAPABILITIES = {"retry", "abort", "inject_prompt", "replace_tool"}
HERE = Path(__file__).parent


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


class RedisServer:
    """A redis-server process on ``port``, started and stopped by PID."""

    def __init__(self, port: int, workdir: Path) -> None:
        self.port = port
        self.url = f"redis://127.0.0.1:{port}/0"
        self._workdir = workdir
        self._process: subprocess.Popen[bytes] | None = None

    def start(self) -> None:
        self._process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", str(self._workdir)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )  # fmt: skip
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2) as s:
                    s.sendall(b"PING\r\n")
                    if s.recv(16).startswith(b"+PONG"):
                        return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError(f"redis-server did not start on port {self.port}")

    def stop(self) -> None:
        if self._process is not None:
            os.kill(self._process.pid, signal.SIGKILL)
            self._process.wait()
            self._process = None


@pytest.fixture
def redis_server(tmp_path: Path) -> Iterator[RedisServer]:
    if shutil.which("redis-server") is None:
        if os.environ.get("CI"):
            pytest.fail("redis-server is missing: scripts/setup.sh installs it")
        pytest.skip("redis-server is not installed here (scripts/setup.sh installs it)")
    pytest.importorskip("redis", reason="the redis extra is not installed")
    server = RedisServer(free_port(), tmp_path)
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(params=["sqlite", "redis"])
def store_url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    """The URL of an empty store of each kind."""
    if request.param == "sqlite":
        return f"sqlite://{tmp_path / 'guard.db'}"
    server: RedisServer = request.getfixturevalue("redis_server")
    return server.url
