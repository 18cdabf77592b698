"""An agent served by two worker processes: its loop is caught across them."""

from __future__ import annotations

import subprocess
import sys

import pytest
from conftest import HERE


def test_a_loop_spread_over_two_workers_is_stopped(store_url: str) -> None:
    pytest.importorskip("pydantic_ai")
    workers = [
        subprocess.Popen([sys.executable, str(HERE / "agent_worker.py"), store_url], cwd=HERE,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)  # fmt: skip
        for _ in range(2)
    ]
    try:

        def serve(worker: int, conversation: str) -> str:
            proc = workers[worker]
            assert proc.stdin is not None and proc.stdout is not None
            proc.stdin.write(conversation + "\n")
            proc.stdin.flush()
            return proc.stdout.readline().strip()

        # The same question, each time to whichever worker is free: the 5th
        # identical search of the conversation is stopped (the policy's
        # stop-loop), though neither worker saw more than three of them.
        outcomes = [serve(w, "conversation-1") for w in (0, 1, 0, 1, 0)]
        assert outcomes == ["answered"] * 4 + ["stopped"]
        assert serve(1, "conversation-2") == "answered"  # another conversation is its own
    finally:
        for proc in workers:
            assert proc.stdin is not None and proc.stdout is not None
            proc.stdin.close()
            proc.wait(timeout=30)
            proc.stdout.close()
