// The raw-image backend: a plain image file offered through the same
// `bv_device` operations as the bridge, so a volume can be served without a
// worker.
#pragma once

#include "bridge/bridge.h"

struct bv_raw_state {
    int fd;
    uint8_t read_only;
};

// Opens IMAGE (no symbolic link, non-blocking, close-on-exec) and locks it,
// exclusively for writing and shared for reading. A regular file of at least
// 512 bytes (else -XQM_EINVAL); a writable image must be the effective
// user's, with one link and no group or other permission bits (else
// -XQM_EPERM). Every failure closes the file.
int bv_raw_open(bv_device *device, bv_raw_state *state, const char *image, int writable) noexcept;
