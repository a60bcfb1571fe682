// The salted trailer: the last 4096 bytes of a format-5 container, carrying
// the salt, the cipher and an HMAC-SHA256 tag over the trailer itself.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t XQM_SALTED_TRAILER_SIZE = 4096;
// Byte offsets of the trailer's fields (little-endian integers).
constexpr size_t XQM_SALTED_OFFSET_VERSION = 8;
constexpr size_t XQM_SALTED_OFFSET_BLOCK_SIZE = 12;
constexpr size_t XQM_SALTED_OFFSET_SECTOR_SIZE = 16;
constexpr size_t XQM_SALTED_OFFSET_ITERATIONS = 20;
constexpr size_t XQM_SALTED_OFFSET_PAYLOAD_SIZE = 24;
constexpr size_t XQM_SALTED_OFFSET_SALT = 32;
constexpr size_t XQM_SALTED_OFFSET_CIPHER = 64;
constexpr size_t XQM_SALTED_OFFSET_TAG = 4064;
constexpr size_t XQM_SALTED_SALT_SIZE = 32;
constexpr size_t XQM_SALTED_TAG_SIZE = 32;
// The data key handed back by create and unlock: the 64-byte key of the cipher.
constexpr size_t XQM_SALTED_DATA_KEY_SIZE = 64;
// The largest image a trailer can describe: 2^63 - 4097 bytes.
constexpr uint64_t XQM_SALTED_MAX_PAYLOAD = 0x7FFFFFFFFFFFEFFFull;

// 1 when the first 8 bytes are "QXQMKDF\0" or "QXQMXTS\0", else 0.
int xqm_salted_header_matches(const uint8_t *first8);

// The trailer's cipher: 9 for "QXQMXTS", else the cipher field (255 for NULL).
uint32_t xqm_salted_header_algorithm(const uint8_t *trailer);

// 0 when every rule of the layout (tag aside) holds for a file of `file_size`
// bytes ending in this trailer, else -XQM_EINVAL.
int xqm_salted_header_check(const uint8_t *trailer, uint64_t file_size);

// Builds a version-3 "QXQMKDF" trailer for an image of `payload_size` bytes
// under `cipher` (1, 8 or 9) with a fresh random salt, and hands back the
// 64-byte data key. 0; -XQM_EINVAL for a bad size or cipher; -XQM_E2BIG for a
// password that is empty or longer than 4096 bytes; -XQM_ENOMEM without secret
// memory; -XQM_EIO when the random source or the derivation fails. On failure
// the trailer and the key are zeroed.
int xqm_salted_header_create(uint8_t *trailer_out, uint64_t payload_size, uint32_t cipher,
                             const char *password, uint8_t *key_out);

// Derives the trailer's key material from the password, checks the tag and
// hands back the 64-byte data key. 0; -XQM_EACCES for a wrong password (or a
// changed trailer); -XQM_E2BIG for an empty or over-long password; -XQM_ENOMEM;
// -XQM_EIO for a derivation failure; -XQM_EINVAL for NULL arguments or an
// unknown version. On failure the key is zeroed.
int xqm_salted_unlock(const uint8_t *trailer, const char *password, uint8_t *key_out);
