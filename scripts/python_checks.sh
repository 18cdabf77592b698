#!/usr/bin/env bash
# Builds the abi3 wheel of the Python module, audits it, installs it and runs
# the type check and the Python tests against the installed modules.
#
# Usage: scripts/python_checks.sh PYTHON
#   PYTHON: the interpreter of a virtual environment that has pip; pytest,
#   hypothesis, mypy and abi3audit are installed into it when missing.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 PYTHON" >&2
  exit 2
fi
# Made absolute (without resolving the venv's symlink) since we change
# directory below.
if [[ $1 == */* ]]; then
  python=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
else
  python=$(command -v "$1")
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

"$python" -m pip install --quiet pytest hypothesis mypy abi3audit

rm -rf dist
"$python" -m pip wheel . --no-deps -w dist
wheel=$(ls dist/tarnwick-*.whl)
echo "built $wheel"

# Strict: any symbol outside the stable ABI (or newer than cp310) fails.
"$python" -m abi3audit --strict --report "$wheel"

"$python" -m pip install --force-reinstall --no-deps "$wheel"
# The sidecar's dependencies (embeddings included), the framework
# integrations' extras, the documentation tools and redis-py for the shared
# stores (tests/stores runs a real redis-server, which scripts/setup.sh
# installs).
"$python" -m pip install --quiet "$wheel[sidecar-embeddings,langchain,openai-agents,pydantic-ai,mcp,docs,redis]"

# The documentation site: broken links and missing references fail.
site=$(mktemp -d)
NO_MKDOCS_2_WARNING=1 "$python" -m mkdocs build --strict --quiet --config-file "$root/mkdocs.yml" --site-dir "$site"
rm -rf "$site"

# Run from outside the source tree so that the installed module and stubs are
# the ones under test.
tests="$root/tests/python"
cd "$(mktemp -d)"
"$python" -m mypy --strict "$tests/typing_usage.py"
"$python" -m mypy --strict -p tarnwick_adapters -p tarnwick_hook
"$python" -m mypy --strict -p tarnwick_sidecar
# Each suite in a process of its own: their conftest modules share a name.
# tests/docs runs every code block of the README and docs/ (the vantorell
# configurations through the C example named by TARNWICK_VERIFY, when set).
for suite in python adapters sidecar integrations hooks docs stores; do
  "$python" -m pytest -p no:cacheprovider -W error "$root/tests/$suite"
done
# The integration benchmark in its short mode: it must run; its figures mean
# nothing here.
"$python" "$root/bench/integration_bench.py" --short
"$python" "$root/bench/integration_bench.py" --short --memory
