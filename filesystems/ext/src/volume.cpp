// The ext volume layer: opening and checking the volume, the commit step of
// every modifying operation, serving with FUSE and closing.
#include "ext_internal.h"
#include "ext_paths.h"
#include "fsext/ext4.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/device_io.h"
#include "fsruntime/fuse_session.h"
#include "platform/errors.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Feature masks of the volumes this layer handles; anything else is refused.
constexpr uint32_t kCompatSupported = 0x123c;
constexpr uint32_t kIncompatSupported = 0x22c6;
constexpr uint32_t kRoCompatSupported = 0x47b;
constexpr uint32_t kIncompatNeedsRecovery = 0x0004;
constexpr uint32_t kIncompatExtents = 0x0040;
constexpr uint32_t kRoCompatMetadataCsum = 0x0400;
constexpr uint32_t kRoCompatOrphanPresent = 0x10000;

int check_volume(ext2_filsys fs, const bv_device &device, bool writable) {
    ext2_super_block *super = fs->super;
    if ((super->s_feature_incompat & kIncompatNeedsRecovery) != 0) {
        return -XQM_EALREADY;
    }
    if (writable && ((super->s_state & 3) != EXT2_VALID_FS || super->s_last_orphan != 0 ||
                     (super->s_feature_ro_compat & kRoCompatOrphanPresent) != 0)) {
        return -XQM_EALREADY;
    }
    if ((super->s_feature_compat & ~kCompatSupported) != 0 ||
        (super->s_feature_incompat & ~kIncompatSupported) != 0 ||
        (super->s_feature_ro_compat & ~kRoCompatSupported) != 0 || super->s_journal_dev != 0 ||
        super->s_creator_os != EXT2_OS_LINUX) {
        return -XQM_ENOTSUP;
    }
    uint64_t device_blocks = static_cast<uint64_t>(device.size) / fs->blocksize;
    if (ext2fs_blocks_count(super) > device_blocks) {
        return -XQM_EIO;
    }
    ext2_inode root{};
    errcode_t error = ext2fs_read_inode(fs, EXT2_ROOT_INO, &root);
    if (error != 0) {
        return ext_error_code(error);
    }
    if (!LINUX_S_ISDIR(root.i_mode)) {
        return -XQM_EIO;
    }
    return 0;
}

// Sets bits [first, count) of a bitmap, a byte at a time where it can.
void set_bits(uint8_t *bitmap, uint32_t first, uint32_t count) {
    uint32_t bit = first;
    for (; bit < count && bit % 8 != 0; ++bit) {
        bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
    }
    if (bit < count) {
        std::memset(bitmap + bit / 8, 0xff, (count - bit) / 8);
    }
}

// Readies a bitmap block for one group's `bytes` of bits: those cleared,
// the rest of the block ones, as the volume pads it. libext2fs fills in the
// set bits; its compact bitmaps leave the bytes untouched, not cleared, when
// nothing at all is set in the map.
void clear_bitmap_block(std::vector<uint8_t> &block, uint32_t bytes) {
    std::memset(block.data(), 0, bytes);
    std::memset(block.data() + bytes, 0xff, block.size() - bytes);
}

// Stores one group's bitmap block, its own checksum already set, at `place`
// (none where the volume has no such block): the group's descriptor takes
// its checksum and goes out with the changed descriptor blocks. 0 or
// `write_error`.
errcode_t store_group_bitmap(ext2_filsys fs, dgrp_t group, blk64_t place, const uint8_t *bitmap,
                             errcode_t write_error) {
    ext2fs_group_desc_csum_set(fs, group);
    fs->flags |= EXT2_FLAG_DIRTY;
    if (place != 0 && place < ext2fs_blocks_count(fs->super) &&
        io_channel_write_blk64(fs->io, place, 1, bitmap) != 0) {
        return write_error;
    }
    return 0;
}

// Marks `what` changed in the groups of blocks [first, first + count).
void note_changed_groups(ext2_filsys fs, blk64_t first, blk64_t count, uint8_t what) {
    std::vector<uint8_t> &changed = ext_volume().changed_bitmaps;
    if (count == 0 || first >= ext2fs_blocks_count(fs->super)) {
        return;
    }
    const dgrp_t last = ext2fs_group_of_blk2(fs, first + count - 1);
    for (dgrp_t group = ext2fs_group_of_blk2(fs, first); group <= last && group < changed.size();
         ++group) {
        changed[group] |= what;
    }
}

// libext2fs reports every block it allocates or frees one at a time (its
// allocation statistics, which folders, extent trees, attribute blocks,
// removals and truncations go through) to the first. Ranges go to the
// second, but libext2fs 1.47.0 passes it the block past the range and a
// count of 0: the layer's range allocator and its release of a range mark
// their groups themselves (ext_block_bitmap_changed), and the second stands
// for libext2fs releases that report ranges whole.
void block_allocation_changed(ext2_filsys fs, blk64_t block, int) {
    note_changed_groups(fs, block, 1, kBlockBitmapChanged);
}

void block_range_allocation_changed(ext2_filsys fs, blk64_t block, blk_t count, int) {
    note_changed_groups(fs, block, count, kBlockBitmapChanged);
}

// libext2fs's group descriptor table as bytes (it keeps the type opaque).
const char *descriptor_table(ext2_filsys fs) {
    return reinterpret_cast<const char *>(fs->group_desc);
}

const ext2_group_desc *stored_descriptor(ext2_filsys fs, dgrp_t group) {
    return ext2fs_group_desc(
        fs, reinterpret_cast<opaque_ext2_group_desc *>(ext_volume().stored_descriptors.data()),
        group);
}

// Writes the block and inode bitmaps of the groups whose allocations changed
// since the last commit (and of any group whose descriptor differs from the
// device's, which only an allocation changes), each group's block with its
// checksum and its descriptor's, as libext2fs's own bitmap writer does:
// groups whose bitmap is not initialised are left alone, the last group's
// block bitmap is padded with ones past the volume's end, the descriptors
// are left for the descriptor step that follows. That writer writes every
// group's bitmaps (thousands of blocks on a large volume) and pads the last
// group a bit at a time. 0 or a libext2fs error.
errcode_t write_changed_bitmaps(ext2_filsys fs) {
    const bool blocks = fs->block_map != nullptr && ext2fs_test_bb_dirty(fs);
    const bool inodes = fs->inode_map != nullptr && ext2fs_test_ib_dirty(fs);
    if (!blocks && !inodes) {
        return 0;
    }
    std::vector<uint8_t> &changed = ext_volume().changed_bitmaps;
    const bool checksums = ext2fs_has_group_desc_csum(fs) != 0;
    const uint32_t block_bytes = EXT2_CLUSTERS_PER_GROUP(fs->super) / 8;
    const uint32_t inode_bytes = (EXT2_INODES_PER_GROUP(fs->super) + 7) / 8;
    if (block_bytes > fs->blocksize || inode_bytes > fs->blocksize ||
        changed.size() != fs->group_desc_count) {
        return EXT2_ET_CORRUPT_SUPERBLOCK;
    }
    std::vector<uint8_t> bitmap(fs->blocksize);
    const blk64_t volume_blocks = ext2fs_blocks_count(fs->super);
    const size_t descriptor_bytes = EXT2_DESC_SIZE(fs->super);
    for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
        uint8_t what = changed[group];
        if (std::memcmp(ext2fs_group_desc(fs, fs->group_desc, group), stored_descriptor(fs, group),
                        descriptor_bytes) != 0) {
            what |= kBlockBitmapChanged | kInodeBitmapChanged;
        }
        if (blocks && (what & kBlockBitmapChanged) != 0 &&
            !(checksums && ext2fs_bg_flags_test(fs, group, EXT2_BG_BLOCK_UNINIT))) {
            clear_bitmap_block(bitmap, block_bytes);
            const blk64_t first_block = EXT2FS_B2C(fs, fs->super->s_first_data_block) +
                                        static_cast<blk64_t>(group) * block_bytes * 8;
            errcode_t error = ext2fs_get_block_bitmap_range2(fs->block_map, first_block,
                                                             block_bytes * 8, bitmap.data());
            if (error != 0) {
                return error;
            }
            if (group == fs->group_desc_count - 1) {
                const auto used = static_cast<uint32_t>(
                    EXT2FS_NUM_B2C(fs, (volume_blocks - fs->super->s_first_data_block) %
                                           EXT2_BLOCKS_PER_GROUP(fs->super)));
                if (used != 0) {
                    set_bits(bitmap.data(), used, fs->blocksize * 8);
                }
            }
            error = ext2fs_block_bitmap_csum_set(fs, group, reinterpret_cast<char *>(bitmap.data()),
                                                 static_cast<int>(block_bytes));
            if (error != 0) {
                return error;
            }
            error = store_group_bitmap(fs, group, ext2fs_block_bitmap_loc(fs, group), bitmap.data(),
                                       EXT2_ET_BLOCK_BITMAP_WRITE);
            if (error != 0) {
                return error;
            }
        }
        if (inodes && (what & kInodeBitmapChanged) != 0 &&
            !(checksums && ext2fs_bg_flags_test(fs, group, EXT2_BG_INODE_UNINIT))) {
            clear_bitmap_block(bitmap, inode_bytes);
            const ext2_ino_t first_inode = group * inode_bytes * 8 + 1;
            errcode_t error = ext2fs_get_inode_bitmap_range2(fs->inode_map, first_inode,
                                                             inode_bytes * 8, bitmap.data());
            if (error == 0) {
                error =
                    ext2fs_inode_bitmap_csum_set(fs, group, reinterpret_cast<char *>(bitmap.data()),
                                                 static_cast<int>(inode_bytes));
            }
            if (error != 0) {
                return error;
            }
            error = store_group_bitmap(fs, group, ext2fs_inode_bitmap_loc(fs, group), bitmap.data(),
                                       EXT2_ET_INODE_BITMAP_WRITE);
            if (error != 0) {
                return error;
            }
        }
        changed[group] = 0;
    }
    if (blocks) {
        fs->flags &= ~EXT2_FLAG_BB_DIRTY;
    }
    if (inodes) {
        fs->flags &= ~EXT2_FLAG_IB_DIRTY;
    }
    return 0;
}

// The in-memory table is written as it is: the host's byte order is the
// volume's.
static_assert(std::endian::native == std::endian::little);

// Writes the blocks of the primary group descriptor table that differ from
// what the device holds; as Linux does, the backup copies are left as they
// are (they change only when the volume is resized). 0 or a libext2fs error.
errcode_t write_changed_descriptors(ext2_filsys fs) {
    std::vector<char> &stored = ext_volume().stored_descriptors;
    const size_t table_bytes = static_cast<size_t>(fs->desc_blocks) * fs->blocksize;
    if (stored.size() != table_bytes) {
        return EXT2_ET_CORRUPT_SUPERBLOCK;
    }
    blk64_t table = 0;
    errcode_t error = ext2fs_super_and_bgd_loc2(fs, 0, nullptr, &table, nullptr, nullptr);
    if (error != 0 || table == 0) {
        return error != 0 ? error : EXT2_ET_GDESC_WRITE;
    }
    const char *current = descriptor_table(fs);
    for (blk64_t block = 0; block < fs->desc_blocks; ++block) {
        const size_t at = static_cast<size_t>(block) * fs->blocksize;
        if (std::memcmp(current + at, stored.data() + at, fs->blocksize) == 0) {
            continue;
        }
        if (io_channel_write_blk64(fs->io, table + block, 1, current + at) != 0) {
            return EXT2_ET_GDESC_WRITE;
        }
        std::memcpy(stored.data() + at, current + at, fs->blocksize);
    }
    return 0;
}

// Writes the primary superblock alone, through libext2fs's flush with its
// descriptor writes turned off (the step before wrote what changed of them).
errcode_t write_superblock(ext2_filsys fs) {
    fs->flags |= EXT2_FLAG_SUPER_ONLY;
    const errcode_t error = ext2fs_flush2(fs, EXT2_FLAG_FLUSH_NO_SYNC);
    fs->flags &= ~EXT2_FLAG_SUPER_ONLY;
    return error;
}

// What one run of used blocks or inodes costs in a tree bitmap: libext2fs's
// node (its tree links, start and length: 40 bytes) and the allocator's
// word beside it.
constexpr uint64_t kRunBytes = 48;

// The runs of set bits among the first `bits` bits (a multiple of 64) of a
// bitmap block, a word at a time: a run starts at each set bit whose lower
// neighbour is clear.
uint64_t runs_in(const std::vector<uint8_t> &block, uint32_t bits) {
    uint64_t runs = 0;
    uint64_t previous = 0;  // the top bit of the word before
    for (uint32_t at = 0; at + 64 <= bits; at += 64) {
        uint64_t word = 0;
        std::memcpy(&word, block.data() + at / 8, sizeof word);
        runs += static_cast<uint64_t>(std::popcount(word & ~((word << 1) | previous)));
        previous = word >> 63;
    }
    return runs;
}

// The bitmap type that holds the volume's block bitmap (`blocks`) or inode
// bitmap in less memory: runs (EXT2FS_BMAP64_RBTREE) unless they would cost
// more than a bit apiece (EXT2FS_BMAP64_BITARRAY). The runs are bounded per
// group from its descriptor's free count first (a fresh volume is decided
// there, without a read); only when that bound is too high are they counted
// in the groups' bitmap blocks. A block that cannot be read counts as the
// bound: the read that follows reports it.
int cheaper_bitmap_type(ext2_filsys fs, bool blocks) {
    const uint64_t per_group =
        blocks ? EXT2_CLUSTERS_PER_GROUP(fs->super) : EXT2_INODES_PER_GROUP(fs->super);
    const uint64_t total = blocks ? EXT2FS_NUM_B2C(fs, ext2fs_blocks_count(fs->super))
                                  : static_cast<uint64_t>(fs->super->s_inodes_count);
    const uint64_t bit_bytes = total / 8;
    const bool checksums = ext2fs_has_group_desc_csum(fs) != 0;
    const auto bound = [&](dgrp_t group) -> uint64_t {
        const uint64_t free = blocks ? ext2fs_bg_free_blocks_count(fs, group)
                                     : ext2fs_bg_free_inodes_count(fs, group);
        return std::min(free, per_group - std::min(free, per_group)) + 1;
    };
    uint64_t runs = 0;
    for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
        runs += bound(group);
    }
    if (runs * kRunBytes <= bit_bytes) {
        return EXT2FS_BMAP64_RBTREE;
    }
    std::vector<uint8_t> block(fs->blocksize);
    const auto bits =
        static_cast<uint32_t>(std::min<uint64_t>(per_group, fs->blocksize * 8ull) / 64 * 64);
    runs = 0;
    for (dgrp_t group = 0; group < fs->group_desc_count && runs * kRunBytes <= bit_bytes; ++group) {
        const bool uninitialised =
            checksums &&
            ext2fs_bg_flags_test(fs, group, blocks ? EXT2_BG_BLOCK_UNINIT : EXT2_BG_INODE_UNINIT);
        const blk64_t place =
            blocks ? ext2fs_block_bitmap_loc(fs, group) : ext2fs_inode_bitmap_loc(fs, group);
        if (uninitialised || place == 0 || place >= ext2fs_blocks_count(fs->super) ||
            io_channel_read_blk64(fs->io, place, 1, block.data()) != 0) {
            runs += bound(group);
            continue;
        }
        runs += runs_in(block, bits);
    }
    return runs * kRunBytes <= bit_bytes ? EXT2FS_BMAP64_RBTREE : EXT2FS_BMAP64_BITARRAY;
}

}  // namespace

ExtVolume &ext_volume() {
    static ExtVolume instance;
    return instance;
}

int ext_error_code(errcode_t error) {
    switch (error) {
        case 0:
            return 0;
        case EXT2_ET_DIR_NO_SPACE:
        case EXT2_ET_BLOCK_ALLOC_FAIL:
        case EXT2_ET_INODE_ALLOC_FAIL:
            return -XQM_ENOSPC;
        case EXT2_ET_SYMLINK_LOOP:
            return -XQM_ELOOP;
        case EXT2_ET_NO_MEMORY:
            return -XQM_ENOMEM;
        case EXT2_ET_NO_DIRECTORY:
            return -XQM_ENOTDIR;
        case EXT2_ET_FILE_NOT_FOUND:
            return -XQM_ENOENT;
        case EXT2_ET_FILE_TOO_BIG:
            return -XQM_EFBIG;
        case EXT2_ET_FILE_EXISTS:
            return -XQM_EEXIST;
        default:
            break;
    }
    if (error < 1 || error > 255) {
        return -XQM_EIO;
    }
    // Small values are errno codes. The I/O manager's are the project's own
    // (the device's, the sticky error, ENOBUFS); libext2fs itself returns a
    // few Linux ones (EOVERFLOW, EOPNOTSUPP), which differ above 34.
    int code = static_cast<int>(error);
    if (code <= XQM_ERANGE || code == ext_write_error() || code == XQM_ENOBUFS) {
        return -code;
    }
    return -bv_error_from_errno(code);
}

void ext_block_bitmap_changed(blk64_t first, blk64_t count) {
    if (ext2_filsys fs = ext_volume().filesystem; fs != nullptr) {
        note_changed_groups(fs, first, count, kBlockBitmapChanged);
    }
}

void ext_inode_bitmap_changed(ext2_ino_t ino) {
    ExtVolume &volume = ext_volume();
    ext2_filsys fs = volume.filesystem;
    if (fs == nullptr || ino == 0 || ino > fs->super->s_inodes_count) {
        return;
    }
    const dgrp_t group = ext2fs_group_of_ino(fs, ino);
    if (group < volume.changed_bitmaps.size()) {
        volume.changed_bitmaps[group] |= kInodeBitmapChanged;
    }
}

int ext_attribute_error_code(errcode_t error) {
    switch (error) {
        case EXT2_ET_EA_NO_SPACE:
            return -XQM_ENOSPC;
        case EXT2_ET_EA_KEY_NOT_FOUND:
            return -XQM_ENOATTR;
        case EXT2_ET_MISSING_EA_FEATURE:
            return -XQM_ENOTSUP;
        default:
            return ext_error_code(error);
    }
}

int ext_set_write_error(int error) {
    return bv_device_fail(ext_volume().container, error);
}

int ext_write_error() {
    const bv_device *device = ext_volume().container;
    return device != nullptr ? bv_device_error(device) : 0;
}

int ext_complete(int status) {
    ExtVolume &volume = ext_volume();
    const bool damaged = std::exchange(volume.damaged_read, false);
    if (ext_write_error() != 0) {
        return -ext_write_error();
    }
    if (status == -XQM_EIO) {
        // The sticky error stays EIO either way; the cause is what the mount
        // service tells the user. Every failed device transfer has set the
        // sticky error already, so an EIO that finds none set comes from the
        // volume's records: damaged data read for the change, or records
        // that libext2fs (or this layer's own checks) refused to change.
        return -ext_set_write_error(damaged ? XQM_EILSEQ : bv_records_refused);
    }
    volume.uncommitted = true;
    if (volume.grouped) {
        return status;
    }
    const int committed = ext_commit();
    return committed != 0 ? committed : status;
}

int ext_sync() {
    ExtVolume &volume = ext_volume();
    return volume.grouped ? -ext_write_error() : ext_complete(0);
}

int ext_commit() {
    ExtVolume &volume = ext_volume();
    volume.uncommitted = false;
    if (ext_write_error() != 0) {
        return -ext_write_error();
    }
    ext2_filsys fs = volume.filesystem;
    errcode_t failure = 0;
    if ((fs->flags & (EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY)) != 0) {
        failure = write_changed_bitmaps(fs);
        if (failure == 0) {
            failure = write_changed_descriptors(fs);
        }
        if (failure == 0) {
            failure = write_superblock(fs);
        }
    }
    if (failure == 0) {
        if (volume.container->read_only) {
            return 0;
        }
        failure = ext_cache_drain();
        if (failure == 0 && ext_write_error() == 0) {
            int flushed = ext_flush_device();
            if (flushed != 0) {
                return -ext_set_write_error(flushed < 0 ? -flushed : flushed);
            }
            bv_write_handles_durable();
            return 0;
        }
    }
    int code = -ext_error_code(failure);
    if (code == 0) {
        code = ext_write_error() != 0 ? ext_write_error() : XQM_EIO;
    }
    return -ext_set_write_error(code);
}

namespace {

bool ext_changes_pending() {
    return ext_volume().uncommitted;
}

}  // namespace

int ext_flush_device() {
    ExtVolume &volume = ext_volume();
    if (!volume.unflushed) {
        return 0;
    }
    int flushed = bv_device_flush(volume.container);
    if (flushed == 0) {
        volume.unflushed = false;
    }
    return flushed;
}

int bv_ext4_prepare(bv_device *device) {
    ExtVolume &volume = ext_volume();
    volume.container = device;
    bool writable = device->read_only == 0;
    int flags = EXT2_FLAG_64BITS | (writable ? EXT2_FLAG_RW | EXT2_FLAG_MASTER_SB_ONLY : 0);
    // The name means nothing: the I/O manager serves the process's device.
    errcode_t error =
        ext2fs_open2("container", nullptr, flags, 0, 0, ext_io_manager(), &volume.filesystem);
    if (error != 0) {
        volume.filesystem = nullptr;
        return ext_error_code(error);
    }
    ext2_filsys fs = volume.filesystem;
    int status = check_volume(fs, *device, writable);
    if (status != 0 || !writable) {
        return status;
    }
    ext2_super_block *super = fs->super;
    if ((super->s_feature_incompat & kIncompatExtents) == 0 ||
        (super->s_feature_ro_compat & kRoCompatMetadataCsum) == 0 || EXT2_INODE_SIZE(super) < 256) {
        return -XQM_ENOTSUP;
    }
    // Each bitmap is held as runs of used blocks or inodes (libext2fs's tree
    // bitmaps) or as a bit apiece, whichever costs less: bits are 40 MiB for
    // a 1 TiB volume, held from the mount on, where runs cost what the
    // volume stores (some 48 bytes a run), not its size; but a volume whose
    // small files were deleted here and there has millions of runs, which
    // would cost ten times the bits.
    for (const bool blocks : {true, false}) {
        fs->default_bitmap_type = cheaper_bitmap_type(fs, blocks);
        error = blocks ? ext2fs_read_block_bitmap(fs) : ext2fs_read_inode_bitmap(fs);
        if (error != 0) {
            return ext_error_code(error);
        }
    }
    // The device holds the table libext2fs just read; from here on each
    // commit writes what changed of the bitmaps and of the table.
    volume.changed_bitmaps.assign(fs->group_desc_count, 0);
    const char *table = descriptor_table(fs);
    volume.stored_descriptors.assign(table,
                                     table + static_cast<size_t>(fs->desc_blocks) * fs->blocksize);
    ext2fs_set_block_alloc_stats_callback(fs, block_allocation_changed, nullptr);
    ext2fs_set_block_alloc_stats_range_callback(fs, block_range_allocation_changed, nullptr);
    status = device->prepare(device->context, 0);
    if (status != 0) {
        return status;
    }
    // From here on the volume reads as in use to any other reader, until a
    // finish without a write error.
    volume.write_started = 1;
    fs->super->s_mnt_count++;
    fs->super->s_state &= static_cast<uint16_t>(~EXT2_VALID_FS);
    ext2fs_mark_super_dirty(fs);
    return ext_complete(0);
}

int xqm_ext4_serve(const char *mount_point, const char *activity_socket, const char *volume_name) {
    ExtVolume &volume = ext_volume();
    bool writable = volume.container->read_only == 0;
    fuse_operations operations = ext_operations(writable);
    bv_fuse_volume fuse_volume{mount_point, activity_socket, volume_name, "ext4", !writable};
    if (!writable) {
        return bv_fuse_serve(&operations, fuse_volume);
    }
    // The loop commits once for all the requests it finds queued, so that
    // writers in parallel share one flush of the device.
    const bv_fuse_commit commit{ext_changes_pending, ext_commit};
    volume.grouped = true;
    const int result = bv_fuse_serve(&operations, fuse_volume, &commit);
    volume.grouped = false;
    return result;
}

int xqm_ext4_finish() {
    ExtVolume &volume = ext_volume();
    if (volume.filesystem != nullptr) {
        if (volume.write_started == 1 && ext_write_error() == 0 && ext_complete(0) == 0) {
            volume.filesystem->super->s_state |= EXT2_VALID_FS;
            ext2fs_mark_super_dirty(volume.filesystem);
            (void)ext_complete(0);
        }
        // Everything that had to reach the device went through the commit
        // step; closing would write more.
        ext2fs_free(volume.filesystem);
        volume.filesystem = nullptr;
    }
    ext_cache_wipe();
    ext_names_wipe();
    std::vector<char> &stored = volume.stored_descriptors;
    if (!stored.empty()) {
        explicit_bzero(stored.data(), stored.size());
    }
    stored = {};
    volume.changed_bitmaps = {};
    return ext_write_error();
}
