// Compressed containers: copy-on-write transactions, the first-fit allocator
// over the bitmap tree, checkpoints into alternating header slots, the embedded
// write session, creation and close.
#include "compressed_internal.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "xqm/block_io.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/mac.h"
#include "xqm/random.h"
#include "xqm/secret.h"

#include <lz4.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

using namespace cmp;

#ifdef BV_TEST_ONLY_OPTIONS
namespace {
// The planted fault of this process (see xqm_compressed_test_header_first).
bool test_header_first = false;
}  // namespace

void xqm_compressed_test_header_first(bool enabled) {
    test_header_first = enabled;
}
#endif

namespace {

bool is_network(const xqm_compressed *st) {
    return st->network;
}

void set_sticky(xqm_compressed *st, int error) {
    if (st->sticky == 0 && error < 0)
        st->sticky = error;
}

bool same_ref_fields(const Ref &a, const Ref &b) {
    return a.offset == b.offset && a.length == b.length && a.aux == b.aux;
}

uint64_t unit_of(const xqm_compressed *st, uint64_t offset) {
    return (offset - st->geo.data_start) / kUnit;
}

uint64_t pow64(uint32_t e) {
    uint64_t v = 1;
    for (uint32_t i = 0; i < e; ++i)
        v *= kFanout;
    return v;
}

uint32_t chunk_op_limit(const xqm_compressed *st) {
    return st->batched ? std::max(kMaxChunkOps, kBatchedTransactionBytes / st->geo.chunk_size)
                       : kMaxChunkOps;
}

void discard_txn(xqm_compressed *st) {
    cmp_txn *txn = st->txn;
    st->txn = nullptr;
    if (txn == nullptr)
        return;
    if (st->spare_txn != nullptr) {
        cmp_txn_free(txn);
        return;
    }
    // Emptied and kept for the next transaction: its node copies and stored
    // objects go now, its lists' room stays.
    for (uint32_t i = 0; i < txn->dirty_count; ++i) {
        std::free(txn->dirty[i].node);
        txn->dirty[i] = cmp_dirty{};
    }
    for (uint32_t i = 0; i < txn->pending_count; ++i) {
        std::free(txn->pending[i].bytes);
        txn->pending[i] = cmp_pending{};
    }
    txn->cp = Checkpoint{};
    txn->dirty_count = txn->pending_count = txn->ops = 0;
    st->spare_txn = txn;
}

int add_freed(cmp_txn *txn, uint64_t offset, uint64_t length) {
    if (txn->cp.freed_count >= kMaxFreed)
        return -XQM_E2BIG;
    txn->cp.freed[txn->cp.freed_count++] = Extent{offset, length};
    return 0;
}

// --- allocation tree -------------------------------------------------------

// Offset of node (level, number) in the checkpoint's tree, 0 when never written.
int place_in_checkpoint(xqm_compressed *st, const Checkpoint &cp, uint32_t level, uint64_t number,
                        uint64_t *offset) {
    Ref ref = cp.alloc_root;
    uint8_t node[kNodeSize];
    for (uint32_t l = st->geo.alloc_height - 1; l > level; --l) {
        if (ref.offset == 0)
            break;
        const uint64_t n = number / pow64(l - level);
        int rc = cmp_fetch_alloc_node(st, cp, l, n, ref, cp.file_end, node);
        if (rc != 0)
            return rc;
        ref_decode(node + kRefSize * ((number / pow64(l - 1 - level)) % kFanout), &ref);
    }
    *offset = ref.offset;
    return 0;
}

// The transaction's copy of the node at `offset`: 1 with it in `out`, 0 when
// the node has no copy yet, -XQM_EILSEQ when that copy belongs to another node.
int existing_dirty(cmp_txn *txn, uint32_t kind, uint32_t level, uint64_t number, uint64_t offset,
                   cmp_dirty **out) {
    cmp_dirty *d = cmp_find_dirty(txn, kind, offset);
    if (d == nullptr)
        return 0;
    if (d->level != level || d->number != number)
        return -XQM_EILSEQ;
    *out = d;
    return 1;
}

// Records a node copy held in `node` (which the transaction now owns), to be
// written at `offset`; the caller has checked there is room.
cmp_dirty *add_dirty(cmp_txn *txn, uint32_t kind, uint32_t level, uint64_t number, uint64_t offset,
                     uint8_t *node) {
    cmp_dirty *d = &txn->dirty[txn->dirty_count++];
    *d = cmp_dirty{};
    d->kind = kind;
    d->level = level;
    d->number = number;
    d->ref.offset = offset;
    d->ref.length = kNodeSize;
    d->node = node;
    return d;
}

int dirty_alloc(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref,
                cmp_dirty **out) {
    if (int found = existing_dirty(st->txn, kKindAlloc, level, number, ref.offset, out); found != 0)
        return found < 0 ? found : 0;
    cmp_txn *txn = st->txn;
    if (txn->dirty_count >= kMaxDirty)
        return -XQM_E2BIG;
    auto *node = static_cast<uint8_t *>(std::malloc(kNodeSize));
    if (node == nullptr)
        return -XQM_ENOMEM;
    int rc = cmp_fetch_alloc_node(st, st->cp[st->current], level, number, ref,
                                  st->cp[st->current].file_end, node);
    uint64_t other = 0;
    const int o = 1 - st->current;
    if (rc == 0 && st->good[o])
        rc = place_in_checkpoint(st, st->cp[o], level, number, &other);
    if (rc != 0) {
        std::free(node);
        return rc;
    }
    int which = -1;
    for (int i = 0; i < 3 && which < 0; ++i) {
        const uint64_t place = alloc_node_place(st->geo, level, number, i);
        if (place != ref.offset && place != other)
            which = i;
    }
    if (which < 0) {
        std::free(node);
        return -XQM_EILSEQ;
    }
    *out = add_dirty(txn, kKindAlloc, level, number,
                     alloc_node_place(st->geo, level, number, which), node);
    (*out)->ref.aux = ref.aux;
    return 0;
}

int mark_rec(xqm_compressed *st, uint32_t level, uint64_t number, Ref *ref, uint64_t unit,
             uint64_t count, bool used) {
    cmp_dirty *d = nullptr;
    int rc = dirty_alloc(st, level, number, *ref, &d);
    if (rc != 0)
        return rc;
    const uint64_t first = alloc_node_first_unit(st->geo, level, number);
    const uint32_t cap = cmp_run_cap(st);
    Summary sum{};
    if (level == 0) {
        for (uint64_t u = unit - first; u < unit - first + count; ++u) {
            uint8_t &byte = d->node[u / 8];
            const uint8_t bit = uint8_t(1u << (u % 8));
            const bool is_free = (byte & bit) != 0;
            if (is_free != used)
                return -XQM_EILSEQ;  // allocated or freed twice
            byte = used ? uint8_t(byte & ~bit) : uint8_t(byte | bit);
        }
        sum = leaf_summary(d->node, alloc_node_units(st->geo, 0, number), cap);
    } else {
        const uint64_t per = st->geo.alloc_units_per_node[level - 1];
        uint64_t u = unit;
        const uint64_t end = unit + count;
        while (u < end) {
            const uint64_t child = u / per;
            const uint32_t i = uint32_t(child - number * kFanout);
            if (i >= kFanout || child >= st->geo.alloc_level_count[level - 1])
                return -XQM_EILSEQ;
            const uint64_t piece_end = std::min(end, (child + 1) * per);
            Ref cref{};
            ref_decode(d->node + kRefSize * i, &cref);
            rc = mark_rec(st, level - 1, child, &cref, u, piece_end - u, used);
            if (rc != 0)
                return rc;
            ref_encode(cref, d->node + kRefSize * i);
            u = piece_end;
        }
        sum = interior_summary(st->geo, level, number, d->node, cap);
    }
    d->ref.aux = summary_pack(sum);
    *ref = d->ref;
    return 0;
}

int mark_units(xqm_compressed *st, uint64_t unit, uint64_t count, bool used) {
    if (count == 0 || unit >= st->geo.unit_count || count > st->geo.unit_count - unit) {
        return -XQM_EILSEQ;
    }
    Ref root = st->txn->cp.alloc_root;
    const int rc = mark_rec(st, st->geo.alloc_height - 1, 0, &root, unit, count, used);
    if (rc == 0)
        st->txn->cp.alloc_root = root;
    return rc;
}

int search(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref, uint32_t n,
           uint64_t *unit) {
    uint8_t node[kNodeSize];
    int rc = cmp_fetch_alloc_node(st, st->cp[st->current], level, number, ref,
                                  st->cp[st->current].file_end, node);
    if (rc != 0)
        return rc;
    const uint64_t first = alloc_node_first_unit(st->geo, level, number);
    if (level == 0) {
        const uint64_t at = leaf_first_run(node, alloc_node_units(st->geo, 0, number), n);
        if (at == UINT64_MAX)
            return -XQM_EILSEQ;
        *unit = first + at;
        return 0;
    }
    uint64_t carried = 0;
    for (uint32_t i = 0; i < kFanout; ++i) {
        const uint64_t child = number * kFanout + i;
        if (child >= st->geo.alloc_level_count[level - 1])
            break;
        const uint64_t len = alloc_node_units(st->geo, level - 1, child);
        if (len == 0)
            break;
        Ref cref{};
        ref_decode(node + kRefSize * i, &cref);
        const Summary s = summary_unpack(cref.aux);
        const uint64_t child_first = alloc_node_first_unit(st->geo, level - 1, child);
        if (carried + s.start >= n) {
            *unit = child_first - carried;
            return 0;
        }
        if (s.longest >= n)
            return search(st, level - 1, child, cref, n, unit);
        carried = s.start >= len ? carried + len : s.end;
    }
    return -XQM_EILSEQ;
}

// Allocates n units, marks them used and returns the file offset.
int allocate(xqm_compressed *st, uint32_t n, uint64_t *offset) {
    const Ref &root = st->txn->cp.alloc_root;
    if (summary_unpack(root.aux).longest < n)
        return -XQM_ENOSPC;
    uint64_t unit = 0;
    int rc = search(st, st->geo.alloc_height - 1, 0, root, n, &unit);
    if (rc == 0)
        rc = mark_units(st, unit, n, true);
    if (rc != 0)
        return rc;
    *offset = st->geo.data_start + kUnit * unit;
    st->txn->cp.file_end = std::max(st->txn->cp.file_end, *offset + uint64_t(n) * kUnit);
    return 0;
}

int free_extent(xqm_compressed *st, uint64_t offset, uint64_t length) {
    if (offset < st->geo.data_start || offset % kUnit != 0 || length % kUnit != 0) {
        return -XQM_EILSEQ;
    }
    return mark_units(st, unit_of(st, offset), length / kUnit, false);
}

// --- transactions ----------------------------------------------------------

int txn_begin(xqm_compressed *st) {
    if (st->txn != nullptr)
        return 0;
    const Checkpoint &cur = st->cp[st->current];
    if (cur.generation == UINT64_MAX)
        return -XQM_EOVERFLOW;
    // An emptied record of an earlier transaction, else a new zeroed one.
    cmp_txn *txn = st->spare_txn;
    st->spare_txn = nullptr;
    if (txn == nullptr)
        txn = static_cast<cmp_txn *>(std::calloc(1, sizeof(cmp_txn)));
    if (txn == nullptr)
        return -XQM_ENOMEM;
    txn->cp = cur;
    txn->cp.generation = cur.generation + 1;
    txn->cp.freed_count = 0;
    std::memset(txn->cp.freed, 0, sizeof txn->cp.freed);
    st->txn = txn;
    // The other slot's checkpoint is the one the coming header replaces: the
    // space its transaction released is referred to by nothing on disk now.
    const Checkpoint &other = st->cp[1 - st->current];
    if (st->good[1 - st->current]) {
        for (uint32_t i = 0; i < other.freed_count; ++i) {
            const int rc = free_extent(st, other.freed[i].offset, other.freed[i].length);
            if (rc != 0) {
                discard_txn(st);
                return rc;
            }
        }
    }
    return 0;
}

int dirty_index(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref,
                cmp_dirty **out) {
    if (int found = existing_dirty(st->txn, kKindIndex, level, number, ref.offset, out); found != 0)
        return found < 0 ? found : 0;
    cmp_txn *txn = st->txn;
    if (txn->dirty_count >= kMaxDirty)
        return -XQM_E2BIG;
    auto *node = static_cast<uint8_t *>(std::malloc(kNodeSize));
    if (node == nullptr)
        return -XQM_ENOMEM;
    int rc = cmp_fetch_index_node(st, level, number, ref, st->cp[st->current].file_end, node);
    if (rc == 0 && ref.offset != 0)
        rc = add_freed(txn, ref.offset, kNodeSize);
    uint64_t offset = 0;
    if (rc == 0)
        rc = allocate(st, kNodeSize / kUnit, &offset);
    if (rc != 0) {
        std::free(node);
        return rc;
    }
    *out = add_dirty(txn, kKindIndex, level, number, offset, node);
    return 0;
}

// Sets chunk's entry in the transaction's index; `at`, when given, gets the place of the entry in
// the transaction's copy of its leaf.
int index_update(xqm_compressed *st, uint64_t chunk, const Ref &new_ref, uint8_t **at = nullptr) {
    Ref ref = st->txn->cp.index_root;
    cmp_dirty *parent = nullptr;
    uint32_t parent_entry = 0;
    uint64_t divisor = pow64(st->geo.index_height - 1);
    for (uint32_t j = st->geo.index_height; j-- > 0;) {
        const uint64_t number = chunk / divisor / kFanout;
        cmp_dirty *d = nullptr;
        const int rc = dirty_index(st, j, number, ref, &d);
        if (rc != 0)
            return rc;
        if (parent != nullptr) {
            ref_encode(d->ref, parent->node + kRefSize * parent_entry);
        } else {
            st->txn->cp.index_root = d->ref;
        }
        const uint32_t entry = uint32_t((chunk / divisor) % kFanout);
        if (j == 0) {
            ref_encode(new_ref, d->node + kRefSize * entry);
            if (at != nullptr)
                *at = d->node + kRefSize * entry;
        } else {
            ref_decode(d->node + kRefSize * entry, &ref);
            parent = d;
            parent_entry = entry;
        }
        divisor /= kFanout;
    }
    return 0;
}

int seal(xqm_compressed *st, uint32_t kind, uint32_t level, uint64_t number, Ref *ref) {
    cmp_dirty *d = cmp_find_dirty(st->txn, kind, ref->offset);
    if (d == nullptr)
        return 0;
    if (d->level != level || d->number != number || !same_ref_fields(d->ref, *ref)) {
        return -XQM_EILSEQ;
    }
    if (level > 0) {
        for (uint32_t i = 0; i < kFanout; ++i) {
            Ref child{};
            ref_decode(d->node + kRefSize * i, &child);
            if (child.offset == 0 || cmp_find_dirty(st->txn, kind, child.offset) == nullptr)
                continue;
            const int rc = seal(st, kind, level - 1, number * kFanout + i, &child);
            if (rc != 0)
                return rc;
            ref_encode(child, d->node + kRefSize * i);
        }
    }
    const int rc = cmp_object_tag(st, kind, level, number, d->ref, d->node, kNodeSize, d->ref.tag);
    if (rc != 0)
        return rc;
    *ref = d->ref;
    return 0;
}

int write_checkpoint(xqm_compressed *st, cmp_txn *txn, uint8_t header[kSlotSize]) {
    int rc = seal(st, kKindIndex, st->geo.index_height - 1, 0, &txn->cp.index_root);
    if (rc == 0)
        rc = seal(st, kKindAlloc, st->geo.alloc_height - 1, 0, &txn->cp.alloc_root);
    if (rc != 0)
        return rc;
    // The file end covers what is actually written: space allocated and freed
    // again inside the transaction was never written.
    uint64_t file_end = st->cp[st->current].file_end;
    for (uint32_t i = 0; i < txn->pending_count; ++i) {
        file_end = std::max(file_end, txn->pending[i].ref.offset + txn->pending[i].padded);
    }
    for (uint32_t i = 0; i < txn->dirty_count; ++i) {
        if (txn->dirty[i].kind == kKindIndex) {
            file_end = std::max(file_end, txn->dirty[i].ref.offset + kNodeSize);
        }
    }
    txn->cp.file_end = file_end;
    header_encode(st->params, txn->cp, header);
    std::memcpy(header, st->param_raw, kParamSize);
    rc = cmp_header_tag(st->auth_key, header, header + kHeaderTagOffset);
    if (rc != 0)
        return rc;
    const uint64_t header_offset = (txn->cp.generation & 1) * kSlotSize;
#ifdef BV_TEST_ONLY_OPTIONS
    const bool header_first = test_header_first;
    if (header_first)
        rc = cmp_io_write(st, header, kSlotSize, header_offset);
#else
    constexpr bool header_first = false;
#endif
    for (uint32_t i = 0; i < txn->pending_count && rc == 0; ++i) {
        if (txn->pending[i].bytes != nullptr) {
            rc = cmp_io_write(st, txn->pending[i].bytes, txn->pending[i].padded,
                              txn->pending[i].ref.offset);
        }
    }
    for (uint32_t i = 0; i < txn->dirty_count && rc == 0; ++i) {
        rc = cmp_io_write(st, txn->dirty[i].node, kNodeSize, txn->dirty[i].ref.offset);
    }
    const bool flush = !(st->private_output && !is_network(st));
    if (rc == 0 && flush)
        rc = cmp_io_flush(st);
    if (rc == 0 && !header_first)
        rc = cmp_io_write(st, header, kSlotSize, header_offset);
    if (rc == 0 && flush)
        rc = cmp_io_flush(st);
    return rc;
}

// `unchanged`: a transaction that changes nothing is written all the same
// (a copy of the current checkpoint into the other slot); otherwise it is
// dropped.
int checkpoint(xqm_compressed *st, bool unchanged = false) {
    cmp_forget_read_caches(st);
    if (is_network(st) && st->sticky == 0)
        cmp_network_health(st);
    if (st->sticky != 0)
        return st->sticky;
    if (st->txn == nullptr)
        return 0;
    cmp_txn *txn = st->txn;
    if (!unchanged && txn->dirty_count == 0 && txn->pending_count == 0 &&
        txn->cp.session == st->cp[st->current].session) {
        discard_txn(st);
        return 0;
    }
    uint8_t header[kSlotSize];
    const int rc = write_checkpoint(st, txn, header);
    if (rc != 0) {
        set_sticky(st, rc);
        discard_txn(st);
        return rc;
    }
    // The nodes just written are what the next transaction starts from.
    for (uint32_t i = 0; i < txn->dirty_count; ++i) {
        const cmp_dirty &d = txn->dirty[i];
        if (d.kind == kKindIndex)
            cmp_keep_index_node(st, d.level, d.number, d.ref, d.node);
        else
            cmp_keep_alloc_node(st, d.level, d.number, d.ref, d.node);
    }
    const int slot = int(txn->cp.generation & 1);
    st->cp[slot] = txn->cp;
    st->slot_params[slot] = st->params;
    std::memcpy(st->raw[slot], header, kSlotSize);
    st->good[slot] = st->valid[slot] = true;
    st->damaged[slot] = false;
    st->current = slot;
    discard_txn(st);
    return 0;
}

// --- chunks kept after a write ----------------------------------------------
//
// A filesystem rewrites the same few metadata chunks (an inode table block, a
// directory block, the bitmaps) at nearly every commit, a few KiB of each.
// The plaintext a write just stored is kept under the stored object's whole
// reference, so that the next partial write of that chunk starts from it
// rather than reading, authenticating, decrypting and decompressing the
// object again. It is found only while the index still refers to exactly
// that object: a tag covers the stored bytes and their place, so the same
// reference never stands for other bytes. Nothing else writes the file under
// the handle's lock; over the network every call reads afresh.

bool kept_matches(const cmp_kept_chunk &kept, uint64_t chunk, const Ref &ref) {
    return kept.valid && kept.number == chunk && same_ref_fields(kept.ref, ref) &&
           std::memcmp(kept.ref.tag, ref.tag, sizeof ref.tag) == 0;
}

// Copies chunk's kept plaintext into out when it is that of `ref`.
bool kept_chunk_copy(xqm_compressed *st, uint64_t chunk, const Ref &ref, uint8_t *out,
                     uint32_t logical) {
    if (st->kept == nullptr || ref_is_zero(ref))
        return false;
    for (size_t i = 0; i < kKeptChunks; ++i) {
        cmp_kept_chunk &kept = st->kept[i];
        if (kept_matches(kept, chunk, ref) && kept.plain != nullptr) {
            std::memcpy(out, kept.plain, logical);
            kept.stamp = ++st->kept_age;
            return true;
        }
    }
    return false;
}

// Keeps the plaintext just stored for chunk under `ref` (a hole, ref zero,
// keeps nothing), in place of what was kept for the chunk before, else of the
// entry used longest ago. Without memory nothing is kept.
void keep_chunk(xqm_compressed *st, uint64_t chunk, const Ref &ref, const uint8_t *plain,
                uint32_t logical) {
    if (is_network(st))
        return;
    if (st->kept == nullptr) {
        st->kept = static_cast<cmp_kept_chunk *>(std::calloc(kKeptChunks, sizeof(cmp_kept_chunk)));
        if (st->kept == nullptr)
            return;
    }
    cmp_kept_chunk *slot = nullptr;
    for (size_t i = 0; i < kKeptChunks; ++i) {
        cmp_kept_chunk &kept = st->kept[i];
        if (kept.valid && kept.number == chunk) {
            slot = &kept;
            break;
        }
        if (slot == nullptr || !kept.valid || (slot->valid && kept.stamp < slot->stamp))
            slot = &kept;
    }
    slot->valid = false;
    if (ref_is_zero(ref))
        return;
    if (slot->plain == nullptr) {
        slot->plain = static_cast<uint8_t *>(std::malloc(st->geo.chunk_size));
        if (slot->plain == nullptr)
            return;
    }
    std::memcpy(slot->plain, plain, logical);
    slot->number = chunk;
    slot->ref = ref;
    slot->stamp = ++st->kept_age;
    slot->valid = true;
}

// --- objects ---------------------------------------------------------------

// Builds, encrypts, places and tags a new stored object; appends it to the
// pending writes and returns its reference.
int store_object(xqm_compressed *st, xqm_sector_transform transform, void *handle, uint32_t kind,
                 uint64_t number, const uint8_t *plain, uint32_t logical, Ref *out) {
    cmp_txn *txn = st->txn;
    if (txn->pending_count >= chunk_op_limit(st))
        return -XQM_E2BIG;
    const bool sector0 = kind == kKindSector0;
    const uint32_t prefix = sector0 ? 0 : cmp_nonce_prefix(st);
    const size_t capacity = prefix + round_unit(logical) + kUnit;
    auto *bytes = static_cast<uint8_t *>(std::calloc(1, capacity));
    if (bytes == nullptr)
        return -XQM_ENOMEM;
    int rc = 0;
    if (prefix != 0)
        rc = xqm_random_bytes(bytes, kNonceSize);
    uint32_t payload = logical;
    uint32_t flag = 0;
    if (rc == 0 && !sector0 && st->params.compression != 0) {
        const int bound = LZ4_compressBound(int(logical));
        xqm_wiped_buffer packed(size_t(bound), true);
        if (packed.data == nullptr)
            rc = -XQM_ENOMEM;
        if (rc == 0) {
            const int n =
                LZ4_compress_default(reinterpret_cast<const char *>(plain),
                                     reinterpret_cast<char *>(packed.data), int(logical), bound);
            if (n > 0 && round_unit(uint64_t(n)) < logical) {
                std::memcpy(bytes + prefix, packed.data, size_t(n));
                payload = uint32_t(n);
                flag = 1;
            }
        }
    }
    if (rc == 0 && flag == 0)
        std::memcpy(bytes + prefix, plain, logical);
    const uint32_t length = prefix + payload;
    const uint32_t padded = uint32_t(round_unit(length));
    if (rc == 0 && sector0) {
        if (st->params.revision != 8)
            rc = transform(handle, bytes, 0, nullptr, 1);
        if (rc == 0 && st->boot != nullptr)
            rc = xqm_aes_transform(st->boot, bytes, 0, 1);
    } else if (rc == 0) {
        const uint64_t first = chunk_first_sector(st->geo, number);
        const uint8_t *nonce = prefix != 0 ? bytes : nullptr;
        for (uint32_t off = prefix, i = 0; off < padded && rc == 0; off += kUnit, ++i) {
            rc = transform(handle, bytes + off, first + i, nonce, 1);
        }
    }
    Ref ref{};
    if (rc == 0)
        rc = allocate(st, padded / kUnit, &ref.offset);
    if (rc == 0) {
        ref.length = length;
        ref.aux = flag;
        rc = cmp_object_tag(st, kind, 0, sector0 ? 0 : number, ref, bytes, padded, ref.tag);
    }
    if (rc == 0 && st->batched) {
        rc = cmp_io_write(st, bytes, padded, ref.offset);
        std::free(bytes);
        bytes = nullptr;
    }
    if (rc != 0) {
        std::free(bytes);
        return rc;
    }
    cmp_pending &p = txn->pending[txn->pending_count++];
    p.ref = ref;
    p.kind = kind;
    p.number = number;
    p.padded = padded;
    p.bytes = bytes;
    *out = ref;
    return 0;
}

int retire(xqm_compressed *st, const Ref &old) {
    if (ref_is_zero(old))
        return 0;
    cmp_txn *txn = st->txn;
    for (uint32_t i = 0; i < txn->pending_count; ++i) {
        cmp_pending &p = txn->pending[i];
        if (p.ref.offset != old.offset)
            continue;
        if (!same_ref_fields(p.ref, old) || std::memcmp(p.ref.tag, old.tag, 32) != 0) {
            return -XQM_EILSEQ;
        }
        const int rc = free_extent(st, p.ref.offset, p.padded);
        if (rc != 0)
            return rc;
        std::free(p.bytes);
        p = txn->pending[--txn->pending_count];
        txn->pending[txn->pending_count] = cmp_pending{};
        return 0;
    }
    return add_freed(txn, old.offset, round_unit(old.length));
}

// Whether the open transaction lacks room for one more piece: its index
// path, and the allocation nodes that placing it, its node copies and
// retiring the old object can touch.
bool transaction_full(const xqm_compressed *st) {
    const uint32_t piece_nodes =
        st->geo.index_height + (st->geo.index_height + 2) * st->geo.alloc_height;
    return st->txn->ops >= chunk_op_limit(st) ||
           st->txn->cp.freed_count + st->geo.index_height - 1 >= kMaxFreed - 1 ||
           st->txn->dirty_count + piece_nodes > kMaxDirty;
}

int write_piece(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                const uint8_t *src, uint64_t pos, uint64_t end, uint8_t *plain, uint64_t *done) {
    int rc = txn_begin(st);
    if (rc != 0)
        return rc;
    if (transaction_full(st)) {
        rc = checkpoint(st);
        if (rc == 0)
            rc = txn_begin(st);
        if (rc != 0)
            return rc;
    }
    st->txn->ops++;
    const bool sector0 = pos < kUnit;
    const uint64_t chunk = sector0 ? 0 : pos / st->geo.chunk_size;
    const uint64_t object_start = sector0 ? 0 : (chunk == 0 ? kUnit : chunk * st->geo.chunk_size);
    const uint32_t logical = sector0 ? kUnit : chunk_logical_length(st->geo, chunk);
    const uint64_t object_end = object_start + logical;
    const uint64_t piece_end = std::min(end, object_end);
    const uint32_t kind = sector0 ? kKindSector0 : kKindChunk;
    Ref old{};
    if (sector0) {
        old = st->txn->cp.sector0;
    } else {
        rc = cmp_lookup_chunk(st, chunk, &old);
        if (rc != 0)
            return rc;
    }
    if (!ref_is_zero(old)) {
        const uint64_t file_end = st->txn->cp.file_end;
        rc = check_object_ref(st->geo, old, logical, sector0 ? 0 : cmp_nonce_prefix(st), file_end,
                              sector0);
        if (rc != 0)
            return rc;
    }
    if ((pos != object_start || piece_end != object_end) &&
        (sector0 || !kept_chunk_copy(st, chunk, old, plain, logical))) {
        rc = cmp_fetch_object(st, transform, handle, kind, chunk, old, plain);
        if (rc != 0)
            return rc;
    }
    std::memcpy(plain + (pos - object_start), src, piece_end - pos);
    Ref new_ref{};
    if (sector0 || (logical > 0 && !bv_all_zero(plain, logical))) {
        rc = store_object(st, transform, handle, kind, chunk, plain, logical, &new_ref);
        if (rc != 0)
            return rc;
    }
    if (!sector0)
        keep_chunk(st, chunk, new_ref, plain, logical);
    rc = retire(st, old);
    if (rc != 0)
        return rc;
    if (sector0) {
        st->txn->cp.sector0 = new_ref;
    } else if (!(ref_is_zero(old) && ref_is_zero(new_ref))) {
        rc = index_update(st, chunk, new_ref);
        if (rc != 0)
            return rc;
    }
    *done = piece_end - pos;
    return 0;
}

// --- runs of whole chunks on the pool's threads -------------------------------
//
// A batched write of whole chunks builds them in three steps, and leaves the
// transaction as write_piece leaves it chunk by chunk. The threads pack the
// chunks (nonce, compression, encryption: none of it depends on a chunk's
// place) while this thread places them in image order as they come, as
// write_piece does (old object looked up and checked, space allocated, old
// object retired, index updated, a checkpoint wherever write_piece takes
// one). Then the threads tag the placed chunks (a tag covers the chunk's
// place) while this thread writes them in image order and installs their
// tags. A failing run returns the failure a serial write meets first.

// Chunks built at once, up to 1 MiB of them: their stored objects wait in the
// pool's buffer.
constexpr uint32_t kRunChunks = 64;
constexpr uint32_t kRunBytes = 1024 * 1024;

uint32_t run_capacity(const xqm_compressed *st) {
    return std::min(kRunChunks, kRunBytes / st->geo.chunk_size);
}

struct RunChunk {
    uint64_t number;
    const uint8_t *plain;
    uint32_t logical;
    uint8_t *bytes;  // the stored object, then encrypted
    bool zero;       // all zero: nothing is stored
    int packed;      // the packing's result
    uint32_t length;
    uint32_t flag;
    Ref ref;         // once placed; the tag once sealed
    uint8_t *entry;  // its entry in the transaction's copy of its index leaf
    int sealed;      // the tagging's result
    uint8_t *out;    // where the tagged object is copied to be written, or nullptr
};

struct Run {
    RunChunk chunks[kRunChunks];
    // Objects placed one after the other in the file are written with one
    // call from here (a file's write calls are the longest part of a run).
    uint8_t *staging = nullptr;
    // How far each chunk is: kPacked once the threads packed it, kSealed once
    // they tagged it. Its fields are the threads' until then.
    std::atomic<uint32_t> stage[kRunChunks];
    static constexpr uint32_t kPacked = 1, kSealed = 2;

    // The writing thread's own transform, with which it does parts that no
    // thread took yet while it waits.
    xqm_sector_transform transform = nullptr;
    void *handle = nullptr;

    void reach(uint32_t i, uint32_t value) { stage[i].store(value, std::memory_order_release); }
    // Until chunk i is that far, the writing thread does the parts no thread
    // took yet, as one of them: yielding there, it would only keep the
    // threads' cores from the work (and a thread that slept has to be woken
    // first). With none left, a part takes tens of microseconds: yield first,
    // then sleep briefly; polling leaves the core to the threads and cannot
    // miss the change the way a lost wake-up can.
    void await(cmp_pool *pool, uint32_t i, uint32_t value) const {
        for (uint32_t tries = 0; stage[i].load(std::memory_order_acquire) < value; ++tries) {
            if (cmp_pool_help(pool, transform, handle)) {
                tries = 0;
            } else if (tries < 2000) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
    }
};

// Builds the stored object of a chunk as store_object does.
int pack_chunk(xqm_compressed *st, xqm_sector_transform transform, void *handle, RunChunk &c) {
    c.zero = bv_all_zero(c.plain, c.logical);
    if (c.zero)
        return 0;
    const uint32_t prefix = cmp_nonce_prefix(st);
    if (prefix != 0) {
        std::memset(c.bytes, 0, prefix);
        const int rc = xqm_random_bytes(c.bytes, kNonceSize);
        if (rc != 0)
            return rc;
    }
    uint32_t payload = c.logical;
    c.flag = 0;
    if (st->params.compression != 0) {
        const int n = LZ4_compress_default(reinterpret_cast<const char *>(c.plain),
                                           reinterpret_cast<char *>(c.bytes + prefix),
                                           int(c.logical), LZ4_compressBound(int(c.logical)));
        if (n > 0 && round_unit(uint64_t(n)) < c.logical) {
            payload = uint32_t(n);
            c.flag = 1;
        }
    }
    if (c.flag == 0)
        std::memcpy(c.bytes + prefix, c.plain, c.logical);
    c.length = prefix + payload;
    const uint32_t padded = uint32_t(round_unit(c.length));
    std::memset(c.bytes + c.length, 0, padded - c.length);
    const uint64_t first = chunk_first_sector(st->geo, c.number);
    const uint8_t *nonce = prefix != 0 ? c.bytes : nullptr;
    int rc = 0;
    for (uint32_t off = prefix, i = 0; off < padded && rc == 0; off += kUnit, ++i)
        rc = transform(handle, c.bytes + off, first + i, nonce, 1);
    return rc;
}

// Looks up, checks and retires the chunk's old object and places the new one,
// as write_piece does; `placed` says whether it got its place.
int place_chunk(xqm_compressed *st, RunChunk &c, bool *placed) {
    *placed = false;
    Ref old{};
    int rc = cmp_lookup_chunk(st, c.number, &old);
    if (rc == 0 && !ref_is_zero(old)) {
        rc = check_object_ref(st->geo, old, c.logical, cmp_nonce_prefix(st), st->txn->cp.file_end,
                              false);
    }
    if (rc != 0)
        return rc;
    cmp_txn *txn = st->txn;
    if (!c.zero) {
        if (txn->pending_count >= chunk_op_limit(st))
            return -XQM_E2BIG;
        if (c.packed != 0)
            return c.packed;
        const uint32_t padded = uint32_t(round_unit(c.length));
        rc = allocate(st, padded / kUnit, &c.ref.offset);
        if (rc != 0)
            return rc;
        c.ref.length = c.length;
        c.ref.aux = c.flag;
        *placed = true;
        cmp_pending &p = txn->pending[txn->pending_count++];
        p = cmp_pending{};
        p.ref = c.ref;  // its tag comes with install_tag
        p.kind = kKindChunk;
        p.number = c.number;
        p.padded = padded;
    }
    rc = retire(st, old);
    if (rc == 0 && !(ref_is_zero(old) && c.zero))
        rc = index_update(st, c.number, c.ref, &c.entry);
    return rc;
}

void install_tag(xqm_compressed *st, const RunChunk &c) {
    ref_encode(c.ref, c.entry);
    // Retiring an object of an earlier write moves the last pending object
    // into its place: the chunk's is near the end.
    cmp_txn *txn = st->txn;
    for (uint32_t i = txn->pending_count; i-- > 0;) {
        if (txn->pending[i].ref.offset == c.ref.offset) {
            std::memcpy(txn->pending[i].ref.tag, c.ref.tag, sizeof c.ref.tag);
            return;
        }
    }
}

struct PackJob final : cmp_pool_job {
    xqm_compressed *st;
    Run &run;
    PackJob(xqm_compressed *state, Run &chunks) : st(state), run(chunks) {}
    void part(xqm_mac_key *, xqm_sector_transform transform, void *handle, size_t index) override {
        RunChunk &c = run.chunks[index];
        c.packed = pack_chunk(st, transform, handle, c);
        run.reach(uint32_t(index), Run::kPacked);
    }
};

struct SealJob final : cmp_pool_job {
    xqm_compressed *st;
    Run &run;
    uint32_t from;
    SealJob(xqm_compressed *state, Run &chunks, uint32_t first)
        : st(state), run(chunks), from(first) {}
    void part(xqm_mac_key *mac, xqm_sector_transform, void *, size_t index) override {
        const uint32_t i = from + uint32_t(index);
        RunChunk &c = run.chunks[i];
        if (!c.zero) {
            const size_t padded = round_unit(c.ref.length);
            c.sealed =
                cmp_object_tag(st, kKindChunk, 0, c.number, c.ref, c.bytes, padded, c.ref.tag, mac);
            if (c.out != nullptr)
                std::memcpy(c.out, c.bytes, padded);
        }
        run.reach(i, Run::kSealed);
    }
};

// Tags the placed chunks [from, to) on the threads while this thread writes
// them in image order and installs their tags; the first failure in image
// order. Into a file, objects placed one after the other are written with one
// call, and the data written starts on its way to the disk, so that the
// checkpoint's flush finds less to wait for. Another table gets one write per
// object, as write_piece makes them.
int seal_run(xqm_compressed *st, Run &run, uint32_t from, uint32_t to) {
    const int descriptor = xqm_file_io_descriptor(st->io);
    size_t staged = 0;
    for (uint32_t i = from; i < to; ++i) {
        RunChunk &c = run.chunks[i];
        c.out = nullptr;
        if (descriptor >= 0 && !c.zero) {
            c.out = run.staging + staged;
            staged += round_unit(c.ref.length);
        }
    }
    SealJob job(st, run, from);
    cmp_pool_begin(st->pool, to - from, job);
    int rc = 0;
    uint64_t low = UINT64_MAX, high = 0;
    // The objects staged but not written yet: [pending, pending + length) at
    // file offset `at`.
    const uint8_t *pending = nullptr;
    size_t length = 0;
    uint64_t at = 0;
    auto flush = [&] {
        const int written = length != 0 ? cmp_io_write(st, pending, length, at) : 0;
        length = 0;
        return written;
    };
    for (uint32_t i = from; i < to && rc == 0; ++i) {
        run.await(st->pool, i, Run::kSealed);
        const RunChunk &c = run.chunks[i];
        if (c.zero)
            continue;
        const uint64_t padded = round_unit(c.ref.length);
        rc = c.sealed;
        if (rc != 0) {
            const int written = flush();
            rc = written != 0 ? written : rc;
            break;
        }
        if (c.out == nullptr) {
            rc = cmp_io_write(st, c.bytes, padded, c.ref.offset);
        } else if (length != 0 && pending + length == c.out && at + length == c.ref.offset) {
            length += padded;
        } else {
            rc = flush();
            pending = c.out;
            at = c.ref.offset;
            length = padded;
        }
        if (rc == 0 && c.entry != nullptr)
            install_tag(st, c);
        low = std::min(low, c.ref.offset);
        high = std::max(high, c.ref.offset + padded);
    }
    if (rc == 0)
        rc = flush();
    cmp_pool_end(st->pool);
    if (rc == 0 && descriptor >= 0 && high > low)
        xqm_platform_start_writeback(descriptor, low, high - low);
    return rc;
}

// How many whole chunks from pos on (up to end) a run takes: none unless the
// writes are batched and the pool is there, and a run of one is not worth it.
uint32_t run_length(const xqm_compressed *st, uint64_t pos, uint64_t end) {
    if (!st->batched || st->pool == nullptr || pos < kUnit)
        return 0;
    const uint64_t chunk_size = st->geo.chunk_size;
    uint64_t chunk = pos / chunk_size;
    if (pos != (chunk == 0 ? kUnit : chunk * chunk_size))
        return 0;
    const uint32_t capacity = run_capacity(st);
    uint32_t count = 0;
    while (count < capacity && pos < end) {
        pos = (chunk == 0 ? kUnit : chunk * chunk_size) + chunk_logical_length(st->geo, chunk);
        if (pos > end)
            break;
        ++count;
        ++chunk;
    }
    return count >= 2 ? count : 0;
}

int write_run(xqm_compressed *st, xqm_sector_transform transform, void *handle, Run &run,
              const uint8_t *src, uint64_t pos, uint32_t count, uint8_t *buffer, size_t stride,
              uint64_t *done) {
    run.staging = buffer + stride * run_capacity(st);
    run.transform = transform;
    run.handle = handle;
    uint64_t at = pos;
    for (uint32_t i = 0; i < count; ++i) {
        RunChunk &c = run.chunks[i];
        c = RunChunk{};
        c.number = at / st->geo.chunk_size;
        c.logical = chunk_logical_length(st->geo, c.number);
        c.plain = src + (at - pos);
        c.bytes = buffer + stride * i;
        run.stage[i].store(0, std::memory_order_relaxed);
        at += c.logical;
    }
    PackJob pack(st, run);
    cmp_pool_begin(st->pool, count, pack);
    uint32_t sealed = 0;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        rc = txn_begin(st);
        if (rc == 0 && transaction_full(st)) {
            cmp_pool_end(st->pool);
            rc = seal_run(st, run, sealed, i);
            sealed = i;
            if (rc == 0)
                rc = checkpoint(st);
            if (rc == 0)
                rc = txn_begin(st);
        }
        if (rc != 0)
            break;
        st->txn->ops++;
        run.await(st->pool, i, Run::kPacked);
        bool placed = false;
        rc = place_chunk(st, run.chunks[i], &placed);
        if (rc != 0) {
            // What a serial write did before this chunk's failure, and this
            // chunk's own write when it came before the failure, fails first.
            cmp_pool_end(st->pool);
            const int earlier = seal_run(st, run, sealed, i + (placed ? 1 : 0));
            if (earlier != 0)
                rc = earlier;
        }
    }
    cmp_pool_end(st->pool);
    if (rc == 0)
        rc = seal_run(st, run, sealed, count);
    if (rc != 0) {
        secure_memzero(buffer, 2 * stride * run_capacity(st));
        return rc;
    }
    *done = at - pos;
    return 0;
}

// The pool's buffer for a run's stored objects and, behind them, their staging
// (nullptr without memory: the write goes serially), and the stride of one
// object.
uint8_t *run_buffer(xqm_compressed *st, size_t *stride) {
    const size_t bound = size_t(LZ4_compressBound(int(st->geo.chunk_size)));
    const size_t largest = std::max(bound, size_t(round_unit(st->geo.chunk_size)) + kUnit);
    *stride = (cmp_nonce_prefix(st) + largest + 63) / 64 * 64;
    return cmp_pool_write_buffer(st->pool, 2 * *stride * run_capacity(st));
}

// Both checkpoints authenticated, their root nodes included: a degraded
// container, or one unlocked past damaged roots by a reader that goes on past
// damage, is not written (-XQM_EROFS), since a write reads the trees of both
// checkpoints and the next checkpoint replaces the older one. Nor is a file
// cut short, whose checkpoints refer to what it no longer holds.
bool writable_checkpoints(const xqm_compressed *st) {
    return st->good[0] && st->good[1] && !st->roots_damaged && !st->cut_short;
}

}  // namespace

int xqm_compressed_sync(xqm_compressed *st) {
    if (st == nullptr)
        return -XQM_EINVAL;
    return checkpoint(st);
}

int xqm_compressed_write(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                         const void *source, size_t length, uint64_t offset) {
    if (st == nullptr || !st->unlocked)
        return -XQM_EACCES;
    if (st->sticky != 0)
        return st->sticky;
    if (!writable_checkpoints(st))
        return -XQM_EROFS;
    if (offset > st->geo.virtual_size || length > st->geo.virtual_size - offset) {
        return -XQM_EINVAL;
    }
    if (length == 0)
        return is_network(st) ? cmp_network_health(st) : 0;
    if (transform == nullptr || source == nullptr)
        return -XQM_EINVAL;
    cmp_forget_read_caches(st);
    int rc = xqm_compressed_begin_write(st);
    if (rc != 0)
        return rc;
    xqm_wiped_buffer plain(size_t(st->geo.chunk_size) + 1, true);
    if (plain.data == nullptr)
        return -XQM_ENOMEM;
    const auto *src = static_cast<const uint8_t *>(source);
    uint64_t pos = offset;
    const uint64_t end = offset + length;
    size_t stride = 0;
    uint8_t *buffer = st->batched && st->pool != nullptr ? run_buffer(st, &stride) : nullptr;
    std::unique_ptr<Run> run(buffer != nullptr ? new (std::nothrow) Run : nullptr);
    while (pos < end && rc == 0) {
        uint64_t done = 0;
        const uint32_t whole = run != nullptr ? run_length(st, pos, end) : 0;
        if (whole != 0) {
            rc = write_run(st, transform, handle, *run, src + (pos - offset), pos, whole, buffer,
                           stride, &done);
        } else {
            rc = write_piece(st, transform, handle, src + (pos - offset), pos, end, plain.data,
                             &done);
        }
        pos += done;
    }
    if (rc == 0) {
        if (!st->batched || (st->txn != nullptr && st->txn->ops >= chunk_op_limit(st)))
            rc = checkpoint(st);
    } else {
        discard_txn(st);
        if (st->batched || is_network(st) || revision_info(st->params.revision)->session) {
            set_sticky(st, rc);
        }
    }
    cmp_forget_read_caches(st);
    return rc;
}

namespace {

// Checkpoints a transaction whose only change is the session flag. Clearing
// it writes the same checkpoint once more: the checkpoint before, in the
// other slot, holds the same data with the flag still set, and a slot that
// is damaged later must leave a clean checkpoint in the other one rather
// than one that reads as an unfinished write session.
int set_session_flag(xqm_compressed *st, uint32_t flag) {
    int rc = checkpoint(st);
    if (rc == 0)
        rc = txn_begin(st);
    if (rc == 0) {
        st->txn->cp.session = flag;
        rc = checkpoint(st);
    }
    if (rc == 0 && flag == 0)
        rc = txn_begin(st);
    if (rc == 0 && flag == 0)
        rc = checkpoint(st, true);
    if (rc != 0) {
        discard_txn(st);
        set_sticky(st, rc);
    }
    return rc;
}

}  // namespace

int xqm_compressed_begin_write(xqm_compressed *st) {
    if (st == nullptr || !st->unlocked)
        return -XQM_EACCES;
    if (is_network(st)) {
        if (st->sticky == 0)
            cmp_network_health(st);
    }
    if (st->sticky != 0)
        return st->sticky;
    if (!revision_info(st->params.revision)->session || st->session_active)
        return 0;
    if (!writable_checkpoints(st) || st->cp[st->current].session != 0)
        return -XQM_EROFS;
    const int rc = set_session_flag(st, 1);
    if (rc == 0)
        st->session_active = true;
    return rc;
}

int xqm_compressed_finish(xqm_compressed *st) {
    if (st == nullptr)
        return -XQM_EINVAL;
    int rc = checkpoint(st);
    if (rc != 0)
        return rc;
    if (!st->session_active)
        return 0;
    // The checkpoint that clears the flag copies the current one, which must
    // hold sector 0.
    if (ref_is_zero(st->cp[st->current].sector0))
        return -XQM_EILSEQ;
    rc = set_session_flag(st, 0);
    if (rc == 0)
        st->session_active = false;
    return rc;
}

int xqm_compressed_resume_repair(xqm_compressed *st) {
    if (st == nullptr || !st->unlocked)
        return -XQM_EACCES;
    if (is_network(st)) {
        if (st->sticky == 0)
            cmp_network_health(st);
        if (st->sticky != 0)
            return st->sticky;
    }
    if (!revision_info(st->params.revision)->repair || !writable_checkpoints(st) ||
        st->cp[st->current].session == 0) {
        return -XQM_EROFS;
    }
    st->session_active = true;
    return 0;
}

int xqm_compressed_batch_writes(xqm_compressed *st) {
    if (st == nullptr)
        return -XQM_EINVAL;
    st->batched = true;
    return 0;
}

int xqm_compressed_private_output(xqm_compressed *st) {
    if (st == nullptr)
        return -XQM_EINVAL;
    if (!is_network(st))
        st->private_output = true;
    return 0;
}

void cmp_wipe_kept_chunks(xqm_compressed *st) {
    if (st->kept == nullptr)
        return;
    for (size_t i = 0; i < kKeptChunks; ++i) {
        if (st->kept[i].plain != nullptr) {
            secure_memzero(st->kept[i].plain, st->geo.chunk_size);
            std::free(st->kept[i].plain);
        }
    }
    secure_memzero(st->kept, kKeptChunks * sizeof(cmp_kept_chunk));
    std::free(st->kept);
    st->kept = nullptr;
}

void xqm_compressed_close(xqm_compressed *st) {
    cmp_state_free(st);
}

int cmp_create(const cmp_create_args &args, xqm_compressed **state, uint8_t key_out[64]) {
    if (state == nullptr || key_out == nullptr)
        return -XQM_EINVAL;
    *state = nullptr;
    const Revision *rev = revision_info(args.revision);
    if (rev == nullptr || args.password == nullptr)
        return -XQM_EINVAL;
    if (xqm_cipher_supported(args.cipher) == 0) {
        return -XQM_EINVAL;
    }
    if (!rev->cipher_allowed[args.cipher] || args.compression > 1)
        return -XQM_EINVAL;
    if (args.io == nullptr) {
        struct stat sb {};
        if (fstat(args.fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != 0) {
            return -XQM_EINVAL;
        }
    } else {
        uint64_t size = 0;
        if (xqm_block_io_check(args.io) != 0 || args.io->size(args.io->context, &size) != 0 ||
            size != 0) {
            return -XQM_EINVAL;
        }
    }
    xqm_compressed *st = cmp_state_new();
    if (st == nullptr)
        return -XQM_ENOMEM;
    if (args.io == nullptr) {
        st->fd = args.fd;
        xqm_file_io_init(&st->file_io, &st->fd);
        st->io = &st->file_io;
    } else {
        st->io = args.io;
        st->network = true;
    }
    auto fail = [&](int rc) {
        secure_memzero(key_out, 64);
        cmp_state_free(st);
        return rc;
    };
    int rc = geometry_compute(args.virtual_size, args.chunk_size, args.cipher, &st->geo);
    if (rc != 0)
        return fail(rc);
    Params &p = st->params;
    p.revision = args.revision;
    p.block_size = 4096;
    p.sector_size = 512;
    p.cost = args.revision == 9 ? 3 : XQM_PBKDF2_ITERATIONS;
    p.virtual_size = args.virtual_size;
    p.cipher = args.cipher;
    p.chunk_size = args.chunk_size;
    p.compression = args.compression;
    p.unit_count = st->geo.unit_count;
    p.data_start = st->geo.data_start;
    if (args.salt != nullptr) {
        std::memcpy(p.salt, args.salt, 32);
    } else if (xqm_random_bytes(p.salt, 32) != 0) {
        return fail(-XQM_EIO);
    }
    if (xqm_random_bytes(p.volume_id, 16) != 0)
        return fail(-XQM_EIO);
    params_encode(p, st->param_raw);
    rc = cmp_derive_slot_keys(p.revision, p.salt, args.password, args.keyfile_secret, st->scratch,
                              st->scratch + 96);
    if (rc != 0)
        return fail(rc);
    if (rev->boot_key) {
        rc = xqm_aes_create(st->scratch + 96, &st->boot);
        if (rc != 0)
            return fail(rc);
    }
    std::memcpy(st->data_key, st->scratch, 64);
    cmp_forget_mac(st);
    std::memcpy(st->auth_key, st->scratch + 64, 32);
    secure_memzero(st->scratch, sizeof st->scratch);
    if (args.io == nullptr && ftruncate(args.fd, off_t(st->geo.data_start)) != 0) {
        return fail(-bv_last_error());
    }
    for (int s = 1; s >= 0; --s) {
        Checkpoint &cp = st->cp[s];
        cp = Checkpoint{};
        cp.generation = s == 1 ? 1 : 2;
        cp.file_end = st->geo.data_start;
        cp.alloc_root = alloc_fresh_ref(st->geo, st->geo.alloc_height - 1, 0, rev->run_cap);
        cp.session = rev->session ? 1 : 0;
        header_encode(p, cp, st->raw[s]);
        rc = cmp_header_tag(st->auth_key, st->raw[s], st->raw[s] + kHeaderTagOffset);
        if (rc == 0)
            rc = cmp_io_write(st, st->raw[s], kSlotSize, uint64_t(kSlotSize) * s);
        if (rc != 0)
            return fail(rc);
        st->slot_params[s] = p;
        st->good[s] = st->valid[s] = true;
    }
    rc = cmp_io_flush(st);
    if (rc != 0)
        return fail(rc);
    st->current = 0;
    st->session_active = rev->session;
    std::memcpy(key_out, st->data_key, 64);
    secure_memzero(st->data_key, sizeof st->data_key);
    st->unlocked = true;
    *state = st;
    return 0;
}

int xqm_compressed_create(int fd, uint64_t virtual_size, uint32_t cipher, uint32_t chunk_size,
                          uint32_t compression, const char *password, xqm_compressed **state,
                          uint8_t key_out[64]) {
    return cmp_create({.fd = fd,
                       .virtual_size = virtual_size,
                       .revision = 7,
                       .cipher = cipher,
                       .chunk_size = chunk_size,
                       .compression = compression,
                       .password = password},
                      state, key_out);
}

int xqm_compressed_create_argon2id(int fd, uint64_t virtual_size, uint32_t chunk_size,
                                   uint32_t compression, const char *password,
                                   xqm_compressed **state, uint8_t key_out[64]) {
    return cmp_create({.fd = fd,
                       .virtual_size = virtual_size,
                       .revision = 9,
                       .cipher = XQM_CIPHER_AES_XTS,
                       .chunk_size = chunk_size,
                       .compression = compression,
                       .password = password},
                      state, key_out);
}

int xqm_compressed_create_with_keyfile(int fd, uint64_t virtual_size, uint32_t chunk_size,
                                       uint32_t compression, const char *password,
                                       const uint8_t *keyfile_secret, xqm_compressed **state,
                                       uint8_t key_out[64]) {
    if (password == nullptr || keyfile_secret == nullptr) {
        if (state != nullptr)
            *state = nullptr;
        return -XQM_EINVAL;
    }
    return cmp_create({.fd = fd,
                       .virtual_size = virtual_size,
                       .revision = 8,
                       .cipher = XQM_CIPHER_AES_XTS,
                       .chunk_size = chunk_size,
                       .compression = compression,
                       .password = password,
                       .keyfile_secret = keyfile_secret},
                      state, key_out);
}

int xqm_check_import_space(int fd, uint64_t image_size) {
    Geometry geo{};
    const int rc = geometry_compute(image_size, 16384, 9, &geo);
    if (rc != 0)
        return rc;
    struct statvfs vfs {};
    if (fstatvfs(fd, &vfs) != 0)
        return -bv_last_error();
    const uint64_t fragment = vfs.f_frsize;
    if (fragment == 0)
        return -XQM_ENOSPC;
    const uint64_t needed =
        geo.largest_file / fragment + (geo.largest_file % fragment != 0 ? 1 : 0);
    return needed <= uint64_t(vfs.f_bavail) ? 0 : -XQM_ENOSPC;
}
