// State and helpers shared by the pieces of the ext layer: the open volume,
// its sticky write error, the commit step, the error table and the block
// cache of the I/O manager.
#pragma once

#include "bridge/bridge.h"

#include <ext2fs/ext2fs.h>
#include <fuse.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The one volume this process serves; its sticky write error is the
// device's (fsruntime/device_io.h). FUSE runs one thread, so nothing here
// is locked; the activity thread only sees what xqm_activity_* publish.
struct ExtVolume {
    bv_device *container = nullptr;  // borrowed from the runtime
    ext2_filsys filesystem = nullptr;
    int write_started = 0;  // a writable mount has marked the volume in use
    // A write went to the device since its last flush: a commit that finds
    // nothing to write and nothing unflushed touches neither device nor
    // container.
    bool unflushed = false;
    // While served with group commit, an operation only applies its change:
    // the FUSE loop commits once for every group of requests before it
    // answers them. Otherwise every modifying operation commits at its end.
    bool grouped = false;
    // Changes applied since the last commit.
    bool uncommitted = false;
    // A read since the last end of a modifying operation found the
    // container's data damaged: an operation that then fails with EIO failed
    // on that data.
    bool damaged_read = false;
    // What a commit writes of the allocation metadata follows the change,
    // not the size of the volume: per group, whether its block or inode
    // bitmap changed since the last commit (kBlockBitmapChanged,
    // kInodeBitmapChanged), and the group descriptor table as the device
    // holds it, so that only the descriptor blocks that differ are written.
    std::vector<uint8_t> changed_bitmaps;
    std::vector<char> stored_descriptors;
};

constexpr uint8_t kBlockBitmapChanged = 1;
constexpr uint8_t kInodeBitmapChanged = 2;

// The device's flush when something was written since the last one: 0 or a
// negative code (the caller records it as the sticky error).
int ext_flush_device();

ExtVolume &ext_volume();

// Records that the inode bitmap of `ino`'s group changed, for the next
// commit: libext2fs reports block allocations to the layer, but an inode's
// allocation or release (ext2fs_inode_alloc_stats2, also inside ext2fs_mkdir
// and ext2fs_symlink) only through this call.
void ext_inode_bitmap_changed(ext2_ino_t ino);
// Records that the block bitmaps of the groups of blocks [first, first +
// count) changed, for the next commit: what the layer claims or gives back
// as a range (libext2fs 1.47.0 tells its range callback neither the range's
// start nor its length).
void ext_block_bitmap_changed(blk64_t first, blk64_t count);

// libext2fs error -> negative project code.
int ext_error_code(errcode_t error);
// The same with the extended-attribute rows.
int ext_attribute_error_code(errcode_t error);

// Sets the device's sticky error to `error` unless one is set, reports it to
// the activity server and returns the sticky error (positive).
int ext_set_write_error(int error);

// The sticky write error: 0 while healthy (or before a device is served),
// else a positive code, never cleared.
int ext_write_error();

// The end of every modifying operation: a sticky error is returned, an EIO
// status becomes the sticky error (published as damaged data when a read of
// the operation found it so); otherwise the change counts as applied and,
// unless the loop commits for groups of requests, is committed now.
// `status`, or a negative code when the volume refuses changes or the commit
// fails.
int ext_complete(int status);

// The commit step: metadata, cached blocks and the device flushed, for every
// change applied since the last. 0, or the negative sticky error that its
// failure set (nothing is left uncommitted either way).
int ext_commit();

// The end of flush and fsync: everything applied before is durable once
// their answer goes out (in a group, the loop's commit comes first).
int ext_sync();

// The I/O manager named "Quorlin" that reads and writes `container`.
io_manager ext_io_manager();

// The most blocks the I/O manager's cache keeps, each in 4 KiB of locked
// memory (16 MiB): the inode table of a folder of 60,000 files with 256-byte
// inodes, beside the folder's own blocks. Clean blocks used least recently
// make room for new ones.
inline constexpr size_t kExtCacheBlocks = 4096;

// Writes every dirty cached block to the device in offset order, merged into
// runs of at most 256 KiB: 0 or a positive code.
errcode_t ext_cache_drain();

// Zeroes every used slot and resets the counters: no plaintext stays behind.
void ext_cache_wipe();

// The read-only operation table, with the write operations over it when
// `writable`.
fuse_operations ext_operations(bool writable);
