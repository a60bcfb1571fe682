// Range and completeness checks of the block I/O table, and the table over a
// local file.
#include "xqm/block_io.h"

#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The end, offset plus length, may equal 0x7fffffffffffffff but not pass it: {kMax, 0} is
// accepted, while {1, kMax} ends one byte beyond and is refused. A zero length doesn't excuse an
// offset that is itself over the limit, as {kMax + 1, 0} shows.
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
    // Four operations are set, but health is still null from the value-initialised table, and one
    // gap is enough for refusal.
    EXPECT_EQ(xqm_block_io_check(&io), -XQM_EINVAL);
    io.health = [](void *) { return 0; };
    EXPECT_EQ(xqm_block_io_check(&io), 0);
}

// The file table reads its owner's descriptor at every operation: a closed one
// set to -1 fails cleanly instead of reaching whatever reuses the number.
TEST(FileIoTable, ReadsWritesAndFollowsItsOwnersDescriptor) {
    testsupport::TempDir dir;
    const std::string path = dir.file("file");
    bv_unique_fd file(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    // The table gets the address of this int, not the number in it, so the int must outlive every
    // call through the table.
    int descriptor = file.get();
    xqm_block_io io{};
    xqm_file_io_init(&io, &descriptor);
    ASSERT_EQ(xqm_block_io_check(&io), 0);

    const char text[] = "sector bytes";
    // Length comes before offset here, the reverse of xqm_block_io_check_range; both are uint64_t,
    // so swapped arguments would still compile.
    ASSERT_EQ(io.write(io.context, text, sizeof text, 4096), 0);
    uint64_t size = 0;
    ASSERT_EQ(io.size(io.context, &size), 0);
    // The text counts its terminating NUL, 13 bytes, so the file ends at 4109; a 13-byte read from
    // 4100 finds only 9.
    EXPECT_EQ(size, 4096 + sizeof text);
    char back[sizeof text] = {};
    ASSERT_EQ(io.read(io.context, back, sizeof back, 4096), 0);
    EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
    // Reads fill the whole length or fail.
    EXPECT_EQ(io.read(io.context, back, sizeof back, 4100), -XQM_EIO);
    EXPECT_EQ(io.flush(io.context), 0);
    EXPECT_EQ(io.health(io.context), 0);

    // Nothing closes the file here and the table isn't set up again, so the errors below come from
    // the -1 alone.
    descriptor = -1;
    EXPECT_EQ(io.read(io.context, back, sizeof back, 0), -XQM_EBADF);
    EXPECT_EQ(io.write(io.context, text, sizeof text, 0), -XQM_EBADF);
    EXPECT_EQ(io.size(io.context, &size), -XQM_EBADF);
    EXPECT_EQ(io.flush(io.context), -XQM_EBADF);
}

}  // namespace
