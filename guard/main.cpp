// quorlin-apfs-guard: shows the guest volume that the mount service mounted
// privately from a writable disk-image worker's disk.raw at the user's mount
// point, passing every operation through, and fails every modification from
// the moment the worker behind the volume fails.
//
// Command line (from the mount service only): BACKING_DIR MOUNTPOINT
// WORKER_ACTIVITY_SOCKET WORKER_PID WORKER_START NATIVE_DEVICE
// GUARD_ACTIVITY_SOCKET VOLUME_NAME, and exactly the byte "1" on standard
// input. Standard output: the "ready" line once the volume is mounted, and
// the "unmounted" line at the end. Exit status 2 for a bad command line or
// an unmet precondition (nothing printed), 1 after a recorded failure,
// otherwise that of the FUSE loop.
#include "guard.h"
#include "operations.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/fuse_session.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/hardening.h"
#include "platform/mounts.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"
#include "xqm/event_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kArgumentCount = 8;
constexpr int kUsageStatus = 2;
constexpr size_t kPathMax = 1024;
// The guard's mount point is the session's FUSE mount point (a 36-character
// UUID under the mount root) followed by this suffix.
constexpr std::string_view kVolumeSuffix = "-volume";
constexpr size_t kMountNameLength = 43;

struct guard_command {
    const char *backing;
    const char *mount_point;
    const char *worker_socket;
    const char *worker_pid;
    const char *worker_start;
    const char *native_device;
    const char *guard_socket;
    const char *volume_name;
};

// The mount root itself must be the user's private directory and
// MOUNTPOINT must be that root, "/" and a 43-character name ending in
// "-volume".
bool mount_point_allowed(const char *mount_point) {
    char root[kPathMax];
    if (xqm_mount_root(root, sizeof root) != 0 || std::strlen(root) + 1 >= kPathMax) {
        return false;
    }
    std::string_view path(mount_point);
    std::string_view prefix(root);
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix ||
        path[prefix.size()] != '/') {
        return false;
    }
    std::string_view name = path.substr(prefix.size() + 1);
    if (name.size() != kMountNameLength || name.find('/') != std::string_view::npos ||
        name.substr(name.size() - kVolumeSuffix.size()) != kVolumeSuffix) {
        return false;
    }
    struct stat status {};
    return lstat(root, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 07777) == 0700;
}

// Standard input must hold exactly the byte "1".
bool start_byte_received() {
    char bytes[2];
    size_t total = 0;
    for (;;) {
        ssize_t count = bv_fd_read(STDIN_FILENO, bytes + total, sizeof bytes - total);
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            return total == 1 && bytes[0] == '1';
        }
        total += static_cast<size_t>(count);
        if (total == sizeof bytes) {
            return false;
        }
    }
}

// A decimal number of digits only, within `limit`.
bool parse_decimal(const char *text, uint64_t limit, uint64_t *out) {
    if (*text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        unsigned digit = static_cast<unsigned>(*at - '0');
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// The mount-table entry of the backing directory: the last mount whose
// mount point is the directory's resolved path.
struct backing_mount {
    std::string path;
    std::string source;
    bool found = false;
};

int find_backing_mount(const bv_mount_entry *entry, void *context) {
    auto *mount = static_cast<backing_mount *>(context);
    if (mount->path == entry->path) {
        mount->source = entry->source;
        mount->found = true;
    }
    return 0;
}

// The backing directory, opened as `root`: a writable volume's own root
// directory, mounted inside a private directory, standing in for the
// design's private, "nobrowse" mount of the guest volume. Its mount's
// source is copied to `source`. 0, or -1 with the descriptor closed.
int open_backing(const char *backing, std::string *source) {
    bv_unique_fd root(open(backing, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct statvfs volume {};
    struct stat status {};
    if (!root || fstat(root.get(), &status) != 0 || fstatvfs(root.get(), &volume) != 0 ||
        (volume.f_flag & ST_RDONLY) != 0) {
        return -1;
    }
    guard_state &state = guard();
    if (guard_volume_of(root.get(), &state.filesystem_id) != 0) {
        return -1;
    }
    char resolved[PATH_MAX];
    struct stat named {};
    if (realpath(backing, resolved) == nullptr || stat(resolved, &named) != 0 ||
        named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
        return -1;
    }
    backing_mount mount;
    mount.path = resolved;
    if (bv_mount_table_read(find_backing_mount, &mount) != 0 || !mount.found) {
        return -1;  // not the root of a volume
    }
    // The directory holding the mount keeps everyone else away from the
    // guest volume but through the guard.
    std::string holder = mount.path.substr(0, mount.path.rfind('/'));
    struct stat private_dir {};
    if (holder.empty() || lstat(holder.c_str(), &private_dir) != 0 ||
        !S_ISDIR(private_dir.st_mode) || private_dir.st_uid != geteuid() ||
        (private_dir.st_mode & 077) != 0) {
        return -1;
    }
    *source = mount.source;
    state.root = root.release();
    return 0;
}

// Checks of the start-up, in order: 0 with the guard's state filled in,
// else -1.
int check_preconditions(const guard_command &command) {
    if (!mount_point_allowed(command.mount_point) || !start_byte_received()) {
        return -1;
    }
    std::string source;
    if (open_backing(command.backing, &source) != 0) {
        return -1;
    }
    guard_state &state = guard();
    uint64_t pid = 0;
    uint64_t start = 0;
    if (!parse_decimal(command.worker_pid, INT32_MAX, &pid) ||
        !parse_decimal(command.worker_start, UINT64_MAX, &start)) {
        return -1;
    }
    xqm_activity_status record{};
    if (guard_worker_record(command.worker_socket, static_cast<int32_t>(pid), start, &record) !=
            0 ||
        record.write_error != 0) {
        return -1;
    }
    if (source != command.native_device) {
        return -1;
    }
    state.activity = command.worker_socket;
    state.worker = record;
    return backing_error() == 0 ? 0 : -1;
}

// Whether the kernel took the volume on: the ready line was printed.
bool g_ready = false;

void print_ready() {
    std::printf("{\"%s\":%lld,\"%s\":\"ready\"%s", BV_EVENT_KEY_VERSION,
                static_cast<long long>(BV_EVENT_VERSION), BV_EVENT_KEY_EVENT, BV_EVENT_LINE_END);
    std::fflush(stdout);
    g_ready = true;
}

// The volume is unmounted and the loop over; the activity server still
// answers. A healthy backing gets its last full flush.
void final_flush() {
    if (guard().failed == 0) {
        (void)complete(0);
    }
}

void print_unmounted(int error) {
    std::printf("%s,\"%s\":%d%s", bv_event_envelope(bv_event_kind::unmounted), BV_EVENT_KEY_ERROR,
                error, BV_EVENT_LINE_END);
    std::fflush(stdout);
    // A pipe cannot be synchronised; the service's guard.json can.
    (void)xqm_platform_sync(STDOUT_FILENO);
}

}  // namespace

int main(int argc, char **argv) {
    umask(077);
    std::signal(SIGPIPE, SIG_IGN);
    // Decrypted data passes through: no core file, no reading of this
    // process's memory by other processes of the user.
    if (bv_protect_secret_process() != 0) {
        return kUsageStatus;
    }
    if (argc != kArgumentCount + 1) {
        return kUsageStatus;
    }
    const guard_command command{argv[1], argv[2], argv[3], argv[4],
                                argv[5], argv[6], argv[7], argv[8]};
    if (check_preconditions(command) != 0) {
        return kUsageStatus;
    }

    // This platform's mounts carry no volume name, so VOLUME_NAME reaches no
    // option: the mount is named by its source, after the mount point.
    const bv_fuse_volume volume{command.mount_point, command.guard_socket, "", "brimvale-guard",
                                false};
    int status = bv_fuse_serve(guard_operations({print_ready, final_flush}), volume);
    guard_state &state = guard();
    close(state.root);
    state.root = -1;
    if (!g_ready) {
        return kUsageStatus;  // nothing was served and nothing printed
    }
    print_unmounted(state.failed != 0 ? state.failed : status != 0 ? XQM_EIO : 0);
    return state.failed != 0 || status != 0 ? 1 : 0;
}
