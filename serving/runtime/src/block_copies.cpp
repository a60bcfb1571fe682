/*
 * Pairs a list ordered by use with a map from block number to list position, so lookup, reordering
 * and eviction need no scan. The two must change together, or the map would hold a dangling
 * iterator. Reads reorder the list through find, while written patches or drops copies after a
 * device write.
 */
#include "fsruntime/block_copies.h"

#include <string.h>

#include <algorithm>
#include <cstring>

// A moved-from block has null bytes and nothing to wipe. A plain memset just before the free could
// be optimised away.
bv_block_copies::Block::~Block() {
    if (bytes) {
        explicit_bzero(bytes.get(), block_size);
    }
}

uint8_t *bv_block_copies::find(uint64_t number) {
    auto it = blocks_.find(number);
    if (it == blocks_.end()) {
        return nullptr;
    }
    // Splicing relinks the node in place, so the iterator stored in the map stays valid.
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->bytes.get();
}

void bv_block_copies::keep(uint64_t number, const uint8_t *bytes) {
    if (uint8_t *kept = find(number)) {
        std::memcpy(kept, bytes, block_size);
        return;
    }
    if (capacity_ == 0) {
        return;
    }
    if (blocks_.size() >= capacity_) {
        // The number is read from the last node, so this must precede pop_back.
        blocks_.erase(recent_.back().number);
        recent_.pop_back();
    }
    recent_.push_front(Block{number, std::make_unique<uint8_t[]>(block_size)});
    std::memcpy(recent_.front().bytes.get(), bytes, block_size);
    blocks_[number] = recent_.begin();
}

void bv_block_copies::forget(uint64_t number) {
    auto it = blocks_.find(number);
    if (it != blocks_.end()) {
        recent_.erase(it->second);
        blocks_.erase(it);
    }
}

void bv_block_copies::clear() {
    blocks_.clear();
    recent_.clear();
}

void bv_block_copies::written(const uint8_t *bytes, uint64_t size, uint64_t offset, bool complete,
                              bool keep_written) {
    if (size == 0 || (empty() && !(complete && keep_written))) {
        return;
    }
    for (uint64_t number = offset / block_size; number <= (offset + size - 1) / block_size;
         ++number) {
        if (!complete) {
            forget(number);
            continue;
        }
        // Clips the write to this block: 8192 bytes at offset 6144 touch blocks 1 to 3 with 2048,
        // 4096 and 2048 bytes, so only block 2 can gain a new copy.
        const uint64_t from = std::max(offset, number * block_size);
        const uint64_t to = std::min(offset + size, (number + 1) * block_size);
        auto it = blocks_.find(number);
        if (it == blocks_.end()) {
            if (keep_written && to - from == block_size) {
                keep(number, bytes + (from - offset));
            }
            continue;
        }
        std::memcpy(it->second->bytes.get() + (from - number * block_size), bytes + (from - offset),
                    to - from);
    }
}

bool bv_block_copies::copy_out(uint8_t *out, uint64_t size, uint64_t offset) {
    // An empty range succeeds; testing size first keeps offset + size - 1 from wrapping at offset
    // 0.
    for (uint64_t number = offset / block_size;
         size != 0 && number <= (offset + size - 1) / block_size; ++number) {
        const uint8_t *kept = find(number);
        if (kept == nullptr) {
            return false;
        }
        const uint64_t from = std::max(offset, number * block_size);
        const uint64_t to = std::min(offset + size, (number + 1) * block_size);
        std::memcpy(out + (from - offset), kept + (from - number * block_size), to - from);
    }
    return true;
}
