#!/usr/bin/env bash
# Compiler launcher that records the CPU time (user + system) of every
# compile into $KELTO_TU_TIME_LOG, one "seconds<TAB>output" line each.
# Used by scripts/build_profile.sh; wall times from .ninja_log are inflated
# by whatever else loads the machine, CPU times much less so.
set -uo pipefail
out=""
prev=""
for arg in "$@"; do
  [[ "$prev" == "-o" ]] && out=$arg
  prev=$arg
done
times=$(mktemp)
/usr/bin/time -f "%U %S" -o "$times" "$@"
status=$?
if [[ -n "${KELTO_TU_TIME_LOG:-}" && -n "$out" ]]; then
  read -r user sys < <(tail -n 1 "$times")
  printf '%s\t%s\n' "$(echo "$user + $sys" | bc)" "$out" >> "$KELTO_TU_TIME_LOG"
fi
rm -f "$times"
exit $status
