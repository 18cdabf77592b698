"""The Guard: the tarnwick engine for real agents."""

from __future__ import annotations

import asyncio
import contextvars
import ipaddress
import json
import logging
import math
import os
import re
import time
import urllib.parse
import weakref
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal

from tarnwick_adapters import _native
from tarnwick_adapters._decision import Decision, Detection, PolicyError, ToolCallBlocked
from tarnwick_adapters._default_policy import DEFAULT_POLICY
from tarnwick_adapters._json_form import json_text, result_text, safe_text
from tarnwick_adapters._shared import SharedThreads
from tarnwick_adapters._store import open_store

_CAPABILITY_BITS = {"retry": 1, "replace_tool": 2, "inject_prompt": 4, "abort": 8}
_SCOPES = {"thread": 0, "global": 1}
_INFERENCE = {"sole_difference": 0, "shape": 1, "off": 2}
_OUTCOMES = {"applied": 0, "rejected": 1, "unsupported": 2, "failed": 3}
_ALL_TOOLS = "*"
_DIRECT_CAPABILITIES = frozenset({"retry", "abort"})
_SIDECAR_LOGGER = "tarnwick_observation.detection"
_UNREACHABLE = re.compile(r"Semantic sidecar unreachable \((\S+): (.*)\) \u2014 entering shadow mode")

# The sidecar settings of the Guard whose engine call is running on this
# thread, so that the shared sidecar warning can say what a Guard user can do.
_asking: contextvars.ContextVar[tuple[str, float] | None] = contextvars.ContextVar(
    "tarnwick_adapters_asking", default=None
)


class _GuardSidecarWording(logging.Filter):
    """Words the unreachable-sidecar warning for Guard users: what happens
    next and the two ways out. Records logged outside a Guard's call (the
    `tarnwick` module's own) pass unchanged."""

    def filter(self, record: logging.LogRecord) -> bool:
        asking = _asking.get()
        if asking is None:
            return True
        found = _UNREACHABLE.match(record.getMessage())
        if found is None:
            return True
        url, retry_after_s = asking
        port = urllib.parse.urlsplit(url).port or 80
        record.msg = (
            f"Semantic sidecar unreachable at {url} ({found.group(2)}); "
            f"semantic detection is off, asking again in {retry_after_s:g} s. "
            f"Start it with 'tarnwick-sidecar --port {port}' (tarnwick's 'sidecar' extra), "
            "or pass sidecar=None to Guard."
        )
        record.args = None
        return True


logging.getLogger(_SIDECAR_LOGGER).addFilter(_GuardSidecarWording())

DEFAULT_VOLATILE_KEYS: tuple[str, ...] = (
    "request_id", "req_id", "trace_id", "span_id", "parent_span_id", "correlation_id",
    "traceparent", "tracestate", "nonce", "idempotency_key", "timestamp", "ts", "epoch",
    "seed", "random_seed", "cache_buster", "cachebust", "request_time", "sent_at",
    "client_time",
)  # fmt: skip
"""Key names whose values are volatile in arguments and results."""

DEFAULT_VOLATILE_RESULT_KEYS: tuple[str, ...] = (
    "date", "time", "elapsed", "duration", "took", "latency", "wall_time", "response_time",
    "runtime", "uptime", "expires", "expires_at", "expires_in", "server_time",
    "generated_at", "fetched_at", "retrieved_at", "checked_at", "age",
)  # fmt: skip
"""Key names whose values are volatile in results only."""

DEFAULT_WRITE_VERBS: tuple[str, ...] = (
    "edit", "write", "create", "delete", "remove", "move", "rename", "apply", "patch",
    "commit", "push", "insert", "update", "click", "type", "navigate", "submit", "set",
    "put", "post", "add", "save", "upload", "install", "send", "merge", "replace",
    "append", "modify", "drop", "upsert", "archive", "assign", "fill", "press", "deploy",
    "publish", "mkdir", "touch", "rm", "mv", "cp", "copy", "checkout", "reset", "revert",
    "undo", "redo",
)  # fmt: skip
"""Words that make a tool name one of a tool that writes."""

DEFAULT_POLL_WORDS: tuple[str, ...] = (
    "status", "poll", "wait", "sleep", "progress", "health", "scroll", "watch",
)  # fmt: skip
"""Words that make a tool name one of a tool whose result changes by itself."""


def _int_setting(name: str, value: object, minimum: int, maximum: int = 2**63 - 1) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not minimum <= value <= maximum:
        raise ValueError(f"{name} must be between {minimum} and {maximum}, got {value}")
    return value


def _texts(name: str, value: object) -> list[str]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{name} must be a collection of str, not {type(value).__name__}")
    items = list(value)
    for item in items:
        if not isinstance(item, str):
            raise TypeError(f"{name} must hold only str, found {type(item).__name__}")
    return items


def _sidecar_endpoint(url: object) -> tuple[str, int] | None:
    if url is None:
        return None
    if not isinstance(url, str):
        raise TypeError(f"sidecar must be a URL str or None, not {type(url).__name__}")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "http" or parts.path not in ("", "/") or parts.query or not parts.hostname:
        raise ValueError(f"sidecar must look like 'http://127.0.0.1:8081', got {url!r}")
    host = "127.0.0.1" if parts.hostname == "localhost" else parts.hostname
    try:
        ipaddress.ip_address(host)
        port = parts.port or 80
    except ValueError:
        raise ValueError(
            f"sidecar must name a numeric address (or localhost) and port, got {url!r}"
        ) from None
    return host, port


class Guard:
    """Guards the tool calls of an agent: detects repeated calls and
    repeated failures, lets a YAML policy choose an intervention, and keeps
    recovery metrics.

    One guard serves any number of runs (``thread_id``: a run, conversation
    or session id), threads and coroutines at once.

    >>> guard = Guard('''
    ... policies:
    ...   - name: stop-loop
    ...     when: {count: {exact_repeat: 3}}
    ...     do: {type: Abort, params: {reason: "repeating the same call"}}
    ... ''', sidecar=None)
    >>> [guard.check("run-1", "search", {"q": "weather"}).action for _ in range(3)]
    ['continue', 'continue', 'abort']

    The policy (YAML text or a path) is read strictly: a detection kind,
    action type or prompt position that does not exist raises
    :class:`PolicyError` naming the valid values.

    Settings:

    - ``policy``: YAML text or a path; by default the built-in
      :data:`~tarnwick_adapters.DEFAULT_POLICY`.
    - ``capabilities``: what the adapter can apply, among ``"retry"``,
      ``"replace_tool"``, ``"inject_prompt"`` and ``"abort"``; other choices
      of the policy are downgraded to one of these. By default, what the
      framework integration the guard is given to declares (``"retry"`` and
      ``"abort"`` when used directly).
    - ``scope``: ``"thread"`` keeps one window of recent calls per thread id
      (at most ``max_threads``, least recently used forgotten); ``"global"``
      shares one window between all of them.
    - ``window``: events kept per window (calls, results and errors).
    - ``volatile_fields``: paths (``"request_id"``, ``"meta.trace_id"``) left
      out when comparing calls, for every tool; or a mapping from tool name
      (``"*"`` for every tool) to such paths.
    - ``exempt_tools``: tools whose calls never count as repeats.
    - ``inference``: how volatile values are found besides their key names:
      ``"shape"`` (values that look like ids, tokens, timestamps or nonces,
      at any depth), ``"sole_difference"`` (the same, for top-level members
      only) or ``"off"`` (key names and ``volatile_fields`` only).
    - ``volatile_keys``: key names whose values are volatile at any depth,
      in arguments and results (``DEFAULT_VOLATILE_KEYS``: request, trace,
      span and correlation ids, nonces, idempotency keys, timestamps,
      seeds, cache busters). Case, ``_``, ``-`` and ``.`` are ignored, a
      name of five letters or more also matches keys ending with it
      (``X-Request-ID``), and a small seed (42, or 0 to 9 in a sweep) is
      kept.
    - ``volatile_result_keys``: more names, for results only
      (``DEFAULT_VOLATILE_RESULT_KEYS``: a ``date`` header, durations,
      expiries).
    - ``write_verbs`` / ``write_tools``: a tool writes when a word of its
      name is one of ``write_verbs`` (``DEFAULT_WRITE_VERBS``: edit, write,
      create, delete, click, navigate, submit, ...) and its first word is
      not a read verb (get, list, read, search, ...), or when it is named in
      ``write_tools``. A successful write with arguments new to the thread
      changes the world: every call counts afresh after it.
    - ``poll_words`` / ``poll_tools`` / ``poll_threshold``: a tool whose
      result changes by itself (a word of its name in ``poll_words``,
      ``DEFAULT_POLL_WORDS``: status, poll, wait, sleep, progress, health,
      scroll, watch; or named in ``poll_tools``) reaches the policy's lowest
      ``exact_repeat`` count only at ``poll_threshold`` identical calls
      (5).
    - ``sidecar``: the semantic sidecar's URL (``"http://127.0.0.1:8081"``
      where ``tarnwick-sidecar`` runs), or None (the default: no semantic
      detection); after a failed request it is skipped for
      ``sidecar_retry_after_s`` seconds.
    - ``metrics_events``: how many of the latest metric events the metrics
      document lists (1000; 0 lists all); its counters stay exact.
    - ``logger``: where decisions are logged (a Logger or a logger name).
    - ``store``: where each thread's state is kept. ``None`` (the default)
      keeps it in this process. ``"sqlite:///path/to/guard.db"`` shares it
      between the processes of one machine, ``"redis://host:port/db"`` or
      ``"rediss://user:password@host:port/db"`` between machines: every
      process using the store judges a thread's calls as one guard would.
      Threads idle for ``thread_ttl_s`` seconds are forgotten, the store
      holds at most ``max_threads`` of them, and a store that does not
      answer within ``store_timeout_ms`` is skipped for a second (the call
      is judged by this process alone, with one warning). A store that
      cannot be opened raises :class:`StoreError`. See docs/stores.md.

    >>> shared = Guard(policy_text, sidecar=None,
    ...                store="sqlite:///var/lib/agent/guard.db")  # doctest: +SKIP

    A forked child (``multiprocessing`` on Linux) gets every guard back with
    the same settings and no state: the parent's runs stay the parent's. A
    guard with a store opens connections of its own in the child and reads
    the threads from the store as any other process does.
    """

    def __init__(
        self,
        policy: str | os.PathLike[str] | None = None,
        *,
        capabilities: Iterable[str] | None = None,
        scope: Literal["thread", "global"] = "thread",
        window: int = 100,
        max_threads: int = 1024,
        volatile_fields: Sequence[str] | Mapping[str, Sequence[str]] = (),
        exempt_tools: Iterable[str] = (),
        inference: Literal["shape", "sole_difference", "off"] = "shape",
        volatile_keys: Iterable[str] = DEFAULT_VOLATILE_KEYS,
        volatile_result_keys: Iterable[str] = DEFAULT_VOLATILE_RESULT_KEYS,
        write_verbs: Iterable[str] = DEFAULT_WRITE_VERBS,
        write_tools: Iterable[str] = (),
        poll_words: Iterable[str] = DEFAULT_POLL_WORDS,
        poll_tools: Iterable[str] = (),
        poll_threshold: int = 5,
        metrics_events: int = 1000,
        sidecar: str | None = None,
        sidecar_timeout_ms: int = 500,
        sidecar_retry_after_s: float = 30.0,
        logger: logging.Logger | str | None = None,
        store: str | None = None,
        thread_ttl_s: float = 86400.0,
        store_timeout_ms: int = 500,
    ) -> None:
        if policy is None:
            policy_text = DEFAULT_POLICY
        elif isinstance(policy, os.PathLike):
            with open(policy, encoding="utf-8") as f:
                policy_text = f.read()
        elif isinstance(policy, str):
            policy_text = policy
        else:
            raise TypeError(
                f"policy must be YAML text or a path, not {type(policy).__name__}"
            )

        self._declared_capabilities = capabilities is None
        caps = _texts("capabilities", _DIRECT_CAPABILITIES if capabilities is None else capabilities)
        unknown = sorted(set(caps) - _CAPABILITY_BITS.keys())
        if unknown:
            raise ValueError(
                f"capabilities: unknown {unknown}; expected some of {sorted(_CAPABILITY_BITS)}"
            )
        if scope not in _SCOPES:
            raise ValueError(f"scope must be 'thread' or 'global', got {scope!r}")
        if inference not in _INFERENCE:
            raise ValueError(
                f"inference must be one of {sorted(_INFERENCE)}, got {inference!r}"
            )
        _int_setting("window", window, 1)
        _int_setting("poll_threshold", poll_threshold, 1, 2**32 - 1)
        _int_setting("metrics_events", metrics_events, 0)
        names = {
            "volatile_keys": _texts("volatile_keys", volatile_keys),
            "volatile_result_keys": _texts("volatile_result_keys", volatile_result_keys),
            "write_verbs": _texts("write_verbs", write_verbs),
            "write_tools": _texts("write_tools", write_tools),
            "poll_words": _texts("poll_words", poll_words),
            "poll_tools": _texts("poll_tools", poll_tools),
        }
        _int_setting("max_threads", max_threads, 1)
        _int_setting("sidecar_timeout_ms", sidecar_timeout_ms, 1, 3_600_000)
        if isinstance(sidecar_retry_after_s, bool) or not isinstance(
            sidecar_retry_after_s, (int, float)
        ):
            raise TypeError("sidecar_retry_after_s must be a number of seconds")
        if not (math.isfinite(sidecar_retry_after_s) and sidecar_retry_after_s >= 0):
            raise ValueError("sidecar_retry_after_s must be a finite number >= 0")

        every_tool: list[str] = []
        per_tool: dict[str, list[str]] = {}
        if isinstance(volatile_fields, Mapping):
            for tool, paths in volatile_fields.items():
                if not isinstance(tool, str):
                    raise TypeError("volatile_fields: tool names must be str")
                if tool == _ALL_TOOLS:
                    every_tool = _texts(f"volatile_fields[{tool!r}]", paths)
                else:
                    per_tool[tool] = _texts(f"volatile_fields[{tool!r}]", paths)
        else:
            every_tool = _texts("volatile_fields", volatile_fields)
        exempt = _texts("exempt_tools", exempt_tools)
        endpoint = _sidecar_endpoint(sidecar)

        if logger is None:
            self._logger = logging.getLogger("tarnwick_adapters")
        elif isinstance(logger, str):
            self._logger = logging.getLogger(logger)
        elif isinstance(logger, logging.Logger):
            self._logger = logger
        else:
            raise TypeError(f"logger must be a Logger, a name or None, not {type(logger).__name__}")

        problem = _native.validate_policy(policy_text)
        if problem is not None:
            raise PolicyError(problem)
        try:
            self._engine_settings: dict[str, Any] = dict(
                policy=policy_text,
                capabilities=sum(_CAPABILITY_BITS[c] for c in set(caps)),
                scope=_SCOPES[scope],
                window=window,
                max_threads=max_threads,
                volatile_fields=every_tool,
                tool_volatile_fields=per_tool,
                exempt_tools=exempt,
                inference=_INFERENCE[inference],
                sidecar_host=endpoint[0] if endpoint else None,
                sidecar_port=endpoint[1] if endpoint else 0,
                sidecar_timeout_ms=sidecar_timeout_ms,
                sidecar_retry_after_ms=int(sidecar_retry_after_s * 1000),
                poll_threshold=poll_threshold,
                metrics_events=metrics_events,
                **names,
            )
            self._engine = _native.Engine(**self._engine_settings)
        except ValueError as e:
            raise PolicyError(str(e)) from None
        _LIVE_GUARDS.add(self)
        self._asks_sidecar = endpoint is not None
        self._sidecar_wording = (
            (str(sidecar), float(sidecar_retry_after_s)) if endpoint is not None else None
        )
        if isinstance(thread_ttl_s, bool) or not isinstance(thread_ttl_s, (int, float)):
            raise TypeError("thread_ttl_s must be a number of seconds")
        if not (math.isfinite(thread_ttl_s) and thread_ttl_s > 0):
            raise ValueError(f"thread_ttl_s must be a finite number > 0, got {thread_ttl_s}")
        _int_setting("store_timeout_ms", store_timeout_ms, 1, 3_600_000)
        self._shared: SharedThreads | None = None
        if store is not None:
            if not isinstance(store, str):
                raise TypeError(f"store must be a URL str or None, not {type(store).__name__}")
            # A lease outlives a slow sidecar request and a slow store.
            lease_ms = 2 * store_timeout_ms + 1000 + (sidecar_timeout_ms if endpoint else 0)
            self._shared = SharedThreads(
                open_store(
                    store,
                    thread_ttl_s=float(thread_ttl_s),
                    max_threads=max_threads,
                    timeout_ms=store_timeout_ms,
                    quick_operations=endpoint is None,
                ),
                self._engine,
                scope_global=scope == "global",
                lease_ms=lease_ms,
                logger=self._logger,
            )

        self._capabilities = frozenset(caps)
        self._judged = False

    def __repr__(self) -> str:
        where = self._shared.store.description if self._shared else "memory"
        return f"<Guard store={where}>"

    @property
    def capabilities(self) -> frozenset[str]:
        """What the guard's decisions are downgraded to."""
        return self._capabilities

    def _declare(self, capabilities: Iterable[str]) -> None:
        """Used by the framework integrations: a guard built without
        ``capabilities`` takes those of the integration it is given to, as
        long as it has not judged a call yet."""
        wanted = frozenset(capabilities)
        if not self._declared_capabilities or self._judged or wanted == self._capabilities:
            return
        self._engine_settings["capabilities"] = sum(_CAPABILITY_BITS[c] for c in wanted)
        self._engine = _native.Engine(**self._engine_settings)
        self._capabilities = wanted
        if self._shared is not None:
            self._shared.use_engine(self._engine)

    # -- judging calls -----------------------------------------------------

    def check(
        self, thread_id: str, tool_name: str, arguments: object, *, step: int | None = None
    ) -> Decision:
        """Judges a call about to run and remembers it. Records no outcome:
        report what you applied with :meth:`applied`, or use
        :meth:`before_call`, which does both.

        ``arguments`` is a mapping, JSON text or None; values JSON cannot
        hold are written in a stable text form with their type marked, so
        that different values stay different calls. Steps are counted per
        thread unless given. Never raises for data.
        """
        return _decision(self._judge(thread_id, tool_name, arguments, step), thread_id, tool_name)

    def _judge(
        self, thread_id: str, tool_name: str, arguments: object, step: int | None
    ) -> tuple[Any, ...]:
        """What :meth:`check` does, with the engine's decision as it comes."""
        _check_names(thread_id, tool_name)
        self._judged = True
        if step is not None:
            _int_setting("step", step, 0, 2**64 - 1)
        arguments_text = json_text(arguments)
        thread, tool = safe_text(thread_id), safe_text(tool_name)
        if self._shared is None and self._sidecar_wording is None:
            raw: tuple[Any, ...] = self._engine.check(thread, tool, arguments_text, step)
            return raw

        def judge() -> tuple[Any, ...]:
            return self._engine.check(thread, tool, arguments_text, step)

        if self._sidecar_wording is None:
            return judge() if self._shared is None else self._shared.run(thread, judge)
        token = _asking.set(self._sidecar_wording)
        try:
            return judge() if self._shared is None else self._shared.run(thread, judge)
        finally:
            _asking.reset(token)

    def before_call(
        self, thread_id: str, tool_name: str, arguments: object, *, step: int | None = None
    ) -> Decision:
        """Checks a call and applies the decision the usual way: sleeps for a
        retry, raises :class:`ToolCallBlocked` on an abort, and returns the
        decision otherwise (``replace_tool`` and ``inject_prompt`` are left to
        the caller, who reports them with :meth:`applied`).

        >>> guard.before_call("run-1", "search", {"q": "x"}).action  # doctest: +SKIP
        'continue'
        """
        decision = self.check(thread_id, tool_name, arguments, step=step)
        if decision.action == "retry":
            time.sleep(decision.delay_s)
        return self._settle(decision)

    async def abefore_call(
        self, thread_id: str, tool_name: str, arguments: object, *, step: int | None = None
    ) -> Decision:
        """:meth:`before_call` for asyncio: the sidecar request runs in a
        worker thread (so is the store's, when the guard has one) and the pause
        is ``asyncio.sleep``."""
        raw = await self._ajudge(thread_id, tool_name, arguments, step)
        decision = _decision(raw, thread_id, tool_name)
        if decision.action == "retry":
            await asyncio.sleep(decision.delay_s)
        return self._settle(decision)

    async def _ajudge(
        self, thread_id: str, tool_name: str, arguments: object, step: int | None
    ) -> tuple[Any, ...]:
        if self._asks_sidecar or self._shared is not None:
            loop = asyncio.get_running_loop()
            return await loop.run_in_executor(
                None, lambda: self._judge(thread_id, tool_name, arguments, step)
            )
        return self._judge(thread_id, tool_name, arguments, step)

    # The integrations' hot path: as before_call and after_call, with None
    # for a decision no policy made (nothing to apply, nothing to record),
    # which saves building a Decision for almost every call.

    def _before_call(self, thread_id: str, tool_name: str, arguments: object) -> Decision | None:
        raw = self._judge(thread_id, tool_name, arguments, None)
        if raw[0] == "continue" and raw[_POLICY] is None:
            return None
        decision = _decision(raw, thread_id, tool_name)
        if decision.action == "retry":
            time.sleep(decision.delay_s)
        return self._settle(decision)

    async def _abefore_call(self, thread_id: str, tool_name: str, arguments: object) -> Decision | None:
        raw = await self._ajudge(thread_id, tool_name, arguments, None)
        if raw[0] == "continue" and raw[_POLICY] is None:
            return None
        decision = _decision(raw, thread_id, tool_name)
        if decision.action == "retry":
            await asyncio.sleep(decision.delay_s)
        return self._settle(decision)

    def _after_call(self, thread_id: str, tool_name: str, arguments: object, **ending: Any) -> Decision | None:
        raw = self._report(thread_id, tool_name, arguments, **ending)
        return None if raw[0] == "continue" else _decision(raw, thread_id, tool_name)

    async def _aafter_call(
        self, thread_id: str, tool_name: str, arguments: object, **ending: Any
    ) -> Decision | None:
        raw = await self._areport(thread_id, tool_name, arguments, **ending)
        return None if raw[0] == "continue" else _decision(raw, thread_id, tool_name)

    def _settle(self, decision: Decision) -> Decision:
        if decision.action in ("continue", "retry", "abort"):
            self.applied(decision)
        if decision.action == "abort":
            raise ToolCallBlocked(decision)
        return decision

    def after_call(
        self,
        thread_id: str,
        tool_name: str,
        arguments: object,
        *,
        result: object = None,
        error: BaseException | str | None = None,
        error_kind: str | None = None,
    ) -> Decision:
        """Remembers how a call ended; never asks the sidecar.

        A call failed when ``error`` (an exception or a text) or
        ``error_kind`` is given; its kind is ``error_kind`` or the exception's
        class name. Repeated failures of one kind are what ``error_pattern``
        policies count, and the returned decision is theirs. A result makes
        repeat detection smarter: an identical call whose result changed is
        progress, not a repeat.

        >>> guard.after_call("run-1", "run_tests", {}, error=TimeoutError())  # doctest: +SKIP
        """
        raw = self._report(
            thread_id, tool_name, arguments, result=result, error=error, error_kind=error_kind
        )
        return _decision(raw, thread_id, tool_name)

    def _report(
        self,
        thread_id: str,
        tool_name: str,
        arguments: object,
        *,
        result: object = None,
        error: BaseException | str | None = None,
        error_kind: str | None = None,
    ) -> tuple[Any, ...]:
        """What :meth:`after_call` does, with the engine's decision as it comes."""
        _check_names(thread_id, tool_name)
        kind: str | None = None
        message = ""
        if error_kind is not None:
            if not isinstance(error_kind, str):
                raise TypeError("error_kind must be a str or None")
            kind = error_kind
        if error is not None:
            if isinstance(error, BaseException):
                kind = kind or type(error).__name__
                try:
                    message = str(error)
                except Exception:  # an exception that cannot be printed
                    message = f"<{type(error).__name__}>"
            elif isinstance(error, str):
                kind = kind or "error"
                message = error
            else:
                raise TypeError("error must be an exception, a str or None")
        result_json = None if kind is not None or result is None else result_text(result)
        thread = safe_text(thread_id)
        settled = (
            thread,
            safe_text(tool_name),
            json_text(arguments),
            result_json,
            None if kind is None else safe_text(kind),
            safe_text(message),
        )
        if self._shared is None:
            raw: tuple[Any, ...] = self._engine.after_call(*settled)
            return raw
        return self._shared.run(thread, lambda: self._engine.after_call(*settled))

    async def aafter_call(
        self,
        thread_id: str,
        tool_name: str,
        arguments: object,
        *,
        result: object = None,
        error: BaseException | str | None = None,
        error_kind: str | None = None,
    ) -> Decision:
        """:meth:`after_call` for asyncio (it never waits for the sidecar; a
        store is used from a worker thread)."""
        raw = await self._areport(
            thread_id, tool_name, arguments, result=result, error=error, error_kind=error_kind
        )
        return _decision(raw, thread_id, tool_name)

    async def _areport(
        self, thread_id: str, tool_name: str, arguments: object, **ending: Any
    ) -> tuple[Any, ...]:
        if self._shared is not None:
            loop = asyncio.get_running_loop()
            return await loop.run_in_executor(
                None, lambda: self._report(thread_id, tool_name, arguments, **ending)
            )
        return self._report(thread_id, tool_name, arguments, **ending)

    # -- outcomes and metrics -----------------------------------------------

    def applied(self, decision: Decision, outcome: str = "applied") -> None:
        """Records how the adapter applied ``decision``: ``"applied"``,
        ``"unsupported"``, ``"rejected"`` or ``"failed"``. A decision that was
        downgraded is recorded as unsupported, with the policy's choice."""
        if not isinstance(decision, Decision):
            raise TypeError(f"decision must be a Decision, not {type(decision).__name__}")
        if outcome not in _OUTCOMES:
            raise ValueError(f"outcome must be one of {sorted(_OUTCOMES)}, got {outcome!r}")
        if decision.action == "continue" and decision.policy is None:
            pass  # a decision no policy made records nothing
        elif self._shared is None:
            self._engine.applied(decision._ticket, _OUTCOMES[outcome])
        else:
            # It opens or continues the thread's episode, which is stored state.
            self._shared.run(
                safe_text(decision.thread_id),
                lambda: self._engine.applied(decision._ticket, _OUTCOMES[outcome]),
            )
            self._shared.write_metrics()
        if decision.action != "continue" and self._logger.isEnabledFor(logging.INFO):
            self._logger.info(
                "intervention %s: thread=%s tool=%s action=%s policy=%s detections=%s",
                outcome,
                decision.thread_id,
                decision.tool_name,
                decision.action,
                decision.policy,
                ",".join(
                    f"{d.kind}:{d.count}" if d.count is not None else d.kind
                    for d in decision.detections
                )
                or "-",
            )

    def metrics(self, *, whole_store: bool = False) -> dict[str, Any]:
        """The recovery metrics document as a dict: this process's, or with
        ``whole_store`` every process's that shares the guard's store,
        merged. With a store, ``"store"`` holds this process's store
        counters (commits, failures, calls judged offline, lease waits).

        >>> guard.metrics(whole_store=True)["intervention_count"]  # doctest: +SKIP
        3
        """
        if self._shared is None:
            result: dict[str, Any] = json.loads(self._engine.metrics_json())
            return result
        if whole_store:
            result = self._shared.store_metrics()
        else:
            result = json.loads(self._engine.metrics_json())
        result["store"] = self._shared.status()
        return result

    def metrics_json(self, *, whole_store: bool = False) -> str:
        """The recovery metrics document as pretty JSON text (see
        :meth:`metrics`)."""
        if self._shared is None:
            text: str = self._engine.metrics_json()
            return text
        return json.dumps(self.metrics(whole_store=whole_store), indent=2)

    def close(self) -> None:
        """Writes this process's metrics into the store and closes it; a
        guard without a store has nothing to close."""
        if self._shared is not None:
            self._shared.close()

    def new_turn(self, thread_id: str) -> None:
        """Marks the start of a new user turn in a thread: the thread's
        episode ends and every call counts afresh, so the same question asked
        again in a later turn is not a loop. What the thread has seen (ids in
        results, earlier results of each call) is kept.

        >>> guard.new_turn("run-1")  # doctest: +SKIP
        """
        _check_names(thread_id, "")
        if self._shared is None:
            self._engine.new_turn(thread_id)
        else:
            thread = safe_text(thread_id)
            self._shared.run(thread, lambda: self._engine.new_turn(thread))

    def reset(self, thread_id: str) -> None:
        """Forgets one thread's recent calls, episode and step count."""
        _check_names(thread_id, "")
        if self._shared is None:
            self._engine.reset(thread_id)
        else:
            thread = safe_text(thread_id)
            self._shared.run(thread, lambda: self._engine.reset(thread))


# Every guard of the process, for a forked child to renew (below).
_LIVE_GUARDS: weakref.WeakSet[Guard] = weakref.WeakSet()
# Engines a forked child left behind: another thread of the parent may have
# held one of their locks at the fork, so they are never used or freed.
_ABANDONED_ENGINES: list[_native.Engine] = []


def _renew_after_fork() -> None:
    """In a forked child, every guard gets a new engine with the same
    settings and no state: the parent's threads and their locks did not come
    along, and the parent keeps judging its own runs."""
    for guard in list(_LIVE_GUARDS):
        _ABANDONED_ENGINES.append(guard._engine)
        guard._engine = _native.Engine(**guard._engine_settings)
        if guard._shared is not None:
            guard._shared.after_fork(guard._engine)


os.register_at_fork(after_in_child=_renew_after_fork)


def _check_names(thread_id: object, tool_name: object) -> None:
    if not isinstance(thread_id, str):
        raise TypeError(f"thread_id must be a str, not {type(thread_id).__name__}")
    if not isinstance(tool_name, str):
        raise TypeError(f"tool_name must be a str, not {type(tool_name).__name__}")


_POLICY = 6  # where the policy's name is in the engine's decision


def _decision(raw: tuple[Any, ...], thread_id: str, tool_name: str) -> Decision:
    (action, delay_ms, reason, prompt, position, replacement, policy, found, severity, ticket) = raw
    return Decision(
        action=action,
        delay_s=delay_ms / 1000.0 if delay_ms is not None else 0.0,
        reason=reason,
        prompt=prompt,
        prompt_position=position,
        replacement=replacement,
        policy=policy,
        detections=tuple(Detection(*d) for d in found) if found else (),
        severity=severity,
        thread_id=thread_id,
        tool_name=tool_name,
        _ticket=ticket,
    )
