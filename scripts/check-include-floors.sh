#!/usr/bin/env bash
# Fails when a source includes a header from a folder on a higher floor, or
# from another folder on its own floor: dependencies point down the floors
# the README's layout section lists. Tests and fuzz targets may also use the
# test helpers and simulators of testing/.
#   scripts/check-include-floors.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# folder floor; the longest matching folder decides.
FLOORS="platform 1
runtime_base 2
logging 3
runtime 4
hux 5
cti 5
monitor 6
events 6
telephony 7
mediarouting 7
cticlient 7
dialer 8
tools 9
testing 9
bench 10"

git ls-files '*.cpp' '*.h' '*.def' '*.inc' | awk -v floors="$FLOORS" '
  function folder(path,    best, f) {
    best = ""
    for (f in floor)
      if ((path == f || index(path, f "/") == 1) && length(f) > length(best)) best = f
    return best
  }
  BEGIN {
    n = split(floors, rows, "\n")
    for (i = 1; i <= n; ++i) { split(rows[i], kv, " "); floor[kv[1]] = kv[2] }
  }
  {
    file = $0
    from = folder(file)
    if (from == "") next
    testish = (file ~ /\/(tests|fuzz)\//)
    while ((getline line < file) > 0) {
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
      inc = line; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      to = folder(inc)
      if (to == "" || to == from) continue
      if (testish && to == "testing") continue
      if (floor[to] >= floor[from]) {
        printf "%s: includes \"%s\" (%s, floor %d) from %s (floor %d)\n", file, inc, to, floor[to], from, floor[from]
        bad = 1
      }
    }
    close(file)
  }
  END { exit bad }
' || { echo "check-include-floors: includes pointing up or across the floors (above)" >&2; exit 1; }
echo "check-include-floors: every include points down the floors"
