"""An MCP server over stdio that misbehaves on request, written against the wire
(newline-delimited JSON-RPC) so that it can send what no MCP library would.

Each tool is one fault:

- ``echo``: answers ``{"text": ...}`` normally.
- ``bad_utf8``: answers with an invalid UTF-8 byte inside the text.
- ``hang``: never answers (pings still are).
- ``progress``: sends three progress notifications for the caller's token,
  a log message and a tool list change, then answers.
- ``big``: answers with ``mb`` MB of text.
- ``surrogate`` / ``deep`` / ``no_jsonrpc`` / ``float_id``: answers that an
  MCP library refuses (a lone surrogate escape, nesting 300 deep, no
  ``jsonrpc`` member, a fractional id).

Options: ``--pid-file PATH`` writes the process id there; ``--stubborn`` keeps
running after stdin closes and ignores SIGTERM (only SIGKILL ends it).
"""

from __future__ import annotations

import json
import signal
import sys
import time
from typing import Any

TOOLS = ("echo", "bad_utf8", "hang", "progress", "big", "surrogate", "deep", "no_jsonrpc", "float_id")


def send(line: bytes) -> None:
    sys.stdout.buffer.write(line + b"\n")
    sys.stdout.buffer.flush()


def message(payload: dict[str, Any]) -> bytes:
    return json.dumps(payload, separators=(",", ":")).encode()


def text_result(text: str) -> dict[str, Any]:
    return {"content": [{"type": "text", "text": text}], "isError": False}


def call_tool(request_id: Any, params: dict[str, Any]) -> None:
    name = params.get("name")
    arguments = params.get("arguments") or {}
    if name == "echo":
        send(message({"jsonrpc": "2.0", "id": request_id, "result": text_result(str(arguments.get("text", "")))}))
    elif name == "bad_utf8":
        head = message({"jsonrpc": "2.0", "id": request_id, "result": text_result("caf@")})
        send(head.replace(b"caf@", b"caf\xe9"))  # latin-1, not UTF-8
    elif name == "hang":
        pass
    elif name == "progress":
        token = (params.get("_meta") or {}).get("progressToken")
        for step in (1, 2, 3):
            if token is not None:
                send(message({"jsonrpc": "2.0", "method": "notifications/progress",
                              "params": {"progressToken": token, "progress": step, "total": 3, "message": f"step {step}"}}))
        send(message({"jsonrpc": "2.0", "method": "notifications/message",
                      "params": {"level": "info", "logger": "faulty", "data": "halfway"}}))
        send(message({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"}))
        send(message({"jsonrpc": "2.0", "id": request_id, "result": text_result("done")}))
    elif name == "big":
        size = int(float(arguments.get("mb", 1)) * 1_000_000)
        send(message({"jsonrpc": "2.0", "id": request_id, "result": text_result("x" * size)}))
    elif name == "surrogate":
        send(b'{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"\\ud800"}]}}'
             % json.dumps(request_id).encode())
    elif name == "deep":
        nested = "[" * 300 + "]" * 300
        send(b'{"jsonrpc":"2.0","id":%s,"result":{"content":[],"structuredContent":{"v":%s}}}'
             % (json.dumps(request_id).encode(), nested.encode()))
    elif name == "no_jsonrpc":
        send(message({"id": request_id, "result": text_result("no envelope")}))
    elif name == "float_id":
        send(message({"jsonrpc": "2.0", "id": 1.5, "result": text_result("wrong id")}))
    else:
        send(message({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32602, "message": f"no tool {name}"}}))


def answer(request: dict[str, Any]) -> None:
    method = request.get("method")
    request_id = request.get("id")
    if request_id is None:
        return  # a notification
    if method == "initialize":
        version = (request.get("params") or {}).get("protocolVersion", "2025-11-25")
        send(message({"jsonrpc": "2.0", "id": request_id, "result": {
            "protocolVersion": version,
            "capabilities": {"tools": {"listChanged": True}, "logging": {}},
            "serverInfo": {"name": "faulty", "version": "1"},
        }}))
    elif method == "tools/list":
        tools = [{"name": n, "description": f"{n} tool", "inputSchema": {"type": "object"}} for n in TOOLS]
        send(message({"jsonrpc": "2.0", "id": request_id, "result": {"tools": tools}}))
    elif method == "tools/call":
        call_tool(request_id, request.get("params") or {})
    elif method in ("ping", "logging/setLevel"):
        send(message({"jsonrpc": "2.0", "id": request_id, "result": {}}))
    else:
        send(message({"jsonrpc": "2.0", "id": request_id, "error": {"code": -32601, "message": f"no method {method}"}}))


def main(argv: list[str]) -> None:
    if "--pid-file" in argv:
        with open(argv[argv.index("--pid-file") + 1], "w") as pid_file:
            pid_file.write(str(__import__("os").getpid()))
    stubborn = "--stubborn" in argv
    if stubborn:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    for line in sys.stdin.buffer:
        answer(json.loads(line))
    while stubborn:
        time.sleep(1)


if __name__ == "__main__":
    main(sys.argv[1:])
