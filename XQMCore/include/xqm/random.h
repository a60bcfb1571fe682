// Random bytes of the container core (salts, nonces, keys).
#pragma once

#include <cstddef>

// Fills the buffer from the system's cryptographic generator. 0; -XQM_EINVAL
// for a length of 2^31 bytes or more or a missing buffer; -XQM_EIO when the
// generator fails.
int xqm_random_bytes(void *buffer, size_t length);
