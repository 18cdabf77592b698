"""Hostile and careless peers: oversized heads, stalled connections, too many connections, shutdown mid-upload."""

from __future__ import annotations

import signal
import socket
import time
from collections.abc import Callable, Iterator

import pytest
from sidecar_process import Sidecar, read_all, send_until_answered

MIB = 1 << 20


def _many_headers(total: int) -> Iterator[bytes]:
    yield b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
    line = b"X-Filler: " + b"a" * 40 + b"\r\n"
    for _ in range(0, total, 64 * len(line)):
        yield line * 64
    yield b"\r\n"


def _long_header(total: int) -> Iterator[bytes]:
    yield b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: "
    for _ in range(0, total, 65536):
        yield b"a" * 65536
    yield b"\r\n\r\n"


def _long_url(total: int) -> Iterator[bytes]:
    yield b"GET /healthz?q="
    for _ in range(0, total, 65536):
        yield b"a" * 65536
    yield b" HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize(
    "head",
    [_many_headers(8 * MIB), _long_header(4 * MIB), _long_url(4 * MIB)],
    ids=["8 MiB of small headers", "one 4 MiB header", "a 4 MiB URL"],
)
def test_oversized_heads_are_refused_with_431(shared_sidecar: Sidecar, head: Iterator[bytes]) -> None:
    answer = send_until_answered(shared_sidecar.port, head)
    assert answer.startswith(b"HTTP/1.1 431 "), answer[:200]
    assert b"connection: close" in answer.lower()
    # The server is still there for everyone else.
    assert shared_sidecar.get("/healthz")[0] == 200


def test_a_head_at_the_limit_is_served(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar("--max-head-bytes", "4096")
    start = b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: "
    head = start + b"a" * (4096 - len(start) - 4) + b"\r\n\r\n"
    assert len(head) == 4096
    answer = send_until_answered(sidecar.port, iter([head + b"GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"]))
    assert answer.count(b"HTTP/1.1 200 ") == 2


def test_slow_heads_and_bodies_time_out(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar("--head-timeout", "0.5", "--body-timeout", "0.5")
    body_head = b"POST /analyze HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB
    cases = {
        "silent": (b"", b""),
        "half a head": (b"GET /healthz HTTP/1.1\r\nHost: x\r\n", b"HTTP/1.1 408 "),
        "half a body": (body_head + b'{"llm_error_response": "' + b"x" * 100_000, b"HTTP/1.1 408 "),
    }
    sockets = {}
    for name, (sent, _) in cases.items():
        sockets[name] = socket.create_connection(("127.0.0.1", sidecar.port), timeout=5)
        sockets[name].sendall(sent)
    try:
        for name, (_, expected) in cases.items():
            answer = read_all(sockets[name])  # b"" once closed; a socket timeout fails the test
            assert answer.startswith(expected), (name, answer[:200])
    finally:
        for s in sockets.values():
            s.close()
    # A kept-alive connection that starts a second request and stalls is timed out as well.
    with socket.create_connection(("127.0.0.1", sidecar.port), timeout=5) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\n")
        answer = read_all(s)
    assert answer.startswith(b"HTTP/1.1 200 ") and b"HTTP/1.1 408 " in answer
    _, metrics = sidecar.get("/metrics")
    assert 'tarnwick_sidecar_connections_refused_total{kind="head_timeout"} 3.0' in metrics.splitlines()


def test_idle_connections_past_the_file_limit_do_not_deny_service(start_sidecar: Callable[..., Sidecar]) -> None:
    # 300 idle peers against a server allowed 128 open files: the server
    # keeps below its limit by closing the peers that waited longest.
    sidecar = start_sidecar(open_files=128)
    idle = [socket.create_connection(("127.0.0.1", sidecar.port), timeout=5) for _ in range(300)]
    try:
        assert sidecar.get("/healthz")[0] == 200
        assert sidecar.analyze("s", "web_search", '{"q": "python tutorial"}')["loop_detected"] is False
        _, metrics = sidecar.get("/metrics")
        evicted = next(
            float(line.split()[-1])
            for line in metrics.splitlines()
            if line.startswith('tarnwick_sidecar_connections_refused_total{kind="evicted"}')
        )
        assert evicted >= 300 - 128
    finally:
        for s in idle:
            s.close()
    assert not [e for e in sidecar.logs if e["level"] in ("error", "critical")], sidecar.lines


def test_bodies_still_arriving_hold_at_most_the_pending_budget(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar("--max-pending-mib", "2")
    head = b"POST /analyze HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % MIB
    stalled = []
    try:
        # Each holds 600 KiB of its body: the fourth would take the total past 2 MiB.
        for _ in range(3):
            stalled.append(socket.create_connection(("127.0.0.1", sidecar.port), timeout=10))
            stalled[-1].sendall(head + b" " * (600 << 10))
            assert sidecar.get("/healthz")[0] == 200  # the server has taken what was sent
        with socket.create_connection(("127.0.0.1", sidecar.port), timeout=10) as s:
            s.sendall(head + b" " * (600 << 10))
            assert read_all(s).startswith(b"HTTP/1.1 503 ")
        # Once the stalled uploads are gone, a full body is read again.
        for s in stalled:
            s.close()
        stalled.clear()
        body = b'{"llm_error_response": "' + b"x" * (MIB - 100) + b'", "session_id": "s", "tool_call": "t"}'
        assert len(body) <= MIB
        deadline = time.monotonic() + 10
        while (status := sidecar.post(body)[0]) == 503 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert status == 200
    finally:
        for s in stalled:
            s.close()


def test_shutdown_during_an_upload_answers_503_in_one_log_line(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar()
    with socket.create_connection(("127.0.0.1", sidecar.port), timeout=10) as s:
        s.sendall(b"POST /analyze HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n{" % MIB + b" " * 100_000)
        # The head has been read once the server answers on another connection.
        assert sidecar.get("/healthz")[0] == 200
        started = time.monotonic()
        sidecar.proc.send_signal(signal.SIGTERM)
        answer = read_all(s)
    assert sidecar.proc.wait(timeout=20) == 0
    assert answer == b"" or answer.startswith(b"HTTP/1.1 503 "), answer[:200]
    # Well inside uvicorn's 5 s of graceful shutdown, after which it cancels the request.
    assert time.monotonic() - started < 4
    sidecar.wait_for_log("stopped", timeout=5)
    about = [e for e in sidecar.logs if e.get("status") == 503 or e["level"] in ("error", "critical")]
    assert [(e["level"], e["message"]) for e in about] == [("info", "request refused")], sidecar.lines
    assert not [e for e in sidecar.logs if "exception" in e], sidecar.lines
