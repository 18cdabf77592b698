"""Guard the tool calls of an LLM agent.

``Guard`` is the tarnwick engine for real agents: per-run windows, tool
results and errors, readable decisions, metrics, and thread and asyncio
safety. Framework integrations live in the submodules ``langchain``,
``openai_agents``, ``pydantic_ai`` and ``mcp``.

>>> from tarnwick_adapters import Guard, ToolCallBlocked
>>> guard = Guard(open("policy.yaml").read(), capabilities={"retry", "abort", "inject_prompt"})  # doctest: +SKIP
>>> decision = guard.before_call("run-1", "search", {"q": "weather in Oslo"})  # doctest: +SKIP
"""

from tarnwick_adapters._decision import Decision, Detection, PolicyError, ToolCallBlocked
from tarnwick_adapters._guard import (
    DEFAULT_POLL_WORDS,
    DEFAULT_VOLATILE_KEYS,
    DEFAULT_VOLATILE_RESULT_KEYS,
    DEFAULT_WRITE_VERBS,
    Guard,
)
from tarnwick_adapters._store import StoreError

__all__ = [
    "DEFAULT_POLL_WORDS",
    "DEFAULT_VOLATILE_KEYS",
    "DEFAULT_VOLATILE_RESULT_KEYS",
    "DEFAULT_WRITE_VERBS",
    "Decision",
    "Detection",
    "Guard",
    "PolicyError",
    "StoreError",
    "ToolCallBlocked",
]
