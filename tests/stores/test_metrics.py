"""The metrics document of the whole store: every process's share."""

from __future__ import annotations

import subprocess
import sys

from conftest import CAPABILITIES, HERE, POLICY

from tarnwick_adapters import Guard

WORKER = """
import sys
from conftest import CAPABILITIES, POLICY
from tarnwick_adapters import Guard
guard = Guard(POLICY, sidecar=None, capabilities=CAPABILITIES, store=sys.argv[1])
for _ in range(int(sys.argv[2])):
    guard.applied(guard.check("shared", "search", {"q": "weather"}))
"""


def test_whole_store_metrics_add_up_every_process(store_url: str) -> None:
    # Two processes take the thread to the 4th identical call (nudge at the
    # 2nd, back-off at the 3rd and 4th: three interventions, in two
    # processes), and each writes its metrics when it exits.
    for calls in (2, 2):
        subprocess.run([sys.executable, "-c", WORKER, store_url, str(calls)], cwd=HERE, check=True)
    guard = Guard(POLICY, sidecar=None, capabilities=CAPABILITIES, store=store_url)
    assert guard.metrics()["intervention_count"] == 0
    whole = guard.metrics(whole_store=True)
    assert whole["intervention_count"] == 3
    assert whole["detection_breakdown"] == {"exact_repeat": 3}
    assert len(whole["execution_ids"]) == 2
    stamps = [next(iter(e.values()))["timestamp"] for e in whole["events"]]
    assert stamps == sorted(stamps) and len(stamps) >= 3
    assert whole["store"]["commits"] == 0  # this process's own counters
