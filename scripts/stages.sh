# Sourced by the build scripts: `stage NAME command...` runs the command and,
# when PYX_STAGES names a file, notes the stage's wall time there, so the CI
# run can print where its time went. A stage run with PYX_STAGE_BESIDE=1 ran
# beside the others: it is shown, but its time is not added to the total.
stage() {
  local name=$1 t0=$SECONDS rc=0
  shift
  "$@" || rc=$?
  if [ -n "${PYX_STAGES:-}" ]; then
    printf '%s\t%d\t%d\t%s\n' "$name" $((SECONDS - t0)) "$rc" "${PYX_STAGE_BESIDE:-}" >>"$PYX_STAGES"
  fi
  return "$rc"
}

# Prints the noted stages and their total.
stage_table() {
  [ -n "${PYX_STAGES:-}" ] && [ -s "$PYX_STAGES" ] || return 0
  awk -F'\t' '
    { printf "  %-28s %6d s  %5.1f min%s%s\n", $1, $2, $2 / 60,
             ($4 == "" ? "" : "  (beside the stages above)"),
             ($3 == 0 ? "" : "  (failed, status " $3 ")")
      if ($4 == "") sum += $2 }
    END { printf "  %-28s %6d s  %5.1f min\n", "total", sum, sum / 60 }' "$PYX_STAGES"
}
