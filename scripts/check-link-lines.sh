#!/usr/bin/env bash
# Fails when a program's link line in a configured build tree names a library
# twice: dependencies point one way, so each library is needed once.
#   scripts/check-link-lines.sh [build-dir]   (default build/test)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/test}
awk '
  /^build .*_LINKER/ { target = $2; sub(/:$/, "", target); next }
  /^ *LINK_LIBRARIES = / && target != "" {
    delete seen; dup = ""
    for (i = 3; i <= NF; ++i) {
      if ($i ~ /^-/) continue
      if ($i in seen) dup = dup " " $i
      seen[$i] = 1
    }
    if (dup != "") { print target ":" dup; bad = 1 }
    target = ""
  }
  END { exit bad }
' "$BUILD/build.ninja" || { echo "check-link-lines: libraries listed twice (above)" >&2; exit 1; }
echo "check-link-lines: every link line names each library once"
