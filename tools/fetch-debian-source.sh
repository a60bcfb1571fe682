#!/usr/bin/env bash
# Fetches one Debian source package of a pinned upstream release from Debian's
# archive and unpacks it, Debian's patches applied, into a cache outside the
# source tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/brimvale/PACKAGE/UPSTREAM/source
# apt checks every file against Debian's signed index; the machine's own apt
# sources stay untouched (a private configuration reads only Debian's source
# indexes). Quick and silent when the tree is already there.
#
# Usage: fetch-debian-source.sh PACKAGE UPSTREAM_VERSION FILE_THAT_MUST_EXIST
set -euo pipefail

if [[ $# -ne 3 ]]; then
  echo "usage: $0 PACKAGE UPSTREAM_VERSION FILE_THAT_MUST_EXIST" >&2
  exit 2
fi
package=$1
upstream=$2
marker=$3

cache_root="${XDG_CACHE_HOME:-${HOME:-}/.cache}/brimvale"
target="$cache_root/$package/$upstream"
[[ -f "$target/source/$marker" ]] && exit 0

work="$cache_root/apt-sources"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$work/sources.list" <<SOURCES
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
SOURCES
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

# The newest Debian revision of the pinned upstream release that the archive
# serves.
version=$(apt-cache "${apt_options[@]}" showsrc "$package" | awk '/^Version:/ {print $2}' |
  grep -E "^([0-9]+:)?${upstream//+/\\+}-" | sort -Vr | head -n 1 || true)
if [[ -z "$version" ]]; then
  echo "fetch-debian-source: Debian's archive serves no $package source of release $upstream" >&2
  exit 1
fi

mkdir -p "$cache_root/$package"
download=$(mktemp -d "$cache_root/$package/download.XXXXXX")
trap 'rm -rf "$download"' EXIT
(cd "$download" && apt-get "${apt_options[@]}" source --download-only "$package=$version" >/dev/null)
dsc=$(ls "$download"/*.dsc)
rm -rf "$target.partial"
mkdir -p "$target.partial"
dpkg-source -x "$dsc" "$target.partial/source" >/dev/null 2>&1
rm -f "$target.partial"/*.tar.*
echo "$version" >"$target.partial/debian-version"
if [[ ! -f "$target.partial/source/$marker" ]]; then
  echo "fetch-debian-source: $package $version has no $marker" >&2
  exit 1
fi
rm -rf "$target"
mv "$target.partial" "$target"
