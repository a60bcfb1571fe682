// A write-through cache of the device's 4 KiB blocks under libntfs-3g, which
// keeps no buffer cache of its own: every path it resolves reads the same MFT
// records and index blocks from the device again, a bridge request each.
// Writes go to the device first, exactly as before, and only then into the
// cached copies, so the device never holds less than it would without the
// cache; this process is the volume's only writer.
#include "ntfs_internal.h"

#include "fsruntime/block_copies.h"

#include <string.h>
#include <cstring>
#include <vector>

namespace {

constexpr s64 kBlock = bv_block_copies::block_size;
// Larger reads are file data, read once: they pass by.
constexpr s64 kLargestCached = 4 * kBlock;

// Single-threaded like everything under FUSE's loop here.
struct Cache {
    bv_block_copies blocks{8192};     // 32 MiB: the MFT records and index blocks of a large tree
    ntfs_device_operations device{};  // the device's own operations
    ntfs_device_operations table{};   // what libntfs-3g is given
};

Cache &cache() {
    static Cache instance;
    return instance;
}

// After a device write of [offset, offset + count): see bv_block_copies::written.
// A write of metadata's size also keeps the whole blocks it wrote that were
// not cached: libntfs-3g writes new MFT records and index blocks whole and
// reads them back soon after, which would otherwise send the held writes
// ahead of a device read.
void written(const void *buffer, s64 count, s64 offset, bool complete) {
    if (count <= 0 || offset < 0) {
        return;
    }
    cache().blocks.written(static_cast<const uint8_t *>(buffer), static_cast<uint64_t>(count),
                           static_cast<uint64_t>(offset), complete, count <= kLargestCached);
}

s64 cached_pread(ntfs_device *dev, void *buffer, s64 count, s64 offset) {
    Cache &c = cache();
    const int64_t size = ntfs_state().container->size;
    if (count <= 0 || count > kLargestCached || offset < 0 || offset > size - count) {
        return c.device.pread(dev, buffer, count, offset);
    }
    const s64 first = offset / kBlock;
    const s64 last = (offset + count - 1) / kBlock;
    // Only whole blocks are kept: a device whose size is not a multiple of
    // the block size reads its last part directly.
    if ((last + 1) * kBlock > size) {
        return c.device.pread(dev, buffer, count, offset);
    }
    auto *out = static_cast<uint8_t *>(buffer);
    if (!c.blocks.copy_out(out, static_cast<uint64_t>(count), static_cast<uint64_t>(offset))) {
        const s64 span = (last - first + 1) * kBlock;
        std::vector<uint8_t> blocks(static_cast<size_t>(span));
        const bool read = c.device.pread(dev, blocks.data(), span, first * kBlock) == span;
        for (s64 number = first; read && number <= last; ++number) {
            c.blocks.keep(static_cast<uint64_t>(number), blocks.data() + (number - first) * kBlock);
        }
        if (read) {
            std::memcpy(out, blocks.data() + (offset - first * kBlock), static_cast<size_t>(count));
        }
        explicit_bzero(blocks.data(), blocks.size());
        if (!read) {
            // The device's own answer to the request as asked, error and all.
            return c.device.pread(dev, buffer, count, offset);
        }
    }
    return count;
}

s64 cached_pwrite(ntfs_device *dev, const void *buffer, s64 count, s64 offset) {
    const s64 result = cache().device.pwrite(dev, buffer, count, offset);
    written(buffer, count, offset, result == count);
    return result;
}

s64 cached_write(ntfs_device *dev, const void *buffer, s64 count) {
    const s64 offset = ntfs_state().position;
    const s64 result = cache().device.write(dev, buffer, count);
    written(buffer, count, offset, result == count);
    return result;
}

}  // namespace

ntfs_device_operations *ntfs_cached_device_table() {
    Cache &c = cache();
    // Every volume starts with an empty cache: blocks of an earlier one
    // would be read as this one's.
    c.blocks.clear();
    c.device = *ntfs_device_table();
    c.table = c.device;
    c.table.pread = cached_pread;
    c.table.pwrite = cached_pwrite;
    c.table.write = cached_write;
    return &c.table;
}
