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
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A new ext4 volume of `megabytes`, with more mkfs.ext4 options when given.
std::vector<uint8_t> new_volume(const testsupport::TempDir &dir, int megabytes = 16,
                                std::vector<std::string> options = {"-b", "4096"}) {
    const std::string image = dir.file("volume.img");
    { std::ofstream create(image, std::ios::binary); }
    EXPECT_EQ(truncate(image.c_str(), static_cast<off_t>(megabytes) << 20), 0);
    options.insert(options.begin(), {"/sbin/mkfs.ext4", "-q", "-F"});
    options.push_back(image);
    EXPECT_EQ(testsupport::run_process(options).exit_code, 0);
    return testsupport::MemoryDevice::load(image);
}

std::string saved(const testsupport::TempDir &dir, const std::vector<uint8_t> &bytes) {
    const std::string image = dir.file("check.img");
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return image;
}

// The files found on an image by debugfs, one name per line.
std::string listing(const testsupport::TempDir &dir, const std::vector<uint8_t> &bytes) {
    return testsupport::run_process({"/sbin/debugfs", "-R", "ls -l /", saved(dir, bytes)}).out;
}

// What e2fsck -fn says of an image, "" when it finds it clean.
std::string check(const testsupport::TempDir &dir, const std::vector<uint8_t> &bytes) {
    const testsupport::ProcessResult checked =
        testsupport::run_process({"/sbin/e2fsck", "-fn", saved(dir, bytes)});
    return checked.exit_code == 0 ? "" : checked.out + checked.err;
}

class ExtGroupCommit : public testing::Test {
  protected:
    void SetUp() override { serve(new_volume(dir_)); }
    void serve(std::vector<uint8_t> volume) {
        device_ = std::make_unique<testsupport::MemoryDevice>(std::move(volume));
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

// A volume of 128 groups of 256 KiB, whose descriptors fill 8 blocks.
class ExtCommitCost : public ExtGroupCommit {
  protected:
    void SetUp() override {
        serve(new_volume(
            dir_, 32,
            {"-b", "1024", "-g", "256", "-I", "256", "-N", "2048", "-O", "^resize_inode"}));
    }
    // Each group's free block and inode counts.
    static std::vector<std::pair<uint32_t, uint32_t>> free_counts() {
        ext2_filsys fs = ext_volume().filesystem;
        std::vector<std::pair<uint32_t, uint32_t>> counts;
        for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
            counts.emplace_back(ext2fs_bg_free_blocks_count(fs, group),
                                ext2fs_bg_free_inodes_count(fs, group));
        }
        return counts;
    }
};

// A commit writes the bitmaps and the descriptor blocks of the groups whose
// allocations changed, not those of every group: what it costs follows the
// change, not the size of the volume.
TEST_F(ExtCommitCost, ACommitWritesTheBitmapsAndDescriptorsOfTheGroupsItChanged) {
    ext2_filsys fs = ext_volume().filesystem;
    ASSERT_EQ(fs->group_desc_count, 128u);
    ASSERT_EQ(fs->desc_blocks, 8u);
    const blk64_t table = fs->super->s_first_data_block + 1;
    // Which group's bitmap, or which descriptor block, each block is.
    std::map<blk64_t, std::string> metadata;
    for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
        metadata[ext2fs_block_bitmap_loc(fs, group)] = "block bitmap " + std::to_string(group);
        metadata[ext2fs_inode_bitmap_loc(fs, group)] = "inode bitmap " + std::to_string(group);
    }
    for (blk64_t block = 0; block < fs->desc_blocks; ++block) {
        metadata[table + block] = "descriptor block " + std::to_string(block);
    }

    struct Case {
        const char *what;
        std::function<int()> change;
    };
    const std::string data(3000, 'd');
    const Case cases[] = {
        {"a file created and written", [&] { return make_file("/one", data); }},
        {"a folder made", [&] { return operations_.mkdir("/folder", 0700); }},
        {"a file in the folder", [&] { return make_file("/folder/two", data + data); }},
        {"a file removed", [&] { return operations_.unlink("/one"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = free_counts();
        const size_t first_write = device_->writes.size();
        ASSERT_EQ(c.change(), 0);
        ASSERT_EQ(ext_commit(), 0);
        const auto after = free_counts();
        std::set<std::string> allowed;
        for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
            if (before[group] != after[group]) {
                allowed.insert("block bitmap " + std::to_string(group));
                allowed.insert("inode bitmap " + std::to_string(group));
                allowed.insert("descriptor block " +
                               std::to_string(group / EXT2_DESC_PER_BLOCK(fs->super)));
            }
        }
        ASSERT_FALSE(allowed.empty());
        std::set<std::string> written;
        for (size_t i = first_write; i < device_->writes.size(); ++i) {
            const auto &transfer = device_->writes[i];
            for (blk64_t block = transfer.offset / fs->blocksize;
                 block * fs->blocksize < transfer.offset + transfer.length; ++block) {
                if (metadata.count(block) != 0) {
                    written.insert(metadata[block]);
                }
            }
        }
        EXPECT_FALSE(written.empty());
        for (const std::string &block : written) {
            EXPECT_EQ(allowed.count(block), 1u) << block << " written";
        }
        EXPECT_EQ(check(dir_, device_->durable), "");
    }
}

// Allocations that leave a group's counts as they were (a file created and
// another removed in one commit) still reach its bitmaps.
TEST_F(ExtCommitCost, ChangesThatLeaveTheCountsAsTheyWereReachTheBitmaps) {
    ASSERT_EQ(make_file("/first", "first file"), 0);
    ASSERT_EQ(ext_commit(), 0);
    const auto before = free_counts();
    ASSERT_EQ(make_file("/second", "second file"), 0);
    ASSERT_EQ(operations_.unlink("/first"), 0);
    ASSERT_EQ(ext_commit(), 0);
    ASSERT_EQ(free_counts(), before) << "the counts are meant to stay";
    EXPECT_EQ(check(dir_, device_->durable), "");
    const std::string durable = listing(dir_, device_->durable);
    EXPECT_NE(durable.find("second"), std::string::npos) << durable;
    EXPECT_EQ(durable.find("first"), std::string::npos) << durable;
}

}  // namespace
