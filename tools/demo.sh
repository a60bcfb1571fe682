#!/usr/bin/env bash
# The main job: creates a small encrypted container with the engine, inspects
# it, verifies it with its password, fully verifies it, exports the decrypted
# image and checks that image with the guest filesystem's own checker.
set -euo pipefail
bin=${1:?usage: demo.sh BIN_DIR}
engine="$bin/quorlin-engine"

# A 32-bit little-endian number as raw bytes.
u32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 24 & 255)))"; }
# Credential requests: kind 1 (password) and kind 2 (current and new password).
password_request() { u32 1; u32 255; u32 ${#1}; u32 0; printf %s "$1"; }
creation_request() { u32 2; u32 "$2"; u32 0; u32 0; u32 ${#1}; printf %s "$1"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
password="demo password, not a real one"

echo "== Ciphers a new container may use"
"$engine" creation-options
echo
echo "== Create a 64 MiB ext4 container (AES-256-XTS, compressed, 16 KiB chunks)"
creation_request "$password" 9 | "$engine" create "$work/demo.xqm" 67108864 ext4 DEMO fast 16384 | tail -n 1
echo
echo "== Inspect (no credentials)"
"$engine" inspect "$work/demo.xqm"
echo
echo "== Verify with the password"
password_request "$password" | "$engine" verify "$work/demo.xqm"
echo
echo "== Verify with a wrong password (exit status 2 expected)"
status=0
password_request "wrong" | "$engine" verify "$work/demo.xqm" || status=$?
echo "exit status $status"
echo
echo "== Full verification"
password_request "$password" | "$engine" verify-full "$work/demo.xqm" | tail -n 1
echo
echo "== Export the decrypted image and check it with e2fsck"
password_request "$password" | "$engine" export "$work/demo.xqm" "$work/demo.img" | tail -n 1
/usr/sbin/e2fsck -fn "$work/demo.img"

if [[ -x "$bin/bv-bench-ciphers" ]]; then
  echo
  echo "== Sector cipher throughput"
  "$bin/bv-bench-ciphers"
fi
