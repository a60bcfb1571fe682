// Power cuts replayed on exFAT and NTFS: a compressed container holding a
// fresh volume is mounted through the real filesystem process while every
// write and flush the container file receives is recorded; each state a power
// cut could leave must open, verify whole, pass the guest's own checker
// (fsck.exfat -n, ntfsfix -n) and, read through the guest's own Linux driver
// (exfat-fuse, ntfs-3g), hold every operation that had answered before the
// cut. Requests that change nothing must leave the container file alone.
#include "powercut_replay.h"

#include "../mount/exfat_image.h"
#include "../mount/ntfs_image.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "testsupport/kdf_cost.h"
#include "testsupport/loop_device.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

#ifdef BV_TEST_ONLY_OPTIONS

using mounttest::ScratchDir;
using powercut::put;
using powercut::Step;
using powercut::Tree;

const testsupport::LowKdfCost kLowCost;

// A read-only mount of a guest image by the guest's own Linux driver, run in
// the foreground as a child of the test; unmounted and reaped on every path.
class PeerMount {
  public:
    PeerMount(std::vector<std::string> arguments, const std::string &mount_point)
        : mount_point_(mount_point), pid_(mounttest::spawn_program(std::move(arguments), false)) {
        mounted_ = pid_ > 0 &&
                   mounttest::wait_for(
                       [&] {
                           return mounttest::is_mounted(mount_point_) ||
                                  waitpid(pid_, &status_, WNOHANG) == pid_;
                       },
                       std::chrono::milliseconds(20000)) &&
                   mounttest::is_mounted(mount_point_);
    }
    ~PeerMount() {
        if (mounttest::is_mounted(mount_point_) &&
            mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point_}) != 0) {
            mounttest::run_tool({"/bin/umount", "-l", mount_point_});
        }
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0) {
            if (!mounttest::wait_for([&] { return waitpid(pid_, &status_, WNOHANG) != 0; },
                                     std::chrono::milliseconds(10000))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
            }
        }
    }
    PeerMount(const PeerMount &) = delete;
    PeerMount &operator=(const PeerMount &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string mount_point_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool mounted_ = false;
};

// One guest filesystem: how its volume is made, its process, its checker
// and the read-only mount by its own Linux driver.
struct Guest {
    const char *name;
    const char *program;
    int megabytes;
    void (*make)(const std::string &image, int megabytes);
    // The checker's exit status on the image, its output in `output`.
    int (*checker)(const std::string &image, std::string *output);
    // The driver's command line for the image (or its block device).
    std::vector<std::string> (*peer)(const std::string &source, const std::string &mount_point);
    bool block_device;  // the driver mounts block devices only
};

void make_exfat(const std::string &image, int megabytes) {
    mounttest::make_exfat_image(image, megabytes);
}

std::vector<std::string> exfat_peer(const std::string &device, const std::string &mount_point) {
    // -d keeps it in the foreground (its debug output goes nowhere).
    return {"/usr/sbin/mount.exfat-fuse", "-d", "-o", "ro", device, mount_point};
}

std::vector<std::string> ntfs_peer(const std::string &image, const std::string &mount_point) {
    return {"/usr/bin/ntfs-3g", "-o", "ro,no_detach", image, mount_point};
}

void PrintTo(const Guest &guest, std::ostream *out) {
    *out << guest.name;
}

const Guest kGuests[] = {
    {"exfat", mounttest::kExfatProgram, 32, make_exfat, mounttest::check_exfat_image, exfat_peer,
     true},
    {"ntfs", ntfstest::kProgram, 32, ntfstest::make_image, ntfstest::check, ntfs_peer, false},
};

// The workload: every kind of change these volumes keep, on small, odd-sized
// and large files, with renames within and across folders and over a file.
std::vector<Step> workload() {
    std::vector<Step> own;
    own.push_back({"extend d/c",
                   [](const std::string &r) { return truncate((r + "/d/c").c_str(), 90000) == 0; },
                   [](Tree &t) { t["d/c"].resize(90000); },
                   {"d/c"}});
    own.push_back(
        {"rename b over d/a",
         [](const std::string &r) { return rename((r + "/b").c_str(), (r + "/d/a").c_str()) == 0; },
         [](Tree &t) {
             t["d/a"] = t["b"];
             t.erase("b");
         },
         {"b", "d/a"}});
    own.push_back({"unlink d/a",
                   [](const std::string &r) { return unlink((r + "/d/a").c_str()) == 0; },
                   [](Tree &t) { t.erase("d/a"); },
                   {"d/a"}});
    return powercut::workload(std::move(own));
}

class GuestPowerCut : public testing::TestWithParam<Guest> {
  protected:
    void SetUp() override {
        if (GetParam().block_device && !testsupport::loop_devices_unavailable().empty()) {
            GTEST_SKIP() << testsupport::loop_devices_unavailable();
        }
        ASSERT_EQ(xqm_use_builtin_system_key(), 0);
    }
    void TearDown() override { xqm_clear_system_key(); }

    // A fresh container "box.xqm" holding a new volume of the guest.
    std::string make_container() {
        const std::string image = dir_.file("guest.img");
        GetParam().make(image, GetParam().megabytes);
        const std::string container = dir_.file("box.xqm");
        powercut::make_container(image, container);
        return container;
    }

    // The checker, then the tree read through the guest's own driver.
    std::string check_guest(const powercut::Recorded &run, const std::string &guest,
                            const std::vector<bool> &required,
                            const std::set<std::string> &in_flight) {
        std::string output;
        if (GetParam().checker(guest, &output) != 0) {
            return std::string("the checker finds damage:\n") + output;
        }
        // The loop device outlives the mount on it.
        std::unique_ptr<testsupport::LoopDevice> loop;
        std::string source = guest;
        if (GetParam().block_device) {
            std::string why;
            loop = testsupport::LoopDevice::attach(guest, &why);
            if (loop == nullptr) {
                return "cannot attach a loop device: " + why;
            }
            source = loop->path();
        }
        const std::string peer_point = dir_.file("peer");
        std::filesystem::create_directory(peer_point);
        PeerMount peer(GetParam().peer(source, peer_point), peer_point);
        if (!peer.mounted()) {
            return "the guest's driver does not mount it";
        }
        return powercut::compare_trees(run, required, in_flight,
                                       powercut::tree_of(peer_point + "/w"));
    }

    ScratchDir dir_;
};

TEST_P(GuestPowerCut, EveryCutOfAWorkloadOpensVerifiesAndKeepsWhatAnswered) {
    const std::string container = make_container();
    ASSERT_FALSE(HasFailure());
    powercut::Recorded run;
    ASSERT_NO_FATAL_FAILURE(
        powercut::run_workload(dir_, container, GetParam().program, false, workload(), &run));
    ASSERT_EQ(run.answered.size(), run.steps.size());
    ASSERT_FALSE(run.records.empty());
    const bool full = powercut::full_sweep();
    const powercut::Outcome outcome =
        powercut::replay(dir_, run, full, 8,
                         [&](const std::string &guest, const std::vector<bool> &required,
                             const std::set<std::string> &in_flight) {
                             return check_guest(run, guest, required, in_flight);
                         });
    std::printf("replayed %zu states of %zu records%s\n", outcome.states, run.records.size(),
                full ? " (full sweep)" : "");
    for (const std::string &failure : outcome.failures) {
        ADD_FAILURE() << failure;
    }
}

// Requests that leave the volume as it is: none may send a write or flush to
// the device, nor write to the container file or flush it; a request with a
// new value reaches both, as a control.
TEST_P(GuestPowerCut, RequestsThatChangeNothingLeaveTheContainerAlone) {
    const std::string container = make_container();
    ASSERT_FALSE(HasFailure());
    powercut::RecordedMount recorded(dir_, container, GetParam().program, false);
    ASSERT_TRUE(recorded.mount().wait_mounted()) << recorded.mount().log();
    const std::string file = recorded.mount().mount_point() + "/f";
    ASSERT_TRUE(put(file, powercut::pattern(10000, 9, true), O_TRUNC));
    const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
    const timespec later[2] = {{1700000100, 0}, {1700000100, 0}};
    auto open_close = [&](int flags, bool sync) {
        const int fd = open(file.c_str(), flags | O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        char byte = 0;
        const bool done = (!sync || fsync(fd) == 0) && read(fd, &byte, 1) == 1;
        return close(fd) == 0 && done ? 0 : -1;
    };
    struct Case {
        const char *what;
        std::function<int()> prepare;  // null: nothing to set first
        std::function<int()> request;
        bool changes;  // a real change, as a control: it must reach the device
    };
    // Closed before the mount goes, also when a case fails.
    bv_unique_fd held;
    const Case cases[] = {
        {"close after a committed write through the descriptor",
         [&] {
             held.reset(open(file.c_str(), O_RDWR | O_CLOEXEC));
             return held && pwrite(held.get(), "x", 1, 5) == 1 ? 0 : -1;
         },
         [&] { return close(held.release()); }, false},
        {"close after a committed write", nullptr, [&] { return open_close(O_RDWR, false); },
         false},
        {"read and close", nullptr, [&] { return open_close(O_RDONLY, false); }, false},
        {"fsync with nothing pending", nullptr, [&] { return open_close(O_RDWR, true); }, false},
        {"chown to the owner", nullptr, [&] { return chown(file.c_str(), geteuid(), getegid()); },
         false},
        {"chmod to the mode shown", nullptr, [&] { return chmod(file.c_str(), 0600); }, false},
        {"utimens to the times", [&] { return utimensat(AT_FDCWD, file.c_str(), later, 0); },
         [&] { return utimensat(AT_FDCWD, file.c_str(), later, 0); }, false},
        {"utimens to new times", nullptr,
         [&] { return utimensat(AT_FDCWD, file.c_str(), when, 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) {
            ASSERT_EQ(c.prepare(), 0) << std::strerror(errno);
        }
        const uint64_t before = recorded.position();
        ASSERT_EQ(c.request(), 0) << std::strerror(errno);
        std::map<char, size_t> counts = recorded.count_since(before);
        if (c.changes) {
            EXPECT_GT(counts['W'], 0u) << "device writes";
            EXPECT_GT(counts['w'], 0u) << "container writes";
            continue;
        }
        EXPECT_EQ(counts['W'], 0u) << "device writes";
        EXPECT_EQ(counts['F'], 0u) << "device flushes";
        EXPECT_EQ(counts['w'], 0u) << "container writes";
        EXPECT_EQ(counts['f'], 0u) << "container flushes";
    }
    ASSERT_EQ(recorded.mount().unmount(), 0);
    EXPECT_EQ(recorded.mount().wait_worker_exit(std::chrono::seconds(30)), 0);
}

// A write(2) of 1 MiB is one modifying operation: a single commit makes all
// of it durable before it answers, whatever pieces the kernel hands it over
// in (each piece would otherwise be a commit of its own, two flushes of the
// container file each).
TEST_P(GuestPowerCut, AOneMebibyteWriteIsCommittedOnce) {
    const std::string container = make_container();
    ASSERT_FALSE(HasFailure());
    powercut::RecordedMount recorded(dir_, container, GetParam().program, false);
    ASSERT_TRUE(recorded.mount().wait_mounted()) << recorded.mount().log();
    constexpr size_t kSize = 1 << 20;
    // Whole pages, as a program's large buffers are: the kernel takes a
    // request's data in pages.
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char *>(std::aligned_alloc(4096, kSize)), &std::free);
    ASSERT_NE(buffer, nullptr);
    const std::string data = powercut::pattern(kSize, 11, false);
    std::memcpy(buffer.get(), data.data(), kSize);
    const std::string file = recorded.mount().mount_point() + "/large";
    {
        bv_unique_fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd) << std::strerror(errno);
        const uint64_t before = recorded.position();
        ASSERT_EQ(write(fd.get(), buffer.get(), kSize), static_cast<ssize_t>(kSize))
            << std::strerror(errno);
        std::map<char, size_t> counts = recorded.count_since(before);
        EXPECT_EQ(counts['F'], 1u) << "commits (device flushes) of the write";
        EXPECT_LE(counts['f'], 4u) << "flushes of the container file";
    }
    EXPECT_EQ(powercut::read_bytes(file), powercut::Bytes(data.begin(), data.end()));
    ASSERT_EQ(recorded.mount().unmount(), 0);
    EXPECT_EQ(recorded.mount().wait_worker_exit(std::chrono::seconds(30)), 0);
}

INSTANTIATE_TEST_SUITE_P(Guests, GuestPowerCut, testing::ValuesIn(kGuests),
                         [](const testing::TestParamInfo<Guest> &guest) {
                             return std::string(guest.param.name);
                         });

#else

TEST(GuestPowerCut, NeedsTheTestOnlyHooks) {
    GTEST_SKIP() << "built without BV_TEST_ONLY_OPTIONS";
}

#endif

}  // namespace
