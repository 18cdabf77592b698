"""A store that fails never fails the agent: Redis stopped and restarted,
SQLite locked or corrupt, states of another format, secrets kept out of
logs."""

from __future__ import annotations

import logging
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import CAPABILITIES, POLICY, RedisServer, free_port

from tarnwick_adapters import Guard, StoreError


def store_warnings(caplog: pytest.LogCaptureFixture) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


def counts(guard: Guard, n: int, thread: str = "run-1") -> list[int | None]:
    return [guard.check(thread, "search", {"q": "weather"}).detections[0].count for _ in range(n)]


def test_redis_stopped_and_restarted_mid_run(
    redis_server: RedisServer, caplog: pytest.LogCaptureFixture
) -> None:
    guard = Guard(POLICY, sidecar=None, capabilities=CAPABILITIES, store=redis_server.url,
                  store_timeout_ms=200)  # fmt: skip
    other = Guard(POLICY, sidecar=None, capabilities=CAPABILITIES, store=redis_server.url)
    assert counts(guard, 2) == [1, 2]
    redis_server.stop()
    with caplog.at_level(logging.WARNING, logger="tarnwick_adapters"):
        # The calls go on, judged by this process alone, with one warning.
        assert counts(guard, 3) == [3, 4, 5]
        time.sleep(1.1)
        assert counts(guard, 1) == [6]
    assert len(store_warnings(caplog)) == 1
    assert "127.0.0.1" in store_warnings(caplog)[0]
    status = guard.metrics()["store"]
    assert status["failures"] >= 2 and status["offline_calls"] == 4

    redis_server.start()  # empty: it kept nothing
    time.sleep(1.1)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tarnwick_adapters"):
        assert counts(guard, 1) == [1]  # the store is the truth again
        assert counts(other, 1) == [2]  # and is shared again
    assert [m for m in store_warnings(caplog) if "is back" in m]
    assert guard.metrics()["store"]["commits"] > status["commits"]


def test_unreachable_store_at_start_fails_open_and_keeps_the_password_secret(
    caplog: pytest.LogCaptureFixture,
) -> None:
    pytest.importorskip("redis")
    url = f"redis://agent:hunter2@127.0.0.1:{free_port()}/0"
    with caplog.at_level(logging.DEBUG):
        guard = Guard(POLICY, sidecar=None, store=url, store_timeout_ms=100)
        assert counts(guard, 3)[-1] == 3
    shown = [repr(guard), caplog.text, guard.metrics_json(), str(guard.metrics())]
    assert all("hunter2" not in text for text in shown)
    assert "agent:***@127.0.0.1" in repr(guard)
    assert len(store_warnings(caplog)) == 1


def hold_lock(path: Path) -> subprocess.Popen[str]:
    """Another process that holds the database's write lock until its
    standard input closes."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sqlite3, sys\n"
         f"db = sqlite3.connect({str(path)!r}, isolation_level=None)\n"
         "db.execute('BEGIN EXCLUSIVE')\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    assert holder.stdout is not None and holder.stdout.readline() == "held\n"
    return holder


def release(holder: subprocess.Popen[str]) -> None:
    assert holder.stdin is not None and holder.stdout is not None
    holder.stdin.close()
    holder.wait(timeout=10)
    holder.stdout.close()


def test_sqlite_locked_fails_at_start_and_warns_at_run_time(
    tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    path = tmp_path / "guard.db"
    url = f"sqlite://{path}"
    guard = Guard(POLICY, sidecar=None, store=url, store_timeout_ms=100)
    assert counts(guard, 2) == [1, 2]

    holder = hold_lock(path)
    try:
        with pytest.raises(StoreError, match=r"guard\.db.*locked"):
            Guard(POLICY, sidecar=None, store=url, store_timeout_ms=100)
        with caplog.at_level(logging.WARNING, logger="tarnwick_adapters"):
            assert counts(guard, 2) == [3, 4]
        assert len(store_warnings(caplog)) == 1
        assert "locked" in store_warnings(caplog)[0]
    finally:
        release(holder)
    time.sleep(1.1)
    # Back to the stored state, which the locked-out calls did not reach.
    assert counts(Guard(POLICY, sidecar=None, store=url), 1) == [3]


@pytest.mark.parametrize(
    "content, message",
    [
        (b"this is not a database, just text" * 100, "not a database"),
        (b"SQLite format 3\x00" + b"\xff" * 4000, "malformed|not a database"),
    ],
)
def test_corrupt_sqlite_file_fails_at_start(tmp_path: Path, content: bytes, message: str) -> None:
    path = tmp_path / "guard.db"
    path.write_bytes(content)
    with pytest.raises(StoreError, match=message) as caught:
        Guard(POLICY, sidecar=None, store=f"sqlite://{path}")
    assert str(path) in str(caught.value)


def test_state_of_another_format_is_refused_clearly_and_left_alone(
    tmp_path: Path, caplog: pytest.LogCaptureFixture
) -> None:
    path = tmp_path / "guard.db"
    guard = Guard(POLICY, sidecar=None, store=f"sqlite://{path}")
    assert counts(guard, 2) == [1, 2]
    state = guard._engine.export_thread("run-1")
    assert state is not None and state[:3] == b"TWG"
    newer = state[:3] + bytes([state[3] + 1]) + state[4:]
    with pytest.raises(ValueError, match=r"format version 2, this release reads version 1"):
        guard._engine.import_thread("run-1", newer)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE guard_threads SET state = ?, version = version + 1000", (newer,))

    with caplog.at_level(logging.WARNING, logger="tarnwick_adapters"):
        assert counts(Guard(POLICY, sidecar=None, store=f"sqlite://{path}"), 2) == [1, 1]
    assert any("format version 2" in m for m in store_warnings(caplog))
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT state FROM guard_threads").fetchone()[0] == newer


@pytest.mark.parametrize(
    "store, error, message",
    [
        ("memcached://127.0.0.1:11211", ValueError, "sqlite:///path/to/guard.db"),
        ("sqlite://", ValueError, "must name a file"),
        (42, TypeError, "store must be a URL str or None"),
        ("postgres://user:hunter2@db/x", ValueError, r"user:\*\*\*@db"),
        ({"thread_ttl_s": 0}, ValueError, "thread_ttl_s must be a finite number > 0"),
        ({"thread_ttl_s": "1h"}, TypeError, "thread_ttl_s must be a number"),
        ({"store_timeout_ms": 0}, ValueError, "store_timeout_ms must be between 1 and"),
    ],
)
def test_store_settings_are_checked(store: object, error: type[Exception], message: str) -> None:
    settings = store if isinstance(store, dict) else {"store": store}
    with pytest.raises(error, match=message) as caught:
        Guard(POLICY, sidecar=None, **settings)
    assert "hunter2" not in str(caught.value)


def test_a_sqlite_guard_does_not_import_redis(tmp_path: Path) -> None:
    code = (
        "import sys\n"
        "from tarnwick_adapters import Guard\n"
        f"g = Guard({POLICY!r}, sidecar=None, store={'sqlite://' + str(tmp_path / 'g.db')!r})\n"
        "g.check('t', 'search', {})\n"
        "assert 'redis' not in sys.modules, 'redis was imported'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
