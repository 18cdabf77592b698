"""The Guard with a live semantic sidecar on a free port."""

from __future__ import annotations

import logging
import pathlib
import re
import socket
import subprocess
import sys
import time
from collections.abc import Iterator

import pytest

from tarnwick_adapters import Guard

SERVER = pathlib.Path(__file__).resolve().parents[1] / "python" / "sidecar_server.py"
POLICY = """
policies:
  - name: semantic
    when: {any: [semantic_repeat]}
    do: {type: InjectPrompt, params: {content: "Try something different."}}
"""


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


@pytest.fixture
def sidecar(tmp_path: pathlib.Path) -> Iterator[tuple[int, pathlib.Path]]:
    port = _free_port()
    mode = tmp_path / "mode"
    mode.write_text("loop")
    proc = subprocess.Popen(
        [sys.executable, str(SERVER), str(port), str(mode)], stdout=subprocess.PIPE
    )
    try:
        assert proc.stdout is not None and proc.stdout.readline().strip() == b"ready"
        yield port, mode
    finally:
        proc.terminate()
        proc.wait(10)
        if proc.stdout is not None:
            proc.stdout.close()


def test_semantic_repeats_reach_the_decision(sidecar: tuple[int, pathlib.Path]) -> None:
    port, mode = sidecar
    guard = Guard(POLICY, sidecar=f"http://127.0.0.1:{port}", capabilities={"inject_prompt"})
    decision = guard.check("t", "search", {"q": "python tutorial"})
    assert decision.action == "inject_prompt" and decision.prompt == "Try something different."
    assert [(d.kind, d.tool, d.confidence) for d in decision.detections][1] == (
        "semantic_repeat",
        "search",
        pytest.approx(0.85),
    )
    mode.write_text("noloop")
    assert guard.check("t", "search", {"q": "rust"}).action == "continue"


def test_an_unreachable_sidecar_is_skipped_for_a_while_and_warned_about_once(
    caplog: pytest.LogCaptureFixture,
) -> None:
    caplog.set_level(logging.INFO, logger="tarnwick_observation.detection")
    Guard(POLICY).check("t", "search", {"q": "q"})  # no sidecar unless given one
    port = _free_port()
    guard = Guard(POLICY, sidecar=f"http://127.0.0.1:{port}", sidecar_retry_after_s=3600)
    for i in range(5):
        assert guard.check("t", "search", {"q": f"q{i}"}).action == "continue"
    messages = [r.getMessage() for r in caplog.records if r.name == "tarnwick_observation.detection"]
    assert len(messages) == 1
    # The warning says what happens next and the two ways out.
    assert re.fullmatch(
        rf"Semantic sidecar unreachable at http://127\.0\.0\.1:{port} \(.*refused.*\); "
        r"semantic detection is off, asking again in 3600 s\. "
        rf"Start it with 'tarnwick-sidecar --port {port}' \(tarnwick's 'sidecar' extra\), "
        r"or pass sidecar=None to Guard\.",
        messages[0],
    ), messages[0]


def test_localhost_names_the_loopback_address(sidecar: tuple[int, pathlib.Path]) -> None:
    port, _ = sidecar
    guard = Guard(POLICY, sidecar=f"http://localhost:{port}/", capabilities={"inject_prompt"})
    started = time.monotonic()
    assert guard.check("t", "search", {}).action == "inject_prompt"
    assert time.monotonic() - started < 30
