// Tests of device imaging on real loop devices: the exclusive claim, refused
// paths, and a disk that changes, shrinks or goes away while it is copied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "testsupport/loop_device.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "xqm/crypto.h"
#include "xqm/system_key.h"

namespace {

using testsupport::LoopDevice;

// Images a loop device through image_container and checks the error it returns and that the output
// folder stays empty; each test here expects a refusal or a stopped copy. The fixture formats a
// backing file, attaches it as a disk and calls the imaging through image(). With
// BV_TEST_ONLY_OPTIONS, the copy calls pause_here with its pass and offset, which hands them to
// the action in g_pause, so that a test can disturb the source at an exact point. The pause action
// and the progress log are globals and are reset for each test.
constexpr uint64_t kDiskSize = 8u << 20;
constexpr uint64_t kMiB = 1u << 20;

// A failed ASSERT leaves only this helper, not the test that called it. The fsync has the bytes on
// the backing file's storage before the caller goes on.
void write_at(const std::string &path, uint64_t offset, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

// O_EXCL makes this fail if the path already exists, so it never overwrites a file.
void write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// The standard fixes the output of mt19937 for a given seed, so each run gets the same bytes.
std::string random_bytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(length, '\0');
    for (char &c : data) {
        c = static_cast<char>(generator());
    }
    return data;
}

// Makes an 8 MiB FAT image with random bytes in its free data area.
void make_fat_image(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kDiskSize)), 0);
    close(fd);
    auto made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-n", "STICK", path});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Covers 5 MiB up to 6 MiB, which leaves the space from 6 MiB on for a test to change.
    write_at(path, 5 * kMiB, random_bytes(kMiB, 7));
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The pause point calls the current test's action.
std::function<void(int, uint64_t)> g_pause;

#ifdef BV_TEST_ONLY_OPTIONS
// A lambda with captures does not convert to a plain function pointer, so the hook gets this
// function and the lambda waits in g_pause. Calling an empty std::function would throw, hence the
// check.
void pause_here(int pass, uint64_t offset) {
    if (g_pause) {
        g_pause(pass, offset);
    }
}
#endif

struct ProgressLog {
    uint64_t last_imaging = 0;
    uint64_t total = 0;
    int calls = 0;
};
ProgressLog g_progress;

// Only "imaging" calls set the amounts, so a later phase cannot overwrite how far the copy got.
// The log is a global because the callback gets no pointer to the test.
void record_progress(const char *phase, uint64_t done, uint64_t total, int32_t *) {
    if (std::string(phase) == "imaging") {
        g_progress.last_imaging = done;
        g_progress.total = total;
    }
    ++g_progress.calls;
}

class ImageContainer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = testsupport::loop_devices_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // The backing file and the output lie in separate folders, so that expect_no_output sees
        // only what the imaging itself leaves. The file needs its full size before it is attached.
        backing_ = store_.file("stick.img");
        make_fat_image(backing_);
        disk_ = LoopDevice::attach(backing_, &why);
        ASSERT_NE(disk_, nullptr) << why;
        output_ = out_.file("stick.xqm");
        scope_ = bv_device_scope_system(true);
        g_progress = ProgressLog{};
        xqm_use_builtin_system_key();
#ifdef BV_TEST_ONLY_OPTIONS
        image_test_pause = pause_here;
#endif
    }

    void TearDown() override {
        // The action may hold references to locals of the test body, which are gone by now.
        g_pause = nullptr;
#ifdef BV_TEST_ONLY_OPTIONS
        image_test_pause = nullptr;
#endif
    }

    // Zero and the empty string stand for the fixture's own disk and its real sequence number, so
    // neither can be tested as a value through this helper.
    int image(uint64_t identity = 0, const std::string &device = "") {
        return image_container(&scope_, device.empty() ? disk_->path().c_str() : device.c_str(),
                               identity != 0 ? identity : disk_->diskseq(), output_.c_str(),
                               "new password", XQM_CIPHER_AES_XTS, 16384, 0, &cancel_,
                               record_progress, &state_);
    }

    // Nothing was published and no staging file has a name.
    void expect_no_output() {
        EXPECT_TRUE(entries(out_.path()).empty());
    }

    testsupport::TempDir store_;
    testsupport::TempDir out_;
    std::string backing_;
    std::string output_;
    // Declared after store_, so it is destroyed first, before the folder with its backing file is
    // removed.
    std::unique_ptr<LoopDevice> disk_;
    bv_device_scope scope_{};
    volatile int cancel_ = 0;
    int32_t state_ = -1;
};

TEST_F(ImageContainer, AnotherExclusiveHolderMakesTheDeviceBusy) {
    // On a block device, O_EXCL without O_CREAT claims it exclusively. The descriptor must stay
    // open until image() has returned, or there is no rival claim.
    int holder = open(disk_->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(image(), -XQM_EBUSY);
    close(holder);
    expect_no_output();
}

TEST_F(ImageContainer, RefusesPathsThatAreNoWholeDisk) {
    std::string name = disk_->name();
    // Most of these would lead to the real disk if they were cleaned up or resolved, such as
    // "/dev/../dev/" and its name. They must be refused as written, while a well-formed name
    // without a disk gives ENODEV below.
    for (const std::string &device :
         {"/dev/../dev/" + name, name, "/dev/" + name + "/", "/dev/" + name + " ",
          std::string("/dev/"), "/dev/mapper/" + name, "/dev/" + std::string(40, 'a')}) {
        EXPECT_EQ(image(0, device), -XQM_EINVAL) << device;
    }
    EXPECT_EQ(image(0, "/dev/nosuchdisk9"), -XQM_ENODEV);
    expect_no_output();
}

TEST_F(ImageContainer, AnotherIdentityIsAChangedSource) {
    // Linux gives each new disk another sequence number, so this looks like a different disk that
    // has taken the same path.
    EXPECT_EQ(image(disk_->diskseq() + 1), -XQM_ESTALE);
    expect_no_output();
}

TEST_F(ImageContainer, RefusesAPartitionPath) {
    // Partitions as sysfs shows them (a folder with a "partition" file), in a
    // view of the test's own: kernels without partition-table support never
    // show one for a loop device.
    testsupport::TempDir view;
    // Linux puts a "p" before the partition number when the disk's name ends in a digit: loop0
    // gives loop0p1.
    std::string partition = disk_->name() + "p1";
    ASSERT_EQ(mkdir(view.file(partition).c_str(), 0700), 0);
    write_file(view.file(partition + "/partition"), "1\n");
    write_file(view.file(partition + "/dev"), "259:99\n");
    std::string sysfs = view.path();
    // The scope keeps only the pointer, so the string must outlive the call to image().
    scope_.sysfs_block = sysfs.c_str();
    EXPECT_EQ(image(disk_->diskseq(), "/dev/" + partition), -XQM_EINVAL);
    expect_no_output();
}

TEST_F(ImageContainer, RefusesAnOutputOnTheDeviceItself) {
    // An ext4 disk mounted with the output folder on it.
    testsupport::TempDir store;
    std::string backing = store.file("ext4.img");
    {
        int fd = open(backing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kDiskSize)), 0);
        close(fd);
    }
    auto made = testsupport::run_process({"/usr/sbin/mkfs.ext4", "-q", "-F", backing});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::string why;
    auto ext4 = LoopDevice::attach(backing, &why);
    ASSERT_NE(ext4, nullptr) << why;
    testsupport::TempDir mount_point;
    if (mount(ext4->path().c_str(), mount_point.path().c_str(), "ext4", 0, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount ext4 here: " << std::strerror(errno);
    }
    // Declared after mount_point and ext4, so it unmounts before the folder is removed and the
    // loop device is let go, also when an ASSERT leaves the test early.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point.path()};
    // Must follow the mount: it then changes the root folder of the ext4 file system, not the
    // folder hidden beneath it.
    ASSERT_EQ(chmod(mount_point.path().c_str(), 0700), 0);
    std::string output = mount_point.path() + "/stick.xqm";
    int rc =
        image_container(&scope_, ext4->path().c_str(), ext4->diskseq(), output.c_str(),
                        "new password", XQM_CIPHER_AES_XTS, 16384, 0, &cancel_, nullptr, nullptr);
    // The disk is mounted and therefore busy as well, so this code shows that the output's place
    // is judged before the disk is claimed. The second call differs only in its output path and
    // gets EBUSY.
    EXPECT_EQ(rc, -XQM_EACCES);
    std::string other = out_.file("ext4.xqm");
    // Elsewhere, the mounted disk is busy.
    rc = image_container(&scope_, ext4->path().c_str(), ext4->diskseq(), other.c_str(),
                         "new password", XQM_CIPHER_AES_XTS, 16384, 0, &cancel_, nullptr, nullptr);
    EXPECT_EQ(rc, -XQM_EBUSY);
    expect_no_output();
}

#ifdef BV_TEST_ONLY_OPTIONS

TEST_F(ImageContainer, ADifferenceInTheSecondPassIsAChangedSource) {
    bool changed = false;
    g_pause = [&](int pass, uint64_t offset) {
        // The flag limits the write to one time and later proves that the pause point was reached
        // at all.
        if (pass == 2 && offset == 0 && !changed) {
            // Written to the medium behind the device, not through it: the
            // second pass must read the medium again.
            write_at(backing_, 6 * kMiB + 4096, "changed behind the claim");
            changed = true;
        }
    };
    EXPECT_EQ(image(), -XQM_ESTALE);
    EXPECT_TRUE(changed);
    // The first pass was complete; the second never reached its end.
    EXPECT_EQ(g_progress.total, 2 * kDiskSize);
    EXPECT_GE(g_progress.last_imaging, kDiskSize);
    EXPECT_LT(g_progress.last_imaging, 2 * kDiskSize);
    expect_no_output();
}

TEST_F(ImageContainer, ADiskThatShrinksIsAChangedSource) {
    g_pause = [&](int pass, uint64_t offset) {
        // With 2 MiB reached, the cut to 4 MiB removes data that the first pass has still to read.
        // Truncating the file does not change the size of the loop device by itself, so its
        // capacity is refreshed too.
        if (pass == 1 && offset == 2 * kMiB) {
            ASSERT_EQ(truncate(backing_.c_str(), static_cast<off_t>(4 * kMiB)), 0);
            ASSERT_TRUE(disk_->refresh_capacity());
        }
    };
    EXPECT_EQ(image(), -XQM_ESTALE);
    expect_no_output();
}

TEST_F(ImageContainer, ADiskThatGoesAwayCancelsTheRun) {
    // A loop device cannot vanish while it is held open, so the disk goes away
    // from a sysfs view of the test's own: a folder with a link to its entry.
    testsupport::TempDir view;
    std::string link = view.file(disk_->name());
    ASSERT_EQ(symlink(("/sys/class/block/" + disk_->name()).c_str(), link.c_str()), 0);
    std::string sysfs = view.path();
    scope_.sysfs_block = sysfs.c_str();
    g_pause = [&](int pass, uint64_t offset) {
        if (pass == 1 && offset == 3 * kMiB) {
            ASSERT_EQ(unlink(link.c_str()), 0);
        }
    };
    EXPECT_EQ(image(), -XQM_ECANCELED);
    // The test never sets this flag: the imaging raises it itself when it finds the disk gone.
    EXPECT_EQ(cancel_, 1);
    expect_no_output();
}

TEST_F(ImageContainer, CancellationStopsTheCopy) {
    g_pause = [&](int pass, uint64_t offset) {
        // 1 MiB into the second pass is 9 of 16 MiB overall, so a complete first pass must not be
        // enough to publish anything.
        if (pass == 2 && offset == kMiB) {
            cancel_ = 1;
        }
    };
    EXPECT_EQ(image(), -XQM_ECANCELED);
    expect_no_output();
}

#endif

}  // namespace
