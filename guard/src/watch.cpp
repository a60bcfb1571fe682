// The worker watch and the volume flush: whether the disk-image worker
// behind the backing volume is still the same healthy process, and the
// full flush that ends every modifying operation.
#include "guard.h"

#include "fsruntime/device_io.h"
#include "platform/errors.h"
#include "runtime/runtime.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The first failure stays; every later one is dropped. The guard's own
// activity record carries it from then on, so the mount service sees it
// through either socket.
void fail(int code) {
    (void)bv_sticky_fail(&guard().failed, code);
}

// A question that a late answer left open is asked again after this pause,
// so that a worker that refuses connections for a moment is not asked in a
// tight loop.
constexpr auto kAskAgainPause = std::chrono::milliseconds(50);

// Whether the process table still shows the watched worker: the pid names
// the user's process that started at `start`, not ended, not a zombie and
// not stopped.
bool worker_running(int32_t pid, uint64_t start) {
    return xqm_process_start(pid) == start && xqm_process_stopped(pid) == 0;
}

// Whether a question that failed with `code` proves that nothing serves the
// worker's socket any more: the socket is gone, nobody listens on it, or it
// is not the user's. Every other failure (no answer in time, a connection
// closed or refused for the moment) proves nothing.
bool socket_abandoned(int code) {
    switch (code) {
        case XQM_ENOENT:
        case XQM_ENOTDIR:
        case XQM_ECONNREFUSED:
        case XQM_EACCES:
        case XQM_EPERM:
            return true;
        default:
            return false;
    }
}

// 0 while the worker is the process the guard started with, alive, not
// stopped and without a sticky error; else the code that fails the backing.
int worker_error(const guard_state &state) {
    xqm_activity_status record{};
    int error = guard_worker_record(state.activity, state.worker.pid, state.worker.start, &record);
    return error != 0 ? error : record.write_error;
}

bool same_volume(const guard_volume_id &a, const guard_volume_id &b) {
    return a.device == b.device && a.type == b.type && a.fsid[0] == b.fsid[0] &&
           a.fsid[1] == b.fsid[1];
}

// The full flush of the backing volume, standing in for a volume-wide fsync
// with the full-sync and wait flags: syncfs writes back everything of the
// volume and waits for it; the operation's own file, when it has one, is
// synchronised too, for the FUSE guest drivers that syncfs never reaches.
// 0 or a negative project code.
int flush_volume(int root, int file) {
    if (syncfs(root) != 0) {
        return -bv_last_error();
    }
    if (file >= 0 && fsync(file) != 0) {
        return -bv_last_error();
    }
    return 0;
}

}  // namespace

int guard_worker_record(const char *socket, int32_t pid, uint64_t start, xqm_activity_status *out) {
    for (;;) {
        xqm_activity_status record{};
        const bool answered = xqm_activity_get(socket, &record) == 0;
        const int asked = answered ? 0 : bv_last_error();
        // A record can be served by a process that no longer is the worker
        // (it ended and its pid went to another): the process table decides,
        // after the question, whatever its answer.
        if (!worker_running(pid, start)) {
            return XQM_EIO;
        }
        if (answered) {
            if (record.pid != pid || record.start != start) {
                return XQM_EIO;  // another process serves the socket
            }
            *out = record;
            return 0;
        }
        if (socket_abandoned(asked)) {
            return XQM_EIO;
        }
        // A late or missing answer proves nothing: on a busy machine the
        // worker's activity thread may not run within the question's time.
        std::this_thread::sleep_for(kAskAgainPause);
    }
}

guard_state &guard() {
    static guard_state instance;
    return instance;
}

int guard_volume_of(int descriptor, guard_volume_id *out) {
    struct stat status {};
    struct statfs volume {};
    if (fstat(descriptor, &status) != 0 || fstatfs(descriptor, &volume) != 0) {
        return -bv_last_error();
    }
    out->device = status.st_dev;
    out->type = static_cast<int64_t>(volume.f_type);
    std::memcpy(out->fsid, &volume.f_fsid, sizeof out->fsid);
    return 0;
}

int backing_error() {
    guard_state &state = guard();
    if (state.failed != 0) {
        return -state.failed;  // the worker is not asked again
    }
    int error = worker_error(state);
    if (error == 0) {
        // The volume unmounted or replaced under the backing directory.
        guard_volume_id now;
        if (guard_volume_of(state.root, &now) != 0 || !same_volume(now, state.filesystem_id)) {
            error = XQM_EIO;
        }
    }
    if (error != 0) {
        fail(error);
        return -state.failed;
    }
    return 0;
}

int complete(int result, int file) {
    if (int error = backing_error(); error != 0) {
        return error;  // the operation's own result is discarded
    }
    guard_state &state = guard();
    bv_activity_transfer transfer;
    int flushed = flush_volume(state.root, file);
    if (flushed != 0) {
        // A flush that failed is a failed backing, like a failed worker.
        fail(-flushed);
    }
    int error = backing_error();
    transfer.moved(error == 0 && result >= 0);
    if (error == 0) {
        bv_write_handles_durable();
    }
    return error != 0 ? error : result;
}
