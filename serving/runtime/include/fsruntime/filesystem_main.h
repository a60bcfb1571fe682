// The program entry that every filesystem process shares: command line,
// parent check and watch, bridge or raw image, the layer's three hooks, the
// final status to the worker and the exit status.
#pragma once

#include "bridge/bridge.h"

// The hooks of one filesystem layer.
struct bv_filesystem_layer {
    // Opens and checks the volume over the device and keeps the device: 0,
    // -XQM_EALREADY (-37) when the volume needs repair, or another negative
    // code.
    int (*prepare)(bv_device *device);
    // Mounts with FUSE and serves until unmounted or signalled: 0 for a
    // normal end. The mount options word is the command line's, unread: the
    // layer hands it to the FUSE frame (bv_fuse_volume) as it is.
    int (*serve)(const char *mount_point, const char *activity_socket, const char *mount_options);
    // Flushes and closes the volume: the layer's sticky write error as a
    // positive code, 0 when healthy.
    int (*finish)();
    // Mounts a guest volume read-only at the existing directory (an absolute
    // path), detaches once it is mounted and serves until unmounted or
    // signalled, with its activity record on the socket unless that is null:
    // 0 for a normal end. Null for a layer that serves no guests.
    int (*serve_guest)(const char *mount_point, const char *activity_socket);
};

// "device MOUNTPOINT ACTIVITY_SOCKET MOUNT_OPTIONS WORKER_PID" (the bridge on
// descriptors 3 and 4), "raw IMAGE MOUNTPOINT ACTIVITY_SOCKET MOUNT_OPTIONS" or, for a
// layer that serves guests, "guest IMAGE MOUNTPOINT [ACTIVITY_SOCKET]": a disk
// image's guest volume, read-only, at a directory the caller made, with the
// activity record of its use when a socket is named. The exit status: 2 for
// a wrong command line, 1 for any failure (a mount options word that cannot
// be read among them: nothing is mounted), 0 when the device's finish
// reports 0 (in guest mode: 0 once the volume is mounted).
int bv_filesystem_main(int argc, char **argv, const bv_filesystem_layer *layer);

// A directory removal's result as the system expects it: "not empty" is
// reported as "exists".
int xqm_fskit_rmdir_result(int result) noexcept;
