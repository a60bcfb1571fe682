// Fuzz target of the VeraCrypt header checks: the input is a decrypted
// 512-byte header, optionally followed by a control byte (bit 0: recompute
// both CRC-32s so the field checks behind them are reached) and an 8-byte
// big-endian expected data size (else the header's own volume size).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xqm/veracrypt.h"
#include "xqm/verify_report.h"

namespace {

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t header[BV_VERACRYPT_HEADER_SIZE] = {};
    if (size > 0) {
        std::memcpy(header, data, size < sizeof(header) ? size : sizeof(header));
    }
    uint8_t control = size > 512 ? data[512] : 0;
    if ((control & 1) != 0) {
        put32(header + BV_VERACRYPT_OFFSET_KEY_CRC,
              xqm_crc32(header + BV_VERACRYPT_OFFSET_KEYS, 256));
        put32(header + BV_VERACRYPT_OFFSET_HEADER_CRC, xqm_crc32(header + 64, 188));
    }
    uint64_t expected =
        size >= 521 ? get64(data + 513) : get64(header + BV_VERACRYPT_OFFSET_VOLUME_SIZE);
    int rc = bv_veracrypt_check_header(header, expected);
    if (rc != 0 && rc != -13 && rc != -43 && rc != -22) {
        __builtin_trap();
    }
    return 0;
}
