// The structure probe: proves that a decrypted image is real by finding a
// partition table, a boot sector with its backup copy, a filesystem
// superblock, a CD descriptor or a blank sector, and writes a one-line report
// of what it found. It reads through a callback, so it works over any source.
#pragma once

#include <cstddef>
#include <cstdint>

// xqm_crc32, which the probe checks a GPT with and other formats use too.
#include "xqm/partition_table.h"

// Reads `length` bytes (a whole multiple of 512; at most 16384) at byte
// `offset` of the image into `buffer`: 0, or a negative project error code.
typedef int (*xqm_probe_read_fn)(void *user, void *buffer, size_t length, uint64_t offset);

// One probe run; lives on the caller's stack.
struct xqm_probe_context {
    const uint8_t *sector0;  // the image's sector 0 (512 bytes) as the caller has it
    uint64_t sector_count;   // size of the image in 512-byte sectors
    xqm_probe_read_fn read;
    void *user;             // passed to `read`
    uint32_t format;        // the container's format id (1..7); 0 for an import
    uint8_t *disc_flag;     // set to 1 when a CD image is recognised; may be null
    bool zero_block_proof;  // a decrypted blank sector counts as proof
    bool import_mode;       // the stricter rules for a decrypted foreign volume
    int first_error;        // first read failure (negative code), 0 when none
};

enum {
    XQM_PROBE_SCRATCH_SIZE = 512,
    // Report of xqm_probe_import_guest: bytes 0..127 the zero-terminated line,
    // byte 128 the disc flag.
    XQM_IMPORT_REPORT_SIZE = 129,
};

// Runs the probe. 0 when a structure was found (its report line is in `text`),
// 2 when nothing was found; the line "No recognized filesystem or partition
// signatures found" is written only when every check ran. `text` may be null;
// `scratch` is 512 bytes of the caller's and is wiped before returning, as are
// all internal buffers.
int verify_checks(xqm_probe_context *context, char *text, size_t size, uint8_t *scratch);

// The probe as credential verification reports it: 0 found (report in
// `text`); 2 nothing found; 3 nothing found and a read failed, with the text
// "reading the container failed: <reason>". `context->first_error` keeps the
// read failure for the caller.
int xqm_verify_image(xqm_probe_context *context, char *text, size_t size);

// Probes a decrypted foreign volume of `size` bytes in import mode, reading
// sector 0 and everything else through `read`. `report` (XQM_IMPORT_REPORT_SIZE
// bytes, zeroed first) may be null. 0 when recognised; -XQM_EINVAL for a size
// that is not a non-zero multiple of 512 or a missing callback; the read error
// of sector 0; otherwise the first read error, or -XQM_ENOTSUP when nothing
// was recognised.
int xqm_probe_import_guest(uint64_t size, xqm_probe_read_fn read, void *user, uint8_t *report);
