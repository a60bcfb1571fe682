// Copies of a device's 4 KiB blocks that a filesystem layer keeps under its
// one serving thread, for libraries that keep no buffer cache of their own.
// A copy is taken only of what the device holds (a block read from it, or a
// write it took), so a kept block always reads as the device would answer;
// the least recently used copy goes first when the set is full. The copies
// hold the volume's plaintext: each is wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

class bv_block_copies {
  public:
    static constexpr uint64_t block_size = 4096;

    explicit bv_block_copies(size_t capacity) : capacity_(capacity) {}
    bv_block_copies(const bv_block_copies &) = delete;
    bv_block_copies &operator=(const bv_block_copies &) = delete;

    // The copy of block `number`, now the most recently used; null if none.
    uint8_t *find(uint64_t number);
    // Keeps `bytes` (a whole block) as block `number`'s copy.
    void keep(uint64_t number, const uint8_t *bytes);
    void forget(uint64_t number);
    void clear();
    bool empty() const { return blocks_.empty(); }

    // After a device write of `size` bytes at `offset`: the copies it
    // touched take its bytes when the device took it whole, and are dropped
    // when it did not (what the device holds there is then unknown). With
    // `keep_written`, the whole blocks it wrote that had no copy get one.
    void written(const uint8_t *bytes, uint64_t size, uint64_t offset, bool complete,
                 bool keep_written);

    // Copies [offset, offset + size) out of kept blocks into `out`: false,
    // with nothing promised about `out`, when a block of the range has no
    // copy.
    bool copy_out(uint8_t *out, uint64_t size, uint64_t offset);

  private:
    struct Block {
        uint64_t number;
        std::unique_ptr<uint8_t[]> bytes;
        Block(uint64_t at, std::unique_ptr<uint8_t[]> copy) : number(at), bytes(std::move(copy)) {}
        Block(Block &&) = default;
        Block &operator=(Block &&) = default;
        ~Block();
    };
    size_t capacity_;
    std::list<Block> recent_;  // most recently used first
    std::unordered_map<uint64_t, std::list<Block>::iterator> blocks_;
};
