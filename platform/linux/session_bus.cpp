// The user's D-Bus session bus: the address the session announces, checked
// to be a socket of the user, or the bus of the user's runtime folder.
#include "platform/session_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"

namespace {

constexpr std::string_view kUnix = "unix:";
constexpr std::size_t kGuidLength = 32;

// A value of an address with its %XX escapes decoded; false for a broken
// escape or a zero byte.
bool unescape(std::string_view value, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '%') {
            if (i + 2 >= value.size()) {
                return false;
            }
            const int high = bv_hex_digit_value(value[i + 1]);
            const int low = bv_hex_digit_value(value[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') {
            return false;
        }
        out.push_back(c);
    }
    return true;
}

// D-Bus leaves these bytes of a value unescaped; every other byte is %XX.
bool plainByte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_' || c == '/' || c == '.' || c == '*';
}

std::string escape(const std::string &value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (plainByte(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 15]);
        }
    }
    return out;
}

// A folder in which nobody but the user and the superuser can rename,
// remove or replace an entry: owned by one of them, and writable by others
// only when sticky, where an entry may be renamed or removed only by its
// own owner or the folder's.
int checkFolder(int folder) {
    struct stat directory {};
    if (fstat(folder, &directory) != 0 || !S_ISDIR(directory.st_mode)) {
        return -XQM_EACCES;
    }
    const bool ownerTrusted = directory.st_uid == geteuid() || directory.st_uid == 0;
    const bool othersWrite = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!ownerTrusted || (othersWrite && (directory.st_mode & S_ISVTX) == 0)) {
        return -XQM_EACCES;
    }
    return 0;
}

// The socket belongs to the effective user, and so does every folder on
// its path, from the root down, or to the superuser: nobody else can have
// put the socket there, and nobody else can make the path lead elsewhere
// after the check, so the D-Bus library, which connects by the path, reaches
// the socket checked here. The walk opens each folder by its name in the one
// checked before it, following no symbolic link, so that the folders checked
// are the folders of the path. A link anywhere on the path is refused: its
// target can change at any time, and in a shared folder it is likely another
// account's.
int checkSocket(const std::string &path) {
    if (path.ends_with('/')) {
        return -XQM_EINVAL;
    }
    bv_unique_fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        return -XQM_EACCES;
    }
    std::string_view rest = std::string_view(path).substr(1);
    for (;;) {
        if (const int rc = checkFolder(folder.get()); rc != 0) {
            return rc;
        }
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        if (name == "..") {
            // The path names its folders plainly, as every bus announces it.
            return -XQM_EINVAL;
        }
        if (slash == std::string_view::npos) {
            struct stat socket {};
            if (fstatat(folder.get(), name.c_str(), &socket, AT_SYMLINK_NOFOLLOW) != 0) {
                return errno == ENOENT ? -XQM_ENOENT : -XQM_EACCES;
            }
            if (!S_ISSOCK(socket.st_mode) || socket.st_uid != geteuid()) {
                return -XQM_EACCES;
            }
            return 0;
        }
        rest.remove_prefix(slash + 1);
        if (name.empty() || name == ".") {
            continue;  // "//" and "/./" stay in the same folder
        }
        const int next =
            openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // ENOTDIR: a link or a file where a folder belongs.
            return errno == ENOENT ? -XQM_ENOENT : -XQM_EACCES;
        }
        folder.reset(next);
    }
}

int writeAddress(const std::string &address, char *out, std::size_t size) {
    if (address.size() + 1 > size || address.size() + 1 > BV_SESSION_BUS_ADDRESS_MAX) {
        return -XQM_ENAMETOOLONG;
    }
    std::memcpy(out, address.c_str(), address.size() + 1);
    return 0;
}

// One entry of an address list: 0 and the rebuilt address, or the reason
// it is refused.
int checkEntry(std::string_view entry, std::string &rebuilt) {
    if (!entry.starts_with(kUnix)) {
        return -XQM_EINVAL;
    }
    entry.remove_prefix(kUnix.size());
    std::string path;
    std::string guid;
    bool hasPath = false;
    while (!entry.empty()) {
        const std::size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            return -XQM_EINVAL;
        }
        const std::string_view key = pair.substr(0, equals);
        std::string value;
        if (!unescape(pair.substr(equals + 1), value)) {
            return -XQM_EINVAL;
        }
        if (key == "path" && !hasPath) {
            hasPath = true;
            path = value;
        } else if (key == "guid" && guid.empty() && value.size() == kGuidLength &&
                   value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            guid = value;
        } else {
            // abstract=, tmpdir=, dir=, runtime=, a second path: nothing
            // whose owner can be checked.
            return -XQM_EINVAL;
        }
    }
    if (!hasPath || !path.starts_with('/') || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return -XQM_EINVAL;
    }
    if (const int rc = checkSocket(path); rc != 0) {
        return rc;
    }
    rebuilt = "unix:path=" + escape(path);
    if (!guid.empty()) {
        rebuilt += ",guid=" + guid;
    }
    return 0;
}

}  // namespace

int bv_session_bus_check(const char *address, char *out, size_t size) noexcept {
    if (address == nullptr || out == nullptr) {
        return -XQM_EINVAL;
    }
    try {
        std::string_view rest(address);
        int first = -XQM_EINVAL;
        bool any = false;
        while (!rest.empty()) {
            const std::size_t semicolon = rest.find(';');
            const std::string_view entry = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view()
                                                       : rest.substr(semicolon + 1);
            if (entry.empty()) {
                continue;
            }
            std::string rebuilt;
            const int rc = checkEntry(entry, rebuilt);
            if (rc == 0) {
                return writeAddress(rebuilt, out, size);
            }
            if (!any) {
                first = rc;
                any = true;
            }
        }
        return first;
    } catch (...) {
        return -XQM_ENOMEM;
    }
}

const char *bv_session_bus_announced() noexcept {
    // secure_getenv: a program run with raised privileges takes nothing from
    // its caller's environment.
    return secure_getenv("DBUS_SESSION_BUS_ADDRESS");
}

int bv_session_bus_address(char *out, size_t size, int *refused) noexcept {
    if (refused != nullptr) {
        *refused = 0;
    }
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    if (const char *announced = bv_session_bus_announced()) {
        const int rc = bv_session_bus_check(announced, out, size);
        if (rc != 0 && refused != nullptr) {
            *refused = rc;
        }
        if (rc == 0 || rc == -XQM_ENAMETOOLONG) {
            return rc;
        }
    }
    char folder[64];
    std::snprintf(folder, sizeof folder, "/run/user/%u", static_cast<unsigned>(geteuid()));
    if (bv_private_directory_check(folder, nullptr, 0) != 0) {
        return -XQM_ENOENT;
    }
    const std::string address = std::string("unix:path=") + folder + "/bus";
    const int rc = bv_session_bus_check(address.c_str(), out, size);
    return rc == 0 || rc == -XQM_ENAMETOOLONG ? rc : -XQM_ENOENT;
}

int bv_session_bus_adopt(int *refused) noexcept {
    char address[BV_SESSION_BUS_ADDRESS_MAX];
    const int rc = bv_session_bus_address(address, sizeof address, refused);
    if (rc != 0) {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        return rc;
    }
    return setenv("DBUS_SESSION_BUS_ADDRESS", address, 1) == 0 ? 0 : -XQM_ENOMEM;
}
