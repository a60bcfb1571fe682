// Process identity from /proc/PID/stat and /proc/PID/status, the sleeps of a
// process's threads from /proc/PID/task/TID/status, processes found
// by /proc/PID/cmdline, the boot identifier from
// /proc/sys/kernel/random/boot_id (stand-ins for proc_pidinfo and
// kern.bootsessionuuid), and the processors of the affinity mask.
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
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -bv_last_error();
    }
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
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
        return rc == -XQM_ENOENT ? -XQM_ESRCH : static_cast<int>(rc);
    }

    // The command name may hold spaces and parentheses: fields resume after
    // the last ')'. Then: 3 state, 4 ppid, ... 22 starttime (proc(5)).
    const char *p = strrchr(stat, ')');
    if (p == nullptr || p[1] != ' ') {
        return -XQM_EIO;
    }
    p += 2;
    const char state = *p;
    unsigned long long start_ticks = 0;
    int field = 3;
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
    if (sscanf(uid_line + 5, "%u %u", &real_uid, &effective_uid) != 2) {
        return -XQM_EIO;
    }

    const long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0) {
        return -XQM_EIO;
    }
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

int bv_process_sleeps(int32_t pid, uint64_t *count) noexcept {
    if (pid <= 0 || count == nullptr) {
        return -XQM_EINVAL;
    }
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    const int taskfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (taskfd < 0) {
        return errno == ENOENT ? -XQM_ESRCH : -bv_last_error();
    }
    DIR *tasks = fdopendir(taskfd);
    if (tasks == nullptr) {
        const int err = bv_last_error();
        close(taskfd);
        return -err;
    }
    uint64_t total = 0;
    int result = 0;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        char name[300];
        snprintf(name, sizeof name, "%s/status", entry->d_name);
        char status[4096];
        const long rc = read_small(dirfd(tasks), name, status, sizeof status);
        if (rc == -XQM_ENOENT || rc == -XQM_ESRCH) {
            continue;  // the thread ended while the folder was read
        }
        static constexpr char kKey[] = "\nvoluntary_ctxt_switches:";
        const char *line = rc >= 0 ? strstr(status, kKey) : nullptr;
        unsigned long long switches = 0;
        if (line == nullptr || sscanf(line + sizeof kKey - 1, "%llu", &switches) != 1) {
            result = rc < 0 ? static_cast<int>(rc) : -XQM_EIO;
            break;
        }
        total += switches;
    }
    closedir(tasks);
    if (result != 0) {
        return result;
    }
    *count = total;
    return 0;
}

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
        errno = 0;
        const dirent *entry = readdir(processes);
        if (entry == nullptr) {
            break;
        }
        char *end = nullptr;
        const long number = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= 0 || number > INT32_MAX) {
            continue;
        }
        char path[48];
        snprintf(path, sizeof path, "/proc/%ld/cmdline", number);
        // Longer command lines than this are not the ones looked for.
        char arguments[4096];
        const long length = read_small(AT_FDCWD, path, arguments, sizeof arguments);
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
        found = -bv_last_error();
    }
    closedir(processes);
    return found;
}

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
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&mask));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}
