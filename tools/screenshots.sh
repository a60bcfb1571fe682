#!/usr/bin/env bash
# Photographs the desktop app in six states under Xvfb: an empty library; a
# library of real containers of several guest filesystems made by the
# engine; the creation sheet; the credentials sheet; a mounted container in
# the inspector with its mount point; an activity in progress. The PNGs land
# in build/screenshots (or the folder given). Needs xvfb-run, the built
# tree (the asan preset unless BUILD_DIR says otherwise), and, for the
# mounted state, FUSE and the rights to mount (the superuser here).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/asan}
out=${1:-$root/build/screenshots}
driver="$build/tests/bv-app-screenshots"
if [[ ! -x "$driver" ]]; then
  echo "screenshots.sh: $driver is missing; build the target bv-app-screenshots" >&2
  exit 1
fi
command -v xvfb-run >/dev/null || { echo "screenshots.sh: xvfb-run is not installed" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  # Nothing of the run stays mounted.
  grep -F "$work/" /proc/self/mountinfo | awk '{print $5}' | while read -r point; do
    fusermount3 -u "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 700 "$work"
mkdir -p "$out"
rm -f "$out"/[1-6]-*.png

# A screen larger than the window's default size of 1120x710, without a
# window manager: what is photographed is the window as the app draws it.
ASAN_OPTIONS=detect_leaks=0 xvfb-run --auto-servernum \
  --server-args="-screen 0 1280x800x24 -nolisten tcp" \
  "$driver" "$work" "$out"
ls -1 "$out"/[1-6]-*.png
