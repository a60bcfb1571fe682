// The system's cryptographic random generator.
#pragma once

#include <cstddef>

// Fills length bytes from the kernel's generator (getrandom), retrying
// interruptions and short reads. 0, or the project code of the failure; never
// falls back to a weaker source.
int bv_random_bytes(void *buffer, size_t length) noexcept;
