#!/usr/bin/env bash
# Sets everything up on a fresh machine, installs the tarnwick module with its
# semantic sidecar (the `sidecar` extra) into .venv and replays the sample
# agent trace with tarnwick-sidecar running; the sidecar is stopped for steps
# 10-13 to show shadow mode and recovery.
#
# The orchestrator always asks 127.0.0.1:8081. As root with unshare and ip
# available, the replay runs in a private network namespace, so whatever else
# listens on that port on this machine is neither disturbed nor asked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ "${TARNWICK_DEMO_SKIP_INSTALL:-0}" != 1 ]] \
  || ! .venv/bin/python -c 'import tarnwick, uvicorn, rapidfuzz, prometheus_client' 2>/dev/null; then
  .venv/bin/python -m pip install -q ".[sidecar]" >/dev/null
fi
replay=(.venv/bin/python examples/replay.py examples/trace.jsonl --policy examples/policy.yaml
        --with-sidecar --sidecar-outage 10-14)
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null && command -v ip >/dev/null \
  && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "${replay[@]}"
fi
exec "${replay[@]}"
