"""How the Guard tells progress from a loop: one table of cases per rule.

Every case is a short agent run in real tool shapes (shell, HTTP, files,
mail, browser, SQL, MCP tools with nested arguments), replayed as an adapter
does it: ``check`` before each call, ``after_call`` with its result or error.
The policy stops the 3rd identical call and the call after the 3rd failure
of one kind in a row; ``stopped`` lists the calls (1-based) that were
stopped, at their check or because the previous outcome asked for a stop.
"""

from __future__ import annotations

import uuid
from dataclasses import dataclass, field
from typing import Any

import pytest

from tarnwick_adapters import Guard

POLICY = """
policies:
  - name: repeat
    when: {count: {exact_repeat: 3}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
  - name: failing
    when: {count: {error_pattern: 3}}
    do: {type: Abort, params: {reason: "the same error keeps coming back"}}
"""


@dataclass(frozen=True)
class Call:
    tool: str
    args: Any
    result: Any = None
    error: str | None = None  # the error kind; the call failed
    thread: str = "main"
    message: str = "failed"


@dataclass(frozen=True)
class Case:
    name: str
    calls: list[Call]
    stopped: list[int] = field(default_factory=list)


def replay(calls: list[Call], guard: Guard | None = None, turns: tuple[int, ...] = ()) -> list[int]:
    guard = guard or Guard(POLICY, sidecar=None)
    stopped, stop_next = [], set()
    for n, c in enumerate(calls, 1):
        if n in turns:
            guard.new_turn(c.thread)
        flag = guard.check(c.thread, c.tool, c.args).action != "continue"
        if c.thread in stop_next:
            stop_next.discard(c.thread)
            flag = True
        if c.error is not None:
            d = guard.after_call(c.thread, c.tool, c.args, error=c.message, error_kind=c.error)
        else:
            d = guard.after_call(c.thread, c.tool, c.args, result=c.result)
        if d.action != "continue":
            stop_next.add(c.thread)
        if flag:
            stopped.append(n)
    return stopped


def ids(n: int) -> list[str]:
    return [str(uuid.UUID(int=(i + 1) * 0x9E3779B97F4A7C15F39CC0605CEDC834 % 2**128)) for i in range(n)]


def check_cases(cases: list[Case]) -> None:
    for case in cases:
        assert replay(case.calls) == case.stopped, case.name


# 1. Failures: a run of consecutive failures of one kind in a thread.
FAILURE_RUNS = [
    Case("404s spread over a crawl",
         [Call("http_get", {"url": f"https://docs.example.org/p/{i}"},
               error="HTTP 404" if i in (3, 10, 18) else None, result={"status": 200})
          for i in range(1, 21)]),
    Case("unrelated tools failing once each",
         [Call("fetch", {"url": "https://a.example"}, error="Timeout"),
          Call("read_file", {"path": "missing.txt"}, error="FileNotFoundError"),
          Call("job_status", {"job": "j-7"}, error="KeyError"),
          Call("read_file", {"path": "README.md"}, result="# readme")]),
    Case("guessed paths, the same error each time",
         [Call("read_file", {"path": p}, error="FileNotFoundError")
          for p in ["src/conf.py", "src/config.py", "app/config.py", "config/settings.py"]],
         stopped=[4]),
    Case("two failures then a success is recovery",
         [Call("sql_query", {"sql": "select * from user"}, error="UndefinedTable"),
          Call("sql_query", {"sql": "select * from users_v"}, error="UndefinedTable"),
          Call("sql_query", {"sql": "select * from users"}, result={"rows": 3}),
          Call("sql_query", {"sql": "select * from usrs"}, error="UndefinedTable"),
          Call("sql_query", {"sql": "select * from users limit 1"}, result={"rows": 1})]),
    Case("a different kind starts a new run",
         [Call("browser_click", {"selector": s}, error=k) for s, k in
          [("#a", "Timeout"), ("#b", "Timeout"), ("#c", "NotVisible"), ("#d", "Timeout")]]),
]

# 2. Effective changes: a successful write with new arguments.
def rerun_tests(i: int) -> Call:
    return Call("run_shell", {"command": "pytest -x -q", "cwd": "/repo"},
                result={"exit_code": 1, "stdout": f"FAILED tests/test_a.py::test_{i}"})


def edit(old: str, new: str, ok: bool = True) -> Call:
    args = {"path": "src/app.py", "old_str": old, "new_str": new}
    return Call("str_replace_based_edit_tool", args, result={"ok": True} if ok else None,
                error=None if ok else "ValueError")


CHANGES = [
    Case("test after each different edit",
         [x for i in range(6) for x in (edit(f"v{i}", f"v{i + 1}"), rerun_tests(0))]),
    Case("the same edit and test over and over",
         [x for _ in range(3) for x in (edit("a", "b"), rerun_tests(0))], stopped=[5, 6]),
    Case("undo then redo",
         [edit("x = 1", "x = 2"), edit("x = 2", "x = 1"), edit("x = 1", "x = 2"),
          edit("x = 2", "x = 1"), edit("x = 1", "x = 2")], stopped=[5]),
    Case("a failing edit changes nothing",
         [x for _ in range(3) for x in (edit("zz", "b", ok=False), rerun_tests(0))],
         stopped=[5, 6]),
    Case("navigating back to a page already seen",
         [Call("browser_navigate", {"url": u}, result={"title": u})
          for u in ["https://shop.example/a", "https://shop.example/b"] * 3], stopped=[6]),
    Case("a declared writer is a change",
         [x for i in range(4) for x in (
             Call("terraform", {"cmd": f"apply -var=n={i}"}, result={"ok": True}),
             Call("http_get", {"url": "https://svc.example/health"}, result={"ok": True}))],
         stopped=[6, 8]),  # terraform is not a writer by name
]

# 3. Ids that earlier results returned are data.
mail_ids = ids(16)
IDS = [
    Case("archive every message a search returned",
         [Call("search_mail", {"query": "from:billing"}, result={"messages": [{"id": i} for i in mail_ids]})]
         + [Call("archive", {"message": i}, result={"ok": True}) for i in mail_ids]),
    Case("ids under an entity key, never seen in a result",
         [Call("mcp__crm__get_contact", {"params": {"contact_id": i}}, result={"name": "x"})
          for i in ids(5)]),
    Case("a nonce under a neutral key is still a nonce",
         [Call("render", {"template": "invoice", "handle": i.replace("-", "")[:20]},
               result={"ok": True}) for i in ids(4)], stopped=[3, 4]),
]

# 4. and 6. Volatile bits in results and nested arguments.
def http_result(i: int) -> dict[str, Any]:
    return {"status": 500, "headers": {"Date": f"Sun, 06 Dec 2026 10:00:{i:02d} GMT",
                                       "X-Request-ID": str(uuid.uuid4())},
            "body": {"error": "upstream", "elapsed_ms": 100 + i}}


VOLATILE = [
    Case("identical requests with dated, timed results",
         [Call("http_request", {"method": "GET", "url": "https://api.example/v1/report"},
               result=http_result(i)) for i in range(4)], stopped=[3, 4]),
    Case("shell output with a duration",
         [Call("bash", {"command": "make build"},
               result={"exit_code": 2, "stdout": f"error: missing symbol (took {i}.{i}s)"})
          for i in range(3)], stopped=[3]),
    Case("nested request id in a header map",
         [Call("mcp__http__fetch", {"request": {"url": "https://x.example",
                                                "headers": {"X-Request-ID": str(uuid.uuid4())}}},
               result="<html>same</html>") for _ in range(3)], stopped=[3]),
    Case("meta timestamp and epoch, options seed",
         [Call("vector_search", {"q": "refund policy",
                                 "meta": {"timestamp": f"2026-12-12T10:00:0{i}Z", "epoch_ms": 1765533600000 + i},
                                 "options": {"seed": 918273645 + 7919 * i}},
               result={"hits": ["doc-4"]}) for i in range(3)], stopped=[3]),
]

# 5. Alternating results are not progress.
ALTERNATING = [
    Case("A, B, A, B ...",
         [Call("fetch_quote", {"symbol": "ACME"}, result={"price": [10, 11][i % 2]}) for i in range(8)],
         stopped=[5, 6, 7, 8]),
    Case("a report that keeps changing is progress",
         [Call("fetch_report", {"id": 9}, result={"rows": i}) for i in range(8)]),
]

# 8. Polls get a higher threshold, never an exemption.
POLLS = [
    Case("a stuck status poll",
         [Call("get_deployment_status", {"deployment": "api"}, result={"state": "pending"})
          for _ in range(7)], stopped=[5, 6, 7]),
    Case("a moving status poll",
         [Call("get_deployment_status", {"deployment": "api"}, result={"ready": i}) for i in range(7)]),
    Case("sleeps between polls",
         [x for i in range(4) for x in (
             Call("sleep", {"seconds": 10}, result={"slept": 10}),
             Call("check_run", {"run": 77}, result={"state": ["queued", "running", "running", "done"][i]}))],
         stopped=[]),
]

# 9. A changed error message is not progress.
MESSAGES = [
    Case("the same failing call, a new timestamp in each message",
         [Call("run_migration", {"name": "0042"}, error="DatabaseError",
               message=f"2026-12-12T10:00:0{i}Z lock timeout on table orders") for i in range(4)],
         stopped=[3, 4]),
]


@pytest.mark.parametrize(
    "cases",
    [FAILURE_RUNS, CHANGES, IDS, VOLATILE, ALTERNATING, POLLS, MESSAGES],
    ids=["failure runs", "changes", "ids from results", "volatile bits", "alternating results",
         "polls", "error messages"],
)
def test_rule(cases: list[Case]) -> None:
    check_cases(cases)


def test_new_turn_starts_counts_afresh() -> None:
    ask = [Call("lookup_order", {"order": "A-1001"}, result={"state": "shipped"})] * 4
    assert replay(ask, turns=(1, 2, 3, 4)) == []  # one lookup per user message
    assert replay(ask) == [3, 4]  # the same lookups in one turn
    # A loop within a turn is still caught.
    assert replay(ask * 2, turns=(1, 5)) == [3, 4, 7, 8]


def test_each_rule_is_a_setting() -> None:
    writes = [x for i in range(3) for x in (
        Call("terraform", {"cmd": f"apply -var=n={i}"}, result={"ok": True}),
        Call("http_get", {"url": "https://svc.example/health"}, result={"ok": True}))]
    assert replay(writes, Guard(POLICY, sidecar=None, write_tools=["terraform"])) == []
    edits = [x for i in range(3) for x in (edit(f"v{i}", f"v{i + 1}"), rerun_tests(0))]
    assert replay(edits, Guard(POLICY, sidecar=None, write_verbs=())) == [6]

    polls = [Call("watch_job", {"job": 1}, result={"state": "running"})] * 5
    assert replay(polls) == [5]
    assert replay(polls, Guard(POLICY, sidecar=None, poll_words=())) == [3, 4, 5]
    assert replay(polls, Guard(POLICY, sidecar=None, poll_threshold=4)) == [4, 5]
    kubectl = [Call("run_shell", {"command": "kubectl rollout status deploy/api"},
                    result="Waiting for rollout")] * 4
    assert replay(kubectl, Guard(POLICY, sidecar=None, poll_tools=["run_shell"])) == []

    session = [Call("fetch", {"url": "u", "session": f"S{i}-{uuid.uuid4().hex}"}, result="x")
               for i in range(3)]
    assert replay(session) == [3]
    assert replay(session, Guard(POLICY, sidecar=None, volatile_keys=(), inference="off")) == []
    assert replay(session, Guard(POLICY, sidecar=None, volatile_keys=["session"], inference="off")) == [3]

    with pytest.raises(TypeError, match="write_tools"):
        Guard(POLICY, sidecar=None, write_tools="terraform")
    with pytest.raises(ValueError, match="poll_threshold"):
        Guard(POLICY, sidecar=None, poll_threshold=0)
