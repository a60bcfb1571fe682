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
