"""A worker process of an agent server: each line on standard input is one
request of the conversation it names, which resumes the conversation's
pending user message (as a retried request does: no new user turn) with a
pydantic-ai agent whose model asks for the same search once; prints what
became of the request.

Usage: python agent_worker.py STORE_URL
"""

from __future__ import annotations

import asyncio
import sys

from conftest import POLICY
from pydantic_ai import Agent
from pydantic_ai.messages import (
    ModelMessage,
    ModelRequest,
    ModelResponse,
    TextPart,
    ToolCallPart,
    UserPromptPart,
)
from pydantic_ai.models.function import AgentInfo, FunctionModel

from tarnwick_adapters import Guard
from tarnwick_adapters.pydantic_ai import GuardCapability, ToolCallAborted


def respond(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
    if len(messages) == 1:  # the user's message: search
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
            capabilities=[GuardCapability(guard, thread_id=conversation, exit_behavior="error")],
        )
        pending = [ModelRequest(parts=[UserPromptPart("weather?")])]
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(agent.run(None, message_history=pending))
            print("answered", flush=True)
        except ToolCallAborted:
            print("stopped", flush=True)
        finally:
            loop.close()


if __name__ == "__main__":
    main()
