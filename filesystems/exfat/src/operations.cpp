// The FUSE operations of the exFAT layer over libexfat: reads pass straight
// through, every modifying operation is guarded and ends with the commit
// step, and files are opened for direct I/O. Every function answers a
// project code; the glue at the bottom turns it into the Linux errno the
// kernel expects.
#include "exfat_internal.h"

#include "fsruntime/device_io.h"
#include "fsruntime/filesystem_main.h"
#include "fsruntime/serving.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

namespace {

struct exfat &kit() {
    return exfat_volume().kit;
}

// An open file: libexfat's node (shared by every handle of the file) and the
// handle's number among those that may write (fsruntime/device_io.h; 0 for
// one opened for reading).
struct OpenFile {
    struct exfat_node *node;
    uint32_t writer;
};

// The open files by their file handle. One the kernel never released (the
// loop ended first) stays here; its node goes with the volume.
struct OpenFiles {
    std::unordered_map<uint64_t, OpenFile> files;
    uint64_t next = 0;
};

OpenFiles &open_files() {
    static OpenFiles files;
    return files;
}

OpenFile *file_of(const fuse_file_info *info) {
    return &open_files().files.find(info->fh)->second;
}

struct exfat_node *node_of(const fuse_file_info *info) {
    return file_of(info)->node;
}

// A node looked up by path and released with the object.
class NodeRef {
  public:
    ~NodeRef() {
        if (node_ != nullptr) {
            exfat_put_node(&kit(), node_);
        }
    }
    int lookup(const char *path) { return kit_code(exfat_lookup(&kit(), &node_, path)); }
    struct exfat_node *get() const {
        return node_;
    }

  private:
    struct exfat_node *node_ = nullptr;
};

// libexfat's status of a node, with its times as kept (to the hundredth of
// a second, where libexfat shows whole seconds).
void node_status(const struct exfat_node *node, struct stat *out) {
    exfat_stat(&kit(), node, out);
    out->st_mtim = exfat_time_shown(node->mtime);
    out->st_atim = exfat_time_shown(node->atime);
    out->st_ctim = out->st_mtim;
}

int attributes(const char *path, struct stat *out) {
    NodeRef node;
    int result = node.lookup(path);
    if (result == 0) {
        node_status(node.get(), out);
    }
    return result;
}

int directory(const char *path, void *buffer, fuse_fill_dir_t fill) {
    NodeRef parent;
    int result = parent.lookup(path);
    if (result != 0) {
        return result;
    }
    if ((parent.get()->attrib & EXFAT_ATTRIB_DIR) == 0) {
        return -XQM_ENOTDIR;
    }
    exfat_iterator iterator{};
    result = kit_code(exfat_opendir(&kit(), parent.get(), &iterator));
    if (result != 0) {
        return result;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    struct exfat_node *node = nullptr;
    while ((node = exfat_readdir(&iterator)) != nullptr) {
        char name[EXFAT_UTF8_NAME_BUFFER_MAX + EXFAT_NAME_MAX];
        // A name that is not valid UTF-16 cannot be spelled by any caller:
        // it is left out instead of ending the process.
        if (exfat_utf16_to_utf8(name, node->name, sizeof name, EXFAT_NAME_MAX) == 0) {
            struct stat status {};
            node_status(node, &status);
            fill(buffer, name, &status, 0, static_cast<fuse_fill_dir_flags>(0));
        }
        exfat_put_node(&kit(), node);
    }
    exfat_closedir(&kit(), &iterator);
    return 0;
}

int stats(struct statvfs *out) {
    const exfat_super_block &super = *kit().sb;
    uint32_t free_clusters = exfat_count_free_clusters(&kit());
    *out = {};
    out->f_bsize = CLUSTER_SIZE(super);
    out->f_frsize = CLUSTER_SIZE(super);
    out->f_blocks = le64_to_cpu(super.sector_count) >> super.spc_bits;
    out->f_bavail = free_clusters;
    out->f_bfree = free_clusters;
    out->f_namemax = EXFAT_NAME_MAX;
    // exFAT counts no files; one per cluster is the usual stand-in.
    out->f_files = le32_to_cpu(super.cluster_count);
    out->f_ffree = free_clusters;
    out->f_favail = free_clusters;
    return 0;
}

// Gives the handle its node (whose reference it takes over): 0, or
// -XQM_ENOMEM with the node released.
int store_handle(fuse_file_info *info, struct exfat_node *node) {
    OpenFiles &open = open_files();
    OpenFile file{node, 0};
    bool stored = (info->flags & O_ACCMODE) == O_RDONLY || bv_write_handle_open(&file.writer) == 0;
    if (stored) {
        try {
            stored = open.files.emplace(++open.next, file).second;
        } catch (...) {
            stored = false;
        }
    }
    if (!stored) {
        bv_write_handle_close(file.writer);
        exfat_put_node(&kit(), node);
        return -XQM_ENOMEM;
    }
    exfat_runs_open(node);
    info->fh = open.next;
    info->direct_io = 1;
    info->keep_cache = 0;
    return 0;
}

void drop_handle(fuse_file_info *info) {
    const OpenFile *file = file_of(info);
    exfat_runs_close(file->node);
    exfat_put_node(&kit(), file->node);
    bv_write_handle_close(file->writer);
    open_files().files.erase(info->fh);
    info->fh = 0;
}

int checked_handle(const char *path, fuse_file_info *info, bool create) {
    bool truncating = (info->flags & O_TRUNC) != 0;
    if (create || truncating) {
        int guard = exfat_guard();
        if (guard != 0) {
            return guard;
        }
    }
    struct exfat_node *node = nullptr;
    if (create) {
        int result = kit_code(exfat_mknod(&kit(), path));
        if (result == 0) {
            result = kit_code(exfat_lookup(&kit(), &node, path));
        }
        if (result != 0) {
            return exfat_complete(result);
        }
    } else {
        int result = kit_code(exfat_lookup(&kit(), &node, path));
        if (result != 0) {
            return truncating ? exfat_complete(result) : result;
        }
        if (truncating) {
            result = kit_code(exfat_truncate(&kit(), node, 0, true));
            if (result != 0) {
                exfat_put_node(&kit(), node);
                return exfat_complete(result);
            }
        }
    }
    int stored = store_handle(info, node);
    if (stored != 0 || (!create && !truncating)) {
        return stored;
    }
    int flushed = exfat_complete(0);
    if (flushed != 0) {
        drop_handle(info);
        return flushed;
    }
    return 0;
}

int checked_write(const char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    bv_write_handle_changed(file_of(info)->writer);
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    int written = kit_code(exfat_generic_pwrite(&kit(), node_of(info), buffer, size, offset));
    return exfat_complete(written);
}

// A file that changed nothing since the last durable commit closes
// cleanly, even after a failure: what it read stays good.
int closing_result(const fuse_file_info *info, int result) {
    return exfat_write_error() != 0
               ? bv_write_handle_result(file_of(info)->writer, exfat_write_error())
               : result;
}

int checked_flush(fuse_file_info *info) {
    if (exfat_write_error() != 0 || kit().ro != 0) {
        return closing_result(info, 0);
    }
    return closing_result(info, exfat_complete(kit_code(exfat_flush_node(&kit(), node_of(info)))));
}

int checked_release(fuse_file_info *info) {
    const int result = checked_flush(info);
    drop_handle(info);
    return result;
}

int checked_fsync() {
    return exfat_sync();
}

int checked_node(const char *path) {
    int guard = exfat_guard();
    return guard != 0 ? guard : exfat_complete(kit_code(exfat_mknod(&kit(), path)));
}

int checked_mkdir(const char *path) {
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    int result = kit_code(exfat_mkdir(&kit(), path));
    if (result == 0) {
        // A new folder is one zeroed cluster: nothing in it to read. Without
        // this, libexfat reads it one 32-byte entry at a time (a device
        // request each) before it creates the first name in it.
        NodeRef made;
        if (made.lookup(path) == 0) {
            made.get()->is_cached = true;
        }
    }
    return exfat_complete(result);
}

int checked_unlink(const char *path) {
    int guard = exfat_guard();
    return guard != 0 ? guard : exfat_complete(ad_remove(path, false));
}

int checked_rmdir(const char *path) {
    int guard = exfat_guard();
    return guard != 0 ? guard : exfat_complete(remove_entry(path, true));
}

int checked_truncate(const char *path, off_t size) {
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    if (size < 0) {
        return -XQM_EINVAL;
    }
    struct exfat_node *node = nullptr;
    int result = kit_code(exfat_lookup(&kit(), &node, path));
    if (result != 0) {
        return exfat_complete(result);
    }
    result = kit_code(exfat_truncate(&kit(), node, static_cast<uint64_t>(size), true));
    int flushed = kit_code(exfat_flush_node(&kit(), node));
    exfat_put_node(&kit(), node);
    return exfat_complete(result != 0 ? result : flushed);
}

int checked_utimens(const char *path, const struct timespec times[2]) {
    int guard = exfat_guard();
    if (guard != 0) {
        return guard;
    }
    struct exfat_node *node = nullptr;
    int result = kit_code(exfat_lookup(&kit(), &node, path));
    if (result != 0) {
        return exfat_complete(result);
    }
    // Linux's FUSE library hands over UTIME_NOW and UTIME_OMIT as they came
    // from utimensat (a plain touch arrives as UTIME_NOW for both); the kit
    // would store their seconds field, 0, as the time. Each time is kept as
    // exFAT holds it, so that it reads the same before and after a remount:
    // the access time (index 0) to two seconds, the modification time to a
    // hundredth.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    time_t kept[2] = {node->atime, node->mtime};
    for (int i = 0; i < 2; ++i) {
        if (times == nullptr || times[i].tv_nsec == UTIME_NOW) {
            kept[i] = exfat_time_kept(now, i == 1);
        } else if (times[i].tv_nsec != UTIME_OMIT) {
            kept[i] = exfat_time_kept(times[i], i == 1);
        }
    }
    // The times it already has change nothing: nothing is written (an
    // unpacker sets the times of everything it made).
    if (kept[0] == node->atime && kept[1] == node->mtime) {
        exfat_put_node(&kit(), node);
        return 0;
    }
    node->atime = kept[0];
    node->mtime = kept[1];
    node->is_dirty = true;
    exfat_node_changed(node);
    result = kit_code(exfat_flush_node(&kit(), node));
    exfat_put_node(&kit(), node);
    return exfat_complete(result);
}

// The modes exFAT cannot keep: set-id, sticky and the special-file bits.
constexpr mode_t kUnkeptModeBits = 0x3e00;

int change_mode(mode_t mode) {
    return (mode & kUnkeptModeBits) != 0 ? -XQM_EPERM : 0;
}

int change_owner(uid_t uid, gid_t gid) {
    if ((uid != static_cast<uid_t>(-1) && uid != kit().uid) ||
        (gid != static_cast<gid_t>(-1) && gid != kit().gid)) {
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
int fuse_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                 fuse_readdir_flags) {
    return reply(directory(path, buffer, fill));
}
int fuse_statfs(const char *, struct statvfs *out) {
    return reply(stats(out));
}
int fuse_open(const char *path, fuse_file_info *info) {
    return reply(checked_handle(path, info, false));
}
int fuse_create(const char *path, mode_t, fuse_file_info *info) {
    return reply(checked_handle(path, info, true));
}
int fuse_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    return reply(kit_code(exfat_generic_pread(&kit(), node_of(info), buffer, size, offset)));
}
int fuse_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    return reply(checked_write(buffer, size, offset, info));
}
int fuse_flush(const char *, fuse_file_info *info) {
    return reply(checked_flush(info));
}
int fuse_release(const char *, fuse_file_info *info) {
    return reply(checked_release(info));
}
int fuse_fsync(const char *, int, fuse_file_info *) {
    return reply(checked_fsync());
}
int fuse_mknod(const char *path, mode_t mode, dev_t) {
    // exFAT keeps regular files and directories only.
    return reply(S_ISREG(mode) ? checked_node(path) : -XQM_ENOTSUP);
}
int fuse_mkdir(const char *path, mode_t) {
    return reply(checked_mkdir(path));
}
int fuse_unlink(const char *path) {
    return reply(checked_unlink(path));
}
int fuse_rmdir(const char *path) {
    return reply(xqm_fskit_rmdir_result(checked_rmdir(path)));
}
int fuse_rename(const char *from, const char *to, unsigned int flags) {
    return reply(checked_rename(from, to, flags));
}
int fuse_truncate(const char *path, off_t size, fuse_file_info *info) {
    if (info != nullptr && info->fh != 0) {
        bv_write_handle_changed(file_of(info)->writer);
    }
    return reply(checked_truncate(path, size));
}
int fuse_utimens(const char *path, const struct timespec times[2], fuse_file_info *) {
    return reply(checked_utimens(path, times));
}
// exFAT has no symbolic links and no hard links: refused, as the kernel
// refuses a hard link on a filesystem without them.
int fuse_symlink(const char *, const char *) {
    return reply(-XQM_EPERM);
}
int fuse_link(const char *, const char *) {
    return reply(-XQM_EPERM);
}
int fuse_chmod(const char *, mode_t mode, fuse_file_info *) {
    return reply(change_mode(mode));
}
int fuse_chown(const char *, uid_t uid, gid_t gid, fuse_file_info *) {
    return reply(change_owner(uid, gid));
}
int fuse_setxattr(const char *path, const char *name, const char *value, size_t size, int flags) {
    return reply(ad_setxattr(path, name, value, size, flags, 0));
}
int fuse_getxattr(const char *path, const char *name, char *value, size_t size) {
    return reply(ad_getxattr(path, name, value, size, 0));
}
int fuse_listxattr(const char *path, char *list, size_t size) {
    return reply(ad_listxattr(path, list, size));
}
int fuse_removexattr(const char *path, const char *name) {
    return reply(ad_removexattr(path, name));
}
void *fuse_init_volume(fuse_conn_info *connection, fuse_config *config) {
    // Sidecars appear, move and go without the kernel seeing a request for
    // them: nothing of names or attributes may be cached.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    // Every write ends with a commit that flushes the device: the fewer and
    // larger the writes, the fewer the flushes. 1 MiB is also the bridge's
    // transfer limit.
    connection->max_write = 1 << 20;
    return nullptr;
}
void fuse_destroy_volume(void *) {
    checked_destroy();
}

}  // namespace

fuse_operations exfat_operations() {
    fuse_operations table{};
    table.getattr = fuse_getattr;
    table.readdir = fuse_readdir;
    table.statfs = fuse_statfs;
    table.mknod = fuse_mknod;
    table.mkdir = fuse_mkdir;
    table.unlink = fuse_unlink;
    table.rmdir = fuse_rmdir;
    table.rename = fuse_rename;
    table.symlink = fuse_symlink;
    table.link = fuse_link;
    table.truncate = fuse_truncate;
    table.open = fuse_open;
    table.create = fuse_create;
    table.read = fuse_read;
    table.write = fuse_write;
    table.flush = fuse_flush;
    table.release = fuse_release;
    table.fsync = fuse_fsync;
    table.fsyncdir = fuse_fsync;
    table.utimens = fuse_utimens;
    table.chmod = fuse_chmod;
    table.chown = fuse_chown;
    table.setxattr = fuse_setxattr;
    table.getxattr = fuse_getxattr;
    table.listxattr = fuse_listxattr;
    table.removexattr = fuse_removexattr;
    table.init = fuse_init_volume;
    table.destroy = fuse_destroy_volume;
    return table;
}
