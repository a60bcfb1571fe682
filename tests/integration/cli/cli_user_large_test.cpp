// The whole-container checks of a large, mostly empty container as an ordinary
// user meets them: a user made by the test converts a 1 TiB ext4 image holding
// a few files into a container, fully verifies it and makes a repaired copy
// through brimvale. Both read what the container stores, not its size: walking
// every chunk of 1 TiB takes many times the time-out of each run here. The
// repaired copy checks clean with e2fsck and holds the files, and a damaged
// stored chunk still fails the full verification. The containers live on an
// ext4 filesystem in a sparse file on a loop device, which has the room that
// repair reserves.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "stored_layout.h"
#include "testsupport/loop_device.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using clitest::storedChunk;

const char *const kPassword = "large test password";
constexpr uint64_t kImageBytes = uint64_t{1} << 40;  // 1 TiB
// Room for the container, repair's work image of the full size and the copies.
constexpr uint64_t kDiskBytes = uint64_t{3} << 39;  // 1.5 TiB, sparse
// Each run's time-out: reading what the container stores takes seconds here,
// making and checking the zeros of every chunk of 1 TiB many minutes (about 9
// for a full verification in a release build).
constexpr std::chrono::seconds kRunTimeOut{300};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes the process and every child it has reaped have read (/proc/PID/io).
uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return 0;
}

class UserLargeContainer : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *tool : {"/sbin/mkfs.ext4", "/sbin/e2fsck", "/sbin/debugfs"}) {
            if (access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is missing";
            }
        }
        const std::string loops = testsupport::loop_devices_unavailable();
        if (!loops.empty()) {
            GTEST_SKIP() << loops;
        }
        if (!testsupport::kernel_mounts("ext4")) {
            GTEST_SKIP() << "the kernel mounts no ext4";
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
        // The disk: no journal, and no inode tables zeroed now or later, so
        // that it costs its metadata on the host and nothing more.
        const std::string backing = account_.homes().file("disk.img");
        {
            bv_unique_fd fd(open(backing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd);
            if (ftruncate(fd.get(), static_cast<off_t>(kDiskBytes)) != 0) {
                GTEST_SKIP() << "the test's folder holds no 1.5 TiB sparse file";
            }
        }
        const std::string owner = "root_owner=" + std::to_string(account_.user().uid()) + ":" +
                                  std::to_string(account_.user().gid());
        std::string made;
        ASSERT_EQ(mounttest::run_tool(
                      {"/sbin/mkfs.ext4", "-q", "-F", "-m", "0", "-O", "^has_journal", "-E",
                       "lazy_itable_init=1,lazy_journal_init=1,nodiscard," + owner, backing},
                      &made),
                  0)
            << made;
        std::string why;
        disk_ = testsupport::LoopDevice::attach(backing, &why);
        if (disk_ == nullptr) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(mount(disk_->path().c_str(), containers_.c_str(), "ext4", MS_NOSUID | MS_NODEV,
                        "noinit_itable"),
                  0)
            << std::strerror(errno);
        mounted_ = true;
        ASSERT_EQ(chmod(containers_.c_str(), 0700), 0);
    }

    void TearDown() override {
        if (timedOut_) {
            endAccountProcesses();
        }
        if (mounted_) {
            EXPECT_EQ(umount2(containers_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }

    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") {
        testsupport::ProcessResult run = account_.run(command, input, kRunTimeOut);
        timedOut_ = timedOut_ || run.timed_out;
        return run;
    }

    // A run that timed out leaves the programs it started running (only the
    // first is killed): whatever the account still runs ends here.
    void endAccountProcesses() const {
        const std::string uid = std::to_string(account_.user().uid());
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream status(entry.path() / "status");
            for (std::string line; std::getline(status, line);) {
                std::istringstream fields(line);
                std::string key, real;
                if (fields >> key >> real && key == "Uid:" && real == uid) {
                    kill(std::stoi(entry.path().filename()), SIGKILL);
                }
            }
        }
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        const std::string &input = std::string(kPassword) + "\n") {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments, input);
    }

    testsupport::ToolAccount account_{"bvlarge" + std::to_string(getpid()),
                                      {"brimvale", "quorlin-engine", "quorlin-e2fsck"}};
    const std::string containers_ = account_.containers();
    std::unique_ptr<testsupport::LoopDevice> disk_;
    bool mounted_ = false;
    bool timedOut_ = false;
};

TEST_F(UserLargeContainer, FullVerificationAndRepairReadWhatTheContainerStores) {
    // The account's 1 TiB ext4 image with a few files (written by the
    // filesystem's own tools: writes through a mount cost more the larger the
    // volume), which it converts into a container.
    const std::string source = account_.homes().file("source");
    ASSERT_EQ(mkdir(source.c_str(), 0700), 0);
    {
        std::ofstream data(source + "/data.bin", std::ios::binary);
        std::mt19937_64 random(60);
        for (int i = 0; i < 3000000 / 8; ++i) {
            const uint64_t word = random();
            data.write(reinterpret_cast<const char *>(&word), sizeof word);
        }
        std::ofstream(source + "/kept.txt") << "kept\n";
    }
    const std::string plain = containers_ + "/plain.img";
    {
        bv_unique_fd fd(open(plain.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(kImageBytes)), 0);
        ASSERT_EQ(fchown(fd.get(), account_.user().uid(), account_.user().gid()), 0);
    }
    std::string made;
    ASSERT_EQ(mounttest::run_tool({"/sbin/mkfs.ext4", "-q", "-F", "-E",
                                   "lazy_itable_init=1,lazy_journal_init=1,nodiscard", plain},
                                  &made),
              0)
        << made;
    const std::string commands = account_.homes().file("debugfs.commands");
    std::ofstream(commands) << "mkdir dir\nwrite " << source << "/data.bin dir/data.bin\nwrite "
                            << source << "/kept.txt dir/kept.txt\n";
    ASSERT_EQ(mounttest::run_tool({"/sbin/debugfs", "-w", "-f", commands, plain}, &made), 0)
        << made;
    const std::string container = containers_ + "/large.xqm";
    const auto converted = brimvale({"convert", plain, container, "--credentials-stdin"},
                                    std::string(R"({"password":"","newPassword":")") + kPassword +
                                        R"(","confirmation":")" + kPassword + R"("})");
    ASSERT_FALSE(converted.timed_out) << "convert of 1 TiB did not finish";
    ASSERT_EQ(converted.exit_code, 0) << converted.err;
    ASSERT_EQ(unlink(plain.c_str()), 0);

    // What a full verification reads is the container's stored data.
    const uint64_t before = bytesRead();
    const auto verified = brimvale({"verify-full", container, "--password-stdin"});
    const uint64_t read = bytesRead() - before;
    ASSERT_FALSE(verified.timed_out) << "verify-full of 1 TiB did not finish";
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_TRUE(verified.out.ends_with("\nFull verification passed.\n")) << verified.out;
    EXPECT_LT(read, uint64_t{128} << 20) << "bytes read by verify-full";

    const std::string repaired = containers_ + "/repaired.xqm";
    const auto repair = brimvale({"repair", container, repaired, "--password-stdin"});
    ASSERT_FALSE(repair.timed_out) << "repair of 1 TiB did not finish";
    ASSERT_EQ(repair.exit_code, 0) << repair.err;

    // The repaired copy's image is clean to e2fsck and holds the files.
    const std::string image = containers_ + "/repaired.img";
    const auto exported = brimvale({"export", repaired, image, "--password-stdin"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    std::string checked;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &checked), 0) << checked;
    const std::string dumped = account_.homes().file("dumped");
    ASSERT_EQ(mkdir(dumped.c_str(), 0700), 0);
    for (const char *name : {"data.bin", "kept.txt"}) {
        std::string out;
        EXPECT_EQ(mounttest::run_tool(
                      {"/sbin/debugfs", "-R",
                       std::string("dump /dir/") + name + " " + dumped + "/" + name, image},
                      &out),
                  0)
            << out;
    }
    for (const char *name : {"data.bin", "kept.txt"}) {
        EXPECT_EQ(readFile(dumped + "/" + name), readFile(source + "/" + name)) << name;
    }

    // A damaged chunk of the file's data fails the full verification.
    std::string mapped;
    ASSERT_EQ(
        mounttest::run_tool({"/sbin/debugfs", "-R", "bmap /dir/data.bin 0", image}, &mapped, true),
        0)
        << mapped;
    const uint64_t block = std::stoull(mapped);
    const uint64_t stored = storedChunk(container, block * 4096);
    ASSERT_NE(stored, 0u) << "block " << block;
    {
        bv_unique_fd fd(open(container.c_str(), O_RDWR | O_CLOEXEC));
        uint8_t byte = 0;
        ASSERT_EQ(xqm_pread_all(fd.get(), &byte, 1, stored + 100), 0);
        byte ^= 0x10;
        ASSERT_EQ(xqm_pwrite_all(fd.get(), &byte, 1, stored + 100), 0);
    }
    const auto damaged = brimvale({"verify-full", container, "--password-stdin"});
    ASSERT_FALSE(damaged.timed_out);
    EXPECT_EQ(damaged.exit_code, 1) << damaged.out << damaged.err;
    EXPECT_EQ(damaged.out.find("Full verification passed."), std::string::npos) << damaged.out;
}

}  // namespace
