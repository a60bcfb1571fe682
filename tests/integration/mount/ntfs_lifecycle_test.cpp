// What only the NTFS filesystem process does in the life of a mount: the
// refusals before anything is written (a volume Windows left in use or
// hibernated, a mirror apart from its $MFT), device mode through a forked
// worker (writable and read-only) checked with ntfs-3g's own driver, a
// volume name that looks like options, and the loss of the worker in the
// middle of writing, which leaves the volume marked in use so that only a
// read-only mount takes it again.
#include "filesystem_rows.h"
#include "mount_support.h"
#include "ntfs_image.h"

#include "runtime/activity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool dirty(const std::string &image) {
    return (ntfstest::volume_flags(image) & ntfstest::kVolumeIsDirty) != 0;
}

FilesystemRun::Options raw() {
    return {.program = ntfstest::kProgram};
}

FilesystemRun::Options device(bool read_only) {
    return {.device_mode = true, .read_only = read_only, .program = ntfstest::kProgram};
}

class NtfsLifecycle : public testing::TestWithParam<const mounttest::FilesystemRow *> {
  protected:
    void SetUp() override {
        ntfstest::make_image(image_, 32);
        ntfstest::with_peer_mount(image_, dir_.file("peer"), "", [&](const std::string &m) {
            std::ofstream(m + "/file") << "contents";
            ASSERT_EQ(mkdir((m + "/dir").c_str(), 0755), 0);
        });
    }

    // Runs the process on the image and expects a refusal: exit 1, nothing
    // mounted, not a byte of the image changed.
    void expect_refused(FilesystemRun::Options options, int worker_status) {
        const std::string before = mounttest::file_digest(image_);
        FilesystemRun run(dir_, image_, options);
        if (options.device_mode) {
            EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), worker_status)
                << run.log();
        }
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
        EXPECT_NE(run.log().find("the volume needs repair"), std::string::npos) << run.log();
        EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
        EXPECT_NE(access(run.mount_point().c_str(), F_OK), 0);
        EXPECT_EQ(mounttest::file_digest(image_), before);
    }

    ScratchDir dir_;
    std::string image_ = dir_.file("volume.img");
};

TEST_P(NtfsLifecycle, AVolumeLeftInUseIsRefusedForWritingAndUntouched) {
    ASSERT_TRUE(ntfstest::set_volume_flags(
        image_, static_cast<uint16_t>(ntfstest::volume_flags(image_) | ntfstest::kVolumeIsDirty)));
    expect_refused(raw(), 0);
    // Through the worker, the refusal arrives in the ready message.
    expect_refused(device(false), 37);
}

TEST_P(NtfsLifecycle, AHibernatedVolumeIsRefusedForWritingAndUntouched) {
    ntfstest::with_peer_mount(image_, dir_.file("peer"), "", [&](const std::string &m) {
        std::string header(4096, '\0');
        header.replace(0, 4, "hibr");
        std::ofstream(m + "/hiberfil.sys", std::ios::binary) << header;
    });
    expect_refused(raw(), 0);
    expect_refused(device(false), 37);
}

// A write cut short between $MFT and its mirror leaves them apart, and
// libntfs-3g then refuses the volume even for reading. Mending that is the
// checker's work, so it is a volume needing repair, not a device I/O error.
TEST_P(NtfsLifecycle, AMirrorApartFromItsMftIsAVolumeNeedingRepair) {
    {
        std::fstream image(image_, std::ios::in | std::ios::out | std::ios::binary);
        unsigned char boot[512];
        ASSERT_TRUE(image.read(reinterpret_cast<char *>(boot), sizeof boot));
        const uint64_t bytes_per_sector = boot[0x0b] | boot[0x0c] << 8;
        uint64_t mirror_cluster = 0;
        for (int i = 7; i >= 0; --i) {
            mirror_cluster = mirror_cluster << 8 | boot[0x38 + i];
        }
        // A byte inside record 3 ($Volume) of the mirror, clear of its
        // update sequence.
        const auto at = static_cast<std::streamoff>(mirror_cluster * bytes_per_sector * boot[0x0d] +
                                                    3 * 1024 + 0x100);
        char byte = 0;
        image.seekg(at);
        ASSERT_TRUE(image.get(byte));
        image.seekp(at);
        image.put(static_cast<char>(byte ^ 0xff));
        ASSERT_TRUE(image.flush());
    }
    expect_refused(raw(), 0);
    expect_refused(device(false), 37);
    expect_refused(device(true), 37);
}

TEST_P(NtfsLifecycle, AWritableDeviceMountMarksTheVolumeInUseUntilItsCleanEnd) {
    ASSERT_FALSE(dirty(image_));
    {
        FilesystemRun run(dir_, image_, device(false));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        EXPECT_TRUE(dirty(image_));
        EXPECT_NE(mounttest::mount_entry(m).find(" fuse.ntfs "), std::string::npos);
        EXPECT_NE(mounttest::mount_entry(m).find("brimvale:mnt"), std::string::npos);
        EXPECT_EQ(slurp(m + "/file"), "contents");
        std::ofstream(m + "/written") << "through the bridge";
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
        EXPECT_NE(access(run.activity_socket().c_str(), F_OK), 0);
        EXPECT_NE(access(m.c_str(), F_OK), 0);
    }
    EXPECT_FALSE(dirty(image_));
    std::string output;
    EXPECT_EQ(ntfstest::check(image_, &output), 0) << output;
    ntfstest::with_peer_mount(image_, dir_.file("peer"), "", [&](const std::string &m) {
        EXPECT_EQ(slurp(m + "/written"), "through the bridge");
    });
}

TEST_P(NtfsLifecycle, AReadOnlyDeviceMountWritesNothing) {
    const std::string before = mounttest::file_digest(image_);
    {
        FilesystemRun run(dir_, image_, device(true));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        EXPECT_NE(mounttest::mount_entry(m).find(" ro,"), std::string::npos);
        EXPECT_EQ(slurp(m + "/file"), "contents");
        struct stat status {};
        ASSERT_EQ(stat((m + "/file").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        const struct {
            const char *name;
            int result;
        } writes[] = {
            {"open for writing", open((m + "/file").c_str(), O_WRONLY | O_CLOEXEC)},
            {"create", open((m + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)},
            {"mkdir", mkdir((m + "/newdir").c_str(), 0700)},
            {"unlink", unlink((m + "/file").c_str())},
            {"rmdir", rmdir((m + "/dir").c_str())},
            {"rename", rename((m + "/file").c_str(), (m + "/moved").c_str())},
            {"setxattr", setxattr((m + "/file").c_str(), "user.k", "v", 1, 0)},
        };
        for (const auto &write : writes) {
            SCOPED_TRACE(write.name);
            EXPECT_EQ(write.result, -1);
            EXPECT_EQ(errno, EROFS);
        }
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(20000)), 0);
    }
    EXPECT_EQ(mounttest::file_digest(image_), before);
}

// The volume name reaches no mount option: a name that looks like options
// mounts as usual and changes nothing (the volume stays writable).
TEST_P(NtfsLifecycle, ANameWithCommasMountsWithoutAddingOptions) {
    FilesystemRun::Options options = raw();
    options.volume_name = "a,ro,b";
    {
        FilesystemRun run(dir_, image_, options);
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        std::ofstream(run.mount_point() + "/written") << "still writable";
        EXPECT_EQ(slurp(run.mount_point() + "/written"), "still writable");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    EXPECT_FALSE(dirty(image_));
}

TEST_P(NtfsLifecycle, LosingTheWorkerMidWriteLeavesTheVolumeInUseForReadOnlyMountsOnly) {
    {
        FilesystemRun run(dir_, image_, device(false));
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        std::ofstream(run.mount_point() + "/committed") << "before the loss";
        xqm_activity_status status{};
        ASSERT_EQ(xqm_activity_get(run.activity_socket().c_str(), &status), 0);
        EXPECT_EQ(status.pid, run.filesystem_pid());
        EXPECT_EQ(status.write_error, 0);

        std::atomic<bool> stop{false};
        std::thread writer([&] {
            int fd = open((run.mount_point() + "/streaming").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            std::string block(128 << 10, 'w');
            while (fd >= 0 && !stop && write(fd, block.data(), block.size()) > 0) {
            }
            if (fd >= 0) {
                close(fd);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(kill(run.worker_pid(), SIGKILL), 0);
        EXPECT_TRUE(mounttest::wait_for([&] { return !mounttest::is_mounted(run.mount_point()); },
                                        std::chrono::milliseconds(10000)));
        stop = true;
        writer.join();
        // Without its worker the final status cannot be delivered: exit 1.
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(10000)), -1);
    }
    EXPECT_TRUE(dirty(image_));
    expect_refused(raw(), 0);
    FilesystemRun run(dir_, image_, device(true));
    if (!run.wait_mounted()) {
        // A write cut short between $MFT and its mirror leaves them apart,
        // which even a read-only mount refuses: the volume needs repair,
        // never a bare I/O error.
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
        EXPECT_NE(run.log().find("$MFTMirr does not match $MFT"), std::string::npos) << run.log();
        EXPECT_NE(run.log().find("the volume needs repair"), std::string::npos) << run.log();
        return;
    }
    EXPECT_EQ(slurp(run.mount_point() + "/committed"), "before the loss");
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Own, NtfsLifecycle,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::ntfs)),
    mounttest::row_name);

}  // namespace
