"""The integration examples run offline and show the stop to the user."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

# (example, framework module it needs, line the user sees at the end)
CASES = [
    ("langchain_agent.py", "langchain", "stopped: stop-loop"),
    ("openai_agents_agent.py", "agents", "run stopped: Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop')."),
    ("pydantic_ai_agent.py", "pydantic_ai", "output: Stopped the agent: repeating the same call (tool 'search', policy 'stop-loop')."),
    ("mcp_proxy.py", "mcp", "error: Tool call 'search' was blocked: repeating the same call."),
]
NOTE = "You already made this call with these arguments"


@pytest.mark.parametrize(("example", "framework", "last_line"), CASES, ids=[c[0] for c in CASES])
def test_example_runs_offline(example, framework, last_line):
    pytest.importorskip(framework)
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / example)], capture_output=True, text=True, timeout=120, check=False
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    assert lines[-1].strip().startswith(last_line)
    assert any(line.strip() == "stopped: stop-loop" for line in lines)
    # The 3rd and 4th calls ran, each with the note after its result.
    assert sum(f"3 results for 'weather Oslo'" in line and NOTE in line for line in lines) == 2
