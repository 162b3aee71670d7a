#!/usr/bin/env bash
# Installs what is missing, builds, and reports what was built.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELTO_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
echo "built in $build_dir:"
find "$build_dir" -path "$build_dir/CMakeFiles" -prune -o -type f \( -name '*.a' -o -perm -u+x -name 'kelto*' \) -print \
  | sed "s|^$build_dir/|  |" | sort
