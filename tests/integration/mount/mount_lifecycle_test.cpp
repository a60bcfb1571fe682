// The life of a mount that every filesystem process shares, for each row of
// the filesystem table: the end by SIGTERM (and stop requests that come while
// it finishes), the in-use mark of a writable device mount, the loss of the
// worker and, where the filesystem serves disk images, the guest mode. What
// only one filesystem does is in its own file of this suite, selected by a
// trait of the row.
#include "filesystem_rows.h"
#include "mount_support.h"

#include "platform/process_watch.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRow;
using mounttest::FilesystemRun;
using mounttest::ScratchDir;

class Lifecycle : public testing::TestWithParam<const FilesystemRow *> {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        row().make_image(image_, 32);
        // A file and a directory to look at.
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        mounttest::write_file(run.mount_point() + "/file", "content", O_TRUNC, 0600);
        ASSERT_EQ(mkdir((run.mount_point() + "/dir").c_str(), 0700), 0);
        ASSERT_EQ(run.unmount(), 0);
        ASSERT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    static const FilesystemRow &row() { return *GetParam(); }
    static FilesystemRun::Options options(bool device_mode = false, bool read_only = false) {
        return {.device_mode = device_mode, .read_only = read_only, .program = row().program};
    }
    void expect_clean() {
        EXPECT_FALSE(row().in_use(image_));
        std::string output;
        EXPECT_EQ(row().check(image_, &output), 0) << output;
    }
    ScratchDir dir_;
    std::string image_;
};

TEST_P(Lifecycle, SigtermUnmountsCleanly) {
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    mounttest::write_file(run.mount_point() + "/kept", "kept", O_TRUNC, 0600);
    ASSERT_EQ(kill(run.filesystem_pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
    EXPECT_NE(access(run.mount_point().c_str(), F_OK), 0);
    expect_clean();
}

// Stop requests that keep coming once the volume is unmounted (the worker's
// exit, the mount service ending a volume that only copies in other mount
// namespaces kept) find the process finishing: they are ignored, and it
// unmounts, flushes and exits cleanly.
TEST_P(Lifecycle, StopRequestsWhileFinishingAreIgnored) {
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    mounttest::write_file(run.mount_point() + "/kept", "kept", O_TRUNC, 0600);
    const bv_unique_fd watch(bv_process_watch_open(run.filesystem_pid()));
    ASSERT_TRUE(watch);
    ASSERT_EQ(run.unmount(), 0);
    // One request a millisecond until the process has ended.
    for (pollfd ended{watch.get(), POLLIN, 0}; poll(&ended, 1, 1) == 0;) {
        (void)bv_process_watch_signal(watch.get(), SIGTERM);
    }
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    expect_clean();
}

TEST_P(Lifecycle, AWritableDeviceMountMarksTheVolumeInUseUntilItsCleanEnd) {
    EXPECT_FALSE(row().in_use(image_));
    {
        FilesystemRun run(dir_, image_, options(true));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        EXPECT_TRUE(row().in_use(image_));
        mounttest::write_file(run.mount_point() + "/written", "through the bridge", O_TRUNC, 0600);
        EXPECT_EQ(mounttest::read_all(run.mount_point() + "/written"), "through the bridge");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    expect_clean();
}

TEST_P(Lifecycle, LosingTheWorkerUnmountsTheVolume) {
    FilesystemRun run(dir_, image_, options(true));
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    ASSERT_EQ(kill(run.worker_pid(), SIGKILL), 0);
    // The parent watch acts at once; the bound only keeps a loaded machine
    // from failing a test that asserts the unmount, not its speed.
    EXPECT_TRUE(mounttest::wait_for([&] { return !mounttest::is_mounted(run.mount_point()); },
                                    std::chrono::milliseconds(20000)));
    // Without its worker the final status cannot be delivered: exit 1.
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(10000)), 1) << run.log();
    EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(10000)), -1);
}

INSTANTIATE_TEST_SUITE_P(Every, Lifecycle, testing::ValuesIn(mounttest::filesystem_rows()),
                         mounttest::row_name);

// A volume its last writer left marked in use: refused for writing (the
// worker hears it through the ready message) and left as it was, served
// from a read-only device; a writer killed mid-mount leaves the mark.
using InUse = Lifecycle;

TEST_P(InUse, ADirtyVolumeIsRefusedForWritingAndLeftUntouched) {
    row().mark_in_use(image_);
    const std::string before = mounttest::file_digest(image_);
    {
        FilesystemRun run(dir_, image_, options());
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
        EXPECT_NE(run.log().find("the volume needs repair"), std::string::npos) << run.log();
        EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
    }
    {
        // Through the worker, the refusal arrives as the ready status.
        FilesystemRun run(dir_, image_, options(true));
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 37) << run.log();
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
        EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
    }
    EXPECT_EQ(mounttest::file_digest(image_), before);
}

TEST_P(InUse, ReadOnlyDeviceServesEvenADirtyVolumeAndRefusesEveryWrite) {
    row().mark_in_use(image_);
    const std::string before = mounttest::file_digest(image_);
    {
        FilesystemRun run(dir_, image_, options(true, true));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        const std::string entry = mounttest::mount_entry(m);
        EXPECT_NE(entry.find(" " + m + " ro,nosuid,nodev,noexec"), std::string::npos) << entry;
        char content[16] = {};
        int fd = open((m + "/file").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read(fd, content, sizeof content), 7);
        close(fd);
        EXPECT_STREQ(content, "content");

        mounttest::expect_every_write_refused(m);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    EXPECT_EQ(mounttest::file_digest(image_), before);
}

TEST_P(InUse, SigkillLeavesTheVolumeMarkedDirty) {
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        mounttest::write_file(run.mount_point() + "/kept", "kept", O_TRUNC, 0600);
        ASSERT_EQ(kill(run.filesystem_pid(), SIGKILL), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), -1);
    }
    EXPECT_TRUE(row().in_use(image_));
    // The next writable mount refuses it.
    FilesystemRun again(dir_, image_, options());
    EXPECT_EQ(again.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << again.log();
}

INSTANTIATE_TEST_SUITE_P(
    Refusing, InUse, testing::ValuesIn(mounttest::filesystem_rows(&FilesystemRow::refuses_in_use)),
    mounttest::row_name);

// Guest mode: the program returns once the volume is mounted read-only at
// the caller's directory, writes nothing (not even to a volume left in use),
// keeps writers of the image out while it serves, lets the user enter its
// folders, and ends with its unmount.
using GuestMode = Lifecycle;

TEST_P(GuestMode, ServesReadOnlyUntilUnmounted) {
    row().mark_in_use(image_);
    mounttest::expect_guest_mode_contract(row().program, image_, dir_.file("guest"), row().subtype,
                                          "content");
}

TEST_P(GuestMode, RefusalsMountNothing) {
    mounttest::expect_guest_mode_refusals(row().program, dir_, image_);
}

// The read-system calls a process made so far (/proc/PID/io), or -1.
long read_calls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = -1;
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    return -1;
}

// The process whose command line is exactly `words`, or -1.
pid_t process_of(const std::vector<std::string> &words) {
    std::string wanted;
    for (const std::string &word : words) {
        wanted += word + '\0';
    }
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(entry.path() / "cmdline");
        const std::string line{std::istreambuf_iterator<char>(cmdline), {}};
        if (line == wanted) {
            return static_cast<pid_t>(std::stol(entry.path().filename()));
        }
    }
    return -1;
}

// A large file read from start to end 128 KiB at a time through a guest's
// process (whose image the disk-image worker serves a read at a time, each a
// round trip through the kernel) reaches the image in reads of up to 1 MiB,
// where it took one read of the image per read of the file or more.
TEST_P(GuestMode, ASequentialReadReadsTheImageInLargePieces) {
    constexpr uint64_t kFile = 12u << 20;
    constexpr size_t kRead = 128u << 10;
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        ASSERT_NO_FATAL_FAILURE(mounttest::write_pattern_file(run.mount_point() + "/large", kFile));
        ASSERT_EQ(run.unmount(), 0);
        ASSERT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    const std::string guest = dir_.file("guest");
    ASSERT_EQ(mkdir(guest.c_str(), 0700), 0);
    const std::vector<std::string> command = {mounttest::filesystem_program(row().program), "guest",
                                              image_, guest};
    std::string output;
    ASSERT_EQ(mounttest::run_tool(command, &output), 0) << output;
    struct Unmount {
        std::string guest;
        ~Unmount() { mounttest::run_tool({"/usr/bin/fusermount3", "-u", guest}); }
    } unmount{guest};
    const pid_t serving = process_of(command);
    ASSERT_GT(serving, 0);
    const int fd = open((guest + "/large").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const long before = read_calls(serving);
    const uint64_t offset = mounttest::read_pattern_in_order(fd, kRead);
    const long calls = read_calls(serving) - before;
    close(fd);
    EXPECT_EQ(offset, kFile);
    // One read of the kernel's requests for each of the 96 reads of the
    // file and a few others, and 12 reads of the image of 1 MiB, a few
    // smaller ones where the reading starts and the volume's own blocks.
    constexpr long kRequests = static_cast<long>(kFile / kRead);
    EXPECT_LE(calls, kRequests + 40) << before;
}

INSTANTIATE_TEST_SUITE_P(Guests, GuestMode,
                         testing::ValuesIn(mounttest::filesystem_rows(&FilesystemRow::guest_mode)),
                         mounttest::row_name);

}  // namespace
