// What the readers of a guest volume's own records share: the reads inside
// one volume of an image, FAT's root folder place, and NTFS's boot-sector
// geometry and update sequences, which both the label and the root-folder
// checks take.
#pragma once

#include "xqm/image_volumes.h"

#include "platform/bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace volume_records {

struct volume_reader {
    bv_image_source source;
    void *context;
    uint64_t image_size;
    bv_image_volume volume;

    // Bytes at `offset` inside the volume: false when the image fails the
    // read (damaged or lost data there), or when they lie past its end.
    bool read(std::vector<uint8_t> &out, size_t length, uint64_t offset) const {
        out.assign(length, 0);
        const uint64_t end = std::min(volume.offset + volume.length, image_size);
        return offset <= end - volume.offset && length <= end - volume.offset - offset &&
               source(context, out.data(), length, volume.offset + offset) == 0;
    }
};

// Where a FAT volume's root folder starts and how long its first stretch is
// (the fixed root area of FAT12 and FAT16, the first cluster on FAT32).
struct fat_root_place {
    bool fat32 = false;
    uint32_t sector_size = 0;
    uint64_t offset = 0;
    size_t length = 0;
};

// The root folder's place from the boot sector `boot` (512 bytes): false
// for values no FAT volume holds.
inline bool fat_root_of(const std::vector<uint8_t> &boot, fat_root_place *out) {
    const uint32_t bytes_per_sector = bv_load_le16(&boot[11]);
    const uint32_t sectors_per_cluster = boot[13];
    const uint32_t reserved = bv_load_le16(&boot[14]);
    const uint32_t fats = boot[16];
    const uint32_t root_entries = bv_load_le16(&boot[17]);
    const bool fat32 = root_entries == 0;
    const uint32_t fat_sectors = fat32 ? bv_load_le32(&boot[36]) : bv_load_le16(&boot[22]);
    if (bytes_per_sector < 512 || bytes_per_sector > 4096 || sectors_per_cluster == 0) {
        return false;
    }
    out->fat32 = fat32;
    out->sector_size = bytes_per_sector;
    out->offset = (reserved + static_cast<uint64_t>(fats) * fat_sectors) * bytes_per_sector;
    out->length = static_cast<size_t>(root_entries) * 32;
    if (fat32) {
        const uint32_t root_cluster = bv_load_le32(&boot[44]);
        if (root_cluster < 2) {
            return false;
        }
        out->offset +=
            static_cast<uint64_t>(root_cluster - 2) * sectors_per_cluster * bytes_per_sector;
        out->length = static_cast<size_t>(sectors_per_cluster) * bytes_per_sector;
    }
    return true;
}

inline constexpr uint64_t kNtfsRecordMax = 4096;
inline constexpr uint64_t kNtfsIndexMax = 64 * 1024;

// Where an NTFS volume keeps its file records, and their sizes, from its
// boot sector; index_size is 0 where the field is not one.
struct ntfs_geometry {
    uint64_t cluster = 0;
    uint64_t record_size = 0;
    uint64_t index_size = 0;
    uint64_t mft = 0;  // the first cluster of the record table
};

// A size field of the boot sector: clusters when positive, else 2 to the
// power of its negation in bytes (0 for a power past 31).
inline uint64_t ntfs_block_size(int8_t field, uint64_t cluster) {
    if (field > 0) {
        return static_cast<uint64_t>(field) * cluster;
    }
    return field < -31 ? 0 : uint64_t{1} << -field;
}

// The geometry of the boot sector `boot` (512 bytes) of a volume of
// `volume_length` bytes: false for values no NTFS volume holds.
inline bool ntfs_geometry_of(const std::vector<uint8_t> &boot, uint64_t volume_length,
                             ntfs_geometry *out) {
    const uint32_t bytes_per_sector = bv_load_le16(&boot[11]);
    // Clusters above 64 KiB store the power of two negated.
    const uint8_t sectors_byte = boot[13];
    const uint64_t cluster = sectors_byte <= 0x80
                                 ? static_cast<uint64_t>(sectors_byte) * bytes_per_sector
                                 : (uint64_t{1} << (256 - sectors_byte)) * bytes_per_sector;
    if (bytes_per_sector < 256 || bytes_per_sector > 4096 || cluster == 0 ||
        cluster > (uint64_t{1} << 31)) {
        return false;
    }
    out->cluster = cluster;
    out->record_size = ntfs_block_size(static_cast<int8_t>(boot[64]), cluster);
    out->index_size = ntfs_block_size(static_cast<int8_t>(boot[68]), cluster);
    out->mft = bv_load_le64(&boot[48]);
    return out->record_size >= 512 && out->record_size <= kNtfsRecordMax &&
           out->mft <= volume_length / cluster;
}

// The update sequence of an NTFS record or index block: the last two bytes
// of every sector stand in its array and must match its number. False for
// a block that does not carry a sound one.
inline bool ntfs_fixup(std::vector<uint8_t> &block) {
    const size_t array = bv_load_le16(&block[4]);
    const size_t count = bv_load_le16(&block[6]);
    if (count < 2 || array + 2 * count > block.size() || (count - 1) * 512 > block.size()) {
        return false;
    }
    for (size_t i = 1; i < count; ++i) {
        uint8_t *tail = &block[i * 512 - 2];
        if (std::memcmp(tail, &block[array], 2) != 0) {
            return false;
        }
        std::memcpy(tail, &block[array + 2 * i], 2);
    }
    return true;
}

}  // namespace volume_records
