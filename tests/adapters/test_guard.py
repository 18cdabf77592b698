"""The Guard: decisions, scopes, tool errors, outcomes and metrics, bad input."""

from __future__ import annotations

import asyncio
import json
import logging
import pathlib
import re
from typing import Any

import pytest
from conftest import ALL_CAPABILITIES, POLICY

import tarnwick
from tarnwick_adapters import Decision, Guard, PolicyError, ToolCallBlocked


def _policy(action: str, count: int = 2) -> str:
    return f"policies: [{{name: p, when: {{count: {{exact_repeat: {count}}}}}, do: {action}}}]"


def _twice(guard: Guard, thread: str = "t", tool: str = "search") -> Decision:
    guard.check(thread, tool, {"q": "x"})
    return guard.check(thread, tool, {"q": "x"})


@pytest.mark.parametrize(
    ("action", "capabilities", "expected"),
    [
        ("{type: Retry, params: {delay_ms: 250}}", {"retry"}, {"action": "retry", "delay_s": 0.25}),
        ("{type: Backoff, params: {base_ms: 40}}", {"retry"}, {"action": "retry", "delay_s": 0.04}),
        (
            "{type: ReplaceTool, params: {original: search, replacement: cached_search}}",
            ALL_CAPABILITIES,
            {"action": "replace_tool", "replacement": ("search", "cached_search")},
        ),
        (
            "{type: InjectPrompt, params: {content: stop, position: AfterTool}}",
            ALL_CAPABILITIES,
            {"action": "inject_prompt", "prompt": "stop", "prompt_position": "after_tool"},
        ),
        ("{type: Abort, params: {reason: looping}}", {"abort"}, {"action": "abort", "reason": "looping"}),
        # Fitted to what the adapter can apply.
        ("{type: InjectPrompt, params: {content: stop}}", {"retry", "abort"}, {"action": "retry", "delay_s": 0.0}),
        (
            "{type: ReplaceTool, params: {original: a, replacement: b}}",
            {"inject_prompt"},
            {
                "action": "inject_prompt",
                "prompt": "Replace a with b (tool replacement unsupported, using prompt injection)",
                "prompt_position": "before_next",
            },
        ),
        ("{type: Retry}", {"abort"}, {"action": "abort", "reason": "retry unsupported"}),
        ("{type: Abort}", set(), {"action": "continue", "reason": None}),
    ],
)
def test_every_decision_kind_after_the_downgrade(
    action: str, capabilities: set[str], expected: dict[str, Any]
) -> None:
    guard = Guard(_policy(action), sidecar=None, capabilities=capabilities)
    first = guard.check("t", "search", {"q": "x"})
    assert (first.action, first.policy, first.severity) == ("continue", None, "low")
    decision = _twice(Guard(_policy(action), sidecar=None, capabilities=capabilities))
    for name, value in expected.items():
        assert getattr(decision, name) == value, name
    assert decision.policy == "p"
    assert [(d.kind, d.tool, d.count) for d in decision.detections] == [("exact_repeat", "search", 2)]


def test_thread_scope_keeps_runs_apart_and_global_scope_shares_one_window() -> None:
    per_thread = Guard(_policy("{type: Abort}"), sidecar=None)
    shared = Guard(_policy("{type: Abort}"), sidecar=None, scope="global")
    for guard in (per_thread, shared):
        guard.check("run-a", "search", {"q": "x"})
    assert per_thread.check("run-b", "search", {"q": "x"}).action == "continue"
    assert shared.check("run-b", "search", {"q": "x"}).action == "abort"


def test_the_least_recently_used_thread_is_forgotten_beyond_max_threads() -> None:
    guard = Guard(_policy("{type: Abort}"), sidecar=None, max_threads=2)
    guard.check("a", "search", {"q": "x"})
    guard.check("b", "search", {"q": "x"})
    guard.check("a", "other", {})  # a is now the most recently used
    guard.check("c", "search", {"q": "x"})  # evicts b
    assert guard.check("a", "search", {"q": "x"}).action == "abort"
    assert guard.check("b", "search", {"q": "x"}).action == "continue"


def test_reset_forgets_a_thread_and_unknown_threads_are_fine(guard: Guard) -> None:
    guard.check("t", "search", {"q": "x"})
    guard.reset("t")
    guard.reset("never-seen")
    guard.after_call("never-seen", "search", {}, result={"ok": True})
    assert guard.check("t", "search", {"q": "x"}).detections[0].count == 1


def test_repeated_failures_of_one_kind_fire_error_pattern_policies(guard: Guard) -> None:
    decisions = []
    for i in range(3):
        guard.check("t", "run_tests", {"i": i})
        decisions.append(guard.after_call("t", "run_tests", {"i": i}, error=TimeoutError("slow")))
    guard.after_call("t", "fetch", {}, error_kind="http_503")  # another kind: counted apart
    assert [d.action for d in decisions] == ["continue", "continue", "abort"]
    last = decisions[-1]
    assert last.policy == "tool-keeps-failing" and last.reason == "the tool keeps failing"
    assert [(d.kind, d.count, d.error_kind) for d in last.detections] == [
        ("error_pattern", 3, "TimeoutError")
    ]
    assert guard.after_call("t", "x", {}, error="boom").detections[0].error_kind == "error"
    ok = guard.after_call("t", "run_tests", {"i": 9}, result="3 passed")
    assert (ok.action, ok.detections) == ("continue", ())


def test_results_tell_progress_from_repeats(guard: Guard) -> None:
    def poll(thread: str, results: list[object]) -> list[int | None]:
        counts = []
        for result in results:
            decision = guard.check(thread, "fetch_report", {"job": "j-1"})
            counts.append(decision.detections[0].count)
            guard.after_call(thread, "fetch_report", {"job": "j-1"}, result=result)
        return counts

    progressing = [{"done": p, "at": f"2026-12-12T10:0{p}:00Z"} for p in range(5)]
    stuck = [{"done": 1, "at": f"2026-12-12T10:0{p}:00Z"} for p in range(5)]
    # The second poll cannot know yet; from the third on a changed result is
    # progress, and an unchanged one (timestamps aside) a repeat.
    assert poll("a", progressing) == [1, 2, 1, 1, 1]
    assert poll("b", stuck) == [1, 2, 3, 4, 5]


def test_before_call_applies_and_records_what_it_applies(caplog: pytest.LogCaptureFixture) -> None:
    guard = Guard(POLICY, sidecar=None, capabilities={"retry", "abort"})
    caplog.set_level(logging.INFO, logger="tarnwick_adapters")
    actions = []
    for _ in range(4):
        actions.append(guard.before_call("t", "search", {"q": "x"}).action)
    with pytest.raises(ToolCallBlocked) as blocked:
        guard.before_call("t", "search", {"q": "x"})
    assert actions == ["continue", "retry", "retry", "retry"]  # the nudge downgraded to a retry
    assert blocked.value.decision.reason == "repeating the same call"
    assert "repeating the same call" in str(blocked.value)
    guard.before_call("t", "write_report", {"title": "done"})  # a clean call ends the episode

    metrics = guard.metrics()
    kinds = [next(iter(e)) for e in metrics["events"]]
    assert kinds == [
        "InterventionApplied", "RetryPerformed",  # nudge, downgraded
        "InterventionApplied", "RetryPerformed",
        "InterventionApplied", "RetryPerformed",
        "InterventionApplied", "ToolPrevented",
        "RecoverySuccessful",
    ]  # fmt: skip
    first = metrics["events"][0]["InterventionApplied"]
    assert first["outcome"] == "unsupported"
    assert first["downgraded_from"]["InjectPrompt"]["content"] == "You already made this call."
    attempts = [e["RetryPerformed"]["attempt"] for e in metrics["events"] if "RetryPerformed" in e]
    assert attempts == [0, 1, 2]  # the back-off grows within the episode
    assert metrics["prevented_calls"] == 1 and metrics["intervention_count"] == 4
    assert metrics["detection_breakdown"] == {"exact_repeat": 4}
    assert json.loads(guard.metrics_json()) == metrics
    lines = [r.getMessage() for r in caplog.records if r.name == "tarnwick_adapters"]
    assert len(lines) == 4 and "policy=stop-loop" in lines[-1] and "thread=t" in lines[-1]


def test_backoffs_grow_within_an_episode_and_start_over_after_recovery() -> None:
    guard = Guard(_policy("{type: Backoff, params: {base_ms: 1}}"), sidecar=None)
    delays = []
    for _ in range(4):
        delays.append(guard.before_call("t", "search", {"q": "x"}).delay_s)
    guard.before_call("t", "fetch", {"url": "https://example.com/a"})
    guard.before_call("t", "search", {"q": "y"})
    delays.append(guard.before_call("t", "search", {"q": "y"}).delay_s)
    assert delays == [0.0, 0.001, 0.002, 0.004, 0.001]


def test_applied_records_decisions_applied_by_the_integration(guard: Guard) -> None:
    decision = _twice(guard)
    assert decision.action == "inject_prompt"
    guard.applied(decision)
    guard.applied(guard.check("t", "other", {}))  # continue: nothing to record
    events = guard.metrics()["events"]
    assert [next(iter(e)) for e in events] == [
        "InterventionApplied",
        "ToolPrevented",
        "RecoverySuccessful",  # the clean call after it
    ]
    assert events[0]["InterventionApplied"]["outcome"] == "applied"
    with pytest.raises(ValueError, match="outcome"):
        guard.applied(decision, "APPLIED")


def test_async_calls_apply_like_the_sync_ones(guard: Guard) -> None:
    async def run() -> list[str]:
        actions = []
        for _ in range(4):
            actions.append((await guard.abefore_call("t", "search", {"q": "x"})).action)
            await guard.aafter_call("t", "search", {"q": "x"}, result={"hits": 0})
        try:
            await guard.abefore_call("t", "search", {"q": "x"})
        except ToolCallBlocked:
            actions.append("blocked")
        return actions

    assert asyncio.run(run()) == ["continue", "inject_prompt", "retry", "retry", "blocked"]


def test_arguments_in_any_form(guard: Guard) -> None:
    class Unwritable:
        pass

    counts = [
        guard.check("t", "a", '{"q": 1}').detections[0].count,
        guard.check("t", "a", {"q": 1}).detections[0].count,  # same call as JSON text
        guard.check("t", "b", "{not json").detections[0].count,  # reads as null
        guard.check("t", "b", None).detections[0].count,
        guard.check("t", "b", {"x": Unwritable()}).detections[0].count,  # written, type marked
        guard.check("t", "c", {"q": 1}, step=7).detections[0].count,
    ]
    assert counts == [1, 2, 1, 2, 1, 1]


def test_policy_from_a_file_and_refused_policies(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "policy.yaml"
    path.write_text(POLICY)
    assert Guard(path, sidecar=None).check("t", "a", {}).action == "continue"
    bad = "policies: [{name: a, when: {}, do: {type: Abort}}, 7]"
    with pytest.raises(PolicyError) as refused:
        Guard(bad, sidecar=None)
    with pytest.raises(RuntimeError) as core:
        tarnwick.Orchestrator(bad)
    assert str(core.value) == "Failed to init orchestrator: " + str(refused.value)
    assert isinstance(refused.value, ValueError)


KINDS = "valid kinds: exact_repeat, semantic_repeat, rule_violation, error_pattern"


@pytest.mark.parametrize(
    ("when", "action", "message"),
    [
        (
            "{count: {exact_repeats: 3}}",
            "{type: Abort}",
            f"policies[0] (p): when.count names an unknown detection kind 'exact_repeats'; {KINDS}",
        ),
        ("{any: [loop]}", "{type: Abort}", "when.any names an unknown detection kind 'loop'"),
        (
            "{any: [exact_repeat]}",
            "{type: abort}",
            "unknown action type 'abort'; valid types: Retry, Backoff, ReplaceTool, InjectPrompt, Abort",
        ),
        (
            "{any: [exact_repeat]}",
            '{type: "Ab\\0ort"}',
            "unknown action type 'Ab\x00ort'; valid types:",
        ),
        (
            "{any: [exact_repeat]}",
            "{type: InjectPrompt, params: {content: x, position: after_tool}}",
            "unknown InjectPrompt position 'after_tool'; valid positions: BeforeNext, ReplaceLast, AfterTool",
        ),
        (
            "{count: {semantic_repeat: 2}}",
            "{type: Abort}",
            "when.count names 'semantic_repeat', which carries no count",
        ),
    ],
)
def test_a_policy_that_would_never_act_is_refused_naming_the_valid_values(
    when: str, action: str, message: str
) -> None:
    document = f"policies: [{{name: p, when: {when}, do: {action}}}]"
    with pytest.raises(PolicyError) as refused:
        Guard(document)
    assert message in str(refused.value)
    if "unknown action type" not in message:
        tarnwick.Orchestrator(document)  # the fixed module keeps its lenient reading


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({"policy": 5}, TypeError, "policy"),
        ({"capabilities": "retry"}, TypeError, "capabilities"),
        ({"capabilities": {"retry", "fly"}}, ValueError, "capabilities: unknown ['fly']"),
        ({"scope": "process"}, ValueError, "scope"),
        ({"window": 0}, ValueError, "window"),
        ({"window": 2.5}, TypeError, "window"),
        ({"max_threads": True}, TypeError, "max_threads"),
        ({"volatile_fields": "ts"}, TypeError, "volatile_fields"),
        ({"volatile_fields": {"search": [1]}}, TypeError, "volatile_fields['search']"),
        ({"exempt_tools": [None]}, TypeError, "exempt_tools"),
        ({"inference": "magic"}, ValueError, "inference"),
        ({"sidecar": "https://127.0.0.1:8081"}, ValueError, "sidecar"),
        ({"sidecar": "http://sidecar.internal:8081"}, ValueError, "sidecar"),
        ({"sidecar": 8081}, TypeError, "sidecar"),
        ({"sidecar_timeout_ms": 0}, ValueError, "sidecar_timeout_ms"),
        ({"sidecar_retry_after_s": float("nan")}, ValueError, "sidecar_retry_after_s"),
        ({"logger": 3}, TypeError, "logger"),
    ],
)
def test_bad_settings_name_the_setting(
    settings: dict[str, Any], error: type[Exception], message: str
) -> None:
    kwargs: dict[str, Any] = {"policy": POLICY, "sidecar": None, **settings}
    policy = kwargs.pop("policy")
    with pytest.raises(error, match=re.escape(message)):
        Guard(policy, **kwargs)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda g: g.check(1, "a", {}), TypeError, "thread_id"),
        (lambda g: g.check("t", None, {}), TypeError, "tool_name"),
        (lambda g: g.check("t", "a", {}, step=-1), ValueError, "step"),
        (lambda g: g.after_call("t", "a", {}, error=42), TypeError, "error"),
        (lambda g: g.after_call("t", "a", {}, error_kind=3), TypeError, "error_kind"),
        (lambda g: g.applied("not a decision"), TypeError, "decision"),
        (lambda g: g.reset(None), TypeError, "thread_id"),
    ],
)
def test_bad_calls_raise_clear_errors(guard: Guard, call: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call(guard)
