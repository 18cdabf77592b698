"""Per-session, per-tool windows of recent calls and the semantic-repeat verdict.

A call is a semantic repeat when at least `min_matches` of the recent calls
of the same tool in the same session are *close* to it (every atom and hard
token equal, every text scored at or above `similarity`) without being the
*same* call (identical canonical argument text). A call that is the same as
a recent one is an exact repeat, left to the orchestrator's exact detector:
the verdict is no loop unless `report_exact` is set, in which case exact
repeats count as matches too.

Memory is bounded: at most `max_sessions` sessions (the least recently used
is dropped), sessions idle for `session_ttl_s` seconds are dropped, each
session keeps at most `max_tools` tools and each tool `window` calls. In
bytes: a stored call holds at most `max_call_bytes` (with the lexical
scorer; the embedding scorer adds one vector per text), words past that
budget are kept only as a digest, and all the stored calls together hold at
most `max_store_bytes`, the least recently used sessions dropped first.

>>> d = Detector(Settings())
>>> d.analyze("run-1", "web_search", '{"query": "python tutorial"}').loop_detected
False
>>> d.analyze("run-1", "web_search", '{"query": "Tutorials: Python"}').loop_detected
True
"""

from __future__ import annotations

import hashlib
import sys
import time
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from tarnwick_sidecar.normalize import DEFAULT_VOLATILE_KEYS, read
from tarnwick_sidecar.scoring import LexicalScorer, Scorer

# Session ids and tool names longer than this are kept as a digest.
MAX_NAME_CHARS = 256
# How much of an earlier call's canonical text a verdict quotes.
PREVIEW_CHARS = 120
# The part of `max_call_bytes` that is not words: the call's tuple, its two
# digests, the preview and the features' tuple.
CALL_BASE_BYTES = 1024
# What a session and a tool's window cost besides their calls (dict entries,
# tuples, names), charged against `max_store_bytes`.
SESSION_BASE_BYTES = 512
TOOL_BASE_BYTES = 256


@dataclass(frozen=True)
class Settings:
    """Detection thresholds and memory bounds; the defaults suit most agents."""

    similarity: float = 0.85
    min_matches: int = 1
    window: int = 20
    report_exact: bool = False
    max_sessions: int = 1_000
    session_ttl_s: float = 3600.0
    max_tools: int = 64
    volatile_keys: frozenset[str] = DEFAULT_VOLATILE_KEYS
    max_call_bytes: int = 8 * 1024
    max_store_bytes: int = 64 * 1024 * 1024

    def problems(self) -> list[str]:
        """What is wrong with these settings, one line each (empty when usable)."""
        out = []
        if not 0.0 < self.similarity <= 1.0:
            out.append("similarity must be in (0, 1]")
        for name in ("min_matches", "window", "max_sessions", "max_tools"):
            if getattr(self, name) < 1:
                out.append(f"{name} must be at least 1")
        if self.min_matches > self.window:
            out.append("min_matches must not exceed window")
        if not self.session_ttl_s > 0:
            out.append("session_ttl_s must be positive")
        if self.max_call_bytes < 2 * CALL_BASE_BYTES:
            out.append(f"max_call_bytes must be at least {2 * CALL_BASE_BYTES}")
        elif self.max_store_bytes < self.max_call_bytes * self.window:
            out.append("max_store_bytes must hold at least one full window (max_call_bytes * window)")
        return out


@dataclass(frozen=True)
class Verdict:
    """The answer for one call.

    `score` is the best similarity to a recent non-identical call (0.0 when
    none is comparable), `near_matches` how many recent calls were close,
    `exact_repeat` whether a recent call was the same, `matched_calls_ago` and
    `matched_arguments` point at the closest such call (1 = the previous
    call of that tool).
    """

    loop_detected: bool
    score: float
    near_matches: int
    exact_repeat: bool
    matched_calls_ago: int | None = None
    matched_arguments: str | None = None

    def to_json(self) -> dict[str, Any]:
        return {
            "loop_detected": self.loop_detected,
            "score": round(self.score, 4),
            "near_matches": self.near_matches,
            "exact_repeat": self.exact_repeat,
            "matched_calls_ago": self.matched_calls_ago,
            "matched_arguments": self.matched_arguments,
        }


# One call in a window: (digest of the canonical text, digest of the shape
# key, scorer features, preview, bytes held). Windows are tuples of these, a
# session is (last use, bytes held, {tool: window}) and the tools dict holds
# only tuples and strings. The
# garbage collector stops tracking such plain tuples and dicts (not tuple
# subclasses nor deques), so thousands of held calls add nothing to
# collection pauses, which would otherwise grow with the number of sessions.
_Call = tuple[bytes, bytes, tuple[Any, ...], str, int]
_Window = tuple[_Call, ...]
_Session = tuple[float, int, dict[str, _Window]]


class Detector:
    """Holds the windows and judges each call; not thread-safe (one event loop calls it)."""

    def __init__(
        self,
        settings: Settings,
        scorer: Scorer | None = None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        problems = settings.problems()
        if problems:
            raise ValueError("; ".join(problems))
        self.settings = settings
        self.scorer: Scorer = scorer if scorer is not None else LexicalScorer()
        self._clock = clock
        self._sessions: OrderedDict[str, _Session] = OrderedDict()
        self._held = 0

    @property
    def sessions(self) -> int:
        """How many sessions are held."""
        return len(self._sessions)

    @property
    def held_bytes(self) -> int:
        """What the stored calls hold, estimated from the sizes of their parts."""
        return self._held

    def analyze(self, session_id: str, tool: str, arguments: str) -> Verdict:
        """Judges one call, then adds it to its session's window for that tool."""
        canonical, shape = read(
            arguments, self.settings.volatile_keys, word_bytes=self.settings.max_call_bytes - CALL_BASE_BYTES
        )
        digest = hashlib.blake2b(canonical.encode(errors="surrogatepass"), digest_size=16).digest()
        features = tuple(self.scorer.features(t) for t in shape.texts)
        key = hashlib.blake2b(repr(shape.key).encode(errors="surrogatepass"), digest_size=16).digest()
        preview = canonical[:PREVIEW_CHARS]
        size = (
            sys.getsizeof((0, 0, 0, 0, 0))
            + 2 * sys.getsizeof(digest)
            + sys.getsizeof(preview)
            + _footprint(features)
            + sys.getsizeof(1 << 40)
        )
        call: _Call = (digest, key, features, preview, size)

        now = self._clock()
        self._expire(now)
        session_name = _name(session_id)
        _, held, tools = self._session(session_name, now)
        tool = _name(tool)
        # Taken out and put back below: the dict's order is the tools' use order.
        window = tools.pop(tool, ())
        held -= _window_bytes(tool, window)

        best = 0.0
        near = 0
        exact = 0
        closest: tuple[int, _Call] | None = None
        for ago, earlier in enumerate(reversed(window), start=1):
            if earlier[0] == digest:
                exact += 1
                continue
            score = self._score(call, earlier)
            if score > best:
                best = score
            if score >= self.settings.similarity:
                near += 1
                if closest is None:
                    closest = (ago, earlier)
        kept = (*window[1 - self.settings.window :], call) if self.settings.window > 1 else (call,)
        tools[tool] = kept
        held += _window_bytes(tool, kept)
        if len(tools) > self.settings.max_tools:
            oldest = next(iter(tools))
            held -= _window_bytes(oldest, tools.pop(oldest))
        self._hold(session_name, now, held, tools)

        if exact and not self.settings.report_exact:
            loop = False
        else:
            counted = near + (exact if self.settings.report_exact else 0)
            loop = counted >= self.settings.min_matches
        return Verdict(
            loop_detected=loop,
            score=best,
            near_matches=near,
            exact_repeat=exact > 0,
            matched_calls_ago=closest[0] if closest else None,
            matched_arguments=closest[1][3] if closest else None,
        )

    def _hold(self, session_id: str, now: float, held: int, tools: dict[str, _Window]) -> None:
        """Records what the session holds, then drops the least recently used sessions past the budget."""
        _, before, _ = self._sessions[session_id]
        self._sessions[session_id] = (now, held, tools)
        self._held += held - before
        # The session just used is the most recent one and is kept.
        while self._held > self.settings.max_store_bytes and len(self._sessions) > 1:
            _, (_, dropped, _) = self._sessions.popitem(last=False)
            self._held -= dropped

    def _score(self, a: _Call, b: _Call) -> float:
        if a[1] != b[1]:
            return 0.0
        score = 1.0
        for fa, fb in zip(a[2], b[2]):
            score = min(score, self.scorer.similarity(fa, fb))
        return score

    def _expire(self, now: float) -> None:
        # Sessions are kept in order of last use, so the stale ones are first.
        limit = now - self.settings.session_ttl_s
        while self._sessions:
            seen, _, _ = next(iter(self._sessions.values()))
            if seen > limit:
                break
            _, (_, dropped, _) = self._sessions.popitem(last=False)
            self._held -= dropped

    def _session(self, session_id: str, now: float) -> _Session:
        """The session (last use, bytes held, windows by tool), marked as used now."""
        session = self._sessions.get(session_id)
        if session is None:
            session = (now, SESSION_BASE_BYTES + sys.getsizeof(session_id), {})
            self._held += session[1]
        self._sessions[session_id] = session
        self._sessions.move_to_end(session_id)
        if len(self._sessions) > self.settings.max_sessions:
            _, (_, dropped, _) = self._sessions.popitem(last=False)
            self._held -= dropped
        return session


def _window_bytes(tool: str, window: _Window) -> int:
    if not window:
        return 0
    return TOOL_BASE_BYTES + sys.getsizeof(tool) + sys.getsizeof(window) + sum(call[4] for call in window)


def _footprint(value: object) -> int:
    """The bytes of `value` and of the tuples, lists and strings it holds (arrays by their own size)."""
    if isinstance(value, (tuple, list)):
        return sys.getsizeof(value) + sum(_footprint(v) for v in value)
    return sys.getsizeof(value)


def _name(text: str) -> str:
    if len(text) <= MAX_NAME_CHARS:
        return text
    return "#" + hashlib.blake2b(text.encode(errors="surrogatepass"), digest_size=16).hexdigest()
