// FUSE mount points on Linux: created with mkdir right before mounting and
// removed after the unmount, since the kernel needs an existing directory.
#include "platform/fuse_mount_point.h"

#include "platform/errors.h"

#include <sys/stat.h>
#include <unistd.h>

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

std::string bv_fuse_source_name(std::string_view mount_point) {
    while (mount_point.size() > 1 && mount_point.back() == '/') {
        mount_point.remove_suffix(1);
    }
    size_t slash = mount_point.rfind('/');
    std::string_view leaf =
        slash == std::string_view::npos ? mount_point : mount_point.substr(slash + 1);
    return "brimvale:" + std::string(leaf);
}
