"""Guard command-line coding agents through their tool hooks: ``tarnwick-hook``.

Claude Code and Gemini CLI run a command before and after every tool call,
with the call as JSON on its standard input, and let that command refuse the
call with a reason the model reads. ``tarnwick-hook AGENT`` is that command:
it asks a :class:`~tarnwick_adapters.Guard` about each call, and refuses a
call that repeats, or a tool that keeps failing the same way, with one
sentence saying what to do instead. The state of each session lives in the
user's cache folder, shared by the hook processes.

- ``tarnwick-hook install claude-code`` (or ``gemini-cli``) adds the hooks to
  the agent's settings; ``uninstall`` removes them; ``status`` shows what is
  installed and the last decisions.
- The policy is the Guard's built-in one (:data:`tarnwick_adapters.DEFAULT_POLICY`:
  a note at the 3rd identical call, a refusal at the 5th); ``--policy FILE``
  or ``$TARNWICK_HOOK_POLICY`` replaces it.
- Nothing but a guard decision refuses a call: bad input, an unusable store
  or an internal error lets the call through and is written to ``hook.log``.

>>> from tarnwick_adapters.hooks import main
>>> main(["install", "claude-code", "--user"])  # doctest: +SKIP
claude-code: installed in /home/me/.claude/settings.json (PreToolUse, ...)
0
"""

from tarnwick_adapters.hooks._agents import AGENTS, Agent
from tarnwick_adapters.hooks._cli import main
from tarnwick_adapters.hooks._state import build_guard, state_dir

__all__ = ["AGENTS", "Agent", "build_guard", "main", "state_dir"]
