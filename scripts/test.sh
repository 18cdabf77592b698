#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test: formatting,
# the C++ tests (warnings as errors), the vantorell install check, the CMake
# build check (missing libraries, embedding), the sanitizer and short fuzz
# runs, the Python wheel checks and pytest suite, and the release build
# (sdist and manylinux wheel, installed into fresh virtual environments and
# smoke-tested).
set -euo pipefail
cd "$(dirname "$0")/.."
export TARNWICK_WITH_FUZZ=1
scripts/setup.sh

step() { echo; echo "=== $* ==="; }

step "clang-format"
# shellcheck disable=SC2046
clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h' '*.c' ':!tests/python/')

step "C++ build and tests"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON \
  -DTARNWICK_REQUIRE_TEST_TOOLS=ON >/dev/null
cmake --build build/ci
ctest --test-dir build/ci --output-on-failure -j2

step "vantorell install check"
scripts/check_vantorell_install.sh build/ci

step "CMake build: missing libraries, embedding with add_subdirectory"
scripts/check_cmake_build.sh

step "sanitizers"
scripts/sanitizers.sh

step "leak check"
scripts/leaks.sh

step "short fuzz runs"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh

step "Python module"
# The documentation's vantorell configurations are checked with the C example.
TARNWICK_VERIFY="$PWD/build/ci/examples/verify" scripts/python_checks.sh .venv/bin/python

step "release artifacts (sdist, manylinux wheel, installed and smoke-tested)"
scripts/release.sh

echo
echo "all tests passed"
