// /run/user/<uid> or a private /tmp/brimvale-<uid> stands in for the
// per-user temporary directory of confstr(_CS_DARWIN_USER_TEMP_DIR).
#include "platform/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/errors.h"

namespace {

bool private_directory(const char *path, uid_t uid) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 07777) == 0700;
}

}  // namespace

int bv_user_temp_dir(char *out, size_t size) noexcept {
    const uid_t uid = geteuid();
    char path[64];
    snprintf(path, sizeof path, "/run/user/%u", static_cast<unsigned>(uid));
    if (!private_directory(path, uid)) {
        snprintf(path, sizeof path, "/tmp/brimvale-%u", static_cast<unsigned>(uid));
        if (mkdir(path, 0700) != 0 && errno != EEXIST) {
            return -bv_last_error();
        }
        // An existing entry is never repaired: another user may have planted it.
        if (!private_directory(path, uid)) {
            return -XQM_EACCES;
        }
    }
    const int n = snprintf(out, size, "%s/", path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return -XQM_ENAMETOOLONG;
    }
    return 0;
}
