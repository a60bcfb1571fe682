// Repaired copies: the guest filesystems' checkers, where they are and how they
// run on an image given as a descriptor, and the copy that they repair.
#include "repair.h"

#include "child_environment.h"
#include "platform/unique_fd.h"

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

#include "platform/anonymous_file.h"
#include "platform/errors.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/spawn_fds.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/publish.h"

namespace {

// The exit status of a program that could not be run (as a shell reports it).
constexpr int kNotRunnable = 127;

// One row says how to find a filesystem's checker and run it. Exactly one of system_path and tool
// is set; repair_tool_path tests system_path first, then takes tool without a null check.
struct Checker {
    const char *filesystem;
    const char *system_path;  // absolute, or null for a tool beside the engine
    const char *tool;         // name beside the engine
    // Both lists are padded with null, but a full one such as ext's has no terminator of its own;
    // the fifth entry of check_image's argv supplies it. The 3 in "/dev/fd/3" is the position of
    // the image in check_image's descriptor list, so the two must change together.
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

// The match is exact: "ext" is found, "ext4" is not. The result points into the static table, and
// null stands for an unknown or missing name.
const Checker *find_checker(const char *filesystem) {
    if (filesystem == nullptr)
        return nullptr;
    for (const Checker &checker : kCheckers)
        if (std::strcmp(checker.filesystem, filesystem) == 0)
            return &checker;
    return nullptr;
}

}  // namespace

// out must have room for REPAIR_PATH_SIZE bytes. Past the first check, each failure leaves it an
// empty string, so a path is there only with a return of 0.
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
    // Links are resolved so that an engine started through one is traced to its real directory:
    // with a link /usr/bin/engine to /opt/app/engine, the tool is looked for in /opt/app.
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

// Runs the checker and waits for it. The result is its exit status (0 or more), 127 if it could
// not be run, or a negative code. Cancellation has no code of its own: a child killed for it is
// reported as -XQM_EIO, so callers must look at the flag before the result.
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
    // The checker gets the image as descriptor 3, the null device as its
    // standard streams, and nothing else of the engine.
    bv_unique_fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device)
        return -bv_last_error();
    const int descriptors[] = {null_device.get(), null_device.get(), null_device.get(), image};
    pid_t child = 0;
    int started = bv_spawn_with_descriptors(checker_path, argv, engine_child_environment(),
                                            descriptors, 4, &child);
    null_device.reset();
    // These codes go back as they are; other start failures turn into 127, which repair_copy
    // refuses because it lies above both of its limits, 0 and 3.
    if (started == -XQM_EAGAIN || started == -XQM_ENOMEM || started == -XQM_EINVAL)
        return started;
    // A checker that cannot be run at all reads as a shell reports it.
    if (started != 0)
        return kNotRunnable;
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
        // The loop goes on after the kill so that waitpid collects the child; returning here would
        // leave a zombie. A repeated kill cannot hit another process, as the identifier is not
        // reused before the child is collected.
        if (cancellation != nullptr && *cancellation != 0)
            kill(child, SIGKILL);
        struct timespec step = {0, 100 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

namespace {

// An ENOTSUP or EOPNOTSUPP failure means storage that cannot give the
// reservation or durability guarantees.
int storage_error(int code) {
    return code == -XQM_ENOTSUP || code == -XQM_EOPNOTSUPP ? -XQM_ENODEV : code;
}

// Binds the caller's writer to its state behind the single pointer that the copy functions pass
// back. It lives on repair_copy's stack, so it must not be used after that call.
struct CopyProgressContext {
    repair_progress_writer writer;
    int32_t *state;
};

void forward_copy_progress(const char *phase, uint64_t done, uint64_t total, void *user_data) {
    auto *forward = static_cast<CopyProgressContext *>(user_data);
    if (forward->writer != nullptr)
        forward->writer(phase, done, total, forward->state);
}

void forward_image_progress(uint64_t done, uint64_t total, void *user_data) {
    forward_copy_progress("repair-copying", done, total, user_data);
}

bool cancelled(const volatile int *cancellation) {
    return cancellation != nullptr && *cancellation != 0;
}

void report(repair_progress_writer progress, int32_t *state, const char *phase, uint64_t done,
            uint64_t total) {
    if (progress != nullptr)
        progress(phase, done, total, state);
}

}  // namespace

// Decrypts the container into an unnamed file, repairs that, checks it again and encrypts the
// result to output_path. Nothing is written at output_path before the last step, so an earlier
// failure needs no clean-up there; closing the descriptors drops the unnamed file.
int repair_copy(xqm_container *container, const char *filesystem, const char *output_path,
                const char *password, const uint8_t *keyfile_secret,
                const volatile int *cancellation, repair_progress_writer progress,
                int32_t *progress_state) {
    char checker[REPAIR_PATH_SIZE];
    int r = repair_tool_path(filesystem, checker);
    if (r != 0)
        return r;
    if (container == nullptr || output_path == nullptr)
        return -XQM_EINVAL;
    if (password == nullptr || password[0] == '\0' ||
        xqm_container_sector0_unconfirmed(container) ||
        xqm_container_cipher_in_use(container) == 254)
        return -XQM_ENOTSUP;
    // Taken before the export and compared after it: a container changed in between could give an
    // image mixed from two versions.
    struct stat container_before;
    if (fstat(xqm_container_descriptor(container), &container_before) != 0)
        return -bv_last_error();

    struct stat existing;
    if (lstat(output_path, &existing) == 0)
        return -XQM_EEXIST;
    if (errno != ENOENT)
        return -bv_last_error();
    size_t path_length = std::strlen(output_path);
    if (path_length >= REPAIR_PATH_SIZE)
        return -XQM_ENAMETOOLONG;
    const char *slash = std::strrchr(output_path, '/');
    if (slash == nullptr || slash[1] == '\0')
        return -XQM_EINVAL;
    char directory_path[REPAIR_PATH_SIZE];
    if (slash == output_path) {
        std::snprintf(directory_path, sizeof directory_path, "/");
    } else {
        std::memcpy(directory_path, output_path, static_cast<size_t>(slash - output_path));
        directory_path[slash - output_path] = '\0';
    }
    bv_unique_fd directory(open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return -bv_last_error();
    r = xqm_private_directory(directory.get());
    if (r == -XQM_EOPNOTSUPP || r == -XQM_ENOTSUP)
        return -XQM_ENODEV;
    if (r != 0)
        return r;
    struct stat directory_status;
    if (fstat(directory.get(), &directory_status) != 0)
        return -bv_last_error();

    // The decrypted copy never has a name: an unnamed file in the output's
    // private directory, open read-write for the repair and read-only for the
    // check and the encryption.
    int writable = -1;
    int readable = -1;
    if (xqm_platform_anonymous_pair(directory.get(), &writable, &readable) != 0)
        return storage_error(-bv_last_error());
    bv_unique_fd work(writable);
    bv_unique_fd check(readable);
    struct stat a;
    struct stat b;
    if (fstat(work.get(), &a) != 0 || fstat(check.get(), &b) != 0)
        return -bv_last_error();
    // Both descriptors must reach the same nameless regular file; otherwise the later check would
    // judge something other than the repaired data.
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino || !S_ISREG(a.st_mode) || a.st_nlink != 0)
        return -XQM_ESTALE;
    // The full image size is reserved first, so that lack of space shows before the export and not
    // halfway through it.
    if (xqm_platform_reserve(work.get(), xqm_image_size(container)) != 0)
        return storage_error(-bv_last_error());

    // The decrypted image goes into the reserved work file, whose space reads
    // as zeros: only what the container stores is read and copied.
    CopyProgressContext forward{progress, progress_state};
    r = xqm_export_into(container, work.get(), cancellation, forward_image_progress, &forward);
    if (r != 0)
        return r;
    struct stat container_after;
    if (fstat(xqm_container_descriptor(container), &container_after) != 0)
        return -bv_last_error();
    if (!same_file_version(&container_before, &container_after))
        return -XQM_ESTALE;
    if (cancelled(cancellation))
        return -XQM_ECANCELED;
    if (xqm_platform_sync(work.get()) != 0)
        return storage_error(-bv_last_error());

    report(progress, progress_state, "repairing", 0, 1);
    int status = check_image(checker, filesystem, work.get(), 1, cancellation);
    // Asked before the status, because a checker killed on cancellation would otherwise come out
    // as -XQM_ECHILD.
    if (cancelled(cancellation))
        return -XQM_ECANCELED;
    // apfsck cannot repair: only an image it finds clean passes.
    int repaired_limit = std::strcmp(filesystem, "apfs") == 0 ? 0 : 3;
    // For ext an exit status of 3 passes and 4 does not; for apfs 1 is already refused. A negative
    // code or 127 fails for both.
    if (status < 0 || status > repaired_limit)
        return -XQM_ECHILD;
    if (xqm_platform_sync(work.get()) != 0)
        return storage_error(-bv_last_error());
    // Ends write access before the check. release() keeps the owner from closing a second time and
    // lets a close error be seen; the file lives on through the read-only descriptor.
    if (close(work.release()) != 0)
        return -bv_last_error();

    report(progress, progress_state, "repair-verifying", 0, 1);
    status = check_image(checker, filesystem, check.get(), 0, cancellation);
    if (cancelled(cancellation))
        return -XQM_ECANCELED;
    // Stricter than after the repair: a status of 1 can pass above but fails here, since this run
    // must find nothing left to correct.
    if (status != 0)
        return -XQM_EILSEQ;

    // The encryption is given output_path by name, so the path must still lead to the directory
    // that was opened and checked.
    struct stat directory_now;
    if (stat(directory_path, &directory_now) != 0 ||
        directory_now.st_dev != directory_status.st_dev ||
        directory_now.st_ino != directory_status.st_ino)
        return -XQM_ESTALE;

    // Reads through the descriptor that the last check ran on, so what is encrypted is the very
    // file that passed.
    return xqm_encrypt_repair_copy(container, check.get(), password, keyfile_secret, output_path,
                                   -1, cancellation, forward_copy_progress, &forward);
}
