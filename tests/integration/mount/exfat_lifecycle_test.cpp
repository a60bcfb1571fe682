// The life of an exFAT mount: the volume-dirty bit set while mounted
// writable and cleared at a clean end, a dirty volume refused for writing
// (in raw mode and through the worker's ready message) but mounted from a
// read-only device, the guarded operations, SIGTERM, SIGKILL leaving the bit
// set, and the guest mode of a disk image's volume.
#include "exfat_image.h"
#include "mount_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using mounttest::errno_of;
using mounttest::FilesystemRun;
using mounttest::ScratchDir;

void write_file(const std::string &path, const std::string &data) {
    mounttest::write_file(path, data, O_TRUNC, 0600);
}

class ExfatLifecycle : public testing::Test {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        mounttest::make_exfat_image(image_, 32);
        // A file and a directory to look at.
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        write_file(run.mount_point() + "/file", "content");
        ASSERT_EQ(mkdir((run.mount_point() + "/dir").c_str(), 0700), 0);
        ASSERT_EQ(run.unmount(), 0);
        ASSERT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    static FilesystemRun::Options options(bool device_mode = false, bool read_only = false) {
        return {.device_mode = device_mode,
                .read_only = read_only,
                .program = mounttest::kExfatProgram};
    }
    ScratchDir dir_;
    std::string image_;
};

TEST_F(ExfatLifecycle, WritableDeviceMarksTheVolumeInUseGuardsAndEndsClean) {
    EXPECT_FALSE(mounttest::exfat_volume_dirty(image_));
    {
        FilesystemRun run(dir_, image_, options(true));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        EXPECT_TRUE(mounttest::exfat_volume_dirty(image_));
        const std::string entry = mounttest::mount_entry(m);
        EXPECT_NE(entry.find(" " + m + " rw,nosuid,nodev,noexec"), std::string::npos) << entry;

        struct stat status {};
        ASSERT_EQ(stat((m + "/file").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFREG | 0600);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_gid, getegid());
        ASSERT_EQ(stat((m + "/dir").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFDIR | 0700);

        const std::string file = m + "/file";
        EXPECT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
        EXPECT_EQ(errno_of(chown(file.c_str(), 1234, static_cast<gid_t>(-1))), EPERM);
        EXPECT_EQ(chmod(file.c_str(), 0644), 0);  // accepted, nothing kept
        EXPECT_EQ(errno_of(chmod(file.c_str(), 04600)), EPERM);
        EXPECT_EQ(errno_of(mknod((m + "/fifo").c_str(), S_IFIFO | 0600, 0)), EOPNOTSUPP);
        timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
        write_file(m + "/written", "data");

        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
        EXPECT_NE(access(run.activity_socket().c_str(), F_OK), 0);
        EXPECT_NE(access(m.c_str(), F_OK), 0);
    }
    EXPECT_FALSE(mounttest::exfat_volume_dirty(image_));
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
}

TEST_F(ExfatLifecycle, ADirtyVolumeIsRefusedForWritingAndLeftUntouched) {
    mounttest::set_exfat_volume_dirty(image_);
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

TEST_F(ExfatLifecycle, ReadOnlyDeviceServesEvenADirtyVolumeAndRefusesEveryWrite) {
    mounttest::set_exfat_volume_dirty(image_);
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

        const std::string file = m + "/file";
        const struct {
            const char *name;
            mounttest::Attempt attempt;
        } writes[] = {
            {"open for writing", mounttest::attempt(open(file.c_str(), O_WRONLY | O_CLOEXEC))},
            {"create",
             mounttest::attempt(open((m + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))},
            {"mkdir", mounttest::attempt(mkdir((m + "/newdir").c_str(), 0700))},
            {"unlink", mounttest::attempt(unlink(file.c_str()))},
            {"rmdir", mounttest::attempt(rmdir((m + "/dir").c_str()))},
            {"rename", mounttest::attempt(rename(file.c_str(), (m + "/moved").c_str()))},
            {"truncate", mounttest::attempt(truncate(file.c_str(), 0))},
            {"utimens", mounttest::attempt(utimensat(AT_FDCWD, file.c_str(), nullptr, 0))},
            {"setxattr", mounttest::attempt(setxattr(file.c_str(), "user.k", "v", 1, 0))},
        };
        for (const auto &write : writes) {
            SCOPED_TRACE(write.name);
            EXPECT_EQ(write.attempt.result, -1);
            EXPECT_EQ(write.attempt.error, EROFS);
        }
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    EXPECT_EQ(mounttest::file_digest(image_), before);
}

TEST_F(ExfatLifecycle, SigtermUnmountsCleanly) {
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    write_file(run.mount_point() + "/kept", "kept");
    ASSERT_EQ(kill(run.filesystem_pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
    EXPECT_FALSE(mounttest::exfat_volume_dirty(image_));
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
}

TEST_F(ExfatLifecycle, SigkillLeavesTheVolumeMarkedDirty) {
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        write_file(run.mount_point() + "/kept", "kept");
        ASSERT_EQ(kill(run.filesystem_pid(), SIGKILL), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), -1);
    }
    EXPECT_TRUE(mounttest::exfat_volume_dirty(image_));
    // The next writable mount refuses it.
    FilesystemRun again(dir_, image_, options());
    EXPECT_EQ(again.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << again.log();
}

// Guest mode: the program returns once the volume is mounted read-only at
// the caller's directory, writes nothing (not even to a volume left in use),
// keeps writers of the image out while it serves, and ends with its unmount.
TEST_F(ExfatLifecycle, GuestModeServesReadOnlyUntilUnmounted) {
    mounttest::set_exfat_volume_dirty(image_);
    mounttest::expect_guest_mode_contract(mounttest::kExfatProgram, image_, dir_.file("guest"),
                                          "exfat", "content");
}

TEST_F(ExfatLifecycle, GuestModeRefusalsMountNothing) {
    mounttest::expect_guest_mode_refusals(mounttest::kExfatProgram, dir_, image_);
}

}  // namespace
