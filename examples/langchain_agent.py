#!/usr/bin/env python3
"""A LangChain agent stuck in a loop, stopped by GuardMiddleware (offline).

A scripted chat model keeps asking for the same search. With
examples/agent_policy.yaml the 3rd and 4th calls run with a note after their
result, the 5th is refused and the run ends with a message for the user;
``stopped(result)`` says why.

    pip install "tarnwick[langchain]"
    python3 examples/langchain_agent.py
"""

from __future__ import annotations

import itertools
from pathlib import Path
from typing import Any

from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage
from langchain_core.tools import tool

from tarnwick_adapters import Guard
from tarnwick_adapters.langchain import GuardMiddleware, stopped

POLICY = Path(__file__).with_name("agent_policy.yaml")


class ScriptedChatModel(GenericFakeChatModel):
    """Stands in for a real chat model: answers with the scripted messages."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedChatModel:
        return self


@tool
def search(query: str) -> str:
    """Search the web."""
    return f"3 results for {query!r}"


def looping_model() -> ScriptedChatModel:
    turns = (
        AIMessage(content="", tool_calls=[{"name": "search", "args": {"query": "weather Oslo"}, "id": f"call_{i}"}])
        for i in itertools.count()
    )
    return ScriptedChatModel(messages=turns)


def main() -> None:
    guard = Guard(POLICY, sidecar=None)  # Guard(sidecar=None): the same, built in
    agent = create_agent(looping_model(), tools=[search], middleware=[GuardMiddleware(guard)])
    result = agent.invoke({"messages": [("user", "What's the weather in Oslo?")]})
    for message in result["messages"]:
        text = message.text.replace("\n\n", " ")
        print(f"{message.type:>5}: {text or message.tool_calls[0]['name'] + '(...)'}")
    stop = stopped(result)
    print(f"stopped: {stop['policy'] if stop else None}")


if __name__ == "__main__":
    main()
