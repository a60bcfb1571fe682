// The read-only FAT12/16/32 layer of the filesystem process: the hooks the
// shared runtime calls for one volume served over a `bv_device`, and the
// volume label for whoever names the mounted volume.
#pragma once

#include "bridge/bridge.h"

#include <cstddef>

// Reads the boot sector and allocation table of the volume on the device:
// 0, -XQM_EFTYPE when the device holds no FAT volume, or a read's code. The
// device is only ever read.
int bv_fat_prepare(bv_device *device);

// Mounts the volume read-only with FUSE and serves it until unmounted or
// signalled: 0 for a normal end.
int bv_fat_serve(const char *mount_point, const char *activity_socket, const char *volume_name);

// Serves the volume as a disk image's guest at an existing directory,
// detached from the caller once mounted, with its activity record on
// `activity_socket` (null: none): 0 for a normal end.
int bv_fat_serve_guest(const char *mount_point, const char *activity_socket);

// Forgets the volume: 0 (nothing is ever written).
int bv_fat_finish();
