#!/usr/bin/env python3
"""Times tarnwick_adapters.Guard against tarnwick.Orchestrator, and what a
stalled sidecar costs everything else in the process.

On one seeded trace (trace_gen.py), side by side in one run:

  per_call    Guard.check without a sidecar against Orchestrator.process
              (which asks 127.0.0.1:8081 on every call; nothing listens);
              also the guard with the orchestrator's window settings,
              asking the closed port on every call, fed dicts, its native
              engine call without the Python layer, and one failed loopback
              connect from Python (what asking a closed port costs)
  skip        the guard with its sidecar on a closed port and the default
              sidecar_retry_after_s, on the calls after the first failure,
              against no sidecar at all
  threads     8 threads sharing one guard for THREAD_SECONDS against 1
              thread: errors and calls per second (check + after_call),
              per wall and per CPU second, alternated THREAD_ROUNDS times
  isolation   a run that makes 1 MB calls in another thread (60 of them
              remembered first) against a run of small calls: the big call's time
              and the small check's median and p99, against the small check
              alone
  memory      one thread fed 100,000 calls whose large results (about 10 kB,
              new ids and timestamps every time) the guard reads for the
              values it has seen: the thread's state in bytes after 10^3,
              10^4 and 10^5 calls, and the process's peak RSS
  stall       a sidecar that accepts and never answers (stalled_sidecar.py,
              its own process): another thread's busy-loop ticks per second
              and an asyncio heartbeat's worst stall while calls wait, for
              Guard.check / Guard.abefore_call and for Orchestrator.process
              (directly and through asyncio.to_thread)

Needs the port 8081 to itself (the orchestrator's stalled sidecar binds it),
so run it in a private network namespace, with the wheel installed:

    unshare -n bash -c 'ip link set lo up; .venv/bin/python bench/guard_bench.py'

Prints one figure per line; ratios come from the same run.
"""

import argparse
import asyncio
import json
import logging
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "adapters"))

import trace_gen  # noqa: E402
from stalled_sidecar import StalledSidecar  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick_adapters import Guard  # noqa: E402

ORCHESTRATOR_SIDECAR = ("127.0.0.1", 8081)
with open(os.path.join(HERE, "policy.yaml"), encoding="utf-8") as _f:
    POLICY = _f.read()


def port_closed(address):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(address) != 0


def free_closed_port():
    """A port nothing listens on (bound once and released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(call, trace):
    """Nanoseconds of each call(c) over the trace."""
    clock = time.perf_counter_ns
    times = []
    for c in trace:
        t0 = clock()
        call(c)
        times.append(clock() - t0)
    return times


def us(samples):
    return statistics.median(samples) / 1e3


# -- per call ---------------------------------------------------------------


def failed_connect():
    """What asking a closed sidecar port costs at least (from Python)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.connect(ORCHESTRATOR_SIDECAR)
    except OSError:
        pass
    finally:
        s.close()


def per_call(trace, rounds):
    dicts = [json.loads(c["arguments"]) for c in trace]
    index = {id(c): n for n, c in enumerate(trace)}
    variants = {
        "orchestrator": lambda: tarnwick.Orchestrator(POLICY).process,
        "guard": lambda: Guard(POLICY, sidecar=None).check,
        "guard_from_dicts": lambda: Guard(POLICY, sidecar=None).check,
        "guard_orchestrator_settings": lambda: Guard(
            POLICY, sidecar=None, scope="global", inference="sole_difference").check,
        "guard_asking_closed_port": lambda: Guard(
            POLICY, sidecar="http://%s:%d" % ORCHESTRATOR_SIDECAR,
            sidecar_retry_after_s=0).check,
        "guard_native_only": lambda: Guard(POLICY, sidecar=None)._engine.check,
        "failed_connect": lambda: failed_connect,
    }
    calls = {
        "orchestrator": lambda f: lambda c: f(c["thread_id"], c["step"], c["tool_name"],
                                              c["arguments"]),
        "guard": lambda f: lambda c: f(c["thread_id"], c["tool_name"], c["arguments"],
                                       step=c["step"]),
        "guard_from_dicts": lambda f: lambda c: f(c["thread_id"], c["tool_name"],
                                                  dicts[index[id(c)]], step=c["step"]),
        "guard_orchestrator_settings": lambda f: lambda c: f(
            c["thread_id"], c["tool_name"], c["arguments"], step=c["step"]),
        "guard_asking_closed_port": lambda f: lambda c: f(
            c["thread_id"], c["tool_name"], c["arguments"], step=c["step"]),
        "guard_native_only": lambda f: lambda c: f(c["thread_id"], c["tool_name"],
                                                   c["arguments"], c["step"]),
        "failed_connect": lambda f: lambda c: f(),
    }
    samples = {name: [] for name in variants}
    cpu = {name: 0.0 for name in variants}
    for _ in range(rounds):
        # Interleaved, so that every variant sees the same machine load.
        for name, make in variants.items():
            call = calls[name](make())
            cpu0 = time.process_time()
            samples[name] += timed(call, trace)
            cpu[name] += time.process_time() - cpu0
    median = {name: us(s) for name, s in samples.items()}
    # CPU time per call (timing included) is what a loaded machine's waiting
    # for a core leaves out of the picture.
    cpu_us = {name: 1e6 * t / len(samples[name]) for name, t in cpu.items()}

    def line(label, name):
        print("per_call median_us %s: %.2f (cpu %.2f)" % (label, median[name], cpu_us[name]))

    def ratio(label, a, b, target=""):
        print("per_call ratio %s: %.2f, cpu %.2f%s"
              % (label, median[a] / median[b], cpu_us[a] / cpu_us[b], target))

    line("orchestrator.process", "orchestrator")
    line("guard.check (sidecar=None)", "guard")
    ratio("guard/orchestrator", "guard", "orchestrator", " (target <= 1.5)")
    line("guard.check from dicts", "guard_from_dicts")
    line("guard.check, global window + sole_difference", "guard_orchestrator_settings")
    line("guard.check asking the closed port every call", "guard_asking_closed_port")
    ratio("guard asking the closed port/orchestrator", "guard_asking_closed_port", "orchestrator")
    line("native engine call alone", "guard_native_only")
    line("one failed loopback connect from Python", "failed_connect")


# -- calls that skip the sidecar ----------------------------------------------


def skipped_calls(trace, rounds):
    url = "http://127.0.0.1:%d" % free_closed_port()
    names = ("none", "skip", "every")
    per_round = {name: [] for name in names}
    samples = {name: [] for name in names}
    cpu = {name: 0.0 for name in names}
    for r in range(rounds):
        guards = {
            "none": Guard(POLICY, sidecar=None),
            "skip": Guard(POLICY, sidecar=url),
            "every": Guard(POLICY, sidecar=url, sidecar_retry_after_s=0),
        }
        # The first call finds the port closed; the skip starts from there.
        guards["skip"].check("warm-up", "search", "{}")
        order = list(guards.items())
        if r % 2:
            order.reverse()  # neither goes first every time
        for name, guard in order:
            cpu0 = time.process_time()
            t = timed(lambda c: guard.check(c["thread_id"], c["tool_name"], c["arguments"],
                                            step=c["step"]), trace)
            cpu[name] += time.process_time() - cpu0
            samples[name] += t
            per_round[name].append(us(t))
    median = {name: us(samples[name]) for name in names}
    cpu_us = {name: 1e6 * cpu[name] / len(samples[name]) for name in names}
    spread = max(per_round["none"]) / min(per_round["none"]) - 1
    print("skip median_us sidecar=None: %.2f (cpu %.2f)" % (median["none"], cpu_us["none"]))
    print("skip median_us closed port, default retry-after, skipped calls: %.2f (cpu %.2f)"
          % (median["skip"], cpu_us["skip"]))
    print("skip ratio skipped/None: %.3f, cpu %.3f (target: equal within noise; the"
          " sidecar=None medians of single rounds vary by %.1f %%)"
          % (median["skip"] / median["none"], cpu_us["skip"] / cpu_us["none"], 100 * spread))
    print("skip per-round ratios skipped/None: %s"
          % " ".join("%.3f" % (a / b) for a, b in zip(per_round["skip"], per_round["none"])))
    print("skip median_us closed port asked on every call (retry-after 0): %.2f (cpu %.2f)"
          % (median["every"], cpu_us["every"]))


# -- threads ----------------------------------------------------------------


def hammer(guard, trace, threads, seconds):
    counts = [0] * threads
    errors = []
    stop = threading.Event()
    start = threading.Barrier(threads + 1)

    def work(k):
        start.wait()
        n = 0
        try:
            while not stop.is_set():
                c = trace[n % len(trace)]
                tid = "w%d-%s" % (k, c["thread_id"])
                guard.check(tid, c["tool_name"], c["arguments"])
                guard.after_call(tid, c["tool_name"], c["arguments"], result={"n": n})
                n += 1
        except BaseException as e:  # noqa: BLE001 - counted and reported
            errors.append(e)
        counts[k] = n

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0, cpu0 = time.perf_counter(), time.process_time()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    elapsed, cpu = time.perf_counter() - t0, time.process_time() - cpu0
    return sum(counts) / elapsed, sum(counts) / cpu, counts, errors


def threads(trace, seconds, rounds):
    # Alternated, so that both see the same machine load; on a shared
    # machine more threads also win a larger share of the cores from other
    # processes, so the calls per CPU second are given too.
    runs = {1: [], 8: []}
    for _ in range(rounds):
        for n in (1, 8):
            runs[n].append(hammer(Guard(POLICY, sidecar=None), trace, n, seconds))
    errors = {n: [e for r in runs[n] for e in r[3]] for n in runs}
    wall = {n: statistics.median(r[0] for r in runs[n]) for n in runs}
    cpu = {n: statistics.median(r[1] for r in runs[n]) for n in runs}
    counts = [c for r in runs[8] for c in r[2]]
    print("threads errors 1 / 8 threads: %d / %d (target 0)" % (len(errors[1]), len(errors[8])))
    for e in (errors[1] + errors[8])[:3]:
        print("threads error: %r" % e)
    print("threads calls_per_s 1 thread: %.0f (per cpu second %.0f)" % (wall[1], cpu[1]))
    print("threads calls_per_s 8 threads, total: %.0f (per cpu second %.0f; per thread %d..%d"
          " calls in %g s)" % (wall[8], cpu[8], min(counts), max(counts), seconds))
    print("threads ratio 8/1: %.2f (target >= 1); per cpu second %.2f"
          % (wall[8] / wall[1], cpu[8] / cpu[1]))


# -- one run's large calls against another run --------------------------------


def isolation(rounds):
    guard = Guard(POLICY, sidecar=None)

    def big_args(i):  # about 1 MB, a different document each time
        return {"doc": ("%06d " % i) * 150_000}

    for i in range(60):  # the big run's window fills
        guard.check("big", "upload", big_args(i))

    def small_checks(n):
        samples = []
        for i in range(n):
            t0 = time.perf_counter()
            guard.check("small", "search", {"q": i % 50})
            samples.append(time.perf_counter() - t0)
        samples.sort()
        return samples[len(samples) // 2] * 1e6, samples[int(len(samples) * 0.99)] * 1e6

    idle = small_checks(2000 * rounds)
    stop = threading.Event()
    big_times = []

    def big():
        i = 60
        while not stop.is_set():
            args = big_args(i)
            t0 = time.perf_counter()
            guard.check("big", "upload", args)
            big_times.append(time.perf_counter() - t0)
            i += 1

    worker = threading.Thread(target=big)
    worker.start()
    loaded = small_checks(2000 * rounds)
    stop.set()
    worker.join()
    big_times.sort()
    print("isolation big_call_ms median: %.1f" % (big_times[len(big_times) // 2] * 1e3))
    print("isolation small_check_us idle median/p99: %.1f / %.1f" % idle)
    print("isolation small_check_us beside 1 MB calls median/p99: %.1f / %.1f" % loaded)
    print("isolation ratio beside/idle median %.2f, p99 %.2f"
          % (loaded[0] / idle[0], loaded[1] / idle[1]))


# -- memory of values seen in results ---------------------------------------


def memory(calls):
    import resource
    import uuid

    guard = Guard(POLICY, sidecar=None)
    marks = {10**3, 10**4, 10**5, calls}
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for i in range(1, calls + 1):
        args = {"path": f"logs/{i % 500}.txt", "page": i // 500}
        guard.check("t", "read_logs", args)
        lines = [f"{uuid.uuid4()} 2026-12-12T10:{i % 60:02d}:00Z event {k} took {k}.{i % 9} s"
                 for k in range(120)]
        guard.after_call("t", "read_logs", args, result={"lines": lines, "next": str(uuid.uuid4())})
        if i in marks:
            print("memory thread_state_bytes after %d calls: %d"
                  % (i, guard._engine.thread_footprint("t")))
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("memory peak_rss_kib before/after: %d / %d (+%d)" % (rss0, rss1, rss1 - rss0))


# -- a stalled sidecar --------------------------------------------------------


class BusyLoop:
    """Another Python thread counting as fast as it can."""

    def __init__(self):
        self.ticks = 0
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            self.ticks += 1

    def rate_during(self, work):
        """Ticks per second while work() runs, and work's duration."""
        before, t0 = self.ticks, time.perf_counter()
        work()
        elapsed = time.perf_counter() - t0
        return (self.ticks - before) / elapsed, elapsed

    def stop(self):
        self._stop = True
        self._thread.join()


def worst_stall_ms(awaitables, interval=0.005):
    """Runs the awaitables one after another, pausing `interval` between them,
    while a heartbeat sleeps `interval` at a time; the heartbeat's longest
    wait beyond `interval`."""

    async def scenario():
        worst = 0.0
        done = False

        async def heartbeat():
            nonlocal worst
            last = time.perf_counter()
            while not done:
                await asyncio.sleep(interval)
                now = time.perf_counter()
                worst = max(worst, now - last - interval)
                last = now

        beat = asyncio.create_task(heartbeat())
        await asyncio.sleep(interval * 4)
        for make in awaitables:
            await make()
            await asyncio.sleep(interval)  # the heartbeat gets its turn between calls
        done = True
        await beat
        return worst * 1e3

    return asyncio.run(scenario())


def stall(calls):
    def arguments(n):
        return '{"q": "stalled %d"}' % n  # distinct: no repeats, no pauses

    with StalledSidecar() as guard_side, StalledSidecar(ORCHESTRATOR_SIDECAR[1]) as orch_side:
        guard = Guard(POLICY, sidecar=guard_side.url, sidecar_retry_after_s=0)
        orch = tarnwick.Orchestrator(POLICY)
        seq = iter(range(10**9))

        def guard_check():
            guard.check("run", "search", arguments(next(seq)))

        def orch_process():
            n = next(seq)
            orch.process("run", n, "search", arguments(n))

        busy = BusyLoop()
        try:
            idle, idle_s = busy.rate_during(lambda: time.sleep(calls * 0.5))
            during_guard, guard_s = busy.rate_during(lambda: [guard_check() for _ in range(calls)])
            during_orch, orch_s = busy.rate_during(lambda: [orch_process() for _ in range(calls)])
        finally:
            busy.stop()
        print("stall per-call ms guard.check / orchestrator.process: %.0f / %.0f"
              % (1e3 * guard_s / calls, 1e3 * orch_s / calls))
        print("stall other thread ticks_per_s idle: %.0f" % idle)
        print("stall other thread ticks_per_s during guard.check: %.0f (%.0f %% of idle)"
              % (during_guard, 100 * during_guard / idle))
        print("stall other thread ticks_per_s during orchestrator.process: %.0f (%.0f %% of idle)"
              % (during_orch, 100 * during_orch / idle))

        idle_stall = worst_stall_ms([lambda: asyncio.sleep(0.5) for _ in range(calls)])
        guard_stall = worst_stall_ms(
            [lambda: guard.abefore_call("run", "search", arguments(next(seq)))
             for _ in range(calls)])

        async def orch_direct():
            orch_process()

        orch_stall = worst_stall_ms([orch_direct for _ in range(calls)])
        orch_thread_stall = worst_stall_ms(
            [lambda: asyncio.to_thread(orch_process) for _ in range(calls)])
        print("stall heartbeat worst_ms idle: %.1f" % idle_stall)
        print("stall heartbeat worst_ms during guard.abefore_call: %.1f" % guard_stall)
        print("stall heartbeat worst_ms during orchestrator.process called in the loop: %.1f"
              % orch_stall)
        print("stall heartbeat worst_ms during orchestrator.process via asyncio.to_thread: %.1f"
              % orch_thread_stall)
        print("stall sidecar requests guard / orchestrator: %d / %d"
              % (guard_side.accepted(), orch_side.accepted()))


def main():
    parser = argparse.ArgumentParser(description="Guard against Orchestrator")
    parser.add_argument("--seed", type=int, default=trace_gen.DEFAULT_SEED)
    parser.add_argument("--calls", type=int, default=2000, help="calls per timed pass")
    parser.add_argument("--rounds", type=int, default=5, help="timed passes per variant")
    parser.add_argument("--thread-seconds", type=float, default=10.0)
    parser.add_argument("--thread-rounds", type=int, default=2)
    parser.add_argument("--stall-calls", type=int, default=4)
    parser.add_argument("--memory-calls", type=int, default=100_000)
    parser.add_argument("--only", choices=("per_call", "skip", "threads", "isolation", "memory",
                                           "stall"),
                        action="append", help="run only these parts")
    opts = parser.parse_args()

    # The sidecar warnings are expected; keep them off the output.
    logging.getLogger("tarnwick_observation.detection").disabled = True
    if not port_closed(ORCHESTRATOR_SIDECAR):
        sys.exit("something listens on %s:%d; run in a private network namespace"
                 % ORCHESTRATOR_SIDECAR)
    trace = trace_gen.generate(opts.seed, opts.calls)
    parts = opts.only or ["per_call", "skip", "threads", "isolation", "memory", "stall"]
    started = time.monotonic()
    print("trace: seed %d, %d calls; load average %.1f"
          % (opts.seed, len(trace), os.getloadavg()[0]))
    if "per_call" in parts:
        per_call(trace, opts.rounds)
    if "skip" in parts:
        skipped_calls(trace, opts.rounds)
    if "threads" in parts:
        threads(trace, opts.thread_seconds, opts.thread_rounds)
    if "isolation" in parts:
        isolation(opts.rounds)
    if "memory" in parts:
        memory(opts.memory_calls)
    if "stall" in parts:
        stall(opts.stall_calls)
    print("elapsed_s: %.1f; load average %.1f" % (time.monotonic() - started, os.getloadavg()[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
