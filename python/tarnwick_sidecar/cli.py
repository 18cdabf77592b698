"""The `tarnwick-sidecar` command: serves the sidecar with uvicorn.

    tarnwick-sidecar [--host 127.0.0.1] [--port 8081] [--similarity 0.85]
                     [--min-matches 1] [--window 20] [--report-exact]
                     [--max-sessions 1000] [--session-ttl 3600]
                     [--max-store-mib 64] [--max-call-bytes 8192]
                     [--max-pending-mib 64] [--max-head-bytes 16384] [--head-timeout 10]
                     [--body-timeout 10] [--max-connections N]
                     [--model DIR] [--volatile-key NAME ...] [--log-level info]

Logs go to standard error as JSON lines; the first one after start-up is
`{"message": "listening", "host": ..., "port": ...}` with the port actually
bound (useful with `--port 0`). SIGINT and SIGTERM stop the server cleanly
and the command exits with status 0; a request whose body is still arriving
then is answered 503 (one "request refused" line).

What a peer can hold is bounded (see `tarnwick_sidecar.server`): request
heads over `--max-head-bytes` are answered 431, a head or a body slower than
its timeout 408, bodies still arriving hold at most `--max-pending-mib` in
all (past it 503), and past `--max-connections` (default: the open-file
limit less 64) the connection that has waited longest for a head is closed.
"""

from __future__ import annotations

import argparse
import logging
import signal
import socket
import sys

try:
    from tarnwick_sidecar import logs
    from tarnwick_sidecar.app import DEFAULT_MAX_PENDING_BYTES, SidecarApp
    from tarnwick_sidecar.detector import Detector, Settings
    from tarnwick_sidecar.normalize import DEFAULT_VOLATILE_KEYS, fold_key
    from tarnwick_sidecar.scoring import EmbeddingScorer, LexicalScorer, Scorer
    from tarnwick_sidecar.server import Limits, serve
except ModuleNotFoundError as missing:  # the command without its extra
    if missing.name is None or missing.name.startswith("tarnwick"):
        raise
    raise SystemExit(
        "tarnwick-sidecar needs tarnwick's 'sidecar' extra "
        f"({missing.name.partition('.')[0]} is not installed): "
        "pip install '.[sidecar]' in a source checkout, or 'WHEEL[sidecar]' for a wheel file"
    ) from None

log = logging.getLogger("tarnwick_sidecar")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    d = Settings()
    p = argparse.ArgumentParser(prog="tarnwick-sidecar", description="Semantic-repeat sidecar for tarnwick.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default %(default)s)")
    p.add_argument("--port", type=int, default=8081, help="port; 0 picks a free one (default %(default)s)")
    p.add_argument(
        "--similarity",
        type=float,
        default=d.similarity,
        help="score from which two calls count as close, in (0, 1] (default %(default)s)",
    )
    p.add_argument(
        "--min-matches",
        type=int,
        default=d.min_matches,
        help="close recent calls needed to report a loop (default %(default)s)",
    )
    p.add_argument("--window", type=int, default=d.window, help="recent calls kept per session and tool")
    p.add_argument("--report-exact", action="store_true", help="count identical calls as matches too")
    p.add_argument("--max-sessions", type=int, default=d.max_sessions, help="sessions held (LRU)")
    p.add_argument("--session-ttl", type=float, default=d.session_ttl_s, help="seconds an idle session is kept")
    p.add_argument(
        "--max-store-mib",
        type=float,
        default=d.max_store_bytes / (1 << 20),
        help="MiB all stored calls may hold; past it the least recently used sessions go (default %(default)s)",
    )
    p.add_argument(
        "--max-call-bytes",
        type=int,
        default=d.max_call_bytes,
        help="bytes one stored call may hold; the rest of its words is kept as a digest (default %(default)s)",
    )
    p.add_argument(
        "--max-pending-mib",
        type=float,
        default=DEFAULT_MAX_PENDING_BYTES / (1 << 20),
        help="MiB of request bodies held while they arrive, over all requests; past it 503 (default %(default)s)",
    )
    lim = Limits()
    p.add_argument(
        "--max-head-bytes",
        type=int,
        default=lim.max_head_bytes,
        help="larger request heads are answered 431 (default %(default)s)",
    )
    p.add_argument(
        "--head-timeout",
        type=float,
        default=lim.head_timeout_s,
        help="seconds a connection may take to send a request head (default %(default)s)",
    )
    p.add_argument(
        "--body-timeout",
        type=float,
        default=lim.body_timeout_s,
        help="seconds a request may take to send its body after the head (default %(default)s)",
    )
    p.add_argument(
        "--max-connections",
        type=int,
        default=lim.max_connections,
        help="connections held at once; at most the open-file limit less 64 (default %(default)s)",
    )
    p.add_argument("--model", metavar="DIR", help="local model2vec model directory: score texts by embeddings")
    p.add_argument(
        "--volatile-key",
        action="append",
        default=[],
        metavar="NAME",
        help="another argument name whose value is ignored (repeatable)",
    )
    p.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    return p.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    """Runs the server until SIGINT or SIGTERM; returns the exit status."""
    args = parse_args(argv)
    logs.configure(args.log_level)
    settings = Settings(
        similarity=args.similarity,
        min_matches=args.min_matches,
        window=args.window,
        report_exact=args.report_exact,
        max_sessions=args.max_sessions,
        session_ttl_s=args.session_ttl,
        volatile_keys=DEFAULT_VOLATILE_KEYS | {fold_key(k) for k in args.volatile_key},
        max_call_bytes=args.max_call_bytes,
        max_store_bytes=int(args.max_store_mib * (1 << 20)),
    )
    limits = Limits(
        max_head_bytes=args.max_head_bytes,
        head_timeout_s=args.head_timeout,
        body_timeout_s=args.body_timeout,
        max_connections=args.max_connections,
    )
    try:
        if limits.problems():
            raise ValueError("; ".join(limits.problems()))
        scorer: Scorer = EmbeddingScorer(args.model) if args.model else LexicalScorer()
        detector = Detector(settings, scorer)
        app = SidecarApp(detector, max_pending_bytes=int(args.max_pending_mib * (1 << 20)))
        sock = _listen(args.host, args.port)
    except (ValueError, OSError) as e:
        log.error("cannot start", extra={"fields": {"reason": str(e)}})
        return 2

    # uvicorn shuts down on these signals and then raises them again; with
    # these handlers that second delivery does nothing and we exit with 0.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: None)
    host, port = sock.getsockname()[:2]
    log.info(
        "listening",
        extra={
            "fields": {
                "host": host,
                "port": port,
                "scorer": scorer.name,
                "similarity": settings.similarity,
                "min_matches": settings.min_matches,
                "window": settings.window,
                "report_exact": settings.report_exact,
                "max_connections": limits.max_connections,
            }
        },
    )
    serve(app, sock, limits=limits)
    log.info("stopped")
    return 0


def _listen(host: str, port: int) -> socket.socket:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        sock.listen(2048)
    except OSError:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


def run() -> None:
    """Entry point of the console command."""
    sys.exit(main())
