// The guest filesystem of an open, unlocked container: its type, its state and
// the write backend that could serve it.
#pragma once

#include <cstdint>

struct xqm_container;

// xqm_read_bytes of the handle, for guest readers.
int64_t guest_read(void *container, void *buffer, uint64_t length, uint64_t offset);

// bv_guest_state over the container: 0 clean, 1 needs repair, 2 journal
// recovery, or a negative code.
int xqm_guest_state(xqm_container *container);

// bv_guest_type over the container with "ext4" reported as "ext" and no
// answer as "other".
const char *filesystem_type(xqm_container *container);

// "ext4", "exfat", "ntfs", "apfs", or null.
const char *write_backend(xqm_container *container);

// bv_exfat_upcase_damaged over the container: 1 when its exFAT volume's
// up-case table fails its checksum, else 0 or a negative code.
int exfat_upcase_damaged(xqm_container *container);
