// The guard's process-wide state and the two routines around every
// modifying operation: the worker watch before it (backing_error) and the
// volume flush after it (complete).
#pragma once

#include "runtime/activity.h"

#include <sys/types.h>

#include <cstdint>

// What identifies the backing volume behind the open backing directory: the
// device number of its root and the filesystem's type and identifier. A FUSE
// guest driver reports no identifier (zero), so the device number carries the
// identity there.
struct guard_volume_id {
    dev_t device = 0;
    int64_t type = 0;
    int32_t fsid[2] = {};
};

// The one guard state of the process, filled by the start-up checks and
// then touched only by the single FUSE thread.
struct guard_state {
    int root = -1;                   // the backing directory, opened once
    guard_volume_id filesystem_id;   // taken from `root` at start
    const char *activity = nullptr;  // the worker's activity socket
    xqm_activity_status worker{};    // the worker's record as read at start
    int failed = 0;                  // sticky project code; 0 while trusted
};

guard_state &guard();

// The identity of the volume holding the descriptor: 0, or a negative
// project code when fstat or fstatfs fails.
int guard_volume_of(int descriptor, guard_volume_id *out);

// The activity record that the worker `pid`, started at `start`, serves on
// `socket`: 0 with *out filled, or XQM_EIO once the worker is proven gone:
// the process table shows it ended, stopped or replaced, another process
// answers for it, or nothing serves its socket any more. A late or missing
// answer is asked for again for as long as the process table shows the
// worker running.
int guard_worker_record(const char *socket, int32_t pid, uint64_t start, xqm_activity_status *out);

// 0 while the backing is trusted, else the negated sticky error. Asks the
// worker's activity socket whether the worker is still the same live,
// running, healthy process and checks the backing volume's identity; the
// first failure becomes the sticky error, also published in the guard's own
// activity record.
int backing_error();

// Ends a modifying operation: `result` when the backing is still trusted
// after a full flush of the backing volume, else the negated sticky error.
// `file`, when not -1, is the operation's own open file, which is
// synchronised too: a FUSE guest driver writes its caches out on fsync of a
// file, while the kernel sends a volume flush only to virtio filesystems.
int complete(int result, int file = -1);
