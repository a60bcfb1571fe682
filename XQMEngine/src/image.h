// Capture of a removable whole disk into a new encrypted container: the disk is
// claimed for the whole run, copied twice into an unnamed staging file (the
// second pass proves that it did not change), and the staging file is then
// encrypted into a new compressed container. The disk is never written.
#pragma once

#include <cstdint>

struct bv_device_scope;

// Phased progress writer of the engine (phased_progress).
typedef void (*image_progress_writer)(const char *phase, uint64_t done, uint64_t total,
                                      int32_t *state);

// Images the disk at `device` ("/dev/" and the kernel name of a whole disk),
// which must still have the identity (disk sequence number) that the listing
// reported, into a new container at `output` under `password`, with `cipher`,
// `chunk_size` and `compression`. Disks are found in `scope` (the system's
// sysfs; tests hand in a view of their own). `cancellation` is polled and is
// also set when the disk goes away during the run. Progress: phase "imaging"
// for both passes (done of 2 x size), then the encryption's phases.
//
// 0 when the container was published, else: -5 end of file or a write of
// nothing; -12 no memory; -13 the root or the output's folder lies on the disk,
// or the user may not read the disk; -16 the disk is mounted, held or claimed
// elsewhere; -19 the disk is gone; -22 DEVICE is not a whole disk's path or
// OUTPUT has no folder; -45 the disk is not an imaging candidate; -63 OUTPUT too
// long; -70 identity or size changed, the descriptor is not the expected
// read-only disk, the staging file is not the created one, the second pass
// differs or the output's folder was replaced; -89 cancelled (also when the
// disk went away); another system call's code; or the encryption's value.
int image_container(const bv_device_scope *scope, const char *device, uint64_t identity,
                    const char *output, const char *password, uint32_t cipher, uint32_t chunk_size,
                    uint32_t compression, volatile int *cancellation,
                    image_progress_writer progress, int32_t *progress_state);

#ifdef BV_TEST_ONLY_OPTIONS
// Test-only pause point: called before each chunk of the disk is read, with the
// pass (1 or 2) and the chunk's byte offset, so that a test can change or
// remove the disk at a known moment.
extern void (*image_test_pause)(int pass, uint64_t offset);
#endif
