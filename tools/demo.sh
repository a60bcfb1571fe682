#!/usr/bin/env bash
# The main job: a short session with the brimvale tool. It creates a small
# encrypted container (the new password from standard input), inspects it,
# verifies it with its password (and shows a wrong one refused), fully
# verifies it, exports the decrypted image and checks that image with the
# guest filesystem's own checker.
set -euo pipefail
bin=${1:?usage: demo.sh BIN_DIR}
brimvale="$bin/brimvale"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
# Passwords reach the tool on standard input, never as arguments.
password="demo password, not a real one"

echo "== brimvale doctor"
"$brimvale" doctor
echo
echo "== brimvale create: a 64 MiB ext4 container (AES-256-XTS, compressed, 16 KiB chunks)"
printf '{"newPassword":"%s","confirmation":"%s"}' "$password" "$password" |
  "$brimvale" create "$work/demo.xqm" 64 ext4 DEMO --credentials-stdin \
    --experimental-compression fast 16384
echo
echo "== brimvale info (no credentials)"
"$brimvale" info "$work/demo.xqm"
echo
echo "== brimvale verify with the password"
printf '%s\n' "$password" | "$brimvale" verify "$work/demo.xqm" --password-stdin
echo
echo "== brimvale verify with a wrong password (exit status 2 expected)"
status=0
printf 'wrong\n' | "$brimvale" verify "$work/demo.xqm" --password-stdin || status=$?
echo "exit status $status"
echo
echo "== brimvale verify-full --json"
printf '%s\n' "$password" | "$brimvale" verify-full "$work/demo.xqm" --password-stdin --json
echo
echo "== brimvale export, then e2fsck on the decrypted image"
printf '%s\n' "$password" | "$brimvale" export "$work/demo.xqm" "$work/demo.img" --password-stdin
/usr/sbin/e2fsck -fn "$work/demo.img"

if [[ -x "$bin/bv-bench-ciphers" ]]; then
  echo
  echo "== Sector cipher throughput"
  "$bin/bv-bench-ciphers"
fi
