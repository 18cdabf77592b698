"""The policy a ``Guard`` uses when it is given none.

Safe for real work: the tool always runs unless the agent is plainly stuck.
An identical call whose result changed (job polling, a file re-read after an
edit, the next page of a cursor) is progress and is not counted as a repeat.

- the 3rd identical call runs, and the model reads a note after its result;
- the 5th identical call is refused and the run stops;
- the 3rd failure of one kind in a row runs, with a note after it;
- the 5th failure of one kind stops the run.

>>> from tarnwick_adapters import DEFAULT_POLICY, Guard
>>> Guard(DEFAULT_POLICY, sidecar=None) is not None
True
"""

from __future__ import annotations

__all__ = ["DEFAULT_POLICY"]

DEFAULT_POLICY = """\
policies:
  - name: stop-loop
    priority: 100
    when: {count: {exact_repeat: 5}}
    do: {type: Abort, params: {reason: "repeating the same call"}}
  - name: stop-failing-tool
    priority: 90
    when: {count: {error_pattern: 5}}
    do: {type: Abort, params: {reason: "the tool keeps failing"}}
  - name: note-repeat
    priority: 50
    when: {count: {exact_repeat: 3}}
    do:
      type: InjectPrompt
      params:
        content: "You already made this call with these arguments and got this result; use it, change the arguments, or answer."
        position: AfterTool
  - name: note-failures
    priority: 40
    when: {count: {error_pattern: 3}}
    do:
      type: InjectPrompt
      params:
        content: "This tool failed the same way several times; change the arguments, use another tool, or answer."
        position: AfterTool
"""
"""The built-in policy, as YAML text (used by ``Guard()`` without a policy)."""
