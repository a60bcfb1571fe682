// The NTFS mount worker over real FUSE with its filesystem process on
// containers made by the real engine: an always-writable session with its
// result and "unmounted" lines and write-session marks, files that survive a
// remount and an export checked by ntfsfix, and a killed filesystem process
// or worker whose marks refuse the next mount and whose volume stays marked
// in use.
#include "mount_support.h"
#include "ntfs_image.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "worker_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using workertest::ContainerDir;
using workertest::kPassword;
using workertest::kUnmountedCleanly;
using workertest::lines;
using workertest::Marks;
using workertest::marks_of;
using workertest::member;
using workertest::read_text;
using workertest::WorkerRun;
using workertest::write_text;

constexpr const char *kWorker = "quorlin-ntfs-worker";

class NtfsWorker : public testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_WRITABLE(dir_);
        container_ = dir_.file("box.xqm");
    }

    void create(bool compressed) {
        ASSERT_NO_FATAL_FAILURE(workertest::create_container(container_, 32, "ntfs", compressed));
    }

    // The service's "mount" command line: the NTFS worker always writes and
    // takes no "write" word.
    std::vector<std::string> mount_arguments(const std::string &mount_point) {
        return workertest::always_writable_mount_arguments(dir_, container_, mount_point,
                                                           ++sessions_);
    }

    // The container's guest exported to a plain image.
    std::string exported_image() { return workertest::exported_image(dir_, container_, request_); }

    ContainerDir dir_;
    std::string container_;
    std::string request_ = testsupport::password_request(kPassword);
    int sessions_ = 0;
};

struct Profile {
    const char *name;
    bool compressed;
};

class NtfsWorkerProfile : public NtfsWorker, public testing::WithParamInterface<Profile> {};

TEST_P(NtfsWorkerProfile, WritableSessionsKeepFilesAndReportInOrder) {
    const Profile &profile = GetParam();
    ASSERT_NO_FATAL_FAILURE(create(profile.compressed));
    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        Marks during = marks_of(container_);
        if (profile.compressed) {
            // This revision records its write sessions inside the container.
            EXPECT_FALSE(during.attribute);
            EXPECT_FALSE(during.file);
        } else {
            EXPECT_TRUE(during.attribute);
            EXPECT_EQ(during.attribute_value, "box.xqm.quorlin-write-session");
            EXPECT_TRUE(during.file);
            EXPECT_EQ(during.file_mode, 0600u);
        }
        ASSERT_EQ(mkdir((mount_point + "/notes").c_str(), 0700), 0);
        EXPECT_TRUE(write_text(mount_point + "/notes/first.txt", "first file\n"));
        EXPECT_TRUE(write_text(mount_point + "/second.bin", std::string(300000, 'x')));
        ASSERT_EQ(setxattr((mount_point + "/second.bin").c_str(), "user.colour", "blue", 4, 0), 0);
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();

        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[0], "event"), "result");
        EXPECT_EQ(member(out[0], "experimentalWriteSupported"), "true");
        EXPECT_EQ(member(out[0], "experimentalWriteBackend"), "ntfs");
        EXPECT_EQ(member(out[0], "plaintext"), "false");
        EXPECT_EQ(std::to_string(run.filesystem_pid()), member(out[0], "filesystemPID"));
        EXPECT_NE(member(out[0], "filesystemStart"), "0");
        EXPECT_EQ(out[1], kUnmountedCleanly);

        // The worker's keys are the engine's, with the filesystem process's
        // identity right after "newPasswordLimit".
        EXPECT_EQ(workertest::keys(out[0]), workertest::expected_result_keys(container_, request_));
    }
    Marks after = marks_of(container_);
    EXPECT_FALSE(after.attribute);
    EXPECT_FALSE(after.file);

    mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_EQ(read_text(mount_point + "/notes/first.txt"), "first file\n");
        EXPECT_EQ(read_text(mount_point + "/second.bin"), std::string(300000, 'x'));
        char colour[16] = {};
        EXPECT_EQ(
            getxattr((mount_point + "/second.bin").c_str(), "user.colour", colour, sizeof colour),
            4);
        EXPECT_STREQ(colour, "blue");
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(out[1], kUnmountedCleanly);
    }
    EXPECT_FALSE(marks_of(container_).file);

    // A compressed container's chunks and checkpoints are checked whole.
    std::string verified;
    EXPECT_EQ(workertest::engine({profile.compressed ? "verify-full" : "verify", container_},
                                 request_, &verified),
              0)
        << verified;
    std::string image = exported_image();
    std::string checked;
    EXPECT_EQ(ntfstest::check(image, &checked), 0) << checked;
    EXPECT_EQ(ntfstest::volume_flags(image) & ntfstest::kVolumeIsDirty, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, NtfsWorkerProfile,
                         testing::Values(Profile{"salted", false}, Profile{"compressed", true}),
                         [](const testing::TestParamInfo<Profile> &param) {
                             return std::string(param.param.name);
                         });

// SIGTERM to the worker reaches its filesystem process, which unmounts and
// closes the volume cleanly.
TEST_F(NtfsWorker, StopSignalEndsTheSessionCleanly) {
    ASSERT_NO_FATAL_FAILURE(create(false));
    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_TRUE(write_text(mount_point + "/file.txt", "data\n"));
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        EXPECT_FALSE(mounttest::is_mounted(mount_point));
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(out[1], kUnmountedCleanly);
    }
    EXPECT_FALSE(marks_of(container_).attribute);
    std::string checked;
    EXPECT_EQ(ntfstest::check(exported_image(), &checked), 0) << checked;
}

// A killed filesystem process ends the session uncleanly: the marks stay and
// refuse the next mount. Once they are cleared by hand, the volume itself,
// still marked in use, is refused for writing with the NTFS text.
TEST_F(NtfsWorker, KilledFilesystemProcessLeavesMarksThatRefuseTheNextMount) {
    ASSERT_NO_FATAL_FAILURE(create(false));
    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_TRUE(write_text(mount_point + "/kept.txt", "written before the crash\n"));
        pid_t filesystem = run.filesystem_pid();
        ASSERT_GT(filesystem, 0);
        ASSERT_EQ(kill(filesystem, SIGKILL), 0);
        EXPECT_EQ(run.wait_exit(), 1) << run.errors();
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[1], "event"), "unmounted");
        EXPECT_NE(member(out[1], "error"), "0") << out[1];
        workertest::force_unmount(mount_point);
    }
    Marks left = marks_of(container_);
    EXPECT_TRUE(left.attribute);
    EXPECT_TRUE(left.file);

    std::string digest = mounttest::file_digest(container_);
    std::string refused_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(refused_point), request_);
        EXPECT_EQ(run.wait_exit(), 1);
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[0], "code"), "identity");
        EXPECT_EQ(member(out[0], "message"),
                  "The container changed or is on an unsupported backing filesystem.");
        EXPECT_EQ(out[1], kUnmountedCleanly);
        EXPECT_FALSE(mounttest::is_mounted(refused_point));
    }
    EXPECT_TRUE(marks_of(container_).attribute);
    EXPECT_EQ(mounttest::file_digest(container_), digest);

    ASSERT_EQ(removexattr(container_.c_str(), "user.org.brimvale.write-session"), 0);
    ASSERT_EQ(unlink((container_ + ".quorlin-write-session").c_str()), 0);
    digest = mounttest::file_digest(container_);
    refused_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(refused_point), request_);
        EXPECT_EQ(run.wait_exit(), 1);
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[0], "code"), "filesystem");
        EXPECT_EQ(member(out[0], "message"),
                  "This NTFS volume could not be opened safely for writing. Check it on Windows "
                  "and shut Windows down fully; dirty or hibernated volumes are refused.");
        EXPECT_EQ(out[1], kUnmountedCleanly);
        EXPECT_FALSE(mounttest::is_mounted(refused_point));
    }
    EXPECT_FALSE(marks_of(container_).attribute);
    EXPECT_FALSE(marks_of(container_).file);
    EXPECT_EQ(mounttest::file_digest(container_), digest);
    EXPECT_NE(ntfstest::volume_flags(exported_image()) & ntfstest::kVolumeIsDirty, 0);
}

// The worker is killed while files are being written: its filesystem process
// sees it go and stops without closing the volume, which stays marked in use
// beside the container's marks.
TEST_F(NtfsWorker, KilledWorkerDuringWritesLeavesTheVolumeInUse) {
    ASSERT_NO_FATAL_FAILURE(create(false));
    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, kWorker, mount_arguments(mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            std::string block(64 * 1024, 'w');
            for (int i = 0; i < 200 && !stop; ++i) {
                if (!write_text(mount_point + "/f" + std::to_string(i), block)) {
                    break;
                }
                ++written;
            }
        });
        mounttest::wait_for([&] { return written >= 10; }, std::chrono::seconds(20));
        ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
        stop = true;
        writer.join();
        EXPECT_EQ(run.wait_exit(), -1);
        pid_t filesystem = run.filesystem_pid();
        EXPECT_TRUE(mounttest::wait_for(
            [&] {
                return kill(filesystem, 0) != 0 ||
                       waitpid(filesystem, nullptr, WNOHANG) == filesystem;
            },
            std::chrono::seconds(20)));
    }
    Marks left = marks_of(container_);
    EXPECT_TRUE(left.attribute);
    EXPECT_TRUE(left.file);
    EXPECT_NE(ntfstest::volume_flags(exported_image()) & ntfstest::kVolumeIsDirty, 0);

    std::string refused_point = workertest::new_mount_point();
    WorkerRun run(dir_, kWorker, mount_arguments(refused_point), request_);
    EXPECT_EQ(run.wait_exit(), 1);
    std::vector<std::string> out = lines(run.output());
    ASSERT_EQ(out.size(), 2u) << run.output();
    EXPECT_EQ(member(out[0], "code"), "identity");
    EXPECT_FALSE(mounttest::is_mounted(refused_point));
}

}  // namespace
