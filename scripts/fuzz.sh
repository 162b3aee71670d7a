#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer (AddressSanitizer and
# UBSan) and runs each for a bounded time, several at once. Fails on a crash,
# a leak, a time-out or a sanitizer report, and prints the input that did it.
#   KELTO_FUZZ_BUILD_DIR  build directory (default: build-fuzz)
#   KELTO_FUZZ_BUDGET     seconds for the whole run (default: 300)
#   KELTO_FUZZ_SECONDS    seconds per target at most (default: 20)
#   KELTO_FUZZ_ONLY       run only targets whose name contains this text
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELTO_FUZZ_BUILD_DIR:-$root/build-fuzz}
budget=${KELTO_FUZZ_BUDGET:-300}
per_target=${KELTO_FUZZ_SECONDS:-20}
jobs=$(nproc)

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset fuzz -S "$root" -B "$build_dir"
cmake --build "$build_dir" --target kelto_fuzz_all

mapfile -t targets < <(grep -e "${KELTO_FUZZ_ONLY:-}" "$build_dir/fuzz/targets.txt" || true)
((${#targets[@]})) || { echo "no fuzz targets"; exit 1; }
# Each target's share of the budget when `jobs` run at once, less about 3
# seconds a target takes to start, replay its seeds and end; at most
# per_target and at least 5 seconds.
seconds=$((budget * jobs / ${#targets[@]} - 3))
((seconds > per_target)) && seconds=$per_target
((seconds < 5)) && seconds=5

# New inputs are many small files: kept in memory where there is room.
scratch_root=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && scratch_root=/dev/shm
work=$(mktemp -d "$scratch_root/kelto-fuzz.XXXXXX")
started=$(date +%s)
trap 'rm -rf "$work"' EXIT

run_one() {
  local name=$1 dir=$2 seconds=$3 build_dir=$4 work=$5
  local scratch="$work/$name"
  mkdir -p "$scratch/corpus" "$scratch/artifacts"
  local args=("$scratch/corpus")
  # New inputs go to the scratch corpus; the checked-in seeds and findings
  # are read only.
  [[ -d "$dir/corpus/$name" ]] && args+=("$dir/corpus/$name")
  [[ -d "$dir/findings/$name" ]] && args+=("$dir/findings/$name")
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
                 -print_final_stats=0 -artifact_prefix="$scratch/artifacts/")
  [[ -f "$dir/$name.dict" ]] && options+=(-dict="$dir/$name.dict")
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$build_dir/fuzz/$name" "${options[@]}" "${args[@]}" > "$scratch/log" 2>&1; then
    echo "fuzz $name: ok ($seconds s, $(find "$scratch/corpus" -type f | wc -l) new inputs)"
    touch "$scratch/passed"
    return 0
  fi
  echo "fuzz $name: FAILED"
  tail -n 60 "$scratch/log"
  for input in "$scratch"/artifacts/*; do
    [[ -f "$input" ]] || continue
    echo "input $(basename "$input") (keep it as $dir/findings/$name/<name>):"
    od -A x -t x1z -v "$input" | head -n 64
  done
  return 1
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1" '"$seconds $build_dir $work" || status=$?
passed=$(find "$work" -mindepth 2 -maxdepth 2 -name passed | wc -l)
echo "fuzz: ${#targets[@]} targets, $seconds s each, $jobs at once, $(($(date +%s) - started)) s"
echo "fuzz: $passed passed, $((${#targets[@]} - passed)) failed"
exit "$status"
