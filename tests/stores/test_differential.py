"""Processes sharing a store judge each thread's calls exactly as one
in-memory guard judges the same calls in the store's commit order."""

from __future__ import annotations

import json
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest
from conftest import CAPABILITIES, HERE, POLICY, free_port
from differential_worker import decided

from tarnwick_adapters import Decision, Guard

WORKERS = 4
OPERATIONS = 150


def run_workers(url: str, sidecar: str, tmp_path: Path) -> list[dict[str, Any]]:
    start_at = time.time() + 3.0
    outs = [tmp_path / f"worker{n}.json" for n in range(WORKERS)]
    procs = [
        subprocess.Popen(
            [sys.executable, str(HERE / "differential_worker.py"), url, sidecar, str(n + 1),
             str(OPERATIONS), str(start_at), str(out)],
            cwd=HERE,
        )  # fmt: skip
        for n, out in enumerate(outs)
    ]
    for p in procs:
        assert p.wait(timeout=300) == 0
    return [json.loads(out.read_text()) for out in outs]


def replay(lines: list[dict[str, Any]], sidecar: str) -> list[tuple[dict[str, Any], list[Any]]]:
    """Runs the operations in commit order on an in-memory guard; returns
    each judged operation with the decision the in-memory guard made."""
    guard = Guard(POLICY, sidecar=None if sidecar == "none" else sidecar, capabilities=CAPABILITIES)
    decisions: dict[str, Decision] = {}
    judged = []
    for line in sorted(lines, key=lambda line: line["seq"]):
        op = line["op"]
        if op == "reset":
            guard.reset(line["thread"])
        elif op == "new_turn":
            guard.new_turn(line["thread"])
        elif op == "applied":
            guard.applied(decisions[line["of"]], line["outcome"])
        elif op == "check":
            d = guard.check(line["thread"], line["tool"], line["args"])
            decisions[line["id"]] = d
            judged.append((line, decided(d)))
        else:
            if line["result"] is None:
                d = guard.after_call(line["thread"], line["tool"], line["args"], error=TimeoutError("slow"))
            else:
                d = guard.after_call(line["thread"], line["tool"], line["args"], result=line["result"])
            judged.append((line, decided(d)))
    return judged


@pytest.mark.parametrize("with_sidecar", [False, True], ids=["no-sidecar", "sidecar-down"])
def test_processes_judge_as_one_guard_in_commit_order(
    store_url: str, with_sidecar: bool, tmp_path: Path
) -> None:
    # With a sidecar (here one that is down) a check may wait on the
    # network, so SQLite takes a per-thread lease instead of holding the
    # file's write lock: both ways are compared.
    sidecar = f"http://127.0.0.1:{free_port()}" if with_sidecar else "none"
    reports = run_workers(store_url, sidecar, tmp_path)
    for report in reports:
        assert report["status"]["failures"] == 0, report["status"]
        assert report["status"]["offline_calls"] == 0, report["status"]
    lines = [dict(line, worker=n) for n, report in enumerate(reports) for line in report["lines"]]
    seqs = [line["seq"] for line in lines]
    assert len(set(seqs)) == len(seqs), "every operation has a commit of its own"
    judged = replay(lines, sidecar)
    mismatches = [(line, expected) for line, expected in judged if line["decision"] != expected]
    assert not mismatches, mismatches[:3]
    # The processes took turns on shared threads and the policy answered:
    # a run without either would pass without proving anything.
    handovers = 0
    last_worker: dict[str, int] = {}
    for line in sorted(lines, key=lambda line: line["seq"]):
        if "thread" in line:
            handovers += last_worker.get(line["thread"], line["worker"]) != line["worker"]
            last_worker[line["thread"]] = line["worker"]
    assert handovers >= 20, handovers
    actions = {line["decision"][0] for line, _ in judged}
    assert {"continue", "retry", "inject_prompt", "abort"} <= actions
