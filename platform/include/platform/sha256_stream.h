// SHA-256 over data given piece by piece, for files too large for one buffer.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_sha256_context;

// Starts a digest: 0, -XQM_ENOMEM or -XQM_EIO.
int bv_sha256_begin(bv_sha256_context **out) noexcept;
// Adds a piece: 0 or -XQM_EIO.
int bv_sha256_update(bv_sha256_context *context, const void *data, size_t length) noexcept;
// Writes the digest and releases the context: 0 or -XQM_EIO.
int bv_sha256_end(bv_sha256_context *context, uint8_t out[32]) noexcept;
// Releases a context without a digest; null allowed.
void bv_sha256_abort(bv_sha256_context *context) noexcept;
