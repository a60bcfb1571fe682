// libext2fs's I/O manager for the served device, with a write-back cache of
// blocks up to 4096 bytes: metadata is served without a device round trip,
// and dirty blocks reach the device in offset order, merged into runs.
#include "ext_internal.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/device_io.h"
#include "platform/errors.h"
#include "platform/secret_memory.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSlotBytes = 4096;
constexpr uint32_t kRunBytes = 262144;
constexpr int kMaxCachedBlocks = 64;
// The slots' bytes are locked into RAM a MiB at a time, as the cache first
// reaches them, so that a process that keeps little holds little.
constexpr size_t kLockSlots = 256;
// Slots are found by the 4 KiB page of the device they start in.
constexpr int kBucketBits = 13;
constexpr size_t kBuckets = size_t{1} << kBucketBits;
static_assert(kBuckets >= 2 * kExtCacheBlocks);

// Links between slots are slot numbers plus one, 0 linking to none: the
// zero-filled mapping is an empty cache.
using Link = uint32_t;

struct Slot {
    uint64_t offset;
    uint32_t length;  // 0: the slot holds nothing
    uint8_t dirty;
    uint8_t listed;  // on the dirty list (it may have been written since)
    Link chain;      // the next slot of its bucket, or of the free list
    Link older;      // the order of use, for eviction
    Link newer;
};

// All memory is mapped once: nothing is allocated while serving. Slots
// below `reached` have been handed out since the last wipe; those holding
// nothing are on the free list. No two slots holding blocks overlap.
struct BlockCache {
    uint8_t data[kExtCacheBlocks][kSlotBytes];
    Slot slots[kExtCacheBlocks];
    Link buckets[kBuckets];
    uint32_t dirty[kExtCacheBlocks];  // slot numbers, each listed once
    size_t dirty_count;
    size_t used;     // slots holding a block
    size_t reached;  // slots handed out since the last wipe
    size_t locked;   // slots whose bytes were locked (kept across wipes)
    Link free;
    Link newest;
    Link oldest;
    uint8_t run[kRunBytes];
};

// The slots hold decrypted metadata: mapped once, kept out of core files and
// locked into RAM where the limit allows (a failed lock is not fatal). The
// mapping starts out zero-filled and takes memory only where it is used.
BlockCache &cache() {
    static BlockCache *instance = [] {
        void *memory = bv_secret_map(sizeof(BlockCache));
        if (memory == nullptr) {
            static BlockCache fallback{};
            return &fallback;
        }
        auto *made = new (memory) BlockCache;
        constexpr size_t kBookkeeping = sizeof(BlockCache) - offsetof(BlockCache, slots);
        (void)bv_secret_lock(made->slots, kBookkeeping);
        return made;
    }();
    return *instance;
}

Slot &slot_at(uint32_t index) {
    return cache().slots[index];
}

uint64_t page_of(uint64_t offset) {
    return offset / kSlotBytes;
}

size_t bucket_of(uint64_t page) {
    return static_cast<size_t>((page * 0x9e3779b97f4a7c15ull) >> (64 - kBucketBits));
}

bool overlaps(const Slot &slot, uint64_t offset, uint64_t length) {
    return slot.offset < offset + length && offset < slot.offset + slot.length;
}

// The slot holding exactly this range, or null.
Slot *find_exact(uint64_t offset, uint32_t length) {
    BlockCache &c = cache();
    for (Link link = c.buckets[bucket_of(page_of(offset))]; link != 0;) {
        Slot &slot = c.slots[link - 1];
        if (slot.offset == offset && slot.length == length) {
            return &slot;
        }
        link = slot.chain;
    }
    return nullptr;
}

uint32_t index_of(const Slot &slot) {
    return static_cast<uint32_t>(&slot - cache().slots);
}

uint8_t *bytes_of(const Slot &slot) {
    return cache().data[index_of(slot)];
}

// Calls `visit(slot)` for each slot holding bytes of the range; `visit` may
// remove the slot it is given.
template <typename Visit>
void each_overlap(uint64_t offset, uint64_t length, Visit visit) {
    BlockCache &c = cache();
    if (length == 0 || c.used == 0) {
        return;
    }
    // A slot that starts in the page before the range's may reach into it.
    const uint64_t first = page_of(offset) == 0 ? 0 : page_of(offset) - 1;
    const uint64_t last = page_of(offset + length - 1);
    if (last - first >= c.used) {
        for (size_t i = 0; i < c.reached; ++i) {
            Slot &slot = c.slots[i];
            if (slot.length != 0 && overlaps(slot, offset, length)) {
                visit(slot);
            }
        }
        return;
    }
    for (uint64_t page = first; page <= last; ++page) {
        for (Link link = c.buckets[bucket_of(page)]; link != 0;) {
            Slot &slot = c.slots[link - 1];
            link = slot.chain;
            // Other pages share the bucket: each slot is seen at its own.
            if (page_of(slot.offset) == page && overlaps(slot, offset, length)) {
                visit(slot);
            }
        }
    }
}

bool any_overlap(uint64_t offset, uint64_t length) {
    bool found = false;
    each_overlap(offset, length, [&](Slot &) { found = true; });
    return found;
}

void mark_dirty(Slot &slot) {
    slot.dirty = 1;
    if (slot.listed == 0) {
        BlockCache &c = cache();
        slot.listed = 1;
        c.dirty[c.dirty_count++] = index_of(slot);
    }
}

void unlink_use(Slot &slot) {
    BlockCache &c = cache();
    (slot.newer != 0 ? slot_at(slot.newer - 1).older : c.newest) = slot.older;
    (slot.older != 0 ? slot_at(slot.older - 1).newer : c.oldest) = slot.newer;
    slot.older = 0;
    slot.newer = 0;
}

void link_newest(Slot &slot) {
    BlockCache &c = cache();
    const Link self = index_of(slot) + 1;
    slot.older = c.newest;
    slot.newer = 0;
    (c.newest != 0 ? slot_at(c.newest - 1).newer : c.oldest) = self;
    c.newest = self;
}

void touch(Slot &slot) {
    if (cache().newest != index_of(slot) + 1) {
        unlink_use(slot);
        link_newest(slot);
    }
}

// The slot gives up its block, dirty or not: its bytes are wiped and it goes
// on the free list. A listed slot stays on the dirty list, as clean.
void remove_slot(Slot &slot) {
    BlockCache &c = cache();
    const Link self = index_of(slot) + 1;
    Link *at = &c.buckets[bucket_of(page_of(slot.offset))];
    while (*at != self) {
        at = &slot_at(*at - 1).chain;
    }
    *at = slot.chain;
    unlink_use(slot);
    std::memset(bytes_of(slot), 0, slot.length);
    slot.offset = 0;
    slot.length = 0;
    slot.dirty = 0;
    slot.chain = c.free;
    c.free = self;
    --c.used;
}

// Removes every slot overlapping the range, dirty or not.
void forget(uint64_t offset, uint64_t length) {
    each_overlap(offset, length, [](Slot &slot) { remove_slot(slot); });
}

// A write of `length` bytes at `offset` that bypasses the cache: every slot
// inside the range is removed, every slot that also holds bytes outside it
// takes the written bytes of its overlap.
void supersede(uint64_t offset, uint64_t length, const uint8_t *bytes) {
    each_overlap(offset, length, [&](Slot &slot) {
        if (slot.offset >= offset && slot.offset + slot.length <= offset + length) {
            remove_slot(slot);
            return;
        }
        uint64_t from = std::max(slot.offset, offset);
        uint64_t to = std::min(slot.offset + slot.length, offset + length);
        std::memcpy(bytes_of(slot) + (from - slot.offset), bytes + (from - offset), to - from);
    });
}

// A free slot, else the least recently used clean one; null when every slot
// is dirty (dirty data is never evicted).
Slot *take_slot() {
    BlockCache &c = cache();
    if (c.free == 0 && c.reached < kExtCacheBlocks) {
        if (c.reached == c.locked) {
            const size_t slots = std::min(kLockSlots, kExtCacheBlocks - c.locked);
            (void)bv_secret_lock(c.data[c.locked], slots * kSlotBytes);
            c.locked += slots;
        }
        return &c.slots[c.reached++];
    }
    if (c.free == 0) {
        for (Link link = c.oldest; link != 0; link = slot_at(link - 1).newer) {
            if (slot_at(link - 1).dirty == 0) {
                remove_slot(slot_at(link - 1));
                break;
            }
        }
    }
    if (c.free == 0) {
        return nullptr;
    }
    Slot &slot = slot_at(c.free - 1);
    c.free = slot.chain;
    slot.chain = 0;
    return &slot;
}

void store(Slot *slot, uint64_t offset, uint32_t length, const void *data, bool dirty) {
    BlockCache &c = cache();
    slot->offset = offset;
    slot->length = length;
    std::memcpy(bytes_of(*slot), data, length);
    slot->dirty = 0;
    if (dirty) {
        mark_dirty(*slot);
    }
    Link &head = c.buckets[bucket_of(page_of(offset))];
    slot->chain = head;
    head = index_of(*slot) + 1;
    link_newest(*slot);
    ++c.used;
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
            std::memcpy(buffer, bytes_of(*hit), length);
            touch(*hit);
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
            volume.damaged_read = true;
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
    auto *bytes = static_cast<uint8_t *>(buffer);
    each_overlap(offset, length, [&](const Slot &slot) {
        overlapped = true;
        uint64_t from = std::max(slot.offset, offset);
        uint64_t to = std::min(slot.offset + slot.length, offset + length);
        std::memcpy(bytes + (from - offset), bytes_of(slot) + (from - slot.offset), to - from);
    });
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
                if (std::memcmp(bytes_of(*same), data, block_bytes) != 0) {
                    std::memcpy(bytes_of(*same), data, block_bytes);
                    mark_dirty(*same);
                }
                touch(*same);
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
    // The list keeps the slots made dirty since the last drain, some of
    // them clean again since (removed, or written by an earlier drain).
    size_t dirty_count = 0;
    for (size_t k = 0; k < c.dirty_count; ++k) {
        Slot &slot = c.slots[c.dirty[k]];
        if (slot.dirty != 0) {
            c.dirty[dirty_count++] = c.dirty[k];
        } else {
            slot.listed = 0;
        }
    }
    c.dirty_count = dirty_count;
    if (dirty_count == 0) {
        return 0;
    }
    std::sort(c.dirty, c.dirty + dirty_count,
              [&c](uint32_t a, uint32_t b) { return c.slots[a].offset < c.slots[b].offset; });
    ExtVolume &volume = ext_volume();
    bv_device *device = volume.container;
    uint32_t longest = 0;
    errcode_t failure = 0;
    size_t next = 0;
    while (next < dirty_count && failure == 0) {
        uint64_t start = c.slots[c.dirty[next]].offset;
        uint32_t length = 0;
        // The first slot always starts a run; the next joins while it begins
        // where the run ends and the run stays within its buffer.
        do {
            Slot &slot = c.slots[c.dirty[next]];
            std::memcpy(c.run + length, bytes_of(slot), slot.length);
            length += slot.length;
            slot.dirty = 0;
            slot.listed = 0;
            ++next;
        } while (next < dirty_count && c.slots[c.dirty[next]].offset == start + length &&
                 length + c.slots[c.dirty[next]].length <= kRunBytes);
        longest = std::max(longest, length);
        int64_t result = device->read_only ? -XQM_EROFS : write_run(start, length);
        if (result != static_cast<int64_t>(length)) {
            failure = ext_set_write_error(result < 0 ? static_cast<int>(-result) : XQM_EIO);
        }
    }
    // The slots of runs not written stay dirty, and listed.
    std::memmove(c.dirty, c.dirty + next, (dirty_count - next) * sizeof(c.dirty[0]));
    c.dirty_count = dirty_count - next;
    std::memset(c.run, 0, longest);
    return failure != 0 ? failure : static_cast<errcode_t>(ext_write_error());
}

void ext_cache_wipe() {
    BlockCache &c = cache();
    std::memset(c.data, 0, c.reached * kSlotBytes);
    std::memset(c.slots, 0, c.reached * sizeof(Slot));
    std::memset(c.buckets, 0, sizeof c.buckets);
    c.dirty_count = 0;
    c.used = 0;
    c.reached = 0;
    c.free = 0;
    c.newest = 0;
    c.oldest = 0;
}
