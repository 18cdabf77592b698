"""The /analyze exchange as the orchestrator makes it, and the service routes."""

from __future__ import annotations

import http.client
import json
import re
import socket
from collections.abc import Callable

import pytest
from sidecar_process import Sidecar


def orchestrator_request(port: int, session_id: str, tool: str, arguments: str) -> bytes:
    """The bytes the orchestrator's client sends: a fresh HTTP/1.1 connection, compact body, sorted members."""
    body = json.dumps(
        {"llm_error_response": arguments, "session_id": session_id, "tool_call": tool},
        separators=(",", ":"),
        sort_keys=True,
    ).encode()
    head = (
        f"POST /analyze HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\ncontent-type: application/json\r\n"
        f"accept: */*\r\nContent-Length: {len(body)}\r\n\r\n"
    )
    return head.encode() + body


def exchange(port: int, request: bytes) -> tuple[str, dict[str, str], bytes]:
    """Sends one request on a new connection and reads one response framed by its content-length."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, "connection closed before the headers"
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status_line, *lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines)}
        while len(body) < int(headers["content-length"]):
            chunk = s.recv(65536)
            assert chunk, "connection closed before the body"
            body += chunk
    return status_line, headers, body


def test_answers_the_orchestrators_request(sidecar: Sidecar) -> None:
    session = 'run "7"\\\n\u00e9'
    first = orchestrator_request(sidecar.port, session, "web_search", '{"query":"python tutorial"}')
    status, headers, body = exchange(sidecar.port, first)
    assert re.match(r"HTTP/1\.1 200\b", status)
    assert headers["content-type"] == "application/json"
    assert json.loads(body)["loop_detected"] is False

    again = orchestrator_request(sidecar.port, session, "web_search", '{"query":"Tutorials: Python"}')
    status, _, body = exchange(sidecar.port, again)
    answer = json.loads(body)
    assert status.startswith("HTTP/1.1 200")
    assert answer == {
        "loop_detected": True,
        "score": 1.0,
        "near_matches": 1,
        "exact_repeat": False,
        "matched_calls_ago": 1,
        "matched_arguments": '{"query":"python tutorial"}',
    }


@pytest.mark.parametrize(("options", "loop"), [((), False), (("--report-exact",), True)])
def test_exact_repeats_are_left_to_exact_detection_unless_asked(
    start_sidecar: Callable[..., Sidecar], options: tuple[str, ...], loop: bool
) -> None:
    sidecar = start_sidecar(*options)
    args = '{"query":"python tutorial","request_id":"a81f"}'
    assert sidecar.analyze("s", "web_search", args)["loop_detected"] is False
    answer = sidecar.analyze("s", "web_search", args)
    assert answer["exact_repeat"] is True
    assert answer["loop_detected"] is loop


def test_health_and_metrics_follow_the_traffic(sidecar: Sidecar) -> None:
    sidecar.analyze("a", "web_search", '{"query":"python tutorial"}')
    sidecar.analyze("a", "web_search", '{"query":"tutorial python"}')  # a loop
    sidecar.analyze("b", "web_search", '{"query":"python tutorial"}')
    assert sidecar.post(b"{")[0] == 400

    status, text = sidecar.get("/healthz")
    assert status == 200 and json.loads(text) == {"status": "ok", "sessions": 2}
    status, metrics = sidecar.get("/metrics")
    assert status == 200
    expected = [
        'tarnwick_sidecar_requests_total{route="/analyze",status="200"} 3.0',
        'tarnwick_sidecar_requests_total{route="/analyze",status="400"} 1.0',
        "tarnwick_sidecar_loops_reported_total 1.0",
        "tarnwick_sidecar_analyze_seconds_count 3.0",
        "tarnwick_sidecar_sessions 2.0",
    ]
    lines = metrics.splitlines()
    for line in expected:
        assert line in lines
    assert any(line.startswith("# TYPE tarnwick_sidecar_analyze_seconds histogram") for line in lines)


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [("GET", "/analyze", 405), ("POST", "/healthz", 405), ("POST", "/analyse", 404), ("GET", "/", 404)],
)
def test_other_routes_and_methods_are_refused(shared_sidecar: Sidecar, method: str, path: str, status: int) -> None:
    conn = http.client.HTTPConnection("127.0.0.1", shared_sidecar.port, timeout=10)
    try:
        conn.request(method, path, body=b"{}" if method == "POST" else None)
        response = conn.getresponse()
        assert response.status == status
        assert "error" in json.loads(response.read())
    finally:
        conn.close()
