// Child processes: an explicit argument vector, an environment that replaces
// the inherited one, a fixed working directory, close-on-exec descriptors and
// an exit that can be waited for and signalled through a process descriptor.
//
// Every function returns 0 or a negative project error code (platform/errors.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

// The environment of the system's children: "PATH=/usr/bin:/bin:/usr/sbin:/sbin"
// and "LANG=C.UTF-8" (standing in for en_US.UTF-8, which Debian often lacks),
// terminated by a null pointer.
extern const char *const bv_child_environment[];

// A started child. `pidfd` refers to this very process until it is released,
// so a signal sent through it can never reach a later process that reuses the
// pid.
struct bv_child {
    pid_t pid = 0;
    int pidfd = -1;
};

// How a reaped child ended.
struct bv_child_exit {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int status = 0;       // the exit status when `exited`
    int signal = 0;       // the signal that ended it otherwise
};

struct bv_spawn_request {
    const char *program = nullptr;      // path of the executable, not searched in PATH
    const char *const *argv = nullptr;  // null-terminated, argv[0] included
    const char *const *envp = nullptr;  // null-terminated; nothing is inherited
    const char *directory = nullptr;    // working directory, or null to keep the caller's
    int stdin_fd = -1;                  // -1: the null device
    int stdout_fd = -1;                 // -1: the null device
    int stderr_fd = -1;                 // -1: the null device
};

// A pipe whose two ends are close-on-exec (pipe2 O_CLOEXEC).
int bv_pipe(int fds[2]) noexcept;

// Starts the program (posix_spawn). The child gets the three descriptors as its
// standard streams and no other descriptor of the caller, default signal
// dispositions and an empty signal mask. The failure of the exec itself (a
// missing program, no permission, a bad format) is this call's failure.
int bv_spawn(const bv_spawn_request *request, bv_child *child) noexcept;

// Sends `signal` to the child through its process descriptor; a child that has
// already exited but is not reaped yet still accepts it (and ignores it).
int bv_child_signal(const bv_child *child, int signal) noexcept;

// Waits until the child has exited (poll on its process descriptor) and reaps
// it. `timeout_ms` < 0 waits without limit; when the time passes first the
// answer is -XQM_ETIMEDOUT and the child is left as it was. A child that has
// ended while a tracer (a debugger) still holds its exit cannot be reaped
// until the tracer lets go: that counts as not ended yet, so a wait of 0 never
// blocks.
int bv_child_wait(bv_child *child, int timeout_ms, bv_child_exit *exit) noexcept;

// Closes the process descriptor. An unreaped child stays a zombie: release only
// after bv_child_wait, or when the process is handed to someone else.
void bv_child_release(bv_child *child) noexcept;

// For a child that must not outlive the program that started it: asks the
// kernel to send `signal` when the parent ends (PR_SET_PDEATHSIG), then checks
// that the parent is still the one the process started under, since a parent
// that ended before the request would never signal. -XQM_ESRCH when it has
// already gone: the caller ends as if `signal` had arrived.
int bv_end_with_parent(int signal) noexcept;

// Reads up to `length` bytes (EINTR retried): the count, 0 at end of input.
ssize_t bv_fd_read(int descriptor, void *buffer, size_t length) noexcept;

// Writes all bytes to a pipe or socket (EINTR retried). A reader that has gone
// away is -XQM_EPIPE and never raises SIGPIPE, whatever the process's
// disposition of that signal.
int bv_fd_write_all(int descriptor, const void *buffer, size_t length) noexcept;

// Closes a descriptor (no retry on EINTR: Linux has released it already).
int bv_fd_close(int descriptor) noexcept;
