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
#include <cstring>

namespace {

// The first failure stays; every later one is dropped. The guard's own
// activity record carries it from then on, so the mount service sees it
// through either socket.
void fail(int code) {
    (void)bv_sticky_fail(&guard().failed, code);
}

// 0 while the worker is the process the guard started with, alive, not
// stopped and without a sticky error; else the code that fails the backing.
int worker_error(const guard_state &state) {
    xqm_activity_status record{};
    if (xqm_activity_get(state.activity, &record) != 0 || record.pid != state.worker.pid ||
        record.start != state.worker.start) {
        return XQM_EIO;
    }
    // A record can be served by a process that no longer is the worker (it
    // ended and its pid went to another); the process table decides.
    if (xqm_process_start(record.pid) != record.start || xqm_process_stopped(record.pid) != 0) {
        return XQM_EIO;
    }
    return record.write_error;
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
