// The operations of a container format family. The handle's public entry
// points check their arguments and the handle's state, then hand over to the
// table of the family the open recognised: legacy (formats 1, 2, 3, 4 and 6),
// salted (format 5) or compressed (format 7).
#pragma once

#include "xqm/container.h"

#include <cstddef>
#include <cstdint>

struct format_ops {
    // Unlocks with a password and, for a compressed container, a keyfile
    // secret; cipher as xqm_set_credentials_with_keyfile, already checked.
    int (*unlock)(xqm_container *container, const char *password, const uint8_t *keyfile_secret,
                  uint32_t cipher);
    // One sector of the image, its number below the sector count.
    int (*read_sector)(xqm_container *container, uint64_t number, uint8_t *out);
    // length bytes from offset, a range inside the image: the count or a code.
    int64_t (*read_bytes)(xqm_container *container, uint8_t *out, size_t length, uint64_t offset);
    // As read_sector and read_bytes, on a writable handle without a sticky error.
    int (*write_sector)(xqm_container *container, uint64_t number, const uint8_t *in);
    int64_t (*write_bytes)(xqm_container *container, const uint8_t *in, size_t length,
                           uint64_t offset);
    // Makes written data durable: 0 or the failure, which then sticks.
    int (*sync)(xqm_container *container);
    // Starts and ends a run of writes (a write session of a compressed container).
    int (*batch_writes)(xqm_container *container);
    int (*finish)(xqm_container *container);
};

extern const format_ops legacy_format_ops;
extern const format_ops salted_format_ops;
extern const format_ops compressed_format_ops;

// The unlocking of the two families that share the plain sector I/O.
int legacy_unlock(xqm_container *container, const char *password, const uint8_t *keyfile_secret,
                  uint32_t cipher);
int salted_unlock(xqm_container *container, const char *password, const uint8_t *keyfile_secret,
                  uint32_t cipher);
