// The ext layer's I/O manager and write cache over the memory device, which
// records every transfer and can fail reads or run out of room for writes.
#include "ext_internal.h"
#include "fsext/ext4.h"

#include "fsruntime/activity_server.h"
#include "platform/errors.h"
#include "runtime/activity.h"
#include "testsupport/memory_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// A large write goes to the device ahead of the dirty blocks the cache holds
// (metadata that may refer to the blocks it writes), which follow at the
// next drain; what the cache held inside its range is dropped, a slot
// reaching past it takes the bytes of the overlap.
TEST_F(IoManager, LargeWritesBypassTheCacheAndGoOutBeforeItsDirtyBlocks) {
    MemoryDevice fake(1 << 20);
    use(fake);
    ASSERT_EQ(write(100, block_of(9)), 0u);
    ASSERT_EQ(write(2, block_of(8)), 0u);  // dirty, inside the large write's range
    std::vector<uint8_t> cached;
    ASSERT_EQ(read(3, cached), 0u);  // a clean slot inside the range
    EXPECT_EQ(fake.calls(DeviceCall::read), 1);
    // A dirty 4 KiB block at 1 KiB blocks 68-71, of which the large write
    // covers the first two.
    ASSERT_EQ(write(17, block_of(5)), 0u);
    ASSERT_EQ(manager()->set_blksize(channel_, 1024), 0);
    std::vector<uint8_t> large(70 * 1024, 7);
    ASSERT_EQ(manager()->write_blk64(channel_, 0, 70, large.data()), 0);
    ASSERT_EQ(manager()->set_blksize(channel_, static_cast<int>(kBlock)), 0);
    EXPECT_EQ(fake.writes, (Writes{{0, 70 * 1024}}));

    ASSERT_EQ(ext_cache_drain(), 0);
    EXPECT_EQ(fake.writes, (Writes{{0, 70 * 1024}, {17 * kBlock, kBlock}, {100 * kBlock, kBlock}}));
    std::vector<uint8_t> patched = block_of(5);
    std::fill(patched.begin(), patched.begin() + 2048, 7);
    EXPECT_TRUE(std::equal(patched.begin(), patched.end(), fake.bytes.begin() + 17 * kBlock));
    std::vector<uint8_t> back;
    ASSERT_EQ(read(2, back), 0u);
    ASSERT_EQ(read(3, back), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::read), 3);  // no slot was left for the range
    EXPECT_EQ(back, block_of(7));
}

// Slots are found by the device page they start in: among many slots, a
// block read at a 1 KiB offset, which reaches into the next page, is found
// by a write there, and a large read sees every slot inside its range.
TEST_F(IoManager, EveryCachedBlockOverlappingARangeIsFound) {
    MemoryDevice fake(4 << 20);
    use(fake);
    for (uint64_t block = 100; block < 400; ++block) {
        ASSERT_EQ(write(block, block_of(static_cast<uint8_t>(block))), 0u);
    }
    ASSERT_EQ(manager()->set_blksize(channel_, 1024), 0);
    std::vector<uint8_t> back(kBlock);
    // 1 KiB blocks 3-6: one slot over bytes 3072-7167, in pages 0 and 1.
    ASSERT_EQ(manager()->read_blk64(channel_, 3, 4, back.data()), 0);
    ASSERT_EQ(manager()->write_blk64(channel_, 6, 1, std::vector<uint8_t>(1024, 6).data()), 0);
    ASSERT_EQ(manager()->read_blk64(channel_, 3, 4, back.data()), 0);
    EXPECT_EQ(back[3 * 1024], 6) << "the read saw the block written inside it";
    EXPECT_EQ(back[0], 0);

    ASSERT_EQ(manager()->set_blksize(channel_, static_cast<int>(kBlock)), 0);
    // 80 blocks: read from the device, with the dirty blocks laid over them.
    std::vector<uint8_t> large;
    ASSERT_EQ(read(90, large, 80), 0u);
    for (uint64_t block = 90; block < 170; ++block) {
        EXPECT_EQ(large[(block - 90) * kBlock + 9], block < 100 ? 0 : static_cast<uint8_t>(block))
            << block;
    }
}

TEST_F(IoManager, OnlyCleanSlotsAreEvicted) {
    constexpr uint64_t kFull = kExtCacheBlocks;
    MemoryDevice fake((kFull + 100) * kBlock);
    use(fake);
    std::vector<uint8_t> back;
    for (uint64_t block = 0; block < kFull; ++block) {
        ASSERT_EQ(read(block, back), 0u);
    }
    ASSERT_EQ(read(0, back), 0u);  // used again: block 1 is now the oldest
    int reads = fake.calls(DeviceCall::read);
    ASSERT_EQ(write(kFull + 10, block_of(3)), 0u);  // takes the oldest clean slot: block 1
    ASSERT_EQ(read(kFull + 20, back), 0u);          // and the next oldest: block 2
    EXPECT_EQ(fake.calls(DeviceCall::read), reads + 1);
    for (uint64_t block : {uint64_t{0}, uint64_t{3}, kFull - 1, kFull + 10, kFull + 20}) {
        ASSERT_EQ(read(block, back), 0u);
    }
    EXPECT_EQ(fake.calls(DeviceCall::read), reads + 1) << "kept blocks read from the cache";
    ASSERT_EQ(read(1, back), 0u);
    ASSERT_EQ(read(2, back), 0u);
    EXPECT_EQ(fake.calls(DeviceCall::read), reads + 3);

    // A cache full of dirty blocks drains them all before it takes a slot.
    MemoryDevice full((kFull + 100) * kBlock);
    manager()->close(channel_);
    use(full);
    for (uint64_t block = 0; block < kFull; ++block) {
        ASSERT_EQ(write(block, block_of(static_cast<uint8_t>(block))), 0u);
    }
    EXPECT_TRUE(full.writes.empty());
    ASSERT_EQ(write(kFull + 50, block_of(0xee)), 0u);
    EXPECT_EQ(full.writes.size(), kFull * kBlock / 262144);  // in runs of 256 KiB
    ASSERT_EQ(ext_cache_drain(), 0u);
    EXPECT_EQ(full.writes.back(), (MemoryDevice::Transfer{(kFull + 50) * kBlock, kBlock}));
    EXPECT_EQ(full.bytes[(kFull - 1) * kBlock], static_cast<uint8_t>(kFull - 1));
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

// A failing device stops writing once a writable mount started; damaged data
// (a read that failed authentication) fails its own read alone, as EIO.
TEST_F(IoManager, ReadFailuresAreStickyOnlyOnceWritingStartedAndNeverForDamage) {
    const struct {
        const char *name;
        int code;
        int sticky;
    } cases[] = {{"a failing device", XQM_EIO, XQM_EIO}, {"damaged data", XQM_EILSEQ, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ext_volume() = ExtVolume{};
        MemoryDevice fake(1 << 20);
        fake.fail(DeviceCall::read, c.code);
        use(fake, false);
        std::vector<uint8_t> back;
        EXPECT_EQ(read(1, back), static_cast<errcode_t>(XQM_EIO));
        EXPECT_EQ(ext_write_error(), 0);
        ext_volume().write_started = 1;
        EXPECT_EQ(read(1, back), static_cast<errcode_t>(XQM_EIO));
        EXPECT_EQ(ext_write_error(), c.sticky);
        fake.heal(DeviceCall::read);
        EXPECT_EQ(write(3, block_of(0x5a)), static_cast<errcode_t>(c.sticky));
        manager()->close(channel_);
        channel_ = nullptr;
    }
}

// An operation that fails with EIO ends writing with EIO; the activity
// record tells the mount service why: one of its reads found damaged data,
// or (with no device failure behind it) the volume's records refused the
// change, while every later operation still gets EIO.
TEST_F(IoManager, AnOperationThatFailedOnDamagedDataEndsWritingWithEio) {
    testsupport::TempDir dir;
    const std::string socket = dir.file("activity.sock");
    ASSERT_EQ(xqm_activity_start(socket.c_str()), 0);
    const auto published = [&] {
        xqm_activity_status record{};
        EXPECT_EQ(xqm_activity_get(socket.c_str(), &record), 0);
        return record.write_error;
    };
    const struct {
        const char *name;
        bool damaged;  // a read of the operation found damaged data
        int cause;
    } cases[] = {{"damaged data", true, XQM_EILSEQ},
                 {"an EIO of the volume's records", false, XQM_EFTYPE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xqm_activity_error(0);
        ext_volume() = ExtVolume{};
        MemoryDevice fake(1 << 20);
        use(fake);
        if (c.damaged) {
            fake.fail(DeviceCall::read, XQM_EILSEQ);
            std::vector<uint8_t> back;
            ASSERT_EQ(read(1, back), static_cast<errcode_t>(XQM_EIO));
            ASSERT_EQ(ext_write_error(), 0);
        }
        EXPECT_EQ(ext_complete(-XQM_EIO), -XQM_EIO);
        EXPECT_EQ(ext_write_error(), XQM_EIO);
        EXPECT_EQ(published(), c.cause);
        EXPECT_EQ(ext_complete(0), -XQM_EIO);
        manager()->close(channel_);
        channel_ = nullptr;
    }
    EXPECT_EQ(xqm_activity_stop(socket.c_str()), 0);
    xqm_activity_error(0);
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

// File reads over volumes made by the real tools, with every shape of block
// map a read meets: an extent tree below the inode (more extents than the
// inode holds), holes, unwritten extents over blocks that held old data, the
// block-mapped files of ext2, and runs longer than one device request.
struct VolumeFile {
    std::string name;
    std::vector<uint8_t> content;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 31 + seed) % 251 + 1);  // never zero
    }
    return bytes;
}

void save(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

TEST(ExtFileReads, ReadsFollowTheBlockMapThroughHolesTreesAndUnwrittenExtents) {
    constexpr uint64_t kMiB = 1 << 20;
    for (const char *type : {"ext4", "ext2"}) {
        SCOPED_TRACE(type);
        const bool extents = std::string(type) == "ext4";
        testsupport::TempDir dir;
        const std::string root = dir.file("root");
        std::filesystem::create_directory(root);
        std::vector<VolumeFile> files;
        // Data in blocks 0, 2-3, 5-6, ... 93: 32 pieces, which need a tree
        // below the inode; the zero blocks in between become holes.
        std::vector<uint8_t> sparse = pattern(96 * kBlock, 7);
        for (size_t block = 1; block < 96; block += 3) {
            std::memset(sparse.data() + block * kBlock, 0, kBlock);
        }
        std::memset(sparse.data() + 95 * kBlock, 0, kBlock);  // and a hole at the end
        files.push_back({"sparse", sparse});
        files.push_back({"large", pattern(5 * kMiB / 2 + 100, 3)});
        files.push_back({"tail", pattern(5000, 11)});
        for (const VolumeFile &file : files) {
            save(root + "/" + file.name, file.content);
        }
        const std::string image = dir.file("volume.img");
        { std::ofstream create(image, std::ios::binary); }
        ASSERT_EQ(truncate(image.c_str(), 24 << 20), 0);
        ASSERT_EQ(testsupport::run_process(
                      {"/sbin/mke2fs", "-q", "-F", "-t", type, "-b", "4096", "-d", root, image})
                      .exit_code,
                  0);
        if (extents) {
            // Blocks that held a removed file's data, allocated again as
            // unwritten: they must read as zeros, not as the old data.
            save(dir.file("old"), pattern(16 * kBlock, 5));
            save(dir.file("commands"), [&] {
                const std::string text = "write " + dir.file("old") +
                                         " old\nrm old\nwrite /dev/null unwritten\n"
                                         "fallocate unwritten 0 15\n"
                                         "sif unwritten size 81920\n";
                return std::vector<uint8_t>(text.begin(), text.end());
            }());
            ASSERT_EQ(
                testsupport::run_process({"/sbin/debugfs", "-w", "-f", dir.file("commands"), image})
                    .exit_code,
                0);
            files.push_back({"unwritten", std::vector<uint8_t>(20 * kBlock, 0)});
        }
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        MemoryDevice fake(bytes.size(), true);
        fake.bytes = bytes;
        ASSERT_EQ(bv_ext4_prepare(&fake.device), 0);
        fuse_operations operations = ext_operations(false);
        for (const VolumeFile &file : files) {
            SCOPED_TRACE(file.name);
            const std::string path = "/" + file.name;
            fuse_file_info info{};
            info.flags = O_RDONLY;
            ASSERT_EQ(operations.open(path.c_str(), &info), 0);
            const uint64_t size = file.content.size();
            const std::pair<uint64_t, uint64_t> ranges[] = {
                {0, size},          {0, 1},
                {kBlock - 1, 2},    {kBlock + 100, 3 * kBlock},  // from a hole into data and back
                {7 * kBlock, kMiB}, {kMiB - 5, kMiB + 10},       // across a device request's edge
                {size - 1, 10},     {size, 10},
            };
            for (const auto &[offset, length] : ranges) {
                SCOPED_TRACE(offset);
                fake.reads.clear();
                std::vector<uint8_t> back(length, 0xee);
                const int got = operations.read(path.c_str(), reinterpret_cast<char *>(back.data()),
                                                length, static_cast<off_t>(offset), &info);
                const uint64_t expected = offset >= size ? 0 : std::min(length, size - offset);
                ASSERT_EQ(got, static_cast<int>(expected));
                back.resize(expected);
                EXPECT_TRUE(std::equal(back.begin(), back.end(),
                                       file.content.begin() + static_cast<ptrdiff_t>(offset)));
                // Large reads reach the device in pieces that never cross a
                // 1 MiB boundary, so none splits a chunk of the store.
                for (const auto &[at, bytes_read] : fake.reads) {
                    if (bytes_read > kBlock) {
                        EXPECT_EQ(at / kMiB, (at + bytes_read - 1) / kMiB) << at;
                    }
                }
            }
            operations.release(path.c_str(), &info);
        }
        EXPECT_EQ(xqm_ext4_finish(), 0);
        ext_volume() = ExtVolume{};
    }
}

// File writes over a volume made by the real tools: appends that leave a
// block half full, writes into holes and past the end, overwrites with ragged
// edges, a write over an unwritten extent and large writes that skip the
// cache. Every file reads back as a model of its writes, a file grown by many
// small writes keeps one extent, and e2fsck finds the volume clean.
TEST(ExtFileWrites, WritesReadBackAndLeaveAConsistentVolume) {
    testsupport::TempDir dir;
    const std::string image = dir.file("volume.img");
    { std::ofstream create(image, std::ios::binary); }
    ASSERT_EQ(truncate(image.c_str(), 24 << 20), 0);
    ASSERT_EQ(
        testsupport::run_process({"/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", image})
            .exit_code,
        0);
    save(dir.file("old"), pattern(768 * kBlock, 5));  // freed data under new files
    const std::string commands = "write " + dir.file("old") +
                                 " old\nrm old\nwrite /dev/null unwritten\n"
                                 "fallocate unwritten 0 7\nsif unwritten size 32768\n";
    save(dir.file("commands"), std::vector<uint8_t>(commands.begin(), commands.end()));
    ASSERT_EQ(testsupport::run_process({"/sbin/debugfs", "-w", "-f", dir.file("commands"), image})
                  .exit_code,
              0);
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    MemoryDevice fake(bytes.size());
    fake.bytes = bytes;
    ASSERT_EQ(bv_ext4_prepare(&fake.device), 0);
    fuse_operations operations = ext_operations(true);

    struct Write {
        const char *file;
        uint64_t offset;
        uint64_t length;
    };
    std::vector<Write> writes;
    for (uint64_t i = 0; i < 40; ++i) {
        writes.push_back({"appended", i * 5000, 5000});  // most blocks cut by an edge
    }
    for (uint64_t i = 0; i < 12; ++i) {
        writes.push_back({"fragments", 2 * i * kBlock, kBlock});  // a tree below the inode
    }
    const Write others[] = {
        {"large", 100, 5 * (1 << 20) / 2},  // more than the cache takes at once
        {"large", (1 << 20) + 7, 1 << 20},  // over written blocks, ragged at both ends
        {"sparse", 40960, 4096},            // a hole before it
        {"sparse", 5000, 10},               // into that hole
        {"sparse", 40960 + 4094, 3},        // across a block edge, past the end
        {"unwritten", 4096 + 50, 100},      // inside an unwritten extent
        {"appended", 0, 1},
        {"fragments", 30 * kBlock - 3, 2 * kBlock},  // past the last extent of the tree
        {"late", 1 << 20, kBlock},                   // nothing before it,
        {"late", 0, 10},                             // then a write before it
    };
    writes.insert(writes.end(), std::begin(others), std::end(others));

    std::map<std::string, std::vector<uint8_t>> model;
    model["unwritten"].assign(32768, 0);
    uint32_t seed = 1;
    for (const Write &w : writes) {
        SCOPED_TRACE(std::string(w.file) + " at " + std::to_string(w.offset));
        const std::string path = std::string("/") + w.file;
        fuse_file_info info{};
        info.flags = O_WRONLY;
        if (model.count(w.file) == 0) {
            ASSERT_EQ(operations.create(path.c_str(), 0600, &info), 0);
        } else {
            ASSERT_EQ(operations.open(path.c_str(), &info), 0);
        }
        const std::vector<uint8_t> data = pattern(w.length, seed++);
        ASSERT_EQ(operations.write(path.c_str(), reinterpret_cast<const char *>(data.data()),
                                   data.size(), static_cast<off_t>(w.offset), &info),
                  static_cast<int>(data.size()));
        operations.release(path.c_str(), &info);
        std::vector<uint8_t> &content = model[w.file];
        content.resize(std::max<size_t>(content.size(), w.offset + w.length), 0);
        std::copy(data.begin(), data.end(), content.begin() + static_cast<ptrdiff_t>(w.offset));
    }
    for (const auto &[name, content] : model) {
        SCOPED_TRACE(name);
        const std::string path = "/" + name;
        struct stat attributes {};
        ASSERT_EQ(operations.getattr(path.c_str(), &attributes, nullptr), 0);
        EXPECT_EQ(static_cast<uint64_t>(attributes.st_size), content.size());
        fuse_file_info info{};
        info.flags = O_RDONLY;
        ASSERT_EQ(operations.open(path.c_str(), &info), 0);
        std::vector<uint8_t> back(content.size() + 10, 0xee);
        ASSERT_EQ(operations.read(path.c_str(), reinterpret_cast<char *>(back.data()), back.size(),
                                  0, &info),
                  static_cast<int>(content.size()));
        back.resize(content.size());
        EXPECT_TRUE(back == content);
        operations.release(path.c_str(), &info);
    }
    EXPECT_EQ(xqm_ext4_finish(), 0);
    ext_volume() = ExtVolume{};

    save(image, fake.bytes);
    const auto check = testsupport::run_process({"/sbin/e2fsck", "-fn", image});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const auto extents =
        testsupport::run_process({"/sbin/debugfs", "-R", "dump_extents -l /appended", image});
    ASSERT_EQ(extents.exit_code, 0);
    // The header line, then one line per extent.
    EXPECT_EQ(std::count(extents.out.begin(), extents.out.end(), '\n'), 2) << extents.out;
}

}  // namespace
