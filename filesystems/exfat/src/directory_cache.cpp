// A write-through cache of the device's 4 KiB blocks that hold directory
// entries. libexfat keeps no copy of the entries it has read: it reads a
// file's entries back from the device before every update of them (each
// flush of a node: a bridge request per change), and it reads a directory it
// has not cached one 32-byte entry at a time. Here directory reads take whole
// blocks and keep them; every device write of this process passes through
// written(), which updates the cached copies once the device has taken it,
// so a cached block always holds what the device holds. This process is the
// volume's only writer.
#include "exfat_internal.h"

#include <string.h>
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t kBlock = 4096;
// 16 MiB: the directories of a large tree.
constexpr size_t kCapacity = 4096;
// Entry sets are at most 19 entries of 32 bytes: a larger read is a
// directory read whole, which passes by.
constexpr uint64_t kLargestCached = 4 * kBlock;

// A cached block holds the volume's plaintext: it is wiped when dropped.
struct Block {
    uint64_t number;
    std::unique_ptr<uint8_t[]> bytes;
    Block(uint64_t at, std::unique_ptr<uint8_t[]> copy) : number(at), bytes(std::move(copy)) {}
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
    std::unordered_map<uint64_t, std::list<Block>::iterator> blocks;
};

Cache &cache() {
    static Cache instance;
    return instance;
}

uint8_t *find(uint64_t number) {
    Cache &c = cache();
    auto it = c.blocks.find(number);
    if (it == c.blocks.end()) {
        return nullptr;
    }
    c.recent.splice(c.recent.begin(), c.recent, it->second);
    return it->second->bytes.get();
}

void keep(uint64_t number, const uint8_t *bytes) {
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

void forget(uint64_t number) {
    Cache &c = cache();
    auto it = c.blocks.find(number);
    if (it != c.blocks.end()) {
        c.recent.erase(it->second);
        c.blocks.erase(it);
    }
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
        while (missing <= last && find(missing) == nullptr) {
            ++missing;
        }
        if (missing > number) {
            std::vector<uint8_t> blocks((missing - number) * kBlock);
            if (exfat_pread(dev, blocks.data(), blocks.size(),
                            static_cast<off_t>(number * kBlock)) < 0) {
                explicit_bzero(blocks.data(), blocks.size());
                return -1;
            }
            for (uint64_t at = number; at < missing; ++at) {
                keep(at, blocks.data() + (at - number) * kBlock);
            }
            explicit_bzero(blocks.data(), blocks.size());
        }
        for (; number <= last; ++number) {
            const uint8_t *cached = find(number);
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
    if (size == 0 || offset < 0) {
        return;
    }
    const auto start = static_cast<uint64_t>(offset);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    Cache &c = cache();
    if (c.blocks.empty()) {
        return;
    }
    for (uint64_t number = start / kBlock; number <= (start + size - 1) / kBlock; ++number) {
        if (!complete) {
            forget(number);
            continue;
        }
        auto it = c.blocks.find(number);
        if (it == c.blocks.end()) {
            continue;
        }
        uint8_t *cached = it->second->bytes.get();
        const uint64_t from = std::max(start, number * kBlock);
        const uint64_t to = std::min(start + size, (number + 1) * kBlock);
        std::memcpy(cached + (from - number * kBlock), bytes + (from - start), to - from);
    }
}

void exfat_directory_cache_clear() {
    Cache &c = cache();
    c.blocks.clear();
    c.recent.clear();
}
