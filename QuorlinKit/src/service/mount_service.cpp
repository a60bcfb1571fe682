// The mount service's life: start-up checks, the service lock, the pid file,
// the control socket, the poll loop with its 3-second maintenance, and the
// reaping of the children it starts.
#include "quorlin/service/mount_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "kit_files.h"
#include "kit_system.h"
#include "platform/user_dirs.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/worker_job.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"
#include "service_internal.h"

namespace quorlin {

namespace service {

Uuid randomUuid() {
    std::array<std::uint8_t, 16> bytes{};
    // Without this check a failed draw could pass on the zeroed bytes as an identifier, and
    // identifiers must differ.
    if (!detail::secureRandom(bytes)) {
        throw EngineFailure("service", "Cannot draw a random identifier.");
    }
    // Sets the version 4 and variant bits of a random UUID and leaves the other 122 bits random:
    // 0xFF becomes 0x4F here and 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string join(const std::string &directory, const std::string &name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Purely textual: "/a/b" gives "/a", while "/a" and a name without a slash both give "/". A
// trailing slash counts as a separator, so "/a/b/" gives "/a/b".
std::string parentDirectory(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace service

bv_child spawnServiceChild(const std::string &program, const std::vector<std::string> &arguments,
                           int input, int output, int error) {
    // The array only borrows the strings' characters, so program and arguments must stay unchanged
    // until bv_spawn returns. The closing null pointer marks its end.
    std::vector<const char *> argv{program.c_str()};
    for (const std::string &argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    bv_spawn_request spawn;
    spawn.program = program.c_str();
    spawn.argv = argv.data();
    spawn.envp = bv_child_environment;
    spawn.directory = "/";
    spawn.stdin_fd = input;
    spawn.stdout_fd = output;
    spawn.stderr_fd = error;
    bv_child child{};
    if (const int rc = bv_spawn(&spawn, &child); rc != 0) {
        throw ProcessStartError(program, -rc);
    }
    return child;
}

namespace {

EngineFailure serviceFailure(const char *message) {
    return EngineFailure("service", message);
}

// An absolute path without "." and ".." components or repeated slashes.
std::string standardized(const std::string &path) {
    std::string absolute = path;
    // An empty path counts as relative and so stands for the working directory.
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            throw detail::fileFailure("find", "the working directory", errno);
        }
        absolute = service::join(cwd, path);
    }
    return detail::normalizedAbsolute(absolute);
}

// The standardized path with symbolic links resolved as far as it exists:
// the longest existing prefix resolved, the rest appended as given.
std::string resolved(const std::string &path) {
    // Moves one component at a time from head to tail until realpath succeeds. With "/a/b/c",
    // where only "/a" exists and links to "/x", tail grows to "c", then "b/c", and the result is
    // "/x/b/c".
    std::string head = standardized(path);
    std::string tail;
    for (;;) {
        char buffer[PATH_MAX];
        if (realpath(head.c_str(), buffer) != nullptr) {
            return tail.empty() ? std::string(buffer) : service::join(buffer, tail);
        }
        // Even the root could not be resolved, so there is nothing left to strip; the path is
        // returned with its links unresolved.
        if (head == "/") {
            return standardized(path);
        }
        const auto slash = head.rfind('/');
        const std::string last = head.substr(slash + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

}  // namespace

MountService::MountService(const std::string &directory, MountServiceOptions options)
    : clock_(std::move(options.clock)),
      uptime_(std::move(options.uptime)),
      directory_(resolved(directory)),
      worker_(
          service::join(options.programs.empty() ? detail::executableDirectory() : options.programs,
                        mountBackend(MountBackendKind::diskImage).worker)),
      directRoad_(std::make_unique<DirectRoad>(*this)),
      diskImageRoad_(std::make_unique<DiskImageRoad>(*this)),
      writableImageRoad_(std::make_unique<WritableImageRoad>(*this)) {}

MountService::~MountService() = default;

std::string MountService::programsFolder() const {
    return service::parentDirectory(worker_);
}

// A clock given in the options replaces the system's continuous clock, so times taken here are
// comparable only with others from the same source.
double MountService::now() const {
    return clock_ ? clock_() : xqm_continuous_seconds();
}

void MountService::run() {
    // Set before anything is created, so that the directories, files and socket made below give no
    // access to group or others.
    umask(077);

    char root[1024];
    if (xqm_mount_root(root, sizeof root) != 0) {
        // Run in the foreground, the service says which folder is at fault.
        char temp[1024];
        char problem[1024];
        // This second check only looks for a more precise message. If it succeeds or names no
        // problem, the general error below is thrown.
        if (bv_user_temp_dir_checked(temp, sizeof temp, problem, sizeof problem) != 0 &&
            problem[0] != '\0') {
            throw EngineFailure("service", std::string("Cannot prepare the private mount "
                                                       "directory. ") +
                                               problem);
        }
        throw serviceFailure("Cannot prepare the private mount directory.");
    }
    mountRoot_ = root;

    // Keyring access never shows a prompt here: the credential store of
    // this platform has no interactive mode to turn off.

    privateDirectory(service::parentDirectory(directory_));
    privateDirectory(directory_);

    // O_CLOEXEC matters for the lock itself: flock belongs to the open file description, so a
    // child that inherited the descriptor would keep the directory locked after the service ended.
    // O_NOFOLLOW refuses a symbolic link in place of the file.
    detail::UniqueFd lock(open(service::join(directory_, "service.lock").c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        throw serviceFailure("Cannot open the service lock.");
    }
    // The lock must be held before the pid file and the socket are touched, since both would
    // otherwise be taken from an instance that is still serving. LOCK_NB makes a second instance
    // return at once instead of waiting.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        // Another instance serves this directory.
        return;
    }

    // A pid can be reused after its process ends; together with the start time it identifies this
    // one process.
    const std::uint64_t start = xqm_process_start(getpid());
    if (start == 0) {
        throw serviceFailure("Cannot identify the mount service process.");
    }
    MountServiceInfo info;
    info.instance = service::randomUuid();
    info.pid = getpid();
    info.start = start;
    info.path = service::join(service::parentDirectory(worker_), "quorlin-service");
    info.build = ServiceBuild::fingerprint(info.path);
    info.canRestart = false;
    serviceInfo_ = info;

    const std::string pid = std::to_string(getpid()) + "\n";
    detail::writeAtomically(
        service::join(directory_, "service.pid"),
        std::span(reinterpret_cast<const std::uint8_t *>(pid.data()), pid.size()));

    const std::string socketPath =
        RuntimeProtection::socketPath(service::join(directory_, "control.sock"));
    struct stat existing {};
    // lstat looks at the entry itself, so a symbolic link fails the socket test instead of being
    // followed. Only a socket owned by this user is removed; it can be left over from an earlier
    // run, and binding to an existing path would fail.
    if (lstat(socketPath.c_str(), &existing) == 0) {
        if (existing.st_uid != geteuid() || !S_ISSOCK(existing.st_mode)) {
            throw serviceFailure("The service socket path is occupied.");
        }
        if (unlink(socketPath.c_str()) != 0) {
            throw serviceFailure("Cannot replace the stale service socket.");
        }
    }

    // Runs before the listener exists, so no client can connect until load has returned.
    load();

    detail::UniqueFd listener(xqm_socket_listen(socketPath.c_str()));
    if (!listener) {
        throw serviceFailure("Cannot listen on the private service socket.");
    }
    // Only the number is shared; listener keeps ownership and closes the descriptor.
    controlSocket_ = listener.get();

    for (;;) {
        pollfd ready{controlSocket_, POLLIN, 0};
        const int polled = poll(&ready, 1, kPollMilliseconds);
        // Full maintenance needs a whole poll interval without a connection. After a served
        // connection only the reaping and the idle check at the end of the loop run.
        if (polled == 0) {
            maintenance();
            continue;
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other poll error ends the service through the same clean-up as a requested stop.
            break;
        }
        detail::UniqueFd connection(xqm_socket_accept(controlSocket_));
        if (!connection) {
            continue;
        }
        handle(connection.get());
        // Closes the service's end now, so the client does not wait for its end of file while
        // children are reaped.
        connection.reset();
        if (stopping_) {
            break;
        }
        reapChildren();
        checkIdle();
    }

    // Cleared before the listener closes, so the member never holds a number that the system may
    // already have given to another file.
    controlSocket_ = -1;
    listener.reset();
    // Removed while the lock is still held. Once it is released, a new instance may bind the same
    // path, and this call would then delete its socket.
    unlink(socketPath.c_str());
    // "service.lock" and "service.pid" stay; closing the lock releases it.
    lock.reset();
}

void MountService::maintenance() {
    reapChildren();
    reconcile();
    checkIdle();
    syncFinderVolumes();
}

// running() is called for its side effect of collecting a child that has ended, so its result is
// ignored. The entries stay in both maps.
void MountService::reapChildren() {
    for (const auto &[id, child] : children_) {
        child->running();
    }
    for (const auto &[id, guard] : guards_) {
        guard->running();
    }
}

}  // namespace quorlin
