#!/usr/bin/env python3
"""Replays the labelled agent traces through the installed Guard and fails
when its judgement falls under the targets.

    python scripts/check_judgement.py TRACES_DIR

TRACES_DIR holds dev.jsonl and score_guard.py (the labelled runs live
outside this repository). With the Guard's defaults and results reported:
precision >= 0.97, recall >= 0.93, and at most 3 progress runs with any
false flag. The figures without results and for each inference mode are
printed beside them, without targets.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

TARGETS = {"precision": 0.97, "recall": 0.93}
MAX_PROGRESS_RUNS_FLAGGED = 3
VARIANTS = [
    ("defaults", []),
    ("no results", ["--no-results"]),
    ("inference sole_difference", ["--inference", "sole_difference"]),
    ("inference off", ["--inference", "off"]),
]


def score(traces_dir: str, extra: list[str]) -> dict[str, float]:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "scores.json")
        subprocess.run(
            [sys.executable, os.path.join(traces_dir, "score_guard.py"),
             os.path.join(traces_dir, "dev.jsonl"), "--json", out, *extra],
            check=True, stdout=subprocess.DEVNULL,
        )
        with open(out, encoding="utf-8") as f:
            figures: dict[str, float] = json.load(f)
        return figures


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    traces_dir = sys.argv[1]
    failures = []
    for name, extra in VARIANTS:
        s = score(traces_dir, extra)
        print(f"{name:28} precision {s['precision']:.3f}  recall {s['recall']:.3f}  "
              f"progress runs flagged {s['progress_traces_flagged']}/{s['progress_traces']}")
        if name != "defaults":
            continue
        for key, least in TARGETS.items():
            if not s[key] >= least:
                failures.append(f"{key} {s[key]:.3f} < {least}")
        if s["progress_traces_flagged"] > MAX_PROGRESS_RUNS_FLAGGED:
            failures.append(f"{s['progress_traces_flagged']} progress runs flagged "
                            f"> {MAX_PROGRESS_RUNS_FLAGGED}")
    if failures:
        print("judgement below target: " + "; ".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
