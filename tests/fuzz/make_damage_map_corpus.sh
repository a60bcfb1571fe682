#!/usr/bin/env bash
# Writes the saved inputs of the damage_map fuzz target: FAT32, exFAT and NTFS
# images made by their Debian tools, FAT32's and NTFS's with a few files in
# them, kept as their non-zero sectors (the target's sparse-image format),
# and each once more with some of its sectors marked as zeroed ranges: the
# boot sector and the first of some files' data, exFAT's cluster heap, the
# MFT's first records.
set -euo pipefail
out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/damage_map
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 TZ=UTC
mkdir -p "$out" "$work/src/Folder"
printf 'short' > "$work/src/bash"
head -c 3000 /dev/zero | tr '\0' 'a' > "$work/src/A long name with spaces.text"
head -c 9000 /dev/zero | tr '\0' 'x' > "$work/src/Folder/several-clusters.bin"
printf 'accented' > "$work/src/Folder/café.txt"

# save IMAGE NAME [SECTOR...]: the image as the target's input, the sectors
# listed marked as ranges; NTFS's journal, all 0xFF bytes, and the sectors of
# $SKIP (from-to, its up-case table), which no walk reads, left out
save() {
    python3 - "$@" "$out" <<'PY'
import os, struct, sys
image, name, marked, out = sys.argv[1], sys.argv[2], set(map(int, sys.argv[3:-1])), sys.argv[-1]
skip = [int(n) for n in os.environ.get('SKIP', '').split('-') if n]
data = open(image, 'rb').read()
records = [struct.pack('<I', len(data) // 512)]
for n in range(len(data) // 512):
    sector = data[n * 512:(n + 1) * 512]
    if skip and skip[0] <= n < skip[1] and n not in marked:
        continue
    if (any(sector) and sector != b'\xff' * 512) or n in marked:
        records.append(struct.pack('<I', n | (0x80000000 if n in marked else 0)) + sector)
open(out + '/' + name, 'wb').write(b''.join(records))
PY
}

# The sectors at which these bytes first stand in the image, one each.
sectors_of() {
    python3 - "$@" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
for needle in sys.argv[2:]:
    at = data.find(needle.encode())
    if at >= 0:
        print(at // 512)
PY
}

mkfs.fat -C -F 32 -s 1 -n DAMAGE "$work/fat32.img" 34000 >/dev/null
mcopy -s -i "$work/fat32.img" "$work/src/bash" "$work/src/A long name with spaces.text" \
    "$work/src/Folder" ::
save "$work/fat32.img" fat32
save "$work/fat32.img" fat32-ranges 0 $(sectors_of "$work/fat32.img" aaaa xxxx accented)

truncate -s 8M "$work/exfat.img"
mkfs.exfat -L DAMAGE "$work/exfat.img" >/dev/null
save "$work/exfat.img" exfat
heap=$(python3 -c 'import struct,sys; print(struct.unpack_from("<I", open(sys.argv[1],"rb").read(512), 88)[0])' "$work/exfat.img")
save "$work/exfat.img" exfat-ranges 0 "$heap" $((heap + 8)) $((heap + 24))

truncate -s 4M "$work/ntfs.img"
mkntfs -q -F -f -L DAMAGE "$work/ntfs.img" >/dev/null 2>&1
ntfscp "$work/ntfs.img" "$work/src/bash" bash
ntfscp "$work/ntfs.img" "$work/src/Folder/several-clusters.bin" several-clusters.bin
# $UpCase (record 10): its one run of clusters, in sectors.
export SKIP=$(ntfsinfo -v -i 10 "$work/ntfs.img" 2>/dev/null | python3 -c '
import sys
for line in sys.stdin:
    words = line.split()
    if len(words) == 3 and all(word.startswith("0x") for word in words):
        lcn, length = int(words[1], 16), int(words[2], 16)
        print("%d-%d" % (lcn * 8, (lcn + length) * 8))
        break')
save "$work/ntfs.img" ntfs
save "$work/ntfs.img" ntfs-ranges $(sectors_of "$work/ntfs.img" FILE xxxx)
