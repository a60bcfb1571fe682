// The FUSE volume of the disk-image workers: one directory holding disk.raw,
// the decrypted image of the open container, read-only or writable; for a
// read-only partitioned image also one file per data partition
// ("volume-1.raw", ...), for guest drivers that cannot start at an offset.
#pragma once

#include "xqm/image_volumes.h"

#include <cstddef>

struct xqm_container;

// The one container this process serves, set before serving starts and read
// by every volume operation; `network` says whether a read failure is
// published as the volume's sticky error (local read errors are not).
// `writable` serves disk.raw read-write (0600): every write is made durable
// before it is acknowledged, and the first failed write, flush or sync
// becomes `write_error` (a positive code, never cleared), which fails every
// later write, flush, sync and open for writing while reads go on.
struct bv_image_state {
    xqm_container *container = nullptr;
    bool network = false;
    bool writable = false;
    int write_error = 0;
    bv_image_volume volumes[BV_IMAGE_VOLUMES_MAX] = {};
    size_t volume_count = 0;  // only partitions; none when the image is the volume
};

// Lists the image's data partitions into `state` (none when the image itself
// holds the guest, or holds nothing a driver mounts).
void bv_image_find_partitions(bv_image_state *state);

// Mounts the volume (read-only unless `state.writable`) at `mount_point` (which must not exist yet;
// it is created for the mount and removed after it), serves its activity record on
// `activity_socket` and runs the FUSE loop on the calling thread until the volume is unmounted or
// the process is signalled. The loop's status: 0 for a normal end, 1 when the activity server
// cannot start, another non-zero value when mounting or serving failed.
int bv_image_serve(bv_image_state &state, const char *mount_point, const char *activity_socket);
