"""Bounds and hostile input: body size, malformed requests, session limits, shutdown, bad settings."""

from __future__ import annotations

import http.client
import json
import signal
import socket
import subprocess
import time
from collections.abc import Callable, Iterator

import pytest
from sidecar_process import Sidecar, send_until_answered, sidecar_command

MIB = 1 << 20


def _body(arguments: str, session_id: str = "s", tool: str = "t") -> bytes:
    return json.dumps({"llm_error_response": arguments, "session_id": session_id, "tool_call": tool}).encode()


def _padded_body(size: int) -> bytes:
    """A well-formed request body of exactly `size` bytes."""
    empty = len(_body(""))
    return _body("x" * (size - empty))


def test_bodies_up_to_one_mib_are_read_and_larger_ones_refused(shared_sidecar: Sidecar) -> None:
    assert shared_sidecar.post(_padded_body(MIB))[0] == 200
    # Refused from its declared length: the answer may come while the body is still being sent.
    body = _padded_body(MIB + 1)
    head = b"POST /analyze HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
    chunks = [head] + [body[i : i + 65536] for i in range(0, len(body), 65536)]
    answer = send_until_answered(shared_sidecar.port, iter(chunks))
    assert answer.startswith(b"HTTP/1.1 413 ") and b'"error"' in answer


def test_a_chunked_body_over_one_mib_is_refused(shared_sidecar: Sidecar) -> None:
    def chunks() -> Iterator[bytes]:
        body = _padded_body(MIB + 4096)
        for start in range(0, len(body), 64 * 1024):
            yield body[start : start + 64 * 1024]

    conn = http.client.HTTPConnection("127.0.0.1", shared_sidecar.port, timeout=10)
    try:
        conn.request("POST", "/analyze", body=chunks(), encode_chunked=True)
        assert conn.getresponse().status == 413
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may refuse and close before the whole body is sent
    finally:
        conn.close()
    assert shared_sidecar.get("/healthz")[0] == 200


BAD_REQUESTS = [
    (b"", "not JSON"),
    (b"{", "not JSON"),
    (b"\xff\xfe{}", "not JSON"),
    (b"[]", "JSON object"),
    (b'"text"', "JSON object"),
    (b'{"session_id": "s", "tool_call": "t"}', "'llm_error_response'"),
    (b'{"llm_error_response": "{}", "tool_call": "t"}', "'session_id'"),
    (b'{"llm_error_response": "{}", "session_id": "s"}', "'tool_call'"),
    (b'{"llm_error_response": {}, "session_id": "s", "tool_call": "t"}', "must be a string"),
    (b'{"llm_error_response": "{}", "session_id": 7, "tool_call": "t"}', "must be a string"),
    (b'{"llm_error_response": "{}", "session_id": "s", "tool_call": null}', "must be a string"),
    (b"[" * 100_000 + b"]" * 100_000, "nested too deeply"),
]


@pytest.mark.parametrize(("body", "reason"), BAD_REQUESTS, ids=[r for _, r in BAD_REQUESTS])
def test_malformed_requests_get_400_with_a_reason(shared_sidecar: Sidecar, body: bytes, reason: str) -> None:
    status, answer = shared_sidecar.post(body)
    assert status == 400
    assert reason in answer["error"]


@pytest.mark.parametrize(
    "arguments",
    [
        "not json at all",
        "[" * 50_000 + "]" * 50_000,
        json.dumps({"a": ["x"] * 5000, "b": " ".join(f"w{i} word" for i in range(3000))}),
        "\ud800 lone surrogate",
        "",
        "null",
    ],
    ids=["not JSON", "deep nesting", "many fields and words", "lone surrogate", "empty", "null"],
)
def test_odd_arguments_are_judged_like_any_other(shared_sidecar: Sidecar, arguments: str) -> None:
    # The same text, then one that differs only in a trailing space: each is answered.
    for text in (arguments, arguments + " "):
        answer = shared_sidecar.analyze(f"odd/{len(arguments)}", "t", text)
        assert isinstance(answer["loop_detected"], bool)


def test_least_recently_used_sessions_are_dropped(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar("--max-sessions", "2")
    for session in ("a", "b", "c"):  # "a" is dropped when "c" arrives
        sidecar.analyze(session, "web_search", '{"q": "python tutorial"}')
    assert json.loads(sidecar.get("/healthz")[1])["sessions"] == 2
    assert sidecar.analyze("a", "web_search", '{"q": "tutorial python"}')["loop_detected"] is False
    assert sidecar.analyze("c", "web_search", '{"q": "tutorial python"}')["loop_detected"] is True


def test_idle_sessions_expire(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar("--session-ttl", "0.5")
    sidecar.analyze("a", "web_search", '{"q": "python tutorial"}')
    time.sleep(1.0)
    assert sidecar.analyze("a", "web_search", '{"q": "tutorial python"}')["loop_detected"] is False
    # The new session may itself have expired by now on a loaded machine.
    assert json.loads(sidecar.get("/healthz")[1])["sessions"] <= 1


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signals_stop_the_server_cleanly(start_sidecar: Callable[..., Sidecar], sig: int) -> None:
    sidecar = start_sidecar()
    sidecar.analyze("s", "t", "{}")
    # An idle keep-alive connection must not hold the shutdown up.
    idle = socket.create_connection(("127.0.0.1", sidecar.port), timeout=10)
    try:
        assert sidecar.stop(sig) == 0
    finally:
        idle.close()
    sidecar.wait_for_log("stopped", timeout=5)
    assert not [e for e in sidecar.logs if e["level"] in ("error", "critical")]


@pytest.mark.parametrize(
    ("options", "reason"),
    [
        (["--similarity", "1.5"], "similarity"),
        (["--min-matches", "5", "--window", "3"], "min_matches"),
        (["--model", "/nonexistent/model"], "not found"),
        (["--max-connections", "100000000"], "max_connections must be from 1 to"),
        (["--max-head-bytes", "100"], "max_head_bytes must be at least 1024"),
        (["--head-timeout", "0"], "head_timeout_s must be positive"),
        (["--max-call-bytes", "100"], "max_call_bytes must be at least"),
        (["--max-store-mib", "0.01"], "max_store_bytes must hold at least one full window"),
        (["--max-pending-mib", "0.5"], "max_pending_bytes must be at least"),
    ],
    ids=[
        "similarity",
        "min-matches over window",
        "missing model",
        "connections over the file limit",
        "tiny head",
        "no head timeout",
        "tiny call budget",
        "store smaller than a window",
        "pending budget below one body",
    ],
)
def test_unusable_settings_stop_start_up(options: list[str], reason: str) -> None:
    done = subprocess.run(
        [*sidecar_command(), "--port", "0", *options], capture_output=True, text=True, timeout=60, check=False
    )
    assert done.returncode == 2
    entry = json.loads(done.stderr.strip().splitlines()[-1])
    assert entry["message"] == "cannot start" and reason in entry["reason"]
