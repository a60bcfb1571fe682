// Little-endian 32-bit fields, as every message of this module lays them out.
#pragma once

#include <cstdint>

namespace bv_wire {

inline uint32_t load_le32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline unsigned char *store_le32(unsigned char *out, uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
    return out + 4;
}

// The project's EINVAL: the one error these readers report.
constexpr int kInvalid = -22;

}  // namespace bv_wire
