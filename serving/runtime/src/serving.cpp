// The frame around one FUSE mount: options, activity server and mount point
// (a guest's caller owns its mount point, and nobody asks it for activity).
#include "fsruntime/serving.h"

#include "fsruntime/activity_server.h"
#include "platform/errors.h"
#include "platform/fuse_mount_point.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace {

// Runs `start` with the stop signals blocked, so that a thread it creates
// never takes the SIGTERM meant to end the FUSE loop on this thread.
template <typename Start>
int with_stop_signals_blocked(Start start) {
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    int result = start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

}  // namespace

int bv_fuse_mount_options(const bv_fuse_volume &volume, std::string *out) {
    std::string source = bv_fuse_source_name(volume.mount_point);
    // libfuse splits options at commas; a name holding one would smuggle in
    // options of its own. The volume name reaches no option (Linux has no
    // volume-name option), so any name the user chose mounts.
    if (source.find(',') != std::string::npos || source.find('\\') != std::string::npos ||
        std::strchr(volume.subtype, ',') != nullptr) {
        return -1;
    }
    std::string options = volume.read_only ? "ro," : "";
    options +=
        "default_permissions,nosuid,nodev,noexec,fsname=" + source + ",subtype=" + volume.subtype;
    if (options.size() > 511) {
        return -1;
    }
    *out = std::move(options);
    return 0;
}

int bv_serve_volume(const bv_fuse_volume &volume,
                    const std::function<int(const std::string &options)> &mount_and_serve) {
    std::string options;
    if (bv_fuse_mount_options(volume, &options) != 0) {
        return 1;
    }
    if (volume.guest) {
        return mount_and_serve(options);
    }
    if (with_stop_signals_blocked([&] { return xqm_activity_start(volume.activity_socket); }) !=
        0) {
        return 1;
    }
    int result = -XQM_EIO;
    if (bv_mount_point_create(volume.mount_point) == 0) {
        result = mount_and_serve(options);
        (void)bv_mount_point_remove(volume.mount_point);
    }
    (void)xqm_activity_stop(volume.activity_socket);
    return result;
}

int bv_fuse_reply(int result) noexcept {
    return result >= 0 ? result : -bv_error_to_errno(-result);
}
