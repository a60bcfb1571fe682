#!/bin/sh
# Runs a test program inside a private D-Bus session whose Secret Service is a
# gnome-keyring daemon with a new login keyring, unlocked with a test password
# given on its standard input. Exits 77 (skipped) when the tools are missing.
set -eu
command -v dbus-run-session >/dev/null 2>&1 || exit 77
command -v gnome-keyring-daemon >/dev/null 2>&1 || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/run"
status=0
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/data" \
  dbus-run-session -- sh -c '
    printf "%s" "brimvale-keyring-test" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 77
    exec "$@"' keyring-session "$@" || status=$?
exit "$status"
