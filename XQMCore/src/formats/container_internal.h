// The container handle's fields, and the helpers shared by its sources:
// sector-0 tests, key handling, stored-byte I/O and the structure probe.
#pragma once

#include "crypto/sector_cipher.h"
#include "platform/unique_fd.h"
#include "xqm/block_io.h"
#include "xqm/container.h"

#include <cstddef>
#include <cstdint>

struct format_ops;

// The open-container handle, one zero-filled allocation of secret memory.
// Code outside the core sees it only through the accessors of xqm/container.h.
struct xqm_container {
    int descriptor;               // the container file or device; -1 over block I/O and after close
    const xqm_block_io *storage;  // every read, write and flush: &file_io or the transport's
    const xqm_block_io *network;  // the transport's table of a network container; null if local
    xqm_block_io file_io;         // the table over descriptor
    char *path;                   // copy of the path given at open; null over block I/O
    uint64_t image_size;          // bytes of plaintext image
    uint8_t salted_trailer[XQM_TRAILER_SIZE];  // the trailer of a salted container
    uint8_t key_material[64];                  // data key in transit; wiped once set up
    sector_cipher cipher;                      // the data cipher and the sector-0 system key
    xqm_compressed *compressed;                // format 7
    const format_ops *ops;                     // the operations of the format family
    uint64_t sector_count;                     // image_size / 512
    bool read_only;
    uint32_t format;         // 1..7
    uint32_t named_cipher;   // the cipher the container's metadata names; 255 none
    bool unverified_unlock;  // a legacy unlock accepted without a recognised structure
    uint8_t raw_sector0[XQM_SECTOR_SIZE];  // sector 0 as stored
    uint8_t sector0[XQM_SECTOR_SIZE];      // plaintext sector 0 of the image
    bool sector0_valid;
    bool system_key_deferred;  // the open of a keyfile header left the system key to the unlock
    bool header_present;       // a legacy header that reads hide and writes keep
    bool sector0_unconfirmed;  // sector 0 may not be written, copies refuse the handle
    bool disc;                 // an ISO 9660 descriptor sits at byte 32768
    bool header_lost;          // what is left of a compressed header (xqm_container_header_lost)
    bool header_cut;           // a compressed header cut short (xqm_container_header_cut)
    uint32_t plain_backup;     // enum xqm_plain_backup (xqm_container_plain_backup)
    bool unlocked;
    bool memory_locked;
    bool written;
    uint32_t sticky_error;             // positive code of the first write/sync failure
    const volatile int *cancellation;  // polled by long copies; -XQM_ECANCELED when non-zero
    uint32_t read_error;               // positive code of the last read failure
    bool past_damage_allowed;          // an unlock may go on past damaged first records
    bool sector0_damaged;              // unlocked so: the sector-0 record fails authentication
    bool data_verified;                // xqm_container_data_verified
};

// Format-1 header rules over a sector whose bytes 256..287 are decrypted.
bool format1_header_ok(const uint8_t *sector);

// A sector 0 that may stand as the image's first sector (see sector0_plausible
// in the format description): blank (when allowed), a recognised boot sector,
// a BIOS parameter block, a plausible partition table or an APFS superblock.
bool sector0_plausible(const uint8_t *sector, uint64_t sector_count, bool allow_zero);

// The legacy header bytes 494..495 and 510..511 both hold 0xAA55.
bool has_intermediate_signatures(const uint8_t *sector);

// Wipes the data cipher and key material: not unlocked, cipher in use 255.
void forget_user_key(xqm_container *container);

// Sets up `cipher` from the 64 bytes of key material, which are wiped in every case.
int take_salted_key(xqm_container *container, uint32_t cipher);

// Runs the structure probe over the handle's image (sector-0 copy, reads
// through xqm_read_sector); `encrypted` allows a blank sector as proof. 0
// found, 2 nothing found; the text (may be null) receives the report line.
// The first read failure is recorded as the handle's read error.
int probe_handle(xqm_container *container, bool encrypted, char *text, size_t size);

// Keeps a failure as the sticky error unless one is kept already.
void keep_sticky(xqm_container *container, int error);

// Records a negative code (EIO when 0) as the handle's read error.
void keep_read_error(xqm_container *container, int error);

// Checks the records a compressed container keeps beside its data
// (xqm_compressed_verify_records) and keeps a failure as the handle's read
// error, as a failed read does; 0 for the other formats.
int verify_container_records(xqm_container *container);

// Re-reads sector 0 through the compressed read path into the sector-0 copy;
// the copy is valid only when all 512 bytes were read. The read's result.
int reload_compressed_sector0(xqm_container *container);

// Starts the compressed container's threads, each with its own copy of the
// handle's sector cipher in secret memory: with `reads`, those that decode
// the reads of a whole-container copy, else those that build the chunks of
// batched writes. 0, or a negative code when the work stays on the calling
// thread (a network container, a machine of two cores or fewer, no memory).
int compressed_start_threads(xqm_container *container, bool reads);

// Allocates the handle and recognises the format on an open descriptor, which
// the handle then owns (it is closed on failure). allow_no_system_key lets a
// container open without a loaded system key (only the encryption of a plain
// image with a keyfile secret needs that).
//
// Test seam: storage, when not null, replaces the table over the descriptor
// (a test's wrapper of it that injects failures). Product code passes null.
int open_context(bv_unique_fd descriptor, const char *path, bool read_only,
                 bool allow_no_system_key, xqm_container **out,
                 const xqm_block_io *storage = nullptr);

// Whole-range reads and writes of the container's stored bytes: 0 or a
// negative code.
inline int storage_read(const xqm_container *container, void *buffer, size_t length,
                        uint64_t offset) {
    return container->storage->read(container->storage->context, buffer, length, offset);
}
inline int storage_write(const xqm_container *container, const void *buffer, size_t length,
                         uint64_t offset) {
    return container->storage->write(container->storage->context, buffer, length, offset);
}

// Test seam of the open by path: when set, called between the open of the
// path and its lock in modes 1 and 2, so that tests can replace the path at
// exactly that moment. Product code passes null.
typedef void (*xqm_open_race_fn)(const char *path, void *user);

int open_mode_with_hook(const char *path, int mode, xqm_container **out, xqm_open_race_fn hook,
                        void *user);
