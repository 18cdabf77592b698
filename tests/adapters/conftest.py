"""Shared policies for the Guard suites."""

from __future__ import annotations

import pytest

from tarnwick_adapters import Guard

# A repeated call is nudged at its 2nd occurrence, backed off at the 3rd and
# stopped at the 5th; three failures of one kind stop the run.
POLICY = """
policies:
  - name: stop-loop
    priority: 100
    when: {count: {exact_repeat: 5}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
  - name: slow-down
    priority: 50
    when: {count: {exact_repeat: 3}}
    do: {type: Backoff, params: {base_ms: 1}}
  - name: nudge
    priority: 10
    when: {count: {exact_repeat: 2}}
    do: {type: InjectPrompt, params: {content: "You already made this call.", position: BeforeNext}}
  - name: tool-keeps-failing
    priority: 80
    when: {count: {error_pattern: 3}}
    do: {type: Abort, params: {reason: "the tool keeps failing"}}
"""

ALL_CAPABILITIES = {"retry", "abort", "inject_prompt", "replace_tool"}


@pytest.fixture
def guard() -> Guard:
    return Guard(POLICY, sidecar=None, capabilities=ALL_CAPABILITIES)
