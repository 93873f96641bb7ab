#!/usr/bin/env bash
# Fails when a source includes a header from a folder on a higher floor, or
# from another folder on its own floor: dependencies point down the floors
# the README's layout section lists. Tests and fuzz targets may also use the
# test helpers and simulators of testing/.
# Inside dialer/ (floor 8) each room is a floor of its own, listed below from
# the ground up: a room's code includes only rooms below it, but for the
# pairs listed with their reason. The dialer's tests and fuzz targets drive
# the one dialer library as a whole and may include any room.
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

# The rooms of dialer/, from the ground floor up.
ROOMS="base 1
cmlink 2
model 3
config 4
stats 5
dispatch 6
operations 7
dialing 8
reservations 9
node 10
program 11"

# Rooms that include each other: from, to, the reason (the README names them too).
ROOM_EXCEPTIONS="config dispatch the configuration keeps the dialer state in the dispatch thread, joins it to the call manager's events and starts the phone back-end whose events it takes; the dispatch thread ticks and dumps the configuration"

git ls-files '*.cpp' '*.h' '*.def' '*.inc' | awk -v floors="$FLOORS" -v rooms="$ROOMS" -v exceptions="$ROOM_EXCEPTIONS" '
  function folder(path,    best, f) {
    best = ""
    for (f in floor)
      if ((path == f || index(path, f "/") == 1) && length(f) > length(best)) best = f
    return best
  }
  # The room of a path inside dialer/: its second component ("" for none).
  function room(path,    parts) {
    if (split(path, parts, "/") < 3) return ""
    return parts[2]
  }
  BEGIN {
    n = split(floors, rows, "\n")
    for (i = 1; i <= n; ++i) { split(rows[i], kv, " "); floor[kv[1]] = kv[2] }
    n = split(rooms, rows, "\n")
    for (i = 1; i <= n; ++i) { split(rows[i], kv, " "); roomFloor[kv[1]] = kv[2] }
    n = split(exceptions, rows, "\n")
    for (i = 1; i <= n; ++i) { split(rows[i], kv, " "); allowed[kv[1] " " kv[2]] = 1 }
  }
  {
    file = $0
    from = folder(file)
    if (from == "") next
    testish = (file ~ /\/(tests|fuzz)\//)
    if (from == "dialer" && !testish && !(room(file) in roomFloor)) {
      printf "%s: dialer/%s is not in the list of rooms\n", file, room(file)
      bad = 1
    }
    while ((getline line < file) > 0) {
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
      inc = line; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
      to = folder(inc)
      if (to == "dialer" && from == "dialer") {
        if (testish) continue
        a = room(file); b = room(inc)
        if (a == b || !(a in roomFloor) || (a " " b) in allowed) continue
        if (!(b in roomFloor) || roomFloor[b] >= roomFloor[a]) {
          printf "%s: includes \"%s\" (room dialer/%s, room floor %d) from dialer/%s (room floor %d)\n", file, inc, b, roomFloor[b], a, roomFloor[a]
          bad = 1
        }
        continue
      }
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
