"""The ``tarnwick-hook`` command's launcher, kept free of imports so that an
agent's hook starts fast.

An agent runs ``tarnwick-hook AGENT`` once per event. Starting Python and
loading the guard for every event would cost several times the interpreter's
own start, so the launcher hands the event to the hook service of the state
folder (one long-running ``tarnwick-hook serve`` per user and folder, on a
Linux abstract socket) and prints its answer. When no service answers, the
launcher judges the event itself, exactly as the service would, and starts a
service for the next event; the service stops after
``$TARNWICK_HOOK_IDLE_S`` seconds (900) without an event.
``TARNWICK_HOOK_SERVICE=off`` keeps every event in its own process.

Everything else (install, status, the judgement) lives in
:mod:`tarnwick_adapters.hooks`.

>>> state_dir()  # doctest: +SKIP
'/home/me/.cache/tarnwick'
"""

from __future__ import annotations

import os
import sys

__all__ = ["main", "service_address", "state_dir"]

ALLOW = {"claude-code": b"", "gemini-cli": b"{}"}
"""Each agent's answer that lets a call through with nothing to say."""

_OFF = ("off", "0", "false", "no")
_PROTOCOL = b"TH1"


def state_dir() -> str:
    """The hook's state folder: ``$TARNWICK_HOOK_DIR``, else
    ``$XDG_CACHE_HOME/tarnwick``, else ``~/.cache/tarnwick``."""
    chosen = os.environ.get("TARNWICK_HOOK_DIR")
    if chosen:
        return os.path.abspath(chosen)
    cache = os.environ.get("XDG_CACHE_HOME")
    if cache and os.path.isabs(cache):
        return os.path.join(cache, "tarnwick")
    return os.path.join(os.path.expanduser("~"), ".cache", "tarnwick")


def code_token() -> bytes:
    """Tells this installation from another (or from itself before an
    upgrade): each has its own service."""
    return str(os.stat(__file__).st_mtime_ns).encode()


def service_address(directory: str) -> str:
    """The abstract socket of this installation's hook service of ``directory``."""
    name = f"\0tarnwick-hook:{os.getuid()}:{code_token().decode()}:{directory}"
    if len(name.encode()) > 100:
        import zlib

        data = directory.encode()
        digest = zlib.crc32(data) | (zlib.adler32(data) << 32)
        name = f"\0tarnwick-hook:{os.getuid()}:{code_token().decode()}:{digest:x}"
    return name


def _off(name: str) -> bool:
    return os.environ.get(name, "").strip().lower() in _OFF


def _policy(args: list[str]) -> str:
    policy = ""
    for i, arg in enumerate(args):
        if arg == "--policy" and i + 1 < len(args):
            policy = args[i + 1]
        elif arg.startswith("--policy="):
            policy = arg.split("=", 1)[1]
    policy = policy or os.environ.get("TARNWICK_HOOK_POLICY", "")
    return os.path.abspath(policy) if policy else ""


def ask_service(directory: str, request: bytes, *, timeout: float = 30.0) -> bytes | None:
    """Send ``request`` to the service of ``directory``; its answer, or None
    when no service of this installation answered."""
    import _socket

    sock = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    chunks = []
    try:
        sock.settimeout(timeout)
        sock.connect(service_address(directory))
        sock.sendall(_PROTOCOL + b" " + code_token() + b"\n" + request)
        sock.shutdown(_socket.SHUT_WR)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError:
        return None
    finally:
        sock.close()
    reply = b"".join(chunks)
    return reply[3:] if reply.startswith(b"OK\n") else None


def start_service(directory: str) -> None:
    """Start the hook service of ``directory`` in the background."""
    import subprocess

    subprocess.Popen(
        [sys.executable, "-m", "tarnwick_adapters.hooks", "serve"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
        cwd="/",
        env={**os.environ, "TARNWICK_HOOK_DIR": directory},
    )


def main(argv: list[str] | None = None) -> int:
    """Run ``tarnwick-hook`` and return its exit status."""
    args = sys.argv[1:] if argv is None else list(argv)
    if not args or args[0] not in ALLOW:
        from tarnwick_adapters.hooks._cli import main as cli

        return cli(args)
    agent = args[0]
    try:
        return _hook(agent, args[1:])
    except Exception:  # whatever happens, the agent's call goes on
        try:
            sys.stdout.buffer.write(ALLOW[agent])
        except Exception:
            pass
        return 0


def _hook(agent: str, options: list[str]) -> int:
    args = [agent, *options]
    if _off("TARNWICK_HOOK"):
        sys.stdout.buffer.write(ALLOW[agent])
        return 0
    if _off("TARNWICK_HOOK_SERVICE") or sys.stdin.isatty():
        from tarnwick_adapters.hooks._cli import run_hook

        return run_hook(agent, args[1:])
    raw = sys.stdin.buffer.read()
    directory = state_dir()
    policy = _policy(args[1:])
    if "\n" not in policy:
        answer = ask_service(directory, f"{agent}\n{policy}\n".encode() + raw)
        if answer is not None:
            sys.stdout.buffer.write(answer)
            return 0
    from tarnwick_adapters.hooks._cli import run_hook

    status = run_hook(agent, args[1:], raw=raw)
    sys.stdout.flush()
    try:
        start_service(directory)
    except OSError:
        pass
    return status
