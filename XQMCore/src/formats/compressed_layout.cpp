// On-disk layout of compressed containers: geometry, header slots, references,
// node summaries and the structural checks that run before any byte is trusted.
#include "compressed_layout.h"

#include "platform/errors.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace cmp {

// Translates header slots and references between bytes and structures, and derives from the
// volume's size, chunk size and cipher where everything may lie in the file. header_parse
// recomputes that geometry and compares it with the stored values; the reference checks and the
// allocation tree functions then take their bounds from it. In the allocation tree a leaf is a
// bitmap with a 1 for each free unit, and each parent holds its children's references with a
// packed summary of their free runs in aux. The functions do no I/O, keep no state between calls
// and verify no tags, which is left to their callers.
const uint8_t kMagic[8] = {'Q', 'X', 'Q', 'M', 'C', 'M', 'P', 0};
const uint8_t kHeaderLabel[8] = {'X', 'Q', 'M', 'H', 'D', 'R', 'v', '1'};
const uint8_t kReferenceLabel[8] = {'X', 'Q', 'M', 'R', 'E', 'F', 'v', '1'};

namespace {

//                                  0      1     2      3      4      5      6      7      8      9
//                                  10
constexpr bool kC189[11] = {false, true,  false, false, false, false,
                            false, false, true,  true,  false};
// The position in these tables is the cipher id from the header, so this one allows id 9 alone.
constexpr bool kC9[11] = {false, false, false, false, false, false,
                          false, false, false, true,  false};
constexpr bool kC18910[11] = {false, true,  false, false, false, false,
                              false, false, true,  true,  true};

// Both arrays share the size N, so tables of different lengths do not compile.
template <size_t N>
void copy_bools(bool (&dst)[N], const bool (&src)[N]) {
    for (size_t i = 0; i < N; ++i)
        dst[i] = src[i];
}

// The five flags stand next to each other and convert silently, so their order has to be checked
// by hand against the table below.
Revision make_revision(const bool (&ciphers)[11], bool session, bool repair, bool network,
                       bool boot, bool nonce, uint32_t cap) {
    Revision r{};
    copy_bools(r.cipher_allowed, ciphers);
    r.session = session;
    r.repair = repair;
    r.network = network;
    r.boot_key = boot;
    r.nonce_sector = nonce;
    r.run_cap = cap;
    return r;
}

// Indexed by revision minus 3, so the rows must stay in order without gaps. The last column caps
// the free runs that summaries record, in units: with 512-byte units, 128 is a chunk of 64 KiB and
// 129 adds one unit, as a nonce sector needs.
const Revision kRevisions[7] = {
    make_revision(kC189, false, false, false, false, false, 128),  // 3
    make_revision(kC189, false, false, false, false, false, 128),  // 4
    make_revision(kC9, true, false, true, true, false, 128),       // 5
    make_revision(kC18910, false, false, false, true, true, 129),  // 6
    make_revision(kC18910, true, true, true, true, true, 129),     // 7
    make_revision(kC9, true, true, false, true, false, 129),       // 8
    make_revision(kC9, true, true, true, true, false, 129),        // 9
};

uint64_t ceil_div(uint64_t a, uint64_t b) {
    // Adding b - 1 before dividing could overflow for large a; this form cannot. For example, 130
    // / 64 gives 2 + 1 = 3.
    return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace

const Revision *revision_info(uint32_t revision) {
    if (revision < 3 || revision > 9)
        return nullptr;
    return &kRevisions[revision - 3];
}

// geometry_compute tests the cipher alone. The two agree for parsed headers, because the table
// allows cipher 10 only in revisions 6 and 7.
bool has_nonce_sector(uint32_t revision, uint32_t cipher) {
    return cipher == 10 && revision >= 6;
}

// Writes to out only on success. As an example, take 1 GiB in 64 KiB chunks with a fan-out of 64:
// 16384 chunks need index levels of 256, 4 and 1 nodes, 261 in total.
int geometry_compute(uint64_t virtual_size, uint32_t chunk_size, uint32_t cipher, Geometry *out) {
    Geometry g{};
    if (virtual_size == 0 || virtual_size % 512 != 0)
        return -XQM_EINVAL;
    if (chunk_size != 4096 && chunk_size != 16384 && chunk_size != 65536)
        return -XQM_EINVAL;
    if (virtual_size >= (UINT64_C(1) << 63))
        return -XQM_EFBIG;
    g.virtual_size = virtual_size;
    g.chunk_size = chunk_size;
    g.cipher = cipher;
    g.chunk_count = ceil_div(virtual_size, chunk_size);
    uint64_t level = ceil_div(g.chunk_count, kFanout);
    uint32_t height = 0;
    for (;;) {
        if (height == kMaxIndexLevels)
            return -XQM_EFBIG;
        // Level 0 holds the leaves and the last level the single root; even the smallest volume
        // has one node.
        g.index_level_count[height++] = level;
        g.index_nodes += level;
        if (level == 1)
            break;
        level = ceil_div(level, kFanout);
    }
    g.index_height = height;
    g.nonce_units = cipher == 10 ? g.chunk_count : 0;
    const uint64_t per_chunk = chunk_size / kUnit;
    // The reserve is worth 256 chunks, with their nonce units where the cipher has them: for 64
    // KiB chunks 256 * 128 = 32768 units, or 256 * 129 = 33024.
    g.reserve = g.nonce_units > 0 ? 256 * (per_chunk + 1) : 256 * per_chunk;
    // An index node takes 8 units. The 1 GiB example without nonces gives 32768 + 2097152 + 8 *
    // 261 = 2132008 units.
    g.unit_count = g.reserve + virtual_size / kUnit + 8 * g.index_nodes + g.nonce_units;
    if (g.unit_count >= kMaxUnits)
        return -XQM_EFBIG;
    level = ceil_div(g.unit_count, kBitsPerLeaf);
    uint32_t alloc_height = 0;
    uint64_t per_node = kBitsPerLeaf;
    for (;;) {
        if (alloc_height == kMaxAllocLevels)
            return -XQM_EFBIG;
        g.alloc_level_count[alloc_height] = level;
        // The count of nodes on the levels below, which alloc_node_place uses to number nodes
        // across the whole tree.
        g.alloc_level_first[alloc_height] = g.alloc_nodes;
        g.alloc_units_per_node[alloc_height] = per_node;
        ++alloc_height;
        g.alloc_nodes += level;
        if (level == 1)
            break;
        level = ceil_div(level, kFanout);
        // A span that would no longer fit 64 bits is recorded as 0, and it stays 0 on the levels
        // above.
        per_node = per_node > (UINT64_MAX >> 6) ? 0 : per_node * kFanout;
    }
    g.alloc_height = alloc_height;
    g.data_start = kAllocRegion + kAllocNodeStride * g.alloc_nodes;
    // Dividing the room that is left avoids the product, which could overflow before it was
    // compared.
    if (g.unit_count > (kMaxFile - g.data_start) / kUnit)
        return -XQM_EFBIG;
    g.largest_file = g.data_start + kUnit * g.unit_count;
    *out = g;
    return 0;
}

// What aux means depends on the target: a packed summary for an allocation node, 0 for an index
// node or the sector 0 record, and for a chunk 0 when stored at full length or 1 when compressed.
void ref_decode(const uint8_t *in, Ref *out) {
    out->offset = bv_load_le64(in);
    out->length = bv_load_le32(in + 8);
    out->aux = bv_load_le32(in + 12);
    std::memcpy(out->tag, in + 16, 32);
}

void ref_encode(const Ref &ref, uint8_t *out) {
    bv_store_le64(out, ref.offset);
    bv_store_le32(out + 8, ref.length);
    bv_store_le32(out + 12, ref.aux);
    std::memcpy(out + 16, ref.tag, 32);
}

// Stricter than the test for a fresh allocation node in check_alloc_ref, which has offset 0 but a
// summary in aux.
bool ref_is_zero(const Ref &ref) {
    return ref.offset == 0 && ref.length == 0 && ref.aux == 0 && bv_all_zero(ref.tag, 32);
}

// Offsets and widths here must match params_decode field by field, as both describe the same bytes
// at the start of a slot.
void params_encode(const Params &p, uint8_t out[kParamSize]) {
    std::memcpy(out, kMagic, 8);
    bv_store_le32(out + 8, p.revision);
    bv_store_le32(out + 12, p.block_size);
    bv_store_le32(out + 16, p.sector_size);
    bv_store_le32(out + 20, p.cost);
    bv_store_le64(out + 24, p.virtual_size);
    std::memcpy(out + 32, p.salt, 32);
    bv_store_le32(out + 64, p.cipher);
    bv_store_le32(out + 68, p.chunk_size);
    bv_store_le32(out + 72, p.compression);
    bv_store_le32(out + 76, p.reserved);
    std::memcpy(out + 80, p.volume_id, 16);
    bv_store_le64(out + 96, p.unit_count);
    bv_store_le64(out + 104, p.data_start);
}

// Takes the values as they are and skips the magic; header_parse does the checking.
void params_decode(const uint8_t in[kParamSize], Params *p) {
    p->revision = bv_load_le32(in + 8);
    p->block_size = bv_load_le32(in + 12);
    p->sector_size = bv_load_le32(in + 16);
    p->cost = bv_load_le32(in + 20);
    p->virtual_size = bv_load_le64(in + 24);
    std::memcpy(p->salt, in + 32, 32);
    p->cipher = bv_load_le32(in + 64);
    p->chunk_size = bv_load_le32(in + 68);
    p->compression = bv_load_le32(in + 72);
    p->reserved = bv_load_le32(in + 76);
    std::memcpy(p->volume_id, in + 80, 16);
    p->unit_count = bv_load_le64(in + 96);
    p->data_start = bv_load_le64(in + 104);
}

// Structural checks only: the tag at the end of the slot is not looked at. -XQM_ENOTSUP stands for
// a value this code does not handle, -XQM_EINVAL for a malformed or inconsistent slot. The outputs
// are assigned at the very end, so a refused slot leaves them untouched.
int header_parse(const uint8_t s[kSlotSize], int slot, uint64_t file_length, Params *params,
                 Checkpoint *cp, Geometry *geometry) {
    if (std::memcmp(s, kMagic, 8) != 0)
        return -XQM_EINVAL;
    Params p{};
    params_decode(s, &p);
    const Revision *rev = revision_info(p.revision);
    if (rev == nullptr || p.block_size != 4096 || p.sector_size != 512)
        return -XQM_ENOTSUP;
    if (p.cost != (p.revision == 9 ? 3u : XQM_PBKDF2_ITERATIONS))
        return -XQM_ENOTSUP;
    if (p.compression > 1)
        return -XQM_ENOTSUP;
    // The range test has to come first, since the table has 11 entries.
    if (p.cipher > 10 || !rev->cipher_allowed[p.cipher])
        return -XQM_ENOTSUP;
    const uint32_t session = bv_load_le32(s + 276);
    if (rev->session) {
        if (session > 1)
            return -XQM_ENOTSUP;
    } else if (session != 0) {
        return -XQM_EINVAL;
    }
    if (xqm_cipher_supported(p.cipher) == 0)
        return -XQM_ENOTSUP;
    if (p.reserved != 0)
        return -XQM_EINVAL;
    Geometry g{};
    if (geometry_compute(p.virtual_size, p.chunk_size, p.cipher, &g) != 0)
        return -XQM_EINVAL;
    // Both values follow from the other parameters, so a stored value that differs means an
    // inconsistent header. Later bounds come from the computed geometry.
    if (p.unit_count != g.unit_count || p.data_start != g.data_start)
        return -XQM_EINVAL;
    Checkpoint c{};
    c.generation = bv_load_le64(s + 112);
    // Even generations belong in slot 0 and odd ones in slot 1, so consecutive checkpoints
    // alternate and writing one leaves the previous header in place. Generation 0 is never valid.
    if (c.generation == 0 || (c.generation & 1) != uint64_t(slot))
        return -XQM_EINVAL;
    c.file_end = bv_load_le64(s + 120);
    if (c.file_end % kUnit != 0 || c.file_end < g.data_start || c.file_end > g.largest_file ||
        c.file_end > file_length) {
        return -XQM_EINVAL;
    }
    c.freed_count = bv_load_le32(s + 272);
    c.session = session;
    // Bounds the count before it is used to compute an offset in the slot and to fill the freed
    // array.
    if (c.freed_count > kMaxFreed || bv_load_le64(s + 280) != 0)
        return -XQM_EINVAL;
    const size_t extents_end = kExtentsOffset + 16 * size_t(c.freed_count);
    // Bytes between the last extent and the tag must be zero, as header_encode leaves them.
    if (!bv_all_zero(s + extents_end, kHeaderTagOffset - extents_end))
        return -XQM_EINVAL;
    // A freed extent is at most one stored chunk: 65536 bytes for the largest chunk size, or 66048
    // with the nonce unit of cipher 10.
    const uint64_t max_extent = p.chunk_size + (p.cipher == 10 ? 512u : 0u);
    for (uint32_t i = 0; i < c.freed_count; ++i) {
        Extent e{bv_load_le64(s + kExtentsOffset + 16 * i),
                 bv_load_le64(s + kExtentsOffset + 16 * i + 8)};
        // The offset is compared with largest_file before it is subtracted from it, so the
        // difference cannot wrap, and by the last test the sum is known to fit.
        if (e.offset < g.data_start || e.length == 0 || e.offset % kUnit != 0 ||
            e.length % kUnit != 0 || e.length > max_extent || e.offset > g.largest_file ||
            e.length > g.largest_file - e.offset || e.offset + e.length > c.file_end) {
            return -XQM_EINVAL;
        }
        for (uint32_t j = 0; j < i; ++j) {
            const Extent &o = c.freed[j];
            // Extents that merely touch are accepted: 4096 to 8192 and 8192 to 12288 share no
            // byte. With an overlap the same units would be listed as freed twice.
            if (e.offset < o.offset + o.length && o.offset < e.offset + e.length) {
                return -XQM_EINVAL;
            }
        }
        c.freed[i] = e;
    }
    // Only decoded here; whether the references point to allowed places is for the check functions
    // below.
    ref_decode(s + 128, &c.index_root);
    ref_decode(s + 176, &c.alloc_root);
    ref_decode(s + 224, &c.sector0);
    *params = p;
    *cp = c;
    *geometry = g;
    return 0;
}

void header_encode(const Params &params, const Checkpoint &c, uint8_t out[kSlotSize]) {
    // Zeroing the slot first gives the empty fields and unused extents the value header_parse
    // demands. The tag stays zero until the caller fills it in.
    std::memset(out, 0, kSlotSize);
    params_encode(params, out);
    bv_store_le64(out + 112, c.generation);
    bv_store_le64(out + 120, c.file_end);
    ref_encode(c.index_root, out + 128);
    ref_encode(c.alloc_root, out + 176);
    ref_encode(c.sector0, out + 224);
    bv_store_le32(out + 272, c.freed_count);
    bv_store_le32(out + 276, c.session);
    for (uint32_t i = 0; i < c.freed_count && i < kMaxFreed; ++i) {
        bv_store_le64(out + kExtentsOffset + 16 * i, c.freed[i].offset);
        bv_store_le64(out + kExtentsOffset + 16 * i + 8, c.freed[i].length);
    }
}

// Binds an object to its volume, its role, its number and its place, so that valid bytes copied to
// another position or from another volume do not match their tag. The reference's own tag is left
// out, being the value computed from this.
void tag_context(const Params &params, uint32_t kind, uint32_t level, uint64_t number,
                 const Ref &ref, uint8_t out[kContextSize]) {
    std::memcpy(out, kReferenceLabel, 8);
    std::memcpy(out + 8, params.volume_id, 16);
    bv_store_le64(out + 24, params.virtual_size);
    bv_store_le32(out + 32, params.chunk_size);
    bv_store_le32(out + 36, params.cipher);
    bv_store_le32(out + 40, kind);
    bv_store_le32(out + 44, level);
    bv_store_le64(out + 48, number);
    bv_store_le64(out + 56, ref.offset);
    bv_store_le32(out + 64, ref.length);
    bv_store_le32(out + 68, ref.aux);
}

// The three counts share 24 bits. A run at either end of the node is itself a run, so neither can
// exceed the longest.
bool summary_valid(uint32_t packed, uint32_t cap) {
    if (packed > 0xffffffu)
        return false;
    const Summary s = summary_unpack(packed);
    return s.longest <= cap && s.start <= s.longest && s.end <= s.longest;
}

// UINT64_MAX stands for a position beyond 64 bits; alloc_node_units then reports 0 units.
uint64_t alloc_node_first_unit(const Geometry &geo, uint32_t level, uint64_t number) {
    const uint64_t per = geo.alloc_units_per_node[level];
    if (per == 0 || number > UINT64_MAX / per)
        return UINT64_MAX;
    return number * per;
}

uint64_t alloc_node_units(const Geometry &geo, uint32_t level, uint64_t number) {
    const uint64_t first = alloc_node_first_unit(geo, level, number);
    if (first >= geo.unit_count)
        return 0;
    const uint64_t per = geo.alloc_units_per_node[level];
    // The last node of a level covers just the rest. With 32768 units per leaf, the 2132008 units
    // of the example above fill 65 leaves and leave 2088 for the last.
    return std::min<uint64_t>(per == 0 ? UINT64_MAX : per, geo.unit_count - first);
}

// Each node has three fixed places side by side. Two checkpoints can occupy at most two of them,
// which leaves one for a new copy.
uint64_t alloc_node_place(const Geometry &geo, uint32_t level, uint64_t number, int which) {
    const uint64_t global = geo.alloc_level_first[level] + number;
    return kAllocRegion + kAllocNodeStride * global + kNodeSize * uint64_t(which);
}

int alloc_place_index(const Geometry &geo, uint32_t level, uint64_t number, uint64_t offset) {
    for (int i = 0; i < 3; ++i) {
        if (alloc_node_place(geo, level, number, i) == offset)
            return i;
    }
    return -1;
}

Summary alloc_fresh_summary(const Geometry &geo, uint32_t level, uint64_t number, uint32_t cap) {
    // In a node without used units the longest run, the start and the end are the same run, cut to
    // the cap.
    const uint32_t n = uint32_t(std::min<uint64_t>(alloc_node_units(geo, level, number), cap));
    return Summary{n, n, n};
}

// Offset 0 marks a node that was never written, and aux still tells the parent how much is free in
// it.
Ref alloc_fresh_ref(const Geometry &geo, uint32_t level, uint64_t number, uint32_t cap) {
    Ref r{};
    r.aux = summary_pack(alloc_fresh_summary(geo, level, number, cap));
    return r;
}

void alloc_fresh_node(const Geometry &geo, uint32_t level, uint64_t number, uint32_t cap,
                      uint8_t out[kNodeSize]) {
    std::memset(out, 0, kNodeSize);
    if (level == 0) {
        const uint64_t units = alloc_node_units(geo, 0, number);
        std::memset(out, 0xff, size_t(units / 8));
        // Units past the end get 0 bits and so never look free: 13 units give the bytes 0xff and
        // 0x1f.
        if (units % 8 != 0)
            out[units / 8] = uint8_t((1u << (units % 8)) - 1);
        return;
    }
    for (uint32_t i = 0; i < kFanout; ++i) {
        const uint64_t child = number * kFanout + i;
        // Entries for children that do not exist stay zero from the memset.
        if (child >= geo.alloc_level_count[level - 1])
            break;
        ref_encode(alloc_fresh_ref(geo, level - 1, child, cap), out + kRefSize * i);
    }
}

namespace {

// The longest run of 1 bits anywhere in a word.
uint64_t longest_ones(uint64_t word) {
    uint64_t length = 0;
    // Each round shortens every run by one bit, so the number of rounds is the longest run:
    // 1110110 becomes 1100100, then 1000000, then 0, which is 3.
    for (; word != 0; ++length)
        word &= word << 1;
    return length;
}

}  // namespace

Summary leaf_summary(const uint8_t bitmap[kNodeSize], uint64_t units, uint32_t cap) {
    // Unit j is bit j % 8 of byte j / 8, so a little-endian word holds 64
    // units in bit order: whole words are measured with bit counts.
    uint64_t longest = 0, start = 0, run = 0;
    bool at_start = true;
    // Called at each used unit that ends a run, even an empty one. The first call fixes start,
    // which is therefore 0 when unit 0 is used.
    auto end_run = [&] {
        longest = std::max(longest, run);
        if (at_start) {
            start = run;
            at_start = false;
        }
        run = 0;
    };
    uint64_t j = 0;
    for (; units - j >= 64; j += 64) {
        const uint64_t word = bv_load_le64(bitmap + j / 8);
        // A word of free units only extends the run. Below, its bits would count both at the low
        // and at the high end.
        if (word == ~UINT64_C(0)) {
            run += 64;
            continue;
        }
        // The free units below the first used one end the current run; those
        // above the last used one start the next.
        run += uint64_t(std::countr_one(word));
        end_run();
        longest = std::max(longest, longest_ones(word));
        run = uint64_t(std::countl_one(word));
    }
    for (; j < units; ++j) {
        if ((bitmap[j / 8] >> (j % 8)) & 1) {
            ++run;
        } else {
            end_run();
        }
    }
    // The run that reaches the end was never closed. If no used unit was found, it is also the
    // start.
    longest = std::max(longest, run);
    if (at_start)
        start = run;
    return Summary{uint32_t(std::min<uint64_t>(longest, cap)),
                   uint32_t(std::min<uint64_t>(start, cap)),
                   uint32_t(std::min<uint64_t>(run, cap))};
}

// Gives the lowest unit where n free units begin, or UINT64_MAX if there is none. Runs may cross
// words: with 10 free units before j, 12 at the bottom of the word and n = 20, the result is j -
// 10.
uint64_t leaf_first_run(const uint8_t bitmap[kNodeSize], uint64_t units, uint32_t n) {
    if (n == 0)
        return 0;
    uint64_t run = 0;  // free units just before j
    uint64_t j = 0;
    for (; units - j >= 64; j += 64) {
        const uint64_t word = bv_load_le64(bitmap + j / 8);
        if (word == ~UINT64_C(0)) {
            if (run + 64 >= n)
                return j - run;
            run += 64;
            continue;
        }
        const auto below = uint64_t(std::countr_one(word));
        if (run + below >= n)
            return j - run;
        // The runs after the first used unit; one reaching the word's end
        // goes on into the next word.
        run = 0;
        for (uint64_t b = below; b < 64;) {
            const uint64_t rest = word >> b;
            // Nothing but used units is left in the word, so no run is carried into the next one.
            if (rest == 0)
                break;
            b += uint64_t(std::countr_zero(rest));
            // The shift brings zeros in from above, so the count stops at the end of the word at
            // the latest.
            const uint64_t ones = uint64_t(std::countr_one(word >> b));
            if (ones >= n)
                return j + b;
            if (b + ones == 64) {
                run = ones;
                break;
            }
            b += ones;
        }
    }
    for (; j < units; ++j) {
        if ((bitmap[j / 8] >> (j % 8)) & 1) {
            if (++run == n)
                return j + 1 - n;
        } else {
            run = 0;
        }
    }
    return UINT64_MAX;
}

// Joins the children's summaries without reading the children. carried is the free run that ends
// where the next child begins: an end of 5 followed by a start of 7 makes a run of 12 across the
// border.
Summary interior_summary(const Geometry &geo, uint32_t level, uint64_t number,
                         const uint8_t node[kNodeSize], uint32_t cap) {
    uint64_t longest = 0, start = 0, carried = 0;
    bool prefix_free = true;
    for (uint32_t i = 0; i < kFanout; ++i) {
        const uint64_t child = number * kFanout + i;
        if (child >= geo.alloc_level_count[level - 1])
            break;
        const uint64_t len = alloc_node_units(geo, level - 1, child);
        if (len == 0)
            break;
        const Summary s = summary_unpack(bv_load_le32(node + kRefSize * i + 12));
        longest = std::max({longest, uint64_t(s.longest), carried + s.start});
        // A free child larger than the cap has a start below its length and does not count as
        // whole. The result is still right, because its start and end already equal the cap to
        // which the sums are cut.
        const bool whole = s.start >= len;
        if (prefix_free) {
            start += s.start;
            prefix_free = whole;
        }
        carried = whole ? carried + len : s.end;
    }
    auto capped = [cap](uint64_t v) { return uint32_t(std::min<uint64_t>(v, cap)); };
    return Summary{capped(longest), capped(start), capped(carried)};
}

// The space behind the references must be zero; interior allocation nodes have the same form and
// are tested here too.
bool index_node_fill_ok(const uint8_t node[kNodeSize]) {
    return bv_all_zero(node + kFanout * kRefSize, kNodeSize - kFanout * kRefSize);
}

bool alloc_node_fill_ok(const Geometry &geo, uint32_t level, uint64_t number,
                        const uint8_t node[kNodeSize]) {
    if (level > 0)
        return index_node_fill_ok(node);
    const uint64_t units = alloc_node_units(geo, 0, number);
    // The spare bits of a partly used last byte must be clear: with 13 units, bits 5 to 7 of byte
    // 1 and then the bytes from 2 on.
    if (units % 8 != 0 && (node[units / 8] >> (units % 8)) != 0)
        return false;
    const size_t first_clear = size_t((units + 7) / 8);
    return bv_all_zero(node + first_clear, kNodeSize - first_clear);
}

// Uses the geometry's limits; the checkpoint's file end is not tested here.
int check_index_ref(const Geometry &geo, const Ref &ref) {
    if (ref.length != kNodeSize || ref.aux != 0 || ref.offset % kUnit != 0 ||
        ref.offset < geo.data_start || ref.offset > geo.largest_file - kNodeSize) {
        return -XQM_EILSEQ;
    }
    return 0;
}

int check_alloc_ref(const Geometry &geo, uint32_t level, uint64_t number, const Ref &ref,
                    uint32_t cap) {
    if (level >= geo.alloc_height || number >= geo.alloc_level_count[level])
        return -XQM_EILSEQ;
    // A node that was never written must carry exactly the summary of a fully free node and no
    // tag, so a reference cannot claim other free space without a stored node behind it.
    if (ref.offset == 0) {
        const Ref fresh = alloc_fresh_ref(geo, level, number, cap);
        return ref.length == 0 && ref.aux == fresh.aux && bv_all_zero(ref.tag, 32) ? 0
                                                                                   : -XQM_EILSEQ;
    }
    if (ref.length != kNodeSize || alloc_place_index(geo, level, number, ref.offset) < 0 ||
        !summary_valid(ref.aux, cap)) {
        return -XQM_EILSEQ;
    }
    return 0;
}

int check_object_ref(const Geometry &geo, const Ref &ref, uint32_t logical, uint32_t prefix,
                     uint64_t file_end, bool sector0) {
    // prefix counts bytes stored in addition to the payload, so a length of prefix or less would
    // mean an empty object. The sum is taken in 64 bits.
    if (ref.length <= prefix || ref.length > uint64_t(logical) + prefix)
        return -XQM_EILSEQ;
    if (ref.aux > (sector0 ? 0u : 1u))
        return -XQM_EILSEQ;
    // An uncompressed object has one possible length, while a compressed one may be shorter.
    if (ref.aux == 0 && ref.length != logical + prefix)
        return -XQM_EILSEQ;
    if (ref.offset % kUnit != 0 || ref.offset < geo.data_start)
        return -XQM_EILSEQ;
    const uint64_t padded = round_unit(ref.length);
    // The space taken is the length rounded up to whole units, so 700 bytes need 1024 with
    // 512-byte units. The first test keeps the sum in the second from overflowing.
    if (ref.offset > geo.largest_file - padded || ref.offset + padded > file_end) {
        return -XQM_EILSEQ;
    }
    return 0;
}

uint32_t chunk_logical_length(const Geometry &geo, uint64_t chunk) {
    // Sector 0 has a record of its own, so chunk 0 begins after it: a 4096-byte chunk 0 holds 3584
    // bytes. The last chunk ends with the volume, and a 512-byte volume leaves chunk 0 with length
    // 0.
    const uint64_t start = chunk == 0 ? 512 : chunk * geo.chunk_size;
    const uint64_t end = std::min<uint64_t>((chunk + 1) * geo.chunk_size, geo.virtual_size);
    return end > start ? uint32_t(end - start) : 0;
}

uint64_t chunk_first_sector(const Geometry &geo, uint64_t chunk) {
    // Matches the start in chunk_logical_length, counted in sectors: chunk 0 begins at sector 1,
    // and chunk 2 of 64 KiB at 2 * 128 = 256.
    return chunk == 0 ? 1 : chunk * (geo.chunk_size / kUnit);
}

}  // namespace cmp
