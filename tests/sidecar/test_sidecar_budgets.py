"""What one call may cost the sidecar: bytes held per call and in all, work done per call.

Memory is measured with tracemalloc around a real `Detector`; work as the
number of Python function calls one judgement makes (a count, not a time,
so it does not depend on the machine's load). Times under load are
measured by `bench/sidecar_service_bench.py hostile`.
"""

from __future__ import annotations

import inspect
import json
import sys
import tracemalloc
from collections.abc import Callable
from types import FrameType
from typing import Any

import pytest
from sidecar_process import Sidecar

from tarnwick_sidecar import Detector, Settings, normalize

CYRILLIC = [chr(c) for c in range(0x430, 0x450)]
PAIRS = [a + b for a in CYRILLIC for b in CYRILLIC]  # 1024 two-letter strings
PAD = "".join(CYRILLIC[:10])


def _word(n: int) -> str:
    """A distinct 18-letter word for each `n` below 2**40 (two bytes a letter in memory)."""
    return PAIRS[n & 1023] + PAIRS[(n >> 10) & 1023] + PAIRS[(n >> 20) & 1023] + PAIRS[(n >> 30) & 1023] + PAD


def hostile_arguments(seed: int, texts: int = 140) -> str:
    """Texts of 200 distinct words; 140 of them (about 1 MiB) are what the word caps used to let through."""
    base = seed * 140 * 200
    fields = {f"f{i}": " ".join(_word(base + i * 200 + j) for j in range(200)) for i in range(texts)}
    return json.dumps(fields, ensure_ascii=False)


def _intern_line() -> int:
    lines, start = inspect.getsourcelines(normalize._fold_word)
    return start + next(i for i, line in enumerate(lines) if "sys.intern(" in line)


def _held_by(action: Callable[[], object]) -> int:
    """Bytes allocated by `action` and still held after it. The interpreter's
    table of interned strings is left out: it grows in steps that depend on
    everything the process has interned before (importing numpy is enough
    to move a step into the measured window), never shrinks, and is not held
    by the detector."""
    interning = tracemalloc.Filter(False, normalize.__file__, _intern_line())
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot().filter_traces([interning])
        action()
        after = tracemalloc.take_snapshot().filter_traces([interning])
        return sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    finally:
        tracemalloc.stop()


def test_one_hostile_call_holds_at_most_its_budget() -> None:
    settings = Settings(max_call_bytes=8192)
    detector = Detector(settings)
    detector.analyze("earlier", "t", hostile_arguments(1))  # the first call also fills caches and free lists
    arguments = hostile_arguments(0)
    assert len(arguments.encode()) < 1 << 20
    before = detector.held_bytes
    held = _held_by(lambda: detector.analyze("s", "t", arguments))
    # The call itself, plus the session's and the window's own structures.
    assert held <= settings.max_call_bytes + 4096, held
    # The estimate charged against the store's budget is not below what is held.
    assert detector.held_bytes - before >= 0.8 * held


def test_the_store_keeps_to_its_byte_budget_dropping_least_recently_used_sessions() -> None:
    budget = 256 * 1024
    detector = Detector(Settings(max_store_bytes=budget))
    small = '{"query": "python packaging tutorial"}'
    hostile = [hostile_arguments(n + 1, texts=10) for n in range(60)]

    def fill() -> None:
        detector.analyze("kept", "web_search", small)
        detector.analyze("dropped", "web_search", small)
        for n, arguments in enumerate(hostile):
            detector.analyze(f"hostile-{n}", "write_file", arguments)
            detector.analyze("kept", "read_file", json.dumps({"path": f"src/{n}.py"}))

    held = _held_by(fill)
    assert held <= budget * 1.25, held
    assert detector.held_bytes <= budget
    assert detector.sessions < 60
    reworded = '{"query": "Tutorial: Python packaging"}'
    assert detector.analyze("kept", "web_search", reworded).loop_detected is True
    assert detector.analyze("dropped", "web_search", reworded).loop_detected is False


def _python_calls(action: Callable[[], object]) -> int:
    calls = 0

    def count(frame: FrameType, event: str, arg: Any) -> None:
        nonlocal calls
        if event == "call":
            calls += 1

    sys.setprofile(count)
    try:
        action()
    finally:
        sys.setprofile(None)
    return calls


PROSE = " ".join(f"word{i % 97} and, then more" for i in range(50_000))

HEAVY = {
    "46k members": json.dumps({f"k{i}": "v" for i in range(46_000)}),
    "8k members of two words": json.dumps({f"k{i}": "two words" for i in range(8000)}),
    "100k numbers": json.dumps(list(range(100_000))),
    "1 MiB of prose in JSON": json.dumps({"text": PROSE}),
    "1 MiB of prose, not JSON": PROSE,
    "200 texts of 200 words": hostile_arguments(7)[: 200 * 4000],
}


@pytest.mark.parametrize("arguments", HEAVY.values(), ids=HEAVY.keys())
def test_work_per_call_is_bounded_whatever_the_arguments(arguments: str) -> None:
    detector = Detector(Settings())
    for n in range(3):  # the later calls are compared with a window of earlier ones
        calls = _python_calls(lambda: detector.analyze("s", "t", arguments + " " * n))
        assert calls <= 15_000, calls


def test_a_huge_call_is_compared_as_a_whole() -> None:
    detector = Detector(Settings())
    members = {f"k{i}": f"value {i}" for i in range(1000)}
    assert detector.analyze("s", "t", json.dumps(members)).loop_detected is False
    # Reordered members are the same call; any other change makes another call.
    again = detector.analyze("s", "t", json.dumps(dict(reversed(members.items()))))
    assert again.exact_repeat is True
    members["k999"] = "Value 999"
    assert detector.analyze("s", "t", json.dumps(members)).loop_detected is False


def test_the_server_reports_what_it_holds_within_its_budget(start_sidecar: Callable[..., Sidecar]) -> None:
    sidecar = start_sidecar("--max-store-mib", "1")
    for n in range(12):
        sidecar.analyze(f"s{n}", "write_file", hostile_arguments(n, texts=10))
    _, metrics = sidecar.get("/metrics")
    held = next(float(line.split()[1]) for line in metrics.splitlines() if line.startswith("tarnwick_sidecar_held_bytes "))
    assert 0 < held <= 1 << 20
