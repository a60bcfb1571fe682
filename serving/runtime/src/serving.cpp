// The frame around one FUSE mount: options, activity server and mount point
// (a guest's caller owns its mount point, and its detached process serves the
// activity record), and the answer to every request once the storage behind
// the volume is lost.
#include "fsruntime/serving.h"

#include "fsruntime/activity_server.h"
#include "platform/errors.h"
#include "platform/fuse_mount_point.h"
#include "xqm/mount_options.h"

#include <linux/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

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

// Adds ",NAME=VALUE"; false for a value that libfuse would split (at a
// comma) or unescape (at a backslash), letting it add options of its own.
bool add_valued(std::string *options, const char *name, std::string_view value) {
    if (value.find(',') != std::string_view::npos || value.find('\\') != std::string_view::npos) {
        return false;
    }
    *options += ',';
    *options += name;
    *options += '=';
    *options += value;
    return true;
}

}  // namespace

int bv_fuse_mount_options(const bv_fuse_volume &volume, std::string *out) {
    bv_mount_options options;
    if (volume.mount_options != nullptr &&
        !bv_mount_options_decode(volume.mount_options, &options)) {
        return -1;
    }
    std::string text = volume.read_only || options.read_only ? "ro," : "";
    text += "default_permissions,nosuid,nodev,noexec";
    // options.volume_name reaches no option: Linux has no volume-name
    // option, so any name the user chose mounts. The mount is named by its
    // source, unique to the mount point.
    if (!add_valued(&text, "fsname", bv_fuse_source_name(volume.mount_point)) ||
        !add_valued(&text, "subtype", volume.subtype) || text.size() > 511) {
        return -1;
    }
    *out = std::move(text);
    return 0;
}

int bv_serve_volume(const bv_fuse_volume &volume,
                    const std::function<int(const std::string &options)> &mount_and_serve) {
    std::string options;
    if (bv_fuse_mount_options(volume, &options) != 0) {
        return 1;
    }
    if (volume.guest) {
        // The socket exists before the volume is mounted; its answers start
        // in the detached process (bv_serve_detached).
        const bool recorded =
            volume.activity_socket != nullptr && bv_activity_listen(volume.activity_socket) == 0;
        const int result = mount_and_serve(options);
        if (recorded) {
            (void)xqm_activity_stop(volume.activity_socket);
        }
        return result;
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

int bv_serve_detached(const bv_fuse_volume &volume, const std::function<int()> &loop) {
    if (volume.activity_socket != nullptr) {
        (void)with_stop_signals_blocked(bv_activity_answer);
    }
    return loop();
}

void bv_ignore_stop_signals() noexcept {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
}

namespace {

std::atomic<bool> &storage_lost() {
    static std::atomic<bool> lost{false};
    return lost;
}

// Requests that still reach the layer once the storage is lost.
bool passes_after_loss(uint32_t opcode) {
    switch (opcode) {
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
        case FUSE_NOTIFY_REPLY:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_INIT:
        case FUSE_DESTROY:
            return true;
        default:
            return false;
    }
}

// Requests that say nothing of a program's use of the volume.
bool unasked(uint32_t opcode) {
    switch (opcode) {
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
        case FUSE_NOTIFY_REPLY:
        case FUSE_INIT:
        case FUSE_DESTROY:
        case FUSE_STATFS:
            return true;
        default:
            return false;
    }
}

}  // namespace

void bv_fuse_request_seen(const void *request, size_t length) noexcept {
    fuse_in_header header{};
    if (length < sizeof header) {
        return;
    }
    std::memcpy(&header, request, sizeof header);
    if (!unasked(header.opcode)) {
        bv_activity_used();
    }
}

void bv_fuse_storage_lost() noexcept {
    storage_lost().store(true, std::memory_order_release);
}

bool bv_fuse_answered_as_lost(int fd, const void *request, size_t length) noexcept {
    fuse_in_header header{};
    if (!storage_lost().load(std::memory_order_acquire) || length < sizeof header) {
        return false;
    }
    std::memcpy(&header, request, sizeof header);
    if (passes_after_loss(header.opcode)) {
        return false;
    }
    fuse_out_header answer{};
    answer.len = sizeof answer;
    answer.error = bv_fuse_reply(-XQM_EIO);
    answer.unique = header.unique;
    // A caller that has gone (ENOENT) takes no answer; nothing else to do.
    while (write(fd, &answer, sizeof answer) < 0 && errno == EINTR) {
    }
    return true;
}

int bv_fuse_reply(int result) noexcept {
    return result >= 0 ? result : -bv_error_to_errno(-result);
}
