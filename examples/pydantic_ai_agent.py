#!/usr/bin/env python3
"""A pydantic-ai agent stuck in a loop, stopped by GuardCapability (offline).

A FunctionModel keeps asking for the same search. With
examples/agent_policy.yaml the 3rd and 4th calls run with a note after their
result, the 5th is refused and the run ends with a final text for the user;
``stopped(result)`` says why.

    pip install "tarnwick[pydantic-ai]"
    python3 examples/pydantic_ai_agent.py
"""

from __future__ import annotations

from pathlib import Path

from pydantic_ai import Agent
from pydantic_ai.messages import ModelMessage, ModelResponse, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

from tarnwick_adapters import Guard
from tarnwick_adapters.pydantic_ai import GuardCapability, stopped

POLICY = Path(__file__).with_name("agent_policy.yaml")


def looping_model(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
    """Stands in for a real model: always asks for the same search."""
    return ModelResponse(parts=[ToolCallPart("search", {"query": "weather Oslo"}, tool_call_id=f"call_{len(messages)}")])


def search(query: str) -> str:
    """Search the web."""
    return f"3 results for {query!r}"


def main() -> None:
    guard = Guard(POLICY, sidecar=None)  # Guard(sidecar=None): the same, built in
    agent = Agent(FunctionModel(looping_model), tools=[search], capabilities=[GuardCapability(guard)])
    result = agent.run_sync("What's the weather in Oslo?")
    for message in result.all_messages():
        for part in message.parts:
            text = str(getattr(part, "content", None) or getattr(part, "tool_name", "")).replace("\n\n", " ")
            print(f"{part.part_kind:>12}: {text}")
    stop = stopped(result)
    print(f"stopped: {stop['policy'] if stop else None}")
    print(f"output: {result.output}")


if __name__ == "__main__":
    main()
