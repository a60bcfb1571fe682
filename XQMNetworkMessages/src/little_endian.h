// Little-endian integers read from on-disk structures, whatever the host.
#pragma once

#include <cstdint>

inline uint16_t le16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t le32(const uint8_t *bytes) {
    return static_cast<uint32_t>(le16(bytes)) | static_cast<uint32_t>(le16(bytes + 2)) << 16;
}

inline uint64_t le64(const uint8_t *bytes) {
    return le32(bytes) | static_cast<uint64_t>(le32(bytes + 4)) << 32;
}
