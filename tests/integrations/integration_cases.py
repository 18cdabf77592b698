"""Policies, call scripts and a recorder shared by the framework integration tests."""

from __future__ import annotations

import asyncio
import contextlib
import json
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any


STOP_AT = 3  # the loop policy's count: the 3rd identical call is refused

POLICY = f"""
policies:
  - name: stop-loop
    priority: 100
    when: {{count: {{exact_repeat: {STOP_AT}}}}}
    do: {{type: Abort, params: {{reason: "repeating the same call"}}}}
  - name: tool-keeps-failing
    priority: 80
    when: {{count: {{error_pattern: 3}}}}
    do: {{type: Abort, params: {{reason: "the tool keeps failing"}}}}
"""

NOTE = "You already called this tool with these arguments."


def nudge_policy(position: str = "BeforeNext") -> str:
    """A note at the 2nd identical call, at ``position``."""
    return f"""
policies:
  - name: nudge
    priority: 50
    when: {{count: {{exact_repeat: 2}}}}
    do: {{type: InjectPrompt, params: {{content: "{NOTE}", position: {position}}}}}
"""


NUDGE_POLICY = nudge_policy()

# (position, times the tool ran for two identical calls, the 2nd call's answer
# given the 2nd result): a note takes the place of the call only with ReplaceLast.
NOTE_POSITIONS = [
    ("BeforeNext", 2, lambda result: f"{result}\n\n{NOTE}"),
    ("AfterTool", 2, lambda result: f"{result}\n\n{NOTE}"),
    ("ReplaceLast", 1, lambda result: NOTE),
]

EXAMPLE_POLICY = (Path(__file__).resolve().parents[2] / "examples" / "agent_policy.yaml").read_text()

# A tool told to stop (its failures fire the policy): the run goes on, the
# tool is not run again in the turn.
FAILING_CALLS = 6

REPLACE_POLICY = """
policies:
  - name: use-cache
    priority: 50
    when: {count: {exact_repeat: 2}}
    do: {type: ReplaceTool, params: {original: search, replacement: cached_search}}
"""

# Calls that are progress, never a loop: (family, tool, one argument set per call).
DISTINCT_FAMILIES = [
    ("queries", "search", [{"q": q} for q in ("rust async", "tokio spawn", "tokio select", "mio", "epoll")]),
    ("files", "read_file", [{"path": f"src/{n}.py"} for n in ("main", "cli", "db", "api", "util")]),
    ("pages", "list_items", [{"page": p, "per_page": 20} for p in range(1, 6)]),
]


def identical(n: int, tool: str = "search") -> list[tuple[str, dict[str, Any]]]:
    return [(tool, {"q": "weather in Oslo"})] * n


def with_request_ids(n: int, tool: str = "search") -> list[tuple[str, dict[str, Any]]]:
    return [(tool, {"q": "weather in Oslo", "request_id": str(uuid.uuid4())}) for _ in range(n)]


def answer(tool: str, arguments: dict[str, Any]) -> str:
    """A tool's result: depends on the arguments, not on the request id."""
    request = {k: v for k, v in arguments.items() if k != "request_id"}
    return f"{tool} -> {json.dumps(request, sort_keys=True, default=lambda v: type(v).__name__)}"


class Poller:
    """A job whose status changes while it is polled with identical calls."""

    STATES = ("queued", "running", "running 50%", "running 90%", "done")

    def __init__(self) -> None:
        self.polls = 0

    def __call__(self, job: str) -> str:
        state = self.STATES[min(self.polls, len(self.STATES) - 1)]
        self.polls += 1
        return f"job {job}: {state}"


class Recorder:
    """Tool bodies that record what ran."""

    def __init__(self) -> None:
        self.calls: list[tuple[str, dict[str, Any]]] = []

    def __call__(self, tool: str, **arguments: Any) -> str:
        self.calls.append((tool, arguments))
        # The same answer for the same request (its id aside): a call that keeps
        # getting the same result is a repeat, a changing result is progress.
        return answer(tool, arguments)

    def count(self, tool: str) -> int:
        return sum(1 for name, _ in self.calls if name == tool)


@contextlib.contextmanager
def own_event_loop() -> Iterator[None]:
    """A default event loop for a framework's ``run_sync`` that is closed afterwards.

    Some ``run_sync`` helpers keep (or create) the thread's default loop open for
    reuse; closing it here keeps ``-W error`` free of unclosed-loop warnings.
    """
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        yield
    finally:
        asyncio.set_event_loop(None)
        loop.close()
