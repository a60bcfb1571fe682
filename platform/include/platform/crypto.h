// Cryptographic primitives of the platform library: AES-256 block cryptors,
// SHA-2 digests, HMAC-SHA256, PBKDF2 and the XChaCha20 stream. Every function
// returns 0 or a negative project error code and never prints.
#pragma once

#include <cstddef>
#include <cstdint>

// One AES-256 cryptor in ECB mode without padding, keyed once, one direction.
struct bv_aes_ecb;

// Creates a cryptor for the 32-byte key; encrypt is 1 to encrypt, 0 to decrypt.
// -XQM_EINVAL for NULL arguments, -XQM_EIO when the library refuses.
int bv_aes_ecb_create(const uint8_t key[32], int encrypt, bv_aes_ecb **out) noexcept;
// Transforms length bytes (a multiple of 16) from in to out; in may equal out.
// -XQM_EIO unless exactly length bytes came out.
int bv_aes_ecb_run(bv_aes_ecb *cryptor, const uint8_t *in, uint8_t *out, size_t length) noexcept;
// Releases the cryptor; its key schedule is cleansed by the library. NULL allowed.
void bv_aes_ecb_free(bv_aes_ecb *cryptor) noexcept;
// A second cryptor with the same key and direction, for another thread (a
// cryptor is used by one thread at a time). -XQM_EINVAL, -XQM_ENOMEM, -XQM_EIO.
int bv_aes_ecb_copy(const bv_aes_ecb *cryptor, bv_aes_ecb **out) noexcept;

// One AES-256-XTS cryptor of the library (IEEE 1619 with a 16-byte tweak),
// keyed once, one direction. The library refuses keys whose two halves are
// equal: callers keep their own construction for those.
struct bv_aes_xts;

// -XQM_EINVAL for NULL arguments or equal key halves, -XQM_EIO when the library
// refuses.
int bv_aes_xts_create(const uint8_t key[64], int encrypt, bv_aes_xts **out) noexcept;
// Transforms one data unit of length bytes (a multiple of 16, at least 16) from
// in to out under the 16-byte tweak; in may equal out. -XQM_EIO on failure.
int bv_aes_xts_run(bv_aes_xts *cryptor, const uint8_t tweak[16], const uint8_t *in, uint8_t *out,
                   size_t length) noexcept;
void bv_aes_xts_free(bv_aes_xts *cryptor) noexcept;
// A second cryptor with the same key and direction (see bv_aes_ecb_copy).
int bv_aes_xts_copy(const bv_aes_xts *cryptor, bv_aes_xts **out) noexcept;

// One buffer of a message given as several consecutive buffers.
struct bv_bytes {
    const void *data;
    size_t length;
};

// SHA-256 and SHA-512 of one buffer.
int bv_sha256(const void *data, size_t length, uint8_t out[32]) noexcept;
int bv_sha512(const void *data, size_t length, uint8_t out[64]) noexcept;

// HMAC-SHA256 (RFC 2104) under key over the concatenation of count parts; parts
// may have length 0 (their data may then be NULL).
int bv_hmac_sha256(const void *key, size_t key_length, const bv_bytes *parts, size_t count,
                   uint8_t out[32]) noexcept;

// HMAC-SHA256 keyed once for many tags: the key's inner and outer states are
// computed at creation, so each tag costs only its own message. The states
// live in secret memory (locked where the limit allows) and are wiped when
// the object is freed.
struct bv_hmac_sha256_key;

// -XQM_EINVAL for a NULL key or output, -XQM_ENOMEM, -XQM_EIO when the library
// refuses.
int bv_hmac_sha256_key_create(const void *key, size_t key_length,
                              bv_hmac_sha256_key **out) noexcept;
// The same tag as bv_hmac_sha256 under the object's key (arguments alike).
int bv_hmac_sha256_keyed(bv_hmac_sha256_key *key, const bv_bytes *parts, size_t count,
                         uint8_t out[32]) noexcept;
// NULL allowed.
void bv_hmac_sha256_key_free(bv_hmac_sha256_key *key) noexcept;

// PBKDF2 (RFC 8018) with HMAC-SHA256 or HMAC-SHA512; iterations at least 1.
// -XQM_EINVAL for bad arguments, -XQM_EIO when the library fails.
int bv_pbkdf2_hmac_sha256(const void *password, size_t password_length, const void *salt,
                          size_t salt_length, uint32_t iterations, uint8_t *out,
                          size_t out_length) noexcept;
int bv_pbkdf2_hmac_sha512(const void *password, size_t password_length, const void *salt,
                          size_t salt_length, uint32_t iterations, uint8_t *out,
                          size_t out_length) noexcept;

// HChaCha20 (draft-irtf-cfrg-xchacha section 2.2): the 32-byte subkey of a key
// and the first 16 nonce bytes.
int bv_hchacha20(const uint8_t key[32], const uint8_t nonce16[16], uint8_t out[32]) noexcept;

// XChaCha20 key stream XORed over length bytes from in to out (in may equal
// out), starting at 64-byte block counter. 24-byte nonce, 32-byte key.
int bv_xchacha20_xor(const uint8_t key[32], const uint8_t nonce[24], uint64_t counter,
                     const uint8_t *in, uint8_t *out, size_t length) noexcept;

// Overwrites length bytes with zeros through a write the compiler keeps.
void bv_cleanse(void *memory, size_t length) noexcept;

// Compares two buffers in time that depends only on the length: 1 when equal.
int bv_equal_constant_time(const void *a, const void *b, size_t length) noexcept;
