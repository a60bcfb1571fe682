// One FUSE mount served on the calling thread: options, mount point, signal
// handling, the loop and the clean-up in reverse order.
#include "fsruntime/fuse_session.h"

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

// The loop ends with the number of the signal that stopped it; these are
// the ordinary ways to end serving.
int loop_status(int result) {
    switch (result) {
        case 0:
        case SIGHUP:
        case SIGINT:
        case SIGTERM:
            return 0;
        default:
            return result;
    }
}

}  // namespace

int bv_fuse_mount_options(const bv_fuse_volume &volume, std::string *out) {
    std::string source = bv_fuse_source_name(volume.mount_point);
    // libfuse splits options at commas; a name holding one would smuggle in
    // options of its own.
    if (std::strchr(volume.volume_name, ',') != nullptr || source.find(',') != std::string::npos ||
        source.find('\\') != std::string::npos || std::strchr(volume.subtype, ',') != nullptr) {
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

int bv_fuse_serve(const fuse_operations *operations, const bv_fuse_volume &volume) {
    std::string options;
    if (bv_fuse_mount_options(volume, &options) != 0) {
        return 1;
    }
    if (with_stop_signals_blocked([&] { return xqm_activity_start(volume.activity_socket); }) !=
        0) {
        return 1;
    }
    char program[] = "brimvale-filesystem";
    char option_flag[] = "-o";
    char *argv[] = {program, option_flag, options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    int result = -XQM_EIO;
    fuse *instance = fuse_new(&args, operations, sizeof *operations, nullptr);
    if (instance != nullptr) {
        fuse_session *session = fuse_get_session(instance);
        if (fuse_set_signal_handlers(session) == 0) {
            if (bv_mount_point_create(volume.mount_point) == 0) {
                if (fuse_mount(instance, volume.mount_point) == 0) {
                    result = loop_status(fuse_loop(instance));
                    fuse_unmount(instance);
                }
                (void)bv_mount_point_remove(volume.mount_point);
            }
            fuse_remove_signal_handlers(session);
        }
        fuse_destroy(instance);
    }
    fuse_opt_free_args(&args);
    (void)xqm_activity_stop(volume.activity_socket);
    return result;
}
