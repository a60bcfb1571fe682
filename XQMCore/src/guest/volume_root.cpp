// Whether a guest volume's root folder, where every path starts, still
// reads: exFAT's first cluster of it (which always holds the cluster
// bitmap's entry), NTFS's record of it (MFT record 5) and the first block of
// its index, FAT's first sector of it.
#include "xqm/image_volumes.h"

#include "platform/bytes.h"
#include "volume_records_internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using volume_records::fat_root_of;
using volume_records::fat_root_place;
using volume_records::ntfs_fixup;
using volume_records::ntfs_geometry;
using volume_records::volume_reader;

constexpr size_t kClusterLimit = 64 * 1024;
constexpr uint64_t kNtfsRootRecord = 5;

bv_volume_root exfat_root(const volume_reader &reader) {
    std::vector<uint8_t> boot;
    if (!reader.read(boot, 512, 0)) {
        return bv_volume_root::intact;
    }
    const uint32_t sector_shift = boot[108];
    const uint32_t cluster_shift = boot[109];
    const uint32_t heap = bv_load_le32(&boot[88]);
    const uint32_t root_cluster = bv_load_le32(&boot[96]);
    if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift ||
        root_cluster < 2) {
        return bv_volume_root::intact;
    }
    const uint64_t root =
        (static_cast<uint64_t>(heap) << sector_shift) +
        (static_cast<uint64_t>(root_cluster - 2) << (sector_shift + cluster_shift));
    const size_t cluster = size_t{1} << (sector_shift + cluster_shift);
    std::vector<uint8_t> entries;
    if (!reader.read(entries, std::min(cluster, kClusterLimit), root)) {
        return bv_volume_root::unreadable;
    }
    // The root folder keeps the cluster bitmap's entry (type 0x81) among its
    // first: without one there is no root folder here.
    for (size_t at = 0; at + 32 <= entries.size() && entries[at] != 0; at += 32) {
        if (entries[at] == 0x81) {
            return bv_volume_root::intact;
        }
    }
    return bv_volume_root::blank;
}

bv_volume_root ntfs_root(const volume_reader &reader) {
    std::vector<uint8_t> boot;
    if (!reader.read(boot, 512, 0)) {
        return bv_volume_root::intact;
    }
    ntfs_geometry geometry;
    if (!volume_records::ntfs_geometry_of(boot, reader.volume.length, &geometry) ||
        geometry.index_size < 512 || geometry.index_size > volume_records::kNtfsIndexMax) {
        return bv_volume_root::intact;
    }
    const uint64_t cluster = geometry.cluster;
    const uint64_t record_size = geometry.record_size;
    const uint64_t index_size = geometry.index_size;
    const uint64_t mft = geometry.mft;
    // The first records of the table lie side by side where the boot
    // sector says it starts.
    std::vector<uint8_t> record;
    if (!reader.read(record, static_cast<size_t>(record_size),
                     mft * cluster + kNtfsRootRecord * record_size)) {
        return bv_volume_root::unreadable;
    }
    if (std::memcmp(record.data(), "FILE", 4) != 0 || !ntfs_fixup(record)) {
        return bv_volume_root::blank;
    }
    // The folder's index: entries in the record itself, and past a few in
    // blocks of their own, which its $INDEX_ALLOCATION attribute (0xA0, not
    // resident) places. The first of them is checked.
    for (size_t at = bv_load_le16(&record[20]); at + 24 <= record.size();) {
        const uint32_t type = bv_load_le32(&record[at]);
        const uint32_t length = bv_load_le32(&record[at + 4]);
        if (type == 0xffffffff || length < 24 || length > record.size() - at) {
            break;
        }
        if (type == 0xa0 && record[at + 8] == 1 && length >= 64) {
            const size_t pairs = at + bv_load_le16(&record[at + 32]);
            if (pairs >= at + length) {
                break;
            }
            // The first run: a header byte with the sizes of its length and
            // of its (signed) start cluster, then both.
            const uint8_t header = record[pairs];
            const size_t length_bytes = header & 0x0f;
            const size_t start_bytes = header >> 4;
            if (length_bytes == 0 || start_bytes == 0 || start_bytes > 8 ||
                pairs + 1 + length_bytes + start_bytes > at + length) {
                break;
            }
            uint64_t start = 0;
            for (size_t i = 0; i < start_bytes; ++i) {
                start |= static_cast<uint64_t>(record[pairs + 1 + length_bytes + i]) << (8 * i);
            }
            if ((record[pairs + length_bytes + start_bytes] & 0x80) != 0 ||
                start > reader.volume.length / cluster) {
                break;
            }
            std::vector<uint8_t> block;
            if (!reader.read(block, static_cast<size_t>(index_size), start * cluster)) {
                return bv_volume_root::unreadable;
            }
            return std::memcmp(block.data(), "INDX", 4) == 0 && ntfs_fixup(block)
                       ? bv_volume_root::intact
                       : bv_volume_root::blank;
        }
        at += length;
    }
    return bv_volume_root::intact;
}

// FAT: an empty root folder and a blank one look the same, so only a read
// that fails tells.
bv_volume_root fat_root(const volume_reader &reader) {
    std::vector<uint8_t> boot;
    fat_root_place root;
    if (!reader.read(boot, 512, 0) || !fat_root_of(boot, &root)) {
        return bv_volume_root::intact;
    }
    std::vector<uint8_t> sector;
    return reader.read(sector, root.sector_size, root.offset) ? bv_volume_root::intact
                                                              : bv_volume_root::unreadable;
}

}  // namespace

bv_volume_root bv_image_volume_root(bv_image_source source, void *context, uint64_t image_size,
                                    const bv_image_volume *volume) {
    if (source == nullptr || volume == nullptr || volume->kind == nullptr ||
        volume->offset > image_size) {
        return bv_volume_root::intact;
    }
    const volume_reader reader{source, context, image_size, *volume};
    if (std::strcmp(volume->kind, "exfat") == 0) {
        return exfat_root(reader);
    }
    if (std::strcmp(volume->kind, "ntfs") == 0) {
        return ntfs_root(reader);
    }
    if (std::strcmp(volume->kind, "fat") == 0) {
        return fat_root(reader);
    }
    return bv_volume_root::intact;
}
