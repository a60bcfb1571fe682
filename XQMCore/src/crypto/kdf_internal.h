// Internals of key derivation shared with their tests.
#pragma once

#include <cstddef>
#include <cstdint>

// HKDF-Extract with SHA-256 (RFC 5869 section 2.2): PRK = HMAC(salt, IKM).
int xqm_hkdf_extract(const uint8_t *salt, size_t salt_length, const uint8_t *ikm, size_t ikm_length,
                     uint8_t prk[32]);

// HKDF-Expand with SHA-256 (RFC 5869 section 2.3): out_length up to 255 * 32.
int xqm_hkdf_expand(const uint8_t prk[32], const void *info, size_t info_length, uint8_t *out,
                    size_t out_length);

// The Argon2id call of the Argon2id route, with every input exposed: version
// 0x13, lanes lanes on one thread. 0, -XQM_ENOMEM when Argon2 cannot allocate,
// -XQM_EIO for any other Argon2 failure.
int xqm_argon2id(const void *password, size_t password_length, const void *salt, size_t salt_length,
                 const void *secret, size_t secret_length, const void *associated,
                 size_t associated_length, uint32_t passes, uint32_t memory_kib, uint32_t lanes,
                 uint8_t *out, size_t out_length);

// The derivation routes with their cost as a parameter; the public functions
// of xqm/kdf.h call them with the cost in force (xqm_kdf_cost_in_force). Same checks, results
// and wiping as those.
int xqm_derive_direct(const char *password, const uint8_t salt[32], uint32_t iterations,
                      uint8_t out96[96]);
// out64 may be NULL: storage keys only.
int xqm_derive_pbkdf2(const char *password, const uint8_t salt[32], uint32_t iterations,
                      uint8_t *out96, uint8_t *out64);
int xqm_derive_argon2id(const char *password, const uint8_t salt[32], uint32_t passes,
                        uint32_t memory_kib, uint8_t out96[96], uint8_t out64[64]);
int xqm_derive_keyfile(const char *password, const uint8_t keyfile_secret[32],
                       const uint8_t salt[32], uint32_t iterations, uint8_t out96[96],
                       uint8_t out64[64]);
int xqm_veracrypt_key(const void *password, size_t length, const uint8_t salt64[64],
                      uint32_t iterations, uint8_t out64[64]);
