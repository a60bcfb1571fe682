// The XDG data directory of the effective user, standing in for the user's
// Application Support directory.
#include "platform/application_support.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/errors.h"

// Takes the effective user's home from the password database, not from HOME, and writes the path
// below it to out, without creating or checking that directory.
int bv_application_support_dir(char *out, size_t size) noexcept {
    if (out == nullptr || size == 0) {
        return -XQM_EINVAL;
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t length = hint > 0 ? static_cast<size_t>(hint) : 16384;
    for (;;) {
        std::vector<char> buffer;
        // An exception leaving this noexcept function would end the process.
        try {
            buffer.resize(length);
        } catch (...) {
            return -XQM_ENOMEM;
        }
        passwd entry{};
        passwd *found = nullptr;
        const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // From 16384, six doublings reach 1 << 20; ERANGE at that size is returned as an error.
        if (rc == ERANGE && length < (1u << 20)) {
            length *= 2;
            continue;
        }
        if (rc != 0) {
            return -bv_error_from_errno(rc);
        }
        // A user without an entry gives rc 0 and a null found.
        if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
            return -XQM_ENOENT;
        }
        // "/" as home gives "/.local/share", not "//.local/share".
        const char *home = strcmp(entry.pw_dir, "/") == 0 ? "" : entry.pw_dir;
        const int n = snprintf(out, size, "%s/.local/share", home);
        // snprintf returns the full length without the terminator, so n equal to size already
        // means a cut path.
        if (n < 0 || static_cast<size_t>(n) >= size) {
            return -XQM_ENAMETOOLONG;
        }
        return 0;
    }
}
