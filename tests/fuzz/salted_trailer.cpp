// Fuzz target of the salted trailer: the input is a file size (8 bytes,
// little-endian) followed by the trailer (zero-filled to 4096 bytes). The
// checks must never read outside the trailer, and a trailer they accept must
// hold the invariants the open relies on; unlock runs at a low cost.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testsupport/kdf_cost.h"
#include "xqm/salted.h"

// Unlock derives at a low cost (the input decides nothing about the cost).
const testsupport::LowKdfCost kLowCost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8 || size > 8 + XQM_SALTED_TRAILER_SIZE) {
        return 0;
    }
    uint64_t file_size = 0;
    for (int i = 0; i < 8; ++i) {
        file_size |= static_cast<uint64_t>(data[i]) << (8 * i);
    }
    std::vector<uint8_t> trailer(XQM_SALTED_TRAILER_SIZE, 0);
    std::memcpy(trailer.data(), data + 8, size - 8);

    const int matches = xqm_salted_header_matches(trailer.data());
    const uint32_t algorithm = xqm_salted_header_algorithm(trailer.data());
    const int checked = xqm_salted_header_check(trailer.data(), file_size);
    if (checked != 0 && checked != -22) {
        std::abort();
    }
    if (checked == 0) {
        uint64_t payload = 0;
        for (int i = 0; i < 8; ++i) {
            payload |= static_cast<uint64_t>(trailer[XQM_SALTED_OFFSET_PAYLOAD_SIZE + i])
                       << (8 * i);
        }
        if (matches != 1 || (algorithm != 1 && algorithm != 8 && algorithm != 9) || payload == 0 ||
            payload % 512 != 0 || payload + XQM_SALTED_TRAILER_SIZE != file_size) {
            std::abort();
        }
        uint8_t key[XQM_SALTED_DATA_KEY_SIZE];
        const int unlocked = xqm_salted_unlock(trailer.data(), "fuzz", key);
        if (unlocked != -13 && unlocked != 0) {
            std::abort();
        }
    }
    return 0;
}
