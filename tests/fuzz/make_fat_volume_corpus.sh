#!/usr/bin/env bash
# Writes the saved inputs of the fat_volume fuzz target: FAT12, FAT16 and FAT32
# images made by mkfs.fat and filled with mtools, kept as their non-zero
# sectors (the target's sparse-image format), and damaged variants of the
# FAT16 and FAT32 ones that each change one field, named after it.
set -euo pipefail
out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/fat_volume
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 TZ=UTC

mkdir "$work/src"
printf 'short' > "$work/src/bash"
printf 'accented' > "$work/src/café.txt"
printf 'cjk' > "$work/src/日本語.txt"
printf 'long' > "$work/src/A long name with spaces.text"
head -c 9000 /dev/zero | tr '\0' 'x' > "$work/src/several-clusters.bin"
touch -d '1980-01-01 00:00:00' "$work/src/bash"
touch -d '2107-12-31 23:59:58' "$work/src/café.txt"

# make TYPE KILOBYTES NAME [mkfs.fat options]
make() {
    local image="$work/$3.img"
    mkfs.fat -C -F "$1" -n "LABEL$1" "${@:4}" "$image" "$2" >/dev/null
    mcopy -m -i "$image" "$work"/src/* ::
    mmd -i "$image" ::/Folder ::/Folder/Nested
    mcopy -m -i "$image" "$work/src/bash" ::/Folder/Nested/inner.txt
    save "$image" "$3"
}

# save IMAGE NAME: the image as the target's input
save() {
    python3 - "$1" "$out/$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
records = [struct.pack('<I', len(data) // 512)]
for n in range(len(data) // 512):
    sector = data[n * 512:(n + 1) * 512]
    if any(sector):
        records.append(struct.pack('<I', n) + sector)
open(sys.argv[2], 'wb').write(b''.join(records))
PY
}
make 12 1024 fat12
make 16 8192 fat16 -s 2
make 32 34000 fat32 -s 1
# FAT32 by its boot sector's fields with fewer than 65525 clusters, as
# mkfs.fat -F 32 formats 20 MiB. mtools takes it for FAT16 and cannot fill
# it: it holds its label alone.
mkfs.fat -C -F 32 -n LABEL32 "$work/fat32-small.img" 20480 >/dev/null 2>&1
save "$work/fat32-small.img" fat32-small
# Data areas that pass the image's end: a 20 MiB volume cut to 600 KiB, and a
# 20 MiB image whose boot sector claims 400 MiB.
truncate -s 20M "$work/fat32-cut.img"
mkfs.fat -F 32 -s 8 "$work/fat32-cut.img" >/dev/null 2>&1
truncate -s 600K "$work/fat32-cut.img"
save "$work/fat32-cut.img" fat32-cut
truncate -s 20M "$work/fat32-claiming-more.img"
mkfs.fat -F 32 -s 8 "$work/fat32-claiming-more.img" 409600 >/dev/null 2>&1
save "$work/fat32-claiming-more.img" fat32-claiming-more

# Damaged FAT16 variants, each one field of fat16 changed in place: the
# record of the sector that holds the field is patched.
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
base = open(out + '/fat16', 'rb').read()

def records(blob):
    result = {}
    for at in range(4, len(blob), 516):
        result[struct.unpack_from('<I', blob, at)[0]] = bytearray(blob[at + 4:at + 516])
    return result

def write(name, sectors):
    blob = base[:4] + b''.join(struct.pack('<I', n) + bytes(s) for n, s in sorted(sectors.items()))
    open(out + '/' + name, 'wb').write(blob)

def fat16_entry(sectors, cluster, value):
    boot = sectors[0]
    reserved = struct.unpack_from('<H', boot, 14)[0]
    sector = reserved + cluster * 2 // 512
    sectors.setdefault(sector, bytearray(512))
    struct.pack_into('<H', sectors[sector], cluster * 2 % 512, value)

# The third data cluster points back to the first: a loop.
s = records(base); fat16_entry(s, 4, 2); write('fat16-chain-loop', s)
# A cluster number past the last cluster.
s = records(base); fat16_entry(s, 3, 0xFFF0); write('fat16-chain-past-end', s)
# A cluster pointing to itself.
s = records(base); fat16_entry(s, 2, 2); write('fat16-self-loop', s)
# The first long-name slot's checksum byte of the root directory.
s = records(base)
boot = s[0]
reserved, fats, fat_size = struct.unpack_from('<H', boot, 14)[0], boot[16], struct.unpack_from('<H', boot, 22)[0]
root = reserved + fats * fat_size
for n in range(root, root + 32):
    sector = s.get(n)
    if sector is None:
        continue
    for at in range(0, 512, 32):
        if sector[at + 11] == 0x0F:
            sector[at + 13] ^= 0xFF
            break
    else:
        continue
    break
write('fat16-long-name-checksum', s)
# Sectors per cluster 0.
s = records(base); s[0][13] = 0; write('fat16-zero-cluster-size', s)
PY

# Damaged FAT32 variants of fat32, each one folder entry changed so that it
# leads back up the tree.
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
base = open(out + '/fat32', 'rb').read()

def records(blob):
    result = {}
    for at in range(4, len(blob), 516):
        result[struct.unpack_from('<I', blob, at)[0]] = bytearray(blob[at + 4:at + 516])
    return result

def write(name, sectors):
    blob = base[:4] + b''.join(struct.pack('<I', n) + bytes(s) for n, s in sorted(sectors.items()))
    open(out + '/' + name, 'wb').write(blob)

boot = records(base)[0]
spc, reserved, fats = boot[13], struct.unpack_from('<H', boot, 14)[0], boot[16]
fat_size, root_cluster = struct.unpack_from('<II', boot, 36)[0], struct.unpack_from('<I', boot, 44)[0]
data = reserved + fats * fat_size

def first_sector(cluster):
    return data + (cluster - 2) * spc

# The one folder entry of an 8.3 name: its sector, its offset there, its
# first cluster.
def folder_entry(sectors, name):
    for n, sector in sectors.items():
        for at in range(0, 512, 32):
            if n >= data and sector[at:at + 11] == name and sector[at + 11] & 0x10:
                high, low = struct.unpack_from('<H', sector, at + 20)[0], struct.unpack_from('<H', sector, at + 26)[0]
                return n, at, high << 16 | low
    raise SystemExit('no folder ' + name.decode())

s = records(base)
folder = folder_entry(s, b'FOLDER     ')[2]
nested = folder_entry(s, b'NESTED     ')[2]
# A byte of Folder's "." entry: Folder holds itself under a name.
s = records(base); s[first_sector(folder)][6] = 0x96; write('fat32-dot-named', s)
# A byte of Nested's ".." entry: Nested holds its parent.
s = records(base); s[first_sector(nested)][32 + 6] = 0x96; write('fat32-dotdot-named', s)
# Folder's first cluster the root's.
s = records(base)
n, at, _ = folder_entry(s, b'FOLDER     ')
struct.pack_into('<H', s[n], at + 20, root_cluster >> 16)
struct.pack_into('<H', s[n], at + 26, root_cluster & 0xFFFF)
write('fat32-folder-at-root', s)
PY
