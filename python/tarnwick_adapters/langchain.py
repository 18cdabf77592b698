"""Guard the tool calls of a LangChain agent (``langchain.agents.create_agent``).

``GuardMiddleware`` wraps every tool call of the agent (``wrap_tool_call`` and
``awrap_tool_call``) and asks a :class:`~tarnwick_adapters.Guard` first:

- continue: the tool runs; its result or error is reported to the guard.
- retry: the guard pauses (``time.sleep`` / ``asyncio.sleep``), then the tool runs.
- inject_prompt: the tool runs and the note follows its result in the
  ``ToolMessage``; only with position ``replace_last`` does the note answer
  the call instead (the tool does not run).
- replace_tool: the named tool runs instead, when the agent has it; otherwise
  the original call runs and the guard is told the replacement failed.
- abort: the call is answered with an error ``ToolMessage`` stating the reason
  (so every tool call keeps its answer), then, by ``exit_behavior``: ``"end"``
  ends the run with a final ``AIMessage`` for the user, ``"error"`` raises
  :class:`ToolCallBlockedError` (a :class:`~tarnwick_adapters.ToolCallBlocked`)
  before the next model call, ``"continue"`` lets the model go on (a tool told
  to stop is refused before it runs for the rest of the turn) and ends the run
  the way ``"end"`` does once more than ``max_blocked`` calls were blocked.

A stopped run says so in its result: ``stopped(result)`` (the state key
``tarnwick_stopped``) is the :class:`~tarnwick_adapters.StopRecord`, or None.

Control flow is not failure: ``interrupt()`` in a tool (human approval) and
the rest of LangGraph's ``GraphBubbleUp`` family pass through untouched, and
the call that runs again on resume is the same call, not a repeat.

Keys: the guard's thread is ``thread_id`` if given, else the run's
``configurable.thread_id`` (a conversation with a checkpointer), else one id
per invocation. Each invocation with new input is a new user turn
(``Guard.new_turn``); resuming after an interrupt is not.

Example:
    ```python
    from langchain.agents import create_agent
    from tarnwick_adapters.langchain import GuardMiddleware, stopped

    agent = create_agent("openai:gpt-5", tools=[search], middleware=[GuardMiddleware()])
    result = agent.invoke({"messages": [("user", "Find the release date")]})
    if stop := stopped(result):
        print(stop["reason"], stop["tool"])
    ```
"""

from __future__ import annotations

import dataclasses
import uuid
from collections.abc import Awaitable, Callable, Mapping
from typing import Annotated, Any, Literal

from typing_extensions import NotRequired

from tarnwick_adapters._decision import Decision, StopRecord, ToolCallBlocked, stop_record
from tarnwick_adapters._integration import (
    CALL_CAPABILITIES,
    GuardedCall,
    Turns,
    arun_call,
    check_guard,
    exit_behavior as _exit_behavior,
    require,
    run_call,
)

SUPPORTED = ("1.0", "2")
require("langchain", "langchain", *SUPPORTED)

from langchain.agents.middleware import (  # noqa: E402
    AgentMiddleware,
    AgentState,
    ModelRequest,
    ModelResponse,
)
from langchain.agents.middleware.types import OmitFromInput, PrivateStateAttr  # noqa: E402
from langchain_core.messages import AIMessage, ToolCall, ToolMessage  # noqa: E402
from langchain_core.tools import BaseTool  # noqa: E402
from langgraph.errors import GraphBubbleUp  # noqa: E402
from langgraph.prebuilt.tool_node import ToolCallRequest, ToolRuntime  # noqa: E402
from langgraph.runtime import Runtime  # noqa: E402
from langgraph.types import Command  # noqa: E402

from tarnwick_adapters import Guard  # noqa: E402

__all__ = [
    "CAPABILITIES",
    "ExitBehavior",
    "GuardMiddleware",
    "GuardState",
    "ToolCallBlockedError",
    "stopped",
]

CAPABILITIES = CALL_CAPABILITIES
"""What :class:`GuardMiddleware` can apply (a guard built without
``capabilities`` takes these)."""

ExitBehavior = Literal["end", "error", "continue"]
"""What an abort does after answering the call: ``"end"`` ends the run with a
final ``AIMessage``, ``"error"`` raises :class:`ToolCallBlockedError`,
``"continue"`` tells the model and ends the run after ``max_blocked`` blocks."""

# langgraph-prebuilt lists the agent's tools on ToolRuntime.tools; before
# that, the middleware notes them from the model requests (for replacements).
_RUNTIME_LISTS_TOOLS = "tools" in {f.name for f in dataclasses.fields(ToolRuntime)}


class ToolCallBlockedError(ToolCallBlocked, RuntimeError):
    """Raised by an agent whose ``GuardMiddleware`` has ``exit_behavior="error"``.

    A :class:`~tarnwick_adapters.ToolCallBlocked` (and a ``RuntimeError``).
    The blocked calls were answered first, so the conversation stays valid.
    ``reason``, ``tool`` and ``policy`` describe the first blocked call.
    """


def _first_stop(left: StopRecord | None, right: StopRecord | None) -> StopRecord | None:
    """The first stop of a step (parallel calls each write); None clears."""
    if right is None:
        return None
    return left or right


class GuardState(AgentState[Any]):
    """Agent state with the middleware's keys.

    ``tarnwick_stopped`` is part of the agent's output: the stop record of a
    run the guard stopped (``None`` or absent otherwise).
    """

    tarnwick_thread: NotRequired[Annotated[str, PrivateStateAttr]]
    tarnwick_turn: NotRequired[Annotated[str, PrivateStateAttr]]
    tarnwick_stopped: NotRequired[Annotated[StopRecord | None, OmitFromInput, _first_stop]]


def stopped(result: Mapping[str, Any]) -> StopRecord | None:
    """The stop record of an agent run's result (``invoke``'s return value, or
    the state values), or None when the guard did not stop it.

    >>> stopped(agent.invoke({"messages": [("user", "hi")]}))  # doctest: +SKIP
    {'tool': 'search', 'reason': 'repeating the same call', 'policy': 'stop-loop', 'message': ...}
    """
    record: StopRecord | None = result.get("tarnwick_stopped")
    return record


class GuardMiddleware(AgentMiddleware[GuardState, Any]):
    """Checks every tool call of the agent with a guard (see the module docs).

    Args:
        guard: the guard; by default a new ``Guard()`` with the built-in
            policy. A guard built without ``capabilities`` takes
            :data:`CAPABILITIES`.
        exit_behavior: what an abort does after answering the call: ``"end"``
            (default), ``"error"`` or ``"continue"``.
        max_blocked: with ``"continue"``, how many blocked calls of a turn
            the model is told about before the run ends.
        thread_id: a fixed thread id for the guard, instead of the run's.

    >>> agent = create_agent(model, tools=[search], middleware=[GuardMiddleware(exit_behavior="error")])  # doctest: +SKIP
    >>> agent.invoke({"messages": [("user", "hi")]})  # doctest: +SKIP
    Traceback (most recent call last):
    tarnwick_adapters.langchain.ToolCallBlockedError: Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop').
    """

    state_schema = GuardState

    def __init__(
        self,
        guard: Guard | None = None,
        *,
        exit_behavior: ExitBehavior = "end",
        max_blocked: int = 3,
        thread_id: str | None = None,
    ) -> None:
        super().__init__()
        self.guard = check_guard("GuardMiddleware", guard, CAPABILITIES)
        self.exit_behavior = _exit_behavior(
            "GuardMiddleware", exit_behavior, ("end", "error", "continue")
        )
        self.thread_id = thread_id
        self._turns = Turns(max_blocked if exit_behavior == "continue" else None, guard=self.guard)
        # The agent's tools by name, for replacements where the tool runtime
        # does not list them (langgraph-prebuilt before ToolRuntime.tools).
        self._tools: dict[str, BaseTool] = {}

    # -- run bookkeeping ------------------------------------------------------

    def before_agent(self, state: GuardState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        """New input: a new user turn (told to the guard at the turn's first
        tool call, where the run's thread is known), and no stop yet."""
        update: dict[str, Any] = {"tarnwick_turn": uuid.uuid4().hex}
        if "tarnwick_thread" not in state:
            update["tarnwick_thread"] = uuid.uuid4().hex  # used when the run has no thread_id
        if state.get("tarnwick_stopped") is not None:
            update["tarnwick_stopped"] = None
        return update

    async def abefore_agent(self, state: GuardState, runtime: Runtime[Any]) -> dict[str, Any] | None:
        return self.before_agent(state, runtime)

    def wrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], ModelResponse]
    ) -> ModelResponse:
        """After a step whose calls stopped the run: ends it (or raises)
        instead of calling the model."""
        stop = stopped(request.state)
        if stop is not None:
            return self._end(stop)
        if not _RUNTIME_LISTS_TOOLS:
            self._note_tools(request)
        return handler(request)

    async def awrap_model_call(
        self, request: ModelRequest, handler: Callable[[ModelRequest], Awaitable[ModelResponse]]
    ) -> ModelResponse:
        stop = stopped(request.state)
        if stop is not None:
            return self._end(stop)
        if not _RUNTIME_LISTS_TOOLS:
            self._note_tools(request)
        return await handler(request)

    def _end(self, stop: StopRecord) -> ModelResponse:
        if self.exit_behavior == "error":
            raise ToolCallBlockedError(_decision_of(stop), stop["message"])
        return ModelResponse(result=[AIMessage(content=stop["message"])])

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
        thread = self._thread(request)
        self._begin_turn(request, thread)
        done = run_call(
            self.guard,
            thread,
            call["name"],
            call.get("args"),
            lambda name: handler(self._retarget(request, name)),
            turns=self._turns,
            call_id=call.get("id"),
            has_tool=lambda name: self._tool(request, name) is not None,
            failed=_failure,
            result_of=_content,
            passthrough=(GraphBubbleUp,),
        )
        return self._answer(request, done)

    async def awrap_tool_call(
        self,
        request: ToolCallRequest,
        handler: Callable[[ToolCallRequest], Awaitable[ToolMessage | Command[Any]]],
    ) -> ToolMessage | Command[Any]:
        """Runs one tool call under the guard (asyncio)."""
        call = request.tool_call
        thread = self._thread(request)
        self._begin_turn(request, thread)
        done = await arun_call(
            self.guard,
            thread,
            call["name"],
            call.get("args"),
            lambda name: handler(self._retarget(request, name)),
            turns=self._turns,
            call_id=call.get("id"),
            has_tool=lambda name: self._tool(request, name) is not None,
            failed=_failure,
            result_of=_content,
            passthrough=(GraphBubbleUp,),
        )
        return self._answer(request, done)

    def _begin_turn(self, request: ToolCallRequest, thread: str) -> None:
        state = request.state if isinstance(request.state, dict) else {}
        turn = state.get("tarnwick_turn")
        if turn is not None:
            self._turns.begin(self.guard, thread, turn)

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
        record = stop_record(call["name"], done.stop)
        return Command(update={"messages": [message], "tarnwick_stopped": record})


def _decision_of(stop: StopRecord) -> Decision:
    """The abort decision a stop record describes (for the error it raises)."""
    return Decision(
        action="abort",
        delay_s=0.0,
        reason=stop["reason"],
        prompt=None,
        prompt_position=None,
        replacement=None,
        policy=stop["policy"],
        detections=(),
        severity=None,
        tool_name=stop["tool"],
    )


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
