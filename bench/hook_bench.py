"""Whole-process cost of one ``tarnwick-hook`` invocation, from process start
to exit, next to two floors measured in the same run: ``true`` (a process
and nothing else) and ``python -c pass`` (the interpreter starting).

The hook's state folder first holds a 200-call Claude Code session (each
call a ``PreToolUse`` and a ``PostToolUse``), made by the same code a hook
process runs. One event then starts the hook service, and the three
commands run in turn, round after round, so that all three see the same
load; each hook run is a ``PreToolUse`` of a new call of that session,
judged against the store. ``--no-service`` times hook processes that judge
each event themselves (``TARNWICK_HOOK_SERVICE=off``).

    .venv/bin/python bench/hook_bench.py [--rounds 60] [--calls 200]

Prints the p50 and p90 of each, and the hook's p50 as a ratio to
``python -c pass`` (target: at most 2).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tarnwick_adapters.hooks._agents import CLAUDE_CODE
from tarnwick_adapters.hooks._hook import HookRun, run_event
from tarnwick_adapters.hooks._service import ping, stop

SESSION = "0b7f3c1e-5d2a-4f8e-9c61-2a4d8e6f1b90"


def _event(name: str, i: int, **extra: object) -> bytes:
    command = f"sed -n '{i % 37},{i % 37 + 40}p' src/module_{i % 23}.py"
    payload = {
        "session_id": SESSION,
        "transcript_path": f"/home/dev/.claude/projects/app/{SESSION}.jsonl",
        "cwd": "/home/dev/app",
        "permission_mode": "default",
        "hook_event_name": name,
        "tool_name": "Bash",
        "tool_input": {"command": command, "description": f"Show part {i} of a module"},
        "tool_use_id": f"toolu_{i:024d}",
    }
    payload.update(extra)
    return json.dumps(payload).encode()


def _prime(directory: Path, calls: int) -> None:
    run = HookRun(agent=CLAUDE_CODE, directory=directory)
    try:
        for i in range(calls):
            run_event(run, _event("PreToolUse", i))
            output = {"stdout": f"line {i}\n" * 40, "stderr": "", "interrupted": False}
            run_event(run, _event("PostToolUse", i, tool_response=output))
    finally:
        run.close()


def _time(argv: list[str], stdin: bytes, env: dict[str, str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, input=stdin, env=env, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--no-service", action="store_true")
    options = parser.parse_args()

    hook = shutil.which("tarnwick-hook", path=str(Path(sys.executable).parent))
    true = shutil.which("true")
    if hook is None or true is None:
        sys.exit("tarnwick-hook (next to this Python) and true must be installed")
    directory = Path(tempfile.mkdtemp(prefix="tarnwick-hook-bench-"))
    env = dict(os.environ, TARNWICK_HOOK_DIR=str(directory))
    env.pop("TARNWICK_HOOK", None)
    if options.no_service:
        env["TARNWICK_HOOK_SERVICE"] = "off"
    os.environ["TARNWICK_HOOK_DIR"] = str(directory)
    try:
        _prime(directory, options.calls)
        # The first event starts the hook service; time the ones after it.
        _time([hook, "claude-code"], _event("PreToolUse", 0), env)
        deadline = time.monotonic() + 30
        while ping(directory) is None and time.monotonic() < deadline:
            time.sleep(0.05)
        times: dict[str, list[float]] = {"true": [], "python -c pass": [], "tarnwick-hook": []}
        for r in range(options.rounds + 3):
            event = _event("PreToolUse", options.calls + r)
            samples = {
                "true": _time([true], b"", env),
                "python -c pass": _time([sys.executable, "-c", "pass"], b"", env),
                "tarnwick-hook": _time([hook, "claude-code"], event, env),
            }
            if r >= 3:  # the first rounds warm the page cache
                for name, value in samples.items():
                    times[name].append(value)
    finally:
        stop(directory)
        shutil.rmtree(directory, ignore_errors=True)

    store = "shared SQLite store"
    how = "each event in its own process" if options.no_service else "through the hook service"
    print(f"{options.rounds} rounds; state: a {options.calls}-call session ({store}); {how}")
    print(f"{'command':<16} {'p50 ms':>8} {'p90 ms':>8}")
    p50 = {}
    for name, values in times.items():
        values.sort()
        p50[name] = statistics.median(values)
        p90 = values[int(0.9 * (len(values) - 1))]
        print(f"{name:<16} {p50[name] * 1e3:8.1f} {p90 * 1e3:8.1f}")
    ratio = p50["tarnwick-hook"] / p50["python -c pass"]
    print(f"tarnwick-hook / python -c pass at p50: {ratio:.2f} (target <= 2)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
