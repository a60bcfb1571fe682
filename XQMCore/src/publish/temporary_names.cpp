// Names of temporary outputs, which say what operation and which process wrote
// them, and the removal of those left behind by a writer that is gone.
#include "temporary_names_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics_internal.h"
#include "platform/errors.h"
#include "platform/process_info.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "xqm/publish.h"

namespace {

constexpr uint64_t kRandomMask = (UINT64_C(1) << 48) - 1;
constexpr size_t kSuffixLength = sizeof XQM_TEMPORARY_SUFFIX - 1;
constexpr size_t kPrefixLength = sizeof XQM_TEMPORARY_PREFIX - 1;
constexpr int kWorkFolderAttempts = 100;

// Set once, before the process prepares any output.
char g_operation[XQM_OPERATION_NAME_LIMIT + 1] = "output";

bool ends_with(const char *text, size_t length, const char *suffix, size_t suffix_length) {
    return length >= suffix_length &&
           std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// Reads "<decimal pid>-<hex start>-<12 hex digits>", the whole of `text`.
bool parse_writer(const char *text, size_t length, xqm_output_writer *writer) {
    const char *end = text + length;
    const char *p = text;
    auto digits = [&](int base, size_t most, uint64_t *value) {
        const char *first = p;
        uint64_t v = 0;
        while (p < end && static_cast<size_t>(p - first) < most) {
            const char c = *p;
            int d;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else {
                break;
            }
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            ++p;
        }
        *value = v;
        return p > first;
    };
    uint64_t pid = 0, start = 0, random = 0;
    if (!digits(10, 10, &pid) || pid == 0 || pid > INT32_MAX || p == end || *p++ != '-' ||
        !digits(16, 16, &start) || p == end || *p++ != '-') {
        return false;
    }
    const char *random_start = p;
    if (!digits(16, 12, &random) || p != end || p - random_start != 12) {
        return false;
    }
    writer->pid = static_cast<int32_t>(pid);
    writer->start = start;
    return true;
}

// True only when the writer named by a temporary has certainly ended: no
// process has its pid, or the one that has it started at another time, or it
// has ended and waits to be reaped.
bool writer_gone(const xqm_output_writer &writer) {
    bv_process_info info{};
    const int r = bv_process_query(writer.pid, &info);
    if (r == -XQM_ESRCH) {
        return true;
    }
    return r == 0 && (info.start_us != writer.start || info.state == BV_PROCESS_ZOMBIE);
}

// Removes a leftover work folder held open as `folder`: its entries must all
// be regular files of `owner`, which are removed, and then the folder itself.
// False when anything else is inside or a removal fails.
bool remove_work_folder(int directory, const char *name, int folder, uid_t owner) {
    const int listing = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR *entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) {
            close(listing);
        }
        return false;
    }
    bool removed = true;
    while (const dirent *entry = readdir(entries)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != owner || unlinkat(folder, entry->d_name, 0) != 0) {
            removed = false;
            break;
        }
    }
    closedir(entries);
    return removed && unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int xqm_output_set_operation(const char *operation) {
    const size_t length = operation != nullptr ? std::strlen(operation) : 0;
    if (length == 0 || length > XQM_OPERATION_NAME_LIMIT) {
        return -XQM_EINVAL;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = operation[i];
        if (!((c >= 'a' && c <= 'z') || (c == '-' && i > 0 && i + 1 < length))) {
            return -XQM_EINVAL;
        }
    }
    std::memcpy(g_operation, operation, length + 1);
    return 0;
}

namespace xqm_internal {

void output_operation(char (&operation)[XQM_OPERATION_NAME_LIMIT + 1]) {
    std::memcpy(operation, g_operation, sizeof operation);
}

xqm_output_writer this_writer() {
    xqm_output_writer writer{static_cast<int32_t>(getpid()), 0};
    bv_process_info info{};
    // Without a start time the name still carries the pid; a later run then
    // never takes the temporary for a leftover while this process holds it
    // (its lock says so).
    if (bv_process_query(writer.pid, &info) == 0) {
        writer.start = info.start_us;
    }
    return writer;
}

void remove_leftover_temporaries(int directory, const char *operation, const char *final_name) {
    char prefix[XQM_OUTPUT_NAME_SIZE];
    const int cut = static_cast<int>(xqm_name_prefix(final_name, XQM_TEMPORARY_NAME_CUT));
    const int n = std::snprintf(prefix, sizeof prefix, "%s%s-%.*s.", XQM_TEMPORARY_PREFIX,
                                operation, cut, final_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) {
        return;
    }
    const size_t prefix_length = static_cast<size_t>(n);
    const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR *entries = fdopendir(listing);
    if (entries == nullptr) {
        close(listing);
        return;
    }
    const uid_t me = geteuid();
    while (const dirent *entry = readdir(entries)) {
        const char *name = entry->d_name;
        const size_t length = std::strlen(name);
        xqm_output_writer writer{};
        if (length <= prefix_length + kSuffixLength ||
            std::strncmp(name, prefix, prefix_length) != 0 ||
            !ends_with(name, length, XQM_TEMPORARY_SUFFIX, kSuffixLength) ||
            !parse_writer(name + prefix_length, length - prefix_length - kSuffixLength, &writer)) {
            continue;
        }
        if (!writer_gone(writer)) {
            xqm_diagnostic(
                "Note: '%s' is the temporary output of a run that is still in progress "
                "(process %" PRId32 "); it is left in place.\n",
                name, writer.pid);
            continue;
        }
        // Its writer is gone, and it is one of ours that nobody holds: a
        // writer keeps its temporary locked for as long as it exists, and the
        // lock ends with the process.
        bv_unique_fd held(openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!held || fstat(held.get(), &st) != 0 ||
            (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || st.st_uid != me ||
            flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (remove_work_folder(directory, name, held.get(), me)) {
                xqm_diagnostic("Removed '%s', left behind by an interrupted earlier run.\n", name);
            }
            continue;
        }
        if (unlinkat(directory, name, 0) == 0) {
            xqm_diagnostic("Removed '%s', left behind by an interrupted earlier run.\n", name);
        } else if (errno != ENOENT) {
            xqm_diagnostic(
                "Error: could not remove '%s', left behind by an interrupted earlier run "
                "(%s); it holds that run's output, remove it by hand.\n",
                name, bv_strerror(bv_last_error()));
        }
    }
    closedir(entries);
}

}  // namespace xqm_internal

int xqm_output_temporary_name(char *buffer, size_t size, const char *operation,
                              const char *final_name, const xqm_output_writer *writer,
                              uint64_t value) {
    const int cut = static_cast<int>(xqm_name_prefix(final_name, XQM_TEMPORARY_NAME_CUT));
    const int n = std::snprintf(buffer, size, "%s%s-%.*s.%" PRId32 "-%" PRIx64 "-%012" PRIx64 "%s",
                                XQM_TEMPORARY_PREFIX, operation, cut, final_name, writer->pid,
                                writer->start, value & kRandomMask, XQM_TEMPORARY_SUFFIX);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) {
            buffer[0] = '\0';
        }
        return -XQM_ENAMETOOLONG;
    }
    return 0;
}

int xqm_make_work_folder(int directory, const char *final_name, char *name, size_t size,
                         int *held) {
    *held = -1;
    char operation[XQM_OPERATION_NAME_LIMIT + 1];
    xqm_internal::output_operation(operation);
    const xqm_output_writer writer = xqm_internal::this_writer();
    for (int attempt = 0; attempt < kWorkFolderAttempts; ++attempt) {
        uint64_t value = 0;
        if (bv_random_bytes(&value, sizeof value) != 0) {
            return -XQM_EIO;
        }
        int rc = xqm_output_temporary_name(name, size, operation, final_name, &writer, value);
        if (rc != 0) {
            return rc;
        }
        if (mkdirat(directory, name, 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return -bv_last_error();
        }
        bv_unique_fd folder(
            openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Locked for as long as this process keeps it, like a temporary output.
        if (!folder || flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
            rc = -bv_last_error();
            unlinkat(directory, name, AT_REMOVEDIR);
            return rc;
        }
        *held = folder.release();
        return 0;
    }
    return -XQM_EEXIST;
}

bool xqm_temporary_output_name(const char *base_name) {
    const size_t length = std::strlen(base_name);
    return length >= kPrefixLength + kSuffixLength &&
           std::strncmp(base_name, XQM_TEMPORARY_PREFIX, kPrefixLength) == 0 &&
           ends_with(base_name, length, XQM_TEMPORARY_SUFFIX, kSuffixLength);
}
