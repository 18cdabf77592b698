"""Detection quality on labelled agent traces.

Each trace is what an agent did, call by call, with the result or failure
the guard was told about afterwards. A call is labelled a loop when it is the
third or later occurrence of a call that asks for nothing new; the guard
flags a call when it counts it as the third (or later) repeat, the threshold
the example policies act on. Progress traces must never be flagged.

Run as a script to print precision and recall per configuration:
    python tests/adapters/test_guard_quality.py
"""

from __future__ import annotations

import itertools
import uuid
from dataclasses import dataclass
from typing import Any

import pytest

from tarnwick_adapters import Guard

THRESHOLD = 3


@dataclass(frozen=True)
class Step:
    thread: str
    tool: str
    args: Any
    result: Any = None
    error: str | None = None
    loop: bool = False  # the label


def _ids(n: int, seed: int) -> list[str]:
    return [str(uuid.UUID(int=(seed * 7919 + i) * 0x9E3779B97F4A7C15 % 2**128)) for i in range(n)]


def _ts(i: int) -> str:
    return f"2026-12-12T10:{i // 60:02d}:{i % 60:02d}.{i * 37 % 1000:03d}Z"


def _repeat(thread: str, tool: str, make_args: Any, n: int, result: Any = None) -> list[Step]:
    """A call asking for the same thing n times; from the third on it is a loop.
    `result` may be a function of the call's index."""
    return [
        Step(thread, tool, make_args(i), result(i) if callable(result) else result,
             loop=i >= THRESHOLD - 1)
        for i in range(n)
    ]


PROGRESS: dict[str, list[list[Step]]] = {
    "distinct searches": [
        [Step("s", "web_search", {"query": q}, {"hits": [q]}) for q in
         ["python asyncio tutorial", "asyncio gather vs wait", "asyncio timeout example",
          "python asyncio tutorial beginners", "trio vs asyncio"]],
        [Step("s", "search", {"q": f"weather in {c}", "request_id": r}, {"city": c})
         for c, r in zip(["Oslo", "Bergen", "Paris", "Rome", "Lima"], _ids(5, 1))],
    ],
    "file reads": [
        [Step("f", "read_file", {"path": p}, {"text": f"contents of {p}"}) for p in
         ["src/main.py", "src/util.py", "tests/test_main.py", "README.md", "setup.cfg", "src/cli.py"]],
        [Step("f", "read_file", {"path": "src/big.py", "start": s, "end": s + 200}, {"lines": s})
         for s in range(0, 1200, 200)],
    ],
    "pagination and cursors": [
        [Step("p", "list_issues", {"repo": "acme/app", "page": p}, {"items": [p * 10 + k for k in range(3)]})
         for p in range(1, 7)],
        [Step("p", "list_items", {} if i == 0 else {"cursor": c}, {"items": [i], "next": n})
         for i, (c, n) in enumerate(itertools.pairwise(
             [None, "eyJvZmZzZXQiOjUwfQ==", "eyJvZmZzZXQiOjEwMH0=", "eyJvZmZzZXQiOjE1MH0=",
              "eyJvZmZzZXQiOjIwMH0=", "eyJvZmZzZXQiOjI1MH0=", "eyJvZmZzZXQiOjMwMH0="]))],
        [Step("p", "scan", {"cursor": c, "ts": _ts(i)}, {"keys": [c[:4]], "next": f"{c}x"})
         for i, c in enumerate(["7f3a9c1e2b4d6f80", "1b2c3d4e5f60718293", "a0b1c2d3e4f5061728", "99aa88bb77cc66dd55"])],
    ],
    "batches": [
        [Step("b", "get_weather", {"city": c, "request_id": r}, {"t": k})
         for k, (c, r) in enumerate(zip(["Oslo", "Paris", "Rome", "Oslo ", "Lima"], _ids(5, 2)))],
        [Step("b", "fetch", {"url": f"https://example.com/item/{k}", "nonce": n}, {"k": k})
         for k, n in enumerate(_ids(6, 3))],
    ],
    "polls": [
        [Step("q", "job_status", {"job": "build-17"}, {"state": "running", "progress": p, "at": _ts(p)})
         for p in range(0, 100, 15)],
        [Step("q", "check_pr", {"pr": 42}, {"checks": {"passed": p, "pending": 6 - p}}) for p in range(7)],
    ],
    "test after edit": [
        list(itertools.chain.from_iterable(
            [Step("e", "edit_file", {"path": "src/app.py", "patch": f"fix #{k}"}, {"ok": True}),
             Step("e", "run_tests", {"path": "tests"}, {"failed": 4 - k, "passed": 10 + k, "took": 1.5 + k})]
            for k in range(5))),
        list(itertools.chain.from_iterable(
            [Step("e", "write_file", {"path": "a.py", "text": f"v{k}"}, {"ok": True}),
             Step("e", "run_tests", {}, error=f"AssertionError: expected {k + 1}, got {k}")]
            for k in range(4))),
    ],
    "multi-agent threads": [
        [Step(f"agent-{a}", "web_search", {"query": "llm agent loops"}, {"hits": 3}) for a in range(6)],
        [Step(f"agent-{a % 3}", "read_file", {"path": f"src/{a // 3}.py"}, {"n": a}) for a in range(9)],
    ],
}

LOOPS: dict[str, list[list[Step]]] = {
    "identical arguments": [
        _repeat("l", "web_search", lambda i: {"query": "python tutorial"}, 6, {"hits": ["a", "b"]}),
        _repeat("l", "run_tests", lambda i: {}, 5, {"failed": 2, "took": 3.2}),
    ],
    "changing request ids": [
        _repeat("l", "search", lambda i: {"q": "x", "request_id": _ids(6, 4)[i]}, 6, {"hits": 0}),
        _repeat("l", "search", lambda i: {"q": "x", "request_id": f"req-{1000 + i}"}, 5, {"hits": 0}),
    ],
    "several volatile fields together": [
        _repeat("l", "fetch", lambda i: {"url": "https://a.b/c", "rid": _ids(6, 5)[i], "ts": _ts(i),
                                         "nonce": f"n0nce{i}Xk9{i}Qz7"}, 6, {"status": 500}),
        _repeat("l", "query_db", lambda i: {"sql": "select 1", "sent_at": 1765533600123 + 977 * i,
                                            "trace": f"{i:02x}c0ffee{i:02x}deadbeef"}, 5, {"rows": 1}),
    ],
    "nested volatile fields": [
        _repeat("l", "call_api", lambda i: {"path": "/v1/users", "meta": {"trace_id": _ids(5, 6)[i],
                                            "ts": 1765533600 + i}}, 5, lambda i: {"users": [], "served_at": _ts(i)}),
        _repeat("l", "call_api", lambda i: {"body": {"items": [{"id": 1, "client_ts": _ts(i)}]}}, 5, {"ok": False}),
    ],
}


def _ping_pong() -> list[Step]:
    steps = []
    for i in range(5):
        steps.append(Step("pp", "open_page", {"url": "https://a.b/1"}, {"html": "<p>1</p>"}, loop=i >= 2))
        steps.append(Step("pp", "open_page", {"url": "https://a.b/2"}, {"html": "<p>2</p>"}, loop=i >= 2))
    return steps


def _interleaved() -> list[Step]:
    steps = []
    for i in range(5):
        steps.append(Step("il", "read_file", {"path": "config.yaml"}, {"text": "x: 1"}, loop=i >= 2))
        steps.append(Step("il", "grep", {"pattern": f"word{i}"}, {"hits": i}))
    return steps


LOOPS["ping-pong"] = [_ping_pong()]
LOOPS["interleaved"] = [_interleaved()]


def _run(guard_factory: Any, trace: list[Step], with_outcomes: bool) -> list[bool]:
    guard = guard_factory()
    flagged = []
    for step in trace:
        count = guard.check(step.thread, step.tool, step.args).detections[0].count
        if with_outcomes:
            guard.after_call(step.thread, step.tool, step.args, result=step.result, error=step.error)
        flagged.append(count is not None and count >= THRESHOLD)
    return flagged


def _score(guard_factory: Any, with_outcomes: bool) -> tuple[float, float, list[str]]:
    tp = fp = fn = 0
    flagged_progress = []
    for family, traces in itertools.chain(PROGRESS.items(), LOOPS.items()):
        for index, trace in enumerate(traces):
            flags = _run(guard_factory, trace, with_outcomes)
            for step, flag in zip(trace, flags):
                tp += flag and step.loop
                fp += flag and not step.loop
                fn += (not flag) and step.loop
            if family in PROGRESS and any(flags):
                flagged_progress.append(f"{family}[{index}]")
    precision = tp / (tp + fp) if tp + fp else 1.0
    recall = tp / (tp + fn) if tp + fn else 1.0
    return precision, recall, flagged_progress


def _default_guard() -> Guard:
    return Guard("policies: []", sidecar=None)


@pytest.mark.parametrize("family", sorted(PROGRESS))
def test_progress_is_never_flagged(family: str) -> None:
    for index, trace in enumerate(PROGRESS[family]):
        assert not any(_run(_default_guard, trace, with_outcomes=True)), f"{family}[{index}]"


@pytest.mark.parametrize("family", sorted(LOOPS))
def test_loops_are_caught_at_the_third_repeat(family: str) -> None:
    for index, trace in enumerate(LOOPS[family]):
        flags = _run(_default_guard, trace, with_outcomes=True)
        assert flags == [s.loop for s in trace], f"{family}[{index}]"


def test_precision_and_recall_over_all_families() -> None:
    precision, recall, flagged = _score(_default_guard, with_outcomes=True)
    assert flagged == []
    assert precision >= 0.97 and recall >= 0.95, (precision, recall)


if __name__ == "__main__":
    configurations = {
        "guard defaults, results reported": (_default_guard, True),
        "guard defaults, no results": (_default_guard, False),
        # What the fixed tarnwick.Orchestrator does: one shared window,
        # inference by sole difference, no results.
        "sole_difference, global window, no results": (
            lambda: Guard("policies: []", sidecar=None, inference="sole_difference", scope="global"),
            False,
        ),
    }
    for name, (factory, outcomes) in configurations.items():
        p, r, flagged = _score(factory, outcomes)
        print(f"{name}: precision {p:.2f}, recall {r:.2f}, progress traces flagged: {len(flagged)}")
