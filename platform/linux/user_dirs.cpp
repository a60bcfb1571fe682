// /run/user/<uid>, or a private folder in the user's own home, stands in for
// the per-user temporary directory of confstr(_CS_DARWIN_USER_TEMP_DIR), which
// the desktop toolkit is also given as its runtime folder; the GTK bookmarks
// file for the file manager's sidebar list.
#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace {

constexpr size_t kPathBuffer = 4096;

// Where the per-user temporary directory lives when /run/user/<uid> is not
// usable: a folder of its own in the user's cache folder (the XDG default
// place, read without the environment). Not "brimvale/run": the install step
// keeps its downloads in a shared "brimvale" folder there.
constexpr const char *kCacheFolder = "/.cache";
constexpr const char *kRuntimeFolder = "/.cache/brimvale-run";
// Where earlier builds kept it instead; the first ones used
// "/tmp/brimvale-<uid>".
constexpr const char *kEarlierRuntimeFolder = "/.cache/brimvale/run";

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
    char cache[kPathBuffer];
    char path[kPathBuffer];
    const int n = snprintf(path, sizeof path, "%s%s/", home, kRuntimeFolder);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || n > BV_USER_TEMP_DIR_MAX) {
        describe(problem, problem_size,
                 "The runtime folder %s%s is too long for the mount service's sockets (at most "
                 "%d bytes with a final slash). Use an account with a shorter home folder path.",
                 home, kRuntimeFolder, BV_USER_TEMP_DIR_MAX);
        return -XQM_ENAMETOOLONG;
    }
    // Both fit: the longer one did, with a slash to spare.
    if (snprintf(cache, sizeof cache, "%s%s", home, kCacheFolder) < 0 ||
        snprintf(path, sizeof path, "%s%s", home, kRuntimeFolder) < 0) {
        return -XQM_EINVAL;
    }
    if (int rc = make_folder(cache, problem, problem_size); rc != 0) {
        return rc;
    }
    // The cache folder is the user's own and may be a link they made; but
    // whoever may change it may put something else in the runtime folder's
    // place.
    struct stat st {};
    if (stat(cache, &st) != 0) {
        const int code = bv_last_error();
        describe(problem, problem_size, "The folder %s cannot be examined: %s.", cache,
                 bv_strerror(code));
        return -code;
    }
    if (!S_ISDIR(st.st_mode)) {
        describe(problem, problem_size, "%s is not a folder.", cache);
        return -XQM_ENOTDIR;
    }
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0) {
        describe(problem, problem_size,
                 "The folder %s can be changed by other users (owner %u, mode %04o). Make it "
                 "yours and writable only by you.",
                 cache, static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777));
        return -XQM_EACCES;
    }
    if (int rc = make_folder(path, problem, problem_size); rc != 0) {
        return rc;
    }
    // An existing entry is never repaired: it may not be the user's.
    if (int rc = bv_private_directory_check(path, problem, problem_size); rc != 0) {
        return rc;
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

int bv_user_temp_dir_places(int (*callback)(const char *place, void *context),
                            void *context) noexcept {
    const unsigned uid = static_cast<unsigned>(geteuid());
    char home[kPathBuffer];
    const bool homed = home_folder(home, sizeof home) == 0;
    char place[kPathBuffer];
    // The home folder fits the buffer; with a short suffix it may not.
    const auto homePlace = [&](const char *folder) {
        const int n = snprintf(place, sizeof place, "%s%s/", home, folder);
        return homed && n > 0 && static_cast<size_t>(n) < sizeof place;
    };
    snprintf(place, sizeof place, "/run/user/%u/", uid);
    if (const int rc = callback(place, context); rc != 0) {
        return rc;
    }
    if (homePlace(kRuntimeFolder)) {
        if (const int rc = callback(place, context); rc != 0) {
            return rc;
        }
    }
    if (homePlace(kEarlierRuntimeFolder)) {
        if (const int rc = callback(place, context); rc != 0) {
            return rc;
        }
    }
    snprintf(place, sizeof place, "/tmp/brimvale-%u/", uid);
    return callback(place, context);
}

int bv_toolkit_runtime_dir(void) noexcept {
    // The session's own runtime folder (and with it, for instance, the
    // address of its Wayland display) stays as it is.
    const char *session = getenv("XDG_RUNTIME_DIR");
    if (session != nullptr && session[0] != '\0') {
        return 0;
    }
    char path[kPathBuffer];
    if (const int rc = bv_user_temp_dir(path, sizeof path); rc != 0) {
        return rc;
    }
    const size_t length = strlen(path);
    if (length > 1 && path[length - 1] == '/') {
        path[length - 1] = '\0';
    }
    return setenv("XDG_RUNTIME_DIR", path, 1) == 0 ? 0 : -bv_last_error();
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
