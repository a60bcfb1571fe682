// The checkers of the guest filesystems: where they are and how they run on an
// image given as a descriptor.
#include "repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/errors.h"
#include "platform/executable.h"

namespace {

struct Checker {
    const char *filesystem;
    const char *system_path;  // absolute, or null for a tool beside the engine
    const char *tool;         // name beside the engine
    const char *repair_arguments[3];
    const char *check_arguments[3];
};

// The checkers: e2fsprogs, ntfs-3g and exfatprogs beside the engine; dosfstools'
// fsck.fat and apfsprogs' apfsck (which has no repair mode) from the system.
constexpr Checker kCheckers[] = {
    {"ext", nullptr, "quorlin-e2fsck", {"-f", "-y", "/dev/fd/3"}, {"-f", "-n", "/dev/fd/3"}},
    {"ntfs",
     nullptr,
     "quorlin-ntfsfix",
     {"-d", "/dev/fd/3", nullptr},
     {"-n", "/dev/fd/3", nullptr}},
    {"exfat",
     nullptr,
     "quorlin-exfat-check",
     {"-y", "/dev/fd/3", nullptr},
     {"-n", "/dev/fd/3", nullptr}},
    {"apfs",
     "/usr/sbin/apfsck",
     nullptr,
     {"/dev/fd/3", nullptr, nullptr},
     {"/dev/fd/3", nullptr, nullptr}},
    {"fat",
     "/usr/sbin/fsck.fat",
     nullptr,
     {"-y", "/dev/fd/3", nullptr},
     {"-n", "/dev/fd/3", nullptr}},
};

const char *const kCheckerEnvironment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8",
                                           "E2FSCK_CONFIG=/dev/null", nullptr};

const Checker *find_checker(const char *filesystem) {
    if (filesystem == nullptr)
        return nullptr;
    for (const Checker &checker : kCheckers)
        if (std::strcmp(checker.filesystem, filesystem) == 0)
            return &checker;
    return nullptr;
}

}  // namespace

int repair_tool_path(const char *filesystem, char *out) {
    const Checker *checker = find_checker(filesystem);
    if (checker == nullptr || out == nullptr)
        return -XQM_ENOTSUP;
    out[0] = '\0';
    if (checker->system_path != nullptr) {
        if (access(checker->system_path, X_OK) != 0)
            return -XQM_ENOENT;
        std::snprintf(out, REPAIR_PATH_SIZE, "%s", checker->system_path);
        return 0;
    }
    char own[PATH_MAX];
    if (xqm_platform_executable(own, sizeof own) < 0)
        return -XQM_ENOENT;
    char resolved[PATH_MAX];
    if (realpath(own, resolved) == nullptr)
        return -XQM_ENOENT;
    char *slash = std::strrchr(resolved, '/');
    if (slash == nullptr)
        return -XQM_ENOENT;
    *slash = '\0';
    int n = std::snprintf(out, REPAIR_PATH_SIZE, "%s/%s", resolved, checker->tool);
    if (n < 0 || n >= static_cast<int>(REPAIR_PATH_SIZE)) {
        out[0] = '\0';
        return -XQM_ENAMETOOLONG;
    }
    if (access(out, X_OK) != 0) {
        out[0] = '\0';
        return -XQM_ENOENT;
    }
    return 0;
}

int check_image(const char *checker_path, const char *filesystem, int image, int repair,
                const volatile int *cancellation) {
    const Checker *checker = find_checker(filesystem);
    if (checker == nullptr || checker_path == nullptr || image < 0)
        return -XQM_EINVAL;
    const char *argv[5] = {checker_path, nullptr, nullptr, nullptr, nullptr};
    const char *const *arguments =
        repair != 0 ? checker->repair_arguments : checker->check_arguments;
    for (size_t i = 0; i < 3; ++i)
        argv[i + 1] = arguments[i];
    long table = sysconf(_SC_OPEN_MAX);
    if (table < 0 || table > INT_MAX)
        table = 1024;
    pid_t child = fork();
    if (child < 0)
        return -bv_last_error();
    if (child == 0) {
        if (image != 3 && dup2(image, 3) != 3)
            _exit(127);
        int flags = fcntl(3, F_GETFD);
        if (flags < 0 || fcntl(3, F_SETFD, flags & ~FD_CLOEXEC) != 0)
            _exit(127);
        int null_device = open("/dev/null", O_RDWR);
        if (null_device < 0)
            _exit(127);
        for (int standard = 0; standard < 3; ++standard)
            if (null_device != standard && dup2(null_device, standard) != standard)
                _exit(127);
        for (int fd = 4; fd < static_cast<int>(table); ++fd)
            close(fd);
        execve(checker_path, const_cast<char *const *>(argv),
               const_cast<char *const *>(kCheckerEnvironment));
        _exit(127);
    }
    for (;;) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFSIGNALED(status))
                return -XQM_EIO;
            return WEXITSTATUS(status);
        }
        if (done < 0 && errno != EINTR)
            return -bv_last_error();
        if (cancellation != nullptr && *cancellation != 0)
            kill(child, SIGKILL);
        struct timespec step = {0, 100 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}
