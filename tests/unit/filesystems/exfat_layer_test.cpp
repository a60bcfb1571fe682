// The pieces of the exFAT layer that replace libexfat's own: the name
// conversions with their private-use mapping, the transfers that move a
// contiguous file in one device call, the caches of directory entries and of
// the cluster table, and the device layer's sticky error and activity stamp.
#include "exfat_internal.h"
#include "fsexfat/exfat.h"

#include "fsruntime/activity_server.h"
#include "platform/errors.h"
#include "runtime/activity.h"
#include "testsupport/memory_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- names -----------------------------------------------------------

std::u16string stored(const std::string &name) {
    le16_t units[EXFAT_NAME_MAX + 1];
    EXPECT_EQ(exfat_utf8_to_utf16(units, name.data(), EXFAT_NAME_MAX + 1, name.size()), 0) << name;
    std::u16string out;
    for (size_t i = 0; le16_to_cpu(units[i]) != 0; ++i) {
        out += static_cast<char16_t>(le16_to_cpu(units[i]));
    }
    return out;
}

std::string shown(const std::u16string &units) {
    std::vector<le16_t> input;
    for (char16_t unit : units) {
        input.push_back(cpu_to_le16(unit));
    }
    input.push_back(cpu_to_le16(0));
    char out[EXFAT_UTF8_NAME_BUFFER_MAX + EXFAT_NAME_MAX];
    EXPECT_EQ(exfat_utf16_to_utf8(out, input.data(), sizeof out, input.size()), 0);
    return out;
}

TEST(ExfatNames, ForbiddenCharactersMapToPrivateUseCodePointsAndBack) {
    const struct {
        const char *name;
        std::u16string units;
    } cases[] = {
        {"plain.txt", u"plain.txt"},
        {"a:b", u"a\uF022b"},
        {"\"*:<>?\\|", u"\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027"},
        {"bell\a", u"bell\uF007"},
        {"\x01x\x1f", u"\uF001x\uF01F"},
        {"trailing ", u"trailing\uF028"},
        {"trailing.", u"trailing\uF029"},
        {"a. b .c", u"a. b .c"},
        {"..a..", u"..a.\uF029"},
        {".", u"."},
        {"..", u".."},
        {"...", u"..\uF029"},
        {" ", u"\uF028"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"\xf0\x9f\x98\x80 ", u"\xd83d\xde00\uF028"},
    };
    for (const auto &name : cases) {
        SCOPED_TRACE(name.name);
        EXPECT_EQ(stored(name.name), name.units);
        EXPECT_EQ(shown(name.units), name.name);
    }
    // A private-use code point in the middle of a stored name reads as the
    // character it stands for, wherever it stands.
    EXPECT_EQ(shown(u"a\uF028b\uF029c"), "a b.c");
}

TEST(ExfatNames, BadInputAndOverlongNamesAreRefused) {
    le16_t units[EXFAT_NAME_MAX + 1];
    for (const std::string bad : {"\xff", "a\xc3", "\xe2\x82", "\x80x", "\xc3\x28"}) {
        EXPECT_EQ(exfat_utf8_to_utf16(units, bad.data(), EXFAT_NAME_MAX + 1, bad.size()), -EILSEQ)
            << bad;
    }
    const std::string longest(255, 'n');
    EXPECT_EQ(exfat_utf8_to_utf16(units, longest.data(), EXFAT_NAME_MAX + 1, longest.size()), 0);
    const std::string too_long(256, 'n');
    EXPECT_EQ(exfat_utf8_to_utf16(units, too_long.data(), EXFAT_NAME_MAX + 1, too_long.size()),
              -ENAMETOOLONG);

    const le16_t lone_high[] = {cpu_to_le16(0xd83d), cpu_to_le16('x'), cpu_to_le16(0)};
    char out[EXFAT_UTF8_NAME_BUFFER_MAX];
    EXPECT_EQ(exfat_utf16_to_utf8(out, lone_high, sizeof out, 3), -EILSEQ);
    const le16_t three[] = {cpu_to_le16('a'), cpu_to_le16('b'), cpu_to_le16('c'), cpu_to_le16(0)};
    EXPECT_EQ(exfat_utf16_to_utf8(out, three, 3, 4), -ENAMETOOLONG);
    EXPECT_EQ(exfat_utf16_to_utf8(out, three, 4, 4), 0);
}

// ---- transfers and the device layer ------------------------------------

using testsupport::DeviceCall;
using testsupport::MemoryDevice;

class ExfatDevice : public testing::Test {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        { std::ofstream create(image_, std::ios::binary); }
        ASSERT_EQ(truncate(image_.c_str(), 32 << 20), 0);
        testsupport::ProcessResult made =
            testsupport::run_process({"/sbin/mkfs.exfat", "-c", "4K", image_});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        device_ = std::make_unique<MemoryDevice>(MemoryDevice::load(image_));
    }
    // The volume over the memory copy of the image.
    void open_volume() { ASSERT_EQ(bv_exfat_prepare(&device_->device), 0); }
    static struct exfat &kit() { return exfat_volume().kit; }
    static exfat_node *make_file(const char *path) {
        EXPECT_EQ(exfat_mknod(&kit(), path), 0);
        exfat_node *node = nullptr;
        EXPECT_EQ(exfat_lookup(&kit(), &node, path), 0);
        return node;
    }
    testsupport::TempDir dir_;
    std::string image_;
    std::unique_ptr<MemoryDevice> device_;
};

TEST_F(ExfatDevice, AContiguousFileMovesInOneDeviceCallAFragmentedOneInOnePerCluster) {
    open_volume();
    constexpr size_t kMiB = 1 << 20;
    constexpr size_t kCluster = 4096;
    std::vector<char> data(kMiB, 'c');
    exfat_node *contiguous = make_file("/contiguous");
    ASSERT_EQ(exfat_generic_pwrite(&kit(), contiguous, data.data(), kMiB, 0),
              static_cast<ssize_t>(kMiB));
    // Two files growing in turns take alternate clusters.
    exfat_node *first = make_file("/first");
    exfat_node *second = make_file("/second");
    for (size_t offset = 0; offset < kMiB; offset += kCluster) {
        ASSERT_EQ(
            exfat_generic_pwrite(&kit(), first, data.data(), kCluster, static_cast<off_t>(offset)),
            static_cast<ssize_t>(kCluster));
        ASSERT_EQ(
            exfat_generic_pwrite(&kit(), second, data.data(), kCluster, static_cast<off_t>(offset)),
            static_cast<ssize_t>(kCluster));
    }
    EXPECT_TRUE(contiguous->is_contiguous);
    EXPECT_FALSE(first->is_contiguous);

    std::vector<char> back(kMiB);
    int reads = device_->calls(DeviceCall::read);
    ASSERT_EQ(exfat_generic_pread(&kit(), contiguous, back.data(), kMiB, 0),
              static_cast<ssize_t>(kMiB));
    EXPECT_EQ(device_->calls(DeviceCall::read), reads + 1);
    EXPECT_EQ(back, data);
    // The fragmented file's cluster chain is read from the FAT as well; the
    // data takes one read per cluster.
    reads = device_->calls(DeviceCall::read);
    ASSERT_EQ(exfat_generic_pread(&kit(), first, back.data(), kMiB, 0), static_cast<ssize_t>(kMiB));
    EXPECT_GE(device_->calls(DeviceCall::read) - reads, static_cast<int>(kMiB / kCluster));
    EXPECT_EQ(back, data);

    for (exfat_node *node : {contiguous, first, second}) {
        EXPECT_EQ(exfat_flush_node(&kit(), node), 0);
        exfat_put_node(&kit(), node);
    }
    EXPECT_EQ(xqm_exfat_finish(), 0);
    device_->save(image_);
    testsupport::ProcessResult checked =
        testsupport::run_process({"/sbin/fsck.exfat", "-n", image_});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
}

TEST_F(ExfatDevice, DirectoryEntriesAreReadOnceAndFollowEveryWrite) {
    open_volume();
    ASSERT_EQ(exfat_mkdir(&kit(), "/folder"), 0);
    std::vector<exfat_node *> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(make_file(("/folder/file-" + std::to_string(i)).c_str()));
    }
    ASSERT_EQ(exfat_flush_nodes(&kit()), 0);
    // Every update of a file's entries reads them back first: after the
    // first, from the kept blocks.
    const int reads = device_->calls(DeviceCall::read);
    for (exfat_node *node : files) {
        node->mtime += 60;
        node->is_dirty = true;
        ASSERT_EQ(exfat_flush_node(&kit(), node), 0);
    }
    EXPECT_EQ(device_->calls(DeviceCall::read), reads);

    // A write that lands in a kept block (here straight to the device, as
    // the cluster allocator's zeroing would) is what the next read sees.
    exfat_node *folder = nullptr;
    ASSERT_EQ(exfat_lookup(&kit(), &folder, "/folder"), 0);
    const off_t block = exfat_c2o(&kit(), folder->start_cluster);
    uint8_t entry[32];
    ASSERT_EQ(exfat_generic_pread(&kit(), folder, entry, sizeof entry, 0),
              static_cast<ssize_t>(sizeof entry));
    uint8_t changed[32];
    std::memcpy(changed, entry, sizeof changed);
    changed[31] ^= 0xff;
    ASSERT_EQ(exfat_pwrite(kit().dev, changed, sizeof changed, block), 32);
    uint8_t back[32];
    ASSERT_EQ(exfat_generic_pread(&kit(), folder, back, sizeof back, 0), 32);
    EXPECT_EQ(std::memcmp(back, changed, sizeof back), 0);
    ASSERT_EQ(exfat_pwrite(kit().dev, entry, sizeof entry, block), 32);
    exfat_put_node(&kit(), folder);

    const time_t changed_time = files.back()->mtime;
    for (exfat_node *node : files) {
        exfat_put_node(&kit(), node);
    }
    EXPECT_EQ(xqm_exfat_finish(), 0);
    device_->save(image_);
    testsupport::ProcessResult checked =
        testsupport::run_process({"/sbin/fsck.exfat", "-n", image_});
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

    // A new volume over the same process starts with nothing kept: it reads
    // what the device holds, every change of the last one included.
    device_ = std::make_unique<MemoryDevice>(MemoryDevice::load(image_));
    open_volume();
    exfat_node *node = nullptr;
    ASSERT_EQ(exfat_lookup(&kit(), &node, "/folder/file-39"), 0);
    EXPECT_EQ(node->mtime, changed_time);
    exfat_put_node(&kit(), node);
    EXPECT_EQ(xqm_exfat_finish(), 0);
}

TEST_F(ExfatDevice, AfterAFailedWriteDirectoryEntriesAreReadFromTheDevice) {
    // The sticky error lives for the process: the scenario runs in a child.
    EXPECT_EXIT(
        {
            open_volume();
            exfat_node *node = make_file("/file");
            if (exfat_flush_nodes(&kit()) != 0) {
                std::_Exit(10);
            }
            node->mtime += 60;
            node->is_dirty = true;
            device_->fail(DeviceCall::write, XQM_EIO);
            if (exfat_flush_node(&kit(), node) != -EIO) {
                std::_Exit(11);
            }
            // What the device holds where the write failed is unknown: the
            // entries are read again, not taken from a kept copy.
            const int reads = device_->calls(DeviceCall::read);
            uint8_t entry[32];
            if (exfat_generic_pread(&kit(), kit().root, entry, sizeof entry, 0) != 32 ||
                device_->calls(DeviceCall::read) != reads + 1) {
                std::_Exit(12);
            }
            node->is_dirty = false;
            exfat_put_node(&kit(), node);
            std::_Exit(xqm_exfat_finish() == XQM_EIO ? 0 : 13);
        },
        testing::ExitedWithCode(0), "");
}

// The cluster table is read in blocks and kept: a walk of a fragmented
// file's chain, again from its first cluster, reads nothing from the device;
// a write of an entry is what the next walk sees; after a failed write the
// entries are read from the device again.
TEST_F(ExfatDevice, TableEntriesAreReadOnceAndFollowEveryWrite) {
    // The sticky error lives for the process: the scenario runs in a child.
    EXPECT_EXIT(
        {
            open_volume();
            constexpr size_t kCluster = 4096;
            constexpr size_t kClusters = 64;
            std::vector<char> data(kCluster, 'f');
            exfat_node *first = make_file("/first");
            exfat_node *second = make_file("/second");
            for (size_t offset = 0; offset < kClusters * kCluster; offset += kCluster) {
                for (exfat_node *node : {first, second}) {
                    if (exfat_generic_pwrite(&kit(), node, data.data(), kCluster,
                                             static_cast<off_t>(offset)) != kCluster) {
                        std::_Exit(10);
                    }
                }
            }
            if (first->is_contiguous) {
                std::_Exit(11);
            }
            // In a new volume over the same process, walks from the first
            // cluster to the last, twice, read the data alone: the table
            // came in by blocks with the first walks of the mount.
            for (exfat_node *node : {first, second}) {
                exfat_put_node(&kit(), node);
            }
            if (xqm_exfat_finish() != 0) {
                std::_Exit(11);
            }
            device_->save(image_);
            device_ = std::make_unique<MemoryDevice>(MemoryDevice::load(image_));
            open_volume();
            if (exfat_lookup(&kit(), &first, "/first") != 0 ||
                exfat_lookup(&kit(), &second, "/second") != 0) {
                std::_Exit(11);
            }
            const auto read_at = [&](size_t cluster) {
                return exfat_generic_pread(&kit(), first, data.data(), kCluster,
                                           static_cast<off_t>(cluster * kCluster)) == kCluster;
            };
            int reads = device_->calls(DeviceCall::read);
            if (!read_at(0) || !read_at(kClusters - 1) || !read_at(0) || !read_at(kClusters - 1) ||
                device_->calls(DeviceCall::read) != reads + 4) {
                std::_Exit(12);
            }
            // A write of an entry (straight to the device) is what the next
            // read of it sees, from the kept block.
            const off_t entry = (static_cast<off_t>(le32_to_cpu(kit().sb->fat_sector_start))
                                 << kit().sb->sector_bits) +
                                static_cast<off_t>(first->start_cluster * sizeof(cluster_t));
            const cluster_t next = exfat_next_cluster(&kit(), first, first->start_cluster);
            const le32_t changed = cpu_to_le32(next + 1);
            reads = device_->calls(DeviceCall::read);
            if (exfat_pwrite(kit().dev, &changed, sizeof changed, entry) != sizeof changed ||
                exfat_next_cluster(&kit(), first, first->start_cluster) != next + 1 ||
                device_->calls(DeviceCall::read) != reads) {
                std::_Exit(14);
            }
            const le32_t kept = cpu_to_le32(next);
            if (exfat_pwrite(kit().dev, &kept, sizeof kept, entry) != sizeof kept) {
                std::_Exit(15);
            }
            // A write of it that fails leaves the device's bytes unknown:
            // they are read again.
            device_->fail(DeviceCall::write, XQM_EIO);
            if (exfat_pwrite(kit().dev, &changed, sizeof changed, entry) >= 0) {
                std::_Exit(16);
            }
            reads = device_->calls(DeviceCall::read);
            if (exfat_next_cluster(&kit(), first, first->start_cluster) != next ||
                device_->calls(DeviceCall::read) != reads + 1) {
                std::_Exit(17);
            }
            for (exfat_node *node : {first, second}) {
                node->is_dirty = false;
                exfat_put_node(&kit(), node);
            }
            std::_Exit(xqm_exfat_finish() == XQM_EIO ? 0 : 18);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(ExfatDevice, AFailedWriteIsStickyReportedOnceAndKeepsTheVolumeDirty) {
    // The sticky error lives for the process: the scenario runs in a child.
    EXPECT_EXIT(
        {
            open_volume();
            if (exfat_soil_super_block(&kit()) != 0) {
                std::_Exit(10);
            }
            exfat_node *node = make_file("/file");
            device_->fail(DeviceCall::write, XQM_EIO);
            char data[4096] = {};
            ssize_t first = exfat_generic_pwrite(&kit(), node, data, sizeof data, 0);
            ssize_t second = exfat_generic_pwrite(&kit(), node, data, sizeof data, 0);
            if (first != -EIO || second != -EIO || exfat_write_error() != XQM_EIO) {
                std::_Exit(11);
            }
            if (exfat_guard() != -XQM_EIO || exfat_complete(0) != -XQM_EIO) {
                std::_Exit(12);
            }
            exfat_put_node(&kit(), node);
            if (xqm_exfat_finish() != XQM_EIO) {
                std::_Exit(13);
            }
            // The volume-dirty bit written at the start stayed.
            std::_Exit((device_->bytes[0x6a] & 0x02) != 0 ? 0 : 14);
        },
        testing::ExitedWithCode(0), "^[^b]*backing-error 5\n[^b]*$");
}

TEST_F(ExfatDevice, AWriteStampsTheVolumeAsUsedAsAReadDoes) {
    // The idle check of the mount service reads the stamp: a volume that is
    // only being written must not look idle.
    const std::string socket = dir_.file("activity.sock");
    ASSERT_EQ(xqm_activity_start(socket.c_str()), 0);
    open_volume();
    const double before = xqm_continuous_seconds();
    char data[4096] = {'w'};
    EXPECT_EQ(exfat_pwrite(kit().dev, data, sizeof data, 0), static_cast<ssize_t>(sizeof data));
    xqm_activity_status record{};
    EXPECT_EQ(xqm_activity_get(socket.c_str(), &record), 0);
    EXPECT_GE(record.last_read, before);
    EXPECT_EQ(record.reading, 0);
    EXPECT_EQ(xqm_activity_stop(socket.c_str()), 0);
    EXPECT_EQ(xqm_exfat_finish(), 0);
}

TEST_F(ExfatDevice, ADirtyWritableVolumeIsRefusedBeforeTheDeviceIsPrepared) {
    device_->bytes[0x6a] |= 0x02;
    const std::vector<uint8_t> before = device_->bytes;
    EXPECT_EQ(bv_exfat_prepare(&device_->device), -XQM_EALREADY);
    EXPECT_EQ(device_->calls(DeviceCall::prepare), 0);
    EXPECT_FALSE(exfat_volume().mounted);
    EXPECT_TRUE(device_->writes.empty());
    EXPECT_EQ(device_->bytes, before);
}

TEST_F(ExfatDevice, AWritableVolumeWhoseInUseMarkCannotBeWrittenIsRefusedAtItsOpening) {
    // A container whose records fail authentication fails the first write:
    // the opening fails with it (as an I/O error, as every failed write
    // does), before the volume is served. The sticky error lives for the
    // process: the scenario runs in a child.
    EXPECT_EXIT(
        {
            device_->fail(DeviceCall::write, XQM_EILSEQ);
            const int opened = bv_exfat_prepare(&device_->device);
            std::_Exit(opened == -XQM_EIO && device_->calls(DeviceCall::prepare) == 1 &&
                               !exfat_volume().mounted
                           ? 0
                           : 10);
        },
        testing::ExitedWithCode(0), "backing-error 5\n");
}

TEST_F(ExfatDevice, AVolumeCutShortInsideItsClusterHeapIsRefusedBeforeTheDeviceIsPrepared) {
    // mkfs.exfat ends the heap at the image's end: without the last sector
    // the device no longer holds the last cluster, though it holds the
    // heap's length (libexfat's own check).
    std::vector<uint8_t> cut = device_->bytes;
    cut.resize(cut.size() - 512);
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        device_ = std::make_unique<MemoryDevice>(cut, read_only);
        EXPECT_EQ(bv_exfat_prepare(&device_->device), -XQM_EFTYPE);
        EXPECT_EQ(device_->calls(DeviceCall::prepare), 0);
        EXPECT_FALSE(exfat_volume().mounted);
        EXPECT_TRUE(device_->writes.empty());
    }
}

TEST_F(ExfatDevice, AVolumeWhoseUpcaseTableFailsItsChecksumIsReadAndRefusedWritableAsReadOnly) {
    // The up-case table's place: the root folder's entry of it (type 0x82,
    // its first cluster at byte 20, its length at 24), the root folder from
    // the boot sector (the heap's sector at byte 88, the root's cluster at
    // 96, the sector and cluster shifts at 108 and 109).
    const std::vector<uint8_t> &image = device_->bytes;
    const auto load = [&](size_t at, int width) {
        uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) {
            value = value << 8 | image[at + static_cast<size_t>(i)];
        }
        return value;
    };
    const uint64_t sector_bits = image[108];
    const uint64_t cluster_bits = sector_bits + image[109];
    const auto cluster_at = [&](uint64_t cluster) {
        return (load(88, 4) << sector_bits) + ((cluster - 2) << cluster_bits);
    };
    const uint64_t root = cluster_at(load(96, 4));
    uint64_t table = 0, length = 0;
    for (uint64_t entry = root; entry < root + (uint64_t{1} << cluster_bits); entry += 32) {
        if (image[entry] == 0x82) {
            table = cluster_at(load(entry + 20, 4));
            length = load(entry + 24, 8);
            break;
        }
    }
    ASSERT_NE(length, 0u);
    std::vector<uint8_t> lost = image;
    std::fill_n(lost.begin() + static_cast<std::ptrdiff_t>(table), length, 0);
    device_ = std::make_unique<MemoryDevice>(lost, true);
    EXPECT_EQ(bv_exfat_prepare(&device_->device), 0);
    EXPECT_EQ(xqm_exfat_finish(), 0);
    // Writable, the refusal says that the volume can only be read, before
    // anything is written.
    device_ = std::make_unique<MemoryDevice>(lost, false);
    EXPECT_EQ(bv_exfat_prepare(&device_->device), -XQM_EROFS);
    EXPECT_EQ(device_->calls(DeviceCall::prepare), 0);
    EXPECT_FALSE(exfat_volume().mounted);
    EXPECT_TRUE(device_->writes.empty());
}

// ---- group commit ----------------------------------------------------------

// The layer as the grouped loop serves it: operations leave their changes to
// the loop's commit.
class ExfatGroupCommit : public ExfatDevice {
  protected:
    void SetUp() override {
        ExfatDevice::SetUp();
        open_volume();
        exfat_volume().grouped = true;
        operations_ = exfat_operations();
    }
    void TearDown() override {
        exfat_volume().grouped = false;
        exfat_volume().uncommitted = false;
        (void)xqm_exfat_finish();
    }
    // Creates `name` holding `data`, syncs and releases it: 0 or the first
    // error.
    int make_file(const std::string &name, const std::string &data) {
        fuse_file_info info{};
        int result = operations_.create(name.c_str(), 0600, &info);
        if (result != 0) {
            return result;
        }
        const int written = operations_.write(name.c_str(), data.data(), data.size(), 0, &info);
        result = written < 0 ? written : 0;
        if (result == 0) {
            result = operations_.fsync(name.c_str(), 0, &info);
        }
        const int released = operations_.release(name.c_str(), &info);
        return result != 0 ? result : released;
    }
    // The names found in the root of a copy of `bytes`, opened read-only as
    // a volume of its own once this one is finished (the copy is marked in
    // use, as it was when taken).
    std::vector<std::string> names_in(const std::vector<uint8_t> &bytes) {
        exfat_volume().grouped = false;
        EXPECT_EQ(xqm_exfat_finish(), 0);
        device_ = std::make_unique<MemoryDevice>(bytes, true);
        open_volume();
        std::vector<std::string> names;
        for (const char *name : {"/one", "/two", "/folder"}) {
            exfat_node *node = nullptr;
            if (exfat_lookup(&kit(), &node, name) == 0) {
                names.emplace_back(name);
                exfat_put_node(&kit(), node);
            }
        }
        return names;
    }
    fuse_operations operations_{};
};

TEST_F(ExfatGroupCommit, ChangesWaitForOneCommitThatMakesThemAllDurable) {
    const int flushes = device_->calls(DeviceCall::flush);
    ASSERT_EQ(make_file("/one", "first file"), 0);
    ASSERT_EQ(make_file("/two", "second file"), 0);
    ASSERT_EQ(operations_.mkdir("/folder", 0700), 0);
    EXPECT_TRUE(exfat_changes_pending());
    EXPECT_EQ(device_->calls(DeviceCall::flush), flushes)
        << "nothing is flushed before the loop commits";

    ASSERT_EQ(exfat_commit(), 0);
    EXPECT_FALSE(exfat_changes_pending());
    EXPECT_EQ(device_->calls(DeviceCall::flush), flushes + 1);
    // A commit with nothing applied since touches nothing.
    ASSERT_EQ(exfat_commit(), 0);
    EXPECT_EQ(device_->calls(DeviceCall::flush), flushes + 1);

    const std::vector<uint8_t> durable = device_->durable;
    EXPECT_EQ(names_in(durable), (std::vector<std::string>{"/one", "/two", "/folder"}));
}

TEST_F(ExfatGroupCommit, AFailedCommitFailsTheGroupAndLeavesTheVolumeRefusingChanges) {
    // The sticky error lives for the process: the scenario runs in a child.
    EXPECT_EXIT(
        {
            if (make_file("/one", "kept") != 0 || exfat_commit() != 0) {
                std::_Exit(10);
            }
            device_->fail(DeviceCall::flush, XQM_EIO);
            if (make_file("/two", "dropped") != 0) {
                std::_Exit(11);  // applied, waiting for the commit
            }
            if (exfat_commit() != -XQM_EIO || exfat_changes_pending() ||
                exfat_write_error() != XQM_EIO) {
                std::_Exit(12);
            }
            device_->heal(DeviceCall::flush);
            // Every later change is refused at once, with nothing left to
            // commit; reads go on.
            fuse_file_info info{};
            if (operations_.create("/later", 0600, &info) != -EIO ||
                operations_.mkdir("/dir", 0700) != -EIO || exfat_changes_pending()) {
                std::_Exit(13);
            }
            fuse_file_info reading{};
            reading.flags = O_RDONLY;
            char back[8] = {};
            if (operations_.open("/one", &reading) != 0 ||
                operations_.read("/one", back, sizeof back, 0, &reading) != 4 ||
                std::memcmp(back, "kept", 4) != 0 ||
                operations_.fsync("/one", 0, &reading) != -EIO) {
                std::_Exit(14);
            }
            exfat_volume().grouped = false;
            std::_Exit(xqm_exfat_finish() == XQM_EIO ? 0 : 15);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
