// Removable-disk listing over a fake sysfs tree that the test builds: which
// disks are imaging candidates, and when a disk counts as in use.
#include "platform/devices.h"

#include "platform/errors.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds a small sysfs tree in a temporary directory and points the disk functions at it through a
// scope, so the results depend on no real hardware. A FakeDisk row becomes a directory of
// attribute files below devices/ and a link in class/block; the fixture adds all rows of kDisks
// before each of its tests. The tests then list, describe or question disks by name or device
// number, and some add a holders entry first to change the answer. The last test stands apart and
// reads the running system's mount table.
struct FakeDisk {
    const char *name;
    const char *device_path;  // below devices/, where class/block/<name> points
    const char *removable;
    const char *size;  // 512-byte units
    // A null pointer leaves the diskseq file out altogether, which is how sdd comes to have no
    // identity.
    const char *diskseq;
    const char *dev;
    // With a null pointer there is no device/ directory, so neither vendor nor model can be read.
    const char *model;
    bool partition;
};

class FakeSysfs {
  public:
    explicit FakeSysfs(const std::string &root) : root_(root) {
        fs::create_directories(root_ + "/class/block");
    }

    void add(const FakeDisk &disk) {
        std::string real = root_ + "/devices/" + disk.device_path;
        fs::create_directories(real);
        write(real + "/removable", disk.removable);
        write(real + "/size", disk.size);
        write(real + "/dev", disk.dev);
        if (disk.diskseq != nullptr) {
            write(real + "/diskseq", disk.diskseq);
        }
        if (disk.model != nullptr) {
            fs::create_directories(real + "/device");
            // The trailing blanks pad the vendor, and the description test expects them trimmed:
            // "Acme    " and "Stick" become "Acme Stick".
            write(real + "/device/vendor", "Acme    ");
            write(real + "/device/model", disk.model);
        }
        if (disk.partition) {
            write(real + "/partition", "1");
        }
        fs::create_directories(real + "/holders");
        // The link goes into class/block, which the constructor has already made; create_symlink
        // would fail without that directory.
        fs::create_symlink(real, block() + "/" + disk.name);
    }

    std::string block() const { return root_ + "/class/block"; }
    std::string real(const char *device_path) const { return root_ + "/devices/" + device_path; }

    static void write(const std::string &path, const char *text) {
        std::ofstream(path) << text << "\n";
    }

  private:
    std::string root_;
};

// Tests refer to rows 1 (sdb1) and 6 (dm-0) by index, so new rows belong at the end. sdc and sda
// both have removable "0", yet only sdc is expected in the list; its path runs through usb2, that
// of sda through ata1.
const FakeDisk kDisks[] = {
    {"sdb", "pci0/usb1/1-1/host6/block/sdb", "1", "7864320", "12", "8:16", "Stick", false},
    {"sdb1", "pci0/usb1/1-1/host6/block/sdb/sdb1", "1", "7862272", nullptr, "8:17", nullptr, true},
    {"sdc", "pci0/usb2/2-1/host7/block/sdc", "0", "1953525168", "13", "8:32", "Portable", false},
    {"sda", "pci0/ata1/host0/block/sda", "0", "500118192", "3", "8:0", "Internal", false},
    {"mmcblk0", "platform/mmc0/mmc0:1/block/mmcblk0", "1", "0", "14", "179:0", nullptr, false},
    {"loop0", "virtual/block/loop0", "0", "2048", "9", "7:0", nullptr, false},
    {"dm-0", "virtual/block/dm-0", "0", "2048", "10", "254:0", nullptr, false},
    {"sdd", "pci0/usb3/3-1/host8/block/sdd", "1", "2048", nullptr, "8:48", "NoSeq", false},
};

class Devices : public testing::Test {
  protected:
    void SetUp() override {
        sysfs_ = std::make_unique<FakeSysfs>(dir_.path());
        for (const FakeDisk &disk : kDisks) {
            sysfs_->add(disk);
        }
    }

    std::vector<std::string> list(bool allow_loop) {
        // The scope holds a bare pointer into this string. block() returns a temporary, so the
        // string needs a name that outlives the call.
        std::string block = sysfs_->block();
        bv_device_scope scope{block.c_str(), allow_loop};
        std::vector<std::string> names;
        EXPECT_EQ(bv_list_removable_disks(
                      &scope,
                      [](const bv_block_device *device, void *context) {
                          // The callback is a plain function pointer and can capture nothing, so
                          // the vector travels through the context argument.
                          static_cast<std::vector<std::string> *>(context)->push_back(device->name);
                          return 0;
                      },
                      &names),
                  0);
        return names;
    }

    testsupport::TempDir dir_;
    std::unique_ptr<FakeSysfs> sysfs_;
};

TEST_F(Devices, ListsOnlyRemovableWholeDisksWithSizeAndIdentity) {
    // Left out: the partition sdb1, the internal sda, the empty card reader,
    // the loop and device-mapper disks, and sdd without a disk sequence number.
    EXPECT_EQ(list(false), (std::vector<std::string>{"sdb", "sdc"}));
    // The comparison includes the order: loop0 comes first although it was added after sdb and
    // sdc, so the list is sorted by name.
    EXPECT_EQ(list(true), (std::vector<std::string>{"loop0", "sdb", "sdc"}));
}

TEST_F(Devices, DescribesACandidate) {
    std::string block = sysfs_->block();
    bv_device_scope scope{block.c_str(), false};
    bv_block_device device;
    ASSERT_EQ(bv_describe_disk(&scope, "sdb", &device), 0);
    EXPECT_STREQ(device.path, "/dev/sdb");
    EXPECT_STREQ(device.model, "Acme Stick");
    EXPECT_EQ(device.identity, 12u);
    // The product is 4026531840, more than a 32-bit int can hold, hence the ull suffix.
    EXPECT_EQ(device.size, 7864320ull * 512);
    EXPECT_EQ(device.number, makedev(8, 16));

    struct Case {
        const char *name;
        // An existing disk that is no candidate gives ENOTSUP, while a name without an entry of
        // its own in class/block gives ENODEV.
        int expected;
    } cases[] = {{"sdb1", -XQM_ENOTSUP},   {"sda", -XQM_ENOTSUP},   {"dm-0", -XQM_ENOTSUP},
                 {"missing", -XQM_ENODEV}, {"../sdb", -XQM_ENODEV}, {"", -XQM_ENODEV}};
    for (const Case &c : cases) {
        EXPECT_EQ(bv_describe_disk(&scope, c.name, &device), c.expected) << c.name;
    }
}

TEST_F(Devices, ADiskIsInUseWhenItOrAPartitionIsMountedOrHeld) {
    std::string block = sysfs_->block();
    bv_device_scope scope{block.c_str(), false};
    bv_block_device device;
    ASSERT_EQ(bv_describe_disk(&scope, "sdb", &device), 0);
    // The third field of a mountinfo line is the device number. 254:1 belongs to no fake disk,
    // 8:17 is sdb1 and 8:16 is sdb itself.
    const char *unrelated = "22 1 254:1 / / rw - ext4 /dev/vda rw\n";
    const char *partition =
        "22 1 254:1 / / rw - ext4 /dev/vda rw\n40 22 8:17 / /media/x rw - vfat /dev/sdb1 rw\n";
    // This table has no newline at its end, so the last line must count without one.
    const char *whole = "41 22 8:16 / /media/y rw - vfat /dev/sdb rw";
    EXPECT_EQ(bv_disk_unused(&scope, &device, unrelated), 0);
    EXPECT_EQ(bv_disk_unused(&scope, &device, ""), 0);
    EXPECT_EQ(bv_disk_unused(&scope, &device, partition), -XQM_EBUSY);
    EXPECT_EQ(bv_disk_unused(&scope, &device, whole), -XQM_EBUSY);

    fs::create_directories(sysfs_->real(kDisks[1].device_path) + "/holders/dm-0");
    // The same mount table passed above, so only the new holder of sdb1 can make the disk busy.
    EXPECT_EQ(bv_disk_unused(&scope, &device, unrelated), -XQM_EBUSY);
}

TEST_F(Devices, KnowsPartitionsAndWhatLiesOnADisk) {
    std::string block = sysfs_->block();
    bv_device_scope scope{block.c_str(), false};
    EXPECT_TRUE(bv_disk_is_partition(&scope, "sdb1"));
    for (const char *name : {"sdb", "sda", "missing", "../sdb/sdb1", ""}) {
        EXPECT_FALSE(bv_disk_is_partition(&scope, name)) << name;
    }

    bv_block_device device;
    ASSERT_EQ(bv_describe_disk(&scope, "sdb", &device), 0);
    EXPECT_EQ(bv_disk_holds(&scope, &device, makedev(8, 16)), 1);
    EXPECT_EQ(bv_disk_holds(&scope, &device, makedev(8, 17)), 1);
    EXPECT_EQ(bv_disk_holds(&scope, &device, makedev(8, 32)), 0);
    EXPECT_EQ(bv_disk_holds(&scope, &device, makedev(254, 0)), 0);
    // A device-mapper disk stacked on the partition lies on the disk too.
    fs::create_symlink(sysfs_->real(kDisks[6].device_path),
                       sysfs_->real(kDisks[1].device_path) + "/holders/dm-0");
    // The same question was answered 0 before the link existed. Here the holder has to lead to the
    // directory of dm-0, because the number 254:0 stands in its dev file.
    EXPECT_EQ(bv_disk_holds(&scope, &device, makedev(254, 0)), 1);
}

TEST(DevicesSystem, TheRealMountTableIsReadable) {
    char *text = bv_read_mountinfo();
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find(" / "), std::string::npos);
    // The text is allocated with malloc and belongs to the caller.
    free(text);
}

}  // namespace
