// The mount worker over real FUSE on containers made by the real engine:
// read-only and writable mounts with the result and "unmounted" lines, the
// write-session marks during and after a session, a killed filesystem process
// that leaves them for the next writable mount to refuse, a read-only
// compressed container decoded ahead on threads, and a worker killed in the
// middle of writing to a compressed container.
#include "mount_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "worker_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

using workertest::ContainerDir;
using workertest::kIdentity;
using workertest::kPassword;
using workertest::lines;
using workertest::Marks;
using workertest::marks_of;
using workertest::member;
using workertest::read_text;
using workertest::WorkerRun;
using workertest::write_text;

class WorkerMount : public testing::Test {
  protected:
    void SetUp() override { SKIP_UNLESS_WRITABLE(dir_); }

    // The service's "mount" command line for the container; every session
    // has an activity socket of its own.
    std::vector<std::string> mount_arguments(const std::string &container,
                                             const std::string &mount_point, bool write) {
        std::vector<std::string> identity = workertest::device_and_inode(container);
        std::string socket = dir_.file("activity" + std::to_string(++sessions_) + ".sock");
        std::vector<std::string> arguments = {"mount",     container, mount_point, identity[0],
                                              identity[1], socket,    "Box"};
        if (write) {
            arguments.push_back("write");
        }
        return arguments;
    }

    ContainerDir dir_;
    int sessions_ = 0;
};

struct Profile {
    const char *name;
    bool compressed;
};

// The threads of a running process.
size_t threads_of(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                             std::filesystem::directory_iterator()));
}

class WorkerMountProfile : public WorkerMount, public testing::WithParamInterface<Profile> {};

TEST_P(WorkerMountProfile, WritableThenReadOnlyKeepsFilesAndReportsInOrder) {
    const Profile &profile = GetParam();
    std::string container = dir_.file("box.xqm");
    ASSERT_NO_FATAL_FAILURE(
        workertest::create_container(container, 32, "ext4", profile.compressed));
    std::string request = testsupport::password_request(kPassword);

    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, true),
                      request);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        Marks during = marks_of(container);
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
        write_text(mount_point + "/notes/first.txt", "first file\n");
        write_text(mount_point + "/second.bin", std::string(300000, 'x'));
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();

        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 2u) << run.output();
        EXPECT_EQ(member(out[0], "event"), "result");
        EXPECT_EQ(member(out[0], "experimentalWriteBackend"), "ext4");
        EXPECT_EQ(std::to_string(run.filesystem_pid()), member(out[0], "filesystemPID"));
        EXPECT_NE(member(out[0], "filesystemStart"), "0");
        EXPECT_EQ(out[1], "{\"version\":1,\"event\":\"unmounted\",\"error\":0}");

        // The worker's keys are the engine's, with the filesystem process's
        // identity right after "newPasswordLimit".
        std::string verified;
        ASSERT_EQ(workertest::engine({"verify", container}, request, &verified), 0) << verified;
        std::vector<std::string> expected = workertest::keys(testsupport::last_line(verified));
        auto limit = std::find(expected.begin(), expected.end(), "newPasswordLimit");
        ASSERT_NE(limit, expected.end());
        expected.insert(limit + 1, {"filesystemPID", "filesystemStart"});
        EXPECT_EQ(workertest::keys(out[0]), expected);
    }
    Marks after = marks_of(container);
    EXPECT_FALSE(after.attribute);
    EXPECT_FALSE(after.file);

    mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, false),
                      request);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_EQ(read_text(mount_point + "/notes/first.txt"), "first file\n");
        EXPECT_EQ(read_text(mount_point + "/second.bin"), std::string(300000, 'x'));
        EXPECT_NE(mkdir((mount_point + "/refused").c_str(), 0700), 0);
        EXPECT_FALSE(marks_of(container).file);
        // A compressed container is decoded ahead of its reader on threads,
        // read-only as when writing, where the machine has processors for them.
        cpu_set_t processors;
        if (profile.compressed && sched_getaffinity(0, sizeof processors, &processors) == 0 &&
            CPU_COUNT(&processors) > 2) {
            EXPECT_GT(threads_of(run.pid()), 1u);
        }
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        // A read-only ext4 run ends without an "unmounted" line.
        std::vector<std::string> out = lines(run.output());
        ASSERT_EQ(out.size(), 1u) << run.output();
        EXPECT_EQ(member(out[0], "event"), "result");
        EXPECT_EQ(member(out[0], "experimentalWriteSupported"), "true");
    }

    std::string image = dir_.file("box.img");
    std::string exported;
    ASSERT_EQ(workertest::engine({"export", container, image}, request, &exported), 0) << exported;
    std::string checked;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &checked), 0) << checked;
}

INSTANTIATE_TEST_SUITE_P(Formats, WorkerMountProfile,
                         testing::Values(Profile{"salted", false}, Profile{"compressed", true}),
                         [](const testing::TestParamInfo<Profile> &param) {
                             return std::string(param.param.name);
                         });

TEST_F(WorkerMount, KilledFilesystemProcessLeavesMarksThatRefuseTheNextWritableMount) {
    std::string container = dir_.file("box.xqm");
    ASSERT_NO_FATAL_FAILURE(workertest::create_container(container, 32, "ext4", false));
    std::string request = testsupport::password_request(kPassword);

    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, true),
                      request);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        write_text(mount_point + "/kept.txt", "written before the crash\n");
        ASSERT_NO_FATAL_FAILURE(workertest::kill_filesystem_process(run, mount_point));
    }
    Marks left = marks_of(container);
    EXPECT_TRUE(left.attribute);
    EXPECT_TRUE(left.file);

    std::string refused_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, refused_point, true),
                      request);
        EXPECT_EQ(run.wait_exit(), 1);
        std::vector<std::string> out = lines(run.output());
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(member(out[0], "code"), "identity");
        EXPECT_EQ(member(out[0], "message"), kIdentity);
        EXPECT_FALSE(mounttest::is_mounted(refused_point));
    }
    EXPECT_TRUE(marks_of(container).attribute);

    // Reading needs no write session: the same container still mounts
    // read-only, and what reached the container before the crash is there.
    std::string read_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, read_point, false),
                      request);
        ASSERT_TRUE(run.wait_mounted(read_point)) << run.output() << run.errors();
        EXPECT_EQ(read_text(read_point + "/kept.txt"), "written before the crash\n");
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", read_point}), 0);
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
    }
    EXPECT_TRUE(marks_of(container).file);
}

// A marker file that is not the one the session created is never removed: the
// finish reports the failure and both marks stay.
TEST_F(WorkerMount, ReplacedMarkerFileKeepsTheMarks) {
    std::string container = dir_.file("box.xqm");
    ASSERT_NO_FATAL_FAILURE(workertest::create_container(container, 32, "ext4", false));
    std::string mount_point = workertest::new_mount_point();
    WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, true),
                  testsupport::password_request(kPassword));
    ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
    std::string marker = container + ".quorlin-write-session";
    ASSERT_EQ(unlink(marker.c_str()), 0);
    write_text(marker, "");
    chmod(marker.c_str(), 0600);
    EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
    EXPECT_EQ(run.wait_exit(), 1) << run.errors();
    std::vector<std::string> out = lines(run.output());
    ASSERT_EQ(out.size(), 2u) << run.output();
    EXPECT_EQ(out[1], "{\"version\":1,\"event\":\"unmounted\",\"error\":5}");
    Marks left = marks_of(container);
    EXPECT_TRUE(left.attribute);
    EXPECT_TRUE(left.file);
}

TEST_F(WorkerMount, StopSignalReachesTheFilesystemProcessWhichUnmounts) {
    std::string container = dir_.file("box.xqm");
    ASSERT_NO_FATAL_FAILURE(workertest::create_container(container, 32, "ext4", false));
    std::string mount_point = workertest::new_mount_point();
    WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, true),
                  testsupport::password_request(kPassword));
    ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
    write_text(mount_point + "/file.txt", "data\n");
    ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait_exit(), 0) << run.errors();
    EXPECT_FALSE(mounttest::is_mounted(mount_point));
    std::vector<std::string> out = lines(run.output());
    ASSERT_EQ(out.size(), 2u) << run.output();
    EXPECT_EQ(out[1], "{\"version\":1,\"event\":\"unmounted\",\"error\":0}");
    EXPECT_FALSE(marks_of(container).attribute);
    std::string checked;
    EXPECT_EQ(workertest::engine({"verify", container}, testsupport::password_request(kPassword),
                                 &checked),
              0)
        << checked;
}

// The worker is killed while files are being written; its filesystem process
// sees it go and stops. The compressed container opens at its last
// checkpoint and passes full verification.
TEST_F(WorkerMount, CompressedContainerSurvivesAKilledWorkerDuringWrites) {
    std::string container = dir_.file("box.xqm");
    ASSERT_NO_FATAL_FAILURE(workertest::create_container(container, 32, "ext4", true));
    std::string request = testsupport::password_request(kPassword);
    std::string mount_point = workertest::new_mount_point();
    {
        WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, true),
                      request);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        ASSERT_NO_FATAL_FAILURE(workertest::kill_worker_during_writes(run, mount_point, 400, 20));
    }
    std::string verified;
    EXPECT_EQ(workertest::engine({"verify-full", container}, request, &verified), 0) << verified;

    // Each finished write was committed to a checkpoint: the first file is
    // whole after the crash.
    std::string read_point = workertest::new_mount_point();
    WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, read_point, false),
                  request);
    ASSERT_TRUE(run.wait_mounted(read_point)) << run.output() << run.errors();
    EXPECT_EQ(read_text(read_point + "/f0"), std::string(64 * 1024, 'w'));
    EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", read_point}), 0);
    EXPECT_EQ(run.wait_exit(), 0) << run.errors();
}

// The disk under a compressed container fills up: the failed write stops every
// later change, yet the files already there still read, before and after space
// comes back, so that they can be copied out before the unmount.
TEST_F(WorkerMount, AFullHostDiskStopsChangesButNotReads) {
    const std::string disk = dir_.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount_disk{disk};
    // Made beside the small disk, which cannot hold the creation's scratch image.
    const std::string made = dir_.file("made.xqm");
    ASSERT_NO_FATAL_FAILURE(workertest::create_container(made, 64, "ext4", true));
    const std::string container = disk + "/box.xqm";
    ASSERT_TRUE(std::filesystem::copy_file(made, container));
    std::string request = testsupport::password_request(kPassword);

    // Data that does not compress, so that every write grows the container.
    std::mt19937_64 random(7);
    auto noise = [&random](size_t length) {
        std::string bytes(length, '\0');
        for (char &byte : bytes) {
            byte = static_cast<char>(random());
        }
        return bytes;
    };
    const std::string kept = noise(1 << 20);

    std::string mount_point = workertest::new_mount_point();
    WorkerRun run(dir_, "quorlin-ext4-worker", mount_arguments(container, mount_point, true),
                  request);
    ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
    ASSERT_TRUE(write_text(mount_point + "/kept.bin", kept));

    const std::string filler = disk + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(1 << 16, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    EXPECT_FALSE(write_text(mount_point + "/late.bin", noise(4 << 20)));

    struct stat status {};
    EXPECT_EQ(stat(mount_point.c_str(), &status), 0) << strerror(errno);
    // (Compared whole, printed as its size: the bytes are noise.)
    EXPECT_EQ(read_text(mount_point + "/kept.bin").size(), kept.size());
    EXPECT_TRUE(read_text(mount_point + "/kept.bin") == kept);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    EXPECT_TRUE(read_text(mount_point + "/kept.bin") == kept);
    EXPECT_NE(mkdir((mount_point + "/after").c_str(), 0700), 0);

    EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}), 0);
    EXPECT_EQ(run.wait_exit(), 1) << run.errors();
}

}  // namespace
