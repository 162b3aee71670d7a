#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds the tree with Ninja.
#   KELTO_BUILD_DIR    build directory (default: build)
#   KELTO_CMAKE_ARGS   extra CMake arguments
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELTO_BUILD_DIR:-$root/build}

missing=()
while read -r package; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done < "$root/scripts/packages.txt"
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The compiler cache is keyed relative to the source root, so a fresh clone
# in another directory hits the cache of an earlier build.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# shellcheck disable=SC2086
cmake -S "$root" -B "$build_dir" -G Ninja ${KELTO_CMAKE_ARGS:-}
cmake --build "$build_dir"
