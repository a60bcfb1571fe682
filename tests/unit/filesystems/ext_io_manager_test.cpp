// The ext layer's I/O manager and write cache over the memory device, which
// records every transfer and can fail reads or run out of room for writes.
#include "ext_internal.h"
#include "fsext/ext4.h"

#include "platform/errors.h"
#include "testsupport/memory_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>
#include <fstream>
#include <numeric>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kBlock = 4096;

using testsupport::DeviceCall;
using testsupport::MemoryDevice;
using Writes = std::vector<MemoryDevice::Transfer>;

std::vector<uint8_t> block_of(uint8_t fill) {
    return std::vector<uint8_t>(kBlock, fill);
}

class IoManager : public testing::Test {
  protected:
    void use(MemoryDevice &fake, bool started = true) {
        ExtVolume &volume = ext_volume();
        volume.container = &fake.device;
        volume.write_started = started ? 1 : 0;
        ext_cache_wipe();
        ASSERT_EQ(manager()->open("container", fake.device.read_only ? 0 : IO_FLAG_RW, &channel_),
                  0);
        ASSERT_EQ(manager()->set_blksize(channel_, static_cast<int>(kBlock)), 0);
    }
    void TearDown() override {
        if (channel_ != nullptr) {
            manager()->close(channel_);
        }
        ext_cache_wipe();
        ext_volume() = ExtVolume{};
    }
    static io_manager manager() { return ext_io_manager(); }
    errcode_t write(uint64_t block, const std::vector<uint8_t> &data, int count = 1) {
        return manager()->write_blk64(channel_, block, count, data.data());
    }
    errcode_t read(uint64_t block, std::vector<uint8_t> &data, int count = 1) {
        data.resize(kBlock * static_cast<size_t>(count));
        return manager()->read_blk64(channel_, block, count, data.data());
    }
    io_channel channel_ = nullptr;
};

TEST_F(IoManager, AWrittenBlockReadsBackFromTheCacheAndReachesTheDeviceOnDrain) {
    MemoryDevice fake(1 << 20);
    use(fake);
    ASSERT_EQ(write(3, block_of(0x5a)), 0u);
    std::vector<uint8_t> back;
    ASSERT_EQ(read(3, back), 0u);
    EXPECT_EQ(back, block_of(0x5a));
    EXPECT_EQ(fake.calls(DeviceCall::read), 0);
    EXPECT_TRUE(fake.writes.empty());
    ASSERT_EQ(ext_cache_drain(), 0u);
    EXPECT_EQ(fake.writes, (Writes{{3 * kBlock, kBlock}}));
    EXPECT_EQ(fake.bytes[3 * kBlock], 0x5a);
    // Rewriting identical content leaves the block clean.
    ASSERT_EQ(write(3, block_of(0x5a)), 0u);
    ASSERT_EQ(ext_cache_drain(), 0u);
    EXPECT_EQ(fake.writes.size(), 1u);
}

TEST_F(IoManager, DirtyBlocksDrainInOffsetOrderMergedIntoRuns) {
    struct Case {
        const char *name;
        std::vector<uint64_t> blocks;  // written one by one, in this order
        Writes expected;
    };
    std::vector<uint64_t> ten(10), sixty_five(65);
    std::iota(ten.begin(), ten.end(), 0);
    std::iota(sixty_five.begin(), sixty_five.end(), 0);
    const Case cases[] = {
        {"ten adjacent blocks", ten, {{0, 40960}}},
        {"sixty-five adjacent blocks", sixty_five, {{0, 262144}, {262144, 4096}}},
        {"two apart, written backwards", {2, 0}, {{0, 4096}, {8192, 4096}}},
        {"three runs", {7, 1, 2, 9, 8}, {{4096, 8192}, {28672, 12288}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice fake(1 << 20);
        use(fake);
        for (uint64_t block : c.blocks) {
            ASSERT_EQ(write(block, block_of(static_cast<uint8_t>(block + 1))), 0u);
        }
        EXPECT_TRUE(fake.writes.empty());
        ASSERT_EQ(ext_cache_drain(), 0u);
        EXPECT_EQ(fake.writes, c.expected);
        for (uint64_t block : c.blocks) {
            EXPECT_EQ(fake.bytes[block * kBlock + 17], static_cast<uint8_t>(block + 1));
        }
        manager()->close(channel_);
        channel_ = nullptr;
    }
}

TEST_F(IoManager, AnOverlappingWriteOfAnotherLengthDrainsFirst) {
    MemoryDevice fake(1 << 20);
    use(fake);
    ASSERT_EQ(manager()->set_blksize(channel_, 1024), 0);
    ASSERT_EQ(manager()->write_blk64(channel_, 5, 1, std::vector<uint8_t>(1024, 1).data()), 0);
    ASSERT_EQ(manager()->set_blksize(channel_, static_cast<int>(kBlock)), 0);
    ASSERT_EQ(write(1, block_of(2)), 0u);
    // The 1 KiB block at 5120 lies inside block 1: written out and dropped.
    EXPECT_EQ(fake.writes, (Writes{{5120, 1024}}));
    std::vector<uint8_t> back;
    ASSERT_EQ(read(1, back), 0u);
    EXPECT_EQ(back, block_of(2));
    EXPECT_EQ(fake.calls(DeviceCall::read), 0);
}

TEST_F(IoManager, LargeWritesBypassTheCache) {
    MemoryDevice fake(1 << 20);
    use(fake);
    ASSERT_EQ(write(100, block_of(9)), 0u);
    std::vector<uint8_t> cached;
    ASSERT_EQ(read(3, cached), 0u);  // a clean slot inside the large write's range
    EXPECT_EQ(fake.calls(DeviceCall::read), 1);
    std::vector<uint8_t> large(65 * kBlock, 7);
    ASSERT_EQ(write(0, large, 65), 0u);
    EXPECT_EQ(fake.writes, (Writes{{100 * kBlock, kBlock}, {0, 65 * kBlock}}));
    std::vector<uint8_t> back;
    ASSERT_EQ(read(3, back), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::read), 2);  // no slot was left for the range
    EXPECT_EQ(back, block_of(7));
}

TEST_F(IoManager, OnlyCleanSlotsAreEvicted) {
    MemoryDevice fake(4 << 20);
    use(fake);
    std::vector<uint8_t> back;
    for (uint64_t block = 0; block < 256; ++block) {
        ASSERT_EQ(read(block, back), 0u);
    }
    ASSERT_EQ(write(300, block_of(3)), 0u);  // takes the oldest clean slot: block 0
    int reads = fake.calls(DeviceCall::read);
    ASSERT_EQ(read(1, back), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::read), reads);
    ASSERT_EQ(read(0, back), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::read), reads + 1);

    // A cache full of dirty blocks drains them all before it takes a slot.
    MemoryDevice full(4 << 20);
    manager()->close(channel_);
    use(full);
    for (uint64_t block = 0; block < 256; ++block) {
        ASSERT_EQ(write(block, block_of(static_cast<uint8_t>(block))), 0u);
    }
    EXPECT_TRUE(full.writes.empty());
    ASSERT_EQ(write(700, block_of(0xee)), 0u);
    EXPECT_EQ(full.writes.size(), 4u);  // 1 MiB in runs of 256 KiB
    ASSERT_EQ(ext_cache_drain(), 0u);
    EXPECT_EQ(full.writes.back(), (MemoryDevice::Transfer{700 * kBlock, kBlock}));
}

TEST_F(IoManager, AShortDeviceWriteBecomesTheStickyError) {
    MemoryDevice fake(1 << 20);
    use(fake);
    fake.write_budget = kBlock + 100;
    ASSERT_EQ(write(0, block_of(1)), 0u);
    ASSERT_EQ(write(1, block_of(2)), 0u);
    EXPECT_EQ(ext_cache_drain(), static_cast<errcode_t>(XQM_EIO));
    EXPECT_EQ(ext_write_error(), XQM_EIO);
    size_t writes = fake.writes.size();
    EXPECT_EQ(write(5, block_of(3)), static_cast<errcode_t>(XQM_EIO));
    EXPECT_EQ(manager()->flush(channel_), static_cast<errcode_t>(XQM_EIO));
    EXPECT_EQ(fake.writes.size(), writes);
    std::vector<uint8_t> back;
    EXPECT_EQ(read(10, back), 0u);  // reads go on
}

TEST_F(IoManager, ReadFailuresAreStickyOnlyOnceWritingStarted) {
    MemoryDevice fake(1 << 20);
    fake.fail(DeviceCall::read, XQM_EIO);
    use(fake, false);
    std::vector<uint8_t> back;
    EXPECT_EQ(read(1, back), static_cast<errcode_t>(XQM_EIO));
    EXPECT_EQ(ext_write_error(), 0);
    ext_volume().write_started = 1;
    EXPECT_EQ(read(1, back), static_cast<errcode_t>(XQM_EIO));
    EXPECT_EQ(ext_write_error(), XQM_EIO);
}

// Once a write is lost (or a read of a started mount failed), blocks still
// dirty in the cache must not reach the device: a flush, which drains the
// cache before it looks at the sticky error, writes nothing more.
TEST_F(IoManager, NothingReachesTheDeviceAfterTheStickyError) {
    const struct {
        const char *name;
        bool fail_read;  // else the first of two runs is lost
    } cases[] = {{"a lost write", false}, {"a failed read", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice fake(1 << 20);
        use(fake);
        ASSERT_EQ(write(0, block_of(1)), 0u);
        ASSERT_EQ(write(2, block_of(2)), 0u);  // not adjacent: a run of its own
        std::vector<uint8_t> back;
        if (c.fail_read) {
            fake.fail(DeviceCall::read, XQM_EIO);
            EXPECT_EQ(read(10, back), static_cast<errcode_t>(XQM_EIO));
        } else {
            fake.write_budget = 0;
            EXPECT_EQ(ext_cache_drain(), static_cast<errcode_t>(XQM_EIO));
        }
        ASSERT_EQ(ext_write_error(), XQM_EIO);
        size_t writes = fake.writes.size();
        fake.write_budget = UINT64_MAX;
        EXPECT_EQ(manager()->flush(channel_), static_cast<errcode_t>(XQM_EIO));
        EXPECT_EQ(fake.writes.size(), writes);
        EXPECT_EQ(fake.calls(DeviceCall::flush), 0);
        EXPECT_EQ(fake.bytes[2 * kBlock], 0);
        manager()->close(channel_);
        channel_ = nullptr;
    }
}

TEST_F(IoManager, RangeAndOpenRules) {
    MemoryDevice read_only(1 << 20, true);
    ext_volume().container = &read_only.device;
    io_channel channel = nullptr;
    EXPECT_EQ(manager()->open("container", IO_FLAG_RW, &channel),
              static_cast<errcode_t>(XQM_EROFS));
    MemoryDevice fake(1 << 20);
    use(fake);
    EXPECT_EQ(manager()->set_blksize(channel_, 0), static_cast<errcode_t>(XQM_EINVAL));
    std::vector<uint8_t> back;
    EXPECT_EQ(read(256, back), static_cast<errcode_t>(XQM_EIO));  // past the end
    EXPECT_EQ(fake.calls(DeviceCall::read), 0);
    EXPECT_EQ(read(255, back), 0u);
    EXPECT_EQ(manager()->flush(channel_), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 0) << "nothing was written since the last flush";
    ASSERT_EQ(write(7, block_of(0x11)), 0u);
    EXPECT_EQ(manager()->flush(channel_), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 1);
    EXPECT_EQ(manager()->flush(channel_), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 1)
        << "a second flush has nothing left to make durable";
}

TEST(ExtErrorCodes, TheTableAndTheErrnoValuesBelowIt) {
    struct Case {
        errcode_t error;
        int expected;
    };
    const Case cases[] = {
        {0, 0},
        {EXT2_ET_DIR_NO_SPACE, -XQM_ENOSPC},
        {EXT2_ET_BLOCK_ALLOC_FAIL, -XQM_ENOSPC},
        {EXT2_ET_INODE_ALLOC_FAIL, -XQM_ENOSPC},
        {EXT2_ET_SYMLINK_LOOP, -XQM_ELOOP},
        {EXT2_ET_NO_MEMORY, -XQM_ENOMEM},
        {EXT2_ET_NO_DIRECTORY, -XQM_ENOTDIR},
        {EXT2_ET_FILE_NOT_FOUND, -XQM_ENOENT},
        {EXT2_ET_FILE_TOO_BIG, -XQM_EFBIG},
        {EXT2_ET_FILE_EXISTS, -XQM_EEXIST},
        {EXT2_ET_BAD_BLOCK_NUM, -XQM_EIO},
        {XQM_EIO, -XQM_EIO},          // from the I/O manager
        {XQM_ENOBUFS, -XQM_ENOBUFS},  // the cache full of dirty blocks
        {EOVERFLOW, -XQM_EOVERFLOW},  // libext2fs's own Linux errno
        {EOPNOTSUPP, -XQM_ENOTSUP},
        {300, -XQM_EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ext_error_code(c.error), c.expected);
    }
    EXPECT_EQ(ext_attribute_error_code(EXT2_ET_EA_NO_SPACE), -XQM_ENOSPC);
    EXPECT_EQ(ext_attribute_error_code(EXT2_ET_EA_KEY_NOT_FOUND), -XQM_ENOATTR);
    EXPECT_EQ(ext_attribute_error_code(EXT2_ET_MISSING_EA_FEATURE), -XQM_ENOTSUP);
    // A sticky error from the device keeps its project meaning.
    MemoryDevice failed(4096);
    failed.device.write_error = XQM_ETIMEDOUT;
    ext_volume().container = &failed.device;
    EXPECT_EQ(ext_error_code(XQM_ETIMEDOUT), -XQM_ETIMEDOUT);
    ext_volume() = ExtVolume{};
}

// A whole volume over a device whose writes start failing: later writes
// fail with EIO, reads go on, and the volume stays marked not clean.
TEST(ExtVolumeFaults, AFailingDeviceLeavesTheVolumeMarkedNotClean) {
    testsupport::TempDir dir;
    const std::string image = dir.file("volume.img");
    { std::ofstream create(image, std::ios::binary); }
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    ASSERT_EQ(
        testsupport::run_process({"/sbin/mkfs.ext4", "-q", "-F", "-b", "4096", image}).exit_code,
        0);
    MemoryDevice fake(MemoryDevice::load(image));

    ASSERT_EQ(bv_ext4_prepare(&fake.device), 0);
    fuse_operations operations = ext_operations(true);
    fuse_file_info info{};
    ASSERT_EQ(operations.create("/kept", 0600, &info), 0);
    ASSERT_EQ(operations.write("/kept", "kept data", 9, 0, &info), 9);
    operations.release("/kept", &info);

    fake.write_budget = 0;  // every later device write fails
    fuse_file_info second{};
    EXPECT_EQ(operations.create("/lost", 0600, &second), -EIO);
    EXPECT_EQ(operations.mkdir("/dir", 0700), -EIO);
    fuse_file_info reading{};
    reading.flags = O_RDONLY;
    ASSERT_EQ(operations.open("/kept", &reading), 0);
    char back[16] = {};
    EXPECT_EQ(operations.read("/kept", back, sizeof back, 0, &reading), 9);
    EXPECT_STREQ(back, "kept data");
    EXPECT_EQ(xqm_ext4_finish(), XQM_EIO);

    // The superblock on the device still says "not clean" (s_state bit 0).
    const uint16_t state =
        static_cast<uint16_t>(fake.bytes[1024 + 58] | fake.bytes[1024 + 59] << 8);
    EXPECT_EQ(state & 1, 0);
    ext_volume() = ExtVolume{};
}

}  // namespace
