"""``tarnwick-hook install``, ``uninstall`` and ``status``."""

from __future__ import annotations

import argparse
import os
import sys
import time

from tarnwick_adapters.hooks._agents import AGENTS
from tarnwick_adapters.hooks._install import (
    SettingsError,
    hook_command,
    install,
    installed_events,
    settings_path,
    uninstall,
)
from tarnwick_adapters.hooks._state import (
    POLICY_ENV,
    STATE_DIR_ENV,
    HookDb,
    policy_text,
    state_dir,
)

__all__ = ["admin"]

_AGENT_NAMES = ", ".join(AGENTS)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tarnwick-hook",
        description="Guard the tool calls of command-line coding agents against loops.",
        epilog=(
            f"Run by an agent: tarnwick-hook AGENT [--policy FILE], one hook event "
            f"as JSON on stdin. Agents: {_AGENT_NAMES}."
        ),
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, what in (("install", "add the hooks to"), ("uninstall", "remove the hooks from")):
        sub = commands.add_parser(name, help=f"{what} the agent's settings file")
        sub.add_argument("agent", choices=sorted(AGENTS), metavar="AGENT", help=_AGENT_NAMES)
        scope = sub.add_mutually_exclusive_group()
        scope.add_argument(
            "--user", dest="scope", action="store_const", const="user",
            help="the user's settings in the home folder (the default)",
        )
        scope.add_argument(
            "--project", dest="scope", action="store_const", const="project",
            help="the settings of the project in the current folder",
        )
        if name == "install":
            sub.add_argument("--policy", metavar="FILE", help="a policy file to use")
        sub.set_defaults(scope="user")
    status = commands.add_parser("status", help="show what is installed and the last decisions")
    status.add_argument("--last", type=int, default=10, metavar="N", help="decisions to show")
    commands.add_parser(
        "serve", help="answer hook events from this process (started on demand by the hooks)"
    )
    commands.add_parser("stop", help="stop the hook service of the state folder")
    return parser


def admin(argv: list[str]) -> int:
    """Run an install, uninstall or status command; the exit status."""
    options = _parser().parse_args(argv)
    if options.command == "status":
        return _status(options.last)
    if options.command in ("serve", "stop"):
        from tarnwick_adapters.hooks import _service

        if options.command == "serve":
            return _service.serve(state_dir(), idle_s=_service.idle_seconds())
        print("stopped" if _service.stop(state_dir()) else "no hook service was running")
        return 0
    agent = AGENTS[options.agent]
    path = settings_path(agent, options.scope)
    try:
        if options.command == "install":
            if options.policy:
                policy_text(options.policy)  # refuse a file that cannot be read now
                _check_policy(options.policy)
            change = install(agent, path, command=hook_command(agent, policy=options.policy))
        else:
            change = uninstall(agent, path)
    except (SettingsError, OSError, ValueError) as e:
        print(f"tarnwick-hook: {e}", file=sys.stderr)
        return 1
    verb = "installed in" if options.command == "install" else "removed from"
    if not change.changed:
        state = "already installed in" if options.command == "install" else "not installed in"
        print(f"{agent.name}: {state} {path}; nothing changed")
        return 0
    print(f"{agent.name}: {verb} {path} ({', '.join(change.events)})")
    if change.backup is not None:
        print(f"backup: {change.backup}")
    if options.command == "install":
        print("Restart the agent's session for the hooks to take effect.")
    return 0


def _check_policy(path: str | None) -> str:
    """'ok', or what is wrong with the policy in force."""
    from tarnwick_adapters import Guard

    text = policy_text(path)
    Guard(text, sidecar=None)
    return "ok"


def _status(last: int) -> int:
    directory = state_dir()
    print(f"state folder: {directory}" + (f" (from ${STATE_DIR_ENV})" if os.environ.get(STATE_DIR_ENV) else ""))
    print(f"store:        {directory / 'guard.db'}")
    chosen = os.environ.get(POLICY_ENV)
    try:
        state = _check_policy(None)
    except Exception as e:  # any problem is reported, not raised
        state = f"unusable ({type(e).__name__}: {e}); calls are let through"
    print(f"policy:       {chosen + ' (from $' + POLICY_ENV + ')' if chosen else 'built-in default'}: {state}")
    print(f"log:          {directory / 'hook.log'}")
    from tarnwick_adapters.hooks._service import ping

    running = ping(directory)
    if running is None:
        print("service:      not running (the next hook event starts it)")
    else:
        since = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(running["since"]))
        print(
            f"service:      running, pid {int(running['pid'])}, "
            f"{int(running['events'])} events since {since}"
        )
    for agent in AGENTS.values():
        print(f"{agent.name}:")
        for scope in ("user", "project"):
            path = settings_path(agent, scope)
            try:
                events = installed_events(agent, path)
            except SettingsError as e:
                line = f"unreadable: {e}"
            else:
                if not events:
                    line = "not installed"
                else:
                    missing = [e for e in agent.events if e not in events]
                    line = "installed for " + ", ".join(events)
                    if missing:
                        line += f" (missing: {', '.join(missing)}; run install again)"
            print(f"  {scope:<8} {path}: {line}")
    db_path = directory / "hook.db"
    if not db_path.exists():
        print("last decisions: none yet")
        return 0
    try:
        db = HookDb(db_path, create=False)
        try:
            decisions = db.last_decisions(max(last, 0))
        finally:
            db.close()
    except Exception as e:
        print(f"last decisions: cannot read {db_path}: {e}")
        return 0
    print("last decisions:" + ("" if decisions else " none yet"))
    for d in decisions:
        when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(d.at))
        print(f"  {when} {d.agent} {d.thread} {d.event} {d.tool}: {d.action}: {d.text}")
    return 0
