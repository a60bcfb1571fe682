// On-disk layout of compressed containers: constants, geometry, header slots,
// references, index and allocation nodes, and their structural checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace cmp {

constexpr uint32_t kSlotSize = 4096;
constexpr uint32_t kNodeSize = 4096;
constexpr uint32_t kUnit = 512;
constexpr uint32_t kParamSize = 112;
constexpr uint32_t kRefSize = 48;
constexpr uint32_t kFanout = 64;
constexpr uint32_t kBitsPerLeaf = 32768;
constexpr uint32_t kMaxFreed = 128;
constexpr uint32_t kHeaderTagOffset = 4064;
constexpr uint32_t kExtentsOffset = 288;
constexpr uint64_t kAllocRegion = 8192;
constexpr uint64_t kAllocNodeStride = 12288;
constexpr uint32_t kMaxIndexLevels = 10;
constexpr uint32_t kMaxAllocLevels = 12;
constexpr uint32_t kContextSize = 72;
constexpr uint32_t kNonceSize = 24;
constexpr uint64_t kMaxUnits = UINT64_C(1) << 54;
constexpr uint64_t kMaxFile = (UINT64_C(1) << 63) - 512;

extern const uint8_t kMagic[8];
// Domain labels of the header tag and of every reference tag. Constants of the
// format: changing either makes every existing container unreadable.
extern const uint8_t kHeaderLabel[8];
extern const uint8_t kReferenceLabel[8];

enum Kind : uint32_t { kKindChunk = 1, kKindIndex = 2, kKindAlloc = 3, kKindSector0 = 4 };

// What a revision allows and how its keys are derived.
struct Revision {
    bool cipher_allowed[11];
    bool session;       // the header's session flag may be set (5, 7, 8, 9)
    bool repair;        // an unclean container may be resumed for repair (7, 8, 9)
    bool network;       // usable over the network (5, 7, 9)
    bool boot_key;      // sector-0 record under the network boot key (5 and later)
    bool nonce_sector;  // cipher 10 chunks start with a nonce sector (6 and later)
    uint32_t run_cap;   // 128 or 129
};
// nullptr for revisions outside 3..9.
const Revision *revision_info(uint32_t revision);

struct Geometry {
    uint64_t virtual_size;
    uint32_t chunk_size;
    uint32_t cipher;
    uint64_t chunk_count;
    uint32_t index_height;  // 1..10
    uint64_t index_level_count[kMaxIndexLevels];
    uint64_t index_nodes;
    uint64_t nonce_units;
    uint64_t reserve;
    uint64_t unit_count;
    uint32_t alloc_height;
    uint64_t alloc_level_count[kMaxAllocLevels];
    uint64_t alloc_level_first[kMaxAllocLevels];
    uint64_t alloc_units_per_node[kMaxAllocLevels];  // 0 when it passes 2^64
    uint64_t alloc_nodes;
    uint64_t data_start;
    uint64_t largest_file;  // data start + 512 x unit count
};

// 0, -XQM_EINVAL (size or chunk size) or -XQM_EFBIG (limits).
int geometry_compute(uint64_t virtual_size, uint32_t chunk_size, uint32_t cipher, Geometry *out);

// One 48-byte reference: offset, length, flag or summary, tag.
struct Ref {
    uint64_t offset;
    uint32_t length;
    uint32_t aux;
    uint8_t tag[32];
};
void ref_decode(const uint8_t *in, Ref *out);
void ref_encode(const Ref &ref, uint8_t *out);
bool ref_is_zero(const Ref &ref);

struct Extent {
    uint64_t offset;
    uint64_t length;
};

// The mutable part of a header (bytes 112..4063).
struct Checkpoint {
    uint64_t generation;
    uint64_t file_end;
    Ref index_root;
    Ref alloc_root;
    Ref sector0;
    uint32_t freed_count;
    uint32_t session;
    Extent freed[kMaxFreed];
};

// The parameter block (bytes 0..111), which never changes after creation.
struct Params {
    uint32_t revision;
    uint32_t block_size;
    uint32_t sector_size;
    uint32_t cost;
    uint64_t virtual_size;
    uint8_t salt[32];
    uint32_t cipher;
    uint32_t chunk_size;
    uint32_t compression;
    uint32_t reserved;
    uint8_t volume_id[16];
    uint64_t unit_count;
    uint64_t data_start;
};
void params_encode(const Params &params, uint8_t out[kParamSize]);
void params_decode(const uint8_t in[kParamSize], Params *out);

// Checks a header slot. Returns 0 (parsed into the outputs), -XQM_ENOTSUP for
// a rule marked unsupported, -XQM_EINVAL for any other failure (a missing magic
// included). slot is 0 for A, 1 for B; file_length bounds the file end.
int header_parse(const uint8_t slot_bytes[kSlotSize], int slot, uint64_t file_length,
                 Params *params, Checkpoint *checkpoint, Geometry *geometry);

// Encodes a header without its tag (bytes 4064..4095 are left zero).
void header_encode(const Params &params, const Checkpoint &checkpoint, uint8_t out[kSlotSize]);

// The 72-byte authentication context of an object (everything but the label
// and the reference are taken from the parameter block).
void tag_context(const Params &params, uint32_t kind, uint32_t level, uint64_t number,
                 const Ref &ref, uint8_t out[kContextSize]);

// Free-run summaries (bytes 0..2: longest, start, end; byte 3 zero).
struct Summary {
    uint32_t longest;
    uint32_t start;
    uint32_t end;
};
inline uint32_t summary_pack(const Summary &s) {
    return s.longest | (s.start << 8) | (s.end << 16);
}
inline Summary summary_unpack(uint32_t v) {
    return Summary{v & 0xffu, (v >> 8) & 0xffu, (v >> 16) & 0xffu};
}
// Whether a stored summary is well formed for the revision's cap.
bool summary_valid(uint32_t packed, uint32_t cap);

// Units of the data area that exist in the range of allocation node number n
// at level k (0 for a node past the unit count).
uint64_t alloc_node_units(const Geometry &geo, uint32_t level, uint64_t number);
// First unit covered by node n at level k.
uint64_t alloc_node_first_unit(const Geometry &geo, uint32_t level, uint64_t number);
// The three file offsets of allocation node n at level k.
uint64_t alloc_node_place(const Geometry &geo, uint32_t level, uint64_t number, int which);
// Which of the node's places the offset is, or -1.
int alloc_place_index(const Geometry &geo, uint32_t level, uint64_t number, uint64_t offset);
// The summary of a never-written node: all its existing units free.
Summary alloc_fresh_summary(const Geometry &geo, uint32_t level, uint64_t number, uint32_t cap);
// The reference of a never-written node.
Ref alloc_fresh_ref(const Geometry &geo, uint32_t level, uint64_t number, uint32_t cap);
// Fills a made-up node: an all-free bitmap leaf or an interior node of
// never-written references.
void alloc_fresh_node(const Geometry &geo, uint32_t level, uint64_t number, uint32_t cap,
                      uint8_t out[kNodeSize]);
// Summary of a bitmap leaf over its existing units.
Summary leaf_summary(const uint8_t bitmap[kNodeSize], uint64_t units, uint32_t cap);
// The first unit of the first run of at least n free units among a leaf's
// `units`, or UINT64_MAX when there is none.
uint64_t leaf_first_run(const uint8_t bitmap[kNodeSize], uint64_t units, uint32_t n);
// Summary of an interior node from its children's references.
Summary interior_summary(const Geometry &geo, uint32_t level, uint64_t number,
                         const uint8_t node[kNodeSize], uint32_t cap);
// Zero-fill rules of nodes: the last 1024 bytes of index and interior nodes,
// the bits past the unit count of a bitmap leaf.
bool index_node_fill_ok(const uint8_t node[kNodeSize]);
bool alloc_node_fill_ok(const Geometry &geo, uint32_t level, uint64_t number,
                        const uint8_t node[kNodeSize]);

// Structural checks of references before anything is read (-XQM_EILSEQ).
int check_index_ref(const Geometry &geo, const Ref &ref);
int check_alloc_ref(const Geometry &geo, uint32_t level, uint64_t number, const Ref &ref,
                    uint32_t cap);
// A chunk or the sector-0 record: logical length, nonce prefix, file end.
int check_object_ref(const Geometry &geo, const Ref &ref, uint32_t logical, uint32_t prefix,
                     uint64_t file_end, bool sector0);

// Logical length of chunk k (chunk 0 starts at byte 512).
uint32_t chunk_logical_length(const Geometry &geo, uint64_t chunk);
// First virtual sector of chunk k (1 for chunk 0).
uint64_t chunk_first_sector(const Geometry &geo, uint64_t chunk);
// Whether chunks of this container start with a nonce sector.
bool has_nonce_sector(uint32_t revision, uint32_t cipher);

inline uint64_t round_unit(uint64_t n) {
    return (n + kUnit - 1) / kUnit * kUnit;
}

}  // namespace cmp
