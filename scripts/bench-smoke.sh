#!/usr/bin/env bash
# Runs every benchmark program of the release tree once, briefly: a program
# that no longer starts, crashes, or reports an error on a benchmark fails.
# The figures mean nothing at this length; the programs' own runs measure.
#   scripts/bench-smoke.sh [build-dir]      (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
LOGS=$BUILD/bench-smoke
mkdir -p "$LOGS"

# The whole-road benchmarks run one round each, and only their smallest
# campaign of each kind.
declare -A ARGS=(
  [whole_road_bench]="--cpu_rounds=1 --benchmark_filter=BM_WholeRoadRecordRate/400/1/|BM_WholeRoadMemory|BM_IdleDialerCpu/400/|BM_WholeRoadCpuPerCall|BM_SippToSippCallRate"
)

mapfile -t PROGRAMS < <(find "$BUILD/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | sort)
if ((${#PROGRAMS[@]} == 0)); then
  echo "bench-smoke: no benchmark program in $BUILD/bench" >&2
  exit 1
fi
# Named objects and stores of the runs stay in the tree.
export PYX_RUNTIME_DIR=$PWD/$LOGS/run
export PYX_REGISTRY=$PYX_RUNTIME_DIR/registry.db
mkdir -p "$PYX_RUNTIME_DIR"

failed=0
for p in "${PROGRAMS[@]}"; do
  name=$(basename "$p")
  log=$LOGS/$name.log
  t0=$SECONDS
  rc=0
  # shellcheck disable=SC2086
  timeout --kill-after=10 600 "$p" --benchmark_min_time=0.01 ${ARGS[$name]:-} >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ] || grep -q "ERROR OCCURRED" "$log"; then
    echo "!! $name failed (status $rc, $((SECONDS - t0)) s); its output:" >&2
    tail -n 30 "$log" >&2
    failed=1
  else
    echo "== $name: $(grep -cE '^BM_' "$log") benchmarks, $((SECONDS - t0)) s"
  fi
done
exit "$failed"
