// File data of the ext layer: reads and writes of a regular file's blocks in
// runs of consecutive blocks, with the file's block map walked once per
// request instead of once per block.
#include "ext_file_data.h"
#include "ext_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The most blocks one device request of a file asks for. A run never crosses
// a multiple of it on the device, so large transfers reach the store in
// pieces aligned to its chunks (at most 64 KiB, a divisor of the run's bytes
// for every block size ext4 uses here).
constexpr blk64_t kRunBlocks = 256;

// `count` blocks of a file from logical block `logical`, stored from
// physical block `physical`.
struct Stretch {
    blk64_t logical;
    blk64_t physical;
    blk64_t count;
    bool unwritten;  // allocated but never written: reads as zeros
};

void add_stretch(std::vector<Stretch> *map, blk64_t logical, blk64_t physical, blk64_t count,
                 bool unwritten = false) {
    if (!map->empty()) {
        Stretch &last = map->back();
        if (last.logical + last.count == logical && last.physical + last.count == physical &&
            last.unwritten == unwritten) {
            last.count += count;
            return;
        }
    }
    map->push_back({logical, physical, count, unwritten});
}

// Where a file's extents lie around a looked-up range.
struct Surroundings {
    bool before = false;  // an extent starts before the range
    bool after = false;   // an extent starts after it
};

// The stored blocks of logical blocks [first, last] of a file, in order,
// looked up once for the whole range: libext2fs's per-block lookup re-reads
// and re-verifies the extent block for every block. Holes are left out.
errcode_t map_blocks(ext2_filsys fs, ext2_ino_t ino, ext2_inode *inode, blk64_t first, blk64_t last,
                     std::vector<Stretch> *map, Surroundings *around = nullptr) {
    Surroundings ignored;
    Surroundings &seen = around != nullptr ? *around : ignored;
    if ((inode->i_flags & EXT4_EXTENTS_FL) == 0) {
        // Block-mapped files (ext2 and ext3 volumes) carry no checksums on
        // their indirect blocks: one lookup per block is cheap.
        std::vector<char> scratch(3 * fs->blocksize);
        for (blk64_t logical = first; logical <= last; ++logical) {
            blk64_t mapped = 0;
            errcode_t error =
                ext2fs_bmap2(fs, ino, inode, scratch.data(), 0, logical, nullptr, &mapped);
            if (error != 0)
                return error;
            if (mapped != 0)
                add_stretch(map, logical, mapped, 1);
        }
        return 0;
    }
    ext2_extent_handle_t handle = nullptr;
    errcode_t error = ext2fs_extent_open2(fs, ino, inode, &handle);
    if (error != 0)
        return error;
    // A walk in order from the root, leaf by leaf. (Starting at the leaf that
    // holds `first` would be shorter, but stepping on from a leaf reached that
    // way can lead back into the same leaf.)
    ext2fs_extent extent{};
    error = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
    while (error == 0) {
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0) {
            if (extent.e_lblk > last) {
                seen.after = true;
                break;
            }
            seen.before = seen.before || extent.e_lblk < first;
            const blk64_t end = extent.e_lblk + extent.e_len;
            if (end > first) {
                const blk64_t from = std::max<blk64_t>(extent.e_lblk, first);
                const blk64_t to = std::min<blk64_t>(end, last + 1);
                add_stretch(map, from, extent.e_pblk + (from - extent.e_lblk), to - from,
                            (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0);
            }
        }
        error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
    }
    // The walk ends past the last extent; an empty tree has none at all.
    if (error == EXT2_ET_EXTENT_NO_NEXT)
        error = 0;
    ext2fs_extent_free(handle);
    return error;
}

// A block of file data on its way between the device and a caller: wiped
// before it is released, as every other buffer of decrypted bytes.
struct WipedBlock {
    std::vector<char> bytes;
    WipedBlock() = default;
    WipedBlock(const WipedBlock &) = delete;
    WipedBlock &operator=(const WipedBlock &) = delete;
    ~WipedBlock() {
        if (!bytes.empty()) {
            explicit_bzero(bytes.data(), bytes.size());
        }
    }
    void resize(size_t size) { bytes.resize(size); }
    char *data() { return bytes.data(); }
};

// Reads [offset, offset + length) of a file from its blocks, a run of
// consecutive blocks with one device request: libext2fs's own file reads ask
// for one block at a time, each a round trip to the worker. Holes and
// unwritten extents read as zeros, as they do there. `length` ends at the
// file's end.
errcode_t read_blocks(ext2_ino_t ino, ext2_inode *inode, char *out, uint64_t offset,
                      uint64_t length) {
    ext2_filsys fs = ext_volume().filesystem;
    const uint64_t block_size = fs->blocksize;
    const blk64_t last = (offset + length - 1) / block_size;
    std::vector<Stretch> map;
    errcode_t error = map_blocks(fs, ino, inode, offset / block_size, last, &map);
    if (error != 0)
        return error;
    // A block cut by either end of the range, made when one is read: a read
    // of whole blocks (every aligned read) allocates nothing for it.
    WipedBlock scratch;
    // The pending run: `count` blocks from logical `first`, physical `physical`.
    blk64_t first = 0, physical = 0, count = 0;
    // The part of block `logical` inside the range: from `from`, or zeros.
    auto copy_out = [&](blk64_t logical, const char *from) {
        const uint64_t start = std::max<uint64_t>(logical * block_size, offset);
        const uint64_t end = std::min<uint64_t>((logical + 1) * block_size, offset + length);
        if (from != nullptr) {
            std::memcpy(out + (start - offset), from + (start - logical * block_size), end - start);
        } else {
            std::memset(out + (start - offset), 0, end - start);
        }
    };
    // Whole blocks inside the range go straight into `out`; a block cut by
    // either end of the range goes through `scratch`.
    auto read_run = [&]() -> errcode_t {
        blk64_t logical = first, at = physical, left = count;
        count = 0;
        while (left > 0) {
            const bool cut =
                logical * block_size < offset || (logical + 1) * block_size > offset + length;
            blk64_t blocks = 1;
            if (!cut) {
                while (blocks < left && (logical + blocks + 1) * block_size <= offset + length)
                    ++blocks;
            }
            if (cut)
                scratch.resize(block_size);
            char *target = cut ? scratch.data() : out + (logical * block_size - offset);
            errcode_t failed = io_channel_read_blk64(fs->io, at, static_cast<int>(blocks), target);
            if (failed != 0)
                return failed;
            if (cut)
                copy_out(logical, scratch.data());
            logical += blocks;
            at += blocks;
            left -= blocks;
        }
        return 0;
    };
    size_t next = 0;  // the first stretch that does not end before `logical`
    for (blk64_t logical = offset / block_size; logical <= last; ++logical) {
        while (next < map.size() && map[next].logical + map[next].count <= logical)
            ++next;
        const bool stored =
            next < map.size() && map[next].logical <= logical && !map[next].unwritten;
        if (!stored) {
            error = read_run();
            if (error != 0)
                return error;
            copy_out(logical, nullptr);
            continue;
        }
        const blk64_t mapped = map[next].physical + (logical - map[next].logical);
        if (count > 0 && mapped == physical + count && mapped % kRunBlocks != 0) {
            ++count;
            continue;
        }
        error = read_run();
        if (error != 0)
            return error;
        first = logical;
        physical = mapped;
        count = 1;
    }
    return read_run();
}

// Joins the extent that starts at logical block `start` to the one before it
// when they continue each other on the device: allocating a hole adds an
// extent of its own, and a file grown by many small writes would otherwise
// carry one extent per write.
errcode_t join_previous(ext2_filsys fs, ext2_ino_t ino, ext2_inode *inode, blk64_t start) {
    ext2_extent_handle_t handle = nullptr;
    errcode_t error = ext2fs_extent_open2(fs, ino, inode, &handle);
    if (error != 0)
        return error;
    ext2fs_extent current{};
    ext2fs_extent previous{};
    if (ext2fs_extent_goto(handle, start) == 0 &&
        ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &current) == 0 && current.e_lblk == start &&
        ext2fs_extent_get(handle, EXT2_EXTENT_PREV_LEAF, &previous) == 0 &&
        ((previous.e_flags | current.e_flags) & EXT2_EXTENT_FLAGS_UNINIT) == 0 &&
        previous.e_lblk + previous.e_len == current.e_lblk &&
        previous.e_pblk + previous.e_len == current.e_pblk &&
        previous.e_len + current.e_len <= EXT_INIT_MAX_LEN) {
        previous.e_len += current.e_len;
        error = ext2fs_extent_replace(handle, 0, &previous);
        if (error == 0)
            error = ext2fs_extent_fix_parents(handle);
        if (error == 0)
            error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &current);
        if (error == 0)
            error = ext2fs_extent_delete(handle, 0);
        if (error == 0)
            error = ext2fs_extent_fix_parents(handle);
    }
    ext2fs_extent_free(handle);
    return error;
}

// The store below keeps the device in chunks of up to 64 KiB.
constexpr uint64_t kChunkBytes = 65536;

// Large writes place new blocks so that a file's blocks keep the offsets of
// its bytes within the store's chunks (64 KiB) and within the runs of device
// requests (kRunBlocks): where libext2fs takes the first free block, a file
// starts anywhere inside a chunk, and so does every later write of it, which
// then reaches the store as a run ending inside a chunk (read back and
// stored twice) and a remainder held for the commit. Smaller writes are
// packed as libext2fs places them.
// Every aligned start leaves the free blocks before it to later files; on a
// volume with little room left those gaps would only cut its last files into
// more pieces (and libext2fs may need a block for the extents of a file just
// when there is none), so placement is libext2fs's own there.
blk64_t placement_alignment(ext2_filsys fs, blk64_t count) {
    const blk64_t chunk = std::max<blk64_t>(kChunkBytes / fs->blocksize, 1);
    const blk64_t align = count >= kRunBlocks ? kRunBlocks : count >= chunk ? chunk : 1;
    const blk64_t room = std::max<blk64_t>(64 * align, ext2fs_blocks_count(fs->super) / 4);
    return ext2fs_free_blocks_count(fs->super) >= room ? align : 1;
}

// The first block at or after `from` (and before `end`, the volume's end
// when 0) that is `residue` modulo `align` and starts `length` free blocks,
// looked for `ranges` free ranges ahead at most; ~0 without one.
blk64_t aligned_free(ext2_filsys fs, blk64_t from, blk64_t align, blk64_t residue, blk64_t length,
                     int ranges = 64, blk64_t end = 0) {
    if (end == 0 || end > ext2fs_blocks_count(fs->super))
        end = ext2fs_blocks_count(fs->super);
    blk64_t at = from;
    for (int tries = 0; tries < ranges; ++tries) {
        blk64_t free_block = 0;
        if (at >= end ||
            ext2fs_find_first_zero_block_bitmap2(fs->block_map, at, end - 1, &free_block) != 0)
            return ~0ULL;
        at = free_block + (residue + align - free_block % align) % align;
        if (at < fs->super->s_first_data_block || at >= end || end - at < length)
            return ~0ULL;
        blk64_t used = 0;
        const errcode_t found =
            ext2fs_find_first_set_block_bitmap2(fs->block_map, at, at + length - 1, &used);
        if (found == ENOENT)
            return at;  // nothing in use in the range
        if (found != 0)
            return ~0ULL;
        at = used + 1;
    }
    return ~0ULL;
}

// One allocation of holes by libext2fs's fallocate, reached through the
// volume's private data while it runs: the placement alignment, and the last
// range of blocks its range allocator handed out. The fallocate counts each
// such range as used (bitmap and the inode's block count) before it enters
// the extent that maps it, and leaves it counted when the entry fails (a full
// extent node to split and no block left for the new node): those blocks
// would then belong to no file. (libext2fs's range statistics callback cannot
// say which: 1.47.0 passes it the block past the range and a count of 0.)
struct HoleAllocation {
    blk64_t align = 1;
    // The free run a new stretch of the file is placed in when one is near
    // (see long_run); 1 where placement is left as it is.
    blk64_t wanted = 1;
    blk64_t handed_out = 0;  // first block
    blk64_t handed_out_count = 0;
};

// How many free ranges a look for a long run passes at most, each way: on
// a volume cut into small pieces the look ends in milliseconds, and the
// range is then placed as libext2fs places it.
constexpr int kRunSearchRanges = 1 << 14;

// The most blocks a file's new stretch looks for in one free run: 8 MiB.
constexpr uint64_t kLongestRunBytes = 8 << 20;

// Where a new stretch of a large write goes when the free blocks where the
// file ends cannot take the whole request (`len` blocks): the start of a free
// run of `wanted` blocks (or failing that of `len`), looked for from `goal`
// to the volume's end and then from its start, as the kernel's allocator
// looks for a free extent of the request's size. libext2fs takes the nearest
// free block instead, so that on a volume whose small files were deleted
// here and there a large file fills hole after hole, an extent for each. ~0
// when the file continues at `goal` or no such run is found.
blk64_t long_run(ext2_filsys fs, blk64_t goal, blk64_t len, const HoleAllocation &allocation) {
    const blk64_t align = allocation.align;
    const blk64_t residue = goal % align;
    blk64_t used = 0;
    if (ext2fs_test_block_bitmap2(fs->block_map, goal) == 0 &&
        (goal + len > ext2fs_blocks_count(fs->super) ||
         ext2fs_find_first_set_block_bitmap2(fs->block_map, goal, goal + len - 1, &used) == ENOENT))
        return ~0ULL;  // the file goes on where it ends
    for (const blk64_t length : {allocation.wanted, std::min(len, allocation.wanted)}) {
        blk64_t at = aligned_free(fs, goal, align, residue, length, kRunSearchRanges);
        if (at == ~0ULL && goal > fs->super->s_first_data_block) {
            at = aligned_free(fs, fs->super->s_first_data_block, align, residue, length,
                              kRunSearchRanges, goal);
        }
        if (at != ~0ULL)
            return at;
    }
    return ~0ULL;
}

// libext2fs's range allocator during a fallocate. A large write whose blocks
// cannot continue the file where it ends starts a free run of its size (see
// long_run). When writes are aligned, a range that may start anywhere (the
// block that continues the file was taken) starts at the same offset within
// an aligned stretch as the block it was meant to continue from, when a free
// one is near; ranges that must start at their goal are libext2fs's own.
errcode_t recorded_range(ext2_filsys fs, int flags, blk64_t goal, blk64_t len, blk64_t *pblk,
                         blk64_t *plen) {
    auto *allocation = static_cast<HoleAllocation *>(fs->priv_data);
    const blk64_t align = allocation->align;
    if ((flags & EXT2_NEWRANGE_FIXED_GOAL) == 0 && goal != 0 &&
        goal < ext2fs_blocks_count(fs->super)) {
        blk64_t at = allocation->wanted > 1 ? long_run(fs, goal, len, *allocation) : ~0ULL;
        if (at == ~0ULL && align > 1)
            at = aligned_free(fs, goal, align, goal % align, std::min(len, align));
        if (at != ~0ULL)
            goal = at;
    }
    const errcode_t error = ext2fs_new_range(fs, flags, goal, len, nullptr, pblk, plen);
    if (error == 0) {
        allocation->handed_out = *pblk;
        allocation->handed_out_count = *plen;
        ext_block_bitmap_changed(*pblk, *plen);
    }
    return error;
}

// After a failed fallocate of logical blocks [start, end): gives back the
// blocks of the last range handed out that are counted as used but that the
// file's extents do not hold, free again and out of the inode's block count.
// A range that was never counted is still free and left alone. 0 or a
// libext2fs error.
errcode_t release_unmapped(ext2_filsys fs, ext2_ino_t ino, ext2_inode *inode, blk64_t start,
                           blk64_t end, const HoleAllocation &allocation) {
    const blk64_t first = allocation.handed_out;
    const blk64_t stop = first + allocation.handed_out_count;
    blk64_t free_block = 0;
    if (first == stop ||
        ext2fs_find_first_zero_block_bitmap2(fs->block_map, first, stop - 1, &free_block) != ENOENT)
        return 0;
    std::vector<Stretch> map;
    errcode_t error = map_blocks(fs, ino, inode, start, end - 1, &map);
    if (error != 0)
        return error;
    std::sort(map.begin(), map.end(),
              [](const Stretch &a, const Stretch &b) { return a.physical < b.physical; });
    auto release = [&](blk64_t from, blk64_t to) -> errcode_t {  // [from, to)
        if (from >= to)
            return 0;
        ext2fs_block_alloc_stats_range(fs, from, static_cast<blk_t>(to - from), -1);
        ext_block_bitmap_changed(from, to - from);
        return ext2fs_iblk_sub_blocks(fs, inode, to - from);
    };
    blk64_t at = first;
    for (const Stretch &held : map) {
        if (held.physical + held.count <= at)
            continue;
        if (held.physical >= stop)
            break;
        error = release(at, held.physical);
        if (error != 0)
            return error;
        at = std::max(at, held.physical + held.count);
    }
    return release(at, stop);
}

// Allocates every hole of logical blocks [first, last] as written extents,
// in order; `fresh` receives the holes. A failure leaves the holes before it
// allocated, and no block counted as used that the file does not hold.
errcode_t allocate_holes(ext2_filsys fs, ext2_ino_t ino, ext2_inode *inode, blk64_t first,
                         blk64_t last, const std::vector<Stretch> &map,
                         std::vector<Stretch> *fresh) {
    blk64_t next = first;
    const blk64_t align = placement_alignment(fs, last + 1 - first);
    // A file without blocks written from its start: its first block on a
    // boundary (libext2fs's own choice otherwise).
    blk64_t goal = ~0ULL;
    if (align > 1 && map.empty() && first == 0 && ext2fs_inode_data_blocks2(fs, inode) == 0) {
        const blk64_t at =
            aligned_free(fs, ext2fs_find_inode_goal(fs, ino, inode, 0), align, 0, align);
        goal = at != ~0ULL ? at : goal;
    }
    auto allocate = [&](blk64_t start, blk64_t end) -> errcode_t {  // [start, end)
        if (start >= end)
            return 0;
        fresh->push_back({start, 0, end - start, false});
        HoleAllocation allocation;
        allocation.align = align;
        // A large write looks for a free run of its size, or of the file's
        // size so far when that is larger (a file written piece by piece
        // then ends up in a few long extents), up to 8 MiB. Small ones are
        // packed as libext2fs places them.
        const blk64_t chunk = std::max<blk64_t>(kChunkBytes / fs->blocksize, 1);
        const blk64_t longest = std::max<blk64_t>(kLongestRunBytes / fs->blocksize, 1);
        if (end - start >= chunk)
            allocation.wanted = std::min(std::max(end - start, start), longest);
        void *data = fs->priv_data;
        fs->priv_data = &allocation;
        errcode_t (*allocator)(ext2_filsys, int, blk64_t, blk64_t, blk64_t *, blk64_t *) = nullptr;
        ext2fs_set_new_range_callback(fs, recorded_range, &allocator);
        errcode_t error =
            ext2fs_fallocate(fs, EXT2_FALLOCATE_FORCE_INIT | EXT2_FALLOCATE_INIT_BEYOND_EOF, ino,
                             inode, start == 0 ? goal : ~0ULL, start, end - start);
        ext2fs_set_new_range_callback(fs, allocator, nullptr);
        fs->priv_data = data;
        if (error != 0) {
            const errcode_t released = release_unmapped(fs, ino, inode, start, end, allocation);
            return released != 0 ? released : error;
        }
        return join_previous(fs, ino, inode, start);
    };
    for (const Stretch &stretch : map) {
        errcode_t error = allocate(next, stretch.logical);
        if (error != 0)
            return error;
        next = stretch.logical + stretch.count;
    }
    return allocate(next, last + 1);
}

bool in_fresh(const std::vector<Stretch> &fresh, blk64_t logical) {
    return std::any_of(fresh.begin(), fresh.end(), [&](const Stretch &hole) {
        return hole.logical <= logical && logical < hole.logical + hole.count;
    });
}

}  // namespace

errcode_t ext_read_data(ext2_ino_t ino, ext2_inode *inode, char *out, uint64_t offset,
                        uint64_t length) {
    return read_blocks(ino, inode, out, offset, length);
}

errcode_t ext_write_data(ext2_ino_t ino, ext2_inode *inode, const char *data, uint64_t size,
                         uint64_t offset, uint64_t *written) {
    *written = 0;
    if (size == 0)
        return 0;
    ext2_filsys fs = ext_volume().filesystem;
    if ((inode->i_flags & EXT4_EXTENTS_FL) == 0)
        return EXT2_ET_OP_NOT_SUPPORTED;
    const uint64_t block_size = fs->blocksize;
    const blk64_t first = offset / block_size;
    const blk64_t last = (offset + size - 1) / block_size;
    std::vector<Stretch> map;
    Surroundings around;
    errcode_t error = map_blocks(fs, ino, inode, first, last, &map, &around);
    if (error != 0)
        return error;
    if (std::any_of(map.begin(), map.end(), [](const Stretch &s) { return s.unwritten; }))
        return EXT2_ET_OP_NOT_SUPPORTED;
    // libext2fs's allocation of a range with no extent before it fills the
    // whole gap up to the next extent, past the range: those blocks would
    // read as whatever they held.
    if (map.empty() && !around.before && around.after)
        return EXT2_ET_OP_NOT_SUPPORTED;

    // Allocation first: blocks that come from a hole start as zeros around
    // the written bytes. What could not be allocated ends the write there.
    std::vector<Stretch> fresh;
    const errcode_t allocation = allocate_holes(fs, ino, inode, first, last, map, &fresh);
    errcode_t failure = 0;
    if (!fresh.empty()) {
        map.clear();
        failure = map_blocks(fs, ino, inode, first, last, &map);
    }

    WipedBlock scratch;
    scratch.resize(block_size);
    const uint64_t end = offset + size;
    // The pending run of whole blocks: `count` blocks from physical `physical`,
    // their data from `source`.
    blk64_t physical = 0, count = 0;
    const char *source = nullptr;
    uint64_t done = 0;    // bytes in place
    uint64_t queued = 0;  // bytes in place once the pending run is written
    auto write_run = [&]() -> errcode_t {
        if (count == 0)
            return 0;
        errcode_t result =
            io_channel_write_blk64(fs->io, physical, static_cast<int>(count), source);
        count = 0;
        if (result == 0)
            done = queued;
        return result;
    };
    size_t next = 0;
    for (blk64_t logical = first; logical <= last && failure == 0; ++logical) {
        while (next < map.size() && map[next].logical + map[next].count <= logical)
            ++next;
        if (next >= map.size() || map[next].logical > logical)
            break;  // not allocated: the volume is full
        const blk64_t mapped = map[next].physical + (logical - map[next].logical);
        const uint64_t block_start = logical * block_size;
        const uint64_t from = std::max<uint64_t>(offset, block_start);
        const uint64_t to = std::min<uint64_t>(end, block_start + block_size);
        const char *bytes = data + (from - offset);
        if (from == block_start && to == block_start + block_size) {
            if (count == 0 || mapped != physical + count || mapped % kRunBlocks == 0) {
                failure = write_run();
                physical = mapped;
                source = bytes;
            }
            ++count;
            queued = to - offset;
            continue;
        }
        // A block cut by either end of the range: the rest of it is kept, or
        // zeros when it was a hole.
        failure = write_run();
        if (failure != 0)
            break;
        if (in_fresh(fresh, logical)) {
            std::memset(scratch.data(), 0, block_size);
        } else {
            failure = io_channel_read_blk64(fs->io, mapped, 1, scratch.data());
            if (failure != 0)
                break;
        }
        std::memcpy(scratch.data() + (from - block_start), bytes, to - from);
        failure = io_channel_write_blk64(fs->io, mapped, 1, scratch.data());
        if (failure == 0)
            done = queued = to - offset;
    }
    if (failure == 0)
        failure = write_run();
    if (failure == 0)
        failure = allocation;
    *written = done;

    // The size covers what is in place (a write that placed nothing past the
    // end leaves it); the inode record carries the new extents and block
    // count either way.
    bool changed = !fresh.empty();
    if (done > 0 && offset + done > EXT2_I_SIZE(inode)) {
        error = ext2fs_inode_size_set(fs, inode, offset + done);
        if (error != 0 && failure == 0)
            failure = error;
        changed = true;
    }
    if (changed) {
        error = ext2fs_write_inode(fs, ino, inode);
        if (error != 0 && failure == 0)
            failure = error;
    }
    return failure;
}

errcode_t ext_cut_at_volume_end(ext2_ino_t ino, ext2_inode *inode, uint64_t size) {
    ext2_filsys fs = ext_volume().filesystem;
    if ((inode->i_flags & EXT4_EXTENTS_FL) == 0)
        return 0;
    const uint64_t block_size = fs->blocksize;
    const blk64_t keep = (size + block_size - 1) / block_size;
    // Only a cut that libext2fs carries out reaches the extents: one that
    // drops whole blocks of the file.
    if (keep >= (EXT2_I_SIZE(inode) + block_size - 1) / block_size)
        return 0;
    const blk64_t volume_end = ext2fs_blocks_count(fs->super);
    ext2_extent_handle_t handle = nullptr;
    errcode_t error = ext2fs_extent_open2(fs, ino, inode, &handle);
    if (error != 0)
        return error;
    // At most one extent ends there: extents never share a block.
    ext2fs_extent extent{};
    bool found = false;
    error = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
    while (error == 0) {
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0 &&
            extent.e_pblk + extent.e_len == volume_end && extent.e_lblk + extent.e_len > keep) {
            found = true;
            break;
        }
        error = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
    }
    if (error == EXT2_ET_EXTENT_NO_NEXT)
        error = 0;
    if (error == 0 && found) {
        const blk64_t dropped =
            extent.e_lblk >= keep ? extent.e_len : extent.e_lblk + extent.e_len - keep;
        const blk64_t first_dropped = extent.e_pblk + extent.e_len - dropped;
        // The tree first: a failure there leaves every block mapped and
        // counted, never a block free that the file still maps.
        if (dropped == extent.e_len) {
            error = ext2fs_extent_delete(handle, 0);
            if (error == 0) {
                // An emptied leaf goes with its entry (freed by libext2fs):
                // no node may be left to fix then.
                error = ext2fs_extent_fix_parents(handle);
                if (error == EXT2_ET_NO_CURRENT_NODE)
                    error = 0;
            }
        } else {
            extent.e_len = static_cast<uint32_t>(extent.e_len - dropped);
            error = ext2fs_extent_replace(handle, 0, &extent);
            if (error == 0)
                error = ext2fs_extent_fix_parents(handle);
        }
        if (error == 0) {
            ext2fs_block_alloc_stats_range(fs, first_dropped, static_cast<blk_t>(dropped), -1);
            ext_block_bitmap_changed(first_dropped, dropped);
            error = ext2fs_iblk_sub_blocks(fs, inode, dropped);
        }
        if (error == 0)
            error = ext2fs_write_inode(fs, ino, inode);
    }
    ext2fs_extent_free(handle);
    return error;
}
