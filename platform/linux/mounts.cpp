// Linux stand-in for getfsstat: /proc/self/mountinfo, its octal escapes
// undone, the read-only flag from the per-mount options and locality by
// filesystem type.
#include "platform/mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/unique_fd.h"

namespace {

struct Entry {
    std::string path;
    std::string source;
    std::string type;
    bool readonly = false;
    long long fuseOwner = -1;
};

// Splits off the next field of a line; fields are separated by single spaces.
std::string_view nextField(std::string_view &line) {
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return field;
}

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// The kernel writes a space, tab, line feed and backslash in the path and
// source fields as a backslash and three octal digits (seq_escape in
// fs/proc_namespace.c); every other byte stands as it is.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Never a NUL, and at most one byte: anything else is no escape.
            if (value != 0 && value <= 0xFF) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool hasOption(std::string_view options, std::string_view wanted) {
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        if (options.substr(0, comma) == wanted) {
            return true;
        }
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    }
    return false;
}

// The decimal value of the option "user_id=" (the kernel's FUSE driver
// writes it among the superblock options), or -1.
long long userIdOption(std::string_view options) {
    constexpr std::string_view key = "user_id=";
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        if (option.starts_with(key) && option.size() > key.size() &&
            option.size() - key.size() <= 10) {
            long long value = 0;
            for (const char digit : option.substr(key.size())) {
                if (digit < '0' || digit > '9') {
                    return -1;
                }
                value = value * 10 + (digit - '0');
            }
            return value;
        }
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    }
    return -1;
}

bool isFuseType(std::string_view type) {
    return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

// id parent major:minor root mount-point options [optional fields...] - type source super-options
bool parseLine(std::string_view line, Entry &entry) {
    for (int i = 0; i < 4; ++i) {
        if (nextField(line).empty()) {
            return false;
        }
    }
    const std::string_view mountPoint = nextField(line);
    const std::string_view options = nextField(line);
    if (mountPoint.empty() || options.empty()) {
        return false;
    }
    std::string_view field;
    do {
        if (line.empty()) {
            return false;
        }
        field = nextField(line);
    } while (field != "-");
    const std::string_view type = nextField(line);
    const std::string_view source = nextField(line);
    if (type.empty() || line.empty()) {
        return false;
    }
    const std::string_view superOptions = nextField(line);
    entry.path = unescape(mountPoint);
    entry.source = unescape(source);
    entry.type = unescape(type);
    entry.readonly = hasOption(options, "ro");
    entry.fuseOwner = isFuseType(entry.type) ? userIdOption(superOptions) : -1;
    return true;
}

}  // namespace

int bv_mount_table_parse(const char *text, size_t length, bv_mount_callback callback,
                         void *context) noexcept {
    std::vector<Entry> entries;
    try {
        std::string_view rest(text, text == nullptr ? 0 : length);
        while (!rest.empty()) {
            const std::size_t eol = rest.find('\n');
            const std::string_view line = rest.substr(0, eol);
            rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
            if (line.empty()) {
                continue;
            }
            Entry entry;
            if (!parseLine(line, entry)) {
                return -XQM_EINVAL;
            }
            entries.push_back(std::move(entry));
        }
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
    for (const Entry &entry : entries) {
        const bv_mount_entry view{entry.path.c_str(),
                                  entry.source.c_str(),
                                  entry.type.c_str(),
                                  entry.readonly,
                                  bv_filesystem_type_is_local(entry.type.c_str()) == 1,
                                  entry.fuseOwner};
        const int result = callback(&view, context);
        if (result != 0) {
            return result;
        }
    }
    return 0;
}

int bv_mount_table_read(bv_mount_callback callback, void *context) noexcept {
    std::string text;
    try {
        // The kernel builds the table afresh for each open and hands out
        // whole lines per read, so reading to the end gives one snapshot.
        bv_unique_fd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            return -bv_error_from_errno(errno);
        }
        char chunk[16384];
        for (;;) {
            const ssize_t n = read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -bv_error_from_errno(errno);
            }
            if (n == 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
    return bv_mount_table_parse(text.data(), text.size(), callback, context);
}

int bv_mount_table_watch() noexcept {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : -bv_error_from_errno(errno);
}

int bv_mount_table_wait(int watch, int milliseconds) noexcept {
    // The kernel marks the table's descriptors with POLLPRI (and POLLERR) at
    // every mount and unmount of the namespace after they were opened.
    if (watch < 0) {
        return -XQM_EBADF;
    }
    pollfd entry{watch, POLLPRI, 0};
    const int ready = poll(&entry, 1, milliseconds);
    if (ready < 0) {
        return errno == EINTR ? 0 : -bv_error_from_errno(errno);
    }
    if (ready == 0) {
        return 0;
    }
    if ((entry.revents & POLLNVAL) != 0) {
        return -XQM_EBADF;
    }
    return (entry.revents & (POLLPRI | POLLERR)) != 0 ? 1 : 0;
}
