// The block copies a filesystem layer keeps: they follow every write the
// device took, are dropped by one it did not take, keep whole written blocks
// only when asked, and give way least recently used first.
#include "fsruntime/block_copies.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kBlock = bv_block_copies::block_size;

std::vector<uint8_t> filled(uint64_t size, uint8_t value) {
    return std::vector<uint8_t>(size, value);
}

TEST(BlockCopies, WritesTheDeviceTookUpdateTheCopiesAndOthersDropThem) {
    struct Case {
        const char *what;
        uint64_t offset;
        uint64_t size;
        bool complete;
        bool keep_written;
        // What block 0 and block 2 read as afterwards ('-': no copy).
        char block0_at_100;
        char block2_at_0;
    };
    const Case cases[] = {
        {"a write inside a kept block", 100, 10, true, false, 'w', 'c'},
        {"a write the device did not take", 100, 10, false, false, '-', 'c'},
        {"a write across blocks, the middle one not kept", 50, 2 * kBlock + 10, true, false, 'w',
         'w'},
        {"a whole block written and kept on request", kBlock, kBlock, true, true, 'a', 'c'},
        {"a part of a block is never kept", kBlock + 1, 10, true, true, 'a', 'c'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bv_block_copies copies(8);
        copies.keep(0, filled(kBlock, 'a').data());
        copies.keep(2, filled(kBlock, 'c').data());
        const auto bytes = filled(c.size, 'w');
        copies.written(bytes.data(), c.size, c.offset, c.complete, c.keep_written);
        const uint8_t *block0 = copies.find(0);
        EXPECT_EQ(block0 == nullptr ? '-' : static_cast<char>(block0[100]), c.block0_at_100);
        const uint8_t *block2 = copies.find(2);
        EXPECT_EQ(block2 == nullptr ? '-' : static_cast<char>(block2[0]), c.block2_at_0);
        const uint8_t *block1 = copies.find(1);
        const bool whole_block_one = c.offset <= kBlock && c.offset + c.size >= 2 * kBlock;
        EXPECT_EQ(block1 != nullptr, c.complete && c.keep_written && whole_block_one);
    }
}

TEST(BlockCopies, TheLeastRecentlyUsedGoesFirstAndCopyOutNeedsEveryBlock) {
    bv_block_copies copies(2);
    copies.keep(0, filled(kBlock, 'a').data());
    copies.keep(1, filled(kBlock, 'b').data());
    ASSERT_NE(copies.find(0), nullptr);  // 1 is now the least recently used
    copies.keep(2, filled(kBlock, 'c').data());
    EXPECT_EQ(copies.find(1), nullptr);
    ASSERT_NE(copies.find(0), nullptr);
    ASSERT_NE(copies.find(2), nullptr);

    std::vector<uint8_t> out(kBlock, 0);
    // Reaches into block 1, which has no copy; block 0 is used on the way.
    EXPECT_FALSE(copies.copy_out(out.data(), kBlock, kBlock / 2));
    copies.keep(1, filled(kBlock, 'b').data());  // block 2 is the one to go
    EXPECT_EQ(copies.find(2), nullptr);
    ASSERT_TRUE(copies.copy_out(out.data(), kBlock, kBlock / 2));
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[kBlock - 1], 'b');

    copies.clear();
    EXPECT_TRUE(copies.empty());
    EXPECT_EQ(copies.find(2), nullptr);
}

}  // namespace
