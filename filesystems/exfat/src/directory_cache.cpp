// A write-through cache of the device's 4 KiB blocks that hold directory
// entries. libexfat keeps no copy of the entries it has read: it reads a
// file's entries back from the device before every update of them (each
// flush of a node: a bridge request per change), and it reads a directory it
// has not cached one 32-byte entry at a time. Here directory reads take whole
// blocks and keep them; every device write of this process passes through
// written(), which updates the cached copies once the device has taken it,
// so a cached block always holds what the device holds. This process is the
// volume's only writer. A folder that libexfat is about to read whole is read
// ahead in runs of blocks (exfat_directory_prefetch).
#include "exfat_internal.h"

#include "fsruntime/block_copies.h"

#include <string.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kBlock = bv_block_copies::block_size;
// Entry sets are at most 19 entries of 32 bytes: a larger read is a
// directory read whole, which passes by.
constexpr uint64_t kLargestCached = 4 * kBlock;

constexpr size_t kCachedBlocks = 4096;
// A prefetch reads up to 256 KiB at once, and fills at most three quarters
// of the cache, so that what it read is still there when libexfat reads it.
constexpr uint64_t kPrefetchRun = 64;
constexpr uint64_t kPrefetchLimit = kCachedBlocks / 4 * 3;

// 16 MiB: the directories of a large tree. Single-threaded like everything
// under FUSE's loop here.
bv_block_copies &cache() {
    static bv_block_copies instance(kCachedBlocks);
    return instance;
}

// Reads blocks [first, first + count) from the device and keeps them: false
// when the device failed.
bool read_and_keep(struct exfat_dev *dev, uint64_t first, uint64_t count) {
    // One buffer for every read, wiped after each: a folder read whole would
    // otherwise map fresh memory for each run.
    static std::vector<uint8_t> blocks;
    const size_t size = count * kBlock;
    if (blocks.size() < size) {
        blocks.resize(size);
    }
    const bool read =
        exfat_pread(dev, blocks.data(), size, static_cast<off_t>(first * kBlock)) >= 0;
    for (uint64_t at = 0; read && at < count; ++at) {
        cache().keep(first + at, blocks.data() + at * kBlock);
    }
    explicit_bzero(blocks.data(), size);
    return read;
}

}  // namespace

ssize_t exfat_directory_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset) {
    // After a failed write what the device holds is unknown: nothing is
    // kept any more.
    if (exfat_write_error() != 0) {
        exfat_directory_cache_clear();
        return exfat_pread(dev, buffer, size, offset);
    }
    // Only whole blocks within the device are kept: a read that reaches
    // into the device's last partial block, or falls outside it, goes to
    // the device as asked (which refuses what lies outside).
    const auto device_size = static_cast<uint64_t>(exfat_get_size(dev));
    if (size == 0 || size > kLargestCached || offset < 0 ||
        static_cast<uint64_t>(offset) > device_size ||
        device_size - static_cast<uint64_t>(offset) < size ||
        (static_cast<uint64_t>(offset) + size + kBlock - 1) / kBlock * kBlock > device_size) {
        return exfat_pread(dev, buffer, size, offset);
    }
    const auto start = static_cast<uint64_t>(offset);
    const uint64_t first = start / kBlock;
    const uint64_t last = (start + size - 1) / kBlock;
    auto *out = static_cast<uint8_t *>(buffer);
    uint64_t number = first;
    while (number <= last) {
        // The run of blocks from `number` that are not cached, read at once.
        uint64_t missing = number;
        while (missing <= last && cache().find(missing) == nullptr) {
            ++missing;
        }
        if (missing > number && !read_and_keep(dev, number, missing - number)) {
            return -1;
        }
        for (; number <= last; ++number) {
            const uint8_t *cached = cache().find(number);
            if (cached == nullptr) {
                break;  // dropped to make room, or never kept: read again
            }
            const uint64_t from = std::max(start, number * kBlock);
            const uint64_t to = std::min(start + size, (number + 1) * kBlock);
            std::memcpy(out + (from - start), cached + (from - number * kBlock), to - from);
        }
    }
    return static_cast<ssize_t>(size);
}

void exfat_directory_cache_written(const void *buffer, size_t size, off_t offset, bool complete) {
    if (offset >= 0) {
        cache().written(static_cast<const uint8_t *>(buffer), size, static_cast<uint64_t>(offset),
                        complete, false);
    }
}

void exfat_directory_cache_clear() {
    cache().clear();
}

void exfat_directory_prefetch(struct exfat_dev *dev, const std::vector<exfat_device_run> &runs) {
    if (exfat_write_error() != 0) {
        return;
    }
    const auto device_blocks = static_cast<uint64_t>(exfat_get_size(dev)) / kBlock;
    uint64_t budget = kPrefetchLimit;
    for (const exfat_device_run &run : runs) {
        if (run.size == 0) {
            continue;
        }
        // Whole blocks within the device only, as the reads through the
        // cache keep them.
        uint64_t number = run.offset / kBlock;
        const uint64_t end = std::min((run.offset + run.size + kBlock - 1) / kBlock, device_blocks);
        while (number < end && budget > 0) {
            if (cache().find(number) != nullptr) {
                ++number;
                continue;
            }
            uint64_t count = 1;
            while (number + count < end && count < std::min(kPrefetchRun, budget) &&
                   cache().find(number + count) == nullptr) {
                ++count;
            }
            if (!read_and_keep(dev, number, count)) {
                return;
            }
            number += count;
            budget -= count;
        }
    }
}
