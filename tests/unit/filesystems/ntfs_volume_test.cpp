// The NTFS layer below FUSE: its device table over the memory device (bounds,
// access modes, sticky failures) and the opening checks, the dirty mark and
// the finish over an in-memory copy of an image made by mkntfs.
#include "fsntfs/ntfs.h"
#include "ntfs_internal.h"

#include "platform/errors.h"
#include "testsupport/memory_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

using testsupport::DeviceCall;
using testsupport::MemoryDevice;

// A fresh process-wide state for each case.
class NtfsLayer : public testing::Test {
  protected:
    void SetUp() override { ntfs_state() = NtfsState{}; }
    // Finishing comes first because it still needs the process-wide state and the device record.
    // Only then is the record freed, and the state is reset last.
    void TearDown() override {
        (void)xqm_ntfs_finish();
        // Cases that free the record themselves set dev_ back to null, so it is not freed a second
        // time here.
        if (dev_ != nullptr) {
            ntfs_device_free(dev_);
        }
        ntfs_state() = NtfsState{};
    }
    // A libntfs-3g device record over the memory device.
    ntfs_device *attach(MemoryDevice &fake) {
        // The record gets no private data of its own (the last argument below is null); the memory
        // device is set in the process-wide state instead. The state only borrows the pointer, so
        // the fake has to outlive every call made through the record.
        ntfs_state().container = &fake.device;
        dev_ = ntfs_device_alloc("Brimvale", 0, ntfs_device_table(), nullptr);
        return dev_;
    }
    // Owned by the fixture and released in TearDown; null when there is nothing to release.
    ntfs_device *dev_ = nullptr;
};

TEST_F(NtfsLayer, TheDeviceKeepsItsBoundsAndRefusesWritingBeforeTheProbePassed) {
    MemoryDevice fake(std::vector<uint8_t>(8192, 7));
    ntfs_device *dev = attach(fake);
    ntfs_device_operations *ops = ntfs_device_table();

    // The writing flag is still 0 after SetUp, so a read-write open is refused, and that refusal
    // must not count as an open: the read-only open that follows succeeds.
    errno = 0;
    EXPECT_EQ(ops->open(dev, O_RDWR), -1);
    EXPECT_EQ(errno, EROFS);
    ASSERT_EQ(ops->open(dev, O_RDONLY), 0);
    EXPECT_EQ(ops->open(dev, O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);

    struct stat status {};
    ASSERT_EQ(ops->stat(dev, &status), 0);
    // The record presents itself as a regular file that only its owner may read; with the writing
    // flag set the mode becomes 0600, as the next case checks.
    EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0400));
    EXPECT_EQ(status.st_size, 8192);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, geteuid());

    // The order of the rows matters, since each seek starts from the position the last successful
    // one left. The end itself (8192) is a valid position and one byte further is not. A refused
    // seek does not move: after {1, SEEK_END} fails, -8192 from the current 8192 gives 0, and -1
    // from there is refused. The last row has an unknown whence.
    const struct {
        s64 offset;
        int whence;
        s64 expected;
    } seeks[] = {
        {8192, SEEK_SET, 8192}, {8193, SEEK_SET, -1}, {0, SEEK_END, 8192}, {1, SEEK_END, -1},
        {-8192, SEEK_CUR, 0},   {-1, SEEK_CUR, -1},   {10, 9, -1},
    };
    for (const auto &seek : seeks) {
        SCOPED_TRACE(testing::Message() << seek.offset << " from " << seek.whence);
        errno = 0;
        EXPECT_EQ(ops->seek(dev, seek.offset, seek.whence), seek.expected);
        if (seek.expected < 0) {
            EXPECT_EQ(errno, EINVAL);
        }
    }

    uint8_t buffer[16];
    // A read ending exactly at the end is allowed and moves the position: 8190 + 2 is 8192, which
    // the zero-length relative seek reports.
    EXPECT_EQ(ops->seek(dev, 8190, SEEK_SET), 8190);
    EXPECT_EQ(ops->read(dev, buffer, 2), 2);
    EXPECT_EQ(ops->seek(dev, 0, SEEK_CUR), 8192);
    // Past the end: an error, but not sticky before the probe passed.
    EXPECT_EQ(ops->pread(dev, buffer, 16, 8180), -1);
    // 8180 + 16 is 8196, four bytes too far; the call fails as a whole instead of returning the 12
    // bytes that exist.
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ops->pwrite(dev, buffer, 16, 0), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(ntfs_write_error(), 0);
    EXPECT_EQ(ops->close(dev), 0);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 0);
}

TEST_F(NtfsLayer, OnceWritingEveryFailureBecomesStickyAndReadsGoOn) {
    MemoryDevice fake(std::vector<uint8_t>(8192, 7));
    ntfs_device *dev = attach(fake);
    ntfs_device_operations *ops = ntfs_device_table();
    // Set by hand here in place of a passed probe; it has to precede the open, which would
    // otherwise refuse O_RDWR with EROFS.
    ntfs_state().writing = 1;
    ASSERT_EQ(ops->open(dev, O_RDWR), 0);
    struct stat status {};
    ASSERT_EQ(ops->stat(dev, &status), 0);
    EXPECT_EQ(status.st_mode, static_cast<mode_t>(S_IFREG | 0600));

    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(ops->pwrite(dev, data, 4, 100), 4);
    EXPECT_EQ(fake.bytes[101], 2);
    EXPECT_EQ(ops->sync(dev), 0);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 1);

    fake.fail(DeviceCall::write, XQM_ENOSPC);
    EXPECT_EQ(ops->pwrite(dev, data, 4, 200), -1);
    EXPECT_EQ(errno, ENOSPC);
    // One failure shows up in three forms: errno holds the system's code, ntfs_write_error() the
    // positive XQM code, and ntfs_complete() the same code negated.
    EXPECT_EQ(ntfs_write_error(), XQM_ENOSPC);
    fake.heal(DeviceCall::write);
    // Every later write and flush fails with the first error; reads go on.
    EXPECT_EQ(ops->pwrite(dev, data, 4, 300), -1);
    EXPECT_EQ(errno, ENOSPC);
    // The device works again by now, so the untouched fill byte 7 shows that the write was stopped
    // before reaching it. The unchanged flush count below shows the same for sync.
    EXPECT_EQ(fake.bytes[301], 7);
    EXPECT_EQ(ops->sync(dev), -1);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 1);
    uint8_t buffer[4];
    EXPECT_EQ(ops->pread(dev, buffer, 4, 100), 4);
    // The argument 0 reports an operation that itself succeeded; the sticky error still replaces
    // that result.
    EXPECT_EQ(ntfs_complete(0), -XQM_ENOSPC);
    EXPECT_EQ(ops->close(dev), -1);
}

TEST_F(NtfsLayer, TheBlockCacheHoldsWhatTheDeviceHolds) {
    // Each case: a block read first (cached) or not, then a write, then a
    // read of the written range: from the cache or from the device, and
    // always what was written.
    const struct {
        const char *what;
        bool read_first;
        s64 offset;
        s64 length;
        // Whether reading the range back has to reach the device; false means the cache alone
        // serves it.
        bool device_read;
    } cases[] = {
        {"a write into a cached block", true, 4096 + 100, 1024, false},
        {"a whole block written", false, 8192, 4096, false},
        {"whole blocks of metadata's size", false, 8192, 16384, false},
        {"part of a block never read", false, 8192 + 512, 1024, true},
        {"a large write of file data", false, 8192, 32768, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ntfs_state() = NtfsState{};
        MemoryDevice fake(std::vector<uint8_t>(65536, 7));
        ntfs_state().container = &fake.device;
        ntfs_state().writing = 1;
        // This table has the block cache in front of the device, unlike the plain one that
        // attach() uses, so the record is allocated here directly.
        ntfs_device_operations *ops = ntfs_cached_device_table();
        ntfs_device *dev = ntfs_device_alloc("Brimvale", 0, ops, nullptr);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(ops->open(dev, O_RDWR), 0);
        if (c.read_first) {
            uint8_t block[4096];
            // Rounds down to the start of the 4096-byte block: offset 4196 gives 4096.
            ASSERT_EQ(ops->pread(dev, block, 4096, c.offset / 4096 * 4096), 4096);
        }
        std::vector<uint8_t> data(static_cast<size_t>(c.length));
        for (size_t i = 0; i < data.size(); ++i) {
            // The pattern runs 1, 14, 27 and so on, and repeats only after 256 bytes, so data put
            // back at a slightly wrong offset would not compare equal.
            data[i] = static_cast<uint8_t>(i * 13 + 1);
        }
        ASSERT_EQ(ops->pwrite(dev, data.data(), c.length, c.offset), c.length);
        // Counted after the write, so that any reads the write itself needed are left out of the
        // comparison below.
        const int reads = fake.calls(DeviceCall::read);
        std::vector<uint8_t> back(data.size());
        // Reads of up to 16 KiB go through the cache.
        for (s64 at = 0; at < c.length; at += 16384) {
            const s64 piece = std::min<s64>(16384, c.length - at);
            ASSERT_EQ(ops->pread(dev, back.data() + at, piece, c.offset + at), piece);
        }
        EXPECT_EQ(back, data);
        EXPECT_EQ(fake.calls(DeviceCall::read) > reads, c.device_read);
        // No sync has been called yet: a write goes through to the device at once and never waits
        // in the cache.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), fake.bytes.begin() + c.offset));
        EXPECT_EQ(ops->close(dev), 0);
        ntfs_device_free(dev);
    }

    // A failed write leaves the device's bytes unknown: the blocks it
    // touched are read from the device again.
    ntfs_state() = NtfsState{};
    MemoryDevice fake(std::vector<uint8_t>(65536, 7));
    ntfs_state().container = &fake.device;
    ntfs_state().writing = 1;
    ntfs_device_operations *ops = ntfs_cached_device_table();
    dev_ = ntfs_device_alloc("Brimvale", 0, ops, nullptr);
    ASSERT_EQ(ops->open(dev_, O_RDWR), 0);
    uint8_t block[4096] = {};
    ASSERT_EQ(ops->pread(dev_, block, 4096, 4096), 4096);
    fake.fail(DeviceCall::write, XQM_EIO);
    EXPECT_EQ(ops->pwrite(dev_, block, 4096, 4096), -1);
    // Exactly one more device read after this point proves that the block cached above was dropped
    // by the failed write.
    const int reads = fake.calls(DeviceCall::read);
    EXPECT_EQ(ops->pread(dev_, block, 4096, 4096), 4096);
    EXPECT_EQ(fake.calls(DeviceCall::read), reads + 1);
    EXPECT_EQ(block[0], 7);
    EXPECT_EQ(ops->close(dev_), -1);
}

// Damaged data (a read that failed authentication) fails its own read with
// EIO, before the probe and while writing alike; the device goes on.
TEST_F(NtfsLayer, AReadOfDamagedDataFailsAloneWithEio) {
    for (int writing : {0, 1}) {
        SCOPED_TRACE(writing != 0 ? "writing" : "probing");
        ntfs_state() = NtfsState{};
        MemoryDevice fake(std::vector<uint8_t>(8192, 7));
        ntfs_device *dev = attach(fake);
        ntfs_state().writing = writing;
        ASSERT_EQ(ntfs_device_table()->open(dev, writing != 0 ? O_RDWR : O_RDONLY), 0);
        uint8_t buffer[8];
        fake.fail(DeviceCall::read, XQM_EILSEQ);
        errno = 0;
        EXPECT_EQ(ntfs_device_table()->pread(dev, buffer, 8, 0), -1);
        EXPECT_EQ(errno, EIO);
        // The same read failing with XQM_EIO while writing would be sticky, as the next case
        // shows; here the error code makes the difference.
        EXPECT_EQ(ntfs_write_error(), 0);
        fake.heal(DeviceCall::read);
        EXPECT_EQ(ntfs_device_table()->pread(dev, buffer, 8, 4096), 8);
        if (writing != 0) {
            EXPECT_EQ(ntfs_device_table()->pwrite(dev, buffer, 8, 0), 8);
        }
        EXPECT_EQ(ntfs_device_table()->close(dev), 0);
        ntfs_device_free(dev);
        // The record is gone; clearing the pointer keeps TearDown from freeing it again.
        dev_ = nullptr;
    }
}

TEST_F(NtfsLayer, AFailedReadWhileWritingAndAFailedFlushAreSticky) {
    for (bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "flush" : "read");
        ntfs_state() = NtfsState{};
        MemoryDevice fake(std::vector<uint8_t>(4096));
        ntfs_device *dev = attach(fake);
        ntfs_state().writing = 1;
        ASSERT_EQ(ntfs_device_table()->open(dev, O_RDWR), 0);
        uint8_t buffer[8];
        if (flush_fails) {
            fake.fail(DeviceCall::flush, XQM_EIO);
            EXPECT_EQ(ntfs_device_table()->sync(dev), -1);
        } else {
            fake.fail(DeviceCall::read, XQM_EIO);
            EXPECT_EQ(ntfs_device_table()->pread(dev, buffer, 8, 0), -1);
        }
        EXPECT_EQ(ntfs_write_error(), XQM_EIO);
        EXPECT_EQ(ntfs_complete(0), -XQM_EIO);
        ntfs_device_table()->close(dev);
        ntfs_device_free(dev);
        dev_ = nullptr;
    }
}

// Adds a freshly formatted 16 MiB volume, held in memory, to the clean state of the base fixture.
class NtfsVolume : public NtfsLayer {
  protected:
    void SetUp() override {
        NtfsLayer::SetUp();
        testsupport::TempDir dir;
        const std::string image = dir.path() + "/volume.img";
        { std::ofstream create(image, std::ios::binary); }
        ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
        // -F is needed because the target is a regular file and not a block device; -Q skips
        // clearing the clusters, and -q keeps the output short.
        testsupport::ProcessResult made =
            testsupport::run_process({"/sbin/mkntfs", "-F", "-Q", "-q", image}, {});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        image_.resize(16 << 20);
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char *>(image_.data()),
                static_cast<std::streamsize>(image_.size()));
        ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(image_.size()));
    }

    // $Volume's flags as stored in the image bytes.
    static uint16_t volume_flags(const std::vector<uint8_t> &bytes) {
        // Bytes per sector times sectors per cluster, both from the boot sector: 512 * 8 gives
        // 4096, for example.
        uint64_t cluster = static_cast<uint64_t>(bytes[0x0b] | (bytes[0x0c] << 8)) * bytes[0x0d];
        uint64_t mft = 0;
        std::memcpy(&mft, bytes.data() + 0x30, 8);
        auto per_record = static_cast<int8_t>(bytes[0x40]);
        // A positive value counts clusters per record; a negative one is a power of two in bytes,
        // so -10 means 1 << 10, or 1024.
        uint64_t record = per_record > 0 ? per_record * cluster : uint64_t{1} << -per_record;
        // $Volume is record 3 of the master file table; its attributes start at the offset stored
        // at 0x14 of the record.
        const uint8_t *r = bytes.data() + mft * cluster + 3 * record;
        uint16_t at = static_cast<uint16_t>(r[0x14] | (r[0x15] << 8));
        for (;;) {
            uint32_t type = 0, length = 0;
            std::memcpy(&type, r + at, 4);
            std::memcpy(&length, r + at + 4, 4);
            // Type 0x70 is the volume information attribute. Its value lies at the offset stored
            // at 0x14 of the attribute header, and the flags are at 0x0a within that value.
            if (type == 0x70) {
                const uint8_t *value = r + at + (r[at + 0x14] | (r[at + 0x15] << 8));
                return static_cast<uint16_t>(value[0x0a] | (value[0x0b] << 8));
            }
            // Stops at the end marker, and also at a zero length, which would otherwise loop
            // forever; 0xffff means the attribute was not found.
            if (type == 0xffffffff || length == 0) {
                return 0xffff;
            }
            at = static_cast<uint16_t>(at + length);
        }
    }

    // The unmarked image as mkntfs left it; cases compare against it, so it must stay unchanged.
    std::vector<uint8_t> image_;
};

TEST_F(NtfsVolume, APreparedVolumeIsMarkedInUseUntilACleanFinish) {
    MemoryDevice fake(image_);
    ASSERT_EQ(bv_ntfs_prepare(&fake.device), 0);
    EXPECT_EQ(fake.calls(DeviceCall::prepare), 1);
    EXPECT_EQ(ntfs_state().admitted, 1);
    // Bit 0 is the dirty mark.
    EXPECT_EQ(volume_flags(fake.bytes) & 1, 1);
    EXPECT_GT(fake.calls(DeviceCall::flush), 0);
    EXPECT_EQ(xqm_ntfs_finish(), 0);
    // The whole flags word is compared, so finishing must restore it exactly and not merely clear
    // bit 0.
    EXPECT_EQ(volume_flags(fake.bytes), volume_flags(image_));
}

TEST_F(NtfsVolume, AVolumeLeftInUseIsRefusedBeforeTheDeviceIsPrepared) {
    MemoryDevice clean(image_);
    ASSERT_EQ(bv_ntfs_prepare(&clean.device), 0);
    std::vector<uint8_t> in_use = clean.bytes;  // marked, never finished
    // Finishing changes only the first device; the copy taken above keeps its mark. The state is
    // then reset so that the second prepare starts as a new mount would.
    EXPECT_EQ(xqm_ntfs_finish(), 0);
    ntfs_state() = NtfsState{};

    MemoryDevice fake(in_use);
    EXPECT_EQ(bv_ntfs_prepare(&fake.device), -XQM_EALREADY);
    EXPECT_EQ(fake.calls(DeviceCall::prepare), 0);
    EXPECT_EQ(fake.bytes, in_use);
}

TEST_F(NtfsVolume, AFailedFlushKeepsTheMarkAndFinishReportsIt) {
    MemoryDevice fake(image_);
    ASSERT_EQ(bv_ntfs_prepare(&fake.device), 0);
    // A write waiting for its commit (a commit with nothing written flushes
    // nothing), whose flush then fails.
    ntfs_device *dev = ntfs_mounted_volume()->dev;
    uint8_t sector[512];
    // Writing back the bytes just read leaves the boot sector's content as it was, yet still gives
    // the commit something to flush.
    ASSERT_EQ(dev->d_ops->pread(dev, sector, sizeof sector, 0), 512);
    ASSERT_EQ(dev->d_ops->pwrite(dev, sector, sizeof sector, 0), 512);
    fake.fail(DeviceCall::flush, XQM_EIO);
    EXPECT_EQ(ntfs_complete(0), -XQM_EIO);
    fake.heal(DeviceCall::flush);
    // A flush that works again does not clear the error, since the earlier writes may never have
    // become durable.
    EXPECT_EQ(ntfs_complete(0), -XQM_EIO);
    // Finish returns the positive code, while bv_ntfs_prepare() and ntfs_complete() return negated
    // ones.
    EXPECT_EQ(xqm_ntfs_finish(), XQM_EIO);
    // The remaining mark makes the next writable mount refuse the volume, as in the case above.
    EXPECT_EQ(volume_flags(fake.bytes) & 1, 1);
}

TEST_F(NtfsVolume, AReadOnlyDeviceMountsWithoutWritingEvenWhenMarked) {
    MemoryDevice marked(image_);
    ASSERT_EQ(bv_ntfs_prepare(&marked.device), 0);
    std::vector<uint8_t> in_use = marked.bytes;  // marked, never finished
    EXPECT_EQ(xqm_ntfs_finish(), 0);
    ntfs_state() = NtfsState{};

    MemoryDevice fake(in_use);
    // Must be set before the prepare call: the same marked bytes on a writable device are refused
    // with -XQM_EALREADY.
    fake.device.read_only = 1;
    EXPECT_EQ(bv_ntfs_prepare(&fake.device), 0);
    EXPECT_EQ(fake.calls(DeviceCall::prepare), 0);
    EXPECT_EQ(xqm_ntfs_finish(), 0);
    EXPECT_EQ(fake.bytes, in_use);
    EXPECT_EQ(fake.calls(DeviceCall::flush), 0);
}

}  // namespace
