// The shared program entry of the filesystem processes: it checks its
// command line, watches the worker that started it (and fails the volume
// when it ends), opens the bridge (or a raw image, or a guest's image), runs
// the layer's hooks and hands the final status back.
#include "fsruntime/filesystem_main.h"

#include "fsruntime/activity_server.h"
#include "fsruntime/raw_device.h"
#include "fsruntime/serving.h"
#include "platform/errors.h"
#include "platform/fuse_mount_point.h"
#include "platform/hardening.h"
#include "platform/process_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The whole argument as a decimal pid, or -1.
long parse_pid(const char *text) {
    if (*text < '0' || *text > '9') {
        return -1;
    }
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return errno != 0 || *end != '\0' ? -1 : value;
}

void report(const char *program, const char *what, int code) {
    // -37 is this system's "needs repair", whatever its usual text says.
    const char *reason = code == -XQM_EALREADY
                             ? "the volume needs repair; check it with its filesystem's checker"
                             : bv_strerror(code);
    std::fprintf(stderr, "%s: %s: %s\n", program, what, reason);
}

// How often a volume whose storage is lost is tried again for its unmount
// while programs still hold it: soon at first, then at most this often.
constexpr auto kFirstUnmountPause = std::chrono::milliseconds(100);
constexpr auto kLongestUnmountPause = std::chrono::seconds(2);

// Waits for the worker's exit. The storage is lost with it: from then on
// every request is answered with EIO and the activity record carries the
// failure (unless an earlier one), and the volume stays mounted for as long
// as a program holds anything of it, so that programs see I/O errors rather
// than a volume gone from under them (a descriptor that answers "not
// connected", a path that no longer exists, or a file created in the bare
// mount point). Once nothing holds it, it is unmounted and this process
// asked to stop, which ends the FUSE loop through its signal handling.
void watch_parent(int watch_fd, const char *mount_point) {
    (void)bv_process_watch_wait(watch_fd);
    bv_fuse_storage_lost();
    bv_activity_fail(XQM_EIO);
    std::chrono::milliseconds pause = kFirstUnmountPause;
    while (bv_fuse_unmount_unused(mount_point) == -XQM_EBUSY) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(2 * pause, kLongestUnmountPause);
    }
    // The request waits for the FUSE loop's handlers: libfuse 2 sets them
    // only after the mount, and a worker lost in between would otherwise
    // meet the default action and kill this process before its finish.
    // Once set, the handlers only ever give way to ignoring the signal.
    struct sigaction current {};
    while (sigaction(SIGTERM, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::this_thread::sleep_for(kFirstUnmountPause);
    }
    kill(getpid(), SIGTERM);
}

// Starts the parent watch with the stop signals blocked in its thread, so that
// they reach the thread that runs the FUSE loop.
bool start_parent_watch(int watch_fd, const char *mount_point) {
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    bool started = true;
    try {
        std::thread(watch_parent, watch_fd, mount_point).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// Device mode up to the ready message: the parent check and watch, the
// bridge and the layer's prepare. 0 when the worker answered the ready.
int open_device_mode(const char *program, const char *mount_point, const char *pid_text,
                     const bv_filesystem_layer *layer, bv_device *device, bv_socket *socket) {
    long pid = parse_pid(pid_text);
    if (pid < 2 || pid != static_cast<long>(getppid())) {
        std::fprintf(stderr, "%s: the worker pid is not this process's parent\n", program);
        return -XQM_EINVAL;
    }
    int watch_fd = bv_process_watch_open(static_cast<int>(pid));
    if (watch_fd < 0) {
        report(program, "cannot watch the worker", watch_fd);
        return watch_fd;
    }
    // The worker may have exited before the watch existed.
    if (getppid() != static_cast<pid_t>(pid)) {
        std::fprintf(stderr, "%s: the worker has exited\n", program);
        return -XQM_ESRCH;
    }
    constexpr bv_bridge_ends bridge = kFilesystemBridgeDescriptors;
    if (fcntl(bridge.receive, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(bridge.send, F_SETFD, FD_CLOEXEC) != 0) {
        report(program, "the bridge descriptors", -bv_last_error());
        return -XQM_EBADF;
    }
    if (!start_parent_watch(watch_fd, mount_point)) {
        std::fprintf(stderr, "%s: cannot start the parent watch\n", program);
        return -XQM_EAGAIN;
    }
    int status = bv_socket_open(device, socket, bridge);
    if (status == 0) {
        status = layer->prepare(device);
    }
    // The worker hears about every failure, a failed bridge included, so it
    // never waits for a ready that does not come.
    int ready = bv_socket_ready(socket, status);
    if (status != 0) {
        report(program, "the volume cannot be served", status);
        return status;
    }
    if (ready != 0) {
        report(program, "the worker refused the volume", ready);
        return ready;
    }
    return 0;
}

// Raw and guest modes: an image file as the device, and the layer's
// preparation of it. 0, or 1 once the reason is reported.
int open_image_mode(const char *program, const char *image, bool writable,
                    const bv_filesystem_layer *layer, bv_device *device, bv_raw_state *raw) {
    int status = bv_raw_open(device, raw, image, writable ? 1 : 0);
    if (status != 0) {
        report(program, "cannot open the image", status);
        return 1;
    }
    status = layer->prepare(device);
    if (status != 0) {
        report(program, "the volume cannot be served", status);
        (void)device->finish(device->context, status);
        return 1;
    }
    return 0;
}

// Guest mode: the image opened read-only (a shared lock, so writers stay
// out while it is served), its volume mounted at an existing directory, and
// nothing ever written; the activity record served on `activity_socket`
// unless it is null. The caller's process exits once the volume is mounted;
// a failure before then is reported on standard error.
int serve_guest(const char *program, const char *image, const char *directory,
                const char *activity_socket, const bv_filesystem_layer *layer) {
    // libfuse keeps the mount point as given, and the detached process leaves
    // its working directory.
    char mount_point[PATH_MAX];
    if (realpath(directory, mount_point) == nullptr) {
        report(program, "cannot find the mount point", -bv_last_error());
        return 1;
    }
    bv_device device{};
    bv_raw_state raw{-1, 0};
    if (open_image_mode(program, image, false, layer, &device, &raw) != 0) {
        return 1;
    }
    int served = layer->serve_guest(mount_point, activity_socket);
    bv_ignore_stop_signals();
    (void)layer->finish();
    (void)device.finish(device.context, 0);
    if (served != 0) {
        // Seen only when the volume never mounted: a detached process has
        // no standard error.
        std::fprintf(stderr, "%s: the volume cannot be mounted at %s\n", program, mount_point);
        return 1;
    }
    return 0;
}

}  // namespace

int xqm_fskit_rmdir_result(int result) noexcept {
    return result == -XQM_ENOTEMPTY ? -XQM_EEXIST : result;
}

int bv_filesystem_main(int argc, char **argv, const bv_filesystem_layer *layer) {
    const char *program = argc > 0 ? argv[0] : "filesystem";
    // The caches hold decrypted metadata and file data: no core file, and no
    // other process of the user may read this one's memory.
    if (bv_protect_secret_process() != 0) {
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    const bool guests = layer->serve_guest != nullptr;
    if (guests && (argc == 4 || argc == 5) && std::strcmp(argv[1], "guest") == 0) {
        // The detached process serves from "/": the socket is named whole.
        if (argc == 5 && argv[4][0] != '/') {
            std::fprintf(stderr, "%s: the activity socket must be an absolute path\n", program);
            return 2;
        }
        return serve_guest(program, argv[2], argv[3], argc == 5 ? argv[4] : nullptr, layer);
    }
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: %s device MOUNTPOINT ACTIVITY_SOCKET MOUNT_OPTIONS WORKER_PID\n"
                     "       %s raw IMAGE MOUNTPOINT ACTIVITY_SOCKET MOUNT_OPTIONS\n",
                     program, program);
        if (guests) {
            std::fprintf(stderr, "       %s guest IMAGE MOUNTPOINT [ACTIVITY_SOCKET]\n", program);
        }
        return 2;
    }
    bool device_mode = std::strcmp(argv[1], "device") == 0;
    if (!device_mode && std::strcmp(argv[1], "raw") != 0) {
        std::fprintf(stderr, "%s: the mode must be %s\n", program,
                     guests ? "\"device\", \"raw\" or \"guest\"" : "\"device\" or \"raw\"");
        return 2;
    }

    bv_device device{};
    bv_socket socket{};
    bv_raw_state raw{-1, 0};
    char **serve_arguments = nullptr;
    if (device_mode) {
        if (open_device_mode(program, argv[2], argv[5], layer, &device, &socket) != 0) {
            return 1;
        }
        serve_arguments = argv + 2;
    } else {
        if (open_image_mode(program, argv[2], true, layer, &device, &raw) != 0) {
            return 1;
        }
        serve_arguments = argv + 3;
    }

    int served = layer->serve(serve_arguments[0], serve_arguments[1], serve_arguments[2]);
    // Serving is over: a late stop request (the worker's exit seen by the
    // watch) must not cut the final flush short.
    bv_ignore_stop_signals();
    int write_error = layer->finish();
    int final_status = write_error != 0 ? -write_error : served != 0 ? -XQM_EIO : 0;
    int result = device.finish(device.context, final_status);
    if (result != 0) {
        report(program, "the volume did not finish cleanly", result);
    }
    return result == 0 ? 0 : 1;
}
