// The pass-through operations of the guard. Every path is walked below the
// backing directory without following a symbolic link; the view's root shows
// as the user's own private directory; every modifying operation asks
// backing_error() first and ends with complete(); hard links, special files
// and changes of the access-control attributes are refused. Every function
// answers a count or a negative project code; the glue at the bottom turns
// it into the Linux errno the kernel expects.
#include "operations.h"

#include "guard.h"
#include "paths.h"

#include "fsruntime/device_io.h"
#include "fsruntime/filesystem_main.h"
#include "fsruntime/serving.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// The names that the kernel gives the design's two special attributes: the
// Finder information record, whose empty value stands for 32 zero bytes,
// and the access-control list, which must not change through the guard.
constexpr std::string_view kFinderInfo = "user.com.apple.FinderInfo";
constexpr size_t kFinderInfoSize = 32;
constexpr std::string_view kSecurityAttribute = "user.com.apple.system.Security";
// Linux keeps access-control lists under these names, so they are refused
// alike (an entry must not become reachable by others), but as a volume
// without access-control lists refuses them: copying programs (cp -a) then
// fall back to the mode, which passes, instead of failing every file.
constexpr std::string_view kAccessControlLists[] = {
    "system.posix_acl_access",
    "system.posix_acl_default",
};

// 0 when the attribute may change, else why not.
int attribute_refusal(const char *name) {
    if (kSecurityAttribute == name) {
        return -XQM_EPERM;
    }
    for (std::string_view list : kAccessControlLists) {
        if (list == name) {
            return -XQM_ENOTSUP;
        }
    }
    return 0;
}

// An open file or directory, kept from open to release: 16 bytes.
struct guard_handle {
    int32_t fd;
    // The file's number among those that may write (fsruntime/device_io.h),
    // 0 for one opened for reading and for a directory.
    uint32_t writer;
    DIR *stream;  // directories only
};
static_assert(sizeof(guard_handle) == 16, "the handle is 16 bytes");

guard_handle *handle_of(const fuse_file_info *info) {
    return reinterpret_cast<guard_handle *>(static_cast<uintptr_t>(info->fh));
}

int root_fd() {
    return guard().root;
}

// A path's parent directory, open for the time of one operation, and the
// last name.
struct Parent {
    bv_unique_fd directory;
    char name[kGuardNameMax];

    int walk(const char *path) {
        int fd = parent(root_fd(), path, name);
        if (fd < 0) {
            return fd;
        }
        directory.reset(fd);
        return 0;
    }
};

// /proc/self/fd/N: the path that reaches exactly the file of a descriptor,
// even one opened on the file itself without an access mode (O_PATH).
struct DescriptorPath {
    char text[32];
    explicit DescriptorPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// Opens an entry itself, standing in for the design's read-only open that
// takes a symbolic link itself: O_PATH opens nothing (a FIFO never blocks the
// single FUSE thread, a device is never opened) and with O_NOFOLLOW it is
// the link itself. The parent's descriptor is closed at once.
int open_entry(const char *path, bv_unique_fd *out) {
    int fd;
    {
        Parent at;
        if (int result = at.walk(path); result != 0) {
            return result;
        }
        fd = openat(at.directory.get(), at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            return -bv_last_error();
        }
    }
    out->reset(fd);
    return 0;
}

// A file opened with O_NONBLOCK (so that a FIFO put in the name's place
// cannot block the guard) must be a regular file; the flag is then dropped
// again unless the caller asked for it. 0 or a negative code.
int settle_regular(int fd, int requested_flags) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return -bv_last_error();
    }
    if (!S_ISREG(status.st_mode)) {
        return -XQM_EINVAL;
    }
    if ((requested_flags & O_NONBLOCK) == 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            return -bv_last_error();
        }
    }
    return 0;
}

// Gives an open file its handle. Files are served with direct I/O: every
// read and write reaches the backing volume, none is answered from a cache
// of the view.
int hand_over(int fd, fuse_file_info *info) {
    auto *handle = new (std::nothrow) guard_handle{fd, 0, nullptr};
    if (handle == nullptr ||
        ((info->flags & O_ACCMODE) != O_RDONLY && bv_write_handle_open(&handle->writer) != 0)) {
        delete handle;
        close(fd);
        return -XQM_ENOMEM;
    }
    info->direct_io = 1;
    info->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

int attributes(const char *path, struct stat *out, fuse_file_info *info) {
    if (info != nullptr && info->fh != 0) {
        if (fstat(handle_of(info)->fd, out) != 0) {
            return -bv_last_error();
        }
    } else {
        Parent at;
        if (int result = at.walk(path); result != 0) {
            return result;
        }
        if (fstatat(at.directory.get(), at.name, out, AT_SYMLINK_NOFOLLOW) != 0) {
            return -bv_last_error();
        }
    }
    if (std::strcmp(path, "/") == 0) {
        // The view's root is the user's own private directory, whoever owns
        // the backing volume's root.
        out->st_mode = S_IFDIR | 0700;
        out->st_uid = geteuid();
        out->st_gid = getegid();
    }
    return 0;
}

int read_link(const char *path, char *buffer, size_t size) {
    if (size == 0) {
        return -XQM_EINVAL;
    }
    Parent at;
    if (int result = at.walk(path); result != 0) {
        return result;
    }
    ssize_t length = readlinkat(at.directory.get(), at.name, buffer, size - 1);
    if (length < 0) {
        return -bv_last_error();
    }
    buffer[length] = '\0';
    return 0;
}

int create_file(const char *path, mode_t mode, fuse_file_info *info) {
    if (int error = backing_error(); error != 0) {
        return error;
    }
    Parent at;
    if (int result = at.walk(path); result != 0) {
        return result;
    }
    int flags = (info->flags & ~O_APPEND) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bv_unique_fd fd(openat(at.directory.get(), at.name, flags, mode));
    int opened = fd ? settle_regular(fd.get(), info->flags) : -bv_last_error();
    int result = complete(opened, fd.get());
    if (result != 0) {
        return result;  // a created file stays; its descriptor is closed
    }
    return hand_over(fd.release(), info);
}

int make_file(const char *path, mode_t mode, dev_t /*device*/) {
    if (!S_ISREG(mode)) {
        return -XQM_ENOTSUP;
    }
    fuse_file_info info{};
    info.flags = O_WRONLY | O_EXCL;
    int result = create_file(path, mode & 07777, &info);
    if (result == 0) {
        guard_handle *handle = handle_of(&info);
        close(handle->fd);
        delete handle;
    }
    return result;
}

enum class entry_change { make_directory, remove_file, remove_directory };

int change_entry(const char *path, mode_t mode, entry_change kind) {
    if (int error = backing_error(); error != 0) {
        return error;
    }
    int result;
    {
        Parent at;
        if (result = at.walk(path); result != 0) {
            return result;
        }
        int done = kind == entry_change::make_directory
                       ? mkdirat(at.directory.get(), at.name, mode)
                       : unlinkat(at.directory.get(), at.name,
                                  kind == entry_change::remove_directory ? AT_REMOVEDIR : 0);
        result = done == 0 ? 0 : -bv_last_error();
    }
    return complete(result);
}

int make_directory(const char *path, mode_t mode) {
    return change_entry(path, mode, entry_change::make_directory);
}

int remove_file(const char *path) {
    return change_entry(path, 0, entry_change::remove_file);
}

int remove_directory(const char *path) {
    return xqm_fskit_rmdir_result(change_entry(path, 0, entry_change::remove_directory));
}

int symbolic_link(const char *target, const char *path) {
    if (int error = backing_error(); error != 0) {
        return error;
    }
    Parent at;
    if (int result = at.walk(path); result != 0) {
        return result;
    }
    int done = symlinkat(target, at.directory.get(), at.name);
    return complete(done == 0 ? 0 : -bv_last_error());
}

int rename_file(const char *from, const char *to, unsigned int flags) {
    // Exchange and no-replace are the two flags of the design's platform;
    // a whiteout is refused before anything else.
    if ((flags & ~static_cast<unsigned>(RENAME_EXCHANGE | RENAME_NOREPLACE)) != 0) {
        return -XQM_ENOTSUP;
    }
    if (int error = backing_error(); error != 0) {
        return error;
    }
    Parent source;
    Parent target;
    if (int result = source.walk(from); result != 0) {
        return result;
    }
    if (int result = target.walk(to); result != 0) {
        return result;
    }
    int done =
        renameat2(source.directory.get(), source.name, target.directory.get(), target.name, flags);
    return complete(done == 0 ? 0 : -bv_last_error());
}

int hard_link(const char * /*from*/, const char * /*to*/) {
    return -XQM_ENOTSUP;
}

// One attribute change of setattr, which the Linux library hands over as
// four separate operations.
struct attribute_change {
    enum { owner, mode, size, times } kind;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    mode_t permissions = 0;
    off_t length = 0;
    timespec stamps[2] = {};
};

// Applies the change to the descriptor: an open file, or with `bare` an
// entry opened without an access mode, reached through its /proc path.
int apply_change(int fd, bool bare, const attribute_change &change) {
    int done = 0;
    switch (change.kind) {
        case attribute_change::owner:
            done = fchownat(fd, "", change.uid, change.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
            break;
        case attribute_change::mode:
            if (bare) {
                struct stat status {};
                if (fstat(fd, &status) != 0) {
                    return -bv_last_error();
                }
                if (S_ISLNK(status.st_mode)) {
                    return -XQM_ENOTSUP;  // a link's own mode cannot be set here
                }
                done = chmod(DescriptorPath(fd).text, change.permissions);
            } else {
                done = fchmod(fd, change.permissions);
            }
            break;
        case attribute_change::size:
            done = ftruncate(fd, change.length);
            break;
        case attribute_change::times:
            done = bare ? utimensat(AT_FDCWD, DescriptorPath(fd).text, change.stamps, 0)
                        : futimens(fd, change.stamps);
            break;
    }
    return done == 0 ? 0 : -bv_last_error();
}

int set_attributes(const char *path, const attribute_change &change, fuse_file_info *info) {
    if (int error = backing_error(); error != 0) {
        return error;
    }
    bv_unique_fd opened;
    int fd;
    bool bare = false;
    if (info != nullptr && info->fh != 0) {
        bv_write_handle_changed(handle_of(info)->writer);
        fd = handle_of(info)->fd;
    } else if (change.kind == attribute_change::size) {
        // A size changes only through a descriptor open for writing.
        Parent at;
        if (int result = at.walk(path); result != 0) {
            return result;
        }
        opened.reset(
            openat(at.directory.get(), at.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!opened) {
            return -bv_last_error();
        }
        if (int result = settle_regular(opened.get(), 0); result != 0) {
            return result;
        }
        fd = opened.get();
    } else {
        if (int result = open_entry(path, &opened); result != 0) {
            return result;
        }
        fd = opened.get();
        bare = true;
    }
    int result = apply_change(fd, bare, change);
    return complete(result, bare ? -1 : fd);
}

int change_mode(const char *path, mode_t mode, fuse_file_info *info) {
    attribute_change change{attribute_change::mode};
    change.permissions = mode & 07777;
    return set_attributes(path, change, info);
}

int change_owner(const char *path, uid_t uid, gid_t gid, fuse_file_info *info) {
    attribute_change change{attribute_change::owner};
    change.uid = uid;
    change.gid = gid;
    return set_attributes(path, change, info);
}

int change_size(const char *path, off_t length, fuse_file_info *info) {
    attribute_change change{attribute_change::size};
    change.length = length;
    return set_attributes(path, change, info);
}

int change_times(const char *path, const timespec stamps[2], fuse_file_info *info) {
    attribute_change change{attribute_change::times};
    change.stamps[0] = stamps[0];
    change.stamps[1] = stamps[1];
    return set_attributes(path, change, info);
}

int open_file(const char *path, fuse_file_info *info) {
    bool truncating = (info->flags & O_TRUNC) != 0;
    if ((info->flags & O_ACCMODE) != O_RDONLY || truncating) {
        if (int error = backing_error(); error != 0) {
            return error;
        }
    }
    bv_unique_fd fd;
    {
        Parent at;
        if (int result = at.walk(path); result != 0) {
            return result;
        }
        int flags =
            (info->flags & ~(O_APPEND | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        fd.reset(openat(at.directory.get(), at.name, flags));
        if (!fd) {
            return -bv_last_error();
        }
    }
    if (int result = settle_regular(fd.get(), info->flags); result != 0) {
        return result;
    }
    if (truncating) {
        if (int result = complete(0, fd.get()); result != 0) {
            return result;
        }
    }
    return hand_over(fd.release(), info);
}

int read_file(const char * /*path*/, char *buffer, size_t size, off_t offset,
              fuse_file_info *info) {
    if (size > static_cast<size_t>(INT_MAX)) {
        return -XQM_EINVAL;
    }
    bv_activity_transfer transfer;
    ssize_t count = pread(handle_of(info)->fd, buffer, size, offset);
    transfer.moved(count > 0);
    return count < 0 ? -bv_last_error() : static_cast<int>(count);
}

int write_file(const char * /*path*/, const char *buffer, size_t size, off_t offset,
               fuse_file_info *info) {
    if (size > static_cast<size_t>(INT_MAX)) {
        return -XQM_EINVAL;
    }
    bv_write_handle_changed(handle_of(info)->writer);
    if (int error = backing_error(); error != 0) {
        return error;
    }
    int fd = handle_of(info)->fd;
    ssize_t count = pwrite(fd, buffer, size, offset);
    return complete(count < 0 ? -bv_last_error() : static_cast<int>(count), fd);
}

int filesystem_stats(const char * /*path*/, struct statvfs *out) {
    return fstatvfs(root_fd(), out) == 0 ? 0 : -bv_last_error();
}

// flush, fsync and fsyncdir: a set sticky error at once, else the full
// flush, which asks the worker again.
int sync_file(const char * /*path*/, int /*data_only*/, fuse_file_info *info) {
    if (guard().failed != 0) {
        return -guard().failed;
    }
    return complete(0, info != nullptr && info->fh != 0 ? handle_of(info)->fd : -1);
}

// A file that changed nothing since the last durable flush closes cleanly,
// even once the backing has failed: what it read stays good.
int flush_file(const char *path, fuse_file_info *info) {
    const int result = sync_file(path, 0, info);
    return guard().failed != 0 ? bv_write_handle_result(handle_of(info)->writer, guard().failed)
                               : result;
}

int close_file(const char * /*path*/, fuse_file_info *info) {
    guard_handle *handle = handle_of(info);
    int result = close(handle->fd) == 0 ? 0 : -bv_last_error();
    bv_write_handle_close(handle->writer);
    delete handle;
    return result;
}

int set_attribute(const char *path, const char *name, const char *value, size_t size, int flags) {
    if (int error = backing_error(); error != 0) {
        return error;
    }
    static const char zeros[kFinderInfoSize] = {};
    if (size == 0) {
        if (kFinderInfo != name) {
            return -XQM_EPERM;
        }
        value = zeros;
        size = sizeof zeros;
    }
    if (int refusal = attribute_refusal(name); refusal != 0) {
        return refusal;
    }
    bv_unique_fd entry;
    if (int result = open_entry(path, &entry); result != 0) {
        return result;
    }
    int done = setxattr(DescriptorPath(entry.get()).text, name, value, size, flags);
    return complete(done == 0 ? 0 : -bv_last_error());
}

int get_attribute(const char *path, const char *name, char *value, size_t size) {
    bv_unique_fd entry;
    if (int result = open_entry(path, &entry); result != 0) {
        return result;
    }
    ssize_t length = getxattr(DescriptorPath(entry.get()).text, name, value, size);
    return length < 0 ? -bv_last_error() : static_cast<int>(length);
}

int list_attributes(const char *path, char *list, size_t size) {
    bv_unique_fd entry;
    if (int result = open_entry(path, &entry); result != 0) {
        return result;
    }
    ssize_t length = listxattr(DescriptorPath(entry.get()).text, list, size);
    return length < 0 ? -bv_last_error() : static_cast<int>(length);
}

int remove_attribute(const char *path, const char *name) {
    if (int error = backing_error(); error != 0) {
        return error;
    }
    if (int refusal = attribute_refusal(name); refusal != 0) {
        return refusal;
    }
    bv_unique_fd entry;
    if (int result = open_entry(path, &entry); result != 0) {
        return result;
    }
    int done = removexattr(DescriptorPath(entry.get()).text, name);
    return complete(done == 0 ? 0 : -bv_last_error());
}

int open_directory(const char *path, fuse_file_info *info) {
    bv_unique_fd fd;
    {
        Parent at;
        if (int result = at.walk(path); result != 0) {
            return result;
        }
        fd.reset(
            openat(at.directory.get(), at.name, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            return -bv_last_error();
        }
    }
    auto *handle = new (std::nothrow) guard_handle{fd.get(), 0, nullptr};
    if (handle == nullptr) {
        return -XQM_ENOMEM;
    }
    handle->stream = fdopendir(fd.get());
    if (handle->stream == nullptr) {
        delete handle;
        return -XQM_ENOMEM;
    }
    fd.release();  // the stream owns it now
    info->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

int directory(const char * /*path*/, void *buffer, fuse_fill_dir_t fill, off_t offset,
              fuse_file_info *info, fuse_readdir_flags /*flags*/) {
    DIR *stream = handle_of(info)->stream;
    // Offsets handed to the kernel are stream positions plus one, so that 0
    // always means the start. A position is an opaque cookie that may be the
    // largest value (ext4's end of a hashed directory): the sum wraps, in
    // unsigned arithmetic, and the kernel hands it back unchanged.
    if (offset == 0) {
        rewinddir(stream);
    } else {
        seekdir(stream, static_cast<long>(static_cast<uint64_t>(offset) - 1));
    }
    for (;;) {
        errno = 0;
        dirent *entry = readdir(stream);
        if (entry == nullptr) {
            return errno == 0 ? 0 : -bv_last_error();
        }
        auto next = static_cast<off_t>(static_cast<uint64_t>(telldir(stream)) + 1);
        if (fill(buffer, entry->d_name, nullptr, next, static_cast<fuse_fill_dir_flags>(0)) != 0) {
            return 0;  // the kernel's buffer is full
        }
    }
}

int close_directory(const char * /*path*/, fuse_file_info *info) {
    guard_handle *handle = handle_of(info);
    int result = closedir(handle->stream) == 0 ? 0 : -bv_last_error();
    delete handle;
    return result;
}

guard_hooks g_hooks{};

void *start_probe(fuse_conn_info * /*connection*/, fuse_config *config) {
    // Nothing is cached: every lookup and attribute request reaches the
    // backing volume.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    config->use_ino = 1;
    // Open files are reached through their descriptors, so a removed open
    // file needs no hidden name on the backing volume.
    config->hard_remove = 1;
    if (g_hooks.mounted != nullptr) {
        g_hooks.mounted();
    }
    return nullptr;
}

void volume_ended(void * /*private_data*/) {
    if (g_hooks.ended != nullptr) {
        g_hooks.ended();
    }
}

// Replies go through the runtime's one mapping of project codes to the
// kernel's errno values.
constexpr auto reply = bv_fuse_reply;

template <auto operation, typename... Arguments>
int glue(Arguments... arguments) {
    return reply(operation(arguments...));
}

fuse_operations make_operations() {
    fuse_operations table{};
    table.getattr = glue<attributes, const char *, struct stat *, fuse_file_info *>;
    table.readlink = glue<read_link, const char *, char *, size_t>;
    table.mknod = glue<make_file, const char *, mode_t, dev_t>;
    table.mkdir = glue<make_directory, const char *, mode_t>;
    table.unlink = glue<remove_file, const char *>;
    table.rmdir = glue<remove_directory, const char *>;
    table.symlink = glue<symbolic_link, const char *, const char *>;
    table.rename = glue<rename_file, const char *, const char *, unsigned int>;
    table.link = glue<hard_link, const char *, const char *>;
    table.chmod = glue<change_mode, const char *, mode_t, fuse_file_info *>;
    table.chown = glue<change_owner, const char *, uid_t, gid_t, fuse_file_info *>;
    table.truncate = glue<change_size, const char *, off_t, fuse_file_info *>;
    table.open = glue<open_file, const char *, fuse_file_info *>;
    table.read = glue<read_file, const char *, char *, size_t, off_t, fuse_file_info *>;
    table.write = glue<write_file, const char *, const char *, size_t, off_t, fuse_file_info *>;
    table.statfs = glue<filesystem_stats, const char *, struct statvfs *>;
    table.flush = glue<flush_file, const char *, fuse_file_info *>;
    table.release = glue<close_file, const char *, fuse_file_info *>;
    table.fsync = glue<sync_file, const char *, int, fuse_file_info *>;
    table.setxattr = glue<set_attribute, const char *, const char *, const char *, size_t, int>;
    table.getxattr = glue<get_attribute, const char *, const char *, char *, size_t>;
    table.listxattr = glue<list_attributes, const char *, char *, size_t>;
    table.removexattr = glue<remove_attribute, const char *, const char *>;
    table.opendir = glue<open_directory, const char *, fuse_file_info *>;
    table.readdir = glue<directory, const char *, void *, fuse_fill_dir_t, off_t, fuse_file_info *,
                         fuse_readdir_flags>;
    table.releasedir = glue<close_directory, const char *, fuse_file_info *>;
    table.fsyncdir = glue<sync_file, const char *, int, fuse_file_info *>;
    table.init = start_probe;
    table.destroy = volume_ended;
    table.create = glue<create_file, const char *, mode_t, fuse_file_info *>;
    table.utimens = glue<change_times, const char *, const timespec *, fuse_file_info *>;
    return table;
}

}  // namespace

const fuse_operations *guard_operations(const guard_hooks &hooks) {
    g_hooks = hooks;
    static const fuse_operations table = make_operations();
    return &table;
}
