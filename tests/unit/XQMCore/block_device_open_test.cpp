// Containers on block devices: a locked open holds the device exclusively, so
// that nobody mounts it or claims it while the container is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "testsupport/fixtures.h"
#include "testsupport/loop_device.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

namespace {

using testsupport::LoopDevice;

using testsupport::container_fixture;

// The errno of an exclusive open of the device (0 when it succeeds).
int exclusive_open_error(const std::string &device) {
    int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

// The errno of a mount of the device as ext4: EBUSY while the device is held
// exclusively, otherwise EINVAL (it holds a container, never ext4).
int mount_error(const std::string &device, const std::string &mount_point) {
    if (mount(device.c_str(), mount_point.c_str(), "ext4", MS_RDONLY, nullptr) == 0) {
        umount2(mount_point.c_str(), MNT_DETACH);
        return 0;
    }
    return errno;
}

class BlockDeviceOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = testsupport::loop_devices_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        std::string backing = store_.file("f5-aes.xqm");
        std::filesystem::copy_file(container_fixture("f5-aes.xqm"), backing);
        disk_ = LoopDevice::attach(backing, &why);
        ASSERT_NE(disk_, nullptr) << why;
        ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    }

    testsupport::TempDir store_;
    testsupport::TempDir mount_point_;
    std::unique_ptr<LoopDevice> disk_;
};

TEST_F(BlockDeviceOpen, ALockedOpenHoldsTheDeviceExclusively) {
    const bool mounts = testsupport::kernel_mounts("ext4");
    ASSERT_EQ(exclusive_open_error(disk_->path()), 0);
    if (mounts) {
        ASSERT_EQ(mount_error(disk_->path(), mount_point_.path()), EINVAL);
    }
    for (int mode : {XQM_OPEN_SHARED, XQM_OPEN_EXCLUSIVE}) {
        xqm_container *handle = nullptr;
        ASSERT_EQ(xqm_open_mode(disk_->path().c_str(), mode, &handle), 0) << mode;
        EXPECT_EQ(xqm_container_format(handle), XQM_FORMAT_SALTED);
        char report[256];
        EXPECT_EQ(xqm_set_credentials_with_keyfile(handle, "correct horse", nullptr, 255), 0);
        EXPECT_EQ(xqm_verify_credentials(handle, report, sizeof report), 0) << report;

        EXPECT_EQ(exclusive_open_error(disk_->path()), EBUSY) << mode;
        if (mounts) {
            EXPECT_EQ(mount_error(disk_->path(), mount_point_.path()), EBUSY) << mode;
        }
        // A second locked open of the same device is busy at once.
        xqm_container *second = nullptr;
        EXPECT_EQ(xqm_open_mode(disk_->path().c_str(), XQM_OPEN_SHARED, &second), -XQM_EBUSY);
        EXPECT_EQ(second, nullptr);

        EXPECT_EQ(xqm_close(handle), 0);
        EXPECT_EQ(exclusive_open_error(disk_->path()), 0) << mode;
        if (mounts) {
            EXPECT_EQ(mount_error(disk_->path(), mount_point_.path()), EINVAL) << mode;
        }
    }
}

TEST_F(BlockDeviceOpen, ADeviceHeldElsewhereIsBusy) {
    int holder = open(disk_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    for (int mode : {XQM_OPEN_SHARED, XQM_OPEN_EXCLUSIVE}) {
        xqm_container *handle = nullptr;
        EXPECT_EQ(xqm_open_mode(disk_->path().c_str(), mode, &handle), -XQM_EBUSY) << mode;
        EXPECT_EQ(handle, nullptr);
    }
    // The unlocked mode takes no claim: its caller holds its own guarantee.
    xqm_container *handle = nullptr;
    ASSERT_EQ(xqm_open_mode(disk_->path().c_str(), XQM_OPEN_UNLOCKED, &handle), 0);
    EXPECT_EQ(xqm_container_format(handle), XQM_FORMAT_SALTED);
    EXPECT_EQ(xqm_close(handle), 0);
    close(holder);
}

}  // namespace
