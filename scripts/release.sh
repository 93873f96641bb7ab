#!/usr/bin/env bash
# Builds the release tree (gcc: programs, tools and benchmarks) into
# build/release. PYX_WARNINGS_FATAL=1 (CI) fails it on any compiler warning.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh
. scripts/tree.sh
./scripts/deps.sh
BUILD=${BUILD_DIR:-build/release}
configure_tree "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPYX_BUILD_TESTS=OFF
LOG=$BUILD/build.log
mkdir -p "$BUILD"
status=0
stage "release build" cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" 2>&1 | tee "$LOG" || status=$?
if [ "$status" = 0 ] && [ -n "${PYX_WARNINGS_FATAL:-}" ] && grep -q "warning:" "$LOG"; then
  echo "The release build has compiler warnings:"
  grep -A3 "warning:" "$LOG" | head -60
  status=1
fi
exit "$status"
