#!/usr/bin/env python3
"""Times large tool results through tarnwick-mcp-proxy: is the cost linear in the size?

A client that speaks the wire directly (the mcp library's own stdio client
splits lines in quadratic time, which would be timed instead of the proxy)
starts the proxy in front of the test upstream in
tests/integrations/mcp_faulty_upstream.py and calls its ``big`` tool, which
answers with N MB of text, for each N in --sizes. Prints
seconds per call and seconds per MB, and the ratio of each per-MB cost to the
smallest size's (1.0 everywhere means linear). The proxy's size limit is
raised above the largest size so nothing is refused.

    .venv/bin/python bench/mcp_proxy_bench.py --sizes 5 10 20 50

``--proxy`` replaces the proxy command (everything before ``--policy``),
for instance to time another build side by side.
"""

from __future__ import annotations

import argparse
import json
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
UPSTREAM = ROOT / "tests" / "integrations" / "mcp_faulty_upstream.py"
POLICY = "policies:\n  - name: stop-loop\n    when: {count: {exact_repeat: 50}}\n    do: {type: Abort}\n"


class Wire:
    """The proxy as a process, one JSON-RPC line at a time (lines split in linear time)."""

    def __init__(self, command: list[str]) -> None:
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.buffer = bytearray()
        self.next_id = 0

    def request(self, method: str, params: dict[str, object]) -> dict[str, object]:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        while True:
            end = self.buffer.find(b"\n")
            while end < 0:
                searched = len(self.buffer)
                chunk = self.process.stdout.read1(1 << 20)
                if not chunk:
                    raise EOFError("the proxy closed its output")
                self.buffer += chunk
                found = self.buffer.find(b"\n", searched)
                end = found
            message = json.loads(self.buffer[:end])
            del self.buffer[: end + 1]
            if message.get("id") == self.next_id:
                return message  # type: ignore[no-any-return]

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait(timeout=30)


def time_sizes(command: list[str], sizes: list[float]) -> list[float]:
    wire = Wire(command)
    try:
        wire.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})
        wire.request("tools/call", {"name": "big", "arguments": {"mb": 0.001}})  # warm up
        seconds: list[float] = []
        for size in sizes:
            start = time.perf_counter()
            answer = wire.request("tools/call", {"name": "big", "arguments": {"mb": size}})
            seconds.append(time.perf_counter() - start)
            assert "result" in answer and not answer["result"].get("isError"), str(answer)[:300]  # type: ignore[attr-defined]
        return seconds
    finally:
        wire.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=float, nargs="+", default=[5, 10, 20, 50], help="result sizes in MB")
    parser.add_argument("--proxy", default=f"{shlex.quote(sys.executable)} -m tarnwick_adapters.mcp")
    args = parser.parse_args()
    sizes = sorted(args.sizes)
    with tempfile.TemporaryDirectory() as tmp:
        policy = Path(tmp) / "policy.yaml"
        policy.write_text(POLICY)
        command = [*shlex.split(args.proxy), "--policy", str(policy)]
        if "tarnwick_adapters.mcp" in args.proxy:
            command += ["--max-message-bytes", str(int(max(sizes) * 1_000_000) + 1_000_000)]
        command += ["--", sys.executable, str(UPSTREAM)]
        seconds = time_sizes(command, sizes)
    base = seconds[0] / sizes[0]
    print(f"{'MB':>8} {'seconds':>9} {'s/MB':>8} {'ratio':>6}")
    for size, spent in zip(sizes, seconds):
        print(f"{size:8g} {spent:9.3f} {spent / size:8.4f} {spent / size / base:6.2f}")


if __name__ == "__main__":
    main()
