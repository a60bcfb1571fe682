#!/usr/bin/env bash
# Fetches Debian's own ntfs-3g source package, whose FUSE driver file the NTFS
# filesystem process compiles, and unpacks it into a cache outside the source
# tree. apt checks every file against Debian's signed index; dpkg-source
# applies Debian's patches. Quick and silent when the cache is already there.
#
# Prints nothing on success; the unpacked tree is
#   ${XDG_CACHE_HOME:-$HOME/.cache}/brimvale/ntfs-3g/<Debian version>/source
# (the same path cmake/NtfsDriverSource.cmake looks in).
set -euo pipefail

cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/brimvale/ntfs-3g"

# The version whose library is installed: the driver must match it.
installed=$(dpkg-query -W -f='${Version}' ntfs-3g-dev 2>/dev/null || true)
if [[ -z "$installed" ]]; then
  echo "fetch-ntfs-3g-source: ntfs-3g-dev is not installed" >&2
  exit 1
fi
target="$cache_root/$installed"
[[ -f "$target/source/src/ntfs-3g.c" ]] && exit 0

# A private apt configuration: the machine's own sources stay untouched and
# only Debian's source indexes are read, from Debian's archive itself.
work="$cache_root/apt"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$work/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
apt_options=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Acquire::Languages=none"
  -q=2
)
apt-get "${apt_options[@]}" update >/dev/null

# The installed version when Debian's archive still serves it; otherwise the
# newest source of the same upstream release that it serves (security
# uploads of the library's own files leave the driver file alone, and the
# driver links the installed library either way).
upstream=${installed#*:}
upstream=${upstream%%-*}
download=$(mktemp -d "$cache_root/download.XXXXXX")
trap 'rm -rf "$download"' EXIT
mapfile -t candidates < <(
  echo "$installed"
  apt-cache "${apt_options[@]}" showsrc ntfs-3g | awk '/^Version:/ {print $2}' |
    grep -F ":$upstream-" | sort -Vr | grep -vxF "$installed" || true
)
version=""
for candidate in "${candidates[@]}"; do
  rm -f "$download"/*
  if (cd "$download" && apt-get "${apt_options[@]}" source --download-only "ntfs-3g=$candidate" \
    >/dev/null 2>&1); then
    version=$candidate
    break
  fi
done
if [[ -z "$version" ]]; then
  echo "fetch-ntfs-3g-source: Debian's archive serves no ntfs-3g source of release $upstream" >&2
  exit 1
fi
[[ "$version" == "$installed" ]] ||
  echo "fetch-ntfs-3g-source: the source of $installed is not served; using $version" >&2

dsc=$(ls "$download"/*.dsc)
rm -rf "$target.partial"
mkdir -p "$target.partial"
dpkg-source -x "$dsc" "$target.partial/source" >/dev/null 2>&1
rm -f "$target.partial"/*.tar.*
echo "$version" >"$target.partial/debian-version"
rm -rf "$target"
mv "$target.partial" "$target"
