"""A guard's threads kept in a store that several processes share.

Every operation on a thread (a check, an outcome, an applied decision, a new
turn, a reset) is one atomic read-modify-write of that thread's state: take
the thread's lease and its state, load the state into the engine unless the
engine's copy is already that version, run the operation, and write the
state back, which frees the lease. Two processes racing on one thread never
lose an update; different threads never wait on each other.

When the store fails (unreachable, too slow, locked) the operation runs on
the process's own copy: the call goes on, one warning is logged for the
outage, a counter rises, the store is left alone for a second and then tried
again.
"""

from __future__ import annotations

import json
import logging
import os
import secrets
import socket
import threading
import time
import weakref
from collections.abc import Callable
from typing import Any, TypeVar

from tarnwick_adapters import _native
from tarnwick_adapters._store import Held, Store, StoreError, merge_metrics

__all__ = ["SharedThreads"]

T = TypeVar("T")

_GLOBAL_KEY = "\x00global"  # the one state of a guard in global scope
_RETRY_AFTER_S = 1.0  # how long the store is skipped after it failed
_METRICS_EVERY_S = 1.0  # how often a process's metrics are written at most
_KNOWN_LIMIT = 65536  # versions remembered before the map starts afresh


class SharedThreads:
    """Runs a guard's engine operations on state kept in ``store``.

    >>> shared = SharedThreads(store, engine, scope_global=False, lease_ms=2000,
    ...                        logger=logging.getLogger("tarnwick_adapters"))  # doctest: +SKIP
    >>> shared.run("run-1", lambda: engine.new_turn("run-1"))  # doctest: +SKIP
    """

    def __init__(
        self,
        store: Store,
        engine: _native.Engine,
        *,
        scope_global: bool,
        lease_ms: int,
        logger: logging.Logger,
    ) -> None:
        self.store = store
        self._engine = engine
        self._scope_global = scope_global
        self._lease_ms = lease_ms
        self._logger = logger
        self._process_id = f"{socket.gethostname()}:{os.getpid()}:{secrets.token_hex(4)}"
        # The version of each thread's state that the engine holds; -1 when
        # the engine's copy may differ from every stored one.
        self._known: dict[str, int] = {}
        self._lock = threading.Lock()
        self._failing = False
        self._skip_until = 0.0
        self._metrics_written = 0.0
        self._local = threading.local()
        self.counters = {"commits": 0, "failures": 0, "offline_calls": 0, "lease_waits": 0}
        # At exit, or when the guard goes: the last metrics, and the
        # connections closed.
        self._finish = weakref.finalize(self, _finish, store, engine, self._process_id)

    @property
    def last_seq(self) -> int:
        """The sequence number of this OS thread's latest commit (0: none):
        the order of commits across every process sharing the store."""
        seq: int = getattr(self._local, "seq", 0)
        return seq

    def run(self, thread_id: str, operation: Callable[[], T]) -> T:
        """Runs ``operation`` (an engine call on ``thread_id``) as one atomic
        read-modify-write of the thread's stored state."""
        key = _GLOBAL_KEY if self._scope_global else thread_id
        if time.monotonic() < self._skip_until:
            return self._offline(key, operation)
        try:
            held = self._acquire(key, thread_id)
        except StoreError as e:
            return self._failed(key, operation, e)
        try:
            if held.version != self._known.get(key, -1):
                if held.state is None:
                    self._engine.reset(thread_id)
                else:
                    self._engine.import_thread(thread_id, held.state)
            result = operation()
            state = self._engine.export_thread(thread_id)
        except ValueError as e:
            # A state this release cannot read (another format version, or
            # corrupt): the call is judged afresh and the stored state left
            # as it is.
            self._release(held)
            self._engine.reset(thread_id)
            self._warn(f"thread state refused: {e}")
            return self._offline(key, operation)
        except BaseException:
            self._release(held)
            raise
        try:
            seq = self.store.commit(held, state)
        except StoreError as e:
            self._known[key] = -1
            self._note_failure(e)
            return result
        if len(self._known) >= _KNOWN_LIMIT:
            self._known.clear()
        self._known[key] = seq if state is not None else 0
        self._local.seq = seq
        self.counters["commits"] += 1
        if self._failing:
            with self._lock:
                if self._failing:
                    self._failing = False
                    self._logger.warning("guard store %s is back", self.store.description)
        if time.monotonic() - self._metrics_written >= _METRICS_EVERY_S:
            self.write_metrics()
        return result

    def _acquire(self, key: str, thread_id: str) -> Held:
        known = self._known.get(key, -1)
        if known > 0 and self._engine.thread_footprint(thread_id) == 0:
            known = -1  # the engine forgot the thread (its own max_threads)
            self._known[key] = -1
        deadline = time.monotonic() + self._lease_ms / 1000.0
        pause = 0.0002
        while True:
            held = self.store.acquire(key, known, self._lease_ms)
            if held is not None:
                return held
            self.counters["lease_waits"] += 1
            if time.monotonic() > deadline:
                raise StoreError(f"{self.store.description}: a thread's lease stayed taken")
            time.sleep(pause)
            pause = min(pause * 2, 0.005)

    def _release(self, held: Held) -> None:
        try:
            self.store.release(held)
        except StoreError:
            pass  # the lease runs out by itself

    def _offline(self, key: str, operation: Callable[[], T]) -> T:
        self._known[key] = -1
        self.counters["offline_calls"] += 1
        return operation()

    def _failed(self, key: str, operation: Callable[[], T], error: StoreError) -> T:
        self._note_failure(error)
        return self._offline(key, operation)

    def _note_failure(self, error: StoreError) -> None:
        self.counters["failures"] += 1
        self._skip_until = time.monotonic() + _RETRY_AFTER_S
        with self._lock:
            if self._failing:
                return
            self._failing = True
        self._warn(f"{error}; calls are judged by this process alone until it is back")

    def _warn(self, message: str) -> None:
        self._logger.warning("guard store: %s", message)

    # -- metrics ---------------------------------------------------------------

    def write_metrics(self) -> None:
        """Writes this process's metrics document into the store."""
        self._metrics_written = time.monotonic()
        document = self._engine.metrics_json()
        if '"events": []' in document:
            return  # nothing to tell: a process that only saw clean calls
        try:
            self.store.put_metrics(self._process_id, document)
        except StoreError as e:
            self._note_failure(e)

    def status(self) -> dict[str, Any]:
        """This process's store counters and the store's description."""
        return {"store": self.store.description, **self.counters}

    def store_metrics(self) -> dict[str, Any]:
        """The metrics documents of every process sharing the store, merged."""
        self.write_metrics()
        merged = merge_metrics(self.store.all_metrics())
        if not merged:
            merged = json.loads(self._engine.metrics_json())
        return merged

    def close(self) -> None:
        self._finish()

    def use_engine(self, engine: _native.Engine) -> None:
        """Runs on ``engine`` from now on (a guard that has judged nothing
        yet rebuilt its engine)."""
        self._finish.detach()
        self._engine = engine
        self._known = {}
        self._finish = weakref.finalize(self, _finish, self.store, engine, self._process_id)

    def after_fork(self, engine: _native.Engine) -> None:
        """In a forked child: runs on the child's new engine, as a process
        of its own, with connections of its own."""
        self._finish.detach()  # the parent writes its own metrics
        self.store.after_fork()
        self._engine = engine
        self._process_id = f"{socket.gethostname()}:{os.getpid()}:{secrets.token_hex(4)}"
        self._known = {}
        self._lock = threading.Lock()
        self._failing = False
        self._skip_until = 0.0
        self._metrics_written = 0.0
        self._local = threading.local()
        self.counters = dict.fromkeys(self.counters, 0)
        self._finish = weakref.finalize(self, _finish, self.store, engine, self._process_id)


def _finish(store: Store, engine: _native.Engine, process_id: str) -> None:
    try:
        document = engine.metrics_json()
        if '"events": []' not in document:
            store.put_metrics(process_id, document)
    except StoreError:
        pass  # an exiting process does not wait for a store that is down
    finally:
        store.close()
