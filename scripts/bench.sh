#!/usr/bin/env bash
# Builds the benchmarks (optimised, with debug information) and runs them
# one after the other, then prints one table: benchmark, figure, measured,
# floor, ratio, goal. Every figure is set against its physical floor measured
# in the same run, since absolute times on a shared machine vary from day to
# day.
#   scripts/bench.sh [NAME...]   only the benchmarks whose name holds a NAME
#   KELTO_BENCH_BUILD_DIR        build directory (default: build-bench)
#   KELTO_CMAKE_ARGS             extra CMake arguments
#   KELTO_JOBS                   parallel build jobs (default: Ninja's)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELTO_BENCH_BUILD_DIR:-$root/build-bench}

# The build folder stays in the compiler cache's key: a precompiled header
# taken from another folder's build does not load here.
export CCACHE_BASEDIR="$root"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELTO_BUILD_BENCHMARKS=ON ${KELTO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" --target kelto_benchmarks ${KELTO_JOBS:+-j "$KELTO_JOBS"}

rows=$(mktemp)
output=$(mktemp)
trap 'rm -f "$rows" "$output"' EXIT
failed=()
while read -r program; do
  [[ -z "$program" ]] && continue
  name=$(basename "$program")
  if (($#)); then
    wanted=0
    for pattern in "$@"; do [[ "$name" == *"$pattern"* ]] && wanted=1; done
    ((wanted)) || continue
  fi
  echo "== $name"
  status=0
  "$program" >"$output" 2>&1 || status=$?
  grep -v $'^row\t' "$output" || true
  if ((status)); then
    failed+=("$name")
    printf '%s\tfailed (exit %d)\t\t\t\t\n' "$name" "$status" >>"$rows"
  else
    grep $'^row\t' "$output" | cut -f2- | sed "s/^/$name\t/" >>"$rows" || true
  fi
done <"$build_dir/benchmarks.txt"

echo
awk -F'\t' '
  BEGIN { split("benchmark\tfigure\tmeasured\tfloor\tratio\tgoal", head, "\t");
          for (c = 1; c <= 6; c++) { cell[0, c] = head[c]; width[c] = length(head[c]) } }
  { n++; for (c = 1; c <= 6; c++) { cell[n, c] = $c; if (length($c) > width[c]) width[c] = length($c) } }
  END {
    for (r = 0; r <= n; r++) {
      line = "";
      for (c = 1; c <= 6; c++) line = line sprintf(c < 6 ? "%-" width[c] "s  " : "%s", cell[r, c]);
      sub(/ +$/, "", line); print line;
      if (r == 0) { rule = ""; for (c = 1; c <= 6; c++) rule = rule sprintf("%s  ", substr("----------------------------------------------------------------------", 1, width[c])); sub(/ +$/, "", rule); print rule }
    }
  }' "$rows"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
