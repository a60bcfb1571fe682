// A write-through cache of the cluster table's 4 KiB blocks. libexfat reads
// the table one 4-byte entry at a time (exfat_next_cluster), each a device
// request through the bridge, and walks a file's chain again from its first
// cluster whenever it moves backwards in the file: a random read inside a
// fragmented file cost one request per cluster before the offset. Here a
// read of the table takes whole blocks, 64 KiB around the one asked at once,
// and keeps them; every device write of this process passes through
// written(), which updates the kept copies once the device has taken it and
// drops them when it has not, so a kept block always holds what the device
// holds. A walk then costs memory reads. This process is the volume's only
// writer.
#include "exfat_internal.h"

#include "fsruntime/block_copies.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kBlock = bv_block_copies::block_size;
// Blocks read at once when one is missing: a walk goes on through the
// entries after the one it asked for.
constexpr uint64_t kBlocksPerRead = 16;

// Single-threaded like everything under FUSE's loop here.
struct TableCache {
    // 16 MiB: the whole table of a volume of four million clusters (512 GiB
    // in 128 KiB clusters); a larger one keeps the blocks used last.
    bv_block_copies blocks{4096};
    // The block the last read found, so that the entries of one block, read
    // one after the other by a walk, cost no look-up each. Forgotten at every
    // change of the kept blocks, which may move or drop it.
    uint64_t last_number = UINT64_MAX;
    const uint8_t *last_bytes = nullptr;

    void forget_last() {
        last_number = UINT64_MAX;
        last_bytes = nullptr;
    }
    const uint8_t *find(uint64_t number) {
        if (number != last_number) {
            last_bytes = blocks.find(number);
            last_number = last_bytes != nullptr ? number : UINT64_MAX;
        }
        return last_bytes;
    }
};

TableCache &cache() {
    static TableCache instance;
    return instance;
}

// The byte range of the mounted volume's cluster table: empty before its
// superblock is read, or for another device.
struct TableRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

TableRange table_range(const struct exfat_dev *dev) {
    const struct exfat &kit = exfat_volume().kit;
    if (kit.sb == nullptr || kit.dev != dev) {
        return {};
    }
    const uint64_t start = static_cast<uint64_t>(le32_to_cpu(kit.sb->fat_sector_start))
                           << kit.sb->sector_bits;
    const uint64_t length = static_cast<uint64_t>(le32_to_cpu(kit.sb->fat_sector_count))
                            << kit.sb->sector_bits;
    return {start, start + length};
}

// Reads the blocks around block `number` that lie in the table and within the
// device and keeps them: false when the device refused the read.
bool load(struct exfat_dev *dev, uint64_t number, const TableRange &table) {
    const uint64_t device_blocks = static_cast<uint64_t>(exfat_get_size(dev)) / kBlock;
    const uint64_t table_first = table.start / kBlock;
    const uint64_t table_end = (table.end + kBlock - 1) / kBlock;
    const uint64_t first = std::max(number / kBlocksPerRead * kBlocksPerRead, table_first);
    const uint64_t end =
        std::min({(number / kBlocksPerRead + 1) * kBlocksPerRead, table_end, device_blocks});
    if (number < first || number >= end) {
        return false;
    }
    std::vector<uint8_t> bytes((end - first) * kBlock);
    const bool read = exfat_device_pread(dev, bytes.data(), bytes.size(),
                                         static_cast<off_t>(first * kBlock)) >= 0;
    if (read) {
        TableCache &c = cache();
        c.forget_last();
        for (uint64_t at = first; at < end; ++at) {
            c.blocks.keep(at, bytes.data() + (at - first) * kBlock);
        }
    }
    explicit_bzero(bytes.data(), bytes.size());
    return read;
}

}  // namespace

bool exfat_table_holds(const struct exfat_dev *dev, size_t size, off_t offset) {
    const TableRange table = table_range(dev);
    if (offset < 0 || size == 0) {
        return false;
    }
    const auto start = static_cast<uint64_t>(offset);
    return start >= table.start && start < table.end && size <= table.end - start;
}

ssize_t exfat_table_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset) {
    // After a failed write what the device holds is unknown: nothing is
    // kept any more.
    if (exfat_write_error() != 0) {
        exfat_table_cache_clear();
        return exfat_device_pread(dev, buffer, size, offset);
    }
    const TableRange table = table_range(dev);
    const auto start = static_cast<uint64_t>(offset);
    auto *out = static_cast<uint8_t *>(buffer);
    for (uint64_t number = start / kBlock; number <= (start + size - 1) / kBlock; ++number) {
        const uint8_t *kept = cache().find(number);
        if (kept == nullptr && load(dev, number, table)) {
            kept = cache().find(number);
        }
        if (kept == nullptr) {
            // Past the device's last whole block, or refused: the device's
            // own answer to the read as asked.
            return exfat_device_pread(dev, buffer, size, offset);
        }
        const uint64_t from = std::max(start, number * kBlock);
        const uint64_t to = std::min(start + size, (number + 1) * kBlock);
        std::memcpy(out + (from - start), kept + (from - number * kBlock), to - from);
    }
    return static_cast<ssize_t>(size);
}

void exfat_table_cache_written(const void *buffer, size_t size, off_t offset, bool complete) {
    TableCache &c = cache();
    if (offset < 0 || size == 0 || c.blocks.empty()) {
        return;
    }
    // Only the table's blocks are kept: a write of file data that lies
    // wholly outside them changes none (while the volume is mounted).
    const TableRange table = table_range(exfat_volume().kit.dev);
    const auto start = static_cast<uint64_t>(offset);
    if (table.end != 0 && (start + size <= table.start / kBlock * kBlock ||
                           start >= (table.end + kBlock - 1) / kBlock * kBlock)) {
        return;
    }
    c.forget_last();
    c.blocks.written(static_cast<const uint8_t *>(buffer), size, static_cast<uint64_t>(offset),
                     complete, false);
}

void exfat_table_cache_clear() {
    TableCache &c = cache();
    c.forget_last();
    c.blocks.clear();
}
