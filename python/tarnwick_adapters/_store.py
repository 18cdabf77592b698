"""Where a Guard keeps each thread's state when processes share it.

A store holds, per thread key, the engine's state bytes and a version: the
store-wide sequence number of the commit that wrote it, so versions only grow
(a thread that expired and came back never reuses one) and the versions of
all commits give their order. A guard works on a thread by checking its state
out (:meth:`Store.acquire`: a per-thread lease, and the state unless the
guard's copy is already that version), running the engine on it and checking
it back in (:meth:`Store.commit`). Leases are per thread: threads never wait
on each other.

Opening a store is cheap: ``redis`` is imported only for a Redis URL.

>>> store = open_store("sqlite:///tmp/guard.db", thread_ttl_s=3600,
...                    max_threads=1024, timeout_ms=500)  # doctest: +SKIP
>>> held = store.acquire("run-1", known=-1, lease_ms=5000)  # doctest: +SKIP
"""

from __future__ import annotations

import json
import os
import random
import secrets
import sqlite3
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Any, Protocol

__all__ = [
    "Held",
    "LeaseLost",
    "RedisStore",
    "SQLiteStore",
    "Store",
    "StoreError",
    "merge_metrics",
    "open_store",
    "redact",
]

_REDIS_PREFIX = "tarnwick:guard:"
_SQLITE_SCHEMA_VERSION = 1


class StoreError(Exception):
    """The store cannot be used: unreachable, too slow, locked or corrupt."""


class LeaseLost(StoreError):
    """A thread's lease ran out before its state was written back."""


@dataclass(frozen=True, slots=True)
class Held:
    """A thread's state checked out of the store under a lease.

    ``version`` is 0 for a thread the store does not hold; ``state`` is None
    when the thread is absent or when the caller's copy is that version.
    """

    key: str
    token: str
    version: int
    state: bytes | None


class Store(Protocol):
    """What a guard needs of a store; see the module's docstring."""

    description: str  # for logs and reprs: no password

    def acquire(self, key: str, known: int, lease_ms: int) -> Held | None:
        """Takes the thread's lease; None while another holder has it."""
        ...

    def commit(self, held: Held, state: bytes | None) -> int:
        """Writes the state (None forgets the thread) and frees the lease;
        returns the commit's sequence number. Raises LeaseLost."""
        ...

    def release(self, held: Held) -> None:
        """Frees the lease without writing."""
        ...

    def put_metrics(self, process_id: str, document: str) -> None:
        """Keeps one process's metrics document (JSON text)."""
        ...

    def all_metrics(self) -> list[str]:
        """Every live process's metrics document."""
        ...

    def thread_count(self) -> int:
        """Threads held (expired ones not counted)."""
        ...

    def stored_bytes(self, key: str) -> int:
        """Bytes of a thread's state as stored (0 when absent)."""
        ...

    def close(self) -> None: ...

    def after_fork(self) -> None:
        """In a forked child: forgets the parent's connections (unused and
        never closed) so that the child opens its own."""
        ...


# Connections a forked child left behind: closing them could undo the
# parent's file locks or write to its files.
_ABANDONED: list[object] = []


def redact(url: str) -> str:
    """A store URL without its password.

    >>> redact("redis://:hunter2@cache:6379/0")
    'redis://:***@cache:6379/0'
    """
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    user = parts.username or ""
    host = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:***@{host}"))


def open_store(
    url: str,
    *,
    thread_ttl_s: float,
    max_threads: int,
    timeout_ms: int,
    quick_operations: bool = False,
) -> Store:
    """Opens the store named by ``url`` (``sqlite:///path`` or
    ``redis://`` / ``rediss://``); raises StoreError when it cannot be used
    and ValueError for a URL of another kind. ``quick_operations`` tells
    that the work between acquire and commit never waits on the network
    (no sidecar), which lets SQLite do both in one transaction."""
    scheme = url.partition(":")[0].lower()
    if scheme == "sqlite":
        rest = url[len("sqlite://") :] if url.startswith("sqlite://") else ""
        if not rest or rest == "/":
            raise ValueError(
                f"store must name a file, like 'sqlite:///var/lib/app/guard.db', got {url!r}"
            )
        return SQLiteStore(
            rest,
            thread_ttl_s=thread_ttl_s,
            max_threads=max_threads,
            timeout_ms=timeout_ms,
            hold_transaction=quick_operations,
        )
    if scheme in ("redis", "rediss"):
        return RedisStore(
            url, thread_ttl_s=thread_ttl_s, max_threads=max_threads, timeout_ms=timeout_ms
        )
    raise ValueError(
        "store must be None, 'sqlite:///path/to/guard.db', 'redis://host:port/db' or "
        f"'rediss://...', got {redact(url)!r}"
    )


# -- SQLite --------------------------------------------------------------------

_SQLITE_SETUP = """
CREATE TABLE IF NOT EXISTS guard_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS guard_threads(
  key TEXT PRIMARY KEY,
  state BLOB,
  version INTEGER NOT NULL,
  touched REAL NOT NULL,
  holder TEXT,
  held_until REAL NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS guard_threads_touched ON guard_threads(touched);
CREATE TABLE IF NOT EXISTS guard_metrics(
  process TEXT PRIMARY KEY, document TEXT NOT NULL, touched REAL NOT NULL
);
"""


def _is_locked(error: sqlite3.Error) -> bool:
    text = str(error)
    return "locked" in text or "busy" in text


class SQLiteStore:
    """Thread state in an SQLite file in WAL mode, for the processes of one
    machine. Each thread of each process has its own connection.

    With ``hold_transaction`` (for a guard that asks no sidecar, whose
    engine calls take microseconds) an operation is one ``BEGIN IMMEDIATE``
    transaction from :meth:`acquire` to :meth:`commit`. Without it, the
    lease and the commit are a short transaction each, so that a slow
    sidecar request holds only its own thread's lease, not the file.

    The write lock is waited for in short jittered pauses rather than by
    SQLite's busy handler, whose growing sleeps let a waiter starve while
    other processes take turns.

    >>> SQLiteStore("/tmp/guard.db", thread_ttl_s=3600, max_threads=1024,
    ...             timeout_ms=500).description  # doctest: +SKIP
    'sqlite:///tmp/guard.db'
    """

    def __init__(
        self,
        path: str,
        *,
        thread_ttl_s: float,
        max_threads: int,
        timeout_ms: int,
        hold_transaction: bool = False,
    ) -> None:
        self._hold = hold_transaction
        self.path = os.path.abspath(path)
        if self.path.startswith("//"):
            self.path = "/" + self.path.lstrip("/")
        self.description = f"sqlite://{self.path}"
        self._ttl = thread_ttl_s
        self._max_threads = max_threads
        self._timeout_s = timeout_ms / 1000.0
        self._local = threading.local()
        try:
            db = self._connect()
            # A file that is not a database, or one whose writer never lets
            # go, fails here rather than on the first call.
            self._begin(db)
            for statement in _SQLITE_SETUP.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.execute(
                "INSERT OR IGNORE INTO guard_meta VALUES ('schema', ?), ('seq', 0)",
                (_SQLITE_SCHEMA_VERSION,),
            )
            row = db.execute("SELECT value FROM guard_meta WHERE name = 'schema'").fetchone()
            if row is None or row[0] != _SQLITE_SCHEMA_VERSION:
                db.execute("ROLLBACK")
                raise StoreError(
                    f"{self.description}: store layout version {row and row[0]}, this release "
                    f"uses version {_SQLITE_SCHEMA_VERSION}"
                )
            db.execute("COMMIT")
        except sqlite3.Error as e:
            self.close()
            raise StoreError(f"{self.description}: cannot open the store: {e}") from None

    def _connect(self) -> sqlite3.Connection:
        db: sqlite3.Connection | None = getattr(self._local, "db", None)
        if db is None:
            parent = os.path.dirname(self.path)
            if parent:
                os.makedirs(parent, exist_ok=True)
            db = sqlite3.connect(self.path, timeout=0, isolation_level=None, check_same_thread=False)
            try:
                self._retry(lambda: db.execute("PRAGMA journal_mode=WAL"))
                db.execute("PRAGMA synchronous=NORMAL")
                # A short-lived process (a hook run per tool call) should
                # not pay for a checkpoint when it closes the file last.
                no_checkpoint = getattr(sqlite3, "SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE", None)
                if no_checkpoint is not None and hasattr(db, "setconfig"):
                    db.setconfig(no_checkpoint, True)
            except BaseException:
                db.close()
                raise
            self._local.db = db
            self._all().append(db)
        return db

    def _all(self) -> list[sqlite3.Connection]:
        conns: list[sqlite3.Connection] | None = self.__dict__.get("_conns")
        if conns is None:
            conns = []
            self.__dict__["_conns"] = conns
        return conns

    def _retry(self, step: Any) -> None:
        """Runs ``step`` until the file's lock lets it, for at most the
        store's timeout."""
        deadline = time.monotonic() + self._timeout_s
        pause = 0.0002
        while True:
            try:
                step()
                return
            except sqlite3.OperationalError as e:
                if not _is_locked(e) or time.monotonic() > deadline:
                    raise
            time.sleep(random.uniform(0.00005, pause))
            pause = min(pause * 1.5, 0.002)

    def _begin(self, db: sqlite3.Connection) -> None:
        self._retry(lambda: db.execute("BEGIN IMMEDIATE"))

    def _write(self, work: Any) -> Any:
        db = self._connect()
        try:
            self._begin(db)
            try:
                result = work(db)
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")
            return result
        except sqlite3.Error as e:
            raise StoreError(f"{self.description}: {e}") from None

    def acquire(self, key: str, known: int, lease_ms: int) -> Held | None:
        if self._hold:
            return self._acquire_held(key, known)
        token = secrets.token_hex(8)

        def work(db: sqlite3.Connection) -> Held | None:
            now = time.time()
            row = db.execute(
                "SELECT version, touched, holder, held_until FROM guard_threads WHERE key = ?",
                (key,),
            ).fetchone()
            if row is not None and row[2] is not None and row[3] > now:
                return None
            until = now + lease_ms / 1000.0
            if row is None or (row[0] and row[1] < now - self._ttl):
                # Absent or expired: a placeholder holds the lease.
                db.execute(
                    "INSERT OR REPLACE INTO guard_threads VALUES (?, NULL, 0, ?, ?, ?)",
                    (key, now, token, until),
                )
                return Held(key, token, 0, None)
            db.execute(
                "UPDATE guard_threads SET holder = ?, held_until = ? WHERE key = ?",
                (token, until, key),
            )
            version = int(row[0])
            if version == known or version == 0:
                return Held(key, token, version, None)
            state = db.execute("SELECT state FROM guard_threads WHERE key = ?", (key,)).fetchone()
            return Held(key, token, version, bytes(state[0]) if state[0] is not None else None)

        held: Held | None = self._write(work)
        return held

    def commit(self, held: Held, state: bytes | None) -> int:
        if self._hold:
            return self._commit_held(held, state)

        def work(db: sqlite3.Connection) -> int:
            row = db.execute(
                "SELECT holder FROM guard_threads WHERE key = ?", (held.key,)
            ).fetchone()
            if row is None or row[0] != held.token:
                raise LeaseLost(f"{self.description}: the lease of a thread ran out")
            return self._write_state(db, held, state)

        seq: int = self._write(work)
        return seq

    def release(self, held: Held) -> None:
        if self._hold:
            try:
                self._connect().execute("ROLLBACK")
            except sqlite3.Error as e:
                raise StoreError(f"{self.description}: {e}") from None
            return

        def work(db: sqlite3.Connection) -> None:
            if held.version == 0:
                db.execute(
                    "DELETE FROM guard_threads WHERE key = ? AND holder = ? AND version = 0",
                    (held.key, held.token),
                )
            db.execute(
                "UPDATE guard_threads SET holder = NULL, held_until = 0"
                " WHERE key = ? AND holder = ?",
                (held.key, held.token),
            )

        self._write(work)

    def _acquire_held(self, key: str, known: int) -> Held | None:
        db = self._connect()
        now = time.time()
        try:
            self._begin(db)
            try:
                row = db.execute(
                    "SELECT version, touched, CASE WHEN version = ? THEN NULL ELSE state END,"
                    " held_until FROM guard_threads WHERE key = ?",
                    (known, key),
                ).fetchone()
                if row is not None and row[3] > now:
                    # Leased by a process whose guard asks a sidecar.
                    db.execute("ROLLBACK")
                    return None
            except BaseException:
                db.execute("ROLLBACK")
                raise
        except sqlite3.Error as e:
            raise StoreError(f"{self.description}: {e}") from None
        if row is None or row[1] < now - self._ttl or not row[0]:
            return Held(key, "", 0, None)
        return Held(key, "", int(row[0]), bytes(row[2]) if row[2] is not None else None)

    def _commit_held(self, held: Held, state: bytes | None) -> int:
        db = self._connect()
        try:
            try:
                seq = self._write_state(db, held, state)
            except BaseException:
                db.execute("ROLLBACK")
                raise
            db.execute("COMMIT")
            return seq
        except sqlite3.Error as e:
            raise StoreError(f"{self.description}: {e}") from None

    def _write_state(self, db: sqlite3.Connection, held: Held, state: bytes | None) -> int:
        """Writes a thread's state in the open transaction; returns its
        sequence number."""
        now = time.time()
        db.execute("UPDATE guard_meta SET value = value + 1 WHERE name = 'seq'")
        seq = int(db.execute("SELECT value FROM guard_meta WHERE name = 'seq'").fetchone()[0])
        if state is None:
            db.execute("DELETE FROM guard_threads WHERE key = ?", (held.key,))
            return seq
        db.execute(
            "INSERT OR REPLACE INTO guard_threads VALUES (?, ?, ?, ?, NULL, 0)",
            (held.key, state, seq, now),
        )
        if held.version == 0:
            # A new thread: expired ones go, then the least recently used
            # beyond max_threads (not those whose lease is taken).
            db.execute(
                "DELETE FROM guard_threads WHERE touched < ? AND held_until < ?",
                (now - self._ttl, now),
            )
            db.execute(
                "DELETE FROM guard_threads WHERE held_until < ? AND key IN (SELECT key FROM"
                " guard_threads ORDER BY touched DESC LIMIT -1 OFFSET ?)",
                (now, self._max_threads),
            )
        return seq

    def put_metrics(self, process_id: str, document: str) -> None:
        def work(db: sqlite3.Connection) -> None:
            now = time.time()
            db.execute(
                "INSERT OR REPLACE INTO guard_metrics VALUES (?, ?, ?)", (process_id, document, now)
            )
            db.execute("DELETE FROM guard_metrics WHERE touched < ?", (now - self._ttl,))

        self._write(work)

    def all_metrics(self) -> list[str]:
        try:
            rows = self._connect().execute(
                "SELECT document FROM guard_metrics WHERE touched >= ? ORDER BY process",
                (time.time() - self._ttl,),
            )
            return [str(r[0]) for r in rows]
        except sqlite3.Error as e:
            raise StoreError(f"{self.description}: {e}") from None

    def thread_count(self) -> int:
        try:
            row = self._connect().execute(
                "SELECT count(*) FROM guard_threads WHERE version > 0 AND touched >= ?",
                (time.time() - self._ttl,),
            ).fetchone()
            return int(row[0])
        except sqlite3.Error as e:
            raise StoreError(f"{self.description}: {e}") from None

    def stored_bytes(self, key: str) -> int:
        try:
            row = self._connect().execute(
                "SELECT length(state) FROM guard_threads WHERE key = ?", (key,)
            ).fetchone()
            return int(row[0]) if row and row[0] is not None else 0
        except sqlite3.Error as e:
            raise StoreError(f"{self.description}: {e}") from None

    def close(self) -> None:
        for db in self._all():
            db.close()
        self._all().clear()
        self._local = threading.local()

    def after_fork(self) -> None:
        _ABANDONED.extend(self._all())
        self._all().clear()
        self._local = threading.local()

    def __repr__(self) -> str:
        return f"SQLiteStore({self.description!r})"


# -- Redis ---------------------------------------------------------------------

# KEYS: state hash, lease. ARGV: token, lease ms, known version.
_ACQUIRE = """
if not redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then return false end
local v = redis.call('HGET', KEYS[1], 'v')
if not v then return {0} end
if v == ARGV[3] then return {tonumber(v)} end
return {tonumber(v), redis.call('HGET', KEYS[1], 's')}
"""

# KEYS: state hash, lease, sequence, thread index. ARGV: token, state ('' to
# forget), ttl ms, now ms, max threads, thread key, state key prefix.
_COMMIT = """
if redis.call('GET', KEYS[2]) ~= ARGV[1] then return -1 end
redis.call('DEL', KEYS[2])
local seq = redis.call('INCR', KEYS[3])
if ARGV[2] == '' then
  redis.call('DEL', KEYS[1])
  redis.call('ZREM', KEYS[4], ARGV[6])
  return seq
end
redis.call('HSET', KEYS[1], 's', ARGV[2], 'v', seq)
redis.call('PEXPIRE', KEYS[1], ARGV[3])
local now = tonumber(ARGV[4])
local added = redis.call('ZADD', KEYS[4], now, ARGV[6])
if added == 1 then
  redis.call('ZREMRANGEBYSCORE', KEYS[4], '-inf', now - tonumber(ARGV[3]))
  local extra = redis.call('ZCARD', KEYS[4]) - tonumber(ARGV[5])
  if extra > 0 then
    local old = redis.call('ZPOPMIN', KEYS[4], extra)
    for i = 1, #old, 2 do redis.call('DEL', ARGV[7] .. old[i]) end
  end
end
return seq
"""

# KEYS: lease. ARGV: token.
_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
"""


class RedisStore:
    """Thread state in Redis or Valkey, for processes on many machines.
    A lease and a commit are one server-side script each.

    >>> RedisStore("redis://:secret@127.0.0.1:6379/0", thread_ttl_s=3600,
    ...            max_threads=1024, timeout_ms=500).description  # doctest: +SKIP
    'redis://:***@127.0.0.1:6379/0'
    """

    def __init__(self, url: str, *, thread_ttl_s: float, max_threads: int, timeout_ms: int) -> None:
        try:
            import redis
        except ImportError:
            raise StoreError(
                "a redis:// store needs the redis package: pip install 'tarnwick[redis]'"
            ) from None
        self.description = redact(url)
        self._ttl_ms = max(1, int(thread_ttl_s * 1000))
        self._max_threads = max_threads
        self._errors: tuple[type[BaseException], ...] = (redis.RedisError, OSError)
        try:
            self._client = redis.Redis.from_url(
                url,
                socket_timeout=timeout_ms / 1000.0,
                socket_connect_timeout=timeout_ms / 1000.0,
                health_check_interval=0,
            )
        except ValueError as e:
            raise ValueError(f"store: {self.description}: {e}") from None
        self._acquire = self._client.register_script(_ACQUIRE)
        self._commit = self._client.register_script(_COMMIT)
        self._release = self._client.register_script(_RELEASE)
        self._index = _REDIS_PREFIX + "threads"
        self._seq = _REDIS_PREFIX + "seq"

    def _call(self, fn: Any, *args: Any, **kwargs: Any) -> Any:
        try:
            return fn(*args, **kwargs)
        except self._errors as e:
            raise StoreError(f"{self.description}: {type(e).__name__}: {_quiet(e)}") from None

    @staticmethod
    def _keys(key: str) -> tuple[str, str]:
        return _REDIS_PREFIX + "t:" + key, _REDIS_PREFIX + "l:" + key

    def acquire(self, key: str, known: int, lease_ms: int) -> Held | None:
        token = secrets.token_hex(8)
        got = self._call(self._acquire, keys=self._keys(key), args=[token, lease_ms, known])
        if got is None:
            return None
        state = bytes(got[1]) if len(got) > 1 else None
        return Held(key, token, int(got[0]), state)

    def commit(self, held: Held, state: bytes | None) -> int:
        state_key, lease_key = self._keys(held.key)
        seq = int(
            self._call(
                self._commit,
                keys=[state_key, lease_key, self._seq, self._index],
                args=[
                    held.token,
                    state if state is not None else b"",
                    self._ttl_ms,
                    int(time.time() * 1000),
                    self._max_threads,
                    held.key,
                    _REDIS_PREFIX + "t:",
                ],
            )
        )
        if seq < 0:
            raise LeaseLost(f"{self.description}: the lease of a thread ran out")
        return seq

    def release(self, held: Held) -> None:
        self._call(self._release, keys=[self._keys(held.key)[1]], args=[held.token])

    def put_metrics(self, process_id: str, document: str) -> None:
        self._call(
            self._client.set, _REDIS_PREFIX + "m:" + process_id, document, px=self._ttl_ms
        )

    def all_metrics(self) -> list[str]:
        keys = sorted(self._call(lambda: list(self._client.scan_iter(_REDIS_PREFIX + "m:*"))))
        if not keys:
            return []
        docs = self._call(self._client.mget, keys)
        return [d.decode() for d in docs if d is not None]

    def thread_count(self) -> int:
        now = int(time.time() * 1000)
        self._call(self._client.zremrangebyscore, self._index, "-inf", now - self._ttl_ms)
        return int(self._call(self._client.zcard, self._index))

    def stored_bytes(self, key: str) -> int:
        return int(self._call(self._client.hstrlen, self._keys(key)[0], "s"))

    def close(self) -> None:
        self._client.close()

    def after_fork(self) -> None:
        pass  # redis-py's pool notices the new process id and reconnects

    def __repr__(self) -> str:
        return f"RedisStore({self.description!r})"


def _quiet(error: BaseException) -> str:
    """An error's text with any URL in it redacted."""
    return " ".join(redact(w) if "://" in w else w for w in str(error).split(" "))


def merge_metrics(documents: list[str]) -> dict[str, Any]:
    """One metrics document from those of several processes: counts and
    breakdowns summed, events in time order, the earliest start, the longest
    runtime, the latest recovery's time, and every process's execution id
    in ``execution_ids``. Empty for no documents."""
    docs = [json.loads(text) for text in documents]
    if not docs:
        return {}
    merged: dict[str, Any] = dict(docs[0])
    merged["execution_ids"] = [d.get("execution_id") for d in docs]
    merged["started_at"] = min(d.get("started_at", "") for d in docs)
    merged["runtime_ms"] = max(d.get("runtime_ms", 0) for d in docs)
    for name in ("intervention_count", "prevented_calls", "loop_duration_ms"):
        merged[name] = sum(d.get(name, 0) for d in docs)
    breakdown: dict[str, int] = {}
    for d in docs:
        for kind, n in d.get("detection_breakdown", {}).items():
            breakdown[kind] = breakdown.get(kind, 0) + n
    merged["detection_breakdown"] = dict(sorted(breakdown.items()))
    events = [e for d in docs for e in d.get("events", [])]
    events.sort(key=lambda e: next(iter(e.values())).get("timestamp", ""))
    merged["events"] = events
    recoveries = [e["RecoverySuccessful"] for e in events if "RecoverySuccessful" in e]
    merged["recovery_time_ms"] = recoveries[-1]["duration_ms"] if recoveries else 0
    return merged
