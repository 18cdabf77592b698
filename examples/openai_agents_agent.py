#!/usr/bin/env python3
"""An OpenAI Agents SDK agent stuck in a loop, stopped by guard_agent (offline).

The SDK's ScriptedModel keeps asking for the same search. With
examples/agent_policy.yaml the 3rd and 4th calls run with a note after their
output and the 5th stops the run with ToolCallAborted (a
tarnwick_adapters.ToolCallBlocked and the SDK's
ToolInputGuardrailTripwireTriggered).

    pip install "tarnwick[openai-agents]"
    python3 examples/openai_agents_agent.py
"""

from __future__ import annotations

from pathlib import Path

from agents import Agent, Runner, function_tool, set_tracing_disabled
from agents.items import ToolCallOutputItem
from agents.testing import ModelStep, ScriptedModel
from agents.testing.model import function_call

from tarnwick_adapters import Guard
from tarnwick_adapters.openai_agents import ToolCallAborted, guard_agent

POLICY = Path(__file__).with_name("agent_policy.yaml")


@function_tool
def search(query: str) -> str:
    """Search the web."""
    return f"3 results for {query!r}"


def main() -> None:
    set_tracing_disabled(True)  # offline: no trace export
    model = ScriptedModel(
        [ModelStep(output=[function_call("search", {"query": "weather Oslo"}, call_id=f"call_{i}")]) for i in range(6)]
    )
    guard = Guard(POLICY, sidecar=None)  # Guard(sidecar=None): the same, built in
    agent = guard_agent(Agent(name="assistant", model=model, tools=[search]), guard)
    try:
        Runner.run_sync(agent, "What's the weather in Oslo?")
    except ToolCallAborted as stopped:
        for item in stopped.run_data.new_items if stopped.run_data else []:
            if isinstance(item, ToolCallOutputItem):
                print(f"tool: {str(item.output).replace(chr(10) * 2, ' ')}")
        print(f"stopped: {stopped.policy}")
        print(f"run stopped: {stopped}")


if __name__ == "__main__":
    main()
