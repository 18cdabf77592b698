"""One orchestrator shared by many Python threads.

Calls from different threads are serialised: a call that finds the
orchestrator busy in another thread waits for its turn instead of failing.
Only a re-entrant call on the same thread is refused.
"""

from __future__ import annotations

import logging
import subprocess
import sys
import textwrap
import threading
import time
from collections.abc import Iterator

import pytest

import tarnwick
from conftest import NO_POLICY, Sidecar

LOGGER = "tarnwick_observation.detection"


class SlowHandler(logging.Handler):
    """A handler that lets other threads run while it writes, as file and
    stream handlers do."""

    def __init__(self) -> None:
        super().__init__(level=logging.INFO)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        time.sleep(0.002)
        self.messages.append(record.getMessage())


@pytest.fixture
def slow_handler() -> Iterator[SlowHandler]:
    logger = logging.getLogger(LOGGER)
    handler = SlowHandler()
    old_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)


def _hammer(orch: tarnwick.Orchestrator, threads: int, calls: int) -> tuple[list[object], list[BaseException]]:
    reports: list[object] = []
    errors: list[BaseException] = []
    lock = threading.Lock()

    def work(index: int) -> None:
        for step in range(calls):
            try:
                _, report = orch.process(f"t{index}", step, "search", '{"q": 1}')
                metrics = orch.get_metrics()
                orch.record_intervention_outcome(report, "applied")
                with lock:
                    reports.append(report)
                    assert metrics.intervention_count() >= 0
            except BaseException as e:  # noqa: BLE001 - collected for the assertion
                with lock:
                    errors.append(e)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return reports, errors


@pytest.mark.parametrize("mode", ["status", "notjson", "loop"])
def test_threads_sharing_an_orchestrator_never_fail_while_the_sidecar_logs(
    sidecar: Sidecar, slow_handler: SlowHandler, mode: str
) -> None:
    # Each mode switch makes the detector log (503 -> warning, recovery -> info).
    orch = tarnwick.Orchestrator(NO_POLICY)
    sidecar.answer("status")
    reports, errors = _hammer(orch, threads=6, calls=8)
    sidecar.answer(mode)
    more, more_errors = _hammer(orch, threads=6, calls=4)
    assert errors + more_errors == []
    assert len(reports) == 48 and len(more) == 24
    assert all(isinstance(r, tarnwick.DetectionReport) for r in reports + more)
    assert orch.get_metrics().intervention_count() == 72
    assert slow_handler.messages, "the sidecar failures were logged"


def test_threads_with_an_unreachable_sidecar_and_basic_logging(no_sidecar: None) -> None:
    script = textwrap.dedent(
        """
        import logging, threading, tarnwick
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        orch = tarnwick.Orchestrator("policies: []")
        errors = []
        def work(i):
            for step in range(40):
                try:
                    orch.process(f"t{i}", step, "search", "{}")
                except Exception as e:
                    errors.append(repr(e))
        ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        print("errors", len(errors), errors[:1])
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "errors 0 []"
    assert "Semantic sidecar unreachable" in out.stderr


def test_a_waiting_thread_proceeds_when_the_busy_call_raises() -> None:
    orch = tarnwick.Orchestrator(NO_POLICY)
    entered = threading.Event()
    release = threading.Event()
    results: list[object] = []

    class SlowStep:
        def __index__(self) -> int:
            entered.set()
            release.wait(10)
            raise ValueError("no step")

    def busy() -> None:
        with pytest.raises(ValueError, match="no step"):
            orch.process("a", SlowStep(), "search", "{}")  # type: ignore[arg-type]

    def waiter() -> None:
        results.append(orch.process("b", 1, "search", "{}"))

    first = threading.Thread(target=busy)
    first.start()
    assert entered.wait(10)
    second = threading.Thread(target=waiter)
    second.start()
    time.sleep(0.05)
    assert results == [], "the second call waits while the first holds the orchestrator"
    release.set()
    first.join(10)
    second.join(10)
    assert not second.is_alive()
    (result,) = results
    assert isinstance(result, tuple) and isinstance(result[1], tarnwick.DetectionReport)


def test_daemon_threads_waiting_at_interpreter_exit_do_not_hang_or_crash() -> None:
    script = textwrap.dedent(
        """
        import threading, time, tarnwick
        orch = tarnwick.Orchestrator("policies: []")
        class Slow:
            def __index__(self):
                time.sleep(0.2)
                return 1
        def work(i):
            while True:
                orch.process(f"t{i}", Slow(), "search", "{}")
        for i in range(4):
            threading.Thread(target=work, args=(i,), daemon=True).start()
        time.sleep(0.3)
        print("exiting", flush=True)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\n"
    assert out.stderr == ""
