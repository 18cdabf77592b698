"""The Guard under careless or hostile data: it never raises for data, never
merges different calls, keeps error kinds apart, stays bounded, and a forked
child gets a usable guard."""

from __future__ import annotations

import dataclasses
import datetime
import decimal
import enum
import json
import math
import multiprocessing
import pathlib
import sys
import threading
import uuid
from typing import Any

import pytest

from tarnwick_adapters import Guard

STOP_AT_3 = """
policies:
  - name: repeat
    when: {count: {exact_repeat: 3}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
  - name: failing
    when: {count: {error_pattern: 3}}
    do: {type: Abort, params: {reason: "the same error keeps coming back"}}
"""


class Colour(enum.Enum):
    RED = 1
    BLUE = 2


@dataclasses.dataclass
class Point:
    x: int
    y: int


class Opaque:
    def __init__(self, n: int) -> None:
        self.n = n

    def __repr__(self) -> str:
        return f"Opaque({self.n})"


class Unprintable:
    def __repr__(self) -> str:
        raise RuntimeError("no repr")

    def __str__(self) -> str:
        raise RuntimeError("no str")


# Three different values of a kind JSON cannot hold: three different calls.
DISTINCT = [
    ("dates", [datetime.date(2026, 12, d) for d in (1, 2, 3)]),
    ("datetimes", [datetime.datetime(2026, 12, 1, h) for h in (1, 2, 3)]),
    ("bytes", [b"\x00\x01", b"\x00\x02", b"\xff"]),
    ("decimals", [decimal.Decimal("1.10"), decimal.Decimal("1.1"), decimal.Decimal("2")]),
    ("sets", [{1, 2}, {1, 3}, frozenset({2, 3})]),
    ("NaN and infinities", [math.nan, math.inf, -math.inf]),
    ("huge integers", [2**64, 2**64 + 1, 10**5000]),
    ("enums", [Colour.RED, Colour.BLUE, "RED"]),
    ("dataclasses", [Point(1, 2), Point(2, 1), Point(1, 3)]),
    ("objects", [Opaque(1), Opaque(2), Opaque(3)]),
    ("uuids and paths", [uuid.UUID(int=1), pathlib.PurePosixPath("/a"), pathlib.PurePosixPath("/b")]),
    ("tuple keys", [{(1, 2): "a"}, {(2, 1): "a"}, {(1, 2): "b"}]),
]


@pytest.mark.parametrize(("name", "values"), DISTINCT, ids=[d[0] for d in DISTINCT])
def test_values_json_cannot_hold_keep_calls_apart(name: str, values: list[Any]) -> None:
    guard = Guard(STOP_AT_3, sidecar=None)
    counts = [guard.check("t", "tool", {"v": v}).detections[0].count for v in values]
    assert counts == [1, 1, 1], name
    # ...and the same value again is the same call.
    assert guard.check("t", "tool", {"v": values[0]}).detections[0].count == 2


def deep(n: int) -> Any:
    value: Any = "leaf"
    for _ in range(n):
        value = [value]
    return value


def cyclic() -> Any:
    a: list[Any] = [1]
    a.append(a)
    return a


HOSTILE = [
    ("lone surrogates", {"text": "caf\ud800e", "\udfff": 1}),
    ("deep", deep(5000)),
    ("cycle", cyclic()),
    ("huge integer", 10**100000),
    ("unprintable", Unprintable()),
    ("surrogate text result", "half \udc80 a pair"),
    ("JSON text with a surrogate", '{"a": "\ud800"}'),
]


@pytest.mark.parametrize(("name", "value"), HOSTILE, ids=[h[0] for h in HOSTILE])
def test_check_and_after_call_never_raise_for_data(name: str, value: Any) -> None:
    guard = Guard(STOP_AT_3, sidecar=None)
    for _ in range(3):
        guard.check("t", "tool", value)
        guard.after_call("t", "tool", value, result=value)
        guard.after_call("t", "tool", value, error=BrokenError(), error_kind="k\ud800")
    guard.check("t\ud800", "tool\udfff", {"a": 1})


class BrokenError(Exception):
    def __str__(self) -> str:
        raise RuntimeError("cannot print")


def test_misuse_still_raises() -> None:
    guard = Guard(STOP_AT_3, sidecar=None)
    with pytest.raises(TypeError):
        guard.check(1, "tool", {})  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        guard.after_call("t", "tool", {}, error=42)  # type: ignore[arg-type]


def test_error_kinds_stay_apart_however_many_there_are() -> None:
    guard = Guard(STOP_AT_3, sidecar=None)
    for k in range(300):
        guard.after_call("noise", "tool", {"k": k}, error=f"kind {k}", error_kind=f"kind-{k}")
    # Three unrelated failures after 300 kinds are three runs of one.
    actions = [
        guard.after_call("t", tool, {}, error="x", error_kind=kind).action
        for tool, kind in [("fetch", "kind-297"), ("read", "kind-298"), ("poll", "kind-299")]
    ]
    assert actions == ["continue"] * 3
    last = guard.after_call("t", "poll", {}, error="x", error_kind="kind-299")
    assert last.detections[0].error_kind == "kind-299"


def test_metric_events_are_a_bounded_ring_with_exact_counters() -> None:
    guard = Guard(STOP_AT_3, sidecar=None, metrics_events=50)
    for i in range(400):
        d = guard.check(f"t{i % 7}", "tool", {"q": 1})
        guard.applied(d)
    document = guard.metrics()
    stopped = sum(1 for i in range(400) if i // 7 >= 2)
    assert document["intervention_count"] == stopped
    assert document["prevented_calls"] == stopped
    assert len(document["events"]) == 50


def _child_uses_guard(guard: Guard, out: Any) -> None:
    guard.check("child", "tool", {"q": 1})
    out.put((guard.check("child", "tool", {"q": 1}).detections[0].count, len(guard.metrics_json())))


@pytest.mark.skipif(sys.platform != "linux", reason="fork start method")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_gets_a_usable_guard_while_threads_are_inside() -> None:
    guard = Guard(STOP_AT_3, sidecar=None)
    for i in range(200):
        guard.applied(guard.check("parent", "tool", {"q": i % 3}))
    stop = threading.Event()

    def busy() -> None:
        while not stop.is_set():
            guard.metrics_json()
            guard.check("parent", "tool", {"q": 1})

    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        ctx = multiprocessing.get_context("fork")
        for _ in range(5):
            out = ctx.Queue()
            child = ctx.Process(target=_child_uses_guard, args=(guard, out))
            child.start()
            child.join(timeout=30)
            assert child.exitcode == 0, "the child hung or failed"
            count, size = out.get(timeout=5)
            assert count == 2 and size > 0
    finally:
        stop.set()
        for t in threads:
            t.join()
    json.loads(guard.metrics_json())  # the parent goes on
