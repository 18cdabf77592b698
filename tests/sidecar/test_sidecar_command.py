"""The installed `tarnwick-sidecar` command where its extra is missing."""

from __future__ import annotations

import subprocess
import sys

import pytest
from sidecar_process import sidecar_command

# Runs the installed command (a console script, or the package as a module)
# in a fresh interpreter in which one dependency of the extra cannot be
# imported, as on a machine that installed tarnwick without it.
HIDE_AND_RUN = """
import runpy, sys
sys.modules[sys.argv[1]] = None
command = sys.argv[2:]
sys.argv = ["tarnwick-sidecar", "--help"]
if command[-2:] == ["-m", "tarnwick_sidecar"]:
    runpy.run_module("tarnwick_sidecar", run_name="__main__")
else:
    runpy.run_path(command[0], run_name="__main__")
"""


@pytest.mark.parametrize("missing", ["uvicorn", "rapidfuzz", "prometheus_client"])
def test_without_its_extra_the_command_names_the_extra_in_one_line(missing: str) -> None:
    done = subprocess.run(
        [sys.executable, "-c", HIDE_AND_RUN, missing, *sidecar_command()],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == (
        f"tarnwick-sidecar needs tarnwick's 'sidecar' extra ({missing} is not installed): "
        "pip install '.[sidecar]' in a source checkout, or 'WHEEL[sidecar]' for a wheel file\n"
    )


def test_with_its_extra_the_command_runs() -> None:
    done = subprocess.run(
        [*sidecar_command(), "--help"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0 and "--similarity" in done.stdout
