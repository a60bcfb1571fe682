// libext2fs's I/O manager for the served device, with a small write-back
// cache of blocks up to 4096 bytes: metadata is served without a device round
// trip, and dirty blocks reach the device in offset order, merged into runs.
#include "ext_internal.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/device_io.h"
#include "platform/errors.h"
#include "platform/secret_memory.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSlotBytes = 4096;
constexpr size_t kSlotCount = 256;
constexpr uint32_t kRunBytes = 262144;
constexpr int kMaxCachedBlocks = 64;

struct Slot {
    uint64_t offset;
    uint64_t stamp;
    uint32_t length;
    uint8_t dirty;
    uint8_t data[kSlotBytes];
};

// All memory is static: nothing is allocated while serving. Slots 0 to
// `count` - 1 are used; no two used slots overlap.
struct BlockCache {
    std::array<Slot, kSlotCount> blocks;
    size_t count = 0;
    uint64_t age = 0;
    uint8_t run[kRunBytes];
};

// The slots hold decrypted metadata: mapped once, kept out of core files and
// locked into RAM where the limit allows (a failed lock is not fatal).
BlockCache &cache() {
    static BlockCache *instance = [] {
        void *memory = bv_secret_map(sizeof(BlockCache));
        if (memory == nullptr) {
            static BlockCache fallback{};
            return &fallback;
        }
        (void)bv_secret_lock(memory, sizeof(BlockCache));
        return new (memory) BlockCache{};
    }();
    return *instance;
}

bool overlaps(const Slot &slot, uint64_t offset, uint64_t length) {
    return slot.offset < offset + length && offset < slot.offset + slot.length;
}

Slot *find_exact(uint64_t offset, uint32_t length) {
    BlockCache &c = cache();
    for (size_t i = 0; i < c.count; ++i) {
        if (c.blocks[i].offset == offset && c.blocks[i].length == length) {
            return &c.blocks[i];
        }
    }
    return nullptr;
}

bool any_overlap(uint64_t offset, uint64_t length) {
    BlockCache &c = cache();
    for (size_t i = 0; i < c.count; ++i) {
        if (overlaps(c.blocks[i], offset, length)) {
            return true;
        }
    }
    return false;
}

// The last used slot moves into the removed one's place.
void remove_slot(size_t index) {
    BlockCache &c = cache();
    --c.count;
    if (index != c.count) {
        c.blocks[index] = c.blocks[c.count];
    }
    std::memset(&c.blocks[c.count], 0, sizeof(Slot));
}

// Removes every used slot overlapping the range, dirty or not.
void forget(uint64_t offset, uint64_t length) {
    BlockCache &c = cache();
    for (size_t i = 0; i < c.count;) {
        if (overlaps(c.blocks[i], offset, length)) {
            remove_slot(i);  // the slot now at `i` is checked next
        } else {
            ++i;
        }
    }
}

// A write of `length` bytes at `offset` that bypasses the cache: every used
// slot inside the range is removed, every slot that also holds bytes outside
// it takes the written bytes of its overlap.
void supersede(uint64_t offset, uint64_t length, const uint8_t *bytes) {
    BlockCache &c = cache();
    for (size_t i = 0; i < c.count;) {
        Slot &slot = c.blocks[i];
        if (!overlaps(slot, offset, length)) {
            ++i;
            continue;
        }
        if (slot.offset >= offset && slot.offset + slot.length <= offset + length) {
            remove_slot(i);  // the slot now at `i` is checked next
            continue;
        }
        uint64_t from = std::max(slot.offset, offset);
        uint64_t to = std::min(slot.offset + slot.length, offset + length);
        std::memcpy(slot.data + (from - slot.offset), bytes + (from - offset), to - from);
        ++i;
    }
}

// A free slot, else the least recently used clean one; null when every slot
// is dirty (dirty data is never evicted).
Slot *take_slot() {
    BlockCache &c = cache();
    if (c.count < kSlotCount) {
        return &c.blocks[c.count++];
    }
    Slot *oldest = nullptr;
    for (Slot &slot : c.blocks) {
        if (!slot.dirty && (oldest == nullptr || slot.stamp < oldest->stamp)) {
            oldest = &slot;
        }
    }
    return oldest;
}

void store(Slot *slot, uint64_t offset, uint32_t length, const void *data, bool dirty) {
    slot->offset = offset;
    slot->length = length;
    std::memcpy(slot->data, data, length);
    slot->dirty = dirty ? 1 : 0;
    slot->stamp = ++cache().age;
}

bool read_only() {
    return ext_volume().container->read_only != 0;
}

// The byte range of a libext2fs request: a positive count is blocks, a
// negative one bytes. False when it overflows or leaves the device.
bool request_range(io_channel channel, unsigned long long block, int count, uint64_t *offset,
                   uint64_t *length) {
    auto block_size = static_cast<uint64_t>(channel->block_size);
    uint64_t bytes = count < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                               : static_cast<uint64_t>(count) * block_size;
    if (block != 0 && block > UINT64_MAX / block_size) {
        return false;
    }
    uint64_t start = block * block_size;
    auto size = static_cast<uint64_t>(ext_volume().container->size);
    if (bytes > 2147483647u || start > size || size - start < bytes) {
        return false;
    }
    *offset = start;
    *length = bytes;
    return true;
}

// Writes one assembled run; the result as the device gave it, with the
// bounds of the bridge's write.
int64_t write_run(uint64_t offset, uint32_t length) {
    ExtVolume &volume = ext_volume();
    volume.unflushed = true;
    return bv_device_write(volume.container, cache().run, length, offset);
}

errcode_t open_io(const char *name, int flags, io_channel *channel) {
    if ((flags & IO_FLAG_RW) != 0 && read_only()) {
        return XQM_EROFS;
    }
    auto *created = static_cast<io_channel>(std::calloc(1, sizeof(struct_io_channel)));
    char *copy = strdup(name != nullptr ? name : "");
    if (created == nullptr || copy == nullptr) {
        std::free(created);
        std::free(copy);
        return XQM_ENOMEM;
    }
    created->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    created->manager = ext_io_manager();
    created->name = copy;
    created->block_size = 1024;
    created->refcount = 1;
    *channel = created;
    return 0;
}

errcode_t close_io(io_channel channel) {
    if (--channel->refcount > 0) {
        return 0;
    }
    std::free(channel->name);
    std::free(channel);
    return 0;
}

errcode_t block_size(io_channel channel, int size) {
    if (size <= 0) {
        return XQM_EINVAL;
    }
    channel->block_size = size;
    return 0;
}

errcode_t read64(io_channel channel, unsigned long long block, int count, void *buffer) {
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!request_range(channel, block, count, &offset, &length)) {
        return XQM_EIO;
    }
    if (length <= kSlotBytes) {
        if (Slot *hit = find_exact(offset, static_cast<uint32_t>(length))) {
            std::memcpy(buffer, hit->data, length);
            hit->stamp = ++cache().age;
            xqm_activity_reading(0, 1);
            return 0;
        }
    }
    ExtVolume &volume = ext_volume();
    int64_t result = bv_device_read(volume.container, buffer, length, offset);
    if (result < 0 || static_cast<uint64_t>(result) < length) {
        // Damaged data fails this read alone. Any other read failure during
        // a writable mount may hide a device that is failing: nothing more
        // is written to it.
        if (bv_read_found_damage(result)) {
            return XQM_EIO;
        }
        xqm_activity_error(XQM_EIO);
        if (read_only() || volume.write_started == 0) {
            return XQM_EIO;
        }
        return ext_set_write_error(XQM_EIO);
    }
    // The cache holds the newest data: dirty blocks win over the device's.
    bool overlapped = false;
    BlockCache &c = cache();
    auto *bytes = static_cast<uint8_t *>(buffer);
    for (size_t i = 0; i < c.count; ++i) {
        const Slot &slot = c.blocks[i];
        if (!overlaps(slot, offset, length)) {
            continue;
        }
        overlapped = true;
        uint64_t from = std::max(slot.offset, offset);
        uint64_t to = std::min(slot.offset + slot.length, offset + length);
        std::memcpy(bytes + (from - offset), slot.data + (from - slot.offset), to - from);
    }
    if (length > 0 && length <= kSlotBytes && !overlapped) {
        if (Slot *slot = take_slot()) {
            store(slot, offset, static_cast<uint32_t>(length), buffer, false);
        }
    }
    return 0;
}

errcode_t write64(io_channel channel, unsigned long long block, int count, const void *buffer) {
    ExtVolume &volume = ext_volume();
    if (read_only()) {
        return XQM_EROFS;
    }
    if (ext_write_error() != 0) {
        return ext_write_error();
    }
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!request_range(channel, block, count, &offset, &length)) {
        return ext_set_write_error(XQM_EIO);
    }
    auto block_bytes = static_cast<uint32_t>(channel->block_size);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (count >= 1 && count <= kMaxCachedBlocks && block_bytes <= kSlotBytes) {
        for (int i = 0; i < count; ++i) {
            uint64_t at = offset + static_cast<uint64_t>(i) * block_bytes;
            const uint8_t *data = bytes + static_cast<size_t>(i) * block_bytes;
            if (Slot *same = find_exact(at, block_bytes)) {
                // Rewriting identical content does not dirty the block.
                if (std::memcmp(same->data, data, block_bytes) != 0) {
                    std::memcpy(same->data, data, block_bytes);
                    same->dirty = 1;
                }
                same->stamp = ++cache().age;
                continue;
            }
            if (any_overlap(at, block_bytes)) {
                errcode_t drained = ext_cache_drain();
                forget(at, block_bytes);
                if (drained != 0) {
                    return drained;
                }
            }
            Slot *slot = take_slot();
            if (slot == nullptr) {
                errcode_t drained = ext_cache_drain();
                if (drained != 0) {
                    return drained;
                }
                slot = take_slot();
                if (slot == nullptr) {
                    return XQM_ENOBUFS;
                }
            }
            store(slot, at, block_bytes, data, true);
        }
        return 0;
    }
    // Large transfers skip the cache and go out ahead of the dirty blocks it
    // holds: those are metadata that may already refer to the blocks written
    // now (a file's new extents), and have to reach the device after them.
    // Slots inside the range are stale; slots reaching past it take the new
    // bytes of their overlap and keep their own state.
    supersede(offset, length, bytes);
    volume.unflushed = true;
    int64_t result = bv_device_write(volume.container, buffer, length, offset);
    if (result == static_cast<int64_t>(length)) {
        return 0;
    }
    // What the device holds for the range is unknown now: reads go to it.
    forget(offset, length);
    return ext_set_write_error(result < 0 ? static_cast<int>(-result) : XQM_EIO);
}

errcode_t read32(io_channel channel, unsigned long block, int count, void *buffer) {
    return read64(channel, block, count, buffer);
}

errcode_t write32(io_channel channel, unsigned long block, int count, const void *buffer) {
    return write64(channel, block, count, buffer);
}

errcode_t flush_io(io_channel) {
    if (read_only()) {
        return 0;
    }
    errcode_t drained = ext_cache_drain();
    if (drained != 0) {
        return drained;
    }
    if (ext_write_error() != 0) {
        return ext_write_error();
    }
    int flushed = ext_flush_device();
    if (flushed != 0) {
        return ext_set_write_error(flushed < 0 ? -flushed : flushed);
    }
    return 0;
}

struct_io_manager manager_record = {
    .magic = EXT2_ET_MAGIC_IO_MANAGER,
    .name = "Quorlin",
    .open = open_io,
    .close = close_io,
    .set_blksize = block_size,
    .read_blk = read32,
    .write_blk = write32,
    .flush = flush_io,
    .write_byte = nullptr,
    .set_option = nullptr,
    .get_stats = nullptr,
    .read_blk64 = read64,
    .write_blk64 = write64,
    .discard = nullptr,
    .cache_readahead = nullptr,
    .zeroout = nullptr,
    .reserved = {},
};

}  // namespace

io_manager ext_io_manager() {
    return &manager_record;
}

errcode_t ext_cache_drain() {
    BlockCache &c = cache();
    std::array<Slot *, kSlotCount> dirty{};
    size_t dirty_count = 0;
    for (size_t i = 0; i < c.count; ++i) {
        if (c.blocks[i].dirty) {
            dirty[dirty_count++] = &c.blocks[i];
        }
    }
    if (dirty_count == 0) {
        return 0;
    }
    std::sort(dirty.begin(), dirty.begin() + static_cast<std::ptrdiff_t>(dirty_count),
              [](const Slot *a, const Slot *b) { return a->offset < b->offset; });
    ExtVolume &volume = ext_volume();
    bv_device *device = volume.container;
    uint32_t longest = 0;
    errcode_t failure = 0;
    for (size_t next = 0; next < dirty_count && failure == 0;) {
        uint64_t start = dirty[next]->offset;
        uint32_t length = 0;
        // The first slot always starts a run; the next joins while it begins
        // where the run ends and the run stays within its buffer.
        do {
            Slot *slot = dirty[next];
            std::memcpy(c.run + length, slot->data, slot->length);
            length += slot->length;
            slot->dirty = 0;
            ++next;
        } while (next < dirty_count && dirty[next]->offset == start + length &&
                 length + dirty[next]->length <= kRunBytes);
        longest = std::max(longest, length);
        int64_t result = device->read_only ? -XQM_EROFS : write_run(start, length);
        if (result != static_cast<int64_t>(length)) {
            failure = ext_set_write_error(result < 0 ? static_cast<int>(-result) : XQM_EIO);
        }
    }
    std::memset(c.run, 0, longest);
    return failure != 0 ? failure : static_cast<errcode_t>(ext_write_error());
}

void ext_cache_wipe() {
    BlockCache &c = cache();
    for (size_t i = 0; i < c.count; ++i) {
        std::memset(&c.blocks[i], 0, sizeof(Slot));
    }
    c.count = 0;
    c.age = 0;
}
