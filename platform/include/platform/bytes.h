// Byte-order loads and stores of on-disk and on-wire fields, the all-zero
// test and hexadecimal digits, shared by every module that parses or writes
// binary structures or their text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t bv_load_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t bv_load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t bv_load_le64(const uint8_t *p) {
    return static_cast<uint64_t>(bv_load_le32(p)) |
           (static_cast<uint64_t>(bv_load_le32(p + 4)) << 32);
}

inline void bv_store_le32(uint8_t *p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

inline void bv_store_le64(uint8_t *p, uint64_t value) {
    bv_store_le32(p, static_cast<uint32_t>(value));
    bv_store_le32(p + 4, static_cast<uint32_t>(value >> 32));
}

// True when every one of the length bytes is zero (also for length 0).
// Eight bytes at a time: compressed-container nodes carry a kilobyte of zero
// fill each.
inline bool bv_all_zero(const uint8_t *bytes, size_t length) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        any |= word;
    }
    for (; i < length; ++i) {
        any |= bytes[i];
    }
    return any == 0;
}

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int bv_hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
