#!/usr/bin/env bash
# Cold build with the compiler cache off, reporting the CPU time of the whole
# build and of the slowest translation units.
#   scripts/build_profile.sh [build-dir] [extra CMake arguments...]
#   KELTO_JOBS   parallel jobs (default: nproc)
#   KELTO_TOP    how many translation units to list (default: 10)
# The build directory is wiped first. Per-unit figures are user + system CPU
# seconds of the compiler (see tu_cpu_time.sh), so a loaded machine does not
# inflate them much; the whole build's figures come from /usr/bin/time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${1:-$root/build-profile}")
shift || true
jobs=${KELTO_JOBS:-$(nproc)}
top=${KELTO_TOP:-10}

rm -rf "$build_dir"
mkdir -p "$build_dir"
log="$build_dir/tu_cpu_times.tsv"
export CCACHE_DISABLE=1 KELTO_TU_TIME_LOG="$log"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Check -DKELTO_WERROR=ON \
  -DCMAKE_C_COMPILER_LAUNCHER="$root/scripts/tu_cpu_time.sh" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$root/scripts/tu_cpu_time.sh" "$@" > /dev/null
/usr/bin/time -f "%e %U %S" -o "$build_dir/build_time.txt" \
  cmake --build "$build_dir" -j "$jobs" > "$build_dir/build_output.txt"
read -r wall user sys < "$build_dir/build_time.txt"

echo "cold build, -j$jobs: ${wall} s wall, ${user} s user + ${sys} s sys"
awk -F'\t' '{ n++; s += $1 } END { printf "%d compiles, %.0f s CPU in the compiler\n", n, s }' "$log"
echo "slowest translation units (CPU s):"
sort -t$'\t' -k1,1 -rn "$log" | head -n "$top" |
  awk -F'\t' -v dir="$build_dir/" '{ sub(dir, "", $2); printf "  %6.1f  %s\n", $1, $2 }'
