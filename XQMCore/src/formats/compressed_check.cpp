// The records of a compressed container beside its index tree and chunks: the
// allocation trees of its checkpoints and the space their transactions
// released, checked as a full verification needs them, and (for the tests)
// the allocation tree recounted against the index tree.
#include "compressed_internal.h"

#include "platform/errors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using namespace cmp;

namespace {

struct Counter {
    uint8_t *owners = nullptr;  // one byte per unit: how many users it has (saturating)
    uint64_t units = 0;
    explicit Counter(uint64_t n) : owners(static_cast<uint8_t *>(std::calloc(n, 1))), units(n) {}
    ~Counter() { std::free(owners); }
    Counter(const Counter &) = delete;
    Counter &operator=(const Counter &) = delete;
    bool add(const Geometry &g, uint64_t offset, uint64_t length) {
        if (offset < g.data_start || (offset - g.data_start) % kUnit != 0)
            return false;
        const uint64_t first = (offset - g.data_start) / kUnit;
        const uint64_t count = round_unit(length) / kUnit;
        if (first > units || count > units - first)
            return false;
        for (uint64_t u = first; u < first + count; ++u) {
            if (owners[u] == 255)
                return false;
            ++owners[u];
        }
        return true;
    }
};

// Authenticates the nodes of a checkpoint's allocation (sub)tree that were
// ever written, and the summary of each that its parent keeps, which a
// write's search for free space trusts. A never-written node holds nothing
// to read, all its units free: its reference alone is checked. `used`, when
// given, receives one byte per unit of the data area, non-zero in use.
int walk_alloc(xqm_compressed *st, const Checkpoint &cp, uint32_t level, uint64_t number,
               const Ref &ref, uint8_t *used) {
    const uint32_t cap = cmp_run_cap(st);
    if (ref.offset == 0)
        return check_alloc_ref(st->geo, level, number, ref, cap);
    uint8_t node[kNodeSize];
    int rc = cmp_fetch_alloc_node(st, cp, level, number, ref, cp.file_end, node);
    if (rc != 0)
        return rc;
    Summary s{};
    if (level == 0) {
        const uint64_t units = alloc_node_units(st->geo, 0, number);
        if (used != nullptr) {
            const uint64_t first = alloc_node_first_unit(st->geo, 0, number);
            for (uint64_t j = 0; j < units; ++j)
                used[first + j] = ((node[j / 8] >> (j % 8)) & 1) == 0;
        }
        s = leaf_summary(node, units, cap);
    } else {
        for (uint32_t i = 0; i < kFanout; ++i) {
            const uint64_t child = number * kFanout + i;
            if (child >= st->geo.alloc_level_count[level - 1])
                break;
            Ref cref{};
            ref_decode(node + kRefSize * i, &cref);
            rc = walk_alloc(st, cp, level - 1, child, cref, used);
            if (rc != 0)
                return rc;
        }
        s = interior_summary(st->geo, level, number, node, cap);
    }
    return summary_pack(s) == ref.aux ? 0 : -XQM_EILSEQ;
}

// Whether the units [unit, unit + count) of the (sub)tree are all marked in
// use, as releasing them requires: 0 or -XQM_EILSEQ.
int units_in_use(xqm_compressed *st, const Checkpoint &cp, uint32_t level, uint64_t number,
                 const Ref &ref, uint64_t unit, uint64_t count) {
    if (ref.offset == 0)
        return -XQM_EILSEQ;  // never written: every unit free
    uint8_t node[kNodeSize];
    int rc = cmp_fetch_alloc_node(st, cp, level, number, ref, cp.file_end, node);
    if (rc != 0)
        return rc;
    const uint64_t first = alloc_node_first_unit(st->geo, level, number);
    if (level == 0) {
        for (uint64_t u = unit - first; u < unit - first + count; ++u) {
            if (((node[u / 8] >> (u % 8)) & 1) != 0)
                return -XQM_EILSEQ;
        }
        return 0;
    }
    const uint64_t per = st->geo.alloc_units_per_node[level - 1];
    for (uint64_t u = unit, end = unit + count; u < end;) {
        const uint64_t child = u / per;
        const uint64_t i = child - number * kFanout;
        if (i >= kFanout || child >= st->geo.alloc_level_count[level - 1])
            return -XQM_EILSEQ;
        const uint64_t piece_end = std::min(end, (child + 1) * per);
        Ref cref{};
        ref_decode(node + kRefSize * i, &cref);
        rc = units_in_use(st, cp, level - 1, child, cref, u, piece_end - u);
        if (rc != 0)
            return rc;
        u = piece_end;
    }
    return 0;
}

int walk_index(xqm_compressed *st, const Checkpoint &cp, uint32_t level, uint64_t number,
               const Ref &ref, Counter &live) {
    if (ref_is_zero(ref))
        return 0;
    uint8_t node[kNodeSize];
    int rc = cmp_fetch_index_node(st, level, number, ref, cp.file_end, node);
    if (rc != 0)
        return rc;
    if (!live.add(st->geo, ref.offset, kNodeSize))
        return -XQM_EILSEQ;
    for (uint32_t i = 0; i < kFanout; ++i) {
        Ref child{};
        ref_decode(node + kRefSize * i, &child);
        if (ref_is_zero(child))
            continue;
        if (level == 0) {
            if (!live.add(st->geo, child.offset, child.length))
                return -XQM_EILSEQ;
        } else {
            rc = walk_index(st, cp, level - 1, number * kFanout + i, child, live);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

}  // namespace

int cmp_check_allocator(xqm_compressed *st) {
    if (st == nullptr || !st->unlocked || st->txn != nullptr)
        return -XQM_EINVAL;
    const Checkpoint &cp = st->cp[st->current];
    auto *used = static_cast<uint8_t *>(std::calloc(st->geo.unit_count, 1));
    if (used == nullptr)
        return -XQM_ENOMEM;
    Counter live(st->geo.unit_count);
    int rc = live.owners == nullptr ? -XQM_ENOMEM : 0;
    if (rc == 0)
        rc = walk_alloc(st, cp, st->geo.alloc_height - 1, 0, cp.alloc_root, used);
    if (rc == 0)
        rc = walk_index(st, cp, st->geo.index_height - 1, 0, cp.index_root, live);
    if (rc == 0 && !ref_is_zero(cp.sector0) &&
        !live.add(st->geo, cp.sector0.offset, cp.sector0.length)) {
        rc = -XQM_EILSEQ;
    }
    // Space released by this checkpoint's transaction and by the one before it
    // stays marked until the next transactions release it.
    for (uint32_t i = 0; rc == 0 && i < cp.freed_count; ++i) {
        if (!live.add(st->geo, cp.freed[i].offset, cp.freed[i].length))
            rc = -XQM_EILSEQ;
    }
    const Checkpoint &other = st->cp[1 - st->current];
    const bool previous = st->good[1 - st->current] && other.generation + 1 == cp.generation;
    if (rc == 0 && previous) {
        for (uint32_t i = 0; rc == 0 && i < other.freed_count; ++i) {
            if (!live.add(st->geo, other.freed[i].offset, other.freed[i].length))
                rc = -XQM_EILSEQ;
        }
    }
    // Without the previous checkpoint (a degraded container) the space its
    // transaction released cannot be told apart: it may only look in use.
    for (uint64_t u = 0; rc == 0 && u < st->geo.unit_count; ++u) {
        if (live.owners[u] > 1 || (live.owners[u] == 1 && used[u] == 0) ||
            (previous && live.owners[u] == 0 && used[u] != 0)) {
            rc = -XQM_EILSEQ;
        }
    }
    std::free(used);
    return rc;
}

namespace {

// The checks of xqm_compressed_verify_records on an unlocked state.
int verify_records(xqm_compressed *st) {
    // A write looks for a free place for each node it changes in the trees
    // of both checkpoints, and searches and marks the current one.
    for (const int s : {st->current, 1 - st->current}) {
        if (!st->good[s])
            continue;
        const Checkpoint &cp = st->cp[s];
        const int rc = walk_alloc(st, cp, st->geo.alloc_height - 1, 0, cp.alloc_root, nullptr);
        if (rc != 0)
            return rc;
    }
    // The space that both checkpoints' transactions released stays in use
    // until the transaction after the next one releases it, which fails on
    // a unit that is free already.
    const Checkpoint &current = st->cp[st->current];
    for (const int s : {st->current, 1 - st->current}) {
        if (!st->good[s])
            continue;
        const Checkpoint &cp = st->cp[s];
        for (uint32_t i = 0; i < cp.freed_count; ++i) {
            const Extent &freed = cp.freed[i];
            const int rc =
                units_in_use(st, current, st->geo.alloc_height - 1, 0, current.alloc_root,
                             (freed.offset - st->geo.data_start) / kUnit, freed.length / kUnit);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

}  // namespace

int xqm_compressed_verify_records(xqm_compressed *st) {
    if (st == nullptr || !st->unlocked || st->txn != nullptr)
        return -XQM_EINVAL;
    const int rc = verify_records(st);
    if (rc == -XQM_EILSEQ)
        st->records_damaged |= XQM_RECORDS_ALLOCATION;
    return rc;
}
