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
# On every way out, for any user: the run's mount service unmounts what it
# mounted and stops (through the driver, which speaks to it), or is ended;
# a volume of the run still mounted is unmounted; the folder goes.
cleanup() {
  local status=$?
  set +e
  trap - EXIT
  local run="$work/library/run"
  if [[ -e "$run/service.pid" ]]; then
    ASAN_OPTIONS=detect_leaks=0 "$driver" --clean-up "$work"
    # A service that did not stop: known by its command line, which names
    # this run's folder (its executable's link is hidden from its user).
    local pid
    pid=$(cat "$run/service.pid" 2>/dev/null)
    if [[ $pid =~ ^[0-9]+$ ]] &&
      tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "$run"; then
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  # The service mounts each session at a folder named by its UUID.
  local session id point
  for session in "$run"/*/; do
    id=$(basename "$session")
    [[ $id =~ ^[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}$ ]] || continue
    awk -v id="$id" '$5 ~ ("/" id "(/|$)") { print $5 }' /proc/self/mountinfo | sort -r |
      while read -r point; do
        fusermount3 -u -z "$point" 2>/dev/null || umount -l "$point" 2>/dev/null
      done
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
chmod 700 "$work"
mkdir -p "$out"
rm -f "$out"/[1-6]-*.png

# A screen larger than the window's default size of 1120x710, without a
# window manager: what is photographed is the window as the app draws it.
ASAN_OPTIONS=detect_leaks=0 xvfb-run --auto-servernum \
  --server-args="-screen 0 1280x800x24 -nolisten tcp" \
  "$driver" "$work" "$out"
ls -1 "$out"/[1-6]-*.png
