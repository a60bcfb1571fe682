// The mount benchmark as an ordinary user runs it: a user made by the test runs
// bv-bench-mount's new files in an ext4 container beside fuse2fs and the other
// references. It finishes with fuse2fs's figure beside the container's; a
// failure names the target it happened on; and whatever ends it (its result,
// a failure, a signal part-way) its work folder goes with it and nothing it
// mounted stays mounted.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tool_account.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;

// The mount points under `folder` in this process's mount table.
std::vector<std::string> mountsUnder(const std::string &folder) {
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point.rfind(folder + "/", 0) == 0) {
            found.push_back(point);
        }
    }
    return found;
}

class UserMountBenchmark : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/fuse2fs", X_OK) != 0) {
            GTEST_SKIP() << "fuse2fs is missing";
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    // The benchmark's new files in an ext4 container and its references (or
    // the `workload` given), with its work folder in `folder`, run as the
    // account (the process the test starts is the benchmark's own).
    testsupport::ProcessResult bench(const std::string &folder,
                                     const std::function<void(int)> &started = nullptr,
                                     const std::vector<std::string> &workload = {
                                         "--only", "new files", "--fs", "ext4"}) const {
        testsupport::ProcessOptions options;
        options.timeout = 600s;
        options.started = started;
        std::vector<std::string> command = {
            account_.program("bv-bench-mount"), "--size", "16M", "--rounds", "1", "--dir", folder};
        command.insert(command.end(), workload.begin(), workload.end());
        return testsupport::run_process(account_.user().commandAs(command, false), options);
    }

    // The account's homes hold its mount root as well as its folders.
    void expectNothingLeft(const std::string &folder) const {
        EXPECT_EQ(testsupport::entry_names(folder), std::set<std::string>{});
        EXPECT_EQ(mountsUnder(account_.homes().path()), std::vector<std::string>{});
    }

    testsupport::ToolAccount account_{
        "bvbench" + std::to_string(getpid()),
        {"bv-bench-mount", "brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck",
         "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem", "quorlin-exfat-worker",
         "quorlin-exfat-worker-filesystem", "quorlin-exfat-check", "quorlin-mount-worker"}};
    const std::string containers_ = account_.containers();
};

TEST_F(UserMountBenchmark, RunsBesideFuse2fsAndLeavesNothing) {
    const auto run = bench(containers_);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("  ext4   container "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("| fuse2fs "), std::string::npos) << run.out;
    expectNothingLeft(containers_);
}

// The large files' short sample: an exFAT container read through its
// writable mount and through its read-only one (the disk-image road) beside
// gocryptfs and a plain file of the host, each after a remount, and the
// read-only mount set beside the writable one.
TEST_F(UserMountBenchmark, ReadsLargeFilesReadOnlyBesideWritableAndLeavesNothing) {
    if (access("/usr/bin/gocryptfs", X_OK) != 0) {
        GTEST_SKIP() << "gocryptfs is missing";
    }
    const auto run = bench(containers_, nullptr, {"--only", "large files", "--fs", "exfat"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const char *row :
         {"\nexfat container ", "\nexfat read-only ", "\ngocryptfs ", "\nplain file "}) {
        EXPECT_NE(run.out.find(row), std::string::npos) << row << run.out;
    }
    const size_t ratios = run.out.find("\nread-only over writable");
    ASSERT_NE(ratios, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nexfat read-only ", ratios), std::string::npos) << run.out;
    expectNothingLeft(containers_);
}

// A folder too small for the container: the creation fails, named.
TEST_F(UserMountBenchmark, AFailureNamesItsTargetAndLeavesNothing) {
    const std::string small = containers_ + "/small";
    account_.user().makeFolder(small, 0700);
    const std::string options = "size=64m,mode=0700,uid=" + std::to_string(account_.user().uid()) +
                                ",gid=" + std::to_string(account_.user().gid());
    if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        GTEST_SKIP() << "no small filesystem can be mounted here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    const auto run = bench(small);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("bv-bench-mount: brimvale ext4 container: ")) << run.err;
    EXPECT_EQ(testsupport::entry_names(small), std::set<std::string>{});
    EXPECT_EQ(mountsUnder(small), std::vector<std::string>{});
}

// Ended by SIGTERM, or by SIGINT as a terminal's Ctrl-C sends it, once fuse2fs
// is mounted in its work folder: it ends by the same signal.
TEST_F(UserMountBenchmark, ASignalPartWayLeavesNothing) {
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::atomic<int> benchmark{0};
        std::atomic<bool> done{false};
        std::thread ender([&] {
            while (!done) {
                const int pid = benchmark;
                for (const std::string &point : mountsUnder(containers_)) {
                    if (pid > 0 && point.ends_with("/native-ext4")) {
                        kill(pid, signal_number);
                        return;
                    }
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto run = bench(containers_, [&](int pid) { benchmark = pid; });
        done = true;
        ender.join();
        EXPECT_EQ(run.signal, signal_number) << run.out << run.err;
        expectNothingLeft(containers_);
    }
}

}  // namespace
