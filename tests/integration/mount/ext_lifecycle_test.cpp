// What only the ext filesystem process does in the life of a mount, in
// device mode (a forked worker serving the bridge) and raw mode: the
// read-only and writable views of stored owners and inode flags, a refusal
// through the ready message, and the activity socket.
#include "filesystem_rows.h"
#include "mount_support.h"

#include "platform/errors.h"
#include "runtime/activity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

using mounttest::errno_of;
using mounttest::FilesystemRun;
using mounttest::ScratchDir;

std::string superblock_field(const std::string &image, const std::string &field) {
    std::string output;
    mounttest::run_tool({"/sbin/dumpe2fs", "-h", image}, &output);
    size_t at = output.find(field + ":");
    if (at == std::string::npos) {
        return "";
    }
    size_t start = output.find_first_not_of(' ', at + field.size() + 1);
    return output.substr(start, output.find('\n', start) - start);
}

void debugfs_write(const std::string &image, const std::string &request) {
    std::string output;
    ASSERT_EQ(mounttest::run_tool({"/sbin/debugfs", "-w", "-R", request, image}, &output), 0)
        << output;
}

class ExtLifecycle : public testing::TestWithParam<const mounttest::FilesystemRow *> {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        mounttest::make_image(image_, 32);
        // Stored owners that differ from the mounting user, a directory, and
        // files the volume marks immutable and append-only.
        debugfs_write(image_, "write /dev/null /file");
        debugfs_write(image_, "sif /file uid 1234");
        debugfs_write(image_, "mkdir /dir");
        debugfs_write(image_, "write /dev/null /immutable");
        debugfs_write(image_, "sif /immutable flags 0x80010");
        debugfs_write(image_, "write /dev/null /append-only");
        debugfs_write(image_, "sif /append-only flags 0x80020");
    }
    ScratchDir dir_;
    std::string image_;
};

TEST_P(ExtLifecycle, ReadOnlyDeviceShowsTheUsersViewAndRefusesEveryWrite) {
    const std::string before = mounttest::file_digest(image_);
    {
        FilesystemRun run(dir_, image_, {.device_mode = true, .read_only = true});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        // Private, read-only, and named after its mount point in the table.
        const std::string entry = mounttest::mount_entry(m);
        EXPECT_NE(entry.find(" " + m + " ro,nosuid,nodev,noexec"), std::string::npos) << entry;
        EXPECT_NE(entry.find(" - fuse.ext4 brimvale:mnt "), std::string::npos) << entry;
        EXPECT_NE(entry.find("default_permissions"), std::string::npos) << entry;
        struct stat status {};
        ASSERT_EQ(stat((m + "/file").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_gid, getegid());
        EXPECT_EQ(status.st_mode, S_IFREG | 0400);
        ASSERT_EQ(stat((m + "/dir").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFDIR | 0500);
        ASSERT_EQ(stat(m.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFDIR | 0700);

        mounttest::expect_every_write_refused(m);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    EXPECT_EQ(mounttest::file_digest(image_), before);
}

TEST_P(ExtLifecycle, WritableDeviceGuardsOwnersAndFlagsAndEndsClean) {
    EXPECT_EQ(superblock_field(image_, "Mount count"), "0");
    {
        FilesystemRun run(dir_, image_, {.device_mode = true});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        EXPECT_EQ(superblock_field(image_, "Filesystem state"), "not clean");
        EXPECT_EQ(access(run.activity_socket().c_str(), F_OK), 0);

        struct stat status {};
        ASSERT_EQ(stat((m + "/file").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFREG | 0600);
        ASSERT_EQ(stat((m + "/dir").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFDIR | 0700);
        EXPECT_EQ(chown((m + "/file").c_str(), geteuid(), getegid()), 0);
        EXPECT_EQ(errno_of(chown((m + "/file").c_str(), 1234, static_cast<gid_t>(-1))), EPERM);
        EXPECT_EQ(errno_of(mknod((m + "/fifo").c_str(), S_IFIFO | 0600, 0)), EOPNOTSUPP);
        for (const char *name : {"/immutable", "/append-only"}) {
            SCOPED_TRACE(name);
            const std::string path = m + name;
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, "x", 1), -1);
            EXPECT_EQ(errno, EPERM);
            close(fd);
            EXPECT_EQ(errno_of(unlink(path.c_str())), EPERM);
            EXPECT_EQ(errno_of(chmod(path.c_str(), 0600)), EPERM);
        }
        int fd = open((m + "/written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "data", 4), 4);
        close(fd);

        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
        EXPECT_NE(access(run.activity_socket().c_str(), F_OK), 0);
        EXPECT_NE(access(m.c_str(), F_OK), 0);
    }
    EXPECT_EQ(superblock_field(image_, "Filesystem state"), "clean");
    EXPECT_EQ(superblock_field(image_, "Mount count"), "1");
    std::string output;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image_}, &output), 0) << output;
}

TEST_P(ExtLifecycle, ARefusalReachesTheWorkerThroughTheReadyMessage) {
    debugfs_write(image_, "feature needs_recovery");
    const std::string before = mounttest::file_digest(image_);
    FilesystemRun run(dir_, image_, {.device_mode = true});
    EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 37) << run.log();
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
    EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
    EXPECT_EQ(mounttest::file_digest(image_), before);
}

// A change that the volume's own records refuse (the checksum of a file's
// extent leaf does not match it: the leaf cannot be edited) fails with EIO
// and stops writing, and the activity record names that cause, not a failed
// device write, for the mount service to tell the user.
TEST_P(ExtLifecycle, AChangeTheRecordsRefuseIsPublishedAsSuch) {
    {
        // Six pieces with holes between them: more extents than the inode
        // holds, so they go to a leaf block.
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const int fd = open((run.mount_point() + "/pieces").c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (off_t piece = 0; piece < 6; ++piece) {
            EXPECT_EQ(pwrite(fd, "piece", 5, piece * 65536), 5);
        }
        close(fd);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string extents;
    mounttest::run_tool({"/sbin/debugfs", "-R", "ex /pieces", image_}, &extents, true);
    unsigned long long leaf = 0;
    const size_t index = extents.find("\n 0/ 1");
    ASSERT_NE(index, std::string::npos) << extents;
    unsigned long long first = 0, last = 0;
    ASSERT_EQ(std::sscanf(extents.c_str() + index, " 0/ 1 %*u/ %*u %llu - %llu %llu", &first, &last,
                          &leaf),
              3)
        << extents;
    const std::string block_size = superblock_field(image_, "Block size");
    const uint64_t size = std::stoull(block_size);
    {
        // The leaf's checksum, its last four bytes, made wrong.
        const int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "\xde\xad\xbe\xef", 4, static_cast<off_t>((leaf + 1) * size - 4)), 4);
        close(fd);
    }
    FilesystemRun run(dir_, image_, {});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    EXPECT_EQ(errno_of(truncate((m + "/pieces").c_str(), 0)), EIO);
    xqm_activity_status status{};
    ASSERT_EQ(xqm_activity_get(run.activity_socket().c_str(), &status), 0);
    EXPECT_EQ(status.write_error, XQM_EFTYPE);
    // Writing stops, with EIO as for any failure.
    EXPECT_EQ(errno_of(mkdir((m + "/after").c_str(), 0700)), EIO);
    EXPECT_EQ(run.unmount(), 0);
    run.wait_filesystem_exit(std::chrono::milliseconds(20000));
}

TEST_P(ExtLifecycle, TheActivitySocketAnswersForTheServingProcess) {
    FilesystemRun run(dir_, image_, {});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    xqm_activity_status first{};
    ASSERT_EQ(xqm_activity_get(run.activity_socket().c_str(), &first), 0);
    EXPECT_EQ(first.pid, run.filesystem_pid());
    EXPECT_EQ(first.reading, 0);
    EXPECT_EQ(first.write_error, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int fd = open((run.mount_point() + "/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    EXPECT_EQ(read(fd, &byte, 1), 0);
    close(fd);
    // Looking the file up reads metadata (from the cache or the device):
    // the last read moves on.
    xqm_activity_status second{};
    ASSERT_EQ(xqm_activity_get(run.activity_socket().c_str(), &second), 0);
    EXPECT_GT(second.last_read, first.last_read);
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Own, ExtLifecycle,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::ext4)),
    mounttest::row_name);

}  // namespace
