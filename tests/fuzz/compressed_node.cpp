// Fuzz target: index and allocation nodes (zero-fill rules, summaries) and the
// structural checks of the references they hold.
#include "formats/compressed_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16)
        return 0;
    static const uint32_t kChunks[3] = {4096, 16384, 65536};
    // The remainder plus one gives 1 to 2^40 sectors, so the size is never zero: eight zero bytes
    // make a 512-byte volume.
    const uint64_t virtual_size = (bv_load_le64(data) % (UINT64_C(1) << 40) + 1) * 512;
    const uint32_t chunk = kChunks[data[8] % 3];
    const uint32_t cipher = data[9] % 2 == 0 ? 9 : 10;
    const uint32_t cap = data[10] % 2 == 0 ? 128 : 129;
    cmp::Geometry geo{};
    if (cmp::geometry_compute(virtual_size, chunk, cipher, &geo) != 0)
        return 0;
    uint8_t node[cmp::kNodeSize]{};
    // Input past the 16 parameter bytes fills the node; a short input leaves the rest zero.
    std::memcpy(node, data + 16, size - 16 < sizeof node ? size - 16 : sizeof node);
    const uint32_t level = data[11] % geo.alloc_height;
    const uint64_t number = bv_load_le32(data + 12) % geo.alloc_level_count[level];
    // Neither verdict is acted on, so nodes that break the fill rules still reach the summaries
    // and reference checks below.
    cmp::index_node_fill_ok(node);
    cmp::alloc_node_fill_ok(geo, level, number, node);
    const cmp::Summary s = level == 0
                               ? cmp::leaf_summary(node, cmp::alloc_node_units(geo, 0, number), cap)
                               : cmp::interior_summary(geo, level, number, node, cap);
    // Whatever the node holds, its summary must stay valid for the same cap once packed.
    if (!cmp::summary_valid(cmp::summary_pack(s), cap))
        std::abort();
    for (uint32_t i = 0; i < cmp::kFanout; ++i) {
        cmp::Ref ref{};
        // Decoding must keep every bit of a reference, since encoding it again has to give the
        // same bytes.
        cmp::ref_decode(node + cmp::kRefSize * i, &ref);
        uint8_t back[cmp::kRefSize];
        cmp::ref_encode(ref, back);
        if (std::memcmp(back, node + cmp::kRefSize * i, cmp::kRefSize) != 0)
            std::abort();
        cmp::check_index_ref(geo, ref);
        // Leaves have no child nodes; above them, entry 3 of node 2 refers to node 2 * kFanout + 3
        // one level down.
        if (level > 0)
            cmp::check_alloc_ref(geo, level - 1, number * cmp::kFanout + i, ref, cap);
        cmp::check_object_ref(geo, ref, chunk, cipher == 10 ? 512 : 0, geo.largest_file, i == 0);
    }
    return 0;
}
