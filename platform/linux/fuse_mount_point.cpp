// FUSE mount points on Linux: created with mkdir right before mounting and
// removed after the unmount, since the kernel needs an existing directory;
// the unmount of a volume that nothing holds; and the sizes of the kernel's
// statfs exchange, by which a server's I/O counts show free-space questions.
#include "platform/fuse_mount_point.h"

#include "platform/errors.h"
#include "platform/mounts.h"
#include "platform/process.h"

#include <limits.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int bv_mount_point_create(const char *path) noexcept {
    // mkdir fails with EEXIST on anything already there, a symbolic link
    // included, so the check and the creation are one step.
    if (mkdir(path, 0700) != 0) {
        return -bv_last_error();
    }
    // The umask may have narrowed the mode; it may never widen it.
    if (chmod(path, 0700) != 0) {
        int error = -bv_last_error();
        (void)rmdir(path);
        return error;
    }
    return 0;
}

int bv_mount_point_remove(const char *path) noexcept {
    return rmdir(path) != 0 ? -bv_last_error() : 0;
}

namespace {

// The program through which an ordinary user unmounts a FUSE volume.
constexpr const char *kFusermount = "/usr/bin/fusermount3";

int find_mount(const bv_mount_entry *entry, void *context) {
    return std::strcmp(entry->path, static_cast<const char *>(context)) == 0 ? 1 : 0;
}

}  // namespace

int bv_fuse_unmount_unused(const char *mount_point) noexcept {
    // The mount table shows the resolved path. Only the folder that holds
    // the mount point is resolved: the volume's own root is not asked about,
    // as its server may be the caller.
    const char *slash = std::strrchr(mount_point, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return -XQM_EINVAL;
    }
    char folder[PATH_MAX];
    const size_t length = slash == mount_point ? 1 : static_cast<size_t>(slash - mount_point);
    if (length >= sizeof folder) {
        return -XQM_ENAMETOOLONG;
    }
    std::memcpy(folder, mount_point, length);
    folder[length] = '\0';
    char parent[PATH_MAX];
    if (realpath(folder, parent) == nullptr) {
        return -bv_last_error();
    }
    char path[PATH_MAX];
    const int written = std::snprintf(path, sizeof path, "%s/%s",
                                      std::strcmp(parent, "/") == 0 ? "" : parent, slash + 1);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
        return -XQM_ENAMETOOLONG;
    }
    if (geteuid() == 0) {
        return umount2(path, UMOUNT_NOFOLLOW) == 0 ? 0 : -bv_last_error();
    }
    const char *const argv[] = {kFusermount, "-u", "-q", path, nullptr};
    bv_spawn_request request;
    request.program = kFusermount;
    request.argv = argv;
    request.envp = bv_child_environment;
    request.directory = "/";
    bv_child child;
    int result = bv_spawn(&request, &child);
    if (result != 0) {
        return result;
    }
    bv_child_exit exit;
    result = bv_child_wait(&child, -1, &exit);
    bv_child_release(&child);
    if (result != 0) {
        return result;
    }
    if (exit.exited && exit.status == 0) {
        return 0;
    }
    // fusermount3 says why only in words: a volume it left mounted is one in
    // use.
    const int found = bv_mount_table_read(find_mount, path);
    return found == 1 ? -XQM_EBUSY : found < 0 ? found : -XQM_EINVAL;
}

std::string bv_fuse_source_name(std::string_view mount_point) {
    while (mount_point.size() > 1 && mount_point.back() == '/') {
        mount_point.remove_suffix(1);
    }
    size_t slash = mount_point.rfind('/');
    std::string_view leaf =
        slash == std::string_view::npos ? mount_point : mount_point.substr(slash + 1);
    return "brimvale:" + std::string(leaf);
}

bool bv_fuse_only_free_space_asked(const bv_process_io &before,
                                   const bv_process_io &after) noexcept {
    if (after.read_bytes < before.read_bytes || after.written_bytes < before.written_bytes ||
        after.reads < before.reads || after.writes < before.writes) {
        return false;  // not the same process's counts
    }
    // A statfs request carries no body; its answer is the out header and
    // the statistics. (A link read is a bare header too, but its answer
    // matches only for a target of exactly 80 bytes, and it follows the
    // lookup that finds the link.) A look between a request and its answer
    // sees one without the other, so reads and writes are judged apart.
    constexpr uint64_t kQuestion = sizeof(fuse_in_header);
    constexpr uint64_t kAnswer = sizeof(fuse_out_header) + sizeof(fuse_statfs_out);
    const uint64_t reads = after.reads - before.reads;
    const uint64_t writes = after.writes - before.writes;
    return after.read_bytes - before.read_bytes == reads * kQuestion &&
           after.written_bytes - before.written_bytes == writes * kAnswer;
}
