// The exFAT layer of the filesystem process: the hooks the shared runtime
// calls for one volume served over a `bv_device`.
#pragma once

#include "bridge/bridge.h"

// Mounts the volume through libexfat on the device. A writable volume whose
// volume-dirty bit is set is refused with -XQM_EALREADY (-37) before the
// device is prepared; otherwise the device's prepare runs.
int bv_exfat_prepare(bv_device *device);

// Marks the volume in use, mounts it with FUSE and serves it until unmounted
// or signalled: 0 for a normal end, 1 when a sticky write error is set.
int xqm_exfat_serve(const char *mount_point, const char *activity_socket, const char *volume_name);

// Serves a read-only volume as a disk image's guest at an existing directory,
// detached from the caller once mounted, with its activity record on
// `activity_socket` (null: none): 0 for a normal end, 1 when the volume is
// writable or cannot be served.
int xqm_exfat_serve_guest(const char *mount_point, const char *activity_socket);

// Unmounts through libexfat (clearing the volume-dirty bit) when healthy, or
// only closes the device after a write failure: the sticky write error
// (positive), 0 when healthy.
int xqm_exfat_finish();
