"""Structured logs: one JSON object per line on standard error.

Each record carries `time` (UTC, ISO 8601), `level`, `logger` and `message`;
fields passed as `extra={"fields": {...}}` are added as members.

>>> import logging
>>> logging.getLogger("tarnwick_sidecar").info("loop", extra={"fields": {"tool": "web_search"}})  # doctest: +SKIP
{"time": "2026-12-12T16:00:00.000Z", "level": "info", "logger": "tarnwick_sidecar", "message": "loop", "tool": "web_search"}
"""

from __future__ import annotations

import json
import logging
import sys
import time


class JsonFormatter(logging.Formatter):
    """Formats a record as one line of JSON."""

    def format(self, record: logging.LogRecord) -> str:
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created))
        entry: dict[str, object] = {
            "time": f"{stamp}.{int(record.msecs):03d}Z",
            "level": record.levelname.lower(),
            "logger": record.name,
            "message": record.getMessage(),
        }
        fields = getattr(record, "fields", None)
        if isinstance(fields, dict):
            entry.update(fields)
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        return json.dumps(entry, default=str)


def configure(level: str) -> None:
    """Sends every logger's records (the server's too) to standard error as JSON lines."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(JsonFormatter())
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(level.upper())
    for name in ("uvicorn", "uvicorn.error", "uvicorn.access"):
        logging.getLogger(name).handlers[:] = []
        logging.getLogger(name).propagate = True
