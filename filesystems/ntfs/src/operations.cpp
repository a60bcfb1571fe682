// The guarded operations of the NTFS layer. Each modifying operation checks
// its path before ntfs-3g's driver operation runs (so a refusal changes
// nothing) and ends with the commit step; every file shows as the mounting
// user's, private; extended attributes stay in the "user." namespace.
// ntfs-3g answers Linux errno values: they are translated into project codes
// for the guards' logic and back at the FUSE reply.
#include "ntfs_operations.h"

#include "driver.h"
#include "ntfs_internal.h"

#include "fsruntime/device_io.h"
#include "fsruntime/filesystem_main.h"
#include "fsruntime/serving.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kUserPrefix = "user.";
constexpr std::string_view kFinderInfo = "user.com.apple.FinderInfo";
constexpr std::string_view kAppleSystem = "user.com.apple.system.";
constexpr size_t kFinderInfoSize = 32;
constexpr u64 kRootRecord = 5;

const bv_ntfs_driver_operations &driver() {
    return *bv_ntfs_driver();
}

// A driver result (count or -Linux errno) as a project code.
int from_driver(int result) {
    return result >= 0 ? result : -bv_error_from_errno(-result);
}

// Replies go through the runtime's one mapping of project codes to the
// kernel's errno values.
constexpr auto reply = bv_fuse_reply;

int lookup_error() {
    return errno != 0 ? -bv_last_error() : -XQM_EIO;
}

// The records of the volume's own files, the root directory excepted.
bool system_record(u64 record) {
    return record < FILE_first_user && record != kRootRecord;
}

// What a guard refuses a file for: ENOTSUP, or EPERM for extended
// attributes.
enum class Refusal { kNotSupported, kNotPermitted };

// The sticky error, then a read-only volume: what refuses every change.
int writable() {
    NtfsState &state = ntfs_state();
    if (ntfs_write_error() != 0) {
        return -ntfs_write_error();
    }
    return state.device_read_only ? -XQM_EROFS : 0;
}

// Looks `path` up and judges it: the volume's system records (and anything
// below a system directory such as $Extend) are EPERM; reparse points,
// compressed and encrypted files get `refusal`. 0 when it may change.
int judge(const char *path, Refusal refusal) {
    errno = 0;
    ntfs_inode *ni = ntfs_pathname_to_inode(bv_ntfs_context_volume(), nullptr, path);
    if (ni == nullptr) {
        return lookup_error();
    }
    int result = 0;
    u32 flags = le32_to_cpu(ni->flags);
    constexpr u32 kGuarded = le32_to_cpu(FILE_ATTR_REPARSE_POINT) |
                             le32_to_cpu(FILE_ATTR_COMPRESSED) | le32_to_cpu(FILE_ATTR_ENCRYPTED);
    if (system_record(ni->mft_no)) {
        result = -XQM_EPERM;
    } else if ((flags & kGuarded) != 0) {
        result = refusal == Refusal::kNotSupported ? -XQM_ENOTSUP : -XQM_EPERM;
    }
    errno = 0;
    if (ntfs_inode_close(ni) != 0 && result == 0) {
        result = lookup_error();
    }
    return result;
}

// EPERM when the path lies below one of the volume's system directories
// ($Extend and its files have records of their own past the system range).
int below_system_directory(const char *path) {
    std::string_view rest(path);
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return 0;
    }
    std::string top = "/" + std::string(rest.substr(0, slash));
    errno = 0;
    ntfs_inode *ni = ntfs_pathname_to_inode(bv_ntfs_context_volume(), nullptr, top.c_str());
    if (ni == nullptr) {
        return errno == ENOENT ? 0 : lookup_error();
    }
    int result = system_record(ni->mft_no) ? -XQM_EPERM : 0;
    (void)ntfs_inode_close(ni);
    return result;
}

// The guard of an existing path that is about to change.
int guard(const char *path, Refusal refusal = Refusal::kNotSupported) {
    int result = writable();
    if (result == 0) {
        result = below_system_directory(path);
    }
    return result != 0 ? result : judge(path, refusal);
}

// The guard of a path about to be created.
int creation_guard(const char *path) {
    int result = writable();
    return result != 0 ? result : below_system_directory(path);
}

// The driver's result, committed.
int committed(int result) {
    return ntfs_complete(from_driver(result));
}

// Owner, group and permissions as this system shows every file: the
// mounting user's, 0700 for directories and 0600 for everything else.
int attribute_view(const char *path, struct stat *out) {
    int result = from_driver(driver().getattr(path, out));
    if (result != 0) {
        return result;
    }
    out->st_uid = geteuid();
    out->st_gid = getegid();
    mode_t type = out->st_mode & S_IFMT;
    out->st_mode = type | (type == S_IFDIR ? 0700 : 0600);
    return 0;
}

// Where an extended-attribute name belongs.
enum class NameClass { kOtherNamespace, kForbidden, kAllowed };

NameClass classify(const char *name) {
    std::string_view full(name);
    if (full.substr(0, kUserPrefix.size()) != kUserPrefix) {
        return NameClass::kOtherNamespace;
    }
    if (full.size() == kUserPrefix.size() || full.substr(0, kAppleSystem.size()) == kAppleSystem ||
        ntfs_xattr_system_type(name, bv_ntfs_context_volume()) != XATTR_UNMAPPED) {
        return NameClass::kForbidden;
    }
    return NameClass::kAllowed;
}

// The guard of an extended-attribute change.
int attribute_guard(const char *path, const char *name) {
    NameClass name_class = classify(name);
    if (name_class == NameClass::kOtherNamespace) {
        return -XQM_ENOTSUP;
    }
    int result = guard(path, Refusal::kNotPermitted);
    if (result != 0) {
        return result;
    }
    return name_class == NameClass::kAllowed ? 0 : -XQM_EPERM;
}

int checked_attributes(const char *path, struct stat *out) {
    return reply(attribute_view(path, out));
}

int checked_node(const char *path, mode_t mode, dev_t device) {
    int result = creation_guard(path);
    if (result != 0) {
        return reply(result);
    }
    if (!S_ISREG(mode)) {
        return reply(-XQM_ENOTSUP);
    }
    return reply(committed(driver().mknod_common(path, mode, device, nullptr)));
}

int checked_mkdir(const char *path, mode_t mode) {
    int result = creation_guard(path);
    if (result != 0) {
        return reply(result);
    }
    return reply(committed(driver().create(path, S_IFDIR | (mode & 07777), 0, nullptr, nullptr)));
}

int checked_unlink(const char *path) {
    int result = guard(path);
    return reply(result != 0 ? result : committed(driver().unlink(path)));
}

int checked_rmdir(const char *path) {
    int result = guard(path);
    return reply(xqm_fskit_rmdir_result(result != 0 ? result : committed(driver().remove(path))));
}

int unsupported_pair(const char *, const char *) {
    return reply(-XQM_ENOTSUP);
}

// libfuse 2 moves an open destination out of the way under a name of this
// kind before it renames over it.
constexpr std::string_view kHiddenPrefix = ".fuse_hidden";

int checked_rename(const char *from, const char *to) {
    int result = guard(from);
    if (result == 0) {
        result = guard(to);
        // A destination that does not exist yet is created by the rename.
        if (result == -XQM_ENOENT) {
            result = creation_guard(to);
            const std::string_view name(std::strrchr(to, '/') != nullptr ? std::strrchr(to, '/') + 1
                                                                         : to);
            if (result == 0 && ntfs_rename_must_not_replace() &&
                name.substr(0, kHiddenPrefix.size()) == kHiddenPrefix) {
                result = -XQM_EEXIST;
            }
        } else if (result == 0 && ntfs_rename_must_not_replace()) {
            result = -XQM_EEXIST;
        }
    }
    return reply(result != 0 ? result : committed(driver().rename(from, to)));
}

// Permissions are not kept: every file shows as private to the mounting
// user whatever is asked, as on exFAT. A change is accepted and nothing is
// written, so that copies which set modes (cp -a, rsync -a, install) work;
// refusing it made rsync drop every executable file it copied.
int private_mode(const char *path, mode_t) {
    struct stat shown {};
    return reply(attribute_view(path, &shown));
}

int private_owner(const char *, uid_t uid, gid_t gid) {
    if ((uid != static_cast<uid_t>(-1) && uid != geteuid()) ||
        (gid != static_cast<gid_t>(-1) && gid != getegid())) {
        return reply(-XQM_EPERM);
    }
    return 0;
}

int checked_truncate(const char *path, off_t size) {
    int result = guard(path);
    return reply(result != 0 ? result : committed(driver().truncate(path, size)));
}

int checked_ftruncate(const char *path, off_t size, fuse_file_info *info) {
    bv_write_handle_changed(bv_write_handle_in(info->fh));
    int result = guard(path);
    return reply(result != 0 ? result : committed(driver().ftruncate(path, size, info)));
}

int checked_open(const char *path, fuse_file_info *info) {
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        int result = guard(path);
        if (result != 0) {
            return reply(result);
        }
    }
    // Every transfer goes to the volume; the kernel keeps no copy.
    info->direct_io = 1;
    info->keep_cache = 0;
    int result = from_driver(driver().open(path, info));
    if (result == 0 && (info->flags & O_ACCMODE) != O_RDONLY) {
        result = bv_write_handle_open_in(&info->fh);
    }
    return reply(result);
}

int checked_read(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *info) {
    return reply(from_driver(driver().read(path, buffer, size, offset, info)));
}

int checked_write(const char *path, const char *buffer, size_t size, off_t offset,
                  fuse_file_info *info) {
    bv_write_handle_changed(bv_write_handle_in(info->fh));
    int result = guard(path);
    if (result != 0) {
        return reply(result);
    }
    if (size > static_cast<size_t>(INT_MAX) || offset < 0) {
        return reply(-XQM_EINVAL);
    }
    return reply(committed(driver().write(path, buffer, size, offset, info)));
}

int checked_statfs(const char *path, struct statvfs *out) {
    return reply(from_driver(driver().statfs(path, out)));
}

// A file that changed nothing since the last durable commit closes
// cleanly, even after a failure: what it read stays good.
int checked_flush(const char *, fuse_file_info *info) {
    const int result = ntfs_complete(0);
    return reply(ntfs_write_error() != 0
                     ? bv_write_handle_result(bv_write_handle_in(info->fh), ntfs_write_error())
                     : result);
}

int checked_release(const char *path, fuse_file_info *info) {
    const uint32_t handle = bv_write_handle_in(info->fh);
    int result = 0;
    if (ntfs_write_error() != 0) {
        result = bv_write_handle_result(handle, ntfs_write_error());
    } else {
        // The driver reads only its own marks.
        fuse_file_info marked = *info;
        marked.fh &= UINT32_MAX;
        result = committed(driver().release(path, &marked));
    }
    bv_write_handle_close(handle);
    return reply(result);
}

int checked_sync(const char *, int, fuse_file_info *) {
    return reply(ntfs_complete(0));
}

int checked_setxattr(const char *path, const char *name, const char *value, size_t size,
                     int flags) {
    int result = attribute_guard(path, name);
    if (result != 0) {
        return reply(result);
    }
    std::vector<char> finder_info;
    if (size == 0) {
        // An empty Finder record is stored as its 32 zero bytes; NTFS keeps
        // no empty named stream.
        if (std::string_view(name) != kFinderInfo) {
            return reply(-XQM_EPERM);
        }
        finder_info.assign(kFinderInfoSize, 0);
        value = finder_info.data();
        size = finder_info.size();
    }
    return reply(committed(driver().setxattr(path, name, value, size, flags)));
}

int checked_getxattr(const char *path, const char *name, char *value, size_t size) {
    switch (classify(name)) {
        case NameClass::kOtherNamespace:
            return reply(-XQM_ENOTSUP);
        case NameClass::kForbidden:
            return reply(-XQM_ENOATTR);
        case NameClass::kAllowed:
            break;
    }
    return reply(from_driver(driver().getxattr(path, name, value, size)));
}

int list_attributes(const char *path, char *list, size_t size) {
    int total = from_driver(driver().listxattr(path, nullptr, 0));
    if (total <= 0) {
        return total;
    }
    std::vector<char> names(static_cast<size_t>(total));
    int fetched = from_driver(driver().listxattr(path, names.data(), names.size()));
    if (fetched < 0) {
        return fetched;
    }
    size_t kept = 0;
    size_t at = 0;
    size_t end = std::min(names.size(), static_cast<size_t>(fetched));
    while (at < end) {
        const char *name = names.data() + at;
        const void *terminator = std::memchr(name, '\0', end - at);
        if (terminator == nullptr) {
            return -XQM_EIO;
        }
        size_t length = static_cast<size_t>(static_cast<const char *>(terminator) - name) + 1;
        at += length;
        if (classify(name) != NameClass::kAllowed) {
            continue;
        }
        if (list != nullptr && size != 0) {
            if (length > size - kept) {
                return -XQM_ERANGE;
            }
            std::memcpy(list + kept, name, length);
        }
        kept += length;
    }
    return static_cast<int>(kept);
}

int checked_listxattr(const char *path, char *list, size_t size) {
    return reply(list_attributes(path, list, size));
}

int checked_removexattr(const char *path, const char *name) {
    int result = attribute_guard(path, name);
    return reply(result != 0 ? result : committed(driver().removexattr(path, name)));
}

int checked_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                    fuse_file_info *info) {
    return reply(from_driver(driver().readdir(path, buffer, fill, offset, info)));
}

void *initialize(fuse_conn_info *connection) {
    // Without big writes Linux's FUSE 2 sends 4 KiB writes, each of which
    // would commit on its own.
    if ((connection->capable & FUSE_CAP_BIG_WRITES) != 0) {
        connection->want |= FUSE_CAP_BIG_WRITES;
    }
    return nullptr;
}

int checked_create(const char *path, mode_t mode, fuse_file_info *info) {
    int result = creation_guard(path);
    if (result != 0) {
        return reply(result);
    }
    info->direct_io = 1;
    info->keep_cache = 0;
    result = committed(driver().mknod_common(path, mode, 0, info));
    return reply(result == 0 ? bv_write_handle_open_in(&info->fh) : result);
}

// Whether `times` (as utimensat gives them) are the access and modification
// times the file already has, to the 100 ns NTFS keeps.
bool times_kept(const char *path, const struct timespec times[2]) {
    struct stat shown {};
    if (times == nullptr || driver().getattr(path, &shown) != 0) {
        return false;
    }
    const struct timespec current[2] = {shown.st_atim, shown.st_mtim};
    for (int i = 0; i < 2; ++i) {
        if (times[i].tv_nsec == UTIME_OMIT) {
            continue;
        }
        if (times[i].tv_nsec == UTIME_NOW || times[i].tv_sec != current[i].tv_sec ||
            times[i].tv_nsec - times[i].tv_nsec % 100 != current[i].tv_nsec) {
            return false;
        }
    }
    return true;
}

int checked_times(const char *path, const struct timespec times[2]) {
    int result = guard(path);
    if (result != 0) {
        return reply(result);
    }
    // The times it already has change nothing: nothing is written (an
    // unpacker sets the times of everything it made).
    if (times_kept(path, times)) {
        return 0;
    }
    return reply(committed(driver().utimens(path, times)));
}

// libntfs-3g finds a path's inode with ntfs_pathname_to_inode, which answers
// ENOENT for every name it could not look up, also when reading the folder's
// index failed: a file whose folder lies on damaged data of the container
// would read as missing, and a create in that folder could go ahead. An
// operation during which a device read failed answers EIO instead, as the
// read itself did.
template <auto operation>
struct Answered;

template <typename... Arguments, int (*operation)(Arguments...)>
struct Answered<operation> {
    static int call(Arguments... arguments) {
        const NtfsState &state = ntfs_state();
        const int failed_before = state.read_failures;
        const int result = operation(arguments...);
        return result == reply(-XQM_ENOENT) && state.read_failures != failed_before
                   ? reply(-XQM_EIO)
                   : result;
    }
};

}  // namespace

fuse_operations ntfs_operations() {
    fuse_operations table{};
    table.getattr = Answered<checked_attributes>::call;
    table.mknod = Answered<checked_node>::call;
    table.mkdir = Answered<checked_mkdir>::call;
    table.unlink = Answered<checked_unlink>::call;
    table.rmdir = Answered<checked_rmdir>::call;
    table.symlink = unsupported_pair;
    table.rename = Answered<checked_rename>::call;
    table.link = unsupported_pair;
    table.chmod = Answered<private_mode>::call;
    table.chown = private_owner;
    table.truncate = Answered<checked_truncate>::call;
    table.open = Answered<checked_open>::call;
    table.read = Answered<checked_read>::call;
    table.write = Answered<checked_write>::call;
    table.statfs = checked_statfs;
    table.flush = checked_flush;
    table.release = Answered<checked_release>::call;
    table.fsync = checked_sync;
    table.setxattr = Answered<checked_setxattr>::call;
    table.getxattr = Answered<checked_getxattr>::call;
    table.listxattr = Answered<checked_listxattr>::call;
    table.removexattr = Answered<checked_removexattr>::call;
    table.readdir = Answered<checked_readdir>::call;
    table.fsyncdir = checked_sync;
    table.init = initialize;
    table.create = Answered<checked_create>::call;
    table.ftruncate = Answered<checked_ftruncate>::call;
    table.utimens = Answered<checked_times>::call;
    // ntfs-3g's time setting handles UTIME_NOW and UTIME_OMIT itself.
    table.flag_utime_omit_ok = 1;
    return table;
}
