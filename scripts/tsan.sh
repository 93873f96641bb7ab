#!/usr/bin/env bash
# The test programs under ThreadSanitizer (clang): builds only them (and the programs
# they start) and runs the unit and integration tests (TSAN_LABEL narrows it,
# e.g. TSAN_LABEL=unit). Fails on a failed test and on any ThreadSanitizer
# report in the output of the run, also one from a child process whose exit
# code a test does not look at. TSAN_BUILD_ONLY=1 builds and stops there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh
. scripts/tree.sh
stage deps ./scripts/deps.sh
BUILD=${BUILD_DIR:-build/tsan}
JOBS=${JOBS:-$(nproc)}
PYX_CLANG=1 configure_tree "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DPYX_SANITIZE=thread \
  -DPYX_DEBUG_INFO=lines -DPYX_BUILD_BENCH=OFF
mapfile -t PROGRAMS < <(ninja -C "$BUILD" -t targets all |
                        sed -n 's/^\([A-Za-z0-9_]*_\(unit\|integration\)_tests\): .*/\1/p' | sort -u)
stage "tsan build" cmake --build "$BUILD" -j "$JOBS" --target "${PROGRAMS[@]}"
[ -n "${TSAN_BUILD_ONLY:-}" ] && exit 0

# Reports of the uninstrumented libraries that are not ours to mend.
SUPPRESSIONS=$PWD/scripts/tsan-suppressions.txt
# Each test is a process of its own: ThreadSanitizer's default pause of 1 s
# at every exit would be a third of the run.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=100}:suppressions=$SUPPRESSIONS"
# Tests mostly wait (sockets, peers, time-outs): more of them than cores.
TEST_JOBS=${TEST_JOBS:-$((2 * JOBS))}
status=0
stage "tsan tests" ctest --test-dir "$BUILD" -j "$TEST_JOBS" --output-on-failure --timeout 300 \
      -L "${TSAN_LABEL:-unit|integration}" "$@" || status=$?

# Every test's output, passed or not, is in the run's log.
LOG=$BUILD/Testing/Temporary/LastTest.log
# A test that redirects its stderr keeps only the count line in the log.
if grep -qE "WARNING: ThreadSanitizer|ThreadSanitizer: reported" "$LOG"; then
    echo "ThreadSanitizer reports in $LOG:"
    grep -B2 -A40 -E "WARNING: ThreadSanitizer|ThreadSanitizer: reported" "$LOG" | head -400
    status=1
else
    echo "No ThreadSanitizer report in the run."
fi
exit "$status"
