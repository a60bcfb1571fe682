#!/bin/sh
# Runs a test program on a private X server (Xvfb, on a display it picks
# itself) with Qt's X11 platform. Exits 77 (skipped) when Xvfb is missing.
set -eu
command -v Xvfb >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" \
  2>"$work/log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
tries=0
until [ -s "$work/display" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 300 ]; then
    cat "$work/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
status=0
DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb "$@" || status=$?
exit "$status"
