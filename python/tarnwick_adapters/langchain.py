"""Guard the tool calls of a LangChain agent (``langchain.agents.create_agent``).

``GuardMiddleware`` wraps every tool call of the agent (``wrap_tool_call`` and
``awrap_tool_call``) and asks a :class:`~tarnwick_adapters.Guard` first:

- continue: the tool runs; its result or error is reported to the guard.
- retry: the guard pauses (``time.sleep`` / ``asyncio.sleep``), then the tool runs.
- inject_prompt: the prompt answers the call as its ``ToolMessage`` (the tool
  does not run); with position ``after_tool`` the tool runs and the prompt is
  added after its result.
- replace_tool: the named tool runs instead, when the agent has it; otherwise
  the original call runs and the guard is told the replacement failed.
- abort: the call is answered with an error ``ToolMessage`` stating the reason
  (so every tool call keeps its answer), then, by ``exit_behavior``: ``"end"``
  ends the run with a final ``AIMessage`` for the user, ``"error"`` raises
  :class:`ToolCallBlockedError` before the next model call, ``"continue"`` lets
  the model go on and ends the run the way ``"end"`` does once more than
  ``max_blocked`` calls of the thread were blocked.

The guard's thread id is the run's ``configurable.thread_id``, else an id the
middleware gives each invocation. Parallel tool calls of one step are guarded
each on its own.

Example:
    ```python
    from pathlib import Path
    from langchain.agents import create_agent
    from tarnwick_adapters import Guard
    from tarnwick_adapters.langchain import CAPABILITIES, GuardMiddleware

    guard = Guard(Path("policy.yaml"), capabilities=CAPABILITIES)
    agent = create_agent("openai:gpt-5", tools=[search], middleware=[GuardMiddleware(guard)])
    ```
"""

from __future__ import annotations

import uuid
from collections.abc import Awaitable, Callable
from typing import Annotated, Any, Literal, NotRequired

from tarnwick_adapters._integration import (
    CALL_CAPABILITIES,
    Escalation,
    GuardedCall,
    arun_call,
    require,
    run_call,
    stopped_text,
)

SUPPORTED = ("1.0", "2")
require("langchain", "langchain", *SUPPORTED)

from langchain.agents.middleware import (  # noqa: E402
    AgentMiddleware,
    AgentState,
    ModelRequest,
    ModelResponse,
    hook_config,
)
from langchain.agents.middleware.types import PrivateStateAttr  # noqa: E402
from langchain_core.messages import AIMessage, ToolCall, ToolMessage  # noqa: E402
from langchain_core.tools import BaseTool  # noqa: E402
from langgraph.prebuilt.tool_node import ToolCallRequest  # noqa: E402
from langgraph.runtime import Runtime  # noqa: E402
from langgraph.types import Command  # noqa: E402

from tarnwick_adapters import Guard  # noqa: E402

__all__ = ["CAPABILITIES", "GuardMiddleware", "GuardState", "ToolCallBlockedError"]

CAPABILITIES = CALL_CAPABILITIES
"""The capabilities to give a guard used by :class:`GuardMiddleware`."""

ExitBehavior = Literal["end", "error", "continue"]


class ToolCallBlockedError(RuntimeError):
    """Raised by an agent whose ``GuardMiddleware`` has ``exit_behavior="error"``.

    The blocked calls were answered first, so the conversation stays valid.
    ``reason``, ``tool`` and ``policy`` describe the first blocked call.
    """

    def __init__(self, reason: str, tool: str, policy: str | None) -> None:
        super().__init__(f"tool call '{tool}' blocked: {reason}")
        self.reason = reason
        self.tool = tool
        self.policy = policy


def _stops(left: list[dict[str, Any]] | None, right: list[dict[str, Any]] | None) -> list[Any]:
    """Blocked calls of one step; ``None`` clears (parallel calls each add)."""
    if right is None:
        return []
    return [*(left or []), *right]


class GuardState(AgentState[Any]):
    """Agent state with the middleware's private keys."""

    tarnwick_thread: NotRequired[Annotated[str, PrivateStateAttr]]
    tarnwick_stop: NotRequired[Annotated[list[dict[str, Any]], PrivateStateAttr, _stops]]


class GuardMiddleware(AgentMiddleware[GuardState, Any]):
    """Checks every tool call of the agent with a guard (see the module docs).

    Args:
        guard: the guard; build it with ``capabilities=CAPABILITIES`` so that
            prompts and tool replacements reach the model.
        exit_behavior: what an abort does after answering the call: ``"end"``
            (default), ``"error"`` or ``"continue"``.
        max_blocked: with ``"continue"``, how many blocked calls of a thread
            the model is told about before the run ends.
        thread_id: a fixed thread id for the guard, instead of the run's.
    """

    state_schema = GuardState

    def __init__(
        self,
        guard: Guard,
        *,
        exit_behavior: ExitBehavior = "end",
        max_blocked: int = 3,
        thread_id: str | None = None,
    ) -> None:
        super().__init__()
        if not isinstance(guard, Guard):
            raise TypeError(f"guard must be a tarnwick_adapters.Guard, not {type(guard).__name__}")
        if exit_behavior not in ("end", "error", "continue"):
            raise ValueError(f"exit_behavior must be 'end', 'error' or 'continue', not {exit_behavior!r}")
        self.guard = guard
        self.exit_behavior = exit_behavior
        self.thread_id = thread_id
        self._escalation = Escalation(max_blocked) if exit_behavior == "continue" else None
        # The agent's tools by name, for replacements where the tool runtime
        # does not list them (langgraph-prebuilt before ToolRuntime.tools).
        self._tools: dict[str, BaseTool] = {}

    # -- run bookkeeping ------------------------------------------------------

    def before_agent(self, state: GuardState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        """Gives the invocation a thread id and forgets stops of an earlier run."""
        update: dict[str, Any] = {}
        if "tarnwick_thread" not in state:
            update["tarnwick_thread"] = uuid.uuid4().hex
        if state.get("tarnwick_stop"):
            update["tarnwick_stop"] = None
        return update or None

    async def abefore_agent(self, state: GuardState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        return self.before_agent(state, runtime)

    @hook_config(can_jump_to=["end"])
    def before_model(self, state: GuardState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        """Ends the run (or raises) after a step whose calls were blocked."""
        stops = state.get("tarnwick_stop") or []
        if not stops:
            return None
        first = stops[0]
        if self.exit_behavior == "error":
            raise ToolCallBlockedError(first["reason"], first["tool"], first["policy"])
        return {
            "messages": [AIMessage(content=first["text"])],
            "jump_to": "end",
            "tarnwick_stop": None,
        }

    @hook_config(can_jump_to=["end"])
    async def abefore_model(self, state: GuardState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        return self.before_model(state, runtime)

    def wrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], ModelResponse]
    ) -> ModelResponse:
        """Passes the call on, noting the agent's tools (for replacements)."""
        self._note_tools(request)
        return handler(request)

    async def awrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], Awaitable[ModelResponse]]
    ) -> ModelResponse:
        self._note_tools(request)
        return await handler(request)

    def _note_tools(self, request: ModelRequest) -> None:
        for tool in getattr(request, "tools", None) or ():
            if isinstance(tool, BaseTool):
                self._tools.setdefault(tool.name, tool)

    # -- tool calls -------------------------------------------------------------

    def wrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], ToolMessage | Command[Any]],
    ) -> ToolMessage | Command[Any]:
        """Runs one tool call under the guard."""
        call = request.tool_call
        done = run_call(
            self.guard,
            self._thread(request),
            call["name"],
            call.get("args"),
            lambda name: handler(self._retarget(request, name)),
            has_tool=lambda name: self._tool(request, name) is not None,
            failed=_failure,
            escalation=self._escalation,
            result_of=_content,
        )
        return self._answer(request, done)

    async def awrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command[Any]]],
    ) -> ToolMessage | Command[Any]:
        """Runs one tool call under the guard (asyncio)."""
        call = request.tool_call
        done = await arun_call(
            self.guard,
            self._thread(request),
            call["name"],
            call.get("args"),
            lambda name: handler(self._retarget(request, name)),
            has_tool=lambda name: self._tool(request, name) is not None,
            failed=_failure,
            escalation=self._escalation,
            result_of=_content,
        )
        return self._answer(request, done)

    def _tool(self, request: ToolCallRequest, name: str) -> BaseTool | None:
        for tool in getattr(request.runtime, "tools", None) or ():
            if getattr(tool, "name", None) == name:
                return tool  # type: ignore[no-any-return]
        return self._tools.get(name)

    def _retarget(self, request: ToolCallRequest, name: str) -> ToolCallRequest:
        if name == request.tool_call["name"]:
            return request
        tool = self._tool(request, name)
        call = ToolCall(name=name, args=request.tool_call["args"], id=request.tool_call["id"])
        return request.override(tool_call=call, tool=tool) if tool else request.override(tool_call=call)

    def _thread(self, request: ToolCallRequest) -> str:
        if self.thread_id is not None:
            return self.thread_id
        config = getattr(request.runtime, "config", None) or {}
        configured = (config.get("configurable") or {}).get("thread_id")
        if configured is not None:
            return str(configured)
        state = request.state if isinstance(request.state, dict) else {}
        return str(state.get("tarnwick_thread", "default"))

    def _answer(
        self, request: ToolCallRequest, done: GuardedCall[ToolMessage | Command[Any]]
    ) -> ToolMessage | Command[Any]:
        call = request.tool_call
        message: ToolMessage | Command[Any]
        if done.error is not None and done.message is None:
            raise done.error  # the framework's own error handling, unchanged
        if done.ran and done.error is None and isinstance(done.result, ToolMessage):
            message = _with_note(done.result, done.message)
        elif done.ran and done.error is None and done.result is not None:
            message = done.result  # a Command returned by the tool
        else:
            content = done.message or ""
            if done.error is not None:
                content = f"Error: {done.error}\n\n{content}"
            message = ToolMessage(
                content=content,
                name=call["name"],
                tool_call_id=call["id"],
                status="error" if done.blocked or done.error is not None else "success",
            )
        if done.stop is None or not isinstance(message, ToolMessage):
            return message
        stop = {
            "reason": done.stop.reason or "the call was blocked",
            "tool": call["name"],
            "policy": done.stop.policy,
            "text": stopped_text(call["name"], done.stop),
        }
        return Command(update={"messages": [message], "tarnwick_stop": [stop]})


def _content(result: ToolMessage | Command[Any]) -> object:
    """What the tool returned, without the message's ids."""
    return result.content if isinstance(result, ToolMessage) else None


def _failure(result: ToolMessage | Command[Any]) -> str | None:
    if isinstance(result, ToolMessage) and result.status == "error":
        return result.text or "tool error"
    return None


def _with_note(message: ToolMessage, note: str | None) -> ToolMessage:
    if not note:
        return message
    content = message.content
    if isinstance(content, str):
        new: Any = f"{content}\n\n{note}" if content else note
    else:
        new = [*content, {"type": "text", "text": note}]
    return message.model_copy(update={"content": new})
