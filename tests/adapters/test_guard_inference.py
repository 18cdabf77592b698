"""Which changing fields are volatile: a table of real tool shapes.

Each case is three calls of one tool; the count the guard gives the third
call says whether it saw a repeat (3) or progress (1).
"""

from __future__ import annotations

from typing import Any

import pytest

from tarnwick_adapters import Guard

POLICY = "policies: []"

UUIDS = [
    "3f2b8c1e-9d4a-4e7b-a1c2-5d6e7f8a9b0c",
    "a41c7e02-55b3-4f1d-8e9a-0b1c2d3e4f5a",
    "c9d8e7f6-1a2b-4c3d-9e8f-7a6b5c4d3e2f",
]
# (name, [arguments of call 1, 2, 3], count of call 3 per mode:
#  shape, sole_difference (shape at the top level only), off (names only))
CASES: list[tuple[str, list[Any], tuple[int, int, int]]] = [
    # Progress: what is asked changes.
    ("search queries", [{"q": "python tutorial"}, {"q": "rust tutorial"}, {"q": "go tutorial"}], (1, 1, 1)),
    ("file paths", [{"path": "src/a.py"}, {"path": "src/b.py"}, {"path": "docs/c.md"}], (1, 1, 1)),
    ("page numbers", [{"q": "x", "page": 1}, {"q": "x", "page": 2}, {"q": "x", "page": 3}], (1, 1, 1)),
    ("offsets", [{"offset": 0, "limit": 50}, {"offset": 50, "limit": 50}, {"offset": 100, "limit": 50}], (1, 1, 1)),
    ("dates", [{"day": "2026-12-01"}, {"day": "2026-12-02"}, {"day": "2026-12-03"}], (1, 1, 1)),
    ("issue numbers", [{"issue": 4101}, {"issue": 4102}, {"issue": 4103}], (1, 1, 1)),
    ("urls", [{"url": "https://example.com/a"}, {"url": "https://example.com/b"}, {"url": "https://example.com/c"}], (1, 1, 1)),
    ("identifiers in code", [{"symbol": "getUserProfile"}, {"symbol": "getUserSettings"}, {"symbol": "setUserPreferences"}], (1, 1, 1)),
    ("shell commands", [{"cmd": "ls -la src"}, {"cmd": "cat src/main.py"}, {"cmd": "pytest -x tests"}], (1, 1, 1)),
    ("versioned names", [{"file": "report_2024_v1.pdf"}, {"file": "report_2024_v2.pdf"}, {"file": "report_2024_v3.pdf"}], (1, 1, 1)),
    ("nested filters", [{"filter": {"lang": "en"}}, {"filter": {"lang": "de"}}, {"filter": {"lang": "fr"}}], (1, 1, 1)),
    ("query and request id", [{"q": f"q{i}", "request_id": u} for i, u in enumerate(UUIDS)], (1, 1, 1)),
    ("token under a key", [{"q": "x", "key": f"req_8f3k{i}j1l0aQ{i}"} for i in range(3)], (1, 1, 1)),
    ("entity uuids", [{"message_id": u} for u in UUIDS], (1, 1, 1)),
    ("seed sweep", [{"config": "a.yaml", "seed": s} for s in range(3)], (1, 1, 1)),
    # Repeats: only request-scoped fields change.
    ("identical", [{"q": "x"}] * 3, (3, 3, 3)),
    ("uuid request id", [{"q": "x", "request_id": u} for u in UUIDS], (3, 3, 3)),
    ("request id and timestamp together",
     [{"q": "x", "rid": u, "ts": f"2026-12-12T10:00:0{i}Z"} for i, u in enumerate(UUIDS)], (3, 3, 1)),
    ("epoch milliseconds", [{"q": "x", "sent": 1765533600000 + i * 1500} for i in range(3)], (3, 3, 1)),
    ("epoch seconds as float", [{"q": "x", "now": 1765533600.25 + i} for i in range(3)], (3, 3, 1)),
    ("hex trace id, nested", [{"q": "x", "meta": {"trace": f"{i}f9c2a7e4b1d8306{i}a5c"}} for i in range(3)], (3, 1, 1)),
    ("base64 nonce", [{"q": "x", "nonce": n} for n in ["dGhpcyBpcyBhIG5vbmNl", "YW5vdGhlciBPbmUgaGVyZQ", "VGhpcmQgTm9uY2UgSGVyZQ"]], (3, 3, 3)),
    ("named request counter", [{"q": "x", "request_id": i} for i in range(3)], (3, 3, 3)),
    ("random seed", [{"prompt": "a cat", "seed": s} for s in (83716254, 1209384756, 55512873)], (3, 3, 3)),
    ("nested and top level", [{"q": "x", "ctx": {"span_id": f"s{i}"}, "idempotency_key": u} for i, u in enumerate(UUIDS)], (3, 3, 3)),
    ("ids inside a list", [{"q": "x", "headers": [{"x-request-id": u}]} for u in UUIDS], (3, 3, 3)),
    ("header map", [{"url": "u", "headers": {"X-Request-ID": u, "Accept": "json"}} for u in UUIDS], (3, 3, 3)),
]


@pytest.mark.parametrize("mode_index, mode", [(0, "shape"), (1, "sole_difference"), (2, "off")])
@pytest.mark.parametrize(("name", "calls", "expected"), CASES, ids=[c[0] for c in CASES])
def test_the_third_call_is_a_repeat_only_when_request_scoped_fields_changed(
    name: str, calls: list[Any], expected: tuple[int, int, int], mode_index: int, mode: str
) -> None:
    guard = Guard(POLICY, sidecar=None, inference=mode)  # type: ignore[arg-type]
    counts = [guard.check("t", "tool", args).detections[0].count for args in calls]
    assert counts[-1] == expected[mode_index], counts


def test_named_volatile_fields_per_tool_and_exempt_tools() -> None:
    guard = Guard(
        POLICY,
        sidecar=None,
        inference="off",
        volatile_fields={"*": ["meta.attempt"], "search": ["page"]},
        exempt_tools=["wait_for_job"],
    )

    def third(tool: str, calls: list[Any]) -> int | None:
        return [guard.check("t", tool, a).detections[0].count for a in calls][-1]

    assert third("search", [{"q": "x", "page": p} for p in range(3)]) == 3
    assert third("fetch", [{"url": "u", "page": p} for p in range(3)]) == 1
    assert third("fetch", [{"url": "v", "meta": {"attempt": a}} for a in range(3)]) == 3
    assert third("wait_for_job", [{"job": "j"}] * 3) == 1
