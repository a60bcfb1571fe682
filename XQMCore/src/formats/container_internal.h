// Helpers shared by the sources of the container handle: sector-0 tests,
// sector transforms, key handling and the structure probe over a handle.
#pragma once

#include "platform/unique_fd.h"
#include "xqm/container.h"

#include <cstddef>
#include <cstdint>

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

// Re-reads sector 0 through the compressed read path into the sector-0 copy;
// the copy is valid only when all 512 bytes were read. The read's result.
int reload_compressed_sector0(xqm_container *container);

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
