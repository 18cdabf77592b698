"""The ``tarnwick-hook`` command.

::

    tarnwick-hook claude-code [--policy FILE]      # run by the agent, one event on stdin
    tarnwick-hook gemini-cli [--policy FILE]
    tarnwick-hook install AGENT [--user | --project] [--policy FILE]
    tarnwick-hook uninstall AGENT [--user | --project]
    tarnwick-hook status [--last N]

Run by the agent, the command never breaks it: bad input, an unreadable
store, a bad policy file or any internal error lets the call through, exits
0 and writes the reason to ``hook.log`` in the state folder (or, where that
cannot be written, ``tarnwick-hook-<uid>.log`` in the temporary folder).
``TARNWICK_HOOK=off`` lets every call through without a look.
"""

from __future__ import annotations

import logging
import os
import sys
from pathlib import Path
from typing import IO, TextIO

from tarnwick_adapters.hooks._agents import AGENTS, Agent, Answer, BadEvent, Event
from tarnwick_adapters.hooks._state import state_dir

__all__ = ["OFF_ENV", "main"]

OFF_ENV = "TARNWICK_HOOK"
"""``TARNWICK_HOOK=off`` (or ``0``, ``false``) turns the guard off."""

_LOG_LIMIT = 1 << 20
_logger = logging.getLogger("tarnwick_adapters.hooks")


def main(argv: list[str] | None = None) -> int:
    """Run ``tarnwick-hook`` with ``argv`` (default: the command line) and
    return its exit status.

    >>> main(["status"])  # doctest: +SKIP
    0
    """
    args = sys.argv[1:] if argv is None else list(argv)
    if args and args[0] in AGENTS:
        return run_hook(AGENTS[args[0]], args[1:])
    from tarnwick_adapters.hooks._admin import admin

    return admin(args)


def _open_log(directory: Path) -> IO[str] | None:
    """The log file, appended to; the first of the state folder's and the
    temporary folder's that can be written; None when neither can."""
    import tempfile

    candidates = [directory / "hook.log"]
    candidates.append(Path(tempfile.gettempdir()) / f"tarnwick-hook-{os.getuid()}.log")
    for path in candidates:
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            if path.stat().st_size > _LOG_LIMIT if path.exists() else False:
                os.replace(path, path.with_name(path.name + ".1"))
            return open(path, "a", encoding="utf-8")
        except OSError:
            continue
    return None


def _set_up_logging(directory: Path, agent: Agent) -> None:
    stream = _open_log(directory)
    handler: logging.Handler = logging.StreamHandler(stream if stream is not None else sys.stderr)
    handler.setFormatter(
        logging.Formatter(f"%(asctime)s {agent.name} pid=%(process)d %(levelname)s %(message)s")
    )
    package = logging.getLogger("tarnwick_adapters")
    package.addHandler(handler)
    package.setLevel(logging.INFO)
    package.propagate = False


def _parse_options(args: list[str]) -> tuple[str | None, list[str]]:
    """(the --policy file, what was not understood)."""
    policy = None
    unknown: list[str] = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--policy" and i + 1 < len(args):
            policy = args[i + 1]
            i += 2
            continue
        if arg.startswith("--policy="):
            policy = arg.split("=", 1)[1]
        else:
            unknown.append(arg)
        i += 1
    return policy, unknown


def _emit(answer: Answer, stdout: TextIO, stderr: TextIO) -> int:
    try:
        if answer.stdout:
            stdout.write(answer.stdout)
            stdout.flush()
        if answer.stderr:
            stderr.write(answer.stderr)
            stderr.flush()
    except OSError:
        pass
    return answer.exit_code


def run_hook(
    agent: Agent,
    args: list[str],
    *,
    stdin: IO[bytes] | None = None,
    stdout: TextIO | None = None,
    stderr: TextIO | None = None,
) -> int:
    """Answer one event of ``agent`` read from ``stdin``; never raises."""
    out = stdout or sys.stdout
    err = stderr or sys.stderr
    allow = agent.allow(Event(kind="other", name=""))
    if os.environ.get(OFF_ENV, "").strip().lower() in ("off", "0", "false", "no"):
        return _emit(allow, out, err)
    answer = allow
    run = None
    try:
        directory = state_dir()
        _set_up_logging(directory, agent)
        policy, unknown = _parse_options(args)
        if unknown:
            _logger.warning("ignored unknown arguments %s", unknown)
        source = stdin or sys.stdin.buffer
        if source.isatty():
            err.write(f"tarnwick-hook {agent.name} reads one hook event as JSON on stdin\n")
            return 0
        raw = source.read()
        if not raw.strip():
            _logger.warning("empty input; the call was allowed")
            return _emit(allow, out, err)
        from tarnwick_adapters.hooks._hook import HookRun, run_event

        run = HookRun(agent=agent, directory=directory, policy_file=policy)
        answer = run_event(run, raw)
    except BadEvent as e:
        _logger.warning("bad input (%s); the call was allowed", e)
        answer = allow
    except Exception as e:
        _logger.error(
            "no judgement (%s: %s); the call was allowed", type(e).__name__, e, exc_info=True
        )
        answer = allow
    finally:
        if run is not None:
            try:
                run.close()
            except Exception:
                _logger.exception("closing the hook database failed")
    return _emit(answer, out, err)
