// The numbers every side of the wire agrees on: cipher ids as requests and
// result lines carry them, and the limits of passwords, system keys and
// portable-keyfile payloads.
#pragma once

#include <cstddef>
#include <cstdint>

// Cipher ids on the wire. The data ciphers are the ones a container may be
// protected with; the container core keeps the same numbering.
inline constexpr uint32_t BV_CIPHER_SSE1 = 1;         // legacy sector cipher
inline constexpr uint32_t BV_CIPHER_XOR = 8;          // legacy sector cipher
inline constexpr uint32_t BV_CIPHER_AES_XTS = 9;      // the default; the only one of keyfiles
inline constexpr uint32_t BV_CIPHER_XCHACHA20 = 10;   // only inside compressed containers
inline constexpr uint32_t BV_CIPHER_AUTOMATIC = 255;  // "whatever the container uses"

// True for the ids a credential request may name besides BV_CIPHER_AUTOMATIC.
constexpr bool bv_data_cipher(uint32_t id) {
    return id == BV_CIPHER_SSE1 || id == BV_CIPHER_XOR || id == BV_CIPHER_AES_XTS ||
           id == BV_CIPHER_XCHACHA20;
}

// The longest password in bytes (UTF-8 is not normalised), and the size of a
// buffer that holds one and its terminating zero.
inline constexpr uint32_t BV_PASSWORD_MAX = 4096;
inline constexpr size_t BV_PASSWORD_BUFFER_SIZE = BV_PASSWORD_MAX + 1;

// A system key: exactly 14 hexadecimal digits, or none.
inline constexpr uint32_t BV_SYSTEM_KEY_LENGTH = 14;
inline constexpr size_t BV_SYSTEM_KEY_BUFFER_SIZE = BV_SYSTEM_KEY_LENGTH + 1;

// A portable keyfile's secret, and its payload on the wire: version byte 1,
// the password's length (32-bit little-endian), the password, the secret.
inline constexpr size_t BV_KEYFILE_SECRET_SIZE = 32;
inline constexpr uint8_t BV_KEYFILE_PAYLOAD_VERSION = 1;
inline constexpr size_t BV_KEYFILE_PAYLOAD_OVERHEAD = 1 + 4 + BV_KEYFILE_SECRET_SIZE;
inline constexpr size_t BV_KEYFILE_PAYLOAD_MAX = BV_KEYFILE_PAYLOAD_OVERHEAD + BV_PASSWORD_MAX;
static_assert(BV_KEYFILE_PAYLOAD_MAX == 4133);
