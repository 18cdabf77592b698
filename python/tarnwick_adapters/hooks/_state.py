"""Where a hook keeps what outlives its process, and the guard it builds.

A hook process lives for one event, so everything it must remember sits in
one folder, readable by the user only (:func:`state_dir`): ``$TARNWICK_HOOK_DIR``, else
``$XDG_CACHE_HOME/tarnwick``, else ``~/.cache/tarnwick``. It holds

- ``guard.db``: the guard's own store (each session's recent calls);
- ``hook.db``: what the hook adds (:class:`HookDb`): the tools refused after
  failing again and again, the calls it refused, notes waiting for the model, and the last decisions, which
  ``tarnwick-hook status`` shows;
- ``hook.log``: why a call was let through without a judgement (bad input,
  an unreadable store, an internal error), and each intervention.

>>> guard = build_guard(CLAUDE_CODE, directory=Path("/tmp/tarnwick-doc"))  # doctest: +SKIP
>>> guard.check("session-1", "Bash", {"command": "pytest"}).action  # doctest: +SKIP
'continue'
"""

from __future__ import annotations

import os
import sqlite3
import time
from pathlib import Path
from typing import TYPE_CHECKING, NamedTuple

import tarnwick_hook
from tarnwick_adapters.hooks._agents import Agent

if TYPE_CHECKING:
    from tarnwick_adapters import Guard

__all__ = [
    "POLICY_ENV",
    "STATE_DIR_ENV",
    "HookDb",
    "LoggedDecision",
    "build_guard",
    "policy_text",
    "state_dir",
]

STATE_DIR_ENV = "TARNWICK_HOOK_DIR"
"""Environment variable naming the hook's state folder."""

POLICY_ENV = "TARNWICK_HOOK_POLICY"
"""Environment variable naming a policy file (``--policy`` wins over it)."""


HOOK_CAPABILITIES = frozenset({"abort", "inject_prompt"})
"""What a hook can apply: refuse a call, or add a note the model reads."""


def state_dir() -> Path:
    """The folder of the hook's store, database and log (see the module)."""
    return Path(tarnwick_hook.state_dir())


def private_dir(directory: Path) -> None:
    """Create ``directory`` readable by its user only (it holds the commands
    and paths of the user's sessions); an existing one is left as it is."""
    directory.parent.mkdir(parents=True, exist_ok=True)
    directory.mkdir(mode=0o700, exist_ok=True)


def policy_text(policy_file: str | None) -> str:
    """The policy in force: ``policy_file``, else the file named by
    ``$TARNWICK_HOOK_POLICY``, else the Guard's built-in
    :data:`~tarnwick_adapters.DEFAULT_POLICY`. Raises OSError when the file
    cannot be read."""
    chosen = policy_file or os.environ.get(POLICY_ENV)
    if not chosen:
        from tarnwick_adapters import DEFAULT_POLICY

        return DEFAULT_POLICY
    with open(chosen, encoding="utf-8") as f:
        return f.read()


def build_guard(agent: Agent, *, directory: Path, policy: str | None = None) -> Guard:
    """The guard of one hook process: ``policy`` (by default the Guard's
    built-in one), its state in ``directory/guard.db``, shared by every hook
    process of the user; no sidecar.

    Raises whatever the Guard raises for a bad policy or an unusable store.
    """
    from tarnwick_adapters import Guard

    private_dir(directory)
    return Guard(
        policy,
        capabilities=HOOK_CAPABILITIES,
        volatile_fields=agent.volatile_fields,
        sidecar=None,
        store=f"sqlite:///{directory / 'guard.db'}",
    )


class LoggedDecision(NamedTuple):
    """One line of the decision log."""

    at: float
    agent: str
    thread: str
    event: str
    tool: str
    action: str
    text: str


_SCHEMA = """
CREATE TABLE IF NOT EXISTS turn_blocks (
  thread TEXT NOT NULL, tool TEXT NOT NULL, reason TEXT NOT NULL, at REAL NOT NULL,
  PRIMARY KEY (thread, tool));
CREATE TABLE IF NOT EXISTS denied (
  id TEXT PRIMARY KEY, at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS notes (
  thread TEXT PRIMARY KEY, text TEXT NOT NULL, at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS decisions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, agent TEXT NOT NULL,
  thread TEXT NOT NULL, event TEXT NOT NULL, tool TEXT NOT NULL,
  action TEXT NOT NULL, text TEXT NOT NULL);
"""

_KEEP_DECISIONS = 500
_STALE_S = 7 * 24 * 3600.0


class HookDb:
    """The hook's own table of turn refusals, pending notes and decisions
    (``hook.db``), safe for many hook processes at once.

    >>> db = HookDb(Path("/tmp/tarnwick-doc/hook.db"))  # doctest: +SKIP
    >>> db.block("s1", "Bash", "Bash failed 3 times in a row")  # doctest: +SKIP
    >>> db.blocked("s1", "Bash")  # doctest: +SKIP
    'Bash failed 3 times in a row'
    """

    def __init__(self, path: Path, *, create: bool = True) -> None:
        if create:
            private_dir(path.parent)
            self._db = sqlite3.connect(path, timeout=5.0, isolation_level=None)
        else:
            self._db = sqlite3.connect(f"{path.as_uri()}?mode=ro", uri=True, timeout=5.0)
        self._db.execute("PRAGMA busy_timeout = 5000")
        if create:
            self._db.execute("PRAGMA journal_mode = WAL")
            self._db.execute("PRAGMA synchronous = NORMAL")
            self._db.executescript(_SCHEMA)

    def close(self) -> None:
        self._db.close()

    # -- the rest of a turn ----------------------------------------------------

    def block(self, thread: str, tool: str, reason: str) -> None:
        """Refuse ``tool`` in ``thread`` until the next turn, or until
        another call of the thread succeeds (:meth:`lift`)."""
        self._db.execute(
            "INSERT OR REPLACE INTO turn_blocks VALUES (?, ?, ?, ?)",
            (thread, tool, reason, time.time()),
        )

    def blocked(self, thread: str, tool: str) -> str | None:
        """Why ``tool`` is refused for the rest of the turn, or None."""
        row = self._db.execute(
            "SELECT reason FROM turn_blocks WHERE thread = ? AND tool = ?", (thread, tool)
        ).fetchone()
        return None if row is None else str(row[0])

    def lift(self, thread: str) -> None:
        """Lift the thread's refusals (a call of it succeeded)."""
        self._db.execute("DELETE FROM turn_blocks WHERE thread = ?", (thread,))

    def new_turn(self, thread: str) -> None:
        """Forget the turn's refusals and notes (a sub-agent's too)."""
        sub = thread.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "/%"
        with self._db:
            self._db.execute("BEGIN IMMEDIATE")
            for table in ("turn_blocks", "notes"):
                self._db.execute(
                    f"DELETE FROM {table} WHERE thread = ? OR thread LIKE ? ESCAPE '\\'",
                    (thread, sub),
                )
            cutoff = time.time() - _STALE_S
            self._db.execute("DELETE FROM turn_blocks WHERE at < ?", (cutoff,))
            self._db.execute("DELETE FROM notes WHERE at < ?", (cutoff,))
            self._db.execute("DELETE FROM denied WHERE at < ?", (time.time() - 3600.0,))

    # -- calls refused by the hook ----------------------------------------------

    def deny(self, call_id: str) -> None:
        """Remember that the agent's call ``call_id`` was refused here."""
        self._db.execute("INSERT OR REPLACE INTO denied VALUES (?, ?)", (call_id, time.time()))

    def was_denied(self, call_id: str) -> bool:
        """Whether the call ``call_id`` was refused here (its outcome is the
        refusal, not the tool's)."""
        row = self._db.execute("SELECT 1 FROM denied WHERE id = ?", (call_id,)).fetchone()
        return row is not None

    # -- notes that wait for the call's result ---------------------------------

    def leave_note(self, thread: str, text: str) -> None:
        """Keep ``text`` for the model until the current call's result."""
        self._db.execute(
            "INSERT OR REPLACE INTO notes VALUES (?, ?, ?)", (thread, text, time.time())
        )

    def take_note(self, thread: str) -> str | None:
        """The note left for ``thread``, removed; None when there is none."""
        row = self._db.execute(
            "DELETE FROM notes WHERE thread = ? RETURNING text", (thread,)
        ).fetchone()
        return None if row is None else str(row[0])

    # -- decisions ---------------------------------------------------------------

    def record(self, decision: LoggedDecision) -> None:
        """Append a decision, keeping the last few hundred."""
        cursor = self._db.execute(
            "INSERT INTO decisions (at, agent, thread, event, tool, action, text)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            decision,
        )
        last = cursor.lastrowid
        if last is not None and last % 50 == 0:
            self._db.execute("DELETE FROM decisions WHERE id <= ?", (last - _KEEP_DECISIONS,))

    def last_decisions(self, limit: int) -> list[LoggedDecision]:
        """The ``limit`` latest decisions, oldest first."""
        rows = self._db.execute(
            "SELECT at, agent, thread, event, tool, action, text FROM decisions"
            " ORDER BY id DESC LIMIT ?",
            (limit,),
        ).fetchall()
        return [LoggedDecision(*row) for row in reversed(rows)]
