// Process identity from /proc/PID/stat and /proc/PID/status, its I/O counts
// from /proc/PID/io, processes found by /proc/PID/cmdline, the boot
// identifier from /proc/sys/kernel/random/boot_id (stand-ins for
// proc_pidinfo and kern.bootsessionuuid), and the processors of the affinity
// mask.
#include "platform/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace {

// Reads a small /proc file whole into `buf` (zero-terminated); the length or
// a negative project code.
long read_small(int dirfd, const char *name, char *buf, size_t size) {
    // With AT_FDCWD as `dirfd` an absolute path works too, which is how the cmdline and boot_id
    // readers below use it; the /proc/PID readers pass the process's directory and a bare name.
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -bv_last_error();
    }
    size_t used = 0;
    // A read may return less than was asked, so it repeats until end of file or until one byte is
    // left for the terminator. A longer file is cut without an error: a 1024-byte buffer yields at
    // most 1023 bytes.
    while (used + 1 < size) {
        const ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Taken before close(), which may overwrite errno.
            const int err = bv_last_error();
            close(fd);
            return -err;
        }
        if (n == 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf[used] = '\0';
    return static_cast<long>(used);
}

}  // namespace

// Fills `out` only once both files have been read and parsed, so a failed query leaves it as it
// was. An ended process answers -XQM_ESRCH, text that does not parse -XQM_EIO.
int bv_process_query(int32_t pid, bv_process_info *out) noexcept {
    if (pid <= 0 || out == nullptr) {
        return -XQM_EINVAL;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    // Both files are read through one directory descriptor, which stays tied
    // to this process: a reused pid makes the reads fail rather than mix two
    // processes.
    const int dirfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        return errno == ENOENT ? -XQM_ESRCH : -bv_last_error();
    }
    char stat[1024];
    char status[4096];
    long rc = read_small(dirfd, "stat", stat, sizeof stat);
    if (rc >= 0) {
        rc = read_small(dirfd, "status", status, sizeof status);
    }
    close(dirfd);
    if (rc < 0) {
        // The process can end between opening its directory and opening a file in it; that gives
        // the same answer as a directory that was not there at all.
        return rc == -XQM_ENOENT ? -XQM_ESRCH : static_cast<int>(rc);
    }

    // The command name may hold spaces and parentheses: fields resume after
    // the last ')'. Then: 3 state, 4 ppid, ... 22 starttime (proc(5)).
    const char *p = strrchr(stat, ')');
    // The text is zero-terminated, so p[1] is readable even when ')' is its last byte.
    if (p == nullptr || p[1] != ' ') {
        return -XQM_EIO;
    }
    p += 2;
    const char state = *p;
    unsigned long long start_ticks = 0;
    int field = 3;
    // Each space passed starts the next field. The step past the space still runs before the test
    // ends the loop, so after 19 spaces `p` stands on the first digit of field 22.
    while (*p != '\0' && field < 22) {
        if (*p == ' ') {
            ++field;
        }
        ++p;
    }
    if (field != 22) {
        return -XQM_EIO;
    }
    char *end = nullptr;
    // strtoull reports overflow only through errno, which a success does not clear.
    errno = 0;
    start_ticks = strtoull(p, &end, 10);
    if (end == p || errno != 0) {
        return -XQM_EIO;
    }

    // "Uid:\treal\teffective\tsaved\tfs"
    const char *uid_line = strstr(status, "\nUid:");
    if (uid_line == nullptr) {
        return -XQM_EIO;
    }
    unsigned real_uid = 0, effective_uid = 0;
    // The offset 5 skips the newline and "Uid:", and %u skips the tab. The real uid is read only
    // to reach the effective one behind it.
    if (sscanf(uid_line + 5, "%u %u", &real_uid, &effective_uid) != 2) {
        return -XQM_EIO;
    }

    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) {
        return -XQM_EIO;
    }
    // Whole seconds and leftover ticks are converted apart: at 100 ticks per second, 12345 ticks
    // are 123 s and 45 ticks, so 123000000 + 450000 = 123450000 us since boot.
    const auto ticks_per_second = static_cast<unsigned long long>(hz);
    out->pid = pid;
    out->euid = effective_uid;
    switch (state) {
        case 'T':
        case 't':
            out->state = BV_PROCESS_STOPPED;
            break;
        case 'Z':
        case 'X':
        case 'x':
            out->state = BV_PROCESS_ZOMBIE;
            break;
        default:
            out->state = BV_PROCESS_RUNNING;
            break;
    }
    // ticks x 10^6 / CLK_TCK without overflowing for long uptimes.
    out->start_us = start_ticks / ticks_per_second * 1000000ULL +
                    start_ticks % ticks_per_second * 1000000ULL / ticks_per_second;
    return 0;
}

// The counts are gathered in a local copy and handed over only when all four were found, so `out`
// never holds a partial set.
int bv_process_io_counts(int32_t pid, bv_process_io *out) noexcept {
    if (pid <= 0 || out == nullptr) {
        return -XQM_EINVAL;
    }
    char path[32];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    const int dirfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        return errno == ENOENT ? -XQM_ESRCH : -bv_last_error();
    }
    char io[1024];
    const long rc = read_small(dirfd, "io", io, sizeof io);
    close(dirfd);
    if (rc < 0) {
        return rc == -XQM_ENOENT ? -XQM_ESRCH : static_cast<int>(rc);
    }
    // "rchar: N", "wchar: N", "syscr: N", "syscw: N", each on a line of its
    // own (proc(5)).
    const auto field = [&](const char *key, uint64_t *value) {
        const size_t length = strlen(key);
        for (const char *line = io; line != nullptr && *line != '\0';) {
            // Compares at line starts only, and the colon rules out a longer key that begins the
            // same way. line[length] is read only after the whole key matched, so it cannot lie
            // past the terminator.
            if (strncmp(line, key, length) == 0 && line[length] == ':') {
                char *end = nullptr;
                errno = 0;
                const unsigned long long parsed = strtoull(line + length + 1, &end, 10);
                if (end == line + length + 1 || errno != 0) {
                    return false;
                }
                *value = parsed;
                return true;
            }
            line = strchr(line, '\n');
            line = line != nullptr ? line + 1 : nullptr;
        }
        return false;
    };
    bv_process_io counts{};
    if (!field("rchar", &counts.read_bytes) || !field("wchar", &counts.written_bytes) ||
        !field("syscr", &counts.reads) || !field("syscw", &counts.writes)) {
        return -XQM_EIO;
    }
    *out = counts;
    return 0;
}

// Returns 1 with `*pid` set for the first match in directory order, 0 when there is none, or a
// negative code. `matches` runs before the owner is checked, so it also sees command lines of
// other users' processes.
int bv_process_find(uint32_t euid,
                    bool (*matches)(const char *arguments, size_t length, void *context),
                    void *context, int32_t *pid) noexcept {
    if (matches == nullptr || pid == nullptr) {
        return -XQM_EINVAL;
    }
    DIR *processes = opendir("/proc");
    if (processes == nullptr) {
        return -bv_last_error();
    }
    int found = 0;
    while (found == 0) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and
        // the check after the loop relies on it.
        errno = 0;
        const dirent *entry = readdir(processes);
        if (entry == nullptr) {
            break;
        }
        char *end = nullptr;
        const long number = strtol(entry->d_name, &end, 10);
        // Keeps only names that are a positive number throughout: "self" has no digits to parse,
        // and a name with trailing letters leaves `end` short of the terminator.
        if (end == entry->d_name || *end != '\0' || number <= 0 || number > INT32_MAX) {
            continue;
        }
        char path[48];
        snprintf(path, sizeof path, "/proc/%ld/cmdline", number);
        // Longer command lines than this are not the ones looked for.
        char arguments[4096];
        const long length = read_small(AT_FDCWD, path, arguments, sizeof arguments);
        // Arguments are separated by zero bytes, hence the explicit length. Kernel threads and
        // zombies have an empty command line, and a process that ended meanwhile gives a negative
        // length; both are passed over.
        if (length <= 0 || !matches(arguments, static_cast<size_t>(length), context)) {
            continue;
        }
        bv_process_info info{};
        if (bv_process_query(static_cast<int32_t>(number), &info) == 0 && info.euid == euid &&
            info.state != BV_PROCESS_ZOMBIE) {
            *pid = info.pid;
            found = 1;
        }
    }
    // A listing cut short proves nothing.
    if (found == 0 && errno != 0) {
        // Must come before closedir(), which may change errno.
        found = -bv_last_error();
    }
    closedir(processes);
    return found;
}

// Needs room for the 36 characters of the identifier and a terminator, hence 37; the newline that
// ends the kernel's text is not copied.
int bv_boot_id(char *out, size_t size) noexcept {
    if (out == nullptr || size < 37) {
        return -XQM_ENAMETOOLONG;
    }
    char text[64];
    const long rc = read_small(AT_FDCWD, "/proc/sys/kernel/random/boot_id", text, sizeof text);
    if (rc < 0) {
        return static_cast<int>(rc);
    }
    if (rc < 36) {
        return -XQM_EIO;
    }
    memcpy(out, text, 36);
    out[36] = '\0';
    return 0;
}

unsigned bv_usable_processors() noexcept {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // Fails when the kernel's mask is wider than cpu_set_t; the count of online processors then
    // stands in, and 1 if that is unknown, so the result is never 0.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&mask));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}
