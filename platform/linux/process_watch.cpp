// Process-exit watches through pidfd_open and poll, standing in for kqueue's
// one-shot process-exit event; signals through the same process descriptor.
#include "platform/process_watch.h"

#include "platform/errors.h"

#include <poll.h>

// glibc 2.36 declares pidfd_open without C linkage guards for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>

int bv_process_watch_open(int pid) noexcept {
    // A process descriptor is always close-on-exec.
    int fd = pidfd_open(pid, 0);
    return fd < 0 ? -bv_last_error() : fd;
}

int bv_process_watch_wait(int watch_fd) noexcept {
    for (;;) {
        pollfd watch{watch_fd, POLLIN, 0};
        int ready = poll(&watch, 1, -1);
        if (ready > 0) {
            return 0;
        }
        if (ready < 0 && errno != EINTR) {
            return -bv_last_error();
        }
    }
}

int bv_process_watch_signal(int watch_fd, int signal) noexcept {
    return pidfd_send_signal(watch_fd, signal, nullptr, 0) == 0 ? 0 : -bv_last_error();
}
