// What a commit of the ext filesystem process costs its device on a large
// volume, through the kernel: a user made by the test writes and fsyncs a few
// MiB into a fresh ext4 volume of 16 GiB and one of 1 TiB (mkfs.ext4 over
// sparse files, served by a forked worker that counts what it is asked to
// write). The metadata that goes out beside the data is the same at both
// sizes, not a share of every block group's bitmaps and descriptors, and so
// is what the filesystem process holds in RAM; the checker finds both volumes
// clean and a remount reads the file back. On a volume whose free space is
// cut into a million pieces the process holds about what it holds on a fresh
// one, its block bitmap held a bit per block.
#include "mount_support.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/test_user.h"

#include <ext2fs/ext2fs.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

constexpr uint64_t kFileBytes = 4ull << 20;
constexpr uint64_t kChunk = 1ull << 20;

std::string failed(const std::string &what) {
    return what + ": " + std::strerror(errno) + "\n";
}

// The file written in 1 MiB transfers in the pattern of fill_pattern, then
// fsynced: "" or what went wrong.
std::string write_file(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed("creating " + path);
    }
    std::vector<char> chunk(kChunk);
    std::string report;
    for (uint64_t offset = 0; offset < kFileBytes && report.empty(); offset += kChunk) {
        mounttest::fill_pattern(chunk, offset);
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            report = failed("writing at " + std::to_string(offset));
        }
    }
    if (report.empty() && fsync(fd) != 0) {
        report = failed("syncing");
    }
    close(fd);
    return report;
}

// "" when the file reads back whole, in order, as written.
std::string read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed("opening " + path);
    }
    const uint64_t read = mounttest::read_pattern_in_order(fd, kChunk);
    close(fd);
    return read == kFileBytes ? "" : "read " + std::to_string(read) + " bytes back\n";
}

// The most a process has held in RAM (VmHWM of its status), in bytes; 0
// when its status cannot be read.
uint64_t peak_resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;  // counted in kB
        }
    }
    return 0;
}

// What writing the file into a volume cost: the bytes the device was asked
// to write beside the file's own, and the filesystem process's peak
// resident memory once the file was synced.
struct WriteCost {
    uint64_t metadata = 0;
    uint64_t peak_resident = 0;
};

class ExtCommitCost : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chown(dir_.path().c_str(), user_.uid(), user_.uid()), 0); }

    // Makes a volume of `gigabytes` and has the user write the file into
    // it; then checks the volume and reads the file after a remount.
    WriteCost write_cost(int gigabytes) {
        const std::string image = dir_.file("volume-" + std::to_string(gigabytes) + ".img");
        mounttest::make_image(image, gigabytes << 10);
        EXPECT_EQ(chown(image.c_str(), user_.uid(), user_.uid()), 0);
        mounttest::CountedReads count;
        uint64_t written = 0;
        uint64_t resident = 0;
        {
            FilesystemRun run(dir_, image,
                              {.device_mode = true,
                               .open_device = count.open_device(image),
                               .user = user_.uid()});
            EXPECT_TRUE(run.wait_mounted()) << run.log();
            const std::string file = run.mount_point() + "/file";
            const uint64_t before = count.written();
            EXPECT_EQ(mounttest::steps_as_user(user_.uid(), user_.gid(),
                                               [&] { return write_file(file); }),
                      "");
            written = count.written() - before;
            resident = peak_resident(run.filesystem_pid());
            EXPECT_EQ(run.unmount(), 0);
            EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(60000)), 0) << run.log();
        }
        std::string output;
        EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &output), 0) << output;
        FilesystemRun again(dir_, image, {.user = user_.uid()});
        EXPECT_TRUE(again.wait_mounted()) << again.log();
        EXPECT_EQ(
            mounttest::steps_as_user(user_.uid(), user_.gid(),
                                     [&] { return read_file(again.mount_point() + "/file"); }),
            "");
        EXPECT_EQ(again.unmount(), 0);
        EXPECT_EQ(again.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << again.log();
        EXPECT_GE(written, kFileBytes) << "the file did not reach the device";
        EXPECT_GT(resident, 0u) << "the filesystem process's status could not be read";
        return {written - std::min(written, kFileBytes), resident};
    }

    // The filesystem process's peak resident memory once the user wrote and
    // synced the file into `image`.
    uint64_t peak_writing(const std::string &image) {
        FilesystemRun run(dir_, image, {.user = user_.uid()});
        EXPECT_TRUE(run.wait_mounted()) << run.log();
        EXPECT_EQ(mounttest::steps_as_user(user_.uid(), user_.gid(),
                                           [&] { return write_file(run.mount_point() + "/file"); }),
                  "");
        const uint64_t resident = peak_resident(run.filesystem_pid());
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
        EXPECT_GT(resident, 0u) << "the filesystem process's status could not be read";
        return resident;
    }

    // /dev/fuse is the superuser's alone on some machines.
    testsupport::OpenFuseDevice fuse_;
    ScratchDir dir_;
    testsupport::TestUser user_{"bvcommit" + std::to_string(getpid()), dir_.file("home")};
};

// Takes every other block of the second half of the image's volume, the
// counts kept in step (what deleting every other small file leaves, without
// the files): the number of runs of used blocks made.
uint64_t cut_free_space(const std::string &image) {
    ext2_filsys fs = nullptr;
    if (ext2fs_open(image.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs) !=
        0) {
        return 0;
    }
    uint64_t runs = 0;
    if (ext2fs_read_bitmaps(fs) == 0) {
        const blk64_t end = ext2fs_blocks_count(fs->super);
        for (blk64_t block = end / 2; block < end; block += 2) {
            if (!ext2fs_test_block_bitmap2(fs->block_map, block)) {
                ext2fs_block_alloc_stats2(fs, block, +1);
                ++runs;
            }
        }
    }
    return ext2fs_close_free(&fs) == 0 ? runs : 0;
}

// A 1 TiB volume has 8,192 block groups, 64 times those of 16 GiB, and more
// initialised bitmaps and descriptor blocks than the block cache holds:
// commits that wrote every group's bitmaps and the whole descriptor table
// had the device write about 11 MiB of them beside these 4 MiB.
TEST_F(ExtCommitCost, AWriteCostsTheSameMetadataOnALargeVolumeAsOnASmallOne) {
    const uint64_t small = write_cost(16).metadata;
    ASSERT_FALSE(HasFailure());
    const uint64_t large = write_cost(1024).metadata;
    ASSERT_FALSE(HasFailure());
    std::printf("metadata written beside %llu MiB: %llu KiB at 16 GiB, %llu KiB at 1 TiB\n",
                static_cast<unsigned long long>(kFileBytes >> 20),
                static_cast<unsigned long long>(small >> 10),
                static_cast<unsigned long long>(large >> 10));
    // Room for a few blocks placed differently on the two volumes.
    EXPECT_LE(large, small + (64 << 10));
}

// The allocation bitmaps of a 1 TiB volume take 40 MiB at a bit per block
// and per inode, 64 times those of 16 GiB, and the process held them from
// the mount on (75 MiB at its peak against 27 MiB at 16 GiB in the sanitizer
// build). Memory does not depend on timing: a loaded machine sends the
// process the same requests, and what still grows with the volume (its
// group descriptors, the bitmap blocks read at the mount, the runs of used
// blocks) comes to some 3 MiB.
TEST_F(ExtCommitCost, TheFilesystemProcessHoldsAboutTheSameMemoryOnALargeVolume) {
    const uint64_t small = write_cost(16).peak_resident;
    ASSERT_FALSE(HasFailure());
    const uint64_t large = write_cost(1024).peak_resident;
    ASSERT_FALSE(HasFailure());
    std::printf(
        "peak resident memory of the filesystem process: %.1f MiB at 16 GiB, %.1f MiB "
        "at 1 TiB\n",
        static_cast<double>(small) / (1 << 20), static_cast<double>(large) / (1 << 20));
    EXPECT_LE(large * 2, small * 3) << "more than 1.5 times 16 GiB's";
}

// A million runs of used blocks cost some 48 MiB held as runs (more in the
// sanitizer build), where the volume's 4 million blocks take 512 KiB as
// bits.
TEST_F(ExtCommitCost, AFragmentedVolumeCostsAboutTheMemoryOfAFreshOne) {
    const std::string fresh = dir_.file("fresh.img");
    const std::string cut = dir_.file("cut.img");
    for (const std::string &image : {fresh, cut}) {
        mounttest::make_image(image, 16 << 10);
        ASSERT_EQ(chown(image.c_str(), user_.uid(), user_.uid()), 0);
    }
    const uint64_t runs = cut_free_space(cut);
    ASSERT_GT(runs, 1000000u);
    const uint64_t expected = peak_writing(fresh);
    const uint64_t fragmented = peak_writing(cut);
    ASSERT_FALSE(HasFailure());
    std::printf(
        "peak resident memory of the filesystem process: %.1f MiB fresh, %.1f MiB with "
        "%llu runs of used blocks (%.1f bytes a run)\n",
        static_cast<double>(expected) / (1 << 20), static_cast<double>(fragmented) / (1 << 20),
        static_cast<unsigned long long>(runs),
        static_cast<double>(fragmented - std::min(fragmented, expected)) /
            static_cast<double>(runs));
    // The bits of 4 million blocks and room for the block cache's use.
    EXPECT_LE(fragmented, expected + (4 << 20));
}

}  // namespace
