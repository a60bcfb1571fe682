// Key derivation of the container core: the password rules, the PBKDF2,
// Argon2id and keyfile routes with their HKDF split into storage keys and
// network boot keys, the direct derivation of the oldest formats, the
// VeraCrypt header key, and the portable-keyfile payload of a credential request.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed derivation parameters; the revision of a container selects the route,
// never a cost stored in it.
inline constexpr size_t XQM_SALT_LENGTH = 32;
inline constexpr size_t XQM_STORAGE_KEYS_LENGTH = 96;  // 0..63 data key, 64..95 MAC key
inline constexpr size_t XQM_NETWORK_KEYS_LENGTH = 64;  // XTS key of the sector-0 record
inline constexpr uint32_t XQM_PBKDF2_ITERATIONS = 600000;
inline constexpr uint32_t XQM_ARGON2ID_PASSES = 3;
inline constexpr uint32_t XQM_ARGON2ID_MEMORY_KIB = 65536;
inline constexpr uint32_t XQM_ARGON2ID_LANES = 4;
inline constexpr size_t XQM_PASSWORD_MAX = 4096;
inline constexpr size_t XQM_KEYFILE_SECRET_LENGTH = 32;
inline constexpr size_t XQM_KEYFILE_PAYLOAD_MIN = 38;    // 1 + 4 + 1 + 32
inline constexpr size_t XQM_KEYFILE_PAYLOAD_MAX = 4133;  // 1 + 4 + 4096 + 32
inline constexpr uint32_t XQM_VERACRYPT_PBKDF2_ITERATIONS = 500000;
inline constexpr size_t XQM_VERACRYPT_PASSWORD_MAX = 128;

// 1 when the bytes are strict UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence), else 0. Zero
// bytes count as valid.
int xqm_valid_utf8(const void *bytes, size_t length);

// Decodes a portable-keyfile payload (version 1, 32-bit little-endian password
// length L, L password bytes, 32 secret bytes; 38..4133 bytes in all). On
// success the password goes to password_out followed by a zero byte (room for
// XQM_PASSWORD_MAX + 1 bytes) and the secret to secret_out; 0. -XQM_EINVAL for
// any violation, the outputs then unspecified: the caller wipes them.
int xqm_keyfile_decode(const void *payload, size_t length, char *password_out,
                       uint8_t secret_out[32]);

// Passwords below are zero-terminated; their length is the string length.
// Every route wipes its outputs when it fails.

// Oldest formats: PBKDF2-HMAC-SHA256 (600000 iterations) straight into 96
// bytes. -XQM_E2BIG for an empty password or one over 4096 bytes, -XQM_EIO on
// a library failure.
int xqm_derive_legacy_keys(const char *password, const uint8_t salt[32], uint8_t out96[96]);

// PBKDF2 route: storage keys only (xqm_derive_keys), or storage and network
// boot keys. -XQM_E2BIG for an empty password or one over 4096 bytes (no UTF-8
// rule), -XQM_ENOMEM without secret memory, -XQM_EIO on a library failure.
int xqm_derive_keys(const char *password, const uint8_t salt[32], uint8_t out96[96]);
int xqm_derive_network_keys(const char *password, const uint8_t salt[32], uint8_t out96[96],
                            uint8_t out64[64]);

// Argon2id route (version 0x13, 3 passes, 64 MiB, 4 lanes, a thread each): both
// blocks. -XQM_E2BIG for the length rule, -XQM_EINVAL when not strict UTF-8,
// -XQM_ENOMEM when Argon2 or secret memory cannot be had, -XQM_EIO otherwise.
int xqm_derive_argon2id_keys(const char *password, const uint8_t salt[32], uint8_t out96[96],
                             uint8_t out64[64]);

// Keyfile route: K = HMAC-SHA256(keyfile secret, "Brimvale portable keyfile
// v1" || password), then the PBKDF2 route with the 32 bytes of K. The password
// must be 1..4096 bytes of strict UTF-8, else -XQM_EINVAL.
int xqm_derive_keyfile_keys(const char *password, const uint8_t keyfile_secret[32],
                            const uint8_t salt[32], uint8_t out96[96], uint8_t out64[64]);

// The cost of the routes above and of the salted trailer's derivation: the
// constants of this header in every product build.
struct xqm_kdf_cost {
    uint32_t pbkdf2_iterations;  // PBKDF2, keyfile and direct routes, salted trailer
    uint32_t argon2id_passes;
    uint32_t argon2id_memory_kib;
};
xqm_kdf_cost xqm_kdf_cost_in_force();

#ifdef BV_TEST_ONLY_OPTIONS
// The one seam through which tests lower the cost of key derivation (test
// builds only; no product code calls it). Every derivation of this process
// that follows takes `cost` (NULL: the production cost again), so tests that
// make and reopen containers need not pay up to a second per key. A container
// made under a lowered cost opens only under the same cost: tests of the
// committed fixtures and of the programs keep the production cost. Call it
// while no derivation runs (before a test starts one).
void xqm_kdf_test_set_cost(const xqm_kdf_cost *cost);
#endif

// VeraCrypt header key: PBKDF2-HMAC-SHA512, 500000 iterations, 64-byte salt,
// 64 bytes out. -XQM_EINVAL for a length of 0 or over 128, -XQM_EIO on a
// library failure.
int xqm_veracrypt_header_key(const void *password, size_t length, const uint8_t salt64[64],
                             uint8_t out64[64]);
