"""A worker process of an agent server: each line on standard input is one
request of the conversation it names, served by a pydantic-ai agent whose
model asks for the same search once; prints what became of the request.

Usage: python agent_worker.py STORE_URL
"""

from __future__ import annotations

import asyncio
import sys

from conftest import POLICY
from pydantic_ai import Agent
from pydantic_ai.messages import ModelMessage, ModelResponse, TextPart, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

from tarnwick_adapters import Guard
from tarnwick_adapters.pydantic_ai import GuardCapability, ToolCallAborted


def respond(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
    if len(messages) == 1:
        return ModelResponse(parts=[ToolCallPart("search", {"q": "weather in Oslo"}, tool_call_id="c1")])
    return ModelResponse(parts=[TextPart("done")])


def search(q: str) -> str:
    return "sunny"


def main() -> None:
    guard = Guard(POLICY, sidecar=None, capabilities={"retry", "abort"}, store=sys.argv[1])
    for line in sys.stdin:
        conversation = line.strip()
        agent = Agent(
            FunctionModel(respond),
            tools=[search],
            capabilities=[GuardCapability(guard, thread_id=conversation, on_abort="raise")],
        )
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(agent.run("weather?"))
            print("answered", flush=True)
        except ToolCallAborted:
            print("stopped", flush=True)
        finally:
            loop.close()


if __name__ == "__main__":
    main()
