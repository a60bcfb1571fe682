// What only the exFAT filesystem process does in the life of a mount: a
// writable device mount with the volume-dirty bit set while mounted, the
// modes, owners and times exFAT keeps or refuses, and the clean end.
#include "exfat_image.h"
#include "filesystem_rows.h"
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

// Each test starts from a 32 MiB image that was mounted once, given a file and a directory, and
// unmounted again, so what a test sees of them comes from the image and not from the mount that
// made them.
class ExfatLifecycle : public testing::TestWithParam<const mounttest::FilesystemRow *> {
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
        // The test body opens the same image again, so SetUp waits for the first filesystem
        // process to end, and to end with status 0, before it returns.
        ASSERT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    // Called without arguments, as in SetUp, this gives a writable mount outside device mode; the
    // test passes true for device mode.
    static FilesystemRun::Options options(bool device_mode = false, bool read_only = false) {
        return {.device_mode = device_mode,
                .read_only = read_only,
                .program = mounttest::kExfatProgram};
    }
    ScratchDir dir_;
    std::string image_;
};

TEST_P(ExfatLifecycle, WritableDeviceMarksTheVolumeInUseGuardsAndEndsClean) {
    // The baseline: the mount in SetUp ended with the bit clear, so the set bit seen below comes
    // from this mount.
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
        // The whole st_mode is compared, so file type and permission bits must both match. exFAT
        // stores no owner or Unix mode: the ids expected are those of the test's own process.
        EXPECT_EQ(status.st_mode, S_IFREG | 0600);
        EXPECT_EQ(status.st_uid, geteuid());
        EXPECT_EQ(status.st_gid, getegid());
        ASSERT_EQ(stat((m + "/dir").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode, S_IFDIR | 0700);

        const std::string file = m + "/file";
        // Naming the present owner changes nothing and succeeds; another uid, with -1 leaving the
        // group alone, is refused.
        EXPECT_EQ(chown(file.c_str(), geteuid(), getegid()), 0);
        EXPECT_EQ(errno_of(chown(file.c_str(), 1234, static_cast<gid_t>(-1))), EPERM);
        EXPECT_EQ(chmod(file.c_str(), 0644), 0);  // accepted, nothing kept
        // Unlike 0644 above, this mode carries the set-user-ID bit, and it is refused instead of
        // being silently dropped.
        EXPECT_EQ(errno_of(chmod(file.c_str(), 04600)), EPERM);
        EXPECT_EQ(errno_of(mknod((m + "/fifo").c_str(), S_IFIFO | 0600, 0)), EOPNOTSUPP);
        // Index 0 is the access time and index 1 the modification time; the two differ, so a
        // mix-up would show in st_mtim.
        timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
        write_file(m + "/written", "data");

        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
        // The socket and the mount point are looked for only after both processes have ended, so
        // their cleanup is not raced.
        EXPECT_NE(access(run.activity_socket().c_str(), F_OK), 0);
        EXPECT_NE(access(m.c_str(), F_OK), 0);
    }
    // Checked with the filesystem process gone: the bit set during the mount must be clear again,
    // and fsck.exfat must accept what the mount wrote.
    EXPECT_FALSE(mounttest::exfat_volume_dirty(image_));
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Own, ExfatLifecycle,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::exfat)),
    mounttest::row_name);

}  // namespace
