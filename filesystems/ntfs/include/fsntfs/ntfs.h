// The NTFS layer of the filesystem process: the three hooks the shared
// runtime calls for one volume served over a `bv_device`, built on
// libntfs-3g and ntfs-3g's own FUSE driver operations.
#pragma once

#include "bridge/bridge.h"

// Opens the volume over the device. A writable device is probed read-only
// first: a volume marked dirty or hibernated (Windows hibernation or fast
// start) is -XQM_EALREADY (-37) before anything is written; then the volume
// is mounted read-write and marked dirty until a clean finish. A read-only
// device mounts read-only and writes nothing.
int bv_ntfs_prepare(bv_device *device);

// Mounts the volume with libfuse 2 and serves it until unmounted or
// signalled: 0 for a normal end, 1 before FUSE is started.
int xqm_ntfs_serve(const char *mount_point, const char *activity_socket, const char *volume_name);

// Mounts a disk image's guest volume read-only at the existing directory,
// detaches once it is mounted and serves until unmounted or signalled, with
// its activity record on `activity_socket` (null: none): 0 for a normal end,
// 1 when the device is not read-only or before FUSE starts.
int xqm_ntfs_serve_guest(const char *mount_point, const char *activity_socket);

// Clears the dirty mark of a cleanly written volume and unmounts it: the
// sticky write error (positive), 0 when healthy.
int xqm_ntfs_finish();
