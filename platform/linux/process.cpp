// posix_spawn with a fixed environment and working directory, PR_SET_PDEATHSIG, pidfd_open
// and poll, standing in for the macOS process launch and kqueue exit events.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open and pidfd_send_signal without C linkage
// guards for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"

const char *const bv_child_environment[] = {
    "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
    "LANG=C.UTF-8",
    nullptr,
};

namespace {

// Owns the spawn attribute and file-action objects for one call.
class SpawnSetup {
  public:
    SpawnSetup() {
        actionsReady_ = posix_spawn_file_actions_init(&actions_) == 0;
        attrReady_ = posix_spawnattr_init(&attr_) == 0;
    }
    ~SpawnSetup() {
        if (actionsReady_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
        if (attrReady_) {
            posix_spawnattr_destroy(&attr_);
        }
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    bool ready() const { return actionsReady_ && attrReady_; }
    posix_spawn_file_actions_t *actions() { return &actions_; }
    posix_spawnattr_t *attr() { return &attr_; }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actionsReady_ = false;
    bool attrReady_ = false;
};

// A caller's descriptor that might itself be 0, 1 or 2 is first moved above
// them, so that wiring one standard stream cannot overwrite the source of the
// next.
class StreamSource {
  public:
    explicit StreamSource(int fd) : fd_(fd) {
        if (fd >= 0 && fd <= 2) {
            fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            owned_ = fd_ >= 0;
        }
    }
    ~StreamSource() {
        if (owned_) {
            close(fd_);
        }
    }
    StreamSource(const StreamSource &) = delete;
    StreamSource &operator=(const StreamSource &) = delete;

    bool failed(int original) const { return original >= 0 && fd_ < 0; }
    int fd() const { return fd_; }

  private:
    int fd_;
    bool owned_ = false;
};

int wireStream(posix_spawn_file_actions_t *actions, int source, int target) {
    if (source < 0) {
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_RDWR, 0);
    }
    // dup2 leaves the new standard stream without close-on-exec.
    return posix_spawn_file_actions_adddup2(actions, source, target);
}

// How often a wait looks again at a child whose exit a tracer still holds.
constexpr int kHeldExitRetryMs = 10;

std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int bv_end_with_parent(int signal) noexcept {
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, signal, 0, 0, 0) != 0) {
        return -bv_last_error();
    }
    return getppid() == parent ? 0 : -XQM_ESRCH;
}

int bv_pipe(int fds[2]) noexcept {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -bv_last_error();
    }
    return 0;
}

int bv_spawn(const bv_spawn_request *request, bv_child *child) noexcept {
    if (request == nullptr || child == nullptr || request->program == nullptr ||
        request->argv == nullptr || request->envp == nullptr) {
        return -XQM_EINVAL;
    }
    child->pid = 0;
    child->pidfd = -1;

    StreamSource in(request->stdin_fd);
    StreamSource out(request->stdout_fd);
    StreamSource err(request->stderr_fd);
    if (in.failed(request->stdin_fd) || out.failed(request->stdout_fd) ||
        err.failed(request->stderr_fd)) {
        return -bv_last_error();
    }

    SpawnSetup setup;
    if (!setup.ready()) {
        return -XQM_ENOMEM;
    }
    int rc = wireStream(setup.actions(), in.fd(), 0);
    if (rc == 0) {
        rc = wireStream(setup.actions(), out.fd(), 1);
    }
    if (rc == 0) {
        rc = wireStream(setup.actions(), err.fd(), 2);
    }
    if (rc == 0 && request->directory != nullptr) {
        rc = posix_spawn_file_actions_addchdir_np(setup.actions(), request->directory);
    }
    // Every descriptor is close-on-exec already; this also covers descriptors
    // that a library of the caller opened without the flag.
    if (rc == 0) {
        rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) {
        // An ignored SIGPIPE or a blocked SIGTERM of the caller must not
        // carry over into the child.
        rc = posix_spawnattr_setsigdefault(setup.attr(), &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(setup.attr(), &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    if (rc != 0) {
        return -bv_error_from_errno(rc);
    }

    pid_t pid = 0;
    rc = posix_spawn(&pid, request->program, setup.actions(), setup.attr(),
                     const_cast<char *const *>(request->argv),
                     const_cast<char *const *>(request->envp));
    if (rc != 0) {
        return -bv_error_from_errno(rc);
    }
    // The child cannot be reaped by anyone else before we wait for it, so the
    // pid still names it here.
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int code = bv_last_error();
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -code;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    return 0;
}

int bv_child_signal(const bv_child *child, int signal) noexcept {
    if (child == nullptr || child->pidfd < 0) {
        return -XQM_ESRCH;
    }
    if (pidfd_send_signal(child->pidfd, signal, nullptr, 0) != 0) {
        return -bv_last_error();
    }
    return 0;
}

int bv_child_wait(bv_child *child, int timeout_ms, bv_child_exit *exit) noexcept {
    if (child == nullptr || child->pidfd < 0) {
        return -XQM_ECHILD;
    }
    const std::int64_t deadline = timeout_ms < 0 ? 0 : monotonicMilliseconds() + timeout_ms;
    const auto left = [&] {
        if (timeout_ms < 0) {
            return -1;
        }
        const std::int64_t rest = deadline - monotonicMilliseconds();
        return rest > 0 ? static_cast<int>(rest) : 0;
    };
    siginfo_t info{};
    for (;;) {
        pollfd entry{child->pidfd, POLLIN, 0};
        const int ready = poll(&entry, 1, left());
        if (ready == 0) {
            return -XQM_ETIMEDOUT;
        }
        if (ready < 0) {
            if (errno != EINTR) {
                return -bv_last_error();
            }
            continue;
        }
        info = siginfo_t{};
        if (waitid(P_PIDFD, static_cast<id_t>(child->pidfd), &info, WEXITED | WNOHANG) != 0) {
            if (errno != EINTR) {
                return -bv_last_error();
            }
            continue;
        }
        if (info.si_pid != 0) {
            break;
        }
        // Ended, but a tracer holds the exit until it has seen it: this
        // parent can reap it only then. Look again shortly, within the time
        // given, rather than block on it.
        const int rest = left();
        if (rest == 0) {
            return -XQM_ETIMEDOUT;
        }
        const int pause = rest < 0 || rest > kHeldExitRetryMs ? kHeldExitRetryMs : rest;
        const timespec slice{0, pause * 1000000L};
        nanosleep(&slice, nullptr);
    }
    if (exit != nullptr) {
        exit->exited = info.si_code == CLD_EXITED;
        exit->status = exit->exited ? info.si_status : 0;
        exit->signal = exit->exited ? 0 : info.si_status;
    }
    return 0;
}

void bv_child_release(bv_child *child) noexcept {
    if (child != nullptr && child->pidfd >= 0) {
        close(child->pidfd);
        child->pidfd = -1;
    }
}

ssize_t bv_fd_read(int descriptor, void *buffer, size_t length) noexcept {
    for (;;) {
        const ssize_t n = read(descriptor, buffer, length);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            return -bv_last_error();
        }
    }
}

int bv_fd_write_all(int descriptor, const void *buffer, size_t length) noexcept {
    // SIGPIPE of a write is sent to the writing thread: block it here, and
    // take it back out of the pending set if this write raised it.
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    int result = 0;
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    while (length > 0) {
        const ssize_t n = write(descriptor, bytes, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = -bv_last_error();
            break;
        }
        if (n == 0) {
            result = -XQM_EIO;
            break;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    if (result == -XQM_EPIPE && !alreadyPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

int bv_fd_close(int descriptor) noexcept {
    if (descriptor < 0) {
        return 0;
    }
    if (close(descriptor) != 0 && errno != EINTR) {
        return -bv_last_error();
    }
    return 0;
}
