#!/usr/bin/env python3
"""Times Guard with its thread state in SQLite and in Redis against the
memory store, side by side in one run.

  per_call    Guard.check latency (p50, p95) on 64 threads of realistic
              calls, for the memory store, an SQLite file and a Redis
              server on loopback: the added cost per call and the ratio
  processes   PROCESSES processes x SECONDS s against 1 process x SECONDS s
              on one Redis and one SQLite file (check + after_call on 64
              shared threads): errors (store failures, calls judged
              offline) and calls per second
  bytes       the stored bytes of a thread after 100 calls of a realistic
              run, and the engine's memory for it

Starts its own redis-server on a free port (Debian's package) and keeps the
SQLite file in a temporary folder. With the wheel and its redis extra
installed:

    .venv/bin/python bench/store_bench.py [--seconds 10] [--processes 8]

Prints one figure per line.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import random
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from typing import Any

from tarnwick_adapters import Guard

POLICY = """
policies:
  - name: stop-loop
    priority: 100
    when: {count: {exact_repeat: 5}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
  - name: slow-down
    priority: 50
    when: {count: {exact_repeat: 3}}
    do: {type: Backoff, params: {base_ms: 1}}
  - name: tool-keeps-failing
    priority: 80
    when: {count: {error_pattern: 3}}
    do: {type: Abort, params: {reason: "the tool keeps failing"}}
"""
THREADS = 64


def calls(seed: int) -> list[tuple[str, str, dict[str, Any], dict[str, Any]]]:
    """A seeded run: (thread, tool, arguments, result) with some repeats."""
    rng = random.Random(seed)
    tools = ["search", "read_file", "list_items", "fetch", "get_status"]
    out = []
    for n in range(20000):
        tool = rng.choice(tools)
        arg = rng.randrange(40) if rng.random() < 0.7 else n
        args = {"q": f"{tool} subject {arg}", "request_id": f"{rng.getrandbits(64):016x}", "limit": 20}
        result = {"items": [f"item-{arg}-{i}" for i in range(3)], "took": rng.random()}
        out.append((f"conversation-{rng.randrange(THREADS)}", tool, args, result))
    return out


def guard(store: str | None) -> Guard:
    return Guard(POLICY, sidecar=None, store=store, max_threads=4096)


def per_call(store: str | None, run: list[Any]) -> list[float]:
    g = guard(store)
    for thread, tool, args, _ in run[:500]:  # warm up
        g.check(thread, tool, args)
    times = []
    for thread, tool, args, result in run[500:5500]:
        t0 = time.perf_counter()
        g.check(thread, tool, args)
        times.append(time.perf_counter() - t0)
        g.after_call(thread, tool, args, result=result)
    return times


def worker(store: str, seed: int, seconds: float, start_at: float, out: Any) -> None:
    g = guard(store)
    run = calls(seed)
    time.sleep(max(0.0, start_at - time.time()))
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        thread, tool, args, result = run[n % len(run)]
        g.check(thread, tool, args)
        g.after_call(thread, tool, args, result=result)
        n += 1
    status = g.metrics()["store"]
    out.put((n, status["failures"] + status["offline_calls"]))


def processes(store: str, count: int, seconds: float) -> tuple[float, int]:
    """Calls (check + after_call pairs) per second of `count` processes."""
    ctx = multiprocessing.get_context("spawn")
    out = ctx.Queue()
    start_at = time.time() + 3.0
    procs = [ctx.Process(target=worker, args=(store, 100 + n, seconds, start_at, out)) for n in range(count)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 120) for _ in procs]
    for p in procs:
        p.join()
    return sum(r[0] for r in results) / seconds, sum(r[1] for r in results)


def start_redis(workdir: str) -> tuple[subprocess.Popen[bytes], str]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(
        ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir],
        stdout=subprocess.DEVNULL,
    )  # fmt: skip
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            break
        except OSError:
            time.sleep(0.02)
    return proc, f"redis://127.0.0.1:{port}/0"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--processes", type=int, default=8)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        redis_proc, redis_url = start_redis(tmp)
        try:
            stores = {"memory": None, "sqlite": f"sqlite://{tmp}/percall.db", "redis": redis_url}
            run = calls(1)
            p50: dict[str, float] = {}
            for name, store in stores.items():
                times = per_call(store, run)
                p50[name] = statistics.median(times) * 1e3
                p95 = statistics.quantiles(times, n=20)[18] * 1e3
                print(f"per_call {name:6s} check p50 {p50[name]:.3f} ms  p95 {p95:.3f} ms")
            for name in ("sqlite", "redis"):
                added = p50[name] - p50["memory"]
                print(f"per_call {name:6s} added p50 {added:.3f} ms  ratio to memory {p50[name] / p50['memory']:.1f}x")

            for name, store in (("sqlite", f"sqlite://{tmp}/shared.db"), ("redis", redis_url)):
                one, errors_one = processes(store, 1, options.seconds)
                many, errors_many = processes(store, options.processes, options.seconds)
                print(
                    f"processes {name:6s} 1 x {options.seconds:g}s {one:.0f} calls/s ({errors_one} errors)  "
                    f"{options.processes} x {options.seconds:g}s {many:.0f} calls/s ({errors_many} errors)  "
                    f"ratio {many / one:.2f}"
                )

            for name, store in stores.items():
                g = guard(store)
                for _, tool, args, result in run[:100]:
                    g.check("one", tool, args)
                    g.after_call("one", tool, args, result=result)
                state = g._engine.export_thread("one") or b""
                stored = g._shared.store.stored_bytes("one") if g._shared else len(state)
                print(f"bytes {name:6s} stored {stored} B per thread after 100 calls, "
                      f"in memory {g._engine.thread_footprint('one')} B")  # fmt: skip
        finally:
            os.kill(redis_proc.pid, signal.SIGTERM)
            redis_proc.wait()


if __name__ == "__main__":
    main()
