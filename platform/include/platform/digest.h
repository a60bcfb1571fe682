// SHA-256 over a message fed in pieces, for digests of whole files.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_sha256_stream;

// A new computation; 0 or -XQM_ENOMEM / -XQM_EIO.
int bv_sha256_begin(bv_sha256_stream **out) noexcept;
// Feeds length bytes (data may be NULL when length is 0); 0 or -XQM_EIO.
int bv_sha256_feed(bv_sha256_stream *stream, const void *data, size_t length) noexcept;
// Writes the 32-byte digest; the stream cannot be fed afterwards. 0 or -XQM_EIO.
int bv_sha256_finish(bv_sha256_stream *stream, uint8_t out[32]) noexcept;
// Releases the computation (NULL allowed).
void bv_sha256_free(bv_sha256_stream *stream) noexcept;
