// Fuzz target: compressed-container header slots, parsed as either slot and
// re-encoded when they pass.
#include "formats/compressed_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t slot[cmp::kSlotSize]{};
    std::memcpy(slot, data, size < sizeof slot ? size : sizeof slot);
    const uint64_t file_length =
        size > sizeof slot + 8 ? bv_load_le64(data + sizeof slot) : UINT64_MAX;
    for (int s = 0; s < 2; ++s) {
        cmp::Params params{};
        cmp::Checkpoint cp{};
        cmp::Geometry geo{};
        if (cmp::header_parse(slot, s, file_length, &params, &cp, &geo) != 0)
            continue;
        uint8_t again[cmp::kSlotSize];
        cmp::header_encode(params, cp, again);
        // Everything but the tag is determined by the parsed fields.
        if (std::memcmp(again, slot, cmp::kHeaderTagOffset) != 0)
            std::abort();
    }
    return 0;
}
