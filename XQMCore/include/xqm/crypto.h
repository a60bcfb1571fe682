// The cipher vocabulary of the system (identifiers, display names, which may
// protect a container) and the two modern sector ciphers: AES-256 in XTS mode
// (IEEE 1619) and XChaCha20 with a per-chunk nonce.
#pragma once

#include <cstddef>
#include <cstdint>

// Cipher identifiers, stored as unsigned 32-bit values wherever they appear.
enum xqm_cipher_id : uint32_t {
    XQM_CIPHER_GOST28147 = 0,   // name only
    XQM_CIPHER_SSE1 = 1,        // legacy sector cipher
    XQM_CIPHER_IDEA = 2,        // name only
    XQM_CIPHER_BLOWFISH = 3,    // name only
    XQM_CIPHER_DES = 4,         // name only
    XQM_CIPHER_3DES = 5,        // name only
    XQM_CIPHER_ARCFOUR = 6,     // name only
    XQM_CIPHER_SSE2 = 7,        // the system-key cipher; never a data cipher
    XQM_CIPHER_XOR = 8,         // legacy sector cipher
    XQM_CIPHER_AES_XTS = 9,     // AES-256-XTS, the default
    XQM_CIPHER_XCHACHA20 = 10,  // only inside compressed containers
    // Not in the table: an image read without encryption.
    XQM_CIPHER_PLAINTEXT = 254,
    // Not in the table: "the cipher the container names" in a credential request,
    // "keep the current cipher" for a copy, "no cipher set up yet" in a handle.
    XQM_CIPHER_AUTOMATIC = 255,
};

// Number of rows of the cipher table (ids 0..10).
inline constexpr uint32_t XQM_CIPHER_COUNT = 11;

// Display names of the cipher table, indexed by identifier.
inline constexpr const char *xqm_algo_names[XQM_CIPHER_COUNT] = {
    "GOST28147", "SSE1", "IDEA", "Blowfish",    "DES",       "3DES",
    "Arcfour",   "SSE2", "XOR",  "AES-256-XTS", "XChaCha20",
};

// Legacy key lengths of the cipher table: how many bytes of the 64-byte data
// key the salted and compressed formats hand to SSE1 (32) or XOR (16). The rows
// of the name-only ciphers have no use; AES-256-XTS and XChaCha20 take their
// 64 and 32 bytes as described below.
inline constexpr uint32_t xqm_algo_lengths[XQM_CIPHER_COUNT] = {32, 32, 16, 56, 8, 24,
                                                                32, 32, 16, 64, 32};

// The constant display name of a cipher, "Unknown" for ids above 10.
const char *xqm_crypto_get_algo_name(uint32_t id);

// 1 for the ciphers that may protect a container (1, 8, 9, 10), else 0.
int xqm_cipher_supported(uint32_t id);

// AES-256-XTS context: lives in secret memory, created from a 64-byte key
// (bytes 0..31 the data key, 32..63 the tweak key).
struct xqm_aes;

// 0 with a new context in *out; *out is NULL on every failure: -XQM_EINVAL for
// NULL arguments, -XQM_ENOMEM without secret memory, -XQM_EIO when a cryptor
// cannot be created.
int xqm_aes_create(const uint8_t key[64], xqm_aes **out);

// Wipes and releases a context; NULL allowed. 0.
int xqm_aes_free(xqm_aes *aes);

// A second context with the same keys, for another thread: a context is used
// by one thread at a time. 0, or the errors of xqm_aes_create.
int xqm_aes_copy(const xqm_aes *aes, xqm_aes **out);

// Transforms length bytes of data in place as one XTS data unit numbered unit;
// direction 0 decrypts, 1 encrypts. length must be a multiple of 16 from 16 to
// 512 and aes and data must be set, else -XQM_EINVAL; -XQM_EIO when the cryptor
// fails, data then unchanged.
int xqm_aes_transform_blocks(xqm_aes *aes, void *data, size_t length, uint64_t unit, int direction);

// The same for one 512-byte sector; unit is the sector number.
int xqm_aes_transform(xqm_aes *aes, void *sector, uint64_t unit, int direction);

// Copies a 32-byte XChaCha20 key into a 32-byte key slot: 0, or -XQM_EINVAL for
// NULL arguments.
int xqm_chacha_init(uint8_t slot[32], const uint8_t key[32]);

// XChaCha20 over one 512-byte sector in place (encrypts and decrypts alike)
// with the key in slot, the sector number and a 24-byte nonce: the standard
// XChaCha20 stream starting at block 1 under the nonce whose last eight bytes,
// read little-endian, are XORed with the sector number. -XQM_EINVAL (sector
// untouched) when slot, sector or nonce is NULL; -XQM_EIO on a cipher failure.
int xqm_chacha_sector(const uint8_t slot[32], void *sector, uint64_t number,
                      const uint8_t nonce[24]);
