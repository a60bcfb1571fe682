// Compressed containers: probe, unlock, authenticated node and object fetch,
// reads with the index-node cache and read-ahead, and the state queries.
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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace cmp;

namespace {

bool is_network(const xqm_compressed *st) {
    return st->network;
}

// Local revisions 5, 7, 8 and 9 keep read failures sticky, as network ones do.
bool sticky_reads(const xqm_compressed *st) {
    return is_network(st) || revision_info(st->params.revision)->session;
}

// A read failure: sticky for reads and, like every failure, for writes.
void set_sticky(xqm_compressed *st, int error) {
    if (st->read_sticky == 0 && error < 0)
        st->read_sticky = error;
    if (st->sticky == 0 && error < 0)
        st->sticky = error;
}

// Keeps a failed read sticky where the rule above says so, but for data that
// fails authentication: that data is damaged where it lies, as a bad sector
// is, so the read fails alone and reads of intact data and writes go on,
// locally and over the network alike (the transport authenticates what it
// carries, so a sound connection delivered what the server stores).
void keep_read_failure(xqm_compressed *st, int error) {
    if (error != -XQM_EILSEQ && sticky_reads(st))
        set_sticky(st, error);
}

bool raw_names_revision8(const xqm_compressed *st, int slot) {
    return std::memcmp(st->raw[slot], kMagic, 8) == 0 && bv_load_le32(st->raw[slot] + 8) == 8;
}

// A keyfile header is a sound revision-8 header. A slot that merely names
// revision 8 may be a password header with a damaged revision field (a
// revision-9 header read as 8 fails its derivation cost): it says nothing
// about the credentials the container needs.
bool keyfile_header(const xqm_compressed *st, int slot) {
    return st->valid[slot] && !st->damaged[slot] && st->slot_params[slot].revision == 8;
}

}  // namespace

xqm_compressed *cmp_state_new() {
    auto *st = static_cast<xqm_compressed *>(xqm_secret_alloc(sizeof(xqm_compressed)));
    if (st == nullptr)
        return nullptr;
    st->fd = -1;
    return st;
}

namespace {

// Allocation nodes kept for a local file: a write touches a bitmap leaf and
// the nodes above it, and the search for a node's place reads the same nodes
// of both checkpoints (the current one by every change, the other one to find
// the node a free place), and releasing the space of a full transaction's
// replaced chunks touches the leaves wherever those chunks were: a few dozen
// nodes in two copies each. Any slot holds any node, and the one used
// longest ago makes room: slots chosen by node number let two nodes that a
// transaction uses (the root and a leaf, say) take each other's slots at
// every transaction, each time a read of the file.
constexpr size_t kAllocSlots = 128;

}  // namespace

void cmp_forget_read_caches(xqm_compressed *st) {
    cmp_pool_forget(st->pool);
    // Only slots in use are written: the others stay untouched memory.
    for (size_t i = 0; i < st->cache_slots && is_network(st); ++i) {
        if (st->cache[i].valid)
            st->cache[i].valid = false;
    }
    st->ra_offset = st->ra_valid = st->ra_used = st->ra_prev_end = st->ra_prev_chunk = 0;
    st->ra_have_prev = st->ra_streak = false;
}

void cmp_wipe_read_caches(xqm_compressed *st) {
    cmp_forget_read_caches(st);
    cmp_wipe_kept_chunks(st);
    if (st->cache != nullptr) {
        // Every slot that ever held bytes is wiped; the others were never
        // written.
        for (size_t i = 0; i < st->cache_slots; ++i) {
            if (st->cache[i].used)
                secure_memzero(&st->cache[i], sizeof(cmp_cache_entry));
        }
        std::free(st->cache);
        st->cache = nullptr;
        st->cache_slots = 0;
    }
    if (st->alloc_cache != nullptr) {
        secure_memzero(st->alloc_cache, sizeof(cmp_cache_entry) * kAllocSlots);
        std::free(st->alloc_cache);
        st->alloc_cache = nullptr;
    }
    if (st->ra_buffer != nullptr) {
        secure_memzero(st->ra_buffer, kReadAhead);
        std::free(st->ra_buffer);
        st->ra_buffer = nullptr;
    }
}

void cmp_txn_free(cmp_txn *txn) {
    if (txn == nullptr)
        return;
    for (uint32_t i = 0; i < txn->dirty_count; ++i)
        std::free(txn->dirty[i].node);
    for (uint32_t i = 0; i < txn->pending_count; ++i)
        std::free(txn->pending[i].bytes);
    std::free(txn);
}

void cmp_state_free(xqm_compressed *st) {
    if (st == nullptr)
        return;
    cmp_pool_free(st->pool);
    st->pool = nullptr;
    cmp_txn_free(st->txn);
    st->txn = nullptr;
    cmp_txn_free(st->spare_txn);
    st->spare_txn = nullptr;
    cmp_wipe_read_caches(st);
    xqm_aes_free(st->boot);
    st->boot = nullptr;
    cmp_forget_mac(st);
    xqm_secret_free(st, sizeof(xqm_compressed));
}

uint32_t cmp_run_cap(const xqm_compressed *st) {
    return revision_info(st->params.revision)->run_cap;
}

uint32_t cmp_nonce_prefix(const xqm_compressed *st) {
    return has_nonce_sector(st->params.revision, st->params.cipher) ? kUnit : 0;
}

int cmp_io_read(xqm_compressed *st, void *buffer, size_t length, uint64_t offset) {
    const int rc = xqm_block_io_check_range(offset, length);
    if (rc != 0)
        return rc;
    // Bytes that a file cut short no longer holds are lost, as damaged ones
    // are: no read there is a failure of the storage.
    if (st->cut_short && (offset > st->file_length || length > st->file_length - offset))
        return -XQM_EILSEQ;
    return st->io->read(st->io->context, buffer, length, offset);
}

int cmp_io_write(xqm_compressed *st, const void *buffer, size_t length, uint64_t offset) {
    const int rc = xqm_block_io_check_range(offset, length);
    if (rc != 0)
        return rc;
    st->written_end = std::max(st->written_end, offset + length);
    return st->io->write(st->io->context, buffer, length, offset);
}

// A local file that no write has taken past what the last full flush covered
// keeps its length: its data is made durable without its times.
int cmp_io_flush(xqm_compressed *st) {
    if (!is_network(st) && st->written_end <= st->synced_end &&
        xqm_file_io_descriptor(st->io) >= 0) {
        return xqm_file_io_flush_data(st->io);
    }
    const uint64_t covered = st->written_end;
    const int rc = st->io->flush(st->io->context);
    if (rc == 0)
        st->synced_end = std::max(st->synced_end, covered);
    return rc;
}

int cmp_network_health(xqm_compressed *st) {
    if (!st->network)
        return 0;
    const int rc = st->io->health(st->io->context);
    if (rc < 0)
        set_sticky(st, rc);
    return rc < 0 ? rc : 0;
}

void cmp_forget_mac(xqm_compressed *st) {
    xqm_mac_key_free(st->mac);
    st->mac = nullptr;
}

int cmp_object_tag(xqm_compressed *st, uint32_t kind, uint32_t level, uint64_t number,
                   const Ref &ref, const uint8_t *bytes, size_t length, uint8_t out[32],
                   xqm_mac_key *mac) {
    uint8_t context[kContextSize];
    tag_context(st->params, kind, level, number, ref, context);
    if (mac != nullptr)
        return xqm_mac_keyed(mac, context, sizeof context, bytes, length, out);
    // Every node and chunk is tagged under the same key: prepare it once. Without
    // memory for that, each tag is computed from the raw key.
    if (st->mac == nullptr && xqm_mac_key_create(st->auth_key, &st->mac) != 0)
        st->mac = nullptr;
    if (st->mac != nullptr)
        return xqm_mac_keyed(st->mac, context, sizeof context, bytes, length, out);
    return xqm_mac(st->auth_key, context, sizeof context, bytes, length, out);
}

int cmp_header_tag(const uint8_t auth_key[32], const uint8_t slot[kSlotSize], uint8_t out[32]) {
    return xqm_mac(auth_key, kHeaderLabel, sizeof kHeaderLabel, slot, kHeaderTagOffset, out);
}

cmp_dirty *cmp_find_dirty(cmp_txn *txn, uint32_t kind, uint64_t offset) {
    if (txn == nullptr || offset == 0)
        return nullptr;
    for (uint32_t i = txn->dirty_count; i-- > 0;) {
        if (txn->dirty[i].kind == kind && txn->dirty[i].ref.offset == offset)
            return &txn->dirty[i];
    }
    return nullptr;
}

cmp_pending *cmp_find_pending(cmp_txn *txn, uint64_t offset) {
    if (txn == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < txn->pending_count; ++i) {
        if (txn->pending[i].ref.offset == offset)
            return &txn->pending[i];
    }
    return nullptr;
}

namespace {

bool same_ref_fields(const Ref &a, const Ref &b) {
    return a.offset == b.offset && a.length == b.length && a.aux == b.aux;
}

bool same_ref(const Ref &a, const Ref &b) {
    return same_ref_fields(a, b) && std::memcmp(a.tag, b.tag, 32) == 0;
}

// A dirty copy of the open transaction at the reference's offset, checked.
int dirty_copy(xqm_compressed *st, uint32_t kind, uint32_t level, uint64_t number, const Ref &ref,
               uint8_t out[kNodeSize], bool *found) {
    *found = false;
    cmp_dirty *d = cmp_find_dirty(st->txn, kind, ref.offset);
    if (d == nullptr)
        return 0;
    if (d->level != level || d->number != number || !same_ref(d->ref, ref))
        return -XQM_EILSEQ;
    std::memcpy(out, d->node, kNodeSize);
    *found = true;
    return 0;
}

int read_node(xqm_compressed *st, uint32_t kind, uint32_t level, uint64_t number, const Ref &ref,
              uint64_t file_end, uint8_t out[kNodeSize]) {
    if (ref.offset > file_end || file_end - ref.offset < kNodeSize)
        return -XQM_EILSEQ;
    int rc = cmp_io_read(st, out, kNodeSize, ref.offset);
    if (rc != 0)
        return rc;
    uint8_t tag[32];
    rc = cmp_object_tag(st, kind, level, number, ref, out, kNodeSize, tag);
    if (rc != 0)
        return rc;
    return xqm_tag_equal(tag, ref.tag) ? 0 : -XQM_EILSEQ;
}

}  // namespace

namespace {

// Slots of the index-node cache, level by level: one for every node of a
// level up to a bound, beyond it a node's slot is its number modulo the
// level's count. A leaf maps 64 chunks, so the leaves of a volume of up to
// 2 GiB at 16 KiB chunks all have slots of their own: a reader anywhere in it
// reads each node once. The slots are zero-filled on allocation, and those
// never used take no memory.
constexpr uint64_t kMostUpperSlots = 64;

size_t level_slots(const Geometry &geo, uint32_t level) {
    const uint64_t most = level == 0 ? kCmpCacheMostLeaves : kMostUpperSlots;
    return size_t(std::clamp<uint64_t>(geo.index_level_count[level], 1, most));
}

size_t cache_slots(const Geometry &geo) {
    size_t total = 0;
    for (uint32_t level = 0; level < geo.index_height; ++level)
        total += level_slots(geo, level);
    return total;
}

// The index-node cache, allocated on first use: false without memory.
bool make_cache(xqm_compressed *st) {
    if (st->cache == nullptr) {
        const size_t slots = cache_slots(st->geo);
        st->cache = static_cast<cmp_cache_entry *>(std::calloc(slots, sizeof(cmp_cache_entry)));
        if (st->cache == nullptr)
            return false;
        st->cache_slots = slots;
    }
    return true;
}

// A node's slot: after the slots of the levels below, by number.
size_t cache_slot(const Geometry &geo, uint32_t level, uint64_t number) {
    size_t first = 0;
    for (uint32_t below = 0; below < level; ++below)
        first += level_slots(geo, below);
    return first + size_t(number % level_slots(geo, level));
}

// The bytes of an index node: a dirty copy of the open transaction or the
// cache's own copy where one holds it, else `scratch`, filled by a read.
int index_node_view(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref,
                    uint64_t file_end, uint8_t scratch[kNodeSize], const uint8_t **node) {
    *node = scratch;
    if (ref.offset == 0) {
        if (!ref_is_zero(ref))
            return -XQM_EILSEQ;
        std::memset(scratch, 0, kNodeSize);
        return 0;
    }
    int rc = check_index_ref(st->geo, ref);
    if (rc != 0)
        return rc;
    if (cmp_dirty *d = cmp_find_dirty(st->txn, kKindIndex, ref.offset); d != nullptr) {
        if (d->level != level || d->number != number || !same_ref(d->ref, ref))
            return -XQM_EILSEQ;
        *node = d->node;
        return 0;
    }
    // The cache is keyed by the whole reference, tag included, so a hit is
    // what a successful read would give. A local file cannot change under the
    // handle's lock; a remote one can, so network hits are authenticated again.
    cmp_cache_entry *entry = nullptr;
    if (st->cache != nullptr && level < st->geo.index_height) {
        entry = &st->cache[cache_slot(st->geo, level, number)];
        if (entry->valid && entry->number == number && same_ref(entry->ref, ref)) {
            if (ref.offset > file_end || file_end - ref.offset < kNodeSize)
                return -XQM_EILSEQ;
            if (is_network(st)) {
                uint8_t tag[32];
                rc =
                    cmp_object_tag(st, kKindIndex, level, number, ref, entry->node, kNodeSize, tag);
                if (rc != 0)
                    return rc;
                if (!xqm_tag_equal(tag, ref.tag))
                    return -XQM_EILSEQ;
            }
            *node = entry->node;
            return 0;
        }
    }
    // A miss reads straight into the level's entry, which holds a node again
    // only once it has authenticated.
    uint8_t *const into = entry != nullptr ? entry->node : scratch;
    if (entry != nullptr) {
        entry->valid = false;
        entry->used = true;
    }
    rc = read_node(st, kKindIndex, level, number, ref, file_end, into);
    if (rc == 0 && !index_node_fill_ok(into))
        rc = -XQM_EILSEQ;
    if (rc != 0)
        return rc;
    if (entry != nullptr) {
        entry->valid = true;
        entry->number = number;
        entry->ref = ref;
    }
    *node = into;
    return 0;
}

}  // namespace

void cmp_keep_index_node(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref,
                         const uint8_t node[kNodeSize]) {
    // Without memory for the cache the node is simply read again.
    if (is_network(st) || level >= st->geo.index_height || !make_cache(st))
        return;
    cmp_cache_entry &entry = st->cache[cache_slot(st->geo, level, number)];
    entry.used = true;
    std::memcpy(entry.node, node, kNodeSize);
    entry.number = number;
    entry.ref = ref;
    entry.valid = true;
}

int cmp_fetch_index_node(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref,
                         uint64_t file_end, uint8_t out[kNodeSize]) {
    const uint8_t *node = nullptr;
    const int rc = index_node_view(st, level, number, ref, file_end, out, &node);
    if (rc == 0 && node != out)
        std::memcpy(out, node, kNodeSize);
    return rc;
}

namespace {

// The slot that keeps the node under this whole reference, or none.
cmp_cache_entry *alloc_entry(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref) {
    for (size_t i = 0; i < kAllocSlots; ++i) {
        cmp_cache_entry &entry = st->alloc_cache[i];
        if (entry.valid && entry.level == level && entry.number == number &&
            same_ref(entry.ref, ref))
            return &entry;
    }
    return nullptr;
}

}  // namespace

int cmp_fetch_alloc_node(xqm_compressed *st, const Checkpoint &, uint32_t level, uint64_t number,
                         const Ref &ref, uint64_t file_end, uint8_t out[kNodeSize]) {
    const uint32_t cap = cmp_run_cap(st);
    int rc = check_alloc_ref(st->geo, level, number, ref, cap);
    if (rc != 0)
        return rc;
    if (ref.offset == 0) {
        alloc_fresh_node(st->geo, level, number, cap, out);
        return 0;
    }
    bool found = false;
    rc = dirty_copy(st, kKindAlloc, level, number, ref, out, &found);
    if (rc != 0 || found)
        return rc;
    if (st->alloc_cache != nullptr) {
        if (cmp_cache_entry *entry = alloc_entry(st, level, number, ref)) {
            entry->stamp = ++st->alloc_age;
            std::memcpy(out, entry->node, kNodeSize);
            return 0;
        }
    }
    // Allocation nodes live before the data area, below every file end.
    rc = read_node(st, kKindAlloc, level, number, ref, std::max(file_end, st->geo.data_start), out);
    if (rc != 0)
        return rc;
    if (!alloc_node_fill_ok(st->geo, level, number, out))
        return -XQM_EILSEQ;
    cmp_keep_alloc_node(st, level, number, ref, out);
    return 0;
}

void cmp_keep_alloc_node(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref,
                         const uint8_t node[kNodeSize]) {
    if (is_network(st))
        return;
    if (st->alloc_cache == nullptr) {
        st->alloc_cache =
            static_cast<cmp_cache_entry *>(std::calloc(kAllocSlots, sizeof(cmp_cache_entry)));
        // Without memory the node is simply read again.
        if (st->alloc_cache == nullptr)
            return;
    }
    // The node's slot when it is kept already, else a free one, else the
    // one used longest ago.
    cmp_cache_entry *slot = alloc_entry(st, level, number, ref);
    for (size_t i = 0; slot == nullptr && i < kAllocSlots; ++i) {
        if (!st->alloc_cache[i].valid)
            slot = &st->alloc_cache[i];
    }
    if (slot == nullptr) {
        slot = &st->alloc_cache[0];
        for (size_t i = 1; i < kAllocSlots; ++i) {
            if (st->alloc_cache[i].stamp < slot->stamp)
                slot = &st->alloc_cache[i];
        }
    }
    cmp_cache_entry &entry = *slot;
    entry.stamp = ++st->alloc_age;
    std::memcpy(entry.node, node, kNodeSize);
    entry.level = level;
    entry.number = number;
    entry.ref = ref;
    entry.valid = true;
}

int cmp_lookup_chunk(xqm_compressed *st, uint64_t chunk, Ref *out) {
    const Checkpoint &cp = st->txn != nullptr ? st->txn->cp : st->cp[st->current];
    Ref ref = cp.index_root;
    uint64_t divisor = 1;
    for (uint32_t j = 1; j < st->geo.index_height; ++j)
        divisor *= kFanout;
    uint8_t scratch[kNodeSize];
    for (uint32_t j = st->geo.index_height; j-- > 0;) {
        if (ref_is_zero(ref))
            break;
        const uint64_t number = chunk / divisor / kFanout;
        const uint8_t *node = nullptr;
        const int rc =
            index_node_view(st, j, number, ref, st->cp[st->current].file_end, scratch, &node);
        if (rc != 0)
            return rc;
        ref_decode(node + kRefSize * ((chunk / divisor) % kFanout), &ref);
        divisor /= kFanout;
    }
    *out = ref;
    return 0;
}

namespace {

// The first chunk at or after `from` below index node `number` at `level`
// (reference `ref`) whose reference is stored (`stored`) or a hole (not
// `stored`): *chunk, or the chunk count when the subtree has none. A hole's
// subtree is not read, a node is read as a lookup reads it. With
// `damaged_end`, a node that fails authentication ends the search as well:
// *chunk is the first chunk of its subtree at or after `from`, and
// *damaged_end the chunk after its subtree.
int find_chunk(xqm_compressed *st, uint32_t level, uint64_t number, const Ref &ref, uint64_t from,
               bool stored, uint64_t *chunk, uint64_t *damaged_end = nullptr) {
    const uint64_t count = st->geo.chunk_count;
    *chunk = count;
    uint64_t span = 1;  // the chunks below one entry of the node
    for (uint32_t j = 0; j < level; ++j)
        span *= kFanout;
    const uint64_t first = number * span * kFanout;
    const uint64_t last = std::min(first + span * kFanout, count);
    from = std::max(from, first);
    if (from >= last)
        return 0;
    if (ref_is_zero(ref)) {
        if (!stored)
            *chunk = from;
        return 0;
    }
    // Children are read into the slots of the levels below, so `node` stays
    // valid while they are walked.
    uint8_t scratch[kNodeSize];
    const uint8_t *node = nullptr;
    int rc = index_node_view(st, level, number, ref, st->cp[st->current].file_end, scratch, &node);
    if (rc == -XQM_EILSEQ && damaged_end != nullptr) {
        *chunk = from;
        *damaged_end = last;
        return 0;
    }
    if (rc != 0)
        return rc;
    for (uint64_t i = (from - first) / span; i < kFanout && first + i * span < last; ++i) {
        Ref child{};
        ref_decode(node + kRefSize * i, &child);
        if (level == 0) {
            if (!ref_is_zero(child) == stored) {
                *chunk = first + i;
                return 0;
            }
            continue;
        }
        rc = find_chunk(st, level - 1, number * kFanout + i, child, from, stored, chunk,
                        damaged_end);
        if (rc != 0 || *chunk != count)
            return rc;
    }
    return 0;
}

}  // namespace

namespace {

// The next run of stored chunks at or after `offset` (xqm_compressed_data_run);
// with `damaged`, an index node that fails authentication ends a run, and the
// chunks below it are the next stretch, with *damaged set.
int next_run(xqm_compressed *st, uint64_t offset, uint64_t *start, uint64_t *end, int *damaged) {
    if (st == nullptr || !st->unlocked)
        return -XQM_EACCES;
    if (start == nullptr || end == nullptr || offset > st->geo.virtual_size)
        return -XQM_EINVAL;
    const uint64_t size = st->geo.virtual_size;
    const uint64_t z = st->geo.chunk_size;
    *start = *end = size;
    if (offset == size)
        return 0;
    if (!make_cache(st))
        return -XQM_ENOMEM;
    const Ref &root = st->txn != nullptr ? st->txn->cp.index_root : st->cp[st->current].index_root;
    const uint32_t top = st->geo.index_height - 1;
    const uint64_t count = st->geo.chunk_count;
    // Sector 0 is kept apart and always counts as data; chunk 0 begins after it.
    const auto chunk_start = [&](uint64_t chunk) { return std::max<uint64_t>(chunk * z, kUnit); };
    uint64_t damaged_end = 0;
    uint64_t *past_damage = damaged != nullptr ? &damaged_end : nullptr;
    uint64_t data = 0;
    if (offset >= kUnit) {
        int rc = find_chunk(st, top, 0, root, offset / z, true, &data, past_damage);
        if (rc != 0 || data == count)
            return rc;
        if (damaged_end != 0) {
            *start = std::max(offset, chunk_start(data));
            *end = std::min(size, damaged_end * z);
            *damaged = 1;
            return 0;
        }
    }
    uint64_t hole = count;
    int rc = find_chunk(st, top, 0, root, data, false, &hole, past_damage);
    if (rc != 0)
        return rc;
    *start = std::max(offset, data * z);
    *end = hole == count ? size : chunk_start(hole);
    return 0;
}

}  // namespace

int xqm_compressed_data_run(xqm_compressed *st, uint64_t offset, uint64_t *start, uint64_t *end) {
    return next_run(st, offset, start, end, nullptr);
}

int xqm_compressed_run_past_damage(xqm_compressed *st, uint64_t offset, uint64_t *start,
                                   uint64_t *end, int *damaged) {
    if (damaged == nullptr)
        return -XQM_EINVAL;
    *damaged = 0;
    return next_run(st, offset, start, end, damaged);
}

namespace {

// The padded stored bytes of a chunk, through the read-ahead buffer: copied
// to out or, with in_place, left where they are, *in_place pointing at them,
// for the caller to decode there. Such a stretch no longer counts as stored
// bytes (unless `keep`: the caller only reads them); what lies above it still
// does, as chunks are taken in file order.
int read_ahead(xqm_compressed *st, uint64_t chunk, const Ref &ref, uint8_t *out, uint32_t padded,
               uint8_t **in_place, bool keep = false) {
    // Locally a read in image order is sequential wherever its chunks lie
    // (checkpoints place index nodes between runs of chunks, and chunks in
    // freed space): a refill costs one call, not a round trip.
    const bool sequential = st->ra_have_prev && chunk == st->ra_prev_chunk + 1 &&
                            (ref.offset == st->ra_prev_end || !is_network(st));
    const bool inside = st->ra_buffer != nullptr && ref.offset >= st->ra_used &&
                        ref.offset >= st->ra_offset && ref.offset - st->ra_offset <= st->ra_valid &&
                        st->ra_valid - (ref.offset - st->ra_offset) >= padded;
    if (!inside) {
        if (st->ra_buffer == nullptr) {
            st->ra_buffer = static_cast<uint8_t *>(std::calloc(1, kReadAhead));
            if (st->ra_buffer == nullptr)
                return -XQM_ENOMEM;
        }
        uint64_t want = padded;
        const uint64_t file_end = st->cp[st->current].file_end;
        if (sequential && st->ra_streak && file_end > ref.offset) {
            want =
                std::max<uint64_t>(padded, std::min<uint64_t>(kReadAhead, file_end - ref.offset));
        }
        st->ra_valid = 0;
        const int rc = cmp_io_read(st, st->ra_buffer, want, ref.offset);
        if (rc != 0)
            return rc;
        st->ra_offset = st->ra_used = ref.offset;
        st->ra_valid = want;
    }
    uint8_t *stored = st->ra_buffer + (ref.offset - st->ra_offset);
    if (in_place != nullptr) {
        *in_place = stored;
        if (!keep)
            st->ra_used = ref.offset + padded;
    } else {
        std::memcpy(out, stored, padded);
    }
    if (!(st->ra_have_prev && chunk == st->ra_prev_chunk))
        st->ra_streak = sequential;
    st->ra_have_prev = true;
    st->ra_prev_chunk = chunk;
    st->ra_prev_end = ref.offset + padded;
    return 0;
}

// An object's computed tag against its reference, then the zero fill of
// its nonce sector: 0 with `*nonce` at the nonce (null when the cipher has
// none), or -XQM_EILSEQ.
int accept_object(const uint8_t tag[32], const Ref &ref, const uint8_t *bytes, uint32_t prefix,
                  const uint8_t **nonce) {
    if (!xqm_tag_equal(tag, ref.tag))
        return -XQM_EILSEQ;
    *nonce = nullptr;
    if (prefix != 0) {
        for (uint32_t i = kNonceSize; i < kUnit; ++i) {
            if (bytes[i] != 0)
                return -XQM_EILSEQ;
        }
        *nonce = bytes;
    }
    return 0;
}

// Bytes [from, to) of chunk `number`'s logical bytes into `out`, without
// decoding the whole chunk when it is stored uncompressed: its stored bytes
// are authenticated where the read-ahead buffer holds them, and only the
// sectors that hold the part are decrypted, whole ones straight into `out`.
// Such a chunk has no padding (its logical length is whole sectors), so the
// checks of a whole fetch are all made. 1 when done, 0 when the chunk is
// compressed and must be decoded whole, else the error.
int read_chunk_part(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                    uint64_t number, const Ref &ref, uint32_t from, uint32_t to, uint8_t *out) {
    if (ref_is_zero(ref)) {
        std::memset(out, 0, to - from);
        return 1;
    }
    if (ref.aux != 0 || st->txn != nullptr)
        return 0;
    const uint32_t logical = chunk_logical_length(st->geo, number);
    const uint32_t prefix = cmp_nonce_prefix(st);
    int rc = check_object_ref(st->geo, ref, logical, prefix, st->cp[st->current].file_end, false);
    if (rc != 0)
        return rc;
    const uint32_t padded = uint32_t(round_unit(ref.length));
    if (padded != ref.length || to > logical)
        return 0;
    uint8_t *stored = nullptr;
    rc = read_ahead(st, number, ref, nullptr, padded, &stored, true);
    if (rc != 0)
        return rc;
    uint8_t tag[32];
    rc = cmp_object_tag(st, kKindChunk, 0, number, ref, stored, padded, tag);
    if (rc != 0)
        return rc;
    const uint8_t *nonce = nullptr;
    rc = accept_object(tag, ref, stored, prefix, &nonce);
    if (rc != 0)
        return rc;
    const uint64_t first = chunk_first_sector(st->geo, number);
    xqm_wiped_array<kUnit> cut;  // a sector only part of which is wanted
    for (uint32_t sector = from / kUnit; sector * kUnit < to; ++sector) {
        const uint32_t start = sector * kUnit;
        const uint32_t lo = std::max(from, start);
        const uint32_t hi = std::min(to, start + kUnit);
        const bool whole = lo == start && hi == start + kUnit;
        uint8_t *target = whole ? out + (lo - from) : cut.bytes;
        std::memcpy(target, stored + prefix + start, kUnit);
        rc = transform(handle, target, first + sector, nonce, 0);
        if (rc != 0)
            return rc;
        if (!whole)
            std::memcpy(out + (lo - from), cut.bytes + (lo - start), hi - lo);
    }
    return 1;
}

}  // namespace

size_t cmp_object_work_size(const xqm_compressed *st) {
    return size_t(st->geo.chunk_size) + kUnit;
}

int cmp_fetch_object(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                     uint32_t kind, uint64_t number, const Ref &ref, uint8_t *out, uint8_t *work,
                     bool out_spare, const uint8_t **decoded, bool whole) {
    if (decoded != nullptr)
        *decoded = out;
    const bool sector0 = kind == kKindSector0;
    const uint32_t logical = sector0 ? kUnit : chunk_logical_length(st->geo, number);
    const uint32_t prefix = sector0 ? 0 : cmp_nonce_prefix(st);
    if (ref_is_zero(ref)) {
        if (sector0)
            return -XQM_EILSEQ;
        std::memset(out, 0, logical);
        return 0;
    }
    const uint64_t file_end =
        st->txn != nullptr ? st->txn->cp.file_end : st->cp[st->current].file_end;
    int rc = check_object_ref(st->geo, ref, logical, prefix, file_end, sector0);
    if (rc != 0)
        return rc;
    const uint32_t padded = uint32_t(round_unit(ref.length));
    xqm_wiped_buffer own(work != nullptr ? 0 : padded);
    uint8_t *bytes = work != nullptr ? work : own.data;
    if (bytes == nullptr)
        return -XQM_ENOMEM;
    if (cmp_pending *p = cmp_find_pending(st->txn, ref.offset); p != nullptr) {
        if (!same_ref(p->ref, ref))
            return -XQM_EILSEQ;
        if (p->bytes != nullptr) {
            std::memcpy(bytes, p->bytes, padded);
        } else {
            rc = cmp_io_read(st, bytes, padded, ref.offset);
        }
    } else if (!sector0 && st->txn == nullptr) {
        // A caller that takes the whole chunk before its next fetch has it
        // decoded inside the read-ahead buffer; a part of a chunk leaves the
        // stored bytes there for the next part. A remote file keeps them
        // too: reading them again would cost a round trip.
        const bool in_place = whole && work != nullptr && !is_network(st);
        rc = read_ahead(st, number, ref, bytes, padded, in_place ? &bytes : nullptr);
    } else {
        rc = cmp_io_read(st, bytes, padded, ref.offset);
    }
    if (rc != 0)
        return rc;
    return cmp_decode_object(st, nullptr, transform, handle, kind, number, ref, bytes, out,
                             work != nullptr, out_spare, decoded);
}

int cmp_decode_object(xqm_compressed *st, xqm_mac_key *mac, xqm_sector_transform transform,
                      void *handle, uint32_t kind, uint64_t number, const Ref &ref, uint8_t *bytes,
                      uint8_t *out, bool lent, bool out_spare, const uint8_t **decoded) {
    const bool sector0 = kind == kKindSector0;
    const uint32_t logical = sector0 ? kUnit : chunk_logical_length(st->geo, number);
    const uint32_t prefix = sector0 ? 0 : cmp_nonce_prefix(st);
    const uint32_t padded = uint32_t(round_unit(ref.length));
    int rc = 0;
    uint8_t tag[32];
    if (mac != nullptr) {
        uint8_t context[kContextSize];
        tag_context(st->params, kind, 0, number, ref, context);
        rc = xqm_mac_keyed(mac, context, sizeof context, bytes, padded, tag);
    } else {
        rc = cmp_object_tag(st, kind, 0, sector0 ? 0 : number, ref, bytes, padded, tag);
    }
    if (rc != 0)
        return rc;
    const uint8_t *nonce = nullptr;
    rc = accept_object(tag, ref, bytes, prefix, &nonce);
    if (rc != 0)
        return rc;
    if (sector0) {
        if (st->boot != nullptr) {
            rc = xqm_aes_transform(st->boot, bytes, 0, 0);
            if (rc != 0)
                return rc;
        }
        if (st->params.revision != 8) {
            rc = transform(handle, bytes, 0, nullptr, 0);
            if (rc != 0)
                return rc;
        }
    } else {
        const uint64_t first = chunk_first_sector(st->geo, number);
        for (uint32_t off = prefix, i = 0; off < padded; off += kUnit, ++i) {
            rc = transform(handle, bytes + off, first + i, nonce, 0);
            if (rc != 0)
                return rc;
        }
    }
    for (uint32_t i = ref.length; i < padded; ++i) {
        if (bytes[i] != 0)
            return -XQM_EILSEQ;
    }
    const uint8_t *payload = bytes + prefix;
    const uint32_t payload_length = ref.length - prefix;
    if (ref.aux == 1) {
        xqm_wiped_buffer plain(out_spare ? 0 : size_t(logical) + 1);
        uint8_t *target = out_spare ? out : plain.data;
        if (target == nullptr)
            return -XQM_ENOMEM;
        const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(payload),
                                          reinterpret_cast<char *>(target), int(payload_length),
                                          int(logical) + 1);
        if (n != int(logical))
            return -XQM_EILSEQ;
        if (target != out)
            std::memcpy(out, target, logical);
    } else if (decoded != nullptr && lent) {
        *decoded = payload;
    } else {
        std::memcpy(out, payload, logical);
    }
    return 0;
}

namespace {

int probe_slots(xqm_compressed *st, uint64_t length) {
    for (int s = 0; s < 2; ++s) {
        if (length < uint64_t(kSlotSize) * (s + 1))
            continue;
        int rc = cmp_io_read(st, st->raw[s], kSlotSize, uint64_t(kSlotSize) * s);
        if (rc != 0)
            return rc;
        Geometry g{};
        rc = header_parse(st->raw[s], s, length, &st->slot_params[s], &st->cp[s], &g);
        if (rc == 0) {
            st->good[s] = st->valid[s] = true;
        } else if (rc == -XQM_ENOTSUP) {
            st->unsupported[s] = true;
        }
    }
    if (!st->good[0] && !st->good[1]) {
        return st->unsupported[0] || st->unsupported[1] ? -XQM_ENOTSUP : -XQM_EINVAL;
    }
    const int source = st->good[0] ? 0 : 1;
    st->params = st->slot_params[source];
    std::memcpy(st->param_raw, st->raw[source], kParamSize);
    st->current = source;
    return geometry_compute(st->params.virtual_size, st->params.chunk_size, st->params.cipher,
                            &st->geo);
}

// Each checkpoint's file end as far as a file cut short still holds it: an
// object or node that reaches past the cut reads as damaged, and no read
// ahead goes past it.
void fit_to_file(xqm_compressed *st) {
    if (!st->cut_short)
        return;
    const uint64_t held = st->file_length - st->file_length % kUnit;
    for (Checkpoint &cp : st->cp)
        cp.file_end = std::min(cp.file_end, held);
}

// A file that no header slot fits, whose slots are sound but for a file end
// past the file's end, is this container cut short (an interrupted copy, a
// truncated file): what it kept below the cut still reads.
int probe_cut_short(xqm_compressed *st, uint64_t length) {
    if (length < 2 * uint64_t(kSlotSize))
        return -XQM_EINVAL;
    const int rc = probe_slots(st, UINT64_MAX);
    if (rc != 0)
        return -XQM_EINVAL;
    st->cut_short = true;
    st->file_length = length;
    fit_to_file(st);
    return 0;
}

int probe_common(xqm_compressed *st, uint64_t length, xqm_compressed **out, uint64_t *size,
                 uint32_t *cipher) {
    uint8_t magic[2][8]{};
    bool any = false;
    if (length >= 8) {
        int rc = cmp_io_read(st, magic[0], 8, 0);
        if (rc != 0)
            return rc;
        any = std::memcmp(magic[0], kMagic, 8) == 0;
        if (length > 4103) {
            rc = cmp_io_read(st, magic[1], 8, 4096);
            if (rc != 0)
                return rc;
            any = any || std::memcmp(magic[1], kMagic, 8) == 0;
        }
    }
    if (!any)
        return 0;
    int rc = probe_slots(st, length);
    if (rc == -XQM_EINVAL)
        rc = probe_cut_short(st, length);
    if (rc != 0)
        return rc;
    *out = st;
    if (size != nullptr)
        *size = st->params.virtual_size;
    if (cipher != nullptr)
        *cipher = st->params.cipher;
    return 1;
}

}  // namespace

int xqm_compressed_probe(int fd, xqm_compressed **state, uint64_t *size, uint32_t *cipher) {
    if (state == nullptr)
        return -XQM_EINVAL;
    *state = nullptr;
    struct stat sb {};
    if (fstat(fd, &sb) != 0)
        return -bv_last_error();
    xqm_compressed *st = cmp_state_new();
    if (st == nullptr)
        return -XQM_ENOMEM;
    st->fd = fd;
    xqm_file_io_init(&st->file_io, &st->fd);
    st->io = &st->file_io;
    const int rc = probe_common(st, uint64_t(sb.st_size), state, size, cipher);
    if (rc != 1)
        cmp_state_free(st);
    return rc;
}

int cmp_probe_local(const xqm_block_io *io, uint64_t length, xqm_compressed **state, uint64_t *size,
                    uint32_t *cipher) {
    if (state == nullptr)
        return -XQM_EINVAL;
    *state = nullptr;
    xqm_compressed *st = cmp_state_new();
    if (st == nullptr)
        return -XQM_ENOMEM;
    st->io = io;
    const int rc = probe_common(st, length, state, size, cipher);
    if (rc != 1)
        cmp_state_free(st);
    return rc;
}

int xqm_compressed_probe_io(const xqm_block_io *io, xqm_compressed **state, uint64_t *size,
                            uint32_t *cipher) {
    if (state == nullptr)
        return -XQM_EINVAL;
    *state = nullptr;
    if (xqm_block_io_check(io) != 0)
        return -XQM_EINVAL;
    int rc = io->health(io->context);
    if (rc < 0)
        return rc;
    uint64_t length = 0;
    rc = io->size(io->context, &length);
    if (rc < 0)
        return rc;
    if (length > UINT64_C(0x7fffffffffffffff))
        return -XQM_EFBIG;
    xqm_compressed *st = cmp_state_new();
    if (st == nullptr)
        return -XQM_ENOMEM;
    st->io = io;
    st->network = true;
    rc = probe_common(st, length, state, size, cipher);
    if (rc != 1)
        cmp_state_free(st);
    return rc;
}

int cmp_derive_slot_keys(uint32_t revision, const uint8_t salt[32], const char *password,
                         const uint8_t *keyfile_secret, uint8_t storage[96], uint8_t boot[64]) {
    switch (revision) {
        case 3:
            return xqm_derive_legacy_keys(password, salt, storage);
        case 4:
            return xqm_derive_keys(password, salt, storage);
        case 5:
        case 6:
        case 7:
            return xqm_derive_network_keys(password, salt, storage, boot);
        case 8:
            return xqm_derive_keyfile_keys(password, keyfile_secret, salt, storage, boot);
        case 9:
            return xqm_derive_argon2id_keys(password, salt, storage, boot);
        default:
            return -XQM_ENOTSUP;
    }
}

namespace {

uint8_t *slot_storage(xqm_compressed *st, int s) {
    return st->scratch + 160 * s;
}
uint8_t *slot_boot(xqm_compressed *st, int s) {
    return st->scratch + 160 * s + 96;
}

void forget_keys(xqm_compressed *st) {
    xqm_aes_free(st->boot);
    st->boot = nullptr;
    secure_memzero(st->data_key, sizeof st->data_key);
    cmp_forget_mac(st);
    secure_memzero(st->auth_key, sizeof st->auth_key);
    secure_memzero(st->scratch, sizeof st->scratch);
}

// Both roots of checkpoint s are read, whatever the first gives, so that a
// failed unlock still tells what is damaged: the current index root, which
// locates all of the image's data, or records that locate none of it.
int authenticate_roots(xqm_compressed *st, int s) {
    uint8_t node[kNodeSize];
    const Checkpoint &cp = st->cp[s];
    const int index =
        cmp_fetch_index_node(st, st->geo.index_height - 1, 0, cp.index_root, cp.file_end, node);
    if (index == -XQM_EILSEQ && s == st->current) {
        st->index_damaged = true;
    } else if (index == -XQM_EILSEQ) {
        st->records_damaged |= XQM_RECORDS_EARLIER_INDEX;
    } else if (index != 0) {
        return index;
    }
    const int allocation =
        cmp_fetch_alloc_node(st, cp, st->geo.alloc_height - 1, 0, cp.alloc_root, cp.file_end, node);
    if (allocation == -XQM_EILSEQ)
        st->records_damaged |= XQM_RECORDS_ALLOCATION;
    return index != 0 ? index : allocation;
}

// With slot a authenticated, decides whether the other slot is damaged. One
// that fails the structural checks, or that the same credentials could not
// authenticate, is. One that is a sound header for other credentials (the
// keyfile and password halves of a container changing its protection) is not,
// unless its tag holds under this container's key once its revision field
// reads as slot a's: then it is this container's own checkpoint with a
// damaged revision (a revision-7 header read as 8 is otherwise sound).
int judge_other_slot(xqm_compressed *st, int a, bool tried) {
    const int o = 1 - a;
    if (!st->valid[o] || tried) {
        st->damaged[o] = true;
        return 0;
    }
    uint8_t restored[kSlotSize];
    std::memcpy(restored, st->raw[o], kSlotSize);
    std::memcpy(restored + 8, st->raw[a] + 8, 4);
    uint8_t tag[32];
    const int rc = cmp_header_tag(slot_storage(st, a) + 64, restored, tag);
    if (rc != 0)
        return rc;
    st->damaged[o] = xqm_tag_equal(tag, st->raw[o] + kHeaderTagOffset) != 0;
    return 0;
}

// Whether the index and allocation roots of checkpoint s authenticate under
// that slot's own parameters and keys: what tells this file's own header from
// one copied in from another container or format under the same credentials.
// Leaves no key, geometry or cached node of the trial behind.
bool slot_records_authentic(xqm_compressed *st, int s) {
    bool authentic = false;
    st->params = st->slot_params[s];
    if (geometry_compute(st->params.virtual_size, st->params.chunk_size, st->params.cipher,
                         &st->geo) == 0) {
        std::memcpy(st->auth_key, slot_storage(st, s) + 64, 32);
        cmp_forget_mac(st);
        uint8_t node[kNodeSize];
        const Checkpoint &cp = st->cp[s];
        authentic = cmp_fetch_index_node(st, st->geo.index_height - 1, 0, cp.index_root,
                                         cp.file_end, node) == 0 &&
                    cmp_fetch_alloc_node(st, cp, st->geo.alloc_height - 1, 0, cp.alloc_root,
                                         cp.file_end, node) == 0;
        secure_memzero(node, sizeof node);
    }
    cmp_wipe_read_caches(st);
    cmp_forget_mac(st);
    secure_memzero(st->auth_key, sizeof st->auth_key);
    return authentic;
}

int unlock_slots(xqm_compressed *st, const char *password, const uint8_t *keyfile) {
    bool tried[2] = {false, false};
    bool auth[2] = {false, false};
    for (int s = 0; s < 2; ++s) {
        if (!st->good[s] || (st->slot_params[s].revision == 8) != (keyfile != nullptr))
            continue;
        const Params &p = st->slot_params[s];
        if (s == 1 && tried[0] && st->slot_params[0].revision == p.revision &&
            std::memcmp(st->slot_params[0].salt, p.salt, 32) == 0) {
            std::memcpy(slot_storage(st, 1), slot_storage(st, 0), 160);
        } else {
            const int rc = cmp_derive_slot_keys(p.revision, p.salt, password, keyfile,
                                                slot_storage(st, s), slot_boot(st, s));
            if (rc == -XQM_EINVAL && p.revision == 9)
                continue;
            if (rc != 0)
                return rc;
        }
        tried[s] = true;
        uint8_t tag[32];
        const int rc = cmp_header_tag(slot_storage(st, s) + 64, st->raw[s], tag);
        if (rc != 0)
            return rc;
        auth[s] = xqm_tag_equal(tag, st->raw[s] + kHeaderTagOffset) != 0;
    }
    if (auth[0] != auth[1]) {
        const int a = auth[0] ? 0 : 1;
        const int o = 1 - a;
        const bool mismatch = st->unsupported[o] ||
                              (keyfile == nullptr && raw_names_revision8(st, o)) ||
                              keyfile != nullptr;
        if (mismatch) {
            uint8_t tag[32];
            const int rc = cmp_header_tag(slot_storage(st, a) + 64, st->raw[o], tag);
            if (rc != 0)
                return rc;
            if (xqm_tag_equal(tag, st->raw[o] + kHeaderTagOffset))
                return -XQM_ENOTSUP;
        }
    }
    if (!auth[0] && !auth[1]) {
        if (keyfile != nullptr || (!keyfile_header(st, 0) && !keyfile_header(st, 1)) || tried[0] ||
            tried[1]) {
            return -XQM_EACCES;
        }
        return is_network(st) ? -XQM_ENOTSUP : -XQM_ENODATA;
    }
    if (auth[0] != auth[1]) {
        const int a = auth[0] ? 0 : 1;
        const int rc = judge_other_slot(st, a, tried[1 - a]);
        if (rc != 0)
            return rc;
    }
    if (auth[0] && auth[1] && std::memcmp(st->raw[0], st->raw[1], kParamSize) != 0) {
        // Two headers that the same credentials open but that describe two
        // containers: one was copied in from another container or format.
        // This file's own is the one whose records authenticate in it; the
        // other slot is damaged. Neither, or both, and nothing tells them
        // apart.
        const bool own[2] = {slot_records_authentic(st, 0), slot_records_authentic(st, 1)};
        if (own[0] == own[1])
            return -XQM_EILSEQ;
        const int foreign = own[0] ? 1 : 0;
        auth[foreign] = false;
        st->damaged[foreign] = true;
    }
    int current;
    if (auth[0] && auth[1]) {
        const Checkpoint &a = st->cp[0], &b = st->cp[1];
        current = a.generation > b.generation ? 0 : 1;
        const Checkpoint &newer = st->cp[current];
        const Checkpoint &older = st->cp[1 - current];
        if (newer.file_end < older.file_end)
            return -XQM_EILSEQ;
        if (newer.generation - older.generation != 1) {
            // An older header of this same container, left in its slot by a
            // lost write or a stale block: the checkpoints written after it
            // may have reused the space it refers to, so the slot counts as
            // damaged and the newer checkpoint is read alone.
            auth[1 - current] = false;
            st->damaged[1 - current] = true;
        }
    } else {
        current = auth[0] ? 0 : 1;
    }
    st->good[0] = auth[0];
    st->good[1] = auth[1];
    st->current = current;
    st->params = st->slot_params[current];
    std::memcpy(st->param_raw, st->raw[current], kParamSize);
    int rc = geometry_compute(st->params.virtual_size, st->params.chunk_size, st->params.cipher,
                              &st->geo);
    if (rc != 0)
        return -XQM_EILSEQ;
    if (revision_info(st->params.revision)->boot_key) {
        rc = xqm_aes_create(slot_boot(st, current), &st->boot);
        if (rc != 0)
            return rc;
    }
    std::memcpy(st->data_key, slot_storage(st, current), 64);
    cmp_forget_mac(st);
    std::memcpy(st->auth_key, slot_storage(st, current) + 64, 32);
    secure_memzero(st->scratch, sizeof st->scratch);
    // The current checkpoint first: whether its index root is damaged tells
    // whether any of the image can still be read.
    for (const int s : {current, 1 - current}) {
        if (!st->good[s])
            continue;
        rc = authenticate_roots(st, s);
        if (rc == -XQM_EILSEQ && st->past_damage) {
            // The header has proven the credentials; what lies below a
            // damaged index root reads as damaged, and nothing is written.
            st->roots_damaged = true;
            continue;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

}  // namespace

namespace {

int leave_sector(void *, uint8_t *, uint64_t, const uint8_t *, int) {
    return 0;
}

// Whether the current checkpoint's sector-0 record authenticates, under the
// keys of an unlock that has set them: its bytes are fetched, authenticated
// and thrown away undecrypted.
bool sector0_authentic(xqm_compressed *st) {
    xqm_wiped_array<kUnit> sector;
    return cmp_fetch_object(st, leave_sector, nullptr, kKindSector0, 0, st->cp[st->current].sector0,
                            sector.bytes) == 0;
}

}  // namespace

int xqm_compressed_unlock_with_keyfile(xqm_compressed *st, const char *password,
                                       const uint8_t *keyfile_secret, uint8_t key_out[64],
                                       uint64_t *size, uint32_t *cipher) {
    if (st == nullptr || password == nullptr)
        return -XQM_EINVAL;
    if (st->txn != nullptr || st->session_active)
        return -XQM_EBUSY;
    if (is_network(st) && st->sticky == 0)
        cmp_network_health(st);
    if (st->sticky != 0)
        return st->sticky;
    cmp_wipe_read_caches(st);
    cmp_pool_free(st->pool);  // its threads hold the keys of the earlier unlock
    st->pool = nullptr;
    st->unlocked = false;
    if (key_out != nullptr)
        secure_memzero(key_out, 64);
    forget_keys(st);
    st->damaged[0] = st->damaged[1] = false;
    st->roots_damaged = st->index_damaged = false;
    st->records_damaged = 0;
    if (keyfile_secret != nullptr &&
        (is_network(st) || (!keyfile_header(st, 0) && !keyfile_header(st, 1)))) {
        return -XQM_ENOTSUP;
    }
    // A second unlock starts again from the slots as last read or written
    // (good then means structurally valid again, not authenticated).
    for (int s = 0; s < 2; ++s) {
        Geometry g{};
        st->good[s] = st->valid[s] && header_parse(st->raw[s], s, UINT64_MAX, &st->slot_params[s],
                                                   &st->cp[s], &g) == 0;
    }
    fit_to_file(st);
    st->sector0_damaged = false;
    int rc = unlock_slots(st, password, keyfile_secret);
    // A file cut short has lost what it held past the cut: only a reader that
    // goes on past damage may read what is left.
    if (rc == 0 && st->cut_short && !st->past_damage)
        rc = -XQM_EILSEQ;
    // Refused for damage where every use starts, under keys that the header
    // proved: whether the sector-0 record is damaged as well is part of what
    // the refusal tells.
    if (rc == -XQM_EILSEQ && (st->index_damaged || st->records_damaged != 0 || st->cut_short))
        st->sector0_damaged = !sector0_authentic(st);
    if (rc != 0) {
        forget_keys(st);
        st->damaged[0] = st->damaged[1] = false;
        st->roots_damaged = false;
        return rc;
    }
    if (key_out != nullptr)
        std::memcpy(key_out, st->data_key, 64);
    secure_memzero(st->data_key, sizeof st->data_key);
    st->unlocked = true;
    if (size != nullptr)
        *size = st->params.virtual_size;
    if (cipher != nullptr)
        *cipher = st->params.cipher;
    return 0;
}

int xqm_compressed_read(xqm_compressed *st, xqm_sector_transform transform, void *handle,
                        void *destination, size_t length, uint64_t offset) {
    if (st == nullptr || !st->unlocked)
        return -XQM_EACCES;
    if (is_network(st)) {
        if (st->sticky != 0)
            return st->sticky;
        const int rc = cmp_network_health(st);
        if (rc != 0)
            return rc;
    } else if (sticky_reads(st) && st->read_sticky != 0) {
        return st->read_sticky;
    }
    if (offset > st->geo.virtual_size || length > st->geo.virtual_size - offset) {
        return -XQM_EINVAL;
    }
    if (length == 0)
        return 0;
    if (transform == nullptr || destination == nullptr)
        return -XQM_EINVAL;
    if (!make_cache(st))
        return -XQM_ENOMEM;
    // Decoding threads have buffers of their own.
    const bool threads = st->txn == nullptr && cmp_pool_takes(st->pool, offset, offset + length);
    if (offset >= kUnit && threads) {
        const int rc =
            cmp_pool_read(st, static_cast<uint8_t *>(destination), offset, offset + length);
        if (rc != 0)
            keep_read_failure(st, rc);
        return rc;
    }
    // At most one allocation per read, made when an object is decoded whole
    // and wiped on return: the decoded object (a chunk with one spare byte
    // for the decoder's overrun check), then the stored bytes of the object
    // being fetched.
    const size_t plain_size = size_t(st->geo.chunk_size) + 1;
    std::optional<xqm_wiped_buffer> buf;
    uint8_t *plain = nullptr, *work = nullptr;
    auto buffers = [&] {
        if (!buf) {
            buf.emplace(plain_size + cmp_object_work_size(st));
            plain = buf->data;
            work = plain != nullptr ? plain + plain_size : nullptr;
        }
        return plain != nullptr;
    };
    auto *out = static_cast<uint8_t *>(destination);
    int rc = 0;
    uint64_t pos = offset;
    const uint64_t end = offset + length;
    while (pos < end && rc == 0) {
        uint64_t object_start, object_end;
        const uint8_t *decoded = nullptr;
        if (pos < kUnit) {
            const Ref &ref = st->txn != nullptr ? st->txn->cp.sector0 : st->cp[st->current].sector0;
            object_start = 0;
            object_end = kUnit;
            if (!buffers()) {
                rc = -XQM_ENOMEM;
                break;
            }
            rc = cmp_fetch_object(st, transform, handle, kKindSector0, 0, ref, plain, work, true,
                                  &decoded);
        } else {
            const uint64_t chunk = pos / st->geo.chunk_size;
            if (threads) {
                rc = cmp_pool_read(st, out + (pos - offset), pos, end);
                break;
            }
            object_start = chunk == 0 ? kUnit : chunk * st->geo.chunk_size;
            object_end = std::min<uint64_t>((chunk + 1) * st->geo.chunk_size, st->geo.virtual_size);
            Ref ref{};
            rc = cmp_lookup_chunk(st, chunk, &ref);
            const bool whole = pos == object_start && object_end <= end;
            if (rc == 0 && !whole) {
                const uint64_t piece_end = std::min(end, object_end);
                rc =
                    read_chunk_part(st, transform, handle, chunk, ref, uint32_t(pos - object_start),
                                    uint32_t(piece_end - object_start), out + (pos - offset));
                if (rc == 1) {
                    rc = 0;
                    pos = piece_end;
                    continue;
                }
            }
            if (rc == 0 && !buffers())
                rc = -XQM_ENOMEM;
            // A whole chunk with more of the read behind it (its spare byte)
            // decompresses straight into the destination.
            uint8_t *target = whole && object_end < end ? out + (pos - offset) : plain;
            if (rc == 0)
                rc = cmp_fetch_object(st, transform, handle, kKindChunk, chunk, ref, target, work,
                                      true, &decoded, whole);
        }
        if (rc != 0)
            break;
        const uint64_t piece_end = std::min(end, object_end);
        if (decoded != out + (pos - offset))
            std::memcpy(out + (pos - offset), decoded + (pos - object_start), piece_end - pos);
        pos = piece_end;
    }
    if (rc == 0 && !threads)
        cmp_pool_read_here(st->pool, end);
    if (rc != 0)
        keep_read_failure(st, rc);
    return rc;
}

int xqm_compressed_allow_damaged_roots(xqm_compressed *st) {
    if (st == nullptr)
        return -XQM_EINVAL;
    st->past_damage = true;
    return 0;
}

int xqm_compressed_index_damaged(const xqm_compressed *st) {
    return st != nullptr && st->index_damaged ? 1 : 0;
}

int xqm_compressed_records_damaged(const xqm_compressed *st) {
    return st != nullptr ? st->records_damaged : 0;
}

int xqm_compressed_cut_short(const xqm_compressed *st, uint64_t *length, uint64_t *recorded) {
    if (st == nullptr || !st->cut_short)
        return 0;
    if (length != nullptr)
        *length = st->file_length;
    if (recorded != nullptr) {
        // The file end the slots record, not the one cut to the file.
        uint64_t end = 0;
        for (int s = 0; s < 2; ++s) {
            if (st->valid[s])
                end = std::max(end, bv_load_le64(st->raw[s] + 120));
        }
        *recorded = end;
    }
    return 1;
}

int xqm_compressed_volume_id(const xqm_compressed *st, uint8_t out[16]) {
    if (st == nullptr || !st->unlocked || out == nullptr)
        return 0;
    std::memcpy(out, st->params.volume_id, 16);
    return 1;
}

int xqm_compressed_keyfile_hint(const xqm_compressed *st) {
    if (st == nullptr)
        return 0;
    return keyfile_header(st, 0) || keyfile_header(st, 1) ? 1 : 0;
}

int xqm_compressed_slot_damaged(const xqm_compressed *st, int slot) {
    if (st == nullptr || slot < 0 || slot > 1)
        return 0;
    return st->damaged[slot] ? 1 : 0;
}

int xqm_compressed_password_candidate(const xqm_compressed *st) {
    if (st == nullptr)
        return 0;
    for (int s = 0; s < 2; ++s) {
        if (st->good[s] && st->slot_params[s].revision != 8)
            return 1;
    }
    return 0;
}

int xqm_compressed_degraded(const xqm_compressed *st) {
    return st != nullptr && st->good[0] && st->good[1] ? 0 : 1;
}

uint32_t xqm_compressed_chunk_size(const xqm_compressed *st) {
    return st != nullptr ? st->params.chunk_size : 0;
}

int xqm_compressed_enabled(const xqm_compressed *st) {
    return st != nullptr && st->params.compression != 0 ? 1 : 0;
}

uint32_t xqm_compressed_revision(const xqm_compressed *st) {
    return st != nullptr ? st->params.revision : 0;
}

int xqm_compressed_network_profile(const xqm_compressed *st) {
    return st != nullptr && revision_info(st->params.revision)->network ? 1 : 0;
}

int xqm_compressed_embedded_session(const xqm_compressed *st) {
    return st != nullptr && revision_info(st->params.revision)->session ? 1 : 0;
}

int xqm_compressed_repair_session(const xqm_compressed *st) {
    return st != nullptr && revision_info(st->params.revision)->repair ? 1 : 0;
}

int xqm_compressed_unclean(const xqm_compressed *st) {
    return st != nullptr && st->cp[st->current].session != 0 ? 1 : 0;
}

int xqm_compressed_write_error(const xqm_compressed *st) {
    return st != nullptr ? st->sticky : 0;
}
