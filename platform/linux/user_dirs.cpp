// /run/user/<uid>, or a private folder in the user's own home, stands in for
// the per-user temporary directory of confstr(_CS_DARWIN_USER_TEMP_DIR); the
// GTK bookmarks file for the file manager's sidebar list.
#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/errors.h"

namespace {

constexpr size_t kPathBuffer = 4096;

// Where the per-user temporary directory lives when /run/user/<uid> is not
// usable, below the home folder (the XDG cache folder's default place).
constexpr const char *kHomeFolders[] = {"/.cache", "/.cache/brimvale", "/.cache/brimvale/run"};

__attribute__((format(printf, 3, 4))) void describe(char *problem, size_t size, const char *format,
                                                    ...) {
    if (problem == nullptr || size == 0) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(problem, size, format, arguments);
    va_end(arguments);
}

// The effective user's home folder from the user database, "" for "/".
int home_folder(char *out, size_t size) {
    char buffer[16384];
    passwd entry{};
    passwd *found = nullptr;
    const int rc = getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found);
    if (rc != 0) {
        return -bv_error_from_errno(rc);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return -XQM_ENOENT;
    }
    // "/" as the home folder would otherwise give "//.cache".
    const char *home = found->pw_dir[1] == '\0' ? "" : found->pw_dir;
    const int n = snprintf(out, size, "%s", home);
    return n < 0 || static_cast<size_t>(n) >= size ? -XQM_ENAMETOOLONG : 0;
}

// mkdir with mode 0700; an existing entry is left for the caller to check.
int make_folder(const char *path, char *problem, size_t problem_size) {
    if (mkdir(path, 0700) == 0 || errno == EEXIST) {
        return 0;
    }
    const int code = bv_last_error();
    describe(problem, problem_size, "The folder %s cannot be created: %s.", path,
             bv_strerror(code));
    return -code;
}

// The per-user folder in the home folder, created as needed.
int home_temp_dir(char *out, size_t size, char *problem, size_t problem_size) {
    char home[kPathBuffer];
    if (const int rc = home_folder(home, sizeof home); rc != 0) {
        describe(problem, problem_size,
                 "Your account has no home folder for the private runtime folder.");
        return rc;
    }
    char path[kPathBuffer];
    const int n = snprintf(path, sizeof path, "%s%s/", home, kHomeFolders[2]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || n > BV_USER_TEMP_DIR_MAX) {
        describe(problem, problem_size,
                 "The runtime folder %s%s is too long for the mount service's sockets (at most "
                 "%d bytes with a final slash). Use an account with a shorter home folder path.",
                 home, kHomeFolders[2], BV_USER_TEMP_DIR_MAX);
        return -XQM_ENAMETOOLONG;
    }
    for (const char *folder : kHomeFolders) {
        snprintf(path, sizeof path, "%s%s", home, folder);
        if (const int rc = make_folder(path, problem, problem_size); rc != 0) {
            return rc;
        }
    }
    // The two folders of our own must be private; the cache folder is the
    // user's, and may be a link they made.
    for (size_t i = 1; i < std::size(kHomeFolders); ++i) {
        snprintf(path, sizeof path, "%s%s", home, kHomeFolders[i]);
        // An existing entry is never repaired: it may not be the user's.
        if (const int rc = bv_private_directory_check(path, problem, problem_size); rc != 0) {
            return rc;
        }
    }
    const int m = snprintf(out, size, "%s/", path);
    return m < 0 || static_cast<size_t>(m) >= size ? -XQM_ENAMETOOLONG : 0;
}

}  // namespace

int bv_private_directory_check(const char *path, char *problem, size_t problem_size) noexcept {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        const int code = bv_last_error();
        if (code == XQM_ENOENT) {
            describe(problem, problem_size, "The folder %s does not exist.", path);
        } else {
            describe(problem, problem_size, "The folder %s cannot be examined: %s.", path,
                     bv_strerror(code));
        }
        return -code;
    }
    const uid_t uid = geteuid();
    if (S_ISLNK(st.st_mode)) {
        describe(problem, problem_size,
                 "The folder %s is a symbolic link. Remove it so that a private folder of your "
                 "own can take its place.",
                 path);
    } else if (!S_ISDIR(st.st_mode)) {
        describe(problem, problem_size,
                 "%s is not a folder. Remove it so that a private folder of your own can take its "
                 "place.",
                 path);
    } else if (st.st_uid != uid) {
        describe(problem, problem_size,
                 "The folder %s belongs to user %u, not to user %u. Remove it or make it yours "
                 "with mode 0700.",
                 path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(uid));
    } else if ((st.st_mode & 07777) != 0700) {
        describe(problem, problem_size, "The folder %s has mode %04o. Set its mode to 0700.", path,
                 static_cast<unsigned>(st.st_mode & 07777));
    } else {
        return 0;
    }
    return -XQM_EACCES;
}

int bv_user_temp_dir_checked(char *out, size_t size, char *problem, size_t problem_size) noexcept {
    if (problem != nullptr && problem_size > 0) {
        problem[0] = '\0';
    }
    char path[64];
    snprintf(path, sizeof path, "/run/user/%u", static_cast<unsigned>(geteuid()));
    if (bv_private_directory_check(path, nullptr, 0) != 0) {
        return home_temp_dir(out, size, problem, problem_size);
    }
    const int n = snprintf(out, size, "%s/", path);
    return n < 0 || static_cast<size_t>(n) >= size ? -XQM_ENAMETOOLONG : 0;
}

int bv_user_temp_dir(char *out, size_t size) noexcept {
    return bv_user_temp_dir_checked(out, size, nullptr, 0);
}

int bv_sidebar_bookmarks_path(char *out, size_t size) noexcept {
    char home[kPathBuffer];
    if (const int rc = home_folder(home, sizeof home); rc != 0) {
        return rc == -XQM_ENAMETOOLONG ? rc : -XQM_ENOENT;
    }
    const int n = snprintf(out, size, "%s/.config/gtk-3.0/bookmarks", home);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return -XQM_ENAMETOOLONG;
    }
    return 0;
}
