"""Whole guard lifecycles leak nothing: guards created, used through every
operation and failure path, and freed over and over leave no objects,
references, traced memory or resident memory behind."""

from __future__ import annotations

import asyncio
import gc
import logging
import socket
import sys
import tracemalloc
from collections.abc import Iterator
from typing import Any

import pytest

import tarnwick_adapters
from tarnwick_adapters import (
    Decision,
    Detection,
    Guard,
    PolicyError,
    ToolCallBlocked,
    _native,
)

CYCLES = 2_000
POLICY = """
policies:
  - {name: stop, priority: 40, when: {count: {exact_repeat: 4}}, do: {type: Abort, params: {reason: loop}}}
  - {name: nudge, priority: 30, when: {count: {exact_repeat: 3}}, do: {type: InjectPrompt, params: {content: again, position: AfterTool}}}
  - {name: pause, priority: 20, when: {count: {exact_repeat: 2}}, do: {type: Retry, params: {delay_ms: 0}}}
  - {name: failing, priority: 50, when: {count: {error_pattern: 3}}, do: {type: ReplaceTool, params: {original: fetch, replacement: cached}}}
"""
BAD_POLICIES = ["not: [valid", "policies: [{name: x, when: {}, do: {type: retry}}]", ""]


class Unserialisable:
    pass


@pytest.fixture
def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture
def quiet_loggers() -> Iterator[logging.Logger]:
    # The sidecar warnings are dropped (captured records would be the only
    # thing that grows); the guard's own logger takes INFO records and a
    # filter drops them once made, so the logging path runs.
    detection = logging.getLogger("tarnwick_observation.detection")
    detection.disabled = True
    guard_logger = logging.getLogger("tarnwick_adapters.test_guard_leaks")
    guard_logger.setLevel(logging.INFO)
    made: list[int] = [0]

    def drop(record: logging.LogRecord) -> bool:
        made[0] += 1
        return False

    guard_logger.addFilter(drop)
    try:
        yield guard_logger
    finally:
        detection.disabled = False
        guard_logger.removeFilter(drop)
        guard_logger.setLevel(logging.NOTSET)
    assert made[0] > 0, "the guard logged its interventions"


def _rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def _refcounts() -> list[int]:
    # Each live instance holds a reference to its class (the native ones are
    # heap types); the rest are referenced from their modules. A leaked
    # object or a reference left on a shared one shows up here.
    objects = (
        tarnwick_adapters,
        _native,
        _native.Engine,
        _native.Ticket,
        Guard,
        Decision,
        Detection,
        PolicyError,
        ToolCallBlocked,
    )
    return [sys.getrefcount(o) for o in objects]


def _singleton_refcounts() -> list[int]:
    # Referenced from everywhere, so their counts drift by a few; a reference
    # leaked per call would add thousands.
    return [sys.getrefcount(o) for o in (None, True, False)]


def _failures(guard: Guard, decision: Decision) -> None:
    for policy in BAD_POLICIES:
        with pytest.raises(PolicyError):
            Guard(policy, sidecar=None)
    settings: dict[str, Any]
    for settings in (
        {"capabilities": {"teleport"}},
        {"scope": "galaxy"},
        {"window": 0},
        {"inference": "guess"},
        {"sidecar": "https://example.com"},
        {"sidecar_retry_after_s": float("nan")},
    ):
        with pytest.raises(ValueError):
            Guard(POLICY, **settings)
    for settings in ({"window": "10"}, {"exempt_tools": "poll"}, {"volatile_fields": {"t": [1]}}):
        with pytest.raises(TypeError):
            Guard(POLICY, **settings)
    with pytest.raises(TypeError):
        guard.check("run", 5, {})  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        guard.check("run", "search", {}, step=-1)
    # Texts that are not valid Unicode are data, never a reason to raise.
    guard.check("\ud800", "search", {})
    guard.after_call("run", "search", {}, error="\udfff")
    with pytest.raises(TypeError):
        guard.after_call("run", "search", {}, error=42)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        guard.applied("decision")  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        guard.applied(decision, "maybe")
    with pytest.raises(TypeError):
        _native.Ticket()
    with pytest.raises(TypeError):
        guard._engine.applied(None, 0)


def _cycle(i: int, kept: list[object], loop: asyncio.AbstractEventLoop, sidecar: str | None,
           logger: logging.Logger) -> None:  # fmt: skip
    guard = Guard(
        POLICY,
        capabilities={"retry", "abort", "inject_prompt", "replace_tool"} if i % 2 else {"abort"},
        scope="global" if i % 3 == 0 else "thread",
        window=8,
        max_threads=2,
        volatile_fields={"*": ["request_id"], "fetch": ["meta.trace"]},
        exempt_tools=["poll"],
        inference=("shape", "sole_difference", "off")[i % 3],
        sidecar=sidecar,
        sidecar_timeout_ms=50,
        logger=logger,
    )
    decision = guard.check(f"run-{i}", "search", {"q": "x", "request_id": i})
    for step in range(5):
        thread = f"run-{i}-{step % 3}"  # more ids than max_threads
        arguments: object = (Unserialisable(), '{"q": "x"}', None, {"q": ["x", 1.5]})[step % 4]
        decision = guard.check(thread, "search", arguments)
        guard.applied(decision, ("applied", "unsupported", "rejected", "failed")[step % 4])
        guard.after_call(thread, "search", arguments, result={"hits": [step, "a"]})
        guard.after_call(thread, "fetch", {"u": 1}, error=TimeoutError("slow"))
        guard.after_call(thread, "fetch", {"u": 1}, error="gone", error_kind="Http404")
    for _ in range(4):
        try:
            guard.before_call("same", "fetch", {"u": 2, "meta": {"trace": i}})
        except ToolCallBlocked as blocked:
            decision = blocked.decision
    for n in range(3):
        loop.run_until_complete(guard.abefore_call("async", "poll", {"n": 1}))
        loop.run_until_complete(guard.aafter_call("async", "poll", {"n": 1}, result=f"r{n}"))
    guard.metrics()
    guard.metrics_json()
    guard.reset("same")
    guard.reset("never seen")
    _failures(guard, decision)
    # Decisions outlive their guard; keep the last few past its end.
    kept[:] = [decision, decision.detections, guard.check("last", "search", "{}")]
    del guard


def test_repeated_guard_lifecycles_leave_nothing_behind(
    closed_port: int, quiet_loggers: logging.Logger
) -> None:
    loop = asyncio.new_event_loop()
    sidecars = [None, f"http://127.0.0.1:{closed_port}"]
    kept: list[object] = []
    try:
        for i in range(200):  # warm every path and every cache
            _cycle(i, kept, loop, sidecars[i % 2], quiet_loggers)
        kept.clear()
        gc.collect()
        tracemalloc.start()
        try:
            refs_before = _refcounts()
            singletons_before = _singleton_refcounts()
            objects_before = len(gc.get_objects())
            traced_before, _ = tracemalloc.get_traced_memory()
            rss_before = _rss_bytes()

            for i in range(CYCLES):
                _cycle(i, kept, loop, sidecars[i % 2], quiet_loggers)
            kept.clear()

            gc.collect()
            refs_after = _refcounts()
            singletons_after = _singleton_refcounts()
            objects_after = len(gc.get_objects())
            traced_after, _ = tracemalloc.get_traced_memory()
            rss_after = _rss_bytes()
        finally:
            tracemalloc.stop()
    finally:
        loop.close()

    assert refs_after == refs_before
    for before, after in zip(singletons_before, singletons_after):
        assert abs(after - before) < CYCLES // 10, (singletons_before, singletons_after)
    assert objects_after - objects_before < 50
    assert traced_after - traced_before < 128 * 1024
    # Native allocations are not traced; a leak of even a few hundred bytes
    # per cycle would add megabytes here.
    assert rss_after - rss_before < 8 * 1024 * 1024, (rss_before, rss_after)


def test_a_long_lived_guard_stays_bounded() -> None:
    # Ever new runs, ten calls each, through one guard: the windows and the
    # remembered runs are bounded, so resident memory levels off.
    guard = Guard(POLICY, window=20, max_threads=50, sidecar=None)

    def calls(start: int, count: int) -> None:
        for n in range(start, start + count):
            thread = f"run-{n // 10}"
            guard.check(thread, "search", {"q": f"distinct {n}"})
            guard.after_call(thread, "search", {"q": f"distinct {n}"}, result={"n": n})

    calls(0, 20_000)
    gc.collect()
    rss_before = _rss_bytes()
    calls(20_000, 100_000)
    gc.collect()
    rss_after = _rss_bytes()
    assert rss_after - rss_before < 4 * 1024 * 1024, (rss_before, rss_after)
