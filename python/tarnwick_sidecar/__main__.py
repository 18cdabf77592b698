"""`python -m tarnwick_sidecar` runs the `tarnwick-sidecar` command."""

from tarnwick_sidecar.cli import run

run()
