#!/usr/bin/env bash
# Usage: scripts/check_cmake_build.sh
#
# Checks the CMake build the way other people and projects meet it, with
# GoogleTest and Google Benchmark hidden from CMake throughout:
#   1. without libyaml the configuration stops with the package to install
#      on Debian/Ubuntu, Fedora and Homebrew; without the test frameworks a
#      top-level configuration succeeds (tests and benchmarks turned off
#      with a message), defaults to Release and, with the Python module on,
#      has no rule installing it (that is for wheel builds);
#   2. a parent project that embeds this tree with add_subdirectory and links
#      vantorell::vantorell builds without our tests, benchmarks or example,
#      without our warning flags on its own targets, and its ctest runs only
#      its own test;
#   3. the parent's `cmake --install` (no build type) installs the vantorell
#      package, from which find_package(vantorell) works in another project;
#      with TARNWICK_INSTALL=OFF it installs nothing of ours.
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
c_test="$source_dir/src/vantorell/c_test/vantorell_c_test.c"
hide_test_tools=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "CMake build check: $*" >&2; exit 1; }

echo "== without libyaml"
mkdir -p "$work/no-pkg-config-modules"
if PKG_CONFIG_LIBDIR="$work/no-pkg-config-modules" cmake -S "$source_dir" -B "$work/no-yaml" -G Ninja \
    >"$work/no-yaml.log" 2>&1; then
  fail "configured without libyaml"
fi
for install in "apt-get install libyaml-dev" "dnf install libyaml-devel" "brew install libyaml"; do
  grep -q "$install" "$work/no-yaml.log" || { cat "$work/no-yaml.log"; fail "no '$install' in the error"; }
done
echo "  stops, naming libyaml-dev, libyaml-devel and libyaml"

echo "== top level without GoogleTest and Google Benchmark"
# The Python module needs CMake 3.26 (stable-ABI support).
cmake_version=$(cmake --version | sed -n '1s/[^0-9]*\([0-9][0-9.]*\).*/\1/p')
python_module=OFF
python_options=()
if [[ "$(printf '%s\n' 3.26 "$cmake_version" | sort -V | head -1)" == 3.26 ]]; then
  python_module=ON
  python_options=(-DTARNWICK_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(command -v python3)")
fi
cmake -S "$source_dir" -B "$work/top" -G Ninja "${hide_test_tools[@]}" "${python_options[@]}" \
  >"$work/top.log"
grep -q "GoogleTest not found, the C++ tests are not built" "$work/top.log" ||
  fail "no message about the missing GoogleTest"
grep -q "Google Benchmark not found, the benchmarks are not built" "$work/top.log" ||
  fail "no message about the missing Google Benchmark"
grep -q "^CMAKE_BUILD_TYPE:STRING=Release$" "$work/top/CMakeCache.txt" ||
  fail "the top-level build type is not Release by default"
grep "tarnwick:" "$work/top.log" | sed 's/^/  /'
if [[ $python_module == ON ]]; then
  if grep -q tarnwick "$work/top/src/bindings/cmake_install.cmake"; then
    fail "a plain cmake --install would install the Python module"
  fi
  echo "  Release by default; the Python module has no install rules outside wheel builds"
else
  echo "  Release by default; CMake $cmake_version cannot build the Python module, its install rules are not checked"
fi

echo "== embedded with add_subdirectory"
mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(embedder C CXX)
enable_testing()
set(CMAKE_DISABLE_FIND_PACKAGE_GTest ON)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark ON)
add_subdirectory("$source_dir" tarnwick)
add_executable(uses_vantorell "$c_test")
target_link_libraries(uses_vantorell PRIVATE vantorell::vantorell)
add_test(NAME uses_vantorell COMMAND uses_vantorell)
install(TARGETS uses_vantorell)
CMAKE
parent=$work/parent/build
cmake -S "$work/parent" -B "$parent" -G Ninja >"$work/parent.log"
if grep -q "^CMAKE_BUILD_TYPE:STRING=..*" "$parent/CMakeCache.txt"; then
  fail "the embedded project chose a build type for its parent"
fi
targets=$(cmake --build "$parent" --target help)
if grep -E '^(tarnwick|verify_example|[a-z_]+_test|[a-z_]+_bench): ' <<<"$targets"; then
  fail "the embedded project defines test, benchmark, example or Python targets"
fi
compile_rule=$(sed -n '/^build CMakeFiles\/uses_vantorell.dir\/.*\.o:/,/^$/p' "$parent/build.ninja")
[[ -n "$compile_rule" ]] || fail "no compile rule for the parent's program in build.ninja"
if grep -qE -- '-Wall|-Wextra|-Wpedantic' <<<"$compile_rule"; then
  fail "our warning flags reach the parent's target: $compile_rule"
fi
cmake --build "$parent" -j2 >/dev/null
ctest --test-dir "$parent" --output-on-failure >"$work/ctest.log" || { cat "$work/ctest.log"; exit 1; }
grep -qE "100% tests passed.* out of 1$" "$work/ctest.log" ||
  { cat "$work/ctest.log"; fail "the parent's ctest does not run exactly its own test"; }
echo "  built; the parent's ctest ran its one test"

echo "== the parent's install, then find_package(vantorell) from it"
cmake --install "$parent" --prefix "$work/prefix" >/dev/null
for file in include/vantorell.h vantorellConfig.cmake 'vantorellTargets-*.cmake' 'libvantorell.so.*' \
    uses_vantorell; do
  find "$work/prefix" -path "*/$file" | grep -q . || fail "$file was not installed"
done
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(vantorell_consumer C)
find_package(vantorell REQUIRED)
add_executable(c_test "$c_test")
target_link_libraries(c_test PRIVATE vantorell::vantorell)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/c_test"
LD_LIBRARY_PATH="$(dirname "$(find "$work/prefix" -name 'libvantorell.so.*' -print -quit)")" \
  "$work/prefix/bin/uses_vantorell"
echo "  find_package(vantorell) from the parent's prefix: built and ran"

echo "== TARNWICK_INSTALL=OFF"
cmake -S "$work/parent" -B "$parent" -DTARNWICK_INSTALL=OFF >/dev/null
cmake --build "$parent" -j2 >/dev/null
cmake --install "$parent" --prefix "$work/prefix-off" >/dev/null
installed=$(cd "$work/prefix-off" && find . -type f | sort)
[[ "$installed" == "./bin/uses_vantorell" ]] ||
  fail "with TARNWICK_INSTALL=OFF the parent installs: $installed"
echo "  only the parent's own program is installed"

echo "CMake build check: OK"
