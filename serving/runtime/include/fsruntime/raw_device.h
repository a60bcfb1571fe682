// The raw-image backend: a plain image file offered through the same
// `bv_device` operations as the bridge, so a volume can be served without a
// worker.
#pragma once

#include "bridge/bridge.h"

// A read-only image is read ahead of a reader that goes on where its last
// read ended (a guest's process reads the image the disk-image worker serves
// a piece at a time, each a round trip through the kernel): such a read reads
// on up to 1 MiB in the same call, at most as much again as the reads that
// went on one another so far, and the next reads are served from there. Once
// such a stream reads whole MiBs, the MiB after the one just read is read on
// a thread of its own while the volume answers from the one before, and once
// such a MiB was read ahead for it, the two after it, each on its own thread:
// the worker then finds the next read waiting whenever it has answered one.
struct bv_raw_prefetch;
struct bv_raw_state {
    int fd;
    uint8_t read_only;
    bv_read_ahead ahead{};
    bv_raw_prefetch *prefetch = nullptr;  // made at a stream's first whole MiB
};

// Opens IMAGE (no symbolic link, non-blocking, close-on-exec) and locks it,
// exclusively for writing and shared for reading. A regular file of at least
// 512 bytes (else -XQM_EINVAL); a writable image must be the effective
// user's, with one link and no group or other permission bits (else
// -XQM_EPERM). Every failure closes the file.
int bv_raw_open(bv_device *device, bv_raw_state *state, const char *image, int writable) noexcept;
