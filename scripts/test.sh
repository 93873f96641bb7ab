#!/usr/bin/env bash
# Installs what is missing, builds the test tree (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test: unit, integration and e2e.
# Extra arguments go to ctest (e.g. -R Timer, -L unit).
#   PYX_WITH_FUZZ=1  also builds the fuzz targets in the same tree, for
#                    scripts/fuzz.sh with FUZZ_BUILD_DIR=build/test (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh
. scripts/tree.sh
stage deps ./scripts/deps.sh
BUILD=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
fuzz=OFF
[ -n "${PYX_WITH_FUZZ:-}" ] && fuzz=ON
PYX_CLANG=1 configure_tree "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DPYX_SANITIZE=address \
  -DPYX_DEBUG_INFO=lines -DPYX_BUILD_BENCH=OFF -DPYX_BUILD_FUZZ="$fuzz"
stage "asan build" cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests mostly wait (sockets, peers, time-outs, whole-road campaigns): more
# of them than cores.
TEST_JOBS=${TEST_JOBS:-$((2 * JOBS))}
stage "asan tests" ctest --test-dir "$BUILD" -j "$TEST_JOBS" --output-on-failure --timeout 300 "$@"
