"""One worker of the differential test: random calls of a few threads
through a guard on a shared store, each written as a JSON line with the
sequence number of the commit that stored it.

Usage: python differential_worker.py STORE_URL SIDECAR SEED OPERATIONS START_AT OUT
(SIDECAR: a sidecar URL, or "none")
"""

from __future__ import annotations

import json
import random
import sys
import time
from typing import Any

from conftest import CAPABILITIES, POLICY

from tarnwick_adapters import Decision, Guard

THREADS = ["t0", "t1", "t2"]
CALLS: list[tuple[str, dict[str, Any]]] = [
    ("search", {"q": "weather"}),
    ("search", {"q": "news"}),
    ("fetch", {"url": "https://example.org/a"}),
    ("write_file", {"path": "notes.txt", "text": "x"}),
    ("get_status", {"job": 7}),
]
RESULTS = ["sunny", "rain", {"items": [1, 2]}]


def decided(d: Decision) -> list[Any]:
    return [d.action, d.policy, d.delay_s, [[x.kind, x.count, x.error_kind] for x in d.detections]]


def main() -> None:
    url, sidecar, seed, operations, start_at, out = sys.argv[1:]
    rng = random.Random(int(seed))
    guard = Guard(POLICY, sidecar=None if sidecar == "none" else sidecar,
                  capabilities=CAPABILITIES, store=url)  # fmt: skip
    shared = guard._shared
    assert shared is not None
    time.sleep(max(0.0, float(start_at) - time.time()))
    lines: list[dict[str, Any]] = []
    for i in range(int(operations)):
        thread = rng.choice(THREADS)
        roll = rng.random()
        if roll < 0.02:
            guard.reset(thread)
            lines.append({"seq": shared.last_seq, "op": "reset", "thread": thread})
            continue
        if roll < 0.06:
            guard.new_turn(thread)
            lines.append({"seq": shared.last_seq, "op": "new_turn", "thread": thread})
            continue
        tool, args = rng.choice(CALLS)
        op_id = f"{seed}:{i}"
        decision = guard.check(thread, tool, args)
        lines.append({"seq": shared.last_seq, "op": "check", "id": op_id, "thread": thread,
                      "tool": tool, "args": args, "decision": decided(decision)})  # fmt: skip
        before = shared.last_seq
        outcome = rng.choice(["applied", "applied", "applied", "rejected"])
        guard.applied(decision, outcome)
        if shared.last_seq != before:
            lines.append({"seq": shared.last_seq, "op": "applied", "of": op_id, "outcome": outcome})
        if rng.random() < 0.3:
            result = None
            after = guard.after_call(thread, tool, args, error=TimeoutError("slow"))
        else:
            result = rng.choice(RESULTS)
            after = guard.after_call(thread, tool, args, result=result)
        lines.append({"seq": shared.last_seq, "op": "after", "thread": thread, "tool": tool,
                      "args": args, "result": result, "decision": decided(after)})  # fmt: skip
    status = guard.metrics()["store"]
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"lines": lines, "status": status}, f)


if __name__ == "__main__":
    main()
