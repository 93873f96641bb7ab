#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Default 60 s per target, every target the build lists in its
# fuzz_targets.txt. Each target grows its corpus in build/fuzz/corpus/<target>,
# seeded from <folder>/fuzz/seeds/<target>/; an input that fails is kept in
# build/fuzz/artifacts/<target>/ and the run log in build/fuzz/logs/<target>.log.
# Exits 1 when any target found something.
# FUZZ_BUILD_DIR chooses another build tree; one configured already (the test
# tree built with PYX_WITH_FUZZ=1) is used as it is. FUZZ_JOBS runs that
# many targets at once (default 1). FUZZ_TOTAL_SECONDS caps the whole run:
# with many targets each gets less (never under 3 s). CI runs
#   FUZZ_BUILD_DIR=build/test FUZZ_JOBS=2 FUZZ_TOTAL_SECONDS=300 scripts/fuzz.sh 10
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh
. scripts/tree.sh

SECS=${1:-60}
shift || true
if ! [[ "$SECS" =~ ^[0-9]+$ ]] || [ "$SECS" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target] [target...]" >&2
  exit 2
fi

command -v clang++ >/dev/null 2>&1 || ./scripts/deps.sh

BUILD=${FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${JOBS:-$(nproc)}
FUZZ_JOBS=${FUZZ_JOBS:-1}
# Debug keeps the assertions; -O1 keeps the runs fast enough to matter.
if [ -z "${FUZZ_BUILD_DIR:-}" ] || [ ! -f "$BUILD/fuzz_targets.txt" ]; then
  PYX_CLANG=1 configure_tree "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 \
    -DCMAKE_CXX_FLAGS=-O1 -DPYX_BUILD_FUZZ=ON -DPYX_BUILD_TESTS=OFF -DPYX_BUILD_BENCH=OFF
fi

MANIFEST="$BUILD/fuzz_targets.txt"
declare -A BIN SEEDS
ALL=()
while IFS=$'\t' read -r name bin seeds; do
  [ -n "$name" ] || continue
  ALL+=("$name")
  BIN[$name]=$bin
  SEEDS[$name]=$seeds
done <"$MANIFEST"

if (($# > 0)); then
  TARGETS=("$@")
  for t in "${TARGETS[@]}"; do
    if [ -z "${BIN[$t]+x}" ]; then
      echo "fuzz.sh: unknown target $t (known: ${ALL[*]})" >&2
      exit 2
    fi
  done
else
  TARGETS=("${ALL[@]}")
fi
if ((${#TARGETS[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets configured" >&2
  exit 2
fi

if [ -n "${FUZZ_TOTAL_SECONDS:-}" ]; then
  share=$((FUZZ_TOTAL_SECONDS * FUZZ_JOBS / ${#TARGETS[@]}))
  ((share < 3)) && share=3
  ((share < SECS)) && SECS=$share
fi

stage "fuzz build" cmake --build "$BUILD" -j "$JOBS" --target "${TARGETS[@]}"

# Named objects and the store of the runs stay inside the build tree.
RUN_DIR="$(pwd)/$BUILD/run"
mkdir -p "$RUN_DIR" "$BUILD/logs"
export PYX_RUNTIME_DIR="$RUN_DIR"
export PYX_REGISTRY="$RUN_DIR/registry.db"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target's run; its report goes to its log, a finding to the artifacts.
fuzz_one() {
  local t=$1
  local corpus="$BUILD/corpus/$t" artifacts="$BUILD/artifacts/$t/" log="$BUILD/logs/$t.log"
  mkdir -p "$corpus" "$artifacts"
  local dirs=("$corpus") seeds="no seeds"
  if [ -d "${SEEDS[$t]}" ]; then
    dirs+=("${SEEDS[$t]}")
    seeds="$(find "${SEEDS[$t]}" -type f | wc -l) seeds"
  fi
  # The targets' own trace lines would drown the fuzzer's report.
  if "${BIN[$t]}" -max_total_time="$SECS" -close_fd_mask=3 -timeout=25 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "${dirs[@]}" >"$log" 2>&1; then
    echo "== $t: ${SECS}s from $seeds: $(grep -E '^stat::number_of_executed_units' "$log" | tr -d ' ')"
  else
    echo "!! $t failed; log $log" >&2
    tail -n 40 "$log" >&2
    ls -1 "$artifacts" >&2 || true
    : >"$BUILD/logs/$t.failed"
  fi
}

run_all() {
  local running=0
  rm -f "$BUILD"/logs/*.failed
  for t in "${TARGETS[@]}"; do
    fuzz_one "$t" &
    running=$((running + 1))
    if ((running >= FUZZ_JOBS)); then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
}
stage "fuzz runs" run_all
FAILED=()
for t in "${TARGETS[@]}"; do
  [ -e "$BUILD/logs/$t.failed" ] && FAILED+=("$t")
done

if ((${#FAILED[@]})); then
  echo "fuzz.sh: findings in ${FAILED[*]} (inputs under $BUILD/artifacts/)" >&2
  exit 1
fi
echo "fuzz.sh: no findings in ${TARGETS[*]}"
