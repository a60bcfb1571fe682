// The ext2/3/4 layer of the filesystem process: the three hooks the shared
// runtime calls for one volume served over a `bv_device`.
#pragma once

#include "bridge/bridge.h"

// Opens the volume through libext2fs on the device and refuses what is not
// handled safely: -XQM_EALREADY (-37) when it needs repair (a journal to
// replay, errors or orphans for a writable mount), -XQM_ENOTSUP for features
// outside the supported set, -XQM_EIO for a volume larger than the device or
// a root that is not a directory. A writable mount marks the volume in use.
int bv_ext4_prepare(bv_device *device);

// Mounts the volume with FUSE and serves it until unmounted or signalled:
// 0 for a normal end.
int xqm_ext4_serve(const char *mount_point, const char *activity_socket, const char *volume_name);

// Marks a cleanly written volume clean again, closes it and wipes the block
// cache: the sticky write error (positive), 0 when healthy.
int xqm_ext4_finish();
