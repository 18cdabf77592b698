"""A guard waiting for a stalled sidecar blocks nothing but its own call.

The sidecar here is a separate process that accepts connections and never
answers (stalled_sidecar.py). Each check is logical, not timed: the server
says whether the guard's connection is still open, so "another thread ran
while the call waited" means it ran while the server still held the guard's
unanswered request.
"""

from __future__ import annotations

import asyncio
import json
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Callable, Iterator
from typing import Literal

import pytest

from stalled_sidecar import StalledSidecar
from tarnwick_adapters import Decision, Guard

# Long enough that a call never times out on its own while a test looks at
# it; the tests end the wait by closing the connection.
LONG_TIMEOUT_MS = 20_000
# Generous bound on waiting for something another thread or process does.
PATIENCE_S = 20.0

POLICY = """
policies:
  - name: stop
    priority: 40
    when: {count: {exact_repeat: 4}}
    do: {type: Abort, params: {reason: "looping"}}
  - name: nudge
    priority: 30
    when: {count: {exact_repeat: 3}}
    do: {type: InjectPrompt, params: {content: "try something else", position: BeforeNext}}
  - name: slow-down
    priority: 20
    when: {count: {exact_repeat: 2}}
    do: {type: Backoff, params: {base_ms: 10}}
  - name: failing
    priority: 50
    when: {count: {error_pattern: 3}}
    do: {type: ReplaceTool, params: {original: fetch, replacement: fetch_cached}}
"""
ALL_CAPABILITIES = {"retry", "replace_tool", "inject_prompt", "abort"}


@pytest.fixture
def stalled() -> Iterator[StalledSidecar]:
    with StalledSidecar() as sidecar:
        yield sidecar


def _wait_for(condition: Callable[[], bool]) -> bool:
    deadline = time.monotonic() + PATIENCE_S
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


def test_other_threads_run_while_check_waits_for_the_sidecar(stalled: StalledSidecar) -> None:
    guard = Guard(POLICY, sidecar=stalled.url, sidecar_timeout_ms=LONG_TIMEOUT_MS)
    seen: dict[str, object] = {}

    def other_thread() -> None:
        seen["request_arrived"] = _wait_for(lambda: stalled.open_connections() == 1)
        ticks = 0
        for _ in range(100_000):
            ticks += 1
        # Still unanswered: the ticks above ran while check() was waiting.
        seen["ticks_while_waiting"] = ticks if stalled.open_connections() == 1 else 0
        stalled.close_connections()

    other = threading.Thread(target=other_thread)
    other.start()
    try:
        decision = guard.check("run-1", "search", {"q": "weather"})
    finally:
        other.join(PATIENCE_S)
        stalled.close_connections()
    assert seen == {"request_arrived": True, "ticks_while_waiting": 100_000}
    assert decision.action == "continue"
    assert stalled.accepted() == 1


def test_the_event_loop_keeps_running_during_abefore_call(stalled: StalledSidecar) -> None:
    guard = Guard(POLICY, sidecar=stalled.url, sidecar_timeout_ms=LONG_TIMEOUT_MS)

    async def scenario() -> tuple[bool, int, bool, Decision]:
        beats = 0

        async def heartbeat() -> None:
            nonlocal beats
            while True:
                await asyncio.sleep(0.001)
                beats += 1

        pulse = asyncio.create_task(heartbeat())
        call = asyncio.create_task(guard.abefore_call("run-1", "search", {"q": "weather"}))
        deadline = time.monotonic() + PATIENCE_S
        while stalled.open_connections() == 0 and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
        arrived = stalled.open_connections() == 1
        first = beats
        while beats < first + 5 and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
        beats_while_waiting = beats - first
        still_waiting = not call.done() and stalled.open_connections() == 1
        stalled.close_connections()
        decision = await asyncio.wait_for(call, PATIENCE_S)
        pulse.cancel()
        return arrived, beats_while_waiting, still_waiting, decision

    arrived, beats_while_waiting, still_waiting, decision = asyncio.run(scenario())
    assert arrived
    assert beats_while_waiting >= 5
    assert still_waiting
    assert decision.action == "continue"


@pytest.mark.parametrize(
    ("retry_after", "pause_s", "connections"),
    [
        pytest.param(None, 0.0, 1, id="default: skipped after one failure"),
        pytest.param(0.0, 0.0, 5, id="0: asked on every call"),
        pytest.param(0.2, 0.5, 5, id="asked again once the period is over"),
    ],
)
def test_the_sidecar_is_skipped_for_the_retry_period_after_a_failure(
    stalled: StalledSidecar, retry_after: float | None, pause_s: float, connections: int
) -> None:
    guard = (
        Guard(POLICY, sidecar=stalled.url, sidecar_timeout_ms=100)
        if retry_after is None
        else Guard(
            POLICY, sidecar=stalled.url, sidecar_timeout_ms=100, sidecar_retry_after_s=retry_after
        )
    )
    for n in range(5):
        decision = guard.check("run-1", "search", {"q": f"query {n}"})
        assert decision.action == "continue"
        time.sleep(pause_s)
    # A call that asked has its connection in the server's queue before
    # check() returns, so the count is complete.
    assert stalled.accepted() == connections


def _workload(worker: int, calls: int) -> list[tuple[str, str, dict[str, object], str | None]]:
    """(thread id, tool, arguments, error kind or None) for one worker: three
    runs, repeats of each call, and failures of one kind now and then."""
    out = []
    for i in range(calls):
        thread_id = f"w{worker}-run{i % 3}"
        tool = "fetch" if i % 2 else "search"
        arguments: dict[str, object] = {"q": f"topic {(i // 6) % 7}", "page": (i // 42) % 3}
        error = "Timeout" if i % 5 == 0 else None
        out.append((thread_id, tool, arguments, error))
    return out


def _drive(guard: Guard, work: list[tuple[str, str, dict[str, object], str | None]]) -> list[Decision]:
    decisions = []
    for n, (thread_id, tool, arguments, error) in enumerate(work):
        decision = guard.check(thread_id, tool, arguments)
        if decision.action != "continue":
            guard.applied(decision)
        decisions.append(decision)
        after = guard.after_call(
            thread_id, tool, arguments, error_kind=error, result=None if error else {"n": n}
        )
        if after.action != "continue":
            guard.applied(after)
        decisions.append(after)
        if n % 50 == 0:
            assert guard.metrics()["intervention_count"] >= 0
    return decisions


@pytest.mark.parametrize("scope", ["thread", "global"])
def test_threads_sharing_one_guard_get_every_call_answered(
    stalled: StalledSidecar, scope: Literal["thread", "global"]
) -> None:
    workers, calls = 8, 300

    def make() -> Guard:
        return Guard(
            POLICY, capabilities=ALL_CAPABILITIES, scope=scope, sidecar=stalled.url,
            sidecar_timeout_ms=100,
        )  # fmt: skip

    guard = make()
    results: dict[int, list[Decision]] = {}
    errors: list[BaseException] = []
    start = threading.Barrier(workers)

    def work(worker: int) -> None:
        try:
            start.wait()
            results[worker] = _drive(guard, _workload(worker, calls))
        except BaseException as e:  # noqa: BLE001 - collected for the assertion
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert sorted(results) == list(range(workers))
    assert all(len(r) == 2 * calls for r in results.values())
    assert all(isinstance(d, Decision) for r in results.values() for d in r)
    interventions = sum(d.action != "continue" for r in results.values() for d in r)
    assert interventions > 0
    metrics = guard.metrics()
    assert metrics["intervention_count"] == interventions

    if scope == "thread":
        # Each worker has its own runs, so its decisions are exactly those of
        # the same calls made alone.
        alone = make()
        for w in range(workers):
            assert results[w] == _drive(alone, _workload(w, calls)), f"worker {w}"
        assert guard.metrics()["prevented_calls"] == alone.metrics()["prevented_calls"]


EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    from tarnwick_adapters import Guard

    url = sys.argv[1] if sys.argv[1] != "none" else None
    guard = Guard("policies: []", sidecar=url, sidecar_timeout_ms=int(sys.argv[2]),
                  sidecar_retry_after_s=0)

    def work(i):
        n = 0
        while True:
            guard.check(f"run-{i}", "search", {"q": n % 3})
            guard.after_call(f"run-{i}", "search", {"q": n % 3}, result=n)
            n += 1

    for i in range(4):
        threading.Thread(target=work, args=(i,), daemon=True).start()
    print("started", flush=True)
    sys.stdin.readline()
    print("exiting", flush=True)
    """
)


@pytest.mark.parametrize(
    ("sidecar", "timeout_ms"),
    [
        pytest.param("stalled", LONG_TIMEOUT_MS, id="threads waiting for the sidecar"),
        pytest.param("stalled", 5, id="threads timing out as the interpreter ends"),
        pytest.param("none", 500, id="threads in and out of the engine"),
    ],
)
def test_daemon_threads_in_check_at_interpreter_exit_do_not_hang_or_crash(
    stalled: StalledSidecar, sidecar: str, timeout_ms: int
) -> None:
    url = stalled.url if sidecar == "stalled" else "none"
    proc = subprocess.Popen(
        [sys.executable, "-c", EXIT_SCRIPT, url, str(timeout_ms)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout is not None
        assert proc.stdout.readline() == "started\n"
        if timeout_ms == LONG_TIMEOUT_MS:
            # Every worker is inside check(), waiting for an answer.
            assert _wait_for(lambda: stalled.open_connections() == 4)
        else:
            time.sleep(0.2)
        out, err = proc.communicate("exit\n", timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert (proc.returncode, err) == (0, "")
    assert out == "exiting\n"



def test_other_threads_run_while_a_guard_reads_a_large_call() -> None:
    """Large texts are read with the interpreter lock released (short calls
    keep it): another thread runs while the engine reads the call. Logical,
    not timed: the other thread notes the time now and then, and some note
    must fall well inside the check (a switch of the interpreter lock may
    hand it the other thread for 5 ms as the call enters and leaves)."""
    guard = Guard(POLICY, sidecar=None)
    text = json.dumps({"rows": [{"id": i, "text": f"row {i} " * 8} for i in range(150_000)]})
    notes: list[float] = []
    stop = threading.Event()

    def note_the_time() -> None:
        n = 0
        while not stop.is_set():
            n += 1
            if n % 1000 == 0:
                notes.append(time.perf_counter())

    thread = threading.Thread(target=note_the_time)
    thread.start()
    try:
        time.sleep(0.05)
        start = time.perf_counter()
        guard.check("big", "load", text)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
    assert end - start > 0.06, "the check was too quick to tell"
    assert any(start + 0.02 < t < end - 0.02 for t in notes)
