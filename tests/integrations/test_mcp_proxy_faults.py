"""tarnwick-mcp-proxy under faults: a misbehaving upstream (mcp_faulty_upstream.py),
hostile client requests written straight to the proxy's stdin, and signals.

Each test runs the real console command as a process and talks to it over its
pipes; every wait is bounded and every process is ended by its PID.
"""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from integration_cases import POLICY

pytest.importorskip("mcp")

HERE = Path(__file__).parent
UPSTREAM = HERE / "mcp_faulty_upstream.py"
WAIT = 10.0  # seconds any single answer may take (the faults are answered in well under 1 s)


class Proxy:
    """The console command as a process, driven line by line over its pipes."""

    def __init__(self, tmp_path: Path, *options: str, upstream: tuple[str, ...] = ()) -> None:
        policy = tmp_path / "policy.yaml"
        policy.write_text(POLICY)
        self.pid_file = tmp_path / "upstream.pid"
        self.stderr_path = tmp_path / "proxy.stderr"
        command = [sys.executable, "-m", "tarnwick_adapters.mcp", "--policy", str(policy), *options, "--",
                   sys.executable, str(UPSTREAM), "--pid-file", str(self.pid_file), *upstream]
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        self.lines: queue.Queue[bytes | None] = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.next_id = 0
        self.notifications: list[dict[str, Any]] = []

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, line: bytes | dict[str, Any]) -> None:
        assert self.process.stdin is not None
        data = line if isinstance(line, bytes) else json.dumps(line).encode()
        self.process.stdin.write(data + b"\n")
        self.process.stdin.flush()

    def request(self, method: str, params: dict[str, Any] | None = None) -> int:
        self.next_id += 1
        message: dict[str, Any] = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return self.next_id

    def answer(self, request_id: object, wait: float = WAIT) -> dict[str, Any] | None:
        """The answer to ``request_id``; notifications seen meanwhile are kept. None after ``wait``."""
        deadline = time.monotonic() + wait
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            message = json.loads(line)
            if "method" in message and "id" not in message:
                self.notifications.append(message)
            elif message.get("id") == request_id:
                return message
        return None

    def call(self, tool: str, wait: float = WAIT, **arguments: Any) -> dict[str, Any] | None:
        return self.answer(self.request("tools/call", {"name": tool, "arguments": arguments}), wait)

    def initialize(self) -> None:
        answer = self.answer(self.request("initialize", {
            "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "test", "version": "1"}}))
        assert answer is not None and "result" in answer, answer
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        listing = self.answer(self.request("tools/list"))
        assert listing is not None and "result" in listing, listing

    def upstream_pid(self) -> int:
        deadline = time.monotonic() + WAIT
        while not self.pid_file.exists() or not self.pid_file.read_text():
            assert time.monotonic() < deadline, "the upstream never started"
            time.sleep(0.05)
        return int(self.pid_file.read_text())

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def end(self) -> None:
        for pid in (self.process.pid, self.upstream_pid() if self.pid_file.exists() else None):
            if pid is not None and alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.process.wait(timeout=WAIT)
        for pipe in (self.process.stdin, self.process.stdout):
            if pipe is not None:
                try:
                    pipe.close()
                except BrokenPipeError:
                    pass
        self.reader.join(timeout=WAIT)


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def wait_until_gone(pid: int, wait: float = WAIT) -> float:
    """Seconds until ``pid`` is gone (inf when it outlived ``wait``)."""
    start = time.monotonic()
    while alive(pid):
        if time.monotonic() - start > wait:
            return float("inf")
        time.sleep(0.02)
    return time.monotonic() - start


@pytest.fixture
def start(tmp_path: Path) -> Iterator[Callable[..., Proxy]]:
    """Starts the proxy with ``options`` (and the upstream with ``upstream``), initialised."""
    started: list[Proxy] = []

    def start(*options: str, upstream: tuple[str, ...] = ()) -> Proxy:
        started.append(Proxy(tmp_path, *options, upstream=upstream))
        started[-1].initialize()
        return started[-1]

    yield start
    for proxy in started:
        proxy.end()


def texts(answer: dict[str, Any] | None) -> str:
    assert answer is not None, "no answer"
    assert "result" in answer, answer
    return "\n".join(c.get("text", "") for c in answer["result"]["content"])


def is_error(answer: dict[str, Any] | None) -> bool:
    assert answer is not None, "no answer"
    return "error" in answer or bool(answer["result"].get("isError"))


# Item: the upstream's output is read tolerantly, and its end ends the proxy.


def test_invalid_utf8_from_the_upstream_is_replaced_and_the_proxy_goes_on(start):
    proxy = start()
    assert texts(proxy.call("bad_utf8")) == "caf\N{REPLACEMENT CHARACTER}"
    assert texts(proxy.call("echo", text="after")) == "after"


def test_when_the_upstream_dies_pending_and_later_calls_get_errors_and_the_proxy_exits_non_zero(start):
    proxy = start()
    hung = proxy.request("tools/call", {"name": "hang", "arguments": {}})
    time.sleep(0.3)  # the call has reached the upstream
    os.kill(proxy.upstream_pid(), signal.SIGKILL)
    assert is_error(proxy.answer(hung))
    assert proxy.process.wait(timeout=WAIT) == 1
    assert "upstream" in proxy.stderr()


# Item: every request is answered, in time.


def test_a_hung_upstream_call_times_out_while_the_proxy_stays_responsive(start):
    proxy = start("--call-timeout", "1")
    began = time.monotonic()
    hung = proxy.call("hang")
    waited = time.monotonic() - began
    assert is_error(hung) and "timed out" in texts(hung)
    assert 0.9 < waited < 5
    assert texts(proxy.call("echo", text="still here")) == "still here"


HOSTILE_REQUESTS = [
    # (case, raw line, id the error must carry, JSON-RPC code)
    ("lone-surrogate", b'{"jsonrpc":"2.0","id":71,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\\ud800"}}}', 71, -32600),
    ("deep-nesting", b'{"jsonrpc":"2.0","id":72,"method":"tools/call","params":{"name":"echo","arguments":{"text":'
     + b"[" * 300 + b"]" * 300 + b"}}}", 72, -32600),
    ("fractional-id", b'{"jsonrpc":"2.0","id":1.5,"method":"tools/call","params":{"name":"echo","arguments":{}}}', None, -32600),
    ("no-jsonrpc", b'{"id":74,"method":"tools/call","params":{"name":"echo","arguments":{}}}', 74, -32600),
    ("not-json", b'{"jsonrpc":"2.0","id":75,"method":', None, -32700),
]


@pytest.mark.parametrize(("line", "request_id", "code"), [c[1:] for c in HOSTILE_REQUESTS], ids=[c[0] for c in HOSTILE_REQUESTS])
def test_a_request_the_protocol_library_refuses_gets_a_json_rpc_error(start, line, request_id, code):
    proxy = start()
    proxy.send(line)
    answer = proxy.answer(request_id)
    assert answer is not None, "no answer"
    assert answer["error"]["code"] == code
    assert texts(proxy.call("echo", text="next")) == "next"


@pytest.mark.parametrize("tool", ["surrogate", "deep", "no_jsonrpc"])
def test_an_upstream_answer_the_protocol_library_refuses_becomes_an_error_at_once(start, tool):
    proxy = start("--call-timeout", "2")
    began = time.monotonic()
    answer = proxy.call(tool)
    assert is_error(answer)
    assert time.monotonic() - began < 1.5  # not the timeout
    assert texts(proxy.call("echo", text="next")) == "next"


def test_an_upstream_answer_for_no_known_request_leaves_the_call_to_the_timeout(start):
    proxy = start("--call-timeout", "1")
    answer = proxy.call("float_id")
    assert is_error(answer) and "timed out" in texts(answer)


# Item: signals end the upstream and the proxy.


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
def test_a_signal_ends_a_stubborn_upstream_and_the_proxy(start, signum):
    proxy = start("--shutdown-grace", "0.5", upstream=("--stubborn",))
    upstream = proxy.upstream_pid()
    pending = proxy.request("tools/call", {"name": "hang", "arguments": {}})
    time.sleep(0.3)
    proxy.process.send_signal(signum)
    assert proxy.process.wait(timeout=WAIT) == 128 + signum
    assert wait_until_gone(upstream) < WAIT
    answer = proxy.answer(pending, wait=1)
    assert answer is None or is_error(answer)


# Item: notifications are forwarded.


def test_progress_log_and_list_change_notifications_reach_the_client(start):
    proxy = start()
    request = proxy.request("tools/call", {"name": "progress", "arguments": {}, "_meta": {"progressToken": "tok"}})
    assert texts(proxy.answer(request)) == "done"
    progress = [n["params"] for n in proxy.notifications if n["method"] == "notifications/progress"]
    assert [(p["progressToken"], p["progress"], p.get("message")) for p in progress] == [
        ("tok", 1, "step 1"), ("tok", 2, "step 2"), ("tok", 3, "step 3")]
    methods = {n["method"] for n in proxy.notifications}
    assert {"notifications/message", "notifications/tools/list_changed"} <= methods


# Item: large results are refused beyond the set size, and smaller ones pass intact.


def test_a_result_beyond_the_size_limit_is_refused_with_an_error(start):
    proxy = start("--max-message-bytes", "3000000")
    assert len(texts(proxy.call("big", mb=2))) == 2_000_000
    refused = proxy.call("big", mb=4)
    assert is_error(refused) and "3000000 bytes" in texts(refused)
    assert texts(proxy.call("echo", text="next")) == "next"
