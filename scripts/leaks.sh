#!/usr/bin/env bash
# Leak check of the vantorell C interface: builds libvantorell.so (no
# sanitizers) and the C test program vantorell_lifecycle
# (src/vantorell/c_test/), which walks every creation, verification and
# failure path, and runs it under valgrind. Any leak (definite, indirect or
# possible) or memory error fails the script; the only suppressions
# (src/vantorell/c_test/re2.supp) are RE2's deliberate reads of
# uninitialised sparse-set slots.
#
#   scripts/leaks.sh              build in build/leaks and check
#   LEAKS_BUILD=dir scripts/leaks.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${LEAKS_BUILD:-build/leaks}
if ! command -v valgrind >/dev/null; then
  echo "leaks: valgrind is not installed (scripts/setup.sh installs it with TARNWICK_WITH_FUZZ=1)" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=ON \
  -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target vantorell_lifecycle
program=$build/src/vantorell/c_test/vantorell_lifecycle

log=$build/valgrind.log
start=$SECONDS
if ! valgrind --suppressions=src/vantorell/c_test/re2.supp --leak-check=full \
    --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 \
    --log-file="$log" "$program"; then
  cat "$log"
  echo "leaks: valgrind found errors or leaks (log: $log)"
  exit 1
fi
echo "leaks: $(grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|total heap usage' "$log" |
  sed 's/^==[0-9]*== *//' | paste -sd';' -) ($((SECONDS - start)) s)"
