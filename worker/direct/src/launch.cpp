// The worker's filesystem process: the check of its mount destination, its
// start with the bridge on descriptors 3 and 4, the two serving phases, the stop
// signals it is sent on the worker's behalf, and the teardown that reaps it
// and closes the container, keeping the write-session marks after any end
// that was not clean.
#include "direct_worker.h"

#include "platform/errors.h"
#include "platform/executable.h"
#include "platform/spawn_fds.h"
#include "platform/unique_fd.h"
#include "runtime/runtime.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

constexpr size_t kExecutableMax = 1023;
constexpr const char *kFilesystemSuffix = "-filesystem";

// Records the stop signal and passes it on once the filesystem process
// exists; the worker itself keeps serving until the finish.
void forward_signal(int signal_number) {
    int saved = errno;
    g_worker.fs_signal = signal_number;
    pid_t child = g_worker.fs_child;
    if (child > 0) {
        kill(child, signal_number);
    }
    errno = saved;
}

int install_forwarding() {
    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        if (sigaction(signal_number, &action, nullptr) != 0) {
            return -bv_last_error();
        }
    }
    return 0;
}

}  // namespace

int bv_mount_prepare(const char *mount_point, const char *activity_socket,
                     const char *mount_options) {
    if (int rc = install_forwarding(); rc != 0) {
        return rc;
    }
    char executable[kExecutableMax + 1];
    ssize_t length = xqm_platform_executable(executable, sizeof executable);
    if (length < 0 ||
        static_cast<size_t>(length) + std::strlen(kFilesystemSuffix) > kExecutableMax) {
        return -XQM_ENAMETOOLONG;
    }
    std::strcat(executable, kFilesystemSuffix);

    bv_bridge_ends worker_ends;
    bv_bridge_ends filesystem_ends;
    if (int rc = bv_bridge_connect(&worker_ends, &filesystem_ends); rc != 0) {
        return rc;
    }
    bv_unique_fd worker_receive(worker_ends.receive);
    bv_unique_fd worker_send(worker_ends.send);
    bv_unique_fd filesystem_receive(filesystem_ends.receive);
    bv_unique_fd filesystem_send(filesystem_ends.send);
    bv_unique_fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) {
        return -bv_last_error();
    }
    std::string worker_pid = std::to_string(getpid());
    // The mount options go on as the service wrote them: the worker reads
    // none of their fields.
    const char *const argv[] = {executable,    "device",           mount_point, activity_socket,
                                mount_options, worker_pid.c_str(), nullptr};
    const char *const envp[] = {"LANG=C", nullptr};
    // 0 and 1 on the null device, the worker's own standard error, the bridge
    // as 3 and 4; the spawn closes every other descriptor.
    static_assert(kFilesystemBridgeDescriptors.send == 3 &&
                  kFilesystemBridgeDescriptors.receive == 4);
    const int descriptors[] = {null_device.get(), null_device.get(), STDERR_FILENO,
                               filesystem_send.get(), filesystem_receive.get()};
    pid_t child = -1;
    int spawned = bv_spawn_with_descriptors(executable, argv, envp, descriptors, 5, &child);
    // Closed at once: a filesystem process that ends must leave the worker
    // reading the end of the file, not waiting on its own copy.
    filesystem_send.reset();
    filesystem_receive.reset();
    null_device.reset();
    if (spawned != 0) {
        return spawned;
    }
    g_worker.fs_child = child;
    // A stop request that came before the process existed is not lost.
    if (g_worker.fs_signal != 0) {
        kill(child, g_worker.fs_signal);
    }

    g_worker.fs_bridge = {worker_receive.release(), worker_send.release()};
    int status = 0;
    int served =
        bv_device_serve(&g_worker.fs_device, g_worker.fs_bridge, &status, BV_PHASE_UNTIL_READY);
    if (served == 1) {
        return status;
    }
    return served < 0 ? served : -XQM_EPROTO;
}

int bv_mount_serve() {
    uint8_t answer[kBridgeReplySize] = {};
    int rc = bv_transfer(g_worker.fs_bridge.send, 1, answer, sizeof answer);
    if (rc != 0) {
        g_worker.fs_result = rc;
        return 1;
    }
    int status = 0;
    int served =
        bv_device_serve(&g_worker.fs_device, g_worker.fs_bridge, &status, BV_PHASE_AFTER_READY);
    if (served != 0) {
        g_worker.fs_result = served < 0 ? served : -XQM_EPROTO;
        return 1;
    }
    if (status != 0) {
        g_worker.fs_result = status;
        return 1;
    }
    return g_worker.fs_result != 0 ? 1 : 0;
}

bool bv_mount_teardown(bool writes, bool serve_failed) {
    bv_worker_state &state = g_worker;
    bv_bridge_close(&state.fs_bridge);
    bool unclean = false;
    pid_t child = state.fs_child;
    if (child > 0) {
        state.fs_child = -1;
        if (!state.finished) {
            kill(child, SIGTERM);
        }
        int status = 0;
        pid_t waited;
        do {
            waited = waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
        bool could_be_unclean = state.finished || state.prepared || (writes && serve_failed);
        bool exited_cleanly = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        unclean = could_be_unclean && (serve_failed || !exited_cleanly);
    }

    if (state.backing_built && !state.finished) {
        // The filesystem process never finished the device: this is the
        // finish, with every mark kept unless the session ended cleanly.
        int status = state.fs_result != 0 ? state.fs_result : state.prepared ? -XQM_EIO : 0;
        (void)bv_storage_finish(&state, status);
    } else if (!state.finished && state.container != nullptr) {
        // The run failed before the device was built.
        int closed = xqm_close(state.container);
        state.container = nullptr;
        xqm_clear_system_key();
        if (closed != 0) {
            state.fs_result = closed;
        }
    }
    (void)bv_storage_end_write(false);
    return unclean;
}
