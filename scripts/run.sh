#!/usr/bin/env bash
# Installs what is missing, builds, reports what was built, and starts the
# desktop in its window when a display is there (DISPLAY or
# WAYLAND_DISPLAY); under a virtual display: xvfb-run -a scripts/run.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELTO_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
echo "built in $build_dir:"
find "$build_dir" -path "$build_dir/CMakeFiles" -prune -o -type f \( -name '*.a' -o -name '*.so' -o -perm -u+x -name 'kelto*' \) -print \
  | sed "s|^$build_dir/|  |" | sort
desktop="$build_dir/desktop/src/main/kelto-desktop"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$desktop" ]]; then
  echo "starting kelto-desktop on ${DISPLAY:-$WAYLAND_DISPLAY}"
  exec "$desktop"
fi
echo "no display: start the desktop in a window with 'xvfb-run -a scripts/run.sh' (or from a desktop session)"
