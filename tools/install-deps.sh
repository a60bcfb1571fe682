#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that are not yet installed,
# then fetches the Debian source packages that the build compiles from.
# Idempotent and quiet when nothing is missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Debian source packages compiled by the build ---------------------------
# ntfs-3g's FUSE driver file, which the NTFS filesystem process compiles, from
# the source package of the installed library's upstream release
# (filesystems/ntfs/CMakeLists.txt looks for the same release).
ntfs_release=$(dpkg-query -W -f='${Version}' ntfs-3g-dev)
ntfs_release=${ntfs_release#*:}
"$here/fetch-debian-source.sh" ntfs-3g "${ntfs_release%-*}" src/ntfs-3g.c
# libexfat, which the exFAT filesystem process links, is built from the exfat
# project's own Debian source package (filesystems/exfat/CMakeLists.txt pins
# the same release).
"$here/fetch-debian-source.sh" fuse-exfat 1.3.0+git20220115 libexfat/exfat.h
