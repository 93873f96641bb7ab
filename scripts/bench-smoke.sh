#!/usr/bin/env bash
# Runs every benchmark program of the release tree once, briefly: a program
# that no longer starts, crashes, or reports an error on a benchmark fails.
# The figures mean nothing at this length; the programs' own runs measure.
# The whole-road program, which mostly waits on its campaigns, runs beside
# the others.
#   scripts/bench-smoke.sh [build-dir]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
LOGS=$PWD/$BUILD/bench-smoke
rm -rf "$LOGS"
mkdir -p "$LOGS"

# Programs whose benchmarks are whole campaigns run the smallest of each
# kind, and the whole-road ones a single round. The whole-road program's
# SIPp-to-SIPp reference runs none of our code but the runner, and takes both
# cores for half a minute: it is left out.
declare -A ARGS=(
  [whole_road_bench]="--cpu_rounds=1 --benchmark_filter=BM_WholeRoadRecordRate/400/1/|BM_WholeRoadMemory|BM_IdleDialerCpu/400/|BM_WholeRoadCpuPerCall"
  [sip_dial_bench]="--benchmark_filter=BM_DialPathInviteRate/1/|BM_SippToSippInviteRate/0/|BM_DialThrottleSpacing/150/0/|BM_AnswerToTransferLatency/1/0/"
)
BESIDE=whole_road_bench

mapfile -t PROGRAMS < <(find "$BUILD/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort)
if ((${#PROGRAMS[@]} == 0)); then
  echo "bench-smoke: no benchmark program in $BUILD/bench" >&2
  exit 1
fi

# One program's run, in a runtime directory of its own (named objects and
# the store); its output in its log. Prints one line; fails as the program did.
run_one() {
  local p=$1 name t0=$SECONDS rc=0
  name=$(basename "$p")
  local log=$LOGS/$name.log run=$LOGS/$name.run
  mkdir -p "$run"
  # shellcheck disable=SC2086
  PYX_RUNTIME_DIR=$run PYX_REGISTRY=$run/registry.db \
    timeout --kill-after=10 600 "$p" --benchmark_min_time=0.01 ${ARGS[$name]:-} >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ] || grep -q "ERROR OCCURRED" "$log"; then
    echo "!! $name failed (status $rc, $((SECONDS - t0)) s); the end of its output:" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
  echo "== $name: $((SECONDS - t0)) s"
}

failed=0
beside=
for p in "${PROGRAMS[@]}"; do
  if [ "$(basename "$p")" = "$BESIDE" ]; then
    run_one "$p" &
    beside=$!
  fi
done
for p in "${PROGRAMS[@]}"; do
  [ "$(basename "$p")" = "$BESIDE" ] || run_one "$p" || failed=1
done
if [ -n "$beside" ]; then
  wait "$beside" || failed=1
fi
exit "$failed"
