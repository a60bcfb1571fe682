// Single-sector signature tests of guest structures (boot sectors, partition
// tables, CD descriptors, ext and APFS superblocks) shared by format
// detection and the structure probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

// True when the bytes at `at` equal the first `length` characters of `text`.
inline bool bytes_equal(const uint8_t *at, const char *text, size_t length) {
    return std::memcmp(at, text, length) == 0;
}

// The 0x55 0xAA signature that ends boot sectors and partition tables.
inline bool has_boot_signature(const uint8_t *sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

inline bool is_power_of_two(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Recognises an NTFS, FAT32, FAT12/16 or exFAT boot sector by its signature
// strings and writes a one-line description (cut to `size`, zero-terminated;
// `text` may be null).
bool check_fs_signature(const uint8_t *sector, char *text, size_t size);

// An ext2/3/4 superblock (its 1024 bytes): the magic, a first data block and
// block size that agree, and an inode count that its groups account for;
// when `limited`, a block count that fits in `limit_sectors` sectors.
bool is_ext_superblock(const uint8_t *sb, uint64_t limit_sectors, bool limited);

// A partition table whose four entries are each empty or describe a partition
// that fits in `sector_count` sectors.
bool mbr_plausible(const uint8_t *sector, uint64_t sector_count);

// A BIOS parameter block: jump instruction, a sector size of 512 to 4096
// bytes, a power-of-two cluster, reserved sectors, one or two FATs and the
// boot signature.
bool bios_parameter_block(const uint8_t *sector);

// An ISO 9660 volume descriptor (ECMA-119 8.1): "CD001", version 1 and a
// boot, primary, supplementary, partition or terminator type.
bool iso_descriptor(const uint8_t *sector);

// The fields of an APFS container superblock (object id 1, container type,
// block size 4 KiB to 64 KiB) with a block count of at least 1 MiB that fits
// in `sector_count` sectors. The checksum is not tested here.
bool apfs_superblock(const uint8_t *sector, uint64_t sector_count);
