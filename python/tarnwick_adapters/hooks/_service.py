"""The hook service: one long-running process per user and state folder that
judges the events ``tarnwick-hook`` hands it, so that a hook process need
not load the guard for each event.

It listens on a Linux abstract socket named after the user, the state
folder and the installation (:func:`tarnwick_hook.service_address`),
answers only processes of its own user, and handles one event at a time, each exactly as a hook
process would (:func:`tarnwick_adapters.hooks._cli.judge`): the guard's state
stays in the store, so an event judged here and one judged in a hook
process see the same session. It stops after ``idle_s`` seconds without an
event, or when asked (``tarnwick-hook stop``); after an upgrade the
launcher finds no service of its installation and starts a new one, and the
old one runs out its idle time.

A request is ``TH1 <token>\\n`` then either ``<agent>\\n<policy>\\n<event>``,
``PING\\n`` or ``STOP\\n``; the answer is ``OK\\n`` and the agent's answer
(or the service's pid and event count for ``PING``), or ``STALE\\n``.

>>> serve(Path("/home/me/.cache/tarnwick"), idle_s=900)  # doctest: +SKIP
"""

from __future__ import annotations

import json
import logging
import os
import socket
import struct
import time
from pathlib import Path
from typing import TYPE_CHECKING

import tarnwick_hook
from tarnwick_adapters.hooks._agents import AGENTS
from tarnwick_adapters.hooks._cli import judge, set_up_logging
from tarnwick_adapters.hooks._hook import HookRun
from tarnwick_adapters.hooks._state import HookDb

if TYPE_CHECKING:
    from tarnwick_adapters import Guard

__all__ = ["IDLE_ENV", "ping", "serve", "stop"]

IDLE_ENV = "TARNWICK_HOOK_IDLE_S"
"""Seconds the service waits for an event before it stops (900)."""

_MAX_REQUEST = 256 * 1024 * 1024
_logger = logging.getLogger("tarnwick_adapters.hooks")


def idle_seconds() -> float:
    try:
        return max(float(os.environ.get(IDLE_ENV, "900")), 0.1)
    except ValueError:
        return 900.0


class _Service:
    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.token = tarnwick_hook.code_token()
        self.events = 0
        self.started = time.time()
        self._guards: dict[tuple[object, ...], Guard] = {}
        self._db: tuple[tuple[int, int] | None, HookDb] | None = None

    def _key(self, agent: str, policy: str) -> tuple[object, ...]:
        """What a cached guard depends on: the policy file as it is now, and
        the store file (removed or replaced: a new guard)."""
        store = _stamp(self.directory / "guard.db", with_time=False)
        return agent, policy, _stamp(Path(policy)) if policy else None, store

    def hook_db(self) -> HookDb | None:
        """The open hook database, reopened when its file was replaced;
        None when it cannot be opened (the event's run then tries itself)."""
        path = self.directory / "hook.db"
        stamp = _stamp(path, with_time=False)
        if self._db is not None and (stamp is None or self._db[0] != stamp):
            self._db[1].close()
            self._db = None
        if self._db is None:
            try:
                db = HookDb(path)
            except Exception:
                return None
            self._db = (_stamp(path, with_time=False), db)
        return self._db[1]

    def close(self) -> None:
        if self._db is not None:
            self._db[1].close()
            self._db = None
        self.close_guards()

    def close_guards(self, keys: list[tuple[object, ...]] | None = None) -> None:
        for key in list(self._guards) if keys is None else keys:
            guard = self._guards.pop(key)
            close = getattr(guard, "close", None)  # a guard with a store has one
            if callable(close):
                try:
                    close()
                except Exception:
                    _logger.exception("hook service: closing the guard failed")

    def answer(self, request: bytes) -> tuple[bytes, bool]:
        """(the reply, whether to stop afterwards)."""
        head, _, rest = request.partition(b"\n")
        if head != b"TH1 " + self.token:
            _logger.info("hook service: a launcher of another installation called; stopping")
            return b"STALE\n", True
        command, _, rest = rest.partition(b"\n")
        if command == b"PING":
            state = {"pid": os.getpid(), "events": self.events, "since": self.started}
            return b"OK\n" + json.dumps(state).encode(), False
        if command == b"STOP":
            return b"OK\n", True
        name = command.decode()
        policy_bytes, _, raw = rest.partition(b"\n")
        policy = policy_bytes.decode()
        agent = AGENTS.get(name)
        if agent is None:
            return b"STALE\n", False
        self.events += 1
        key = self._key(name, policy)
        run = HookRun(
            agent=agent,
            directory=self.directory,
            policy_file=policy or None,
            guard=self._guards.get(key),
            hook_db=self.hook_db(),
        )
        try:
            answer = judge(run, raw)
        finally:
            try:
                run.close()
            except Exception:
                _logger.exception("closing the hook database failed")
        if run.guard is not None and key not in self._guards:
            # A guard of the same agent and policy name is out of date now.
            stale = [k for k in self._guards if k[:2] == key[:2] or len(self._guards) >= 8]
            self.close_guards(stale)
            self._guards[key] = run.guard
        return b"OK\n" + answer.stdout.encode(), False


def _stamp(path: Path, *, with_time: bool = True) -> tuple[int, int] | None:
    """The file's inode (and modification time), or None when it is missing."""
    try:
        st = path.stat()
    except OSError:
        return None
    return st.st_ino, st.st_mtime_ns if with_time else 0


def _same_user(conn: socket.socket) -> bool:
    creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _pid, uid, _gid = struct.unpack("3i", creds)
    return bool(uid == os.getuid())


def _read_all(conn: socket.socket) -> bytes:
    chunks: list[bytes] = []
    size = 0
    while True:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return b"".join(chunks)
        size += len(chunk)
        if size > _MAX_REQUEST:
            raise ValueError("request too large")
        chunks.append(chunk)


def serve(directory: Path, *, idle_s: float) -> int:
    """Answer events until ``idle_s`` seconds pass without one; 0 when done
    (or when another service of this folder is already answering)."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind(tarnwick_hook.service_address(str(directory)))
    except OSError:
        listener.close()
        return 0  # another service answers already
    set_up_logging(directory)
    service = _Service(directory)
    _logger.info("hook service: started for %s", directory)
    listener.listen(64)
    listener.settimeout(idle_s)
    try:
        while True:
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                _logger.info("hook service: idle for %.0f s; stopping", idle_s)
                return 0
            with conn:
                done = False
                try:
                    conn.settimeout(30.0)
                    if not _same_user(conn):
                        continue
                    reply, done = service.answer(_read_all(conn))
                    conn.sendall(reply)
                except Exception as e:
                    _logger.error("hook service: request failed (%s: %s)", type(e).__name__, e)
                if done:
                    return 0
    finally:
        listener.close()
        service.close()


def ping(directory: Path) -> dict[str, float] | None:
    """The running service's pid, event count and start time, or None."""
    reply = tarnwick_hook.ask_service(str(directory), b"PING\n", timeout=5.0)
    if reply is None:
        return None
    state: dict[str, float] = json.loads(reply)
    return state


def stop(directory: Path) -> bool:
    """Stop the service of ``directory``; whether one was running."""
    return tarnwick_hook.ask_service(str(directory), b"STOP\n", timeout=5.0) is not None
