// Single-sector signature tests of boot sectors, partition tables, CD
// descriptors, ext superblocks and APFS container superblocks.
#include "fs_signature_internal.h"

#include "xqm/partition_table.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Recognises on-disk structures from bytes the caller has already read, comparing fixed offsets
// with known magic values and then, for the stricter tests, checking that the fields agree with
// each other. The tests take no buffer length, so the caller must supply a full 512-byte sector,
// or the 1024 bytes of an ext superblock. Only check_fs_signature produces text, through a bounded
// formatter that does nothing when the buffer is null or its size is zero.
void describe(char *text, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void describe(char *text, size_t size, const char *format, ...) {
    if (text == nullptr || size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, size, format, args);
    va_end(args);
}

}  // namespace

bool check_fs_signature(const uint8_t *sector, char *text, size_t size) {
    if (!has_boot_signature(sector)) {
        return false;
    }
    const unsigned bytes_per_sector = bv_load_le16(sector + 11);
    // Used only in the NTFS and FAT32 descriptions: 512 bytes times 8 sectors gives 4096.
    const unsigned cluster_bytes = bytes_per_sector * sector[13];
    if (bytes_equal(sector + 3, "NTFS    ", 8)) {
        describe(text, size, "NTFS (SectorSz: %u, ClusterSz: %u, TotalSec: %llu)", bytes_per_sector,
                 cluster_bytes, static_cast<unsigned long long>(bv_load_le64(sector + 40)));
        return true;
    }
    if (bytes_equal(sector + 82, "FAT32   ", 8)) {
        describe(text, size, "FAT32 (SectorSz: %u, ClusterSz: %u, TotalSec: %u)", bytes_per_sector,
                 cluster_bytes, static_cast<unsigned>(bv_load_le32(sector + 32)));
        return true;
    }
    if (bytes_equal(sector + 54, "FAT16   ", 8) || bytes_equal(sector + 54, "FAT12   ", 8)) {
        describe(text, size, "FAT16/FAT12 filesystem");
        return true;
    }
    if (bytes_equal(sector + 3, "EXFAT   ", 8)) {
        describe(text, size, "exFAT filesystem");
        return true;
    }
    return false;
}

bool is_ext_superblock(const uint8_t *sb, uint64_t limit_sectors, bool limited) {
    if (bv_load_le16(sb + 56) != 0xEF53) {
        return false;
    }
    const uint32_t revision = bv_load_le32(sb + 76);
    const uint32_t first_data_block = bv_load_le32(sb + 20);
    const uint32_t log_block_size = bv_load_le32(sb + 24);
    // The block size is 1024 << log_block_size, so 6 means 64 KiB. The first data block may be 1
    // only with 1 KiB blocks.
    if (revision > 1 || first_data_block > 1 || log_block_size > 6 ||
        (log_block_size != 0 && first_data_block != 0)) {
        return false;
    }
    const uint32_t blocks_per_group = bv_load_le32(sb + 32);
    const uint32_t inodes_per_group = bv_load_le32(sb + 40);
    // Also keeps the division by blocks_per_group below from dividing by zero.
    if (blocks_per_group == 0 || inodes_per_group == 0) {
        return false;
    }
    uint64_t block_count = bv_load_le32(sb + 4);
    // Bit 0x80 marks a 64-bit filesystem, whose block count has its upper half at byte 336.
    if (revision == 1 && (sb[96] & 0x80) != 0) {
        block_count |= static_cast<uint64_t>(bv_load_le32(sb + 336)) << 32;
    }
    // Guarantees at least one data block and keeps the subtraction below from wrapping.
    if (first_data_block >= block_count) {
        return false;
    }
    // A block is 2 << log_block_size sectors. With 4 KiB blocks the shift is 3, so 2048 sectors
    // hold at most 256 blocks; shifting the limit avoids overflowing the block count.
    if (limited && block_count > (limit_sectors >> (log_block_size + 1))) {
        return false;
    }
    const uint64_t data_blocks = block_count - first_data_block;
    // Rounds up for a partly filled last group: 20000 data blocks at 8192 per group make 3 groups,
    // and with 2048 inodes each the superblock must state 6144.
    const uint64_t groups = data_blocks / blocks_per_group + (data_blocks % blocks_per_group != 0);
    return groups * inodes_per_group == bv_load_le32(sb + 0);
}

bool mbr_plausible(const uint8_t *sector, uint64_t sector_count) {
    return xqm_mbr_plausible(sector, sector_count);
}

bool bios_parameter_block(const uint8_t *sector) {
    // Either a near jump, or a short jump followed by a NOP.
    const bool jump = sector[0] == 0xE9 || (sector[0] == 0xEB && sector[2] == 0x90);
    const unsigned bytes_per_sector = bv_load_le16(sector + 11);
    const bool sector_size = bytes_per_sector == 512 || bytes_per_sector == 1024 ||
                             bytes_per_sector == 2048 || bytes_per_sector == 4096;
    return jump && sector_size && is_power_of_two(sector[13]) && bv_load_le16(sector + 14) != 0 &&
           (sector[16] == 1 || sector[16] == 2) && has_boot_signature(sector);
}

bool iso_descriptor(const uint8_t *sector) {
    const uint8_t type = sector[0];
    return bytes_equal(sector + 1, "CD001", 5) && sector[6] == 1 && (type <= 3 || type == 255);
}

bool apfs_superblock(const uint8_t *sector, uint64_t sector_count) {
    // The type is read as 16 bits, so flags in the upper half of that field do not matter.
    if (!bytes_equal(sector + 32, "NXSB", 4) || bv_load_le64(sector + 8) != 1 ||
        bv_load_le64(sector + 16) == 0 || bv_load_le16(sector + 24) != 1 ||
        bv_load_le32(sector + 28) != 0) {
        return false;
    }
    const uint32_t block_size = bv_load_le32(sector + 36);
    if (!is_power_of_two(block_size) || block_size < 4096 || block_size > 65536) {
        return false;
    }
    const uint64_t block_count = bv_load_le64(sector + 40);
    // With 4 KiB blocks the minimum is 256 blocks, and 2048 sectors / 8 allows just that many.
    // Dividing the sector count avoids multiplying an unchecked 64-bit block count.
    return block_count >= 1048576 / block_size && block_count <= sector_count / (block_size / 512);
}
