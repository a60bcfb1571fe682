// Range and completeness checks of the block I/O table.
#include "xqm/block_io.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

namespace {

TEST(BlockIoRange, RefusesRangesThatPassTheSignedLimit) {
    constexpr uint64_t kMax = UINT64_C(0x7fffffffffffffff);
    struct Case {
        uint64_t offset, length;
        int expected;
    } cases[] = {
        {0, 0, 0},
        {0, kMax, 0},
        {kMax, 0, 0},
        {kMax, 1, -XQM_EINVAL},
        {kMax + 1, 0, -XQM_EINVAL},
        {1, kMax, -XQM_EINVAL},
        {UINT64_MAX, UINT64_MAX, -XQM_EINVAL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xqm_block_io_check_range(c.offset, c.length), c.expected)
            << c.offset << "+" << c.length;
    }
}

TEST(BlockIoTable, EveryOperationIsRequired) {
    xqm_block_io io{};
    EXPECT_EQ(xqm_block_io_check(nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_block_io_check(&io), -XQM_EINVAL);
    io.read = [](void *, void *, uint64_t, uint64_t) { return 0; };
    io.write = [](void *, const void *, uint64_t, uint64_t) { return 0; };
    io.size = [](void *, uint64_t *) { return 0; };
    io.flush = [](void *) { return 0; };
    EXPECT_EQ(xqm_block_io_check(&io), -XQM_EINVAL);
    io.health = [](void *) { return 0; };
    EXPECT_EQ(xqm_block_io_check(&io), 0);
}

}  // namespace
