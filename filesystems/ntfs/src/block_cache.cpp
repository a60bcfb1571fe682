// A write-through cache of the device's 4 KiB blocks under libntfs-3g, which
// keeps no buffer cache of its own: every path it resolves reads the same MFT
// records and index blocks from the device again, a bridge request each.
// Writes go to the device first, exactly as before, and only then into the
// cached copies, so the device never holds less than it would without the
// cache; this process is the volume's only writer.
#include "ntfs_internal.h"

#include <string.h>
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

constexpr s64 kBlock = 4096;
// 32 MiB: the MFT records and index blocks of a large tree.
constexpr size_t kCapacity = 8192;
// Larger reads are file data, read once: they pass by.
constexpr s64 kLargestCached = 4 * kBlock;

// A cached block holds the volume's plaintext: it is wiped when dropped.
struct Block {
    s64 number;
    std::unique_ptr<uint8_t[]> bytes;
    Block(s64 at, std::unique_ptr<uint8_t[]> copy) : number(at), bytes(std::move(copy)) {}
    Block(Block &&) = default;
    Block &operator=(Block &&) = default;
    ~Block() {
        if (bytes) {
            explicit_bzero(bytes.get(), kBlock);
        }
    }
};

// Single-threaded like everything under FUSE's loop here.
struct Cache {
    std::list<Block> recent;  // most recently used first
    std::unordered_map<s64, std::list<Block>::iterator> blocks;
    ntfs_device_operations device{};  // the device's own operations
    ntfs_device_operations table{};   // what libntfs-3g is given
};

Cache &cache() {
    static Cache instance;
    return instance;
}

uint8_t *find(s64 number) {
    Cache &c = cache();
    auto it = c.blocks.find(number);
    if (it == c.blocks.end()) {
        return nullptr;
    }
    c.recent.splice(c.recent.begin(), c.recent, it->second);
    return it->second->bytes.get();
}

void keep(s64 number, const uint8_t *bytes) {
    Cache &c = cache();
    if (uint8_t *cached = find(number)) {
        std::memcpy(cached, bytes, kBlock);
        return;
    }
    if (c.blocks.size() >= kCapacity) {
        c.blocks.erase(c.recent.back().number);
        c.recent.pop_back();
    }
    c.recent.push_front(Block{number, std::make_unique<uint8_t[]>(kBlock)});
    std::memcpy(c.recent.front().bytes.get(), bytes, kBlock);
    c.blocks[number] = c.recent.begin();
}

void forget(s64 number) {
    Cache &c = cache();
    auto it = c.blocks.find(number);
    if (it != c.blocks.end()) {
        c.recent.erase(it->second);
        c.blocks.erase(it);
    }
}

// After a device write of [offset, offset + count): the cached blocks it
// touched take its bytes when it completed, and are dropped when it did not
// (what the device holds there is then unknown). A write of metadata's size
// also keeps the whole blocks it wrote that were not cached: libntfs-3g
// writes new MFT records and index blocks whole and reads them back soon
// after, which would otherwise send the held writes ahead of a device read.
void written(const void *buffer, s64 count, s64 offset, bool complete) {
    if (count <= 0 || offset < 0) {
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    for (s64 number = offset / kBlock; number <= (offset + count - 1) / kBlock; ++number) {
        if (!complete) {
            forget(number);
            continue;
        }
        uint8_t *cached = find(number);
        if (cached == nullptr) {
            const bool whole = number * kBlock >= offset && (number + 1) * kBlock <= offset + count;
            if (whole && count <= kLargestCached) {
                keep(number, bytes + (number * kBlock - offset));
            }
            continue;
        }
        const s64 start = std::max(offset, number * kBlock);
        const s64 end = std::min(offset + count, (number + 1) * kBlock);
        std::memcpy(cached + (start - number * kBlock), bytes + (start - offset),
                    static_cast<size_t>(end - start));
    }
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
    bool all = true;
    for (s64 number = first; number <= last && all; ++number) {
        all = find(number) != nullptr;
    }
    if (!all) {
        const s64 span = (last - first + 1) * kBlock;
        std::vector<uint8_t> blocks(static_cast<size_t>(span));
        const bool read = c.device.pread(dev, blocks.data(), span, first * kBlock) == span;
        for (s64 number = first; read && number <= last; ++number) {
            keep(number, blocks.data() + (number - first) * kBlock);
        }
        explicit_bzero(blocks.data(), blocks.size());
        if (!read) {
            // The device's own answer to the request as asked, error and all.
            return c.device.pread(dev, buffer, count, offset);
        }
    }
    for (s64 number = first; number <= last; ++number) {
        const s64 start = std::max(offset, number * kBlock);
        const s64 end = std::min(offset + count, (number + 1) * kBlock);
        std::memcpy(out + (start - offset), find(number) + (start - number * kBlock),
                    static_cast<size_t>(end - start));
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
    c.recent.clear();
    c.device = *ntfs_device_table();
    c.table = c.device;
    c.table.pread = cached_pread;
    c.table.pwrite = cached_pwrite;
    c.table.write = cached_write;
    return &c.table;
}
