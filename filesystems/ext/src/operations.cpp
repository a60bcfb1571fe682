// The FUSE operations of the ext layer, written directly over libext2fs.
// Every function answers a project code; the FUSE glue at the bottom turns
// it into the Linux errno the kernel expects.
#include "ext_attributes.h"
#include "ext_directory_index.h"
#include "ext_file_data.h"
#include "ext_internal.h"
#include "ext_paths.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/device_io.h"
#include "fsruntime/filesystem_main.h"
#include "fsruntime/serving.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Turns file requests on a mounted ext volume into libext2fs calls and inode updates. A served
// request enters through a `fuse_` wrapper in the table that `ext_operations` builds, and goes to
// a worker that resolves the path or takes the inode number from the open file's handle. Workers
// that change the volume check and refuse first, then alter names, bitmaps and inodes, and finish
// through `ext_complete`. Once a change of several steps can no longer be taken back, a failure is
// recorded with `ext_set_write_error`, and flush and release consult that shared error. The open
// filesystem is shared through `ext_volume()`.
constexpr int64_t kMaxTransfer = 2147483647;
// Bounds the climb in `check_not_inside`, so that a damaged chain of ".." entries that loops
// without reaching the root ends in an error instead of running forever.
constexpr int kMaxRenameWalk = 1024;

ext2_filsys filesystem() {
    return ext_volume().filesystem;
}

// Whole seconds in the width of an inode's base time fields. Callers that store it in a field with
// an `_extra` partner zero that partner too, or old nanoseconds would be paired with the new
// second.
uint32_t now_seconds() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// Links `ino` into `dir`, growing the directory when it is full.
errcode_t link_entry(ext2_ino_t dir, const std::string &name, ext2_ino_t ino, int file_type) {
    // Announced before the attempt, so it also covers a link that fails partway. Callers that
    // unlink a name without linking one have to make this call themselves.
    ext_names_changed();
    return ext_directory_link(dir, name, ino, file_type);
}

// Makes a new inode of `mode` under the target's name with libext2fs's
// `make`, given the inode's number and no name so that it neither searches
// the directory nor links: the name is linked first, and taken away again
// when `make` fails.
template <typename Make>
errcode_t make_named(const ExtTarget &target, uint16_t mode, int file_type, Make make,
                     ext2_ino_t *made) {
    ext2_ino_t ino = 0;
    // This only finds a free number and does not mark it used. A failure here or in the link below
    // therefore has no inode to give back.
    errcode_t error = ext2fs_new_inode(filesystem(), target.parent, mode, nullptr, &ino);
    if (error == 0) {
        error = link_entry(target.parent, target.name, ino, file_type);
    }
    if (error != 0) {
        return error;
    }
    // `make` takes the inode in the bitmap (and gives it back on failure).
    error = make(ino);
    // Reported whether `make` succeeded or not, since it may have taken the number and given it
    // back, which touches the bitmap either way.
    ext_inode_bitmap_changed(ino);
    if (error != 0) {
        // The name already points at an inode that was never completed, so it has to go. If that
        // fails as well, the directory keeps a dangling entry, which is why the second failure is
        // made sticky while the caller still gets the first one.
        const errcode_t undone = ext_directory_unlink(target.parent, target.name, ino);
        if (undone != 0) {
            ext_set_write_error(-ext_error_code(undone));
        }
        return error;
    }
    *made = ino;
    return 0;
}

// Gives the type byte stored in a directory entry. It knows three kinds only, and whatever is
// neither a directory nor a symlink is recorded as a regular file.
int file_type_of(uint16_t mode) {
    if (LINUX_S_ISDIR(mode)) {
        return EXT2_FT_DIR;
    }
    if (LINUX_S_ISLNK(mode)) {
        return EXT2_FT_SYMLINK;
    }
    return EXT2_FT_REG_FILE;
}

struct EmptyCheck {
    bool empty = true;
};

// Called by `ext2fs_dir_iterate2` for the entries of a directory. Unused slots carry inode 0 and
// do not count. The first real entry settles the question, so the walk aborts there, and an abort
// is not an error to the iterator.
int count_entries(ext2_ino_t, int entry, ext2_dir_entry *dirent, int, int, char *, void *data) {
    if (dirent->inode != 0 && entry != DIRENT_DOT_FILE && entry != DIRENT_DOT_DOT_FILE) {
        static_cast<EmptyCheck *>(data)->empty = false;
        return DIRENT_ABORT;
    }
    return 0;
}

// 1 when the directory holds only "." and "..", 0 otherwise, or a code.
int directory_is_empty(ext2_ino_t dir) {
    EmptyCheck check;
    errcode_t error = ext2fs_dir_iterate2(filesystem(), dir, 0, nullptr, count_entries, &check);
    if (error != 0) {
        return ext_error_code(error);
    }
    return check.empty ? 1 : 0;
}

// Frees one block in the bitmap and the free counts. It returns 0 rather than `BLOCK_CHANGED`
// because the block map is only read during the walk; the inode is written afterwards by
// `drop_inode`.
int release_block(ext2_filsys fs, blk64_t *block, e2_blkcnt_t, blk64_t, int, void *) {
    ext2fs_block_alloc_stats2(fs, *block, -1);
    return 0;
}

// Drops one link of a removed name's inode (both for a directory) and frees
// the inode with its blocks when none is left.
int drop_inode(ext2_ino_t ino) {
    ext2_inode_large inode{};
    int result = ext_read_large_inode(ino, &inode);
    if (result != 0) {
        return result;
    }
    bool directory = LINUX_S_ISDIR(inode.i_mode);
    // Refuses counts that do not fit before anything is freed. An empty directory must have
    // exactly 2 links, its name in the parent and its own "."; a third would mean a subdirectory
    // still points at it through "..".
    if (inode.i_links_count == 0 || (directory && inode.i_links_count != 2)) {
        return -XQM_EIO;
    }
    // A file with 2 links goes to 1 and only gets a new ctime below. A file with 1 link, or a
    // directory with 2, goes to 0 and is released.
    inode.i_links_count = directory ? 0 : static_cast<uint16_t>(inode.i_links_count - 1);
    ext2_filsys fs = filesystem();
    // The large inode starts with the same fields as `ext2_inode`, so calls that take the small
    // form can work on this copy in place, and their changes are saved by the one write at the
    // end.
    auto *small = reinterpret_cast<ext2_inode *>(&inode);
    if (inode.i_links_count == 0) {
        // A fast symlink keeps its text where the block map would be. Walking that as block
        // numbers would free unrelated blocks, so such inodes skip the release.
        if (ext2fs_inode_has_valid_blocks2(fs, small)) {
            // Every block goes, extent tree blocks included, as e2fsprogs
            // frees a deleted inode's blocks. (libext2fs 1.47.0's punch
            // fails on an extent that ends at the volume's last block.)
            errcode_t error = ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr,
                                                    release_block, nullptr);
            if (error != 0) {
                return ext_error_code(error);
            }
            ext2fs_iblk_set(fs, small, 0);
        }
        // Comes before the final write because it may update the in-memory inode that is written
        // there.
        errcode_t error = ext2fs_free_ext_attr(fs, ino, &inode);
        if (error != 0) {
            return ext_attribute_error_code(error);
        }
        inode.i_dtime = now_seconds();
        // The last argument tells libext2fs that a directory went away, so the group's count of
        // directories drops along with its inodes in use.
        ext2fs_inode_alloc_stats2(fs, ino, -1, directory ? 1 : 0);
        ext_inode_bitmap_changed(ino);
        // The number may be handed to a new inode from here on, so nothing remembered for the old
        // directory may survive under it.
        ext_directory_forget(ino);
    }
    inode.i_ctime = now_seconds();
    inode.i_ctime_extra = 0;
    return ext_write_large_inode(ino, &inode);
}

// Adds `delta` to a directory's link count and stamps it.
int adjust_links(ext2_ino_t dir, int delta) {
    ext2_inode_large inode{};
    int result = ext_read_large_inode(dir, &inode);
    if (result != 0) {
        return result;
    }
    inode.i_links_count = static_cast<uint16_t>(inode.i_links_count + delta);
    uint32_t now = now_seconds();
    inode.i_ctime = inode.i_mtime = now;
    inode.i_ctime_extra = inode.i_mtime_extra = 0;
    return ext_write_large_inode(dir, &inode);
}

// ---- read-only operations ------------------------------------------------

int attributes(const char *path, struct stat *out) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = ext_resolve(path, &ino, &inode, nullptr);
    return result != 0 ? result : ext_attribute_view(ino, inode, out);
}

int read_link(const char *path, char *buffer, size_t size) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = ext_resolve(path, &ino, &inode, nullptr);
    if (result != 0) {
        return result;
    }
    // A zero size is refused up front, because `size - 1` below would wrap around and there would
    // be no room for the terminator.
    if (size == 0 || !LINUX_S_ISLNK(inode.i_mode)) {
        return -XQM_EINVAL;
    }
    // Leaves one byte for the NUL and shortens a text that does not fit. With a size of 10 a
    // buffer of 4096 gives length 10, while a buffer of 5 gives length 4.
    size_t length = inode.i_size < size ? inode.i_size : size - 1;
    if (!ext2fs_inode_has_valid_blocks2(filesystem(), &inode)) {
        // A fast link keeps its text in the block map area of the inode.
        if (inode.i_size > sizeof inode.i_block) {
            return -XQM_EIO;
        }
        std::memcpy(buffer, inode.i_block, length);
    } else {
        ext2_file_t file = nullptr;
        errcode_t error = ext2fs_file_open(filesystem(), ino, 0, &file);
        if (error != 0) {
            return ext_error_code(error);
        }
        unsigned int got = 0;
        error = ext2fs_file_read(file, buffer, static_cast<unsigned int>(length), &got);
        ext2fs_file_close(file);
        if (error != 0) {
            return ext_error_code(error);
        }
        // A short read means the size promises more text than the blocks deliver. It is reported
        // rather than returned as a cut-off target.
        if (got != length) {
            return -XQM_EIO;
        }
    }
    buffer[length] = '\0';
    return 0;
}

// The file handle holds the inode number, and a handle that may write its
// number among those (bv_write_handle_open_in) above it.
void set_direct_io(fuse_file_info *info, ext2_ino_t ino) {
    // Overwrites the whole handle, so any write handle number has to be added after this call, as
    // `open_file` and `create_file` do.
    info->fh = ino;
    info->direct_io = 1;
    info->keep_cache = 0;
}

// Reads an open file's inode for a change of its content: 0, or the code
// that refuses the change.
int read_inode_for_change(ext2_ino_t ino, ext2_inode *inode) {
    // The inode is read afresh because the handle stores just its number; size, flags and block
    // map may have changed through another handle since the open.
    int result = ext_error_code(ext2fs_read_inode(filesystem(), ino, inode));
    return result != 0 ? result : ext_mutable_inode(*inode);
}

// Sets a regular file's size, freeing or adding blocks, and commits.
int set_file_size(ext2_ino_t ino, uint64_t size) {
    ext2_inode inode{};
    int result = read_inode_for_change(ino, &inode);
    if (result != 0) {
        return result;
    }
    // Done before the open below, since the libext2fs file handle reads its own copy of the inode
    // when it is opened.
    errcode_t error = ext_cut_at_volume_end(ino, &inode, size);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    ext2_file_t file = nullptr;
    error = ext2fs_file_open(filesystem(), ino, EXT2_FILE_WRITE, &file);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    error = ext2fs_file_set_size2(file, size);
    // Closing flushes what the file handle still buffers, so an error can first appear here. The
    // close runs even after a failed resize to free the handle, and the earlier error wins.
    errcode_t closed = ext2fs_file_close(file);
    result = ext_error_code(error != 0 ? error : closed);
    if (result == 0) {
        result = ext_touch_inode(ino, true);
    }
    return ext_complete(result);
}

int open_file(const char *path, fuse_file_info *info) {
    int access = info->flags & O_ACCMODE;
    // Appending and truncating are refused on a read-only volume even when the access mode itself
    // says read only, since O_TRUNC would change the file during the open.
    if (ext_volume().container->read_only &&
        (access != O_RDONLY || (info->flags & (O_APPEND | O_TRUNC)) != 0)) {
        return -XQM_EROFS;
    }
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = ext_resolve(path, &ino, &inode, nullptr);
    if (result != 0) {
        return result;
    }
    if (LINUX_S_ISDIR(inode.i_mode)) {
        return -XQM_EISDIR;
    }
    if (!LINUX_S_ISREG(inode.i_mode)) {
        return -XQM_ENOTSUP;
    }
    // Linux's FUSE passes O_TRUNC inside the open (atomic O_TRUNC) rather
    // than as a separate truncation: a rewrite must start from an empty file.
    if ((info->flags & O_TRUNC) != 0 && EXT2_I_SIZE(&inode) != 0) {
        result = set_file_size(ino, 0);
        if (result != 0) {
            return result;
        }
    }
    set_direct_io(info, ino);
    // Only a handle that may write gets a number of its own. It is added last, when nothing else
    // in the open can fail, so no number is left behind by a refused open.
    return access != O_RDONLY ? bv_write_handle_open_in(&info->fh) : 0;
}

int read_file(char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    // The cap is the largest `int`, because the byte count is returned as one next to the negative
    // codes.
    if (size > static_cast<size_t>(kMaxTransfer) || offset < 0) {
        return -XQM_EINVAL;
    }
    // Volumes with inline data are never served, so a file's data lives in
    // blocks (an inode marked inline is damage, which the block map reports).
    const auto ino = static_cast<ext2_ino_t>(info->fh);
    ext2_inode inode{};
    errcode_t error = ext2fs_read_inode(filesystem(), ino, &inode);
    if (error != 0) {
        return ext_error_code(error);
    }
    const uint64_t file_size = EXT2_I_SIZE(&inode);
    const auto start = static_cast<uint64_t>(offset);
    // Clips the request to the end of the file. For a file of 5000 bytes, 4096 bytes asked at
    // offset 4096 give 904. The test for a start at or beyond the end comes first, since the
    // unsigned subtraction would wrap.
    const uint64_t length = start >= file_size ? 0 : std::min<uint64_t>(size, file_size - start);
    if (length == 0) {
        return 0;
    }
    // The two activity calls form a pair around the read. Empty reads have returned by now, and
    // the code must not leave between them, or the reading mark would stay set.
    xqm_activity_reading(1, 0);
    error = ext_read_data(ino, &inode, buffer, start, length);
    xqm_activity_reading(0, error == 0);
    // A read yields the full clipped length or an error, never a shorter count.
    return error != 0 ? ext_error_code(error) : static_cast<int>(length);
}

int stats(struct statvfs *out) {
    ext2_filsys fs = filesystem();
    std::memset(out, 0, sizeof *out);
    out->f_bsize = fs->blocksize;
    out->f_frsize = fs->blocksize;
    out->f_blocks = ext2fs_blocks_count(fs->super);
    out->f_bfree = ext2fs_free_blocks_count(fs->super);
    // Blocks the superblock reserves are not subtracted, so available and free space read the
    // same.
    out->f_bavail = out->f_bfree;
    out->f_files = fs->super->s_inodes_count;
    out->f_ffree = fs->super->s_free_inodes_count;
    out->f_favail = 0;
    out->f_flag = ext_volume().container->read_only ? ST_RDONLY : 0;
    out->f_namemax = 255;
    return 0;
}

// A file that changed nothing since the last durable commit closes
// cleanly, even after a failure: what it read stays good.
int release_file(fuse_file_info *info) {
    // The result has to be asked for before the handle number is closed, and the number has to be
    // taken out before `fh` is cleared.
    const uint32_t handle = bv_write_handle_in(info->fh);
    const int result = bv_write_handle_result(handle, ext_write_error());
    bv_write_handle_close(handle);
    info->fh = 0;
    return result;
}

int flush_file(const fuse_file_info *info) {
    // The sync runs first because it may itself raise the sticky write error that is consulted
    // next. With such an error present, the answer depends on whether this handle changed
    // anything; without one, it is the result of the sync.
    const int synced = ext_sync();
    return ext_write_error() != 0
               ? bv_write_handle_result(bv_write_handle_in(info->fh), ext_write_error())
               : synced;
}

// Carries one readdir call through the iterator. `index` counts live entries from the start of the
// directory, and `error` holds a code from the callback, because aborting the walk does not make
// the iterator report a failure.
struct Listing {
    void *buffer;
    fuse_fill_dir_t fill;
    off_t start;
    off_t index = 0;
    int error = 0;
    fuse_readdir_flags flags;
};

int list_entry(ext2_ino_t, int, ext2_dir_entry *dirent, int, int, char *, void *data) {
    auto *listing = static_cast<Listing *>(data);
    if (dirent->inode == 0) {
        return 0;
    }
    // Slots with inode 0 were skipped before this, so positions number live entries only. They are
    // counted even below `start`, which is how a continued listing finds its place: with `start`
    // 40, entries 0 to 39 are passed over.
    off_t index = listing->index++;
    if (index < listing->start) {
        return 0;
    }
    int length = ext2fs_dirent_name_len(dirent);
    std::string name(dirent->name, static_cast<size_t>(length));
    // Such a name cannot be expressed as a path component, and a NUL would silently shorten it in
    // `c_str()`. The listing stops with an I/O error instead of showing a wrong name.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        listing->error = -XQM_EIO;
        return DIRENT_ABORT;
    }
    struct stat attributes {};
    struct stat *shown = nullptr;
    auto fill_flags = static_cast<fuse_fill_dir_flags>(0);
    // With READDIR_PLUS the kernel takes attributes along with the names, so the inode is read
    // here. One unreadable inode fails the whole listing.
    if ((listing->flags & FUSE_READDIR_PLUS) != 0) {
        ext2_inode inode{};
        int result = ext_error_code(ext2fs_read_inode(filesystem(), dirent->inode, &inode));
        if (result == 0) {
            result = ext_attribute_view(dirent->inode, inode, &attributes);
        }
        if (result != 0) {
            listing->error = result;
            return DIRENT_ABORT;
        }
        shown = &attributes;
        fill_flags = FUSE_FILL_DIR_PLUS;
    }
    // The offset handed over is that of the next entry, so a later call resumes after this one. If
    // entry 40 does not fit, the last accepted entry carried offset 40 and the next call starts
    // there.
    if (listing->fill(listing->buffer, name.c_str(), shown, index + 1, fill_flags) != 0) {
        return DIRENT_ABORT;  // the buffer is full: the rest comes next time
    }
    return 0;
}

int directory(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
              fuse_readdir_flags flags) {
    if (offset < 0) {
        return -XQM_EINVAL;
    }
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = ext_resolve(path, &ino, &inode, nullptr);
    if (result != 0) {
        return result;
    }
    if (!LINUX_S_ISDIR(inode.i_mode)) {
        return -XQM_ENOTDIR;
    }
    Listing listing{buffer, fill, offset, 0, 0, flags};
    errcode_t error = ext2fs_dir_iterate2(filesystem(), ino, 0, nullptr, list_entry, &listing);
    // Checked before the iterator's own result, which reports success when the callback aborted.
    if (listing.error != 0) {
        return listing.error;
    }
    return ext_error_code(error);
}

// ---- write operations ----------------------------------------------------

// The target of an operation that makes a new entry: EEXIST when the name is
// already taken.
int new_entry_target(const char *path, ExtTarget *target) {
    const int result = ext_target(path, target);
    if (result != 0) {
        return result;
    }
    return target->leaf != 0 ? -XQM_EEXIST : 0;
}

int create_file(const char *path, mode_t mode, fuse_file_info *info) {
    ExtTarget target;
    int result = new_entry_target(path, &target);
    if (result != 0) {
        return result;
    }
    ext2_filsys fs = filesystem();
    ext2_ino_t ino = 0;
    uint16_t file_mode = static_cast<uint16_t>(LINUX_S_IFREG | (mode & 0777));
    // As in `make_named`, the number is only a candidate until it is marked in the bitmap below.
    // The returns before that point leave no inode to free.
    errcode_t error = ext2fs_new_inode(fs, target.parent, file_mode, nullptr, &ino);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    ext2_inode inode{};
    inode.i_mode = file_mode;
    inode.i_links_count = 1;
    inode.i_uid = static_cast<uint16_t>(geteuid());
    inode.i_gid = static_cast<uint16_t>(getegid());
    if (ext2fs_has_feature_extents(fs->super)) {
        inode.i_flags |= EXT4_EXTENTS_FL;
        ext2_extent_handle_t handle = nullptr;
        // Opening a handle on an inode whose block map is all zero lays down an empty extent
        // header in it. This in-memory copy receives the header, and it is saved with the new
        // inode later.
        error = ext2fs_extent_open2(fs, ino, &inode, &handle);
        if (error != 0) {
            return ext_complete(ext_error_code(error));
        }
        ext2fs_extent_free(handle);
    }
    // The link comes before the inode is taken because it is the step most likely to fail, for
    // instance when the directory must grow on a full volume. After it, failures are recorded as
    // sticky, since the name already exists.
    error = link_entry(target.parent, target.name, ino, EXT2_FT_REG_FILE);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    // Must follow the link without another search for a free inode in between, or the same number
    // could be chosen twice.
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
    ext_inode_bitmap_changed(ino);
    // Also fills in the access, change and modification times, which are still zero in this copy.
    if (ext2fs_write_new_inode(fs, ino, &inode) != 0) {
        ext_set_write_error(XQM_EIO);
    }
    result = ext_touch_inode(target.parent, true);
    if (result != 0) {
        ext_set_write_error(-result);
    }
    result = ext_complete(0);
    // The handle is set up only when the commit succeeded, so a failed create leaves no write
    // handle open.
    if (result == 0) {
        set_direct_io(info, ino);
        result = bv_write_handle_open_in(&info->fh);
    }
    return result;
}

// libext2fs's own file writer, block by block through the cache: for files
// whose block map the run writer leaves alone.
errcode_t write_with_file_writer(ext2_ino_t ino, const char *buffer, size_t size, off_t offset,
                                 uint64_t *written, errcode_t *closed) {
    ext2_file_t file = nullptr;
    errcode_t error = ext2fs_file_open(filesystem(), ino, EXT2_FILE_WRITE, &file);
    if (error != 0) {
        return error;
    }
    unsigned int count = 0;
    error = ext2fs_file_llseek(file, static_cast<uint64_t>(offset), EXT2_SEEK_SET, nullptr);
    if (error == 0) {
        error = ext2fs_file_write(file, buffer, static_cast<unsigned int>(size), &count);
    }
    *closed = ext2fs_file_close(file);
    *written = count;
    return error;
}

int write_file(const char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    if (size > static_cast<size_t>(kMaxTransfer) || offset < 0) {
        return -XQM_EINVAL;
    }
    // Marked before the first attempt, so that a write that fails still ties this handle to the
    // error reported at flush or release.
    bv_write_handle_changed(bv_write_handle_in(info->fh));
    auto ino = static_cast<ext2_ino_t>(info->fh);
    ext2_inode inode{};
    int result = read_inode_for_change(ino, &inode);
    if (result != 0) {
        return result;
    }
    // With direct I/O the kernel places an append at the size it last saw;
    // the file's own end is the one that counts.
    if ((info->flags & O_APPEND) != 0) {
        offset = static_cast<off_t>(EXT2_I_SIZE(&inode));
    }
    uint64_t written = 0;
    errcode_t error =
        ext_write_data(ino, &inode, buffer, size, static_cast<uint64_t>(offset), &written);
    errcode_t closed = 0;
    // The run writer declines some block maps with this code. The fallback uses the same offset,
    // already moved to the end of the file for an append.
    if (error == EXT2_ET_OP_NOT_SUPPORTED) {
        error = write_with_file_writer(ino, buffer, size, offset, &written, &closed);
    }
    int code = ext_error_code(error != 0 ? error : closed);
    // A volume that fills up mid-write keeps what fitted, and says how much.
    // libext2fs's file writer then fails its close too (it retries the
    // allocation of the block that did not fit), yet every counted byte is
    // already in place.
    bool partial = written > 0 && code == -XQM_ENOSPC &&
                   (closed == 0 || ext_error_code(closed) == -XQM_ENOSPC);
    if (code != 0 && !partial) {
        return ext_complete(code);
    }
    // Stamps the file after a full or partial write alike, since its content changed in both
    // cases.
    result = ext_touch_inode(ino, true);
    if (result != 0) {
        return ext_complete(result);
    }
    return ext_complete(static_cast<int>(written));
}

int make_directory(const char *path, mode_t mode) {
    ExtTarget target;
    int result = new_entry_target(path, &target);
    if (result != 0) {
        return result;
    }
    ext2_filsys fs = filesystem();
    ext2_ino_t ino = 0;
    // `ext2fs_mkdir` builds the block with "." and ".." and raises the parent's link count itself.
    // The parent is therefore only stamped afterwards, not passed to `adjust_links`.
    errcode_t error = make_named(
        target, LINUX_S_IFDIR | 0755, EXT2_FT_DIR,
        [&](ext2_ino_t made) { return ext2fs_mkdir(fs, target.parent, made, nullptr); }, &ino);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    // The directory was made with libext2fs's defaults, so the wanted permissions and the owner
    // are set in a second step, on the large inode to keep its extra fields.
    ext2_inode_large inode{};
    result = ext_read_large_inode(ino, &inode);
    if (result == 0) {
        inode.i_mode = static_cast<uint16_t>(LINUX_S_IFDIR | (mode & 0777));
        inode.i_uid = static_cast<uint16_t>(geteuid());
        inode.i_gid = static_cast<uint16_t>(getegid());
        result = ext_write_large_inode(ino, &inode);
    }
    if (result == 0) {
        result = ext_touch_inode(target.parent, true);
    }
    return ext_complete(result);
}

int remove_entry(const char *path, bool want_directory) {
    ExtTarget target;
    int result = ext_target(path, &target);
    if (result != 0) {
        return result;
    }
    // `ext_target` succeeds for a missing last component and leaves `leaf` at 0, because creating
    // operations need that case. Here it means there is nothing to remove.
    if (target.leaf == 0) {
        return -XQM_ENOENT;
    }
    bool directory = LINUX_S_ISDIR(target.inode.i_mode);
    if (!want_directory && directory) {
        return -XQM_EISDIR;
    }
    if (want_directory && !directory) {
        return -XQM_ENOTDIR;
    }
    if (directory) {
        // The answer has three outcomes: negative for an error, 0 for entries present, 1 for
        // empty. The check has to precede the unlink, as `drop_inode` does not look at the
        // entries.
        int empty = directory_is_empty(target.leaf);
        if (empty < 0) {
            return empty;
        }
        if (empty == 0) {
            return -XQM_ENOTEMPTY;
        }
    }
    ext_names_changed();
    errcode_t error = ext_directory_unlink(target.parent, target.name, target.leaf);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    // The name is gone: a failure from here on leaves the volume inconsistent.
    result = drop_inode(target.leaf);
    if (result == 0) {
        // A removed directory takes its ".." link to the parent with it, so the parent's count
        // drops by one. For a file only the parent's times change.
        result = directory ? adjust_links(target.parent, -1) : ext_touch_inode(target.parent, true);
    }
    if (result != 0) {
        ext_set_write_error(-result);
    }
    // Passes 0 because the failure, if any, is already in the sticky write error.
    return ext_complete(0);
}

int make_symlink(const char *destination, const char *path) {
    ExtTarget target;
    int result = new_entry_target(path, &target);
    if (result != 0) {
        return result;
    }
    ext2_filsys fs = filesystem();
    // libext2fs takes the text as a non-const string but does not change it.
    std::string text(destination);
    ext2_ino_t ino = 0;
    errcode_t error = make_named(
        target, LINUX_S_IFLNK | 0755, EXT2_FT_SYMLINK,
        [&](ext2_ino_t made) {
            // libext2fs decides by length whether the text goes into the inode or into a block of
            // its own, the two layouts `read_link` tells apart.
            return ext2fs_symlink(fs, target.parent, made, nullptr, text.c_str());
        },
        &ino);
    if (error != 0) {
        return ext_complete(ext_error_code(error));
    }
    return ext_complete(ext_touch_inode(target.parent, true));
}

struct DotDot {
    ext2_ino_t parent;
    bool found = false;
};

// Rewrites the ".." entry in place. `DIRENT_CHANGED` makes the iterator write the block back, and
// the abort ends the walk there. `found` stays false when no such entry turned up, which the
// caller treats as damage.
int point_dot_dot(ext2_ino_t, int entry, ext2_dir_entry *dirent, int, int, char *, void *data) {
    auto *change = static_cast<DotDot *>(data);
    if (entry != DIRENT_DOT_DOT_FILE) {
        return 0;
    }
    dirent->inode = change->parent;
    change->found = true;
    return DIRENT_CHANGED | DIRENT_ABORT;
}

// -XQM_EINVAL when `source` is `start` or one of its ancestors.
int check_not_inside(ext2_ino_t source, ext2_ino_t start) {
    ext2_ino_t current = start;
    for (int steps = 0; current != EXT2_ROOT_INO; ++steps) {
        if (current == source) {
            return -XQM_EINVAL;
        }
        if (steps >= kMaxRenameWalk) {
            return -XQM_ELOOP;
        }
        ext2_ino_t parent = 0;
        errcode_t error = ext2fs_lookup(filesystem(), current, "..", 2, nullptr, &parent);
        if (error != 0) {
            return ext_error_code(error);
        }
        current = parent;
    }
    // The loop stops at the root without comparing it, so the root as source is tested here. It is
    // an ancestor of everything and can never be moved.
    return source == EXT2_ROOT_INO ? -XQM_EINVAL : 0;
}

constexpr unsigned kLinuxRenameNoReplace = 1;

int rename_file(const char *from, const char *to, unsigned int flags) {
    // Exchange and other rename flags are refused outright, so a caller never gets a plain rename
    // in place of what it asked for.
    if (flags != 0 && flags != kLinuxRenameNoReplace) {
        return -XQM_ENOTSUP;
    }
    ExtTarget source;
    ExtTarget destination;
    int result = ext_target(from, &source);
    if (result == 0) {
        result = ext_target(to, &destination);
    }
    if (result != 0) {
        return result;
    }
    if (source.leaf == 0) {
        return -XQM_ENOENT;
    }
    if (flags == kLinuxRenameNoReplace && destination.leaf != 0) {
        return -XQM_EEXIST;
    }
    // Both names already lead to the same inode, either as one path or as two hard links. POSIX
    // has rename do nothing then, and both names stay. The no-replace test comes first, so it
    // still reports an existing name.
    if (source.leaf == destination.leaf) {
        return 0;
    }
    bool moving_directory = LINUX_S_ISDIR(source.inode.i_mode);
    if (destination.leaf != 0) {
        bool replacing_directory = LINUX_S_ISDIR(destination.inode.i_mode);
        if (moving_directory && !replacing_directory) {
            return -XQM_ENOTDIR;
        }
        if (!moving_directory && replacing_directory) {
            return -XQM_EISDIR;
        }
        if (replacing_directory) {
            int empty = directory_is_empty(destination.leaf);
            if (empty < 0) {
                return empty;
            }
            if (empty == 0) {
                return -XQM_ENOTEMPTY;
            }
        }
    }
    // Only directories can create a loop, so files skip the climb. This is the last check; from
    // the next step on the volume changes.
    if (moving_directory) {
        result = check_not_inside(source.leaf, destination.parent);
        if (result != 0) {
            return result;
        }
    }

    ext2_filsys fs = filesystem();
    bool replaced = destination.leaf != 0;
    // Names move, and a moved directory's ".." with them.
    ext_names_changed();
    errcode_t error = 0;
    if (replaced) {
        // The old target's name must go before the new link, or the directory would hold the name
        // twice. Its inode is released only later, once the source stands under the new name.
        error = ext_directory_unlink(destination.parent, destination.name, destination.leaf);
        if (error != 0) {
            ext_set_write_error(-ext_error_code(error));
            return ext_complete(0);
        }
    }
    error = link_entry(destination.parent, destination.name, source.leaf,
                       file_type_of(source.inode.i_mode));
    if (error != 0) {
        if (!replaced) {
            return ext_complete(ext_error_code(error));  // nothing changed yet
        }
        ext_set_write_error(-ext_error_code(error));
        return ext_complete(0);
    }
    // Both names exist now; every failure from here on is sticky.
    error = ext_directory_unlink(source.parent, source.name, source.leaf);
    result = ext_error_code(error);
    // The replaced inode loses its link after both names are settled. For a directory this frees
    // it entirely, as it was found empty above.
    if (result == 0 && replaced) {
        result = drop_inode(destination.leaf);
    }
    if (result == 0 && moving_directory) {
        if (source.parent == destination.parent) {
            if (replaced) {
                // Inside one parent a plain rename of a directory leaves the count alone. If it
                // replaced another directory, that one's ".." is gone, so the parent loses one
                // link.
                result = adjust_links(source.parent, -1);
            }
        } else {
            DotDot change{destination.parent};
            // The ".." entry is edited through the iterator rather than the `ext_directory_`
            // functions, so what they remember about this directory is dropped first.
            ext_directory_forget(source.leaf);
            error = ext2fs_dir_iterate2(fs, source.leaf, 0, nullptr, point_dot_dot, &change);
            result = error != 0 ? ext_error_code(error) : change.found ? 0 : -XQM_EIO;
            if (result == 0) {
                result = adjust_links(source.parent, -1);
            }
            // The old parent always loses a link when a directory moves out. The new parent gains
            // one, unless a directory was replaced there: one ".." went and one came, which
            // cancels out.
            if (result == 0 && !replaced) {
                result = adjust_links(destination.parent, +1);
            }
        }
    }
    if (result == 0) {
        result = ext_touch_inode(source.leaf, false);
    }
    if (result == 0) {
        result = ext_touch_inode(source.parent, true);
    }
    if (result == 0 && destination.parent != source.parent) {
        result = ext_touch_inode(destination.parent, true);
    }
    if (result != 0) {
        ext_set_write_error(-result);
    }
    return ext_complete(0);
}

int truncate_file(const char *path, off_t size, fuse_file_info *info) {
    if (size < 0) {
        return -XQM_EINVAL;
    }
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = 0;
    // An open file is addressed by its handle, so the path is not needed and may no longer lead to
    // it. Marking the handle as changed makes a later failure show up when it is flushed or
    // released.
    if (info != nullptr && info->fh != 0) {
        bv_write_handle_changed(bv_write_handle_in(info->fh));
        ino = static_cast<ext2_ino_t>(info->fh);
        result = ext_error_code(ext2fs_read_inode(filesystem(), ino, &inode));
    } else {
        result = ext_resolve(path, &ino, &inode, nullptr);
    }
    if (result != 0) {
        return result;
    }
    if (!LINUX_S_ISREG(inode.i_mode)) {
        return -XQM_EINVAL;
    }
    return set_file_size(ino, static_cast<uint64_t>(size));
}

int change_mode(const char *path, mode_t mode) {
    ext2_ino_t ino = 0;
    ext2_inode inode{};
    int result = ext_resolve(path, &ino, &inode, nullptr);
    if (result == 0) {
        result = ext_mutable_inode(inode);
    }
    if (result != 0) {
        return result;
    }
    // Set-id and sticky bits are not kept. The mode it already has changes
    // nothing, so nothing is written (an unpacker sets every mode it created).
    auto stored = static_cast<uint16_t>((inode.i_mode & LINUX_S_IFMT) | (mode & 0777));
    if (stored == inode.i_mode) {
        return 0;
    }
    inode.i_mode = stored;
    result = ext_error_code(ext2fs_write_inode(filesystem(), ino, &inode));
    if (result == 0) {
        result = ext_touch_inode(ino, false);
    }
    return ext_complete(result);
}

int change_times(const char *path, const struct timespec times[2]) {
    ext2_ino_t ino = 0;
    ext2_inode check{};
    int result = ext_resolve(path, &ino, &check, nullptr);
    if (result == 0) {
        result = ext_mutable_inode(check);
    }
    if (result != 0) {
        return result;
    }
    uint32_t stored[2] = {0, 0};
    bool change[2] = {true, true};
    for (int i = 0; i < 2; ++i) {
        // UTIME_NOW and UTIME_OMIT are special nanosecond values above 999999999. They have to be
        // recognised before the range check, which would otherwise refuse them.
        if (times == nullptr || times[i].tv_nsec == UTIME_NOW) {
            stored[i] = now_seconds();
        } else if (times[i].tv_nsec == UTIME_OMIT) {
            change[i] = false;
        } else if (times[i].tv_sec < 0 || times[i].tv_sec > 2147483647 || times[i].tv_nsec < 0 ||
                   times[i].tv_nsec > 999999999) {
            // Returned before anything is written, so one time out of range leaves both times as
            // they were. The upper limit is the largest signed 32-bit second.
            return -XQM_EOVERFLOW;
        } else {
            stored[i] = static_cast<uint32_t>(times[i].tv_sec);
        }
    }
    ext2_inode_large inode{};
    // Read again in its large form, because the `_extra` fields compared and cleared below lie
    // beyond the basic inode used for the permission check.
    result = ext_read_large_inode(ino, &inode);
    // Times it already has (whole seconds, as stored) change nothing: nothing
    // is written.
    if (result == 0 && (!change[0] || (inode.i_atime == stored[0] && inode.i_atime_extra == 0)) &&
        (!change[1] || (inode.i_mtime == stored[1] && inode.i_mtime_extra == 0)) &&
        (change[0] || change[1])) {
        return 0;
    }
    if (result == 0) {
        if (change[0]) {
            inode.i_atime = stored[0];
            inode.i_atime_extra = 0;
        }
        if (change[1]) {
            inode.i_mtime = stored[1];
            inode.i_mtime_extra = 0;
        }
        result = ext_write_large_inode(ino, &inode);
    }
    if (result == 0) {
        result = ext_touch_inode(ino, false);
    }
    return ext_complete(result);
}

// Accepts a change of owner only if it changes nothing: an id of -1, meaning "leave it", or the
// process's own effective id. Nothing is written, and new entries already get those ids as owner.
int mapped_owner(uid_t uid, gid_t gid) {
    if ((uid != static_cast<uid_t>(-1) && uid != geteuid()) ||
        (gid != static_cast<gid_t>(-1) && gid != getegid())) {
        return -XQM_EPERM;
    }
    return 0;
}

// ---- FUSE glue -----------------------------------------------------------

// Replies go through the runtime's one mapping of project codes to the
// kernel's errno values.
constexpr auto reply = bv_fuse_reply;

int fuse_getattr(const char *path, struct stat *out, fuse_file_info *) {
    return reply(attributes(path, out));
}
int fuse_readlink(const char *path, char *buffer, size_t size) {
    return reply(read_link(path, buffer, size));
}
int fuse_open(const char *path, fuse_file_info *info) {
    return reply(open_file(path, info));
}
int fuse_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    return reply(read_file(buffer, size, offset, info));
}
int fuse_statfs(const char *, struct statvfs *out) {
    return reply(stats(out));
}
int fuse_release(const char *, fuse_file_info *info) {
    return reply(release_file(info));
}
int fuse_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                 fuse_file_info *, fuse_readdir_flags flags) {
    return reply(directory(path, buffer, fill, offset, flags));
}
int fuse_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
    return reply(ext_set_attribute(path, name, value, size, flags));
}
int fuse_getxattr(const char *path, const char *name, char *value, size_t size) {
    return reply(ext_get_attribute(path, name, value, size));
}
int fuse_listxattr(const char *path, char *list, size_t size) {
    return reply(ext_list_attributes(path, list, size));
}
int fuse_removexattr(const char *path, const char *name) {
    return reply(ext_remove_attribute(path, name));
}
// Runs once at mount time, when the connection's limits are still open to negotiation. The
// returned pointer would become FUSE's private data, which goes unused because the state is
// reached through `ext_volume()`.
void *fuse_init_volume(fuse_conn_info *connection, fuse_config *config) {
    // Show the volume's own inode numbers.
    config->use_ino = 1;
    // Every write ends with a commit that flushes the device: the fewer and
    // larger the writes, the fewer the flushes. 1 MiB is also the bridge's
    // transfer limit.
    connection->max_write = 1 << 20;
    return nullptr;
}

// These stubs share one answer and differ only in their parameters, since the slots of the FUSE
// table have different function types.
int readonly_node(const char *, mode_t, dev_t) {
    return reply(-XQM_EROFS);
}
int readonly_mkdir(const char *, mode_t) {
    return reply(-XQM_EROFS);
}
int readonly_path(const char *) {
    return reply(-XQM_EROFS);
}
int readonly_pair(const char *, const char *) {
    return reply(-XQM_EROFS);
}
int readonly_rename(const char *, const char *, unsigned int) {
    return reply(-XQM_EROFS);
}
int readonly_chmod(const char *, mode_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int readonly_chown(const char *, uid_t, gid_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int readonly_truncate(const char *, off_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int readonly_write(const char *, const char *, size_t, off_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int readonly_create(const char *, mode_t, fuse_file_info *) {
    return reply(-XQM_EROFS);
}
int readonly_times(const char *, const struct timespec *, fuse_file_info *) {
    return reply(-XQM_EROFS);
}

// Used on writable volumes for device nodes and hard links, so callers see "not supported" there
// rather than "read-only".
int unsupported_node(const char *, mode_t, dev_t) {
    return reply(-XQM_ENOTSUP);
}
int unsupported_pair(const char *, const char *) {
    return reply(-XQM_ENOTSUP);
}
int fuse_mkdir(const char *path, mode_t mode) {
    return reply(make_directory(path, mode));
}
int fuse_unlink(const char *path) {
    return reply(remove_entry(path, false));
}
int fuse_rmdir(const char *path) {
    // Directory removal has one more mapping step than the other wrappers, applied to the project
    // code before `reply` turns it into an errno.
    return reply(xqm_fskit_rmdir_result(remove_entry(path, true)));
}
int fuse_symlink(const char *destination, const char *path) {
    return reply(make_symlink(destination, path));
}
int fuse_rename(const char *from, const char *to, unsigned int flags) {
    return reply(rename_file(from, to, flags));
}
int fuse_chmod(const char *path, mode_t mode, fuse_file_info *) {
    return reply(change_mode(path, mode));
}
// The path is not even looked up, because the answer depends on the requested ids alone.
int fuse_chown(const char *, uid_t uid, gid_t gid, fuse_file_info *) {
    return reply(mapped_owner(uid, gid));
}
int fuse_truncate(const char *path, off_t size, fuse_file_info *info) {
    return reply(truncate_file(path, size, info));
}
int fuse_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    return reply(write_file(buffer, size, offset, info));
}
int fuse_flush(const char *, fuse_file_info *info) {
    return reply(flush_file(info));
}
// The datasync flag and the path are ignored: fsync on a file and on a directory both sync the
// whole volume.
int fuse_sync(const char *, int, fuse_file_info *) {
    return reply(ext_sync());
}
int fuse_create(const char *path, mode_t mode, fuse_file_info *info) {
    return reply(create_file(path, mode, info));
}
int fuse_utimens(const char *path, const struct timespec times[2], fuse_file_info *) {
    return reply(change_times(path, times));
}

}  // namespace

// Starts from a table whose changing calls answer read-only, then swaps in the real ones if
// `writable`. A new changing operation needs an entry in both parts, or a read-only volume would
// get either no handler or the wrong one.
fuse_operations ext_operations(bool writable) {
    fuse_operations table{};
    table.getattr = fuse_getattr;
    table.readlink = fuse_readlink;
    table.mknod = readonly_node;
    table.mkdir = readonly_mkdir;
    table.unlink = readonly_path;
    table.rmdir = readonly_path;
    table.symlink = readonly_pair;
    table.rename = readonly_rename;
    table.link = readonly_pair;
    table.chmod = readonly_chmod;
    table.chown = readonly_chown;
    table.truncate = readonly_truncate;
    table.open = fuse_open;
    table.read = fuse_read;
    table.write = readonly_write;
    table.statfs = fuse_statfs;
    table.release = fuse_release;
    // The attribute handlers are not replaced below, so both kinds of volume reach the same
    // functions.
    table.setxattr = fuse_setxattr;
    table.getxattr = fuse_getxattr;
    table.listxattr = fuse_listxattr;
    table.removexattr = fuse_removexattr;
    table.readdir = fuse_readdir;
    table.create = readonly_create;
    table.utimens = readonly_times;
    table.init = fuse_init_volume;
    if (writable) {
        table.mknod = unsupported_node;
        table.mkdir = fuse_mkdir;
        table.unlink = fuse_unlink;
        table.rmdir = fuse_rmdir;
        table.symlink = fuse_symlink;
        table.rename = fuse_rename;
        table.link = unsupported_pair;
        table.chmod = fuse_chmod;
        table.chown = fuse_chown;
        table.truncate = fuse_truncate;
        table.write = fuse_write;
        // Flush and the two sync slots are filled only for writable volumes. Left empty they make
        // libfuse answer "not implemented", which the kernel takes as nothing to do.
        table.flush = fuse_flush;
        table.fsync = fuse_sync;
        table.fsyncdir = fuse_sync;
        table.create = fuse_create;
        table.utimens = fuse_utimens;
    }
    return table;
}
