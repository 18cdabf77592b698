"""A semantic sidecar that accepts connections and never answers, run as its
own process, and the handle that starts and queries it.

The server reads and discards whatever a client sends and keeps every
connection open until the client closes it or the handle says ``close``, so
a client waits for its whole timeout (or until ``close``). The handle asks
the server, over its standard input and output, how many connections it has
accepted and how many are still open: both are exact at the moment of the
question, since a connection a client has made is in the listening queue
before the client's ``connect`` returns.

    with StalledSidecar() as sidecar:
        guard = Guard(policy, sidecar=sidecar.url)
        ...
        assert sidecar.accepted() == 1

As a script: ``stalled_sidecar.py [PORT]`` (default 0: any free port) prints
``port N`` and then answers one line per command read from standard input:
``accepted``, ``open`` (a count each) and ``close`` (closes the open
connections, answers ``ok``). It exits at the end of its input.
"""

from __future__ import annotations

import os
import select
import socket
import subprocess
import sys
import threading
from types import TracebackType


def _serve(port: int) -> None:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(128)
    listener.setblocking(False)
    print(f"port {listener.getsockname()[1]}", flush=True)
    stdin = sys.stdin.fileno()
    connections: list[socket.socket] = []
    accepted = 0

    def pump(timeout: float | None) -> tuple[bool, bool]:
        """Accepts, reads and notices closed connections. Returns whether
        standard input is readable and whether any socket had news."""
        nonlocal accepted
        readable: list[socket.socket | int]
        readable, _, _ = select.select([listener, stdin, *connections], [], [], timeout)
        for s in readable:
            if s is listener:
                while True:
                    try:
                        conn, _ = listener.accept()
                    except BlockingIOError:
                        break
                    conn.setblocking(False)
                    connections.append(conn)
                    accepted += 1
            elif isinstance(s, socket.socket):
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    connections.remove(s)
                    s.close()
        return stdin in readable, any(s is not stdin for s in readable)

    pending = b""
    while True:
        if not pump(None)[0]:
            continue
        chunk = os.read(stdin, 4096)
        if not chunk:
            return
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            # Take in everything that happened before the question: queued
            # connections, requests and closes.
            while pump(0)[1]:
                pass
            command = line.decode().strip()
            if command == "accepted":
                answer = str(accepted)
            elif command == "open":
                answer = str(len(connections))
            elif command == "close":
                for conn in connections:
                    conn.close()
                connections.clear()
                answer = "ok"
            else:
                answer = f"unknown command {command!r}"
            sys.stdout.write(answer + "\n")
            sys.stdout.flush()


class StalledSidecar:
    """Handle on a stalled sidecar process; safe to use from several threads."""

    def __init__(self, port: int = 0) -> None:
        self._proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), str(port)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        assert self._proc.stdout is not None and self._proc.stdin is not None
        first = self._proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            self.stop()
            raise RuntimeError(f"the stalled sidecar did not start (said {first!r})")
        self.port = int(first[1])
        self.url = f"http://127.0.0.1:{self.port}"
        self._lock = threading.Lock()

    def _ask(self, command: str) -> str:
        stdin, stdout = self._proc.stdin, self._proc.stdout
        assert stdin is not None and stdout is not None
        with self._lock:
            stdin.write(command + "\n")
            stdin.flush()
            return stdout.readline().strip()

    def accepted(self) -> int:
        """Connections accepted since the start."""
        return int(self._ask("accepted"))

    def open_connections(self) -> int:
        """Connections accepted and not yet closed by either side."""
        return int(self._ask("open"))

    def close_connections(self) -> None:
        """Closes every open connection: the waiting clients see the
        connection end without an answer."""
        self._ask("close")

    def stop(self) -> None:
        if self._proc.stdin is not None and not self._proc.stdin.closed:
            self._proc.stdin.close()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        if self._proc.stdout is not None:
            self._proc.stdout.close()

    def __enter__(self) -> StalledSidecar:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.stop()


if __name__ == "__main__":
    _serve(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
