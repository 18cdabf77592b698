"""Adding the hook to an agent's settings file, and taking it out again.

``install`` merges one hook group per event into the settings file's
``hooks`` object and leaves everything else as it was: other hooks, other
settings, their order. A hook is ours when its command runs
``tarnwick-hook`` (or ``python -m tarnwick_adapters.hooks``); an older hook
of ours is brought up to date in place, so installing twice changes
nothing. Before a file is changed, a copy is kept next to it
(``settings.json.tarnwick-<time>-<n>.bak``). ``uninstall`` removes our hooks and
whatever became empty by their removal, nothing else.

A settings file that is not a JSON object is left alone, with a
:class:`SettingsError` that says what to fix.

>>> plan = install(CLAUDE_CODE, Path("~/.claude/settings.json").expanduser(),
...                command="tarnwick-hook claude-code")  # doctest: +SKIP
>>> plan.changed, plan.backup  # doctest: +SKIP
(True, PosixPath('/home/me/.claude/settings.json.tarnwick-20261213T061500-1.bak'))
"""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

from tarnwick_adapters.hooks._agents import Agent

__all__ = [
    "Change",
    "Scope",
    "SettingsError",
    "hook_command",
    "install",
    "installed_events",
    "is_ours",
    "settings_path",
    "uninstall",
]

Scope = Literal["user", "project"]
"""Which settings file: the user's (in the home folder) or the project's
(in the current folder)."""

_OURS = re.compile(r"(?:^|[\s/\\'\"])tarnwick-hook(?:['\"]?\s|['\"]?$)|tarnwick_adapters\.hooks\b")


class SettingsError(ValueError):
    """A settings file that cannot be changed safely; nothing was written."""


@dataclass(frozen=True, slots=True, kw_only=True)
class Change:
    """What install or uninstall did to one settings file."""

    path: Path
    changed: bool
    backup: Path | None
    events: tuple[str, ...]
    """The events whose hooks were added, updated or removed."""


def settings_path(agent: Agent, scope: Scope, *, home: Path | None = None) -> Path:
    """The agent's settings file for ``scope``."""
    if scope == "user":
        return (home or Path.home()) / agent.settings_dir / "settings.json"
    if scope == "project":
        return Path.cwd() / agent.settings_dir / "settings.json"
    raise ValueError(f"scope must be 'user' or 'project', got {scope!r}")


def hook_command(agent: Agent, *, policy: str | None = None) -> str:
    """The command the agent runs: this installation's ``tarnwick-hook``
    (by absolute path, so it works outside this virtual environment), else
    this Python with ``-m tarnwick_adapters.hooks``."""
    found = None
    script = Path(sys.argv[0]) if sys.argv and sys.argv[0] else None
    if script is not None and script.name == "tarnwick-hook" and script.exists():
        found = str(script.resolve())
    if found is None:
        beside = Path(sys.executable).parent / "tarnwick-hook"
        found = str(beside) if beside.exists() else shutil.which("tarnwick-hook")
    parts = [found] if found else [sys.executable, "-m", "tarnwick_adapters.hooks"]
    parts.append(agent.name)
    if policy:
        parts += ["--policy", str(Path(policy).resolve())]
    return shlex.join(parts)


def is_ours(hook: object) -> bool:
    """Whether a hook entry runs tarnwick-hook."""
    if not isinstance(hook, dict):
        return False
    command = hook.get("command")
    return isinstance(command, str) and _OURS.search(command) is not None


def _read(path: Path) -> dict[str, Any] | None:
    """The settings object, or None for a missing or empty file."""
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError) as e:
        raise SettingsError(f"cannot read {path}: {e}; nothing was changed") from None
    if not text.strip():
        return None
    try:
        settings = json.loads(text)
    except ValueError as e:
        raise SettingsError(
            f"{path} is not valid JSON ({e}); fix or move the file and run again; "
            "nothing was changed"
        ) from None
    if not isinstance(settings, dict):
        raise SettingsError(f"{path} must hold a JSON object; nothing was changed")
    hooks = settings.get("hooks")
    if hooks is not None and not isinstance(hooks, dict):
        raise SettingsError(f"'hooks' in {path} must be an object; nothing was changed")
    for event, groups in (hooks or {}).items():
        if not isinstance(groups, list):
            raise SettingsError(f"'hooks.{event}' in {path} must be a list; nothing was changed")
    return settings


def _write(path: Path, settings: dict[str, Any], existed: bool) -> Path | None:
    """Replace the file at once (a reader never sees half of it), after a backup."""
    backup = None
    if existed:
        stamp = time.strftime("%Y%m%dT%H%M%S")
        n = 1
        backup = path.with_name(f"{path.name}.tarnwick-{stamp}-{n}.bak")
        while backup.exists():
            n += 1
            backup = path.with_name(f"{path.name}.tarnwick-{stamp}-{n}.bak")
        shutil.copy2(path, backup)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(settings, f, indent=2, ensure_ascii=False)
            f.write("\n")
        if existed:
            shutil.copymode(path, tmp)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    return backup


def _our_hooks(group: object) -> list[dict[str, Any]]:
    if not isinstance(group, dict) or not isinstance(group.get("hooks"), list):
        return []
    return [hook for hook in group["hooks"] if is_ours(hook)]


def installed_events(agent: Agent, path: Path) -> dict[str, str]:
    """The events of ``path`` that run tarnwick-hook, with the command."""
    settings = _read(path) or {}
    found: dict[str, str] = {}
    for event, groups in (settings.get("hooks") or {}).items():
        for group in groups:
            for hook in _our_hooks(group):
                found[event] = str(hook["command"])
    return found


def install(agent: Agent, path: Path, *, command: str) -> Change:
    """Merge the agent's hooks, running ``command``, into ``path``."""
    settings = _read(path)
    existed = settings is not None
    settings = settings if settings is not None else {}
    hooks = settings.setdefault("hooks", {})
    touched: list[str] = []
    for event, wanted in agent.hook_entries(command).items():
        groups = hooks.setdefault(event, [])
        ours = [(group, hook) for group in groups for hook in _our_hooks(group)]
        if not ours:
            groups.append(wanted)
            touched.append(event)
            continue
        wanted_hook = wanted["hooks"][0]  # type: ignore[index]
        first_group, first_hook = ours[0]
        if first_hook != wanted_hook or first_group.get("matcher") != wanted.get("matcher"):
            first_hook.clear()
            first_hook.update(wanted_hook)
            if "matcher" in wanted:
                first_group["matcher"] = wanted["matcher"]
            touched.append(event)
        emptied = []
        for group, hook in ours[1:]:  # an older copy: one hook per event is enough
            group["hooks"].remove(hook)
            touched.append(event)
            if not group["hooks"]:
                emptied.append(group)
        hooks[event] = [g for g in groups if all(g is not e for e in emptied)]
    if not touched:
        return Change(path=path, changed=False, backup=None, events=())
    backup = _write(path, settings, existed)
    return Change(path=path, changed=True, backup=backup, events=tuple(dict.fromkeys(touched)))


def uninstall(agent: Agent, path: Path) -> Change:
    """Remove every tarnwick-hook entry from ``path``, and the groups and
    event lists that only held them."""
    settings = _read(path)
    if settings is None or not settings.get("hooks"):
        return Change(path=path, changed=False, backup=None, events=())
    hooks: dict[str, Any] = settings["hooks"]
    touched: list[str] = []
    for event in list(hooks):
        groups = hooks[event]
        kept = []
        for group in groups:
            ours = _our_hooks(group)
            if not ours:
                kept.append(group)
                continue
            touched.append(event)
            rest = [hook for hook in group["hooks"] if not is_ours(hook)]
            if rest:
                group["hooks"] = rest
                kept.append(group)
        if event in touched and not kept:
            del hooks[event]
        else:
            hooks[event] = kept
    if not touched:
        return Change(path=path, changed=False, backup=None, events=())
    if not hooks:
        del settings["hooks"]
    backup = _write(path, settings, True)
    return Change(path=path, changed=True, backup=backup, events=tuple(dict.fromkeys(touched)))
