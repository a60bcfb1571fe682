// What a commit of the ext filesystem process costs its device on a large
// volume, through the kernel: a user made by the test writes and fsyncs a few
// MiB into a fresh ext4 volume of 16 GiB and one of 1 TiB (mkfs.ext4 over
// sparse files, served by a forked worker that counts what it is asked to
// write). The metadata that goes out beside the data is the same at both
// sizes, not a share of every block group's bitmaps and descriptors; the
// checker finds both volumes clean and a remount reads the file back.
#include "mount_support.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/test_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

class ExtCommitCost : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chown(dir_.path().c_str(), user_.uid(), user_.uid()), 0); }

    // Makes a volume of `gigabytes`, has the user write the file into it and
    // returns the bytes the device was asked to write beside the file's
    // own; then checks the volume and reads the file after a remount.
    uint64_t metadata_written(int gigabytes) {
        const std::string image = dir_.file("volume-" + std::to_string(gigabytes) + ".img");
        mounttest::make_image(image, gigabytes << 10);
        EXPECT_EQ(chown(image.c_str(), user_.uid(), user_.uid()), 0);
        mounttest::CountedReads count;
        uint64_t written = 0;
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
        return written - std::min(written, kFileBytes);
    }

    // /dev/fuse is the superuser's alone on some machines.
    testsupport::OpenFuseDevice fuse_;
    ScratchDir dir_;
    testsupport::TestUser user_{"bvcommit" + std::to_string(getpid()), dir_.file("home")};
};

// A 1 TiB volume has 8,192 block groups, 64 times those of 16 GiB, and more
// initialised bitmaps and descriptor blocks than the block cache holds:
// commits that wrote every group's bitmaps and the whole descriptor table
// had the device write about 11 MiB of them beside these 4 MiB.
TEST_F(ExtCommitCost, AWriteCostsTheSameMetadataOnALargeVolumeAsOnASmallOne) {
    const uint64_t small = metadata_written(16);
    ASSERT_FALSE(HasFailure());
    const uint64_t large = metadata_written(1024);
    ASSERT_FALSE(HasFailure());
    std::printf("metadata written beside %llu MiB: %llu KiB at 16 GiB, %llu KiB at 1 TiB\n",
                static_cast<unsigned long long>(kFileBytes >> 20),
                static_cast<unsigned long long>(small >> 10),
                static_cast<unsigned long long>(large >> 10));
    // Room for a few blocks placed differently on the two volumes.
    EXPECT_LE(large, small + (64 << 10));
}

}  // namespace
