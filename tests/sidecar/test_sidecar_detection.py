"""What the live server reports: the labelled table of loops and progress, and the thresholds."""

from __future__ import annotations

import json
from collections.abc import Callable

import pytest
from sidecar_process import Sidecar
from sidecar_cases import CASES, Case


def _param(case: Case) -> object:
    marks = [pytest.mark.xfail(strict=True, reason="different words: the lexical scorer cannot see it")]
    return pytest.param(case, id=case.name, marks=marks if case.lexical_miss else [])


@pytest.mark.parametrize("case", [_param(c) for c in CASES])
def test_loops_are_reported_and_progress_is_not(shared_sidecar: Sidecar, case: Case) -> None:
    earlier, later = case.texts()
    session = f"table/{case.name}"
    assert shared_sidecar.analyze(session, case.tool, earlier)["loop_detected"] is False
    assert shared_sidecar.analyze(session, case.tool, later)["loop_detected"] is case.loop


def _q(text: str) -> str:
    return json.dumps({"query": text})


# (server options, calls as (session, tool, query) pairs, whether the last call is a loop)
THRESHOLDS = [
    pytest.param((), [("s", "web_search", "python tutorial"), ("s", "web_search", "tutorial python")], True,
                 id="one close call is enough by default"),
    pytest.param(("--min-matches", "2"), [("s", "web_search", "python tutorial"),
                                          ("s", "web_search", "tutorial python")], False,
                 id="min-matches 2: one close call is not enough"),
    pytest.param(("--min-matches", "2"), [("s", "web_search", "python tutorial"),
                                          ("s", "web_search", "tutorial python"),
                                          ("s", "web_search", "python tutorials")], True,
                 id="min-matches 2: two close calls are"),
    pytest.param(("--window", "2"), [("s", "web_search", "python tutorial"), ("s", "web_search", "rust book"),
                                     ("s", "web_search", "go tour"), ("s", "web_search", "tutorial python")], False,
                 id="window 2: a call three back is forgotten"),
    pytest.param(("--window", "3"), [("s", "web_search", "python tutorial"), ("s", "web_search", "rust book"),
                                     ("s", "web_search", "go tour"), ("s", "web_search", "tutorial python")], True,
                 id="window 3: it is still held"),
    pytest.param(("--similarity", "0.7"), [("s", "web_search", "rust async runtime comparison"),
                                           ("s", "web_search", "rust async runtime benchmarks")], True,
                 id="similarity 0.7: three words of four are close"),
    pytest.param(("--similarity", "1.0"), [("s", "web_search", "rust async runtime comparison"),
                                           ("s", "web_search", "rust async runtimes comparison guide")], False,
                 id="similarity 1.0: only calls equal after folding"),
    pytest.param((), [("s", "web_search", "python tutorial"), ("t", "web_search", "tutorial python")], False,
                 id="sessions are separate"),
    pytest.param((), [("s", "web_search", "python tutorial"), ("s", "docs_search", "tutorial python")], False,
                 id="tools are separate"),
    pytest.param((), [("s", "web_search", "python tutorial"), ("s", "fetch_page", "x"),
                      ("s", "web_search", "tutorial python")], True,
                 id="calls of other tools in between do not matter"),
]


@pytest.mark.parametrize(("options", "calls", "loop"), THRESHOLDS)
def test_thresholds_and_scopes(
    start_sidecar: Callable[..., Sidecar],
    options: tuple[str, ...],
    calls: list[tuple[str, str, str]],
    loop: bool,
) -> None:
    sidecar = start_sidecar(*options)
    answers = [sidecar.analyze(session, tool, _q(query)) for session, tool, query in calls]
    assert answers[-1]["loop_detected"] is loop


def test_volatile_keys_can_be_added(start_sidecar: Callable[..., Sidecar]) -> None:
    calls = [json.dumps({"query": "python tutorial", "attempt": n}) for n in (1, 2)]
    plain = start_sidecar()
    assert [plain.analyze("s", "web_search", c)["loop_detected"] for c in calls] == [False, False]
    told = start_sidecar("--volatile-key", "attempt")
    assert [told.analyze("s", "web_search", c)["loop_detected"] for c in calls] == [False, True]
