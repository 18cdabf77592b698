#!/usr/bin/env python3
"""Times and sizes tarnwick-sidecar, side by side with two other servers.

latency (default): `tarnwick.Orchestrator.process` end to end, with one of
these listening on the orchestrator's sidecar port (127.0.0.1:8081):

  toy        bench/toy_sidecar_baseline.py, the stdlib toy the demo used before
  constant   a minimal ASGI app on the same stack as tarnwick-sidecar (uvicorn,
             httptools, uvloop) answering {"loop_detected": false} to every call:
             what HTTP alone costs on that stack
  sidecar    tarnwick-sidecar with its defaults

Each session first makes 20 calls of its search tool (so each judged call
is compared with a full window of 20), then the timed calls follow. The
servers take turns over several rounds; per-call medians are reported with
the ratios sidecar/toy (target <= 0.5) and sidecar/constant (target <= 2).

memory: the sidecar's resident set size while 200,000 requests from 10,000
sessions (20 calls each, one session after another, like agent runs) arrive
over fresh connections, at every tenth of the run.

hostile: tarnwick-sidecar on a free port under hostile peers, each figure
next to the same figure without them:
  fields   p50/p99 of normal clients' /analyze calls (fresh connections, one
           after another) idle and while 3 clients post 1 MiB bodies of 46k
           members in a loop; the ratio loaded/idle (target: p99 < 100 ms)
  headers  /healthz p50/p99 idle and while one client floods request heads
           of small headers (64 MiB per connection, reconnecting), and the
           sidecar's peak RSS
  bodies   the sidecar's RSS with 500 connections holding half of a 1 MiB
           body, and again after its body timeout (10 s by default)
`--sidecar-pythonpath DIR` runs the tarnwick_sidecar package found in DIR
(e.g. an older checkout's python/) for a side-by-side comparison.

The latency mode needs port 8081 to itself: as root with unshare available
the script re-runs itself in a private network namespace; otherwise nothing
may listen there. The memory mode uses a free port.

    python3 bench/sidecar_service_bench.py [--rounds 3] [--sessions 100]
    python3 bench/sidecar_service_bench.py memory [--requests 200000] [--sessions 10000]
    python3 bench/sidecar_service_bench.py hostile [--sidecar-pythonpath DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PORT = 8081
WINDOW = 20
NAMESPACE_ENV = "TARNWICK_BENCH_NETNS"

TOPICS = ["rust async runtime", "python packaging", "kubernetes autoscaling", "postgres indexing",
          "react state management", "linux page cache", "tls certificate rotation", "llm agent memory"]
ANGLES = ["comparison", "tutorial", "benchmarks", "best practices", "pitfalls", "examples", "overview",
          "performance tuning", "migration guide", "internals", "alternatives", "faq"]


def query(rng: random.Random) -> str:
    """A search query; about one in four repeats an earlier wording reordered."""
    topic, angle = rng.choice(TOPICS), rng.choice(ANGLES)
    words = f"{topic} {angle}".split()
    if rng.random() < 0.25:
        rng.shuffle(words)
    return " ".join(words)


def arguments(rng: random.Random) -> str:
    return json.dumps({"query": query(rng), "limit": 10, "request_id": f"{rng.getrandbits(32):08x}"})


# --- servers ---------------------------------------------------------------


def serve_constant(port: int) -> None:
    """The constant-answer server: same stack and settings as tarnwick-sidecar, no judgement."""
    import uvicorn

    answer = b'{"loop_detected":false}'
    headers = [(b"content-type", b"application/json"), (b"content-length", str(len(answer)).encode())]

    async def app(scope, receive, send):  # type: ignore[no-untyped-def]
        if scope["type"] != "http":
            return
        more = True
        while more:
            message = await receive()
            more = message.get("more_body", False)
        await send({"type": "http.response.start", "status": 200, "headers": headers})
        await send({"type": "http.response.body", "body": answer})

    uvicorn.run(app, host="127.0.0.1", port=port, lifespan="off", access_log=False, log_level="warning",
                server_header=False, date_header=False)


def sidecar_command() -> list[str]:
    script = Path(sys.executable).parent / "tarnwick-sidecar"
    return [str(script)] if script.exists() else [sys.executable, "-m", "tarnwick_sidecar"]


def server_command(kind: str, port: int) -> list[str]:
    if kind == "toy":
        return [sys.executable, str(HERE / "toy_sidecar_baseline.py"), "--port", str(port)]
    if kind == "constant":
        return [sys.executable, __file__, "serve-constant", "--port", str(port)]
    return [*sidecar_command(), "--port", str(port), "--log-level", "warning"]


def start(kind: str, port: int) -> subprocess.Popen[bytes]:
    proc = subprocess.Popen(server_command(kind, port), stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"{kind} server did not start")
        time.sleep(0.05)


def stop(proc: subprocess.Popen[bytes]) -> None:
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# --- latency ---------------------------------------------------------------


def time_process(kind: str, sessions: int, timed: int, seed: int) -> list[float]:
    """Per-call times (µs) of Orchestrator.process with `kind` on the sidecar port."""
    import tarnwick

    proc = start(kind, PORT)
    try:
        orchestrator = tarnwick.Orchestrator("policies: []")
        rng = random.Random(seed)
        times = []
        step = 0
        for s in range(sessions):
            thread = f"run-{seed}-{s}"
            for _ in range(WINDOW):
                step += 1
                orchestrator.process(thread, step, "web_search", arguments(rng))
            for _ in range(timed):
                step += 1
                text = arguments(rng)
                started = time.perf_counter_ns()
                orchestrator.process(thread, step, "web_search", text)
                times.append((time.perf_counter_ns() - started) / 1000)
        return times
    finally:
        stop(proc)


def latency(args: argparse.Namespace) -> None:
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", PORT)) == 0:
            raise SystemExit(f"something listens on 127.0.0.1:{PORT}; run as root with unshare, or stop it")
    kinds = ["toy", "constant", "sidecar"]
    medians: dict[str, list[float]] = {k: [] for k in kinds}
    p90s: dict[str, list[float]] = {k: [] for k in kinds}
    for r in range(args.rounds):
        for kind in kinds:
            times = time_process(kind, args.sessions, args.timed, seed=r)
            medians[kind].append(statistics.median(times))
            p90s[kind].append(statistics.quantiles(times, n=10)[-1])
        print(f"round {r + 1}: " + ", ".join(f"{k} {medians[k][-1]:.1f} µs" for k in kinds), flush=True)
    m = {k: statistics.median(v) for k, v in medians.items()}
    p = {k: statistics.median(v) for k, v in p90s.items()}
    calls = args.sessions * args.timed
    print(f"\nprocess() per call, {calls} timed calls per server per round, window {WINDOW}, "
          f"median of {args.rounds} rounds")
    for kind in kinds:
        print(f"  {kind:<9} median {m[kind]:7.1f} µs   p90 {p[kind]:7.1f} µs")
    print(f"  sidecar / toy      {m['sidecar'] / m['toy']:.2f}  (target <= 0.5)")
    print(f"  sidecar / constant {m['sidecar'] / m['constant']:.2f}  (target <= 2)")


# --- memory ----------------------------------------------------------------


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def post(port: int, body: bytes) -> None:
    request = (
        f"POST /analyze HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\ncontent-type: application/json\r\n"
        f"accept: */*\r\nContent-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        head, _, rest = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(head.decode(errors="replace"))
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
        while len(rest) < length:
            rest += s.recv(4096)


def memory(args: argparse.Namespace) -> None:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    extra = ["--max-sessions", str(args.max_sessions)] if args.max_sessions else []
    proc = subprocess.Popen([*server_command("sidecar", port), *extra], stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            if time.monotonic() > deadline:
                raise SystemExit("sidecar did not start")
            time.sleep(0.05)
        rng = random.Random(1)
        per_session = args.requests // args.sessions
        checkpoints = {args.requests * k // 10 for k in range(1, 11)}
        print(f"sidecar RSS, {args.requests} requests from {args.sessions} sessions "
              f"({per_session} calls each, one after another){' ' + ' '.join(extra) if extra else ''}")
        print(f"  start: {rss_kib(proc.pid) / 1024:.1f} MiB")
        started = time.monotonic()
        n = 0
        for s in range(args.sessions):
            for _ in range(per_session):
                body = json.dumps({"llm_error_response": arguments(rng), "session_id": f"run-{s}",
                                   "tool_call": rng.choice(["web_search", "web_search", "fetch_page"])},
                                  separators=(",", ":")).encode()
                post(port, body)
                n += 1
                if n in checkpoints:
                    print(f"  {n:>7} requests: {rss_kib(proc.pid) / 1024:.1f} MiB "
                          f"({time.monotonic() - started:.0f} s)", flush=True)
    finally:
        stop(proc)


# --- hostile peers ---------------------------------------------------------


def start_sidecar_free_port(pythonpath: str | None) -> tuple[subprocess.Popen[bytes], int]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    proc = subprocess.Popen(server_command("sidecar", port), stdout=subprocess.DEVNULL, env=env)
    deadline = time.monotonic() + 30
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return proc, port
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("sidecar did not start")
        time.sleep(0.05)


def exchange(port: int, request: bytes, timeout: float = 30) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
                head, sep, rest = data.partition(b"\r\n\r\n")
                if sep:
                    length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                   if line.lower().startswith(b"content-length")), 0)
                    if len(rest) >= length:
                        break
        except ConnectionResetError:
            pass
        return data


def analyze_request(body: bytes) -> bytes:
    return (b"POST /analyze HTTP/1.1\r\nHost: x\r\ncontent-type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def percentiles(times: list[float]) -> tuple[float, float]:
    q = statistics.quantiles(times, n=100)
    return statistics.median(times), q[98]


def timed_calls(port: int, seconds: float, make: "callable[[int], bytes]") -> list[float]:  # type: ignore[valid-type]
    times = []
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline:
        request = make(n)
        started = time.perf_counter()
        answer = exchange(port, request)
        times.append((time.perf_counter() - started) * 1000)
        if not answer.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(answer[:200])
        n += 1
    return times


class Attack:
    """Runs `step(port)` in `clients` threads until stopped."""

    def __init__(self, port: int, clients: int, step: "callable[[int], None]") -> None:  # type: ignore[valid-type]
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(port, step), daemon=True) for _ in range(clients)]

    def run(self, port: int, step: "callable[[int], None]") -> None:  # type: ignore[valid-type]
        while not self.stop.is_set():
            try:
                step(port)
            except OSError:
                time.sleep(0.01)

    def __enter__(self) -> "Attack":
        for t in self.threads:
            t.start()
        time.sleep(1.0)
        return self

    def __exit__(self, *_: object) -> None:
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)


def hostile(args: argparse.Namespace) -> None:
    rng = random.Random(3)

    def normal(n: int) -> bytes:
        return analyze_request(json.dumps({"llm_error_response": arguments(rng), "session_id": f"run-{n // 20}",
                                           "tool_call": "web_search"}).encode())

    fields = json.dumps({f"k{i}": "v" for i in range(46_000)})
    bomb = analyze_request(json.dumps({"llm_error_response": fields, "session_id": "bomb",
                                       "tool_call": "t"}).encode())
    assert len(bomb) <= (1 << 20) + 200

    def post_bomb(port: int) -> None:
        exchange(port, bomb)

    def flood_headers(port: int) -> None:
        line = b"X-Filler: " + b"a" * 40 + b"\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
            for _ in range(0, 64 << 20, 1024 * len(line)):
                s.sendall(line * 1024)
            s.sendall(b"\r\n")
            s.recv(65536)

    healthz = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    label = args.sidecar_pythonpath or "installed tarnwick_sidecar"
    print(f"tarnwick-sidecar under hostile peers ({label}), {args.seconds:g} s per measurement")
    proc, port = start_sidecar_free_port(args.sidecar_pythonpath)
    try:
        idle = timed_calls(port, args.seconds, normal)
        with Attack(port, 3, post_bomb):
            loaded = timed_calls(port, args.seconds, normal)
        (i50, i99), (l50, l99) = percentiles(idle), percentiles(loaded)
        print(f"  fields   normal /analyze idle p50 {i50:.2f} ms p99 {i99:.2f} ms; with 3 clients posting "
              f"46k-member bodies p50 {l50:.2f} ms p99 {l99:.2f} ms; p99 ratio {l99 / i99:.1f}")
        started = time.perf_counter()
        exchange(port, bomb)
        print(f"  fields   one 46k-member body alone: {(time.perf_counter() - started) * 1000:.1f} ms")

        idle = timed_calls(port, args.seconds, lambda n: healthz)
        peak = [rss_kib(proc.pid)]

        def watch() -> None:
            while not attack.stop.is_set():
                peak.append(rss_kib(proc.pid))
                time.sleep(0.05)

        with Attack(port, 1, flood_headers) as attack:
            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            loaded = timed_calls(port, args.seconds, lambda n: healthz)
        watcher.join(timeout=10)
        (i50, i99), (l50, l99) = percentiles(idle), percentiles(loaded)
        print(f"  headers  /healthz idle p50 {i50:.2f} ms p99 {i99:.2f} ms; during the flood p50 {l50:.2f} ms "
              f"p99 {l99:.2f} ms; p99 ratio {l99 / i99:.1f}; RSS {peak[0] / 1024:.0f} MiB before, "
              f"peak {max(peak) / 1024:.0f} MiB")

        stop(proc)  # a fresh server, whose RSS the header flood has not grown
        proc, port = start_sidecar_free_port(args.sidecar_pythonpath)
        before = rss_kib(proc.pid)
        held = []
        half = b"POST /analyze HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (1 << 20) + b"x" * (512 << 10)
        for _ in range(500):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.setblocking(False)
            try:
                s.send(half)
            except BlockingIOError:
                pass
            held.append(s)
        time.sleep(2)
        during = rss_kib(proc.pid)
        time.sleep(args.body_wait)
        after = rss_kib(proc.pid)
        closed = 0
        for s in held:
            try:
                closed += s.recv(1, socket.MSG_PEEK) != b"" or 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
            s.close()
        print(f"  bodies   RSS {before / 1024:.0f} MiB before, {during / 1024:.0f} MiB with 500 half-sent 1 MiB "
              f"bodies, {after / 1024:.0f} MiB {args.body_wait:g} s later; {closed} of 500 answered or closed")
    finally:
        stop(proc)


# --- entry -----------------------------------------------------------------


def in_namespace(argv: list[str]) -> bool:
    """Re-runs this script in a private network namespace when that is possible; True if it did."""
    if os.environ.get(NAMESPACE_ENV) == "1" or os.geteuid() != 0:
        return False
    if not (shutil.which("unshare") and shutil.which("ip")):
        return False
    env = dict(os.environ, **{NAMESPACE_ENV: "1"})
    command = ["unshare", "-n", "bash", "-c", 'ip link set lo up && exec "$@"', "bash", sys.executable, __file__, *argv]
    sys.exit(subprocess.call(command, env=env))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="mode")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sessions", type=int, default=100)
    parser.add_argument("--timed", type=int, default=10, help="timed calls per session")
    mem = sub.add_parser("memory")
    mem.add_argument("--requests", type=int, default=200_000)
    mem.add_argument("--sessions", type=int, default=10_000)
    mem.add_argument("--max-sessions", type=int, default=0, help="passed to the sidecar (0: its default)")
    hos = sub.add_parser("hostile")
    hos.add_argument("--seconds", type=float, default=5.0, help="length of each measurement")
    hos.add_argument("--body-wait", type=float, default=12.0, help="seconds to wait for the body timeout")
    hos.add_argument("--sidecar-pythonpath", default=None, help="run the tarnwick_sidecar package in this directory")
    const = sub.add_parser("serve-constant")
    const.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    if args.mode == "serve-constant":
        serve_constant(args.port)
    elif args.mode == "memory":
        memory(args)
    elif args.mode == "hostile":
        hostile(args)
    else:
        in_namespace(sys.argv[1:])
        latency(args)


if __name__ == "__main__":
    main()
