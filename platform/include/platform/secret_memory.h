// Memory for secrets: private anonymous mappings that are kept out of core
// dumps and, where the system allows it, locked into RAM.
#pragma once

#include <cstddef>

// Maps length bytes private, anonymous, readable and writable, zero-filled and
// excluded from core dumps. NULL when the mapping fails or length is 0.
void *bv_secret_map(size_t length) noexcept;

// Locks the mapping into RAM: 0, or the project code of the failure.
int bv_secret_lock(void *memory, size_t length) noexcept;

// Unmaps length bytes (unlocking them): 0, or the project code of the failure.
int bv_secret_unmap(void *memory, size_t length) noexcept;

// The working area of a memory-hard derivation: as bv_secret_map, not locked,
// its start aligned to 2 MiB and the kernel asked to back it with huge pages,
// which are faulted in a few dozen times where small pages take thousands.
// NULL when the mapping fails or length is 0. The caller wipes it before
// bv_secret_unmap(memory, length) gives it back.
void *bv_secret_map_large(size_t length) noexcept;
