// The direct-filesystem mount worker: the process-wide state that its steps
// share, the container storage adaptor with its write-session markers, the
// filesystem-process launch and serving, and the program itself.
#pragma once

#include "bridge/bridge.h"
#include "bridge/worker_kind.h"
#include "unlock/unlock.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>

struct bv_smb;
struct xqm_container;

// The process-wide state of one worker run. A worker serves one container to
// one filesystem process, so this is one object per process (g_worker); the
// signal handler reads `fs_child` and writes `fs_signal`.
struct bv_worker_state {
    volatile sig_atomic_t fs_child = -1;  // the filesystem process, -1 before its start
    volatile sig_atomic_t fs_signal = 0;  // the last stop signal to forward, 0 when none

    bv_bridge_ends fs_bridge;  // the worker's ends of the bridge
    bv_device fs_device{};
    bool backing_built = false;          // fs_device serves `container`
    xqm_container *container = nullptr;  // the open container; null once closed
    bool prepared = false;               // a write session was begun (or needs no marks)
    bool finished = false;               // the device's finish ran
    int fs_result = 0;                   // the final status, 0 or a negative code
    bool serve_failed = false;           // the serving after ready did not end cleanly
    bool read_damage = false;            // a read it served met data failing authentication

    // Write-session marks of a local container that keeps no sessions itself.
    bv_write_marks marks;

    bv_smb *session = nullptr;  // network form
    bool close_unconfirmed = false;
};

extern bv_worker_state g_worker;

// ---- Storage adaptor ----

// Builds g_worker.fs_device over the open container.
void bv_storage_build(xqm_container *container);

// The device operations (exposed for the teardown's own finish).
int bv_storage_prepare(void *context, uint64_t value);
int bv_storage_finish(void *context, int status);

// Ends the write session: clears the marks when asked (then every step must
// succeed, else 5) and closes the three descriptors in every case.
int bv_storage_end_write(bool clear);

// ---- Filesystem process ----

// Starts the filesystem process over the built device, handing it the
// service's mount options word unread, and serves its checking phase: the
// negated status of its ready request (0 when it accepted the volume), or a
// negative code.
int bv_mount_prepare(const char *mount_point, const char *activity_socket,
                     const char *mount_options);

// Answers the pending ready and serves until finish: 0 when the device
// finished with status 0, else 1 with g_worker.fs_result set.
int bv_mount_serve();

// Reaps the filesystem process and closes the container so that the marks stay
// after any end that was not clean. True when the session ended unclean.
bool bv_mount_teardown(bool writes, bool serve_failed);

// ---- The program ----

// The whole run of one worker executable in the workers' start-up frame,
// with this kind's hooks: its exit status.
int bv_direct_worker_main(int argc, char **argv, const bv_worker_kind &kind);
