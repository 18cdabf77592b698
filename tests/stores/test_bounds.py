"""What a store holds is bounded: idle threads expire, at most max_threads
are kept, and a thread's state stops growing at its window."""

from __future__ import annotations

import time

from conftest import POLICY

from tarnwick_adapters import Guard


def count(guard: Guard, thread: str) -> int | None:
    return guard.check(thread, "search", {"q": "weather"}).detections[0].count


def test_idle_threads_expire(store_url: str) -> None:
    guard = Guard(POLICY, sidecar=None, store=store_url, thread_ttl_s=0.4)
    assert [count(guard, "idle") for _ in range(2)] == [1, 2]
    assert guard._shared is not None and guard._shared.store.thread_count() == 1
    time.sleep(0.6)
    assert guard._shared.store.thread_count() == 0
    other = Guard(POLICY, sidecar=None, store=store_url, thread_ttl_s=0.4)
    assert count(other, "idle") == 1
    assert count(guard, "idle") == 2  # the process's own copy is not used


def test_max_threads_holds_for_the_whole_store(store_url: str) -> None:
    guards = [Guard(POLICY, sidecar=None, store=store_url, max_threads=3) for _ in range(2)]
    for n in range(5):
        count(guards[n % 2], f"t{n}")
        time.sleep(0.01)  # distinct last-use times
    store = guards[0]._shared.store  # type: ignore[union-attr]
    assert store.thread_count() == 3
    fresh = Guard(POLICY, sidecar=None, store=store_url, max_threads=3)
    assert count(fresh, "t4") == 2  # kept
    assert count(fresh, "t0") == 1  # the least recently used went first


def test_a_thread_is_stored_as_the_engine_bounds_it(store_url: str) -> None:
    # A stored thread is exactly the engine's bytes, which hold at most
    # `window` distinct calls and a fixed number of values seen: over
    # thousands of distinct calls they stay under a few pages.
    guard = Guard(POLICY, sidecar=None, store=store_url, window=50)
    store = guard._shared.store  # type: ignore[union-attr]
    largest = 0
    for n in range(3000):
        guard.check("big", "search", {"q": f"query {n}", "doc_id": f"doc-{n:08x}{n:08x}"})
        guard.after_call("big", "search", {"q": f"query {n}"}, result={"id": f"res-{n:012x}", "text": "x" * 200})
        if n % 500 == 499:
            stored = store.stored_bytes("big")
            assert stored == len(guard._engine.export_thread("big") or b"")
            largest = max(largest, stored)
    assert 0 < largest < 24_000
