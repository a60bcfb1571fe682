// Geometry, header slot rules, references and free-run summaries of the
// compressed container layout.
#include "formats/compressed_layout.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace cmp;

// Each level count is the one below divided by 64, rounded up, until one node is left: 65536
// chunks need 1024 leaves, then 16, then 1, which is 1041. A node of 4096 bytes takes 8 units of
// 512, hence the 8 * index_nodes term, and XChaCha20 adds one nonce unit for each of its 16384
// chunks.
TEST(CompressedGeometry, KnownSizes) {
    struct Case {
        uint64_t size;
        uint32_t chunk, cipher;
        uint64_t chunks, index_nodes;
        uint32_t height;
        // In these rows the reserve is 256 times the largest stored chunk in units: 256 * 32 for
        // 16 KiB, 256 * 129 for 64 KiB plus its nonce unit, 256 * 8 for 4 KiB. One allocation leaf
        // covers 32768 units, so 2113672 units take 65 leaves. Each allocation node owns 12288
        // bytes, three places of 4096, between offset 8192 and data_start.
        uint64_t reserve, alloc_nodes, units, data_start;
    } cases[] = {
        // 1 GiB, 16 KiB, AES: index levels 1024, 16, 1; allocation levels 65, 2, 1.
        {UINT64_C(1) << 30, 16384, 9, 65536, 1041, 3, 8192, 68, 8192 + 2097152 + 8 * 1041,
         8192 + 12288 * 68},
        // 1 GiB, 64 KiB, XChaCha20: nonce units and the larger reserve.
        {UINT64_C(1) << 30, 65536, 10, 16384, 261, 3, 33024, 69, 33024 + 2097152 + 8 * 261 + 16384,
         8192 + 12288 * 69},
        // A 512-byte image: one chunk of logical length 0.
        {512, 4096, 9, 1, 1, 1, 2048, 1, 2057, 20480},
    };
    for (const Case &c : cases) {
        Geometry g{};
        ASSERT_EQ(geometry_compute(c.size, c.chunk, c.cipher, &g), 0);
        EXPECT_EQ(g.chunk_count, c.chunks);
        EXPECT_EQ(g.index_nodes, c.index_nodes);
        EXPECT_EQ(g.index_height, c.height);
        EXPECT_EQ(g.reserve, c.reserve);
        EXPECT_EQ(g.alloc_nodes, c.alloc_nodes);
        EXPECT_EQ(g.unit_count, c.units);
        EXPECT_EQ(g.data_start, c.data_start);
        // The bound is reached when each unit is in use, so it follows from the other two values
        // and needs no column of its own.
        EXPECT_EQ(g.largest_file, c.data_start + 512 * c.units);
    }
    Geometry g{};
    ASSERT_EQ(geometry_compute(UINT64_C(1) << 30, 16384, 9, &g), 0);
    EXPECT_EQ(g.index_level_count[0], 1024u);
    EXPECT_EQ(g.index_level_count[1], 16u);
    EXPECT_EQ(g.alloc_level_count[0], 65u);
    EXPECT_EQ(g.alloc_level_count[1], 2u);
    // Nodes are numbered level by level from the leaves up, so the root comes after 65 leaves and
    // 2 middle nodes.
    EXPECT_EQ(g.alloc_level_first[2], 67u);
    // Sector 0 is kept apart from the chunks. Chunk 0 therefore loses 512 bytes and starts at
    // sector 1, while later chunks keep their plain position: chunk 3 starts at 3 * 32 = 96.
    EXPECT_EQ(chunk_logical_length(g, 0), 16384u - 512);
    EXPECT_EQ(chunk_first_sector(g, 0), 1u);
    EXPECT_EQ(chunk_first_sector(g, 3), 96u);
}

// The size must be a nonzero multiple of 512 and the chunk size one of the supported ones, else
// -XQM_EINVAL. A well-formed size that is too large gives -XQM_EFBIG instead. For 2^63 - 512 the
// image alone takes 2^54 - 1 units, so the reserve and index nodes push the total over the limit.
TEST(CompressedGeometry, Refusals) {
    struct Case {
        uint64_t size;
        uint32_t chunk;
        int expected;
    } cases[] = {
        {0, 4096, -XQM_EINVAL},
        {513, 4096, -XQM_EINVAL},
        {4096, 8192, -XQM_EINVAL},
        {UINT64_C(1) << 63, 4096, -XQM_EFBIG},
        {(UINT64_C(1) << 63) - 512, 65536, -XQM_EFBIG},  // unit count passes 2^54
        {UINT64_C(1) << 50, 65536, 0},
    };
    for (const Case &c : cases) {
        Geometry g{};
        EXPECT_EQ(geometry_compute(c.size, c.chunk, 9, &g), c.expected) << c.size;
    }
}

// A valid encoded header that a test can spoil in one spot. Tests either patch bytes directly,
// which reaches values header_encode might not produce, or change params or cp and call encode
// again, which overwrites earlier patches.
struct Slot {
    Params params{};
    Checkpoint cp{};
    Geometry geo{};
    uint8_t bytes[kSlotSize]{};

    explicit Slot(uint32_t revision = 7, uint32_t cipher = 9, uint64_t generation = 2) {
        // EXPECT is used because the ASSERT macros return from the function and so do not compile
        // in a constructor. The size, chunk and cipher given here must match the params below,
        // since parsing checks the stored unit count and data start against the geometry they
        // imply.
        EXPECT_EQ(geometry_compute(1 << 20, 4096, cipher, &geo), 0);
        params.revision = revision;
        params.block_size = 4096;
        params.sector_size = 512;
        // The cost has to fit the revision: SlotRules shows that 3 is refused under revision 7.
        params.cost = revision == 9 ? 3 : 600000;
        params.virtual_size = 1 << 20;
        params.cipher = cipher;
        params.chunk_size = 4096;
        params.compression = 1;
        params.unit_count = geo.unit_count;
        params.data_start = geo.data_start;
        cp.generation = generation;
        // The file ends 8 units after data_start, and the single freed extent of 4096 bytes fills
        // exactly that space. Cases that lengthen or move the extent rely on this tight fit.
        cp.file_end = geo.data_start + 8 * 512;
        cp.freed_count = 1;
        cp.freed[0] = {geo.data_start, 4096};
        encode();
    }
    void encode() { header_encode(params, cp, bytes); }
    // The default length of 2^40 is far above file_end, so the file length decides nothing unless
    // a test passes its own. The parsed values are dropped; only the result code matters here.
    int parse(int slot = 0, uint64_t length = UINT64_C(1) << 40) {
        Params p{};
        Checkpoint c{};
        Geometry g{};
        return header_parse(bytes, slot, length, &p, &c, &g);
    }
};

TEST(CompressedHeader, RoundTrip) {
    Slot s;
    Params p{};
    Checkpoint c{};
    Geometry g{};
    ASSERT_EQ(header_parse(s.bytes, 0, UINT64_C(1) << 40, &p, &c, &g), 0);
    EXPECT_EQ(c.generation, 2u);
    EXPECT_EQ(c.freed_count, 1u);
    EXPECT_EQ(c.freed[0].length, 4096u);
    EXPECT_EQ(g.unit_count, s.geo.unit_count);
    // The buffer starts uninitialized, so the comparison also needs header_encode to write the
    // whole slot, zero fill included. It covers the fields that have no check of their own above.
    uint8_t again[kSlotSize];
    header_encode(p, c, again);
    EXPECT_EQ(std::memcmp(again, s.bytes, kSlotSize), 0);
}

// Each mutation writes little-endian fields at their fixed offsets, so the table also pins the
// on-disk layout. Values the format does not support give -XQM_ENOTSUP; values that contradict the
// layout or each other give -XQM_EINVAL. Slot 0 takes even generations and slot 1 odd ones, which
// is why the untouched header with generation 2 fails in slot 1.
TEST(CompressedHeader, SlotRules) {
    struct Case {
        const char *what;
        void (*mutate)(Slot &);
        int slot;
        int expected;
    } cases[] = {
        {"valid", [](Slot &) {}, 0, 0},
        {"bad magic", [](Slot &s) { s.bytes[7] = 1; }, 0, -XQM_EINVAL},
        {"revision 2", [](Slot &s) { bv_store_le32(s.bytes + 8, 2); }, 0, -XQM_ENOTSUP},
        {"revision 10", [](Slot &s) { bv_store_le32(s.bytes + 8, 10); }, 0, -XQM_ENOTSUP},
        {"block size", [](Slot &s) { bv_store_le32(s.bytes + 12, 512); }, 0, -XQM_ENOTSUP},
        {"sector size", [](Slot &s) { bv_store_le32(s.bytes + 16, 4096); }, 0, -XQM_ENOTSUP},
        {"cost", [](Slot &s) { bv_store_le32(s.bytes + 20, 3); }, 0, -XQM_ENOTSUP},
        {"compression 2", [](Slot &s) { bv_store_le32(s.bytes + 72, 2); }, 0, -XQM_ENOTSUP},
        {"cipher 7", [](Slot &s) { bv_store_le32(s.bytes + 64, 7); }, 0, -XQM_ENOTSUP},
        {"session flag 2", [](Slot &s) { bv_store_le32(s.bytes + 276, 2); }, 0, -XQM_ENOTSUP},
        {"reserved 76", [](Slot &s) { s.bytes[76] = 1; }, 0, -XQM_EINVAL},
        {"size not a sector multiple", [](Slot &s) { bv_store_le64(s.bytes + 24, 1000); }, 0,
         -XQM_EINVAL},
        {"chunk size", [](Slot &s) { bv_store_le32(s.bytes + 68, 8192); }, 0, -XQM_EINVAL},
        {"unit count", [](Slot &s) { bv_store_le64(s.bytes + 96, s.geo.unit_count + 1); }, 0,
         -XQM_EINVAL},
        {"data start", [](Slot &s) { bv_store_le64(s.bytes + 104, 8192); }, 0, -XQM_EINVAL},
        {"generation 0", [](Slot &s) { bv_store_le64(s.bytes + 112, 0); }, 0, -XQM_EINVAL},
        {"odd generation in slot A", [](Slot &s) { bv_store_le64(s.bytes + 112, 3); }, 0,
         -XQM_EINVAL},
        {"even generation in slot B", [](Slot &) {}, 1, -XQM_EINVAL},
        {"file end below data start", [](Slot &s) { bv_store_le64(s.bytes + 120, 512); }, 0,
         -XQM_EINVAL},
        {"file end not a unit multiple",
         [](Slot &s) { bv_store_le64(s.bytes + 120, s.geo.data_start + 4097); }, 0, -XQM_EINVAL},
        {"freed count 129", [](Slot &s) { bv_store_le32(s.bytes + 272, 129); }, 0, -XQM_EINVAL},
        {"reserved 280", [](Slot &s) { s.bytes[287] = 1; }, 0, -XQM_EINVAL},
        {"zero fill", [](Slot &s) { s.bytes[4000] = 1; }, 0, -XQM_EINVAL},
        {"extent below data start", [](Slot &s) { bv_store_le64(s.bytes + 288, 4096); }, 0,
         -XQM_EINVAL},
        {"extent of length 0", [](Slot &s) { bv_store_le64(s.bytes + 296, 0); }, 0, -XQM_EINVAL},
        {"extent past the file end", [](Slot &s) { bv_store_le64(s.bytes + 296, 8192); }, 0,
         -XQM_EINVAL},
        {"extent longer than a chunk",
         [](Slot &s) {
             // The file end moves out to 16 units so that the extent of 4608 bytes, 9 units, lies
             // inside the file. Only the limit of one 4096-byte chunk is then left to refuse it.
             bv_store_le64(s.bytes + 120, s.geo.data_start + 16 * 512);
             bv_store_le64(s.bytes + 296, 4608);
         },
         0, -XQM_EINVAL},
        {"overlapping extents",
         [](Slot &s) {
             // Extent records are 16 bytes, offset then length, starting at 288, so the second one
             // is at 304. It covers bytes 512 to 1024 after data_start, inside the first extent's
             // 4096, and would be valid alone.
             bv_store_le32(s.bytes + 272, 2);
             bv_store_le64(s.bytes + 304, s.geo.data_start + 512);
             bv_store_le64(s.bytes + 312, 512);
         },
         0, -XQM_EINVAL},
    };
    for (const Case &c : cases) {
        // A fresh slot for each row keeps one mutation from hiding or causing the result of the
        // next.
        Slot s;
        c.mutate(s);
        EXPECT_EQ(s.parse(c.slot), c.expected) << c.what;
    }
}

// A file may be exactly as long as the header's file_end, but not one sector shorter, since the
// header would then describe space the file does not have.
TEST(CompressedHeader, FileEndBeyondTheFileIsInvalid) {
    Slot s;
    EXPECT_EQ(s.parse(0, s.cp.file_end), 0);
    EXPECT_EQ(s.parse(0, s.cp.file_end - 512), -XQM_EINVAL);
}

// The revision limits both the cipher and the session flag. In these rows flag 1 passes with
// revisions 5, 7 and 9 but not 3 or 6, and a flag of 2 is unsupported even where 1 passes. Cipher
// 10 passes with 6 but not with 4 or 9, and cipher 1 with 3 but not with 8.
TEST(CompressedHeader, RevisionRules) {
    struct Case {
        uint32_t revision, cipher, session;
        int expected;
    } cases[] = {
        {6, 9, 1, -XQM_EINVAL},
        {7, 9, 2, -XQM_ENOTSUP},
        {7, 9, 1, 0},
        {5, 9, 1, 0},
        {3, 9, 1, -XQM_EINVAL},
        {4, 10, 0, -XQM_ENOTSUP},
        {6, 10, 0, 0},
        {9, 10, 0, -XQM_ENOTSUP},
        {8, 1, 0, -XQM_ENOTSUP},
        {9, 9, 1, 0},
        {3, 1, 0, 0},
        {5, 8, 0, -XQM_ENOTSUP},
    };
    for (const Case &c : cases) {
        Slot s(c.revision, c.cipher);
        s.cp.session = c.session;
        // The constructor has already encoded the header with session 0, so the new flag reaches
        // the bytes only through a second encode.
        s.encode();
        EXPECT_EQ(s.parse(), c.expected) << c.revision << "/" << c.cipher << "/" << c.session;
    }
}

TEST(CompressedRef, EncodeDecode) {
    Ref r{};
    // All eight bytes differ, so a wrong byte order cannot go unnoticed: the low byte 0x08 must
    // come first.
    r.offset = 0x0102030405060708;
    r.length = 4096;
    r.aux = 0x00807f80;
    for (int i = 0; i < 32; ++i)
        r.tag[i] = uint8_t(i);
    uint8_t bytes[kRefSize];
    ref_encode(r, bytes);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bv_load_le32(bytes + 8), 4096u);
    Ref back{};
    ref_decode(bytes, &back);
    EXPECT_EQ(back.offset, r.offset);
    EXPECT_EQ(back.aux, r.aux);
    EXPECT_EQ(std::memcmp(back.tag, r.tag, 32), 0);
    EXPECT_FALSE(ref_is_zero(back));
    EXPECT_TRUE(ref_is_zero(Ref{}));
}

TEST(CompressedRef, ObjectChecks) {
    Geometry g{};
    ASSERT_EQ(geometry_compute(1 << 20, 4096, 10, &g), 0);
    const uint64_t end = g.data_start + 64 * 512;
    // Here prefix is the number of nonce bytes stored before the data. With flag 0 the length must
    // be exactly logical + prefix, so 4096 + 512 passes. With flag 1 it must exceed the prefix and
    // need not be a multiple of 512, as 1000 shows; only the offset must be aligned.
    struct Case {
        uint64_t offset;
        uint32_t length, flag, logical, prefix;
        bool sector0;
        int expected;
    } cases[] = {
        {g.data_start, 4096, 0, 4096, 0, false, 0},
        {g.data_start, 4096 + 512, 0, 4096, 512, false, 0},
        {g.data_start, 1000, 1, 4096, 512, false, 0},
        {g.data_start, 512, 1, 4096, 512, false, -XQM_EILSEQ},    // nothing after the nonce
        {g.data_start, 4095, 0, 4096, 0, false, -XQM_EILSEQ},     // uncompressed must be exact
        {g.data_start, 4097, 1, 4096, 0, false, -XQM_EILSEQ},     // longer than the chunk
        {g.data_start, 100, 2, 4096, 0, false, -XQM_EILSEQ},      // flag
        {g.data_start + 1, 100, 1, 4096, 0, false, -XQM_EILSEQ},  // alignment
        {512, 100, 1, 4096, 0, false, -XQM_EILSEQ},               // before the data area
        {end - 512, 600, 1, 4096, 0, false, -XQM_EILSEQ},         // past the file end
        {g.data_start, 512, 0, 512, 0, true, 0},
        {g.data_start, 100, 1, 512, 0, true, -XQM_EILSEQ},  // sector 0 never compressed
    };
    for (const Case &c : cases) {
        Ref r{};
        r.offset = c.offset;
        r.length = c.length;
        r.aux = c.flag;
        EXPECT_EQ(check_object_ref(g, r, c.logical, c.prefix, end, c.sector0), c.expected)
            << c.offset << " " << c.length;
    }
}

TEST(CompressedAlloc, PlacesAndFreshNodes) {
    Geometry g{};
    ASSERT_EQ(geometry_compute(UINT64_C(1) << 30, 16384, 9, &g), 0);
    EXPECT_EQ(alloc_node_place(g, 0, 0, 0), 8192u);
    // Node 1 of level 1 has number 65 + 1 = 66, so its places start at 8192 + 12288 * 66, and
    // place 2 lies another 8192 bytes on.
    EXPECT_EQ(alloc_node_place(g, 1, 1, 2), 8192u + 12288 * 66 + 8192);
    EXPECT_EQ(alloc_place_index(g, 1, 1, 8192u + 12288 * 66 + 4096), 1);
    // The same offset belongs to node 1, so asking for it as a place of node 0 gives -1. This is
    // how a reference to another node's place is told apart.
    EXPECT_EQ(alloc_place_index(g, 1, 0, 8192u + 12288 * 66 + 4096), -1);
    // The last leaf holds only what remains of the unit count.
    EXPECT_EQ(alloc_node_units(g, 0, 64), g.unit_count - 64 * 32768);
    uint8_t node[kNodeSize];
    alloc_fresh_node(g, 0, 64, 129, node);
    EXPECT_TRUE(alloc_node_fill_ok(g, 0, 64, node));
    const Summary s = leaf_summary(node, alloc_node_units(g, 0, 64), 129);
    // The summary computed without a bitmap must equal the one scanned from the fresh bitmap, or
    // parents built from it would disagree with their children.
    EXPECT_EQ(summary_pack(s), summary_pack(alloc_fresh_summary(g, 0, 64, 129)));
    alloc_fresh_node(g, 2, 0, 129, node);
    EXPECT_TRUE(alloc_node_fill_ok(g, 2, 0, node));
    const Summary top = interior_summary(g, 2, 0, node, 129);
    // The whole tree is free, yet the summary stops at the cap of 129 units.
    EXPECT_EQ(top.longest, 129u);
    EXPECT_EQ(top.start, 129u);
    EXPECT_EQ(check_alloc_ref(g, 2, 0, alloc_fresh_ref(g, 2, 0, 129), 129), 0);
    Ref wrong = alloc_fresh_ref(g, 2, 0, 129);
    // An aux of 0 says that nothing is free, which contradicts a node that has not been used yet.
    wrong.aux = 0;
    EXPECT_EQ(check_alloc_ref(g, 2, 0, wrong, 129), -XQM_EILSEQ);
    Ref placed{};
    // This is place 2 of leaf 3, so the same reference passes for index 3 and fails for index 4.
    placed.offset = alloc_node_place(g, 0, 3, 2);
    placed.length = 4096;
    placed.aux = summary_pack({5, 1, 2});
    EXPECT_EQ(check_alloc_ref(g, 0, 3, placed, 128), 0);
    EXPECT_EQ(check_alloc_ref(g, 0, 4, placed, 128), -XQM_EILSEQ);
    // The longest run exceeds the cap of 128 passed below.
    placed.aux = summary_pack({129, 1, 2});
    EXPECT_EQ(check_alloc_ref(g, 0, 3, placed, 128), -XQM_EILSEQ);
    // A start run of 6 cannot be longer than the longest run of 5. The cap plays no part in this
    // refusal.
    placed.aux = summary_pack({5, 6, 2});
    EXPECT_EQ(check_alloc_ref(g, 0, 3, placed, 129), -XQM_EILSEQ);
}

// A set bit means a free unit, lowest bit first. Runs are cut at the cap of 128, so 300 free units
// count as 128. The end run is measured at the unit count, not at the end of the node: with 1000
// units, a run from 990 to 999 is an end run of 10.
TEST(CompressedAlloc, LeafSummaries) {
    struct Case {
        std::vector<std::pair<int, int>> free_runs;  // [first, length)
        uint64_t units;
        Summary expected;
    } cases[] = {
        {{}, 32768, {0, 0, 0}},
        {{{0, 10}}, 32768, {10, 10, 0}},
        {{{0, 10}, {100, 50}, {32760, 8}}, 32768, {50, 10, 8}},
        {{{64, 300}}, 32768, {128, 0, 0}},
        {{{0, 1000}}, 1000, {128, 128, 128}},
        {{{990, 10}}, 1000, {10, 0, 10}},
    };
    for (const Case &c : cases) {
        uint8_t node[kNodeSize]{};
        for (auto [first, length] : c.free_runs) {
            for (int j = first; j < first + length; ++j)
                node[j / 8] |= uint8_t(1u << (j % 8));
        }
        const Summary s = leaf_summary(node, c.units, 128);
        EXPECT_EQ(s.longest, c.expected.longest);
        EXPECT_EQ(s.start, c.expected.start);
        EXPECT_EQ(s.end, c.expected.end);
    }
}

// The word-wise leaf scans against the plain reading of the bitmap, one unit
// at a time, on bitmaps from empty to full with runs of every length around
// the word edges.
TEST(CompressedAlloc, LeafScansMatchAUnitByUnitReading) {
    struct Expected {
        Summary summary;
        std::vector<uint64_t> first_run;  // by n, 1 to 129
    };
    auto reference = [](const uint8_t *bitmap, uint64_t units, uint32_t cap) {
        Expected e{};
        uint64_t longest = 0, start = 0, run = 0;
        bool at_start = true;
        // Index 0 is unused, and UINT64_MAX marks a length that no run reaches, the value
        // leaf_first_run must return too.
        std::vector<uint64_t> first(130, UINT64_MAX);
        for (uint64_t j = 0; j < units; ++j) {
            if ((bitmap[j / 8] >> (j % 8)) & 1) {
                ++run;
                // A run grows by one unit at a time, so the first time it reaches n gives the
                // lowest start for n. With units 3 to 5 free, unit 4 makes the run 2 long and
                // first[2] becomes 4 + 1 - 2 = 3.
                if (run < first.size() && first[run] == UINT64_MAX) {
                    for (uint64_t n = 1; n <= run; ++n) {
                        if (first[n] == UINT64_MAX)
                            first[n] = j + 1 - n;
                    }
                }
            } else {
                longest = std::max(longest, run);
                if (at_start)
                    start = run;
                at_start = false;
                run = 0;
            }
        }
        // A run that reaches the last unit meets no used unit to close it, so it is counted here.
        // If no used unit was seen at all, it is the start run as well, and in either case run is
        // now the end run.
        longest = std::max(longest, run);
        if (at_start)
            start = run;
        auto capped = [cap](uint64_t v) { return uint32_t(std::min<uint64_t>(v, cap)); };
        e.summary = Summary{capped(longest), capped(start), capped(run)};
        e.first_run.assign(first.begin() + 1, first.end());
        return e;
    };
    // The fixed seed gives the same bitmaps on each run, so a failing round can be repeated.
    std::mt19937_64 random(20261214);
    const uint64_t sizes[] = {32768, 32767, 1000, 129, 128, 64, 63, 1};
    for (int round = 0; round < 300; ++round) {
        uint8_t node[kNodeSize]{};
        // Runs of free units of random lengths, denser or sparser by round.
        const uint64_t longest_run = 1 + random() % (round % 3 == 0 ? 300 : 70);
        for (uint64_t j = random() % 50; j < 32768;) {
            const uint64_t length = 1 + random() % longest_run;
            for (uint64_t u = j; u < std::min<uint64_t>(j + length, 32768); ++u)
                node[u / 8] |= uint8_t(1u << (u % 8));
            // The gap is at least one used unit, so neighbouring runs do not merge.
            j += length + 1 + random() % (round % 2 == 0 ? 3 : 200);
        }
        if (round == 0)
            std::memset(node, 0xff, sizeof node);
        if (round == 1)
            std::memset(node, 0, sizeof node);
        // The bitmap stays filled beyond the smaller counts, so the scans must ignore free bits
        // past units. Counts such as 63 and 32767 end inside a word, 64 and 128 exactly on its
        // edge.
        for (uint64_t units : sizes) {
            const uint32_t cap = round % 2 == 0 ? 128 : 129;
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << units << " units");
            const Expected e = reference(node, units, cap);
            const Summary s = leaf_summary(node, units, cap);
            ASSERT_EQ(s.longest, e.summary.longest);
            ASSERT_EQ(s.start, e.summary.start);
            ASSERT_EQ(s.end, e.summary.end);
            for (uint32_t n = 1; n <= 129; ++n)
                ASSERT_EQ(leaf_first_run(node, units, n), e.first_run[n - 1]) << "n " << n;
        }
    }
}

TEST(CompressedAlloc, InteriorSummariesJoinRunsAcrossChildren) {
    Geometry g{};
    ASSERT_EQ(geometry_compute(UINT64_C(1) << 30, 16384, 9, &g), 0);
    uint8_t node[kNodeSize]{};
    // The packed summary sits in the reference's aux field, 12 bytes in, after the 8-byte offset
    // and 4-byte length.
    auto set = [&](int i, Summary s) { bv_store_le32(node + kRefSize * i + 12, summary_pack(s)); };
    for (int i = 0; i < 64; ++i)
        set(i, {0, 0, 0});
    set(0, {20, 20, 5});
    set(1, {7, 60, 30});  // 5 + 60 crosses the boundary
    set(63, {40, 2, 40});
    const Summary s = interior_summary(g, 1, 0, node, 128);
    // Child 0 ends with 5 free units and child 1 starts with 60, which beats the 40 of child 63.
    // The empty children from 2 to 62 break any further joining, so start and end come from the
    // first and last child alone.
    EXPECT_EQ(s.longest, 65u);
    EXPECT_EQ(s.start, 20u);
    EXPECT_EQ(s.end, 40u);
}

TEST(CompressedNodes, ZeroFill) {
    uint8_t node[kNodeSize]{};
    EXPECT_TRUE(index_node_fill_ok(node));
    node[kNodeSize - 1] = 1;
    EXPECT_FALSE(index_node_fill_ok(node));
    Geometry g{};
    ASSERT_EQ(geometry_compute(1 << 20, 4096, 9, &g), 0);
    uint8_t leaf[kNodeSize];
    alloc_fresh_node(g, 0, 0, 129, leaf);
    EXPECT_TRUE(alloc_node_fill_ok(g, 0, 0, leaf));
    const uint64_t units = g.unit_count;
    // A 1 MiB image has 2048 + 2048 + 8 * 5 = 4136 units, so this sets bit 0 of byte 517, the
    // first bit past the count. Bits there must stay clear, or space that does not exist would
    // look free.
    leaf[units / 8] |= uint8_t(1u << (units % 8));
    EXPECT_FALSE(alloc_node_fill_ok(g, 0, 0, leaf));
}

}  // namespace
