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

The latency mode needs port 8081 to itself: as root with unshare available
the script re-runs itself in a private network namespace; otherwise nothing
may listen there. The memory mode uses a free port.

    python3 bench/sidecar_service_bench.py [--rounds 3] [--sessions 100]
    python3 bench/sidecar_service_bench.py memory [--requests 200000] [--sessions 10000]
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
    const = sub.add_parser("serve-constant")
    const.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    if args.mode == "serve-constant":
        serve_constant(args.port)
    elif args.mode == "memory":
        memory(args)
    else:
        in_namespace(sys.argv[1:])
        latency(args)


if __name__ == "__main__":
    main()
