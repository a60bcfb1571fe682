// The ext layer served with group commit: its modifying operations apply
// their changes and leave the device alone until the loop's commit, which
// makes every one of them durable at once or fails them all and leaves the
// volume refusing changes, marked not clean.
#include "ext_internal.h"
#include "fsext/ext4.h"

#include "platform/errors.h"
#include "testsupport/memory_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> new_volume(const testsupport::TempDir &dir) {
    const std::string image = dir.file("volume.img");
    { std::ofstream create(image, std::ios::binary); }
    EXPECT_EQ(truncate(image.c_str(), 16 << 20), 0);
    EXPECT_EQ(
        testsupport::run_process({"/sbin/mkfs.ext4", "-q", "-F", "-b", "4096", image}).exit_code,
        0);
    std::ifstream in(image, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The files found on an image by debugfs, one name per line.
std::string listing(const testsupport::TempDir &dir, const std::vector<uint8_t> &bytes) {
    const std::string image = dir.file("check.img");
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return testsupport::run_process({"/sbin/debugfs", "-R", "ls -l /", image}).out;
}

class ExtGroupCommit : public testing::Test {
  protected:
    void SetUp() override {
        device_ = std::make_unique<testsupport::MemoryDevice>(new_volume(dir_));
        ASSERT_EQ(bv_ext4_prepare(&device_->device), 0);
        // As serving with group commit sets it.
        ext_volume().grouped = true;
        operations_ = ext_operations(true);
    }
    void TearDown() override {
        ext_volume().grouped = false;
        (void)xqm_ext4_finish();
        ext_volume() = ExtVolume{};
    }
    // Creates `name` holding `data` and releases it: 0 or the first error.
    int make_file(const std::string &name, const std::string &data) {
        fuse_file_info info{};
        int result = operations_.create(name.c_str(), 0600, &info);
        if (result == 0) {
            const int written = operations_.write(name.c_str(), data.data(), data.size(), 0, &info);
            result = written < 0 ? written : 0;
        }
        if (result == 0) {
            result = operations_.fsync(name.c_str(), 0, &info);
        }
        operations_.release(name.c_str(), &info);
        return result;
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::MemoryDevice> device_;
    fuse_operations operations_{};
};

TEST_F(ExtGroupCommit, ChangesWaitForOneCommitThatMakesThemAllDurable) {
    const int flushes = device_->calls(testsupport::DeviceCall::flush);
    for (const char *name : {"/one", "/two", "/three"}) {
        ASSERT_EQ(make_file(name, std::string("content of ") + name), 0) << name;
    }
    EXPECT_EQ(operations_.mkdir("/folder", 0700), 0);
    EXPECT_TRUE(ext_volume().uncommitted);
    EXPECT_EQ(device_->calls(testsupport::DeviceCall::flush), flushes)
        << "nothing is flushed before the loop commits";

    EXPECT_EQ(ext_commit(), 0);
    EXPECT_FALSE(ext_volume().uncommitted);
    EXPECT_EQ(device_->calls(testsupport::DeviceCall::flush), flushes + 1);
    const std::string durable = listing(dir_, device_->durable);
    for (const char *name : {"one", "two", "three", "folder"}) {
        EXPECT_NE(durable.find(name), std::string::npos) << name << " in\n" << durable;
    }
    // A commit with nothing applied since touches nothing.
    EXPECT_EQ(ext_commit(), 0);
    EXPECT_EQ(device_->calls(testsupport::DeviceCall::flush), flushes + 1);
}

TEST_F(ExtGroupCommit, AFailedCommitFailsTheGroupAndLeavesTheVolumeRefusingChanges) {
    ASSERT_EQ(make_file("/kept", "kept data"), 0);
    ASSERT_EQ(ext_commit(), 0);

    device_->fail(testsupport::DeviceCall::flush, XQM_EIO);
    ASSERT_EQ(make_file("/dropped", "dropped data"), 0) << "applied, waiting for the commit";
    EXPECT_EQ(ext_commit(), -XQM_EIO);
    EXPECT_FALSE(ext_volume().uncommitted);
    EXPECT_EQ(ext_write_error(), XQM_EIO);
    EXPECT_EQ(listing(dir_, device_->durable).find("dropped"), std::string::npos);

    // Every later change is refused at once, with nothing left to commit;
    // reads go on.
    device_->heal(testsupport::DeviceCall::flush);
    fuse_file_info info{};
    EXPECT_EQ(operations_.create("/later", 0600, &info), -EIO);
    EXPECT_EQ(operations_.mkdir("/dir", 0700), -EIO);
    EXPECT_FALSE(ext_volume().uncommitted);
    fuse_file_info reading{};
    reading.flags = O_RDONLY;
    ASSERT_EQ(operations_.open("/kept", &reading), 0);
    char back[16] = {};
    EXPECT_EQ(operations_.read("/kept", back, sizeof back, 0, &reading), 9);
    EXPECT_STREQ(back, "kept data");
    EXPECT_EQ(operations_.fsync("/kept", 0, &reading), -EIO);

    ext_volume().grouped = false;
    EXPECT_EQ(xqm_ext4_finish(), XQM_EIO);
    // The superblock on the device still says "not clean" (s_state bit 0).
    const uint16_t state =
        static_cast<uint16_t>(device_->bytes[1024 + 58] | device_->bytes[1024 + 59] << 8);
    EXPECT_EQ(state & 1, 0);
}

}  // namespace
