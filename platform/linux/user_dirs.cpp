// /run/user/<uid> or a private /tmp/brimvale-<uid> stands in for the
// per-user temporary directory of confstr(_CS_DARWIN_USER_TEMP_DIR); the GTK
// bookmarks file for the file manager's sidebar list.
#include "platform/user_dirs.h"

#include <pwd.h>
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

int bv_sidebar_bookmarks_path(char *out, size_t size) noexcept {
    char buffer[16384];
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return -XQM_ENOENT;
    }
    const char *home = found->pw_dir;
    // "/" as the home folder would otherwise give "//.config".
    const int n = snprintf(out, size, "%s/.config/gtk-3.0/bookmarks", home[1] == '\0' ? "" : home);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return -XQM_ENAMETOOLONG;
    }
    return 0;
}
