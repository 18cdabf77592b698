"""The ``tarnwick-hook`` command.

::

    tarnwick-hook claude-code [--policy FILE]      # run by the agent, one event on stdin
    tarnwick-hook gemini-cli [--policy FILE]
    tarnwick-hook install AGENT [--user | --project] [--policy FILE]
    tarnwick-hook uninstall AGENT [--user | --project]
    tarnwick-hook status [--last N]
    tarnwick-hook serve | stop                     # the hook service of the state folder

``tarnwick-hook`` itself is the launcher in :mod:`tarnwick_hook`, which
hands events to the hook service (:mod:`tarnwick_adapters.hooks._service`)
and comes here when none answers. Run by the agent, the command never
breaks it: bad input, an unreadable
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
from typing import IO

from tarnwick_adapters.hooks._agents import AGENTS, Agent, Answer, BadEvent, Event
from tarnwick_adapters.hooks._hook import HookRun, run_event
from tarnwick_adapters.hooks._state import private_dir, state_dir

__all__ = ["OFF_ENV", "allow_answer", "judge", "main", "run_hook", "set_up_logging"]

OFF_ENV = "TARNWICK_HOOK"
"""``TARNWICK_HOOK=off`` (or ``0``, ``false``) turns the guard off."""

_LOG_LIMIT = 1 << 20
_logger = logging.getLogger("tarnwick_adapters.hooks")


def main(argv: list[str] | None = None) -> int:
    """Run ``tarnwick-hook`` with ``argv`` (default: the command line) in this
    process and return its exit status.

    >>> main(["status"])  # doctest: +SKIP
    0
    """
    args = sys.argv[1:] if argv is None else list(argv)
    if args and args[0] in AGENTS:
        return run_hook(args[0], args[1:])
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
            if path.parent == directory:
                private_dir(directory)
            if path.exists() and path.stat().st_size > _LOG_LIMIT:
                os.replace(path, path.with_name(path.name + ".1"))
            return open(path, "a", encoding="utf-8")
        except OSError:
            continue
    return None


def set_up_logging(directory: Path) -> None:
    """Send the package's log to the hook's log file (see the module)."""
    stream = _open_log(directory)
    handler: logging.Handler = logging.StreamHandler(stream if stream is not None else sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s pid=%(process)d %(levelname)s %(message)s"))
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


def allow_answer(agent: Agent) -> Answer:
    """The agent's answer that lets the call through."""
    return agent.allow(Event(kind="other", name=""))


def judge(run: HookRun, raw: bytes) -> Answer:
    """The answer to the event in ``raw``; never raises: whatever is not a
    guard decision lets the call through and is logged."""
    name = run.agent.name
    try:
        if not raw.strip():
            _logger.warning("%s: empty input; the call was allowed", name)
            return allow_answer(run.agent)
        return run_event(run, raw)
    except BadEvent as e:
        _logger.warning("%s: bad input (%s); the call was allowed", name, e)
    except Exception as e:
        _logger.error(
            "%s: no judgement (%s: %s); the call was allowed",
            name,
            type(e).__name__,
            e,
            exc_info=True,
        )
    return allow_answer(run.agent)


def run_hook(agent_name: str, args: list[str], *, raw: bytes | None = None) -> int:
    """Answer one event of the agent named ``agent_name``, read from stdin
    (or given as ``raw``), in this process; never raises."""
    agent = AGENTS[agent_name]
    answer = allow_answer(agent)
    if os.environ.get(OFF_ENV, "").strip().lower() in ("off", "0", "false", "no"):
        return _emit(answer)
    run = None
    try:
        directory = state_dir()
        set_up_logging(directory)
        policy, unknown = _parse_options(args)
        if unknown:
            _logger.warning("%s: ignored unknown arguments %s", agent_name, unknown)
        if raw is None:
            if sys.stdin.isatty():
                sys.stderr.write(f"tarnwick-hook {agent_name} reads one hook event as JSON on stdin\n")
                return 0
            raw = sys.stdin.buffer.read()
        run = HookRun(agent=agent, directory=directory, policy_file=policy)
        answer = judge(run, raw)
    except Exception:
        _logger.exception("%s: internal error; the call was allowed", agent_name)
    finally:
        if run is not None:
            try:
                run.close()
            except Exception:
                _logger.exception("closing the hook database failed")
    return _emit(answer)


def _emit(answer: Answer) -> int:
    try:
        if answer.stdout:
            sys.stdout.write(answer.stdout)
            sys.stdout.flush()
        if answer.stderr:
            sys.stderr.write(answer.stderr)
            sys.stderr.flush()
    except OSError:
        pass
    return answer.exit_code
