"""Guard the tool calls of an LLM agent.

``Guard`` is the tarnwick engine for real agents: per-run windows, tool
results and errors, readable decisions, metrics, and thread and asyncio
safety. Framework integrations live in the submodules ``langchain``,
``openai_agents``, ``pydantic_ai`` and ``mcp``; they share one vocabulary:
the ``exit_behavior`` knob (:data:`ExitBehavior`), the stop exception family
rooted in :class:`ToolCallBlocked`, and the :class:`StopRecord` that says why
a run was stopped.

>>> from tarnwick_adapters import Guard, ToolCallBlocked
>>> guard = Guard(sidecar=None)  # the built-in DEFAULT_POLICY
>>> guard.before_call("run-1", "search", {"q": "weather in Oslo"}).action
'continue'
"""

from tarnwick_adapters._decision import (
    Decision,
    Detection,
    ExitBehavior,
    PolicyError,
    StopRecord,
    ToolCallBlocked,
)
from tarnwick_adapters._default_policy import DEFAULT_POLICY
from tarnwick_adapters._guard import (
    DEFAULT_POLL_WORDS,
    DEFAULT_VOLATILE_KEYS,
    DEFAULT_VOLATILE_RESULT_KEYS,
    DEFAULT_WRITE_VERBS,
    Guard,
)
from tarnwick_adapters._store import StoreError

Guard.__module__ = "tarnwick_adapters"

__all__ = [
    "DEFAULT_POLICY",
    "DEFAULT_POLL_WORDS",
    "DEFAULT_VOLATILE_KEYS",
    "DEFAULT_VOLATILE_RESULT_KEYS",
    "DEFAULT_WRITE_VERBS",
    "Decision",
    "Detection",
    "ExitBehavior",
    "Guard",
    "PolicyError",
    "StopRecord",
    "StoreError",
    "ToolCallBlocked",
]
