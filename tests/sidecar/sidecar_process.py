"""The real `tarnwick-sidecar` server in a separate process on a free port.

`launch(*options)` starts one with `--port 0`; `Sidecar.wait_for_log("listening")`
gives the port it bound. `Sidecar` also speaks to it and stops it.
"""

from __future__ import annotations

import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

STARTUP_SECONDS = 30


def sidecar_command() -> list[str]:
    """The installed console command, or the package run as a module."""
    script = Path(sys.executable).parent / "tarnwick-sidecar"
    if script.exists():
        return [str(script)]
    found = shutil.which("tarnwick-sidecar")
    return [found] if found else [sys.executable, "-m", "tarnwick_sidecar"]


@dataclass
class Sidecar:
    proc: subprocess.Popen[str]
    port: int = 0
    logs: list[dict[str, Any]] = field(default_factory=list)
    lines: list[str] = field(default_factory=list)
    reader: threading.Thread | None = None

    def post(self, body: bytes | str, path: str = "/analyze", headers: dict[str, str] | None = None) -> tuple[int, Any]:
        """POSTs `body` on a fresh connection; returns the status and the decoded JSON answer."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("POST", path, body=body, headers={"content-type": "application/json", **(headers or {})})
            response = conn.getresponse()
            data = response.read()
            return response.status, json.loads(data) if data else None
        finally:
            conn.close()

    def analyze(self, session_id: str, tool: str, arguments: str) -> dict[str, Any]:
        """Asks about one call the way the orchestrator does; fails unless answered 200."""
        body = json.dumps(
            {"llm_error_response": arguments, "session_id": session_id, "tool_call": tool},
            separators=(",", ":"),
        )
        status, answer = self.post(body)
        assert status == 200, answer
        assert isinstance(answer, dict)
        return answer

    def get(self, path: str) -> tuple[int, str]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.read().decode()
        finally:
            conn.close()

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 20) -> int:
        """Sends `sig` and returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def wait_for_log(self, message: str, timeout: float = STARTUP_SECONDS) -> dict[str, Any]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for entry in list(self.logs):
                if entry.get("message") == message:
                    return entry
            if self.reader is not None and not self.reader.is_alive():
                break
            time.sleep(0.02)
        raise AssertionError(f"no {message!r} log line; stderr:\n" + "\n".join(self.lines))


def send_until_answered(port: int, chunks: Iterator[bytes], timeout: float = 10) -> bytes:
    """Sends `chunks` until the server answers or closes; returns what it sent back (b"" if nothing)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        deadline = time.monotonic() + timeout
        for chunk in chunks:
            if select.select([s], [], [], 0)[0]:
                break
            try:
                s.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                break
            assert time.monotonic() < deadline, "still sending after the timeout"
        return read_all(s)


def read_all(s: socket.socket) -> bytes:
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except ConnectionResetError:
        pass
    return data


def _read_logs(sidecar: Sidecar) -> None:
    assert sidecar.proc.stderr is not None
    for line in sidecar.proc.stderr:
        sidecar.lines.append(line.rstrip("\n"))
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if isinstance(entry, dict):
            sidecar.logs.append(entry)


def launch(*options: str, open_files: int | None = None) -> Sidecar:
    """Starts a server process without waiting for it, with at most `open_files` descriptors when given."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    command = [*sidecar_command(), "--port", "0", *options]
    if open_files is not None:
        # The shell sets the limit, then becomes the server (same PID).
        command = ["sh", "-c", f'ulimit -n {open_files} && exec "$@"', "sh", *command]
    proc = subprocess.Popen(
        command,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    sidecar = Sidecar(proc)
    sidecar.reader = threading.Thread(target=_read_logs, args=(sidecar,), daemon=True)
    sidecar.reader.start()
    return sidecar


def close(sidecar: Sidecar) -> None:
    """Kills the server if still running and releases its log reader."""
    if sidecar.proc.poll() is None:
        sidecar.proc.kill()
    sidecar.proc.wait(timeout=20)
    if sidecar.reader is not None:
        sidecar.reader.join(timeout=20)
    if sidecar.proc.stderr is not None:
        sidecar.proc.stderr.close()
