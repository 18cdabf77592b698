"""An agent served by several worker processes: its loop is caught across
them, whether they were started apart or forked from one parent."""

from __future__ import annotations

import multiprocessing
import subprocess
import sys
from typing import Any

import pytest
from conftest import HERE, POLICY

from tarnwick_adapters import Guard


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

        # The pending request, resumed each time by whichever worker is free
        # (no new user turn): the 5th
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


def _child_counts(guard: Guard, out: Any) -> None:
    out.put([guard.check("forked", "search", {"q": "weather"}).detections[0].count for _ in range(2)])


@pytest.mark.skipif(sys.platform != "linux", reason="fork start method")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_worker_shares_the_store_with_its_parent(store_url: str) -> None:
    # Servers that fork their workers after building the guard: the child
    # opens connections of its own and reads the threads from the store.
    guard = Guard(POLICY, sidecar=None, store=store_url)
    assert [guard.check("forked", "search", {"q": "weather"}).detections[0].count for _ in range(2)] == [1, 2]
    ctx = multiprocessing.get_context("fork")
    out = ctx.Queue()
    child = ctx.Process(target=_child_counts, args=(guard, out))
    child.start()
    child.join(timeout=60)
    assert child.exitcode == 0
    assert out.get(timeout=5) == [3, 4]
    assert guard.check("forked", "search", {"q": "weather"}).detections[0].count == 5
    assert guard.metrics()["store"]["failures"] == 0
