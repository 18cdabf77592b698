"""Hook events exactly as each agent's reference documents them.

Claude Code (code.claude.com/docs/en/hooks; the Agent SDK's hook input
types): every event has ``session_id``, ``transcript_path``, ``cwd``,
``permission_mode`` and ``hook_event_name``; ``PreToolUse`` adds
``tool_name``, ``tool_input`` and ``tool_use_id``; ``PostToolUse`` adds
``tool_response``; ``PostToolUseFailure`` adds ``error`` and
``is_interrupt``; ``UserPromptSubmit`` adds ``prompt``; ``SessionEnd`` adds
``reason``.

Gemini CLI (geminicli.com/docs/hooks/reference): every event has
``session_id``, ``transcript_path``, ``cwd``, ``hook_event_name`` and
``timestamp``; ``BeforeTool`` adds ``tool_name``, ``tool_input`` and
``mcp_context`` (MCP tools); ``AfterTool`` adds ``tool_response`` with
``llmContent``, ``returnDisplay`` and an optional ``error``; ``BeforeAgent``
adds ``prompt``; ``SessionEnd`` adds ``reason``.
"""

from __future__ import annotations

import itertools
from typing import Any

_ids = itertools.count(1)


def claude(event: str, session: str, **fields: Any) -> dict[str, Any]:
    return {
        "session_id": session,
        "transcript_path": f"/home/dev/.claude/projects/-home-dev-shop/{session}.jsonl",
        "cwd": "/home/dev/shop",
        "permission_mode": "default",
        "hook_event_name": event,
        **fields,
    }


def claude_pre(session: str, tool: str, tool_input: dict[str, Any], use_id: str = "") -> dict[str, Any]:
    return claude(
        "PreToolUse",
        session,
        tool_name=tool,
        tool_input=tool_input,
        tool_use_id=use_id or f"toolu_01{next(_ids):022d}",
    )


def claude_post(
    session: str, tool: str, tool_input: dict[str, Any], response: Any, use_id: str = "x"
) -> dict[str, Any]:
    return claude(
        "PostToolUse",
        session,
        tool_name=tool,
        tool_input=tool_input,
        tool_response=response,
        tool_use_id=use_id,
    )


def claude_failure(
    session: str, tool: str, tool_input: dict[str, Any], error: str, use_id: str = "x"
) -> dict[str, Any]:
    return claude(
        "PostToolUseFailure",
        session,
        tool_name=tool,
        tool_input=tool_input,
        tool_use_id=use_id,
        error=error,
        is_interrupt=False,
    )


def claude_prompt(session: str, prompt: str) -> dict[str, Any]:
    return claude("UserPromptSubmit", session, prompt=prompt)


def claude_end(session: str) -> dict[str, Any]:
    return claude("SessionEnd", session, reason="prompt_input_exit")


def gemini(event: str, session: str, **fields: Any) -> dict[str, Any]:
    return {
        "session_id": session,
        "transcript_path": f"/home/dev/.gemini/tmp/shop/chats/session-{session}.json",
        "cwd": "/home/dev/shop",
        "hook_event_name": event,
        "timestamp": "2026-12-13T06:00:00.000Z",
        **fields,
    }


def gemini_before(session: str, tool: str, tool_input: dict[str, Any]) -> dict[str, Any]:
    return gemini("BeforeTool", session, tool_name=tool, tool_input=tool_input)


def gemini_after(
    session: str,
    tool: str,
    tool_input: dict[str, Any],
    content: str,
    error: dict[str, Any] | None = None,
) -> dict[str, Any]:
    response: dict[str, Any] = {"llmContent": content, "returnDisplay": content}
    if error is not None:
        response["error"] = error
    return gemini("AfterTool", session, tool_name=tool, tool_input=tool_input, tool_response=response)


def gemini_prompt(session: str, prompt: str) -> dict[str, Any]:
    return gemini("BeforeAgent", session, prompt=prompt)


def gemini_end(session: str) -> dict[str, Any]:
    return gemini("SessionEnd", session, reason="exit")
