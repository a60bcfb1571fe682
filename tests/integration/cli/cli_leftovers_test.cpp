// Temporary outputs on a filesystem without unnamed files (NTFS through
// ntfs-3g on a loop device): a killed export or rekey leaves a temporary that
// names its operation, output and process, and the next run of the same
// operation on the same output removes it and publishes (superuser only); a
// killed creation's work folder goes the same way on any filesystem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "testsupport/loop_device.h"
#include "testsupport/temp_dir.h"

namespace {

using clitest::brimvale;

// Two tests kill a process of a running job on purpose and then run the same job again. In each,
// the main thread blocks in the tool while a second thread polls the output folder for a name with
// a known prefix, reads the process id that follows it and sends SIGKILL. The main thread sets a
// flag and joins the poller before it looks at what was found. Both then compare the full folder
// listing after the interrupted run and after the repeated one. The first test works on an NTFS
// volume that its fixture mounts, the second in an ordinary temporary folder.
const char kPassword[] = "correct horse battery";

// Names come in the iterator's unspecified order, which is enough here because the listings are
// compared with one-element vectors or searched by prefix.
std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The mount point is the fifth field of a mountinfo line: "36 35 7:0 / /tmp/t/ntfs rw" gives
// "/tmp/t/ntfs". The kernel writes a space in a path as \040, so a mount point containing one
// would not match. A table that cannot be opened counts as not mounted.
bool is_mounted(const std::string &mount_point) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == mount_point) {
            return true;
        }
    }
    return false;
}

// A quick-formatted NTFS volume on a loop device, mounted by ntfs-3g in the
// foreground as a private folder of root's; unmounted on every way out.
class NtfsFolder {
  public:
    // Empty when mounted, else why not.
    std::string mount(const testsupport::TempDir &dir) {
        const std::string image = dir.file("ntfs.img");
        // The comma expression creates the empty file before resize_file is called, which needs an
        // existing file. 256 << 20 is 268435456 bytes, or 256 MiB.
        std::filesystem::resize_file((std::ofstream(image), std::filesystem::path(image)),
                                     256ull << 20);
        if (testsupport::run_process({"/sbin/mkntfs", "-F", "-f", "-q", image}).exit_code != 0) {
            return "mkntfs failed";
        }
        std::string why;
        loop_ = testsupport::LoopDevice::attach(image, &why);
        if (loop_ == nullptr) {
            return why;
        }
        // Set only once the loop device is attached: an empty point_ tells the destructor that
        // there is nothing to unmount.
        point_ = dir.file("ntfs");
        std::filesystem::create_directory(point_);
        // With no_detach the driver stays the process that was spawned, so driver_ is the one to
        // signal and wait for.
        std::vector<std::string> arguments = {"/bin/ntfs-3g", "-o", "umask=077,no_detach",
                                              loop_->path(), point_};
        // These pointers refer into the strings of `arguments`, which must stay unchanged until
        // the spawn. The list ends with a null pointer, as posix_spawn requires.
        std::vector<char *> argv;
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
        char *envp[] = {path, nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn returns its error number and leaves the pid unspecified on failure, so
        // driver_ goes back to -1 there.
        const int spawned = posix_spawn(&driver_, argv[0], &quiet, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) {
            driver_ = -1;
            return "ntfs-3g could not start";
        }
        // Waits up to 400 × 50 ms, 20 seconds, for the mount to appear in the table; the check
        // after the loop also covers the last sleep.
        for (int i = 0; i < 400 && !is_mounted(point_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return is_mounted(point_) ? "" : "ntfs-3g did not mount the volume";
    }

    // The volume is unmounted before its driver is told to end, lazily if the plain unmount leaves
    // it mounted. loop_ is released after this body, once nothing mounted here should need the
    // device.
    ~NtfsFolder() {
        if (!point_.empty() && is_mounted(point_)) {
            testsupport::run_process({"/bin/umount", point_});
            if (is_mounted(point_)) {
                testsupport::run_process({"/bin/umount", "-l", point_});
            }
        }
        // The test for a positive pid matters: kill(-1, ...) would signal every process the
        // superuser can reach.
        if (driver_ > 0) {
            kill(driver_, SIGTERM);
            int status = 0;
            waitpid(driver_, &status, 0);
        }
    }

    const std::string &path() const { return point_; }

  private:
    std::unique_ptr<testsupport::LoopDevice> loop_;
    std::string point_;
    pid_t driver_ = -1;
};

class CliLeftovers : public testing::Test {
  protected:
    // A missing precondition of the machine skips the test, while a volume that fails to mount
    // after these checks fails it.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "mounting a loop device needs the superuser";
        }
        if (access("/bin/ntfs-3g", X_OK) != 0 || access("/sbin/mkntfs", X_OK) != 0) {
            GTEST_SKIP() << "ntfs-3g is not installed";
        }
        if (const std::string why = testsupport::loop_devices_unavailable(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
        const std::string why = ntfs_.mount(dir_);
        ASSERT_EQ(why, "");
    }

    // Declared before ntfs_ and so destroyed after it: the volume is unmounted before the folder
    // holding its image and mount point goes.
    testsupport::TempDir dir_;
    NtfsFolder ntfs_;
};

TEST_F(CliLeftovers, AKilledRunLeavesANamedTemporaryThatTheNextRunOfItsKindRemoves) {
    // The container lies outside the NTFS volume, so listings of the volume show only what export
    // and rekey leave there.
    const std::string container = dir_.file("c.xqm");
    const std::string secrets = std::string(R"({"newPassword":")") + kPassword +
                                R"(","confirmation":")" + kPassword + R"("})";
    auto created =
        brimvale({"create", container, "64", "ext4", "L", "--credentials-stdin"}, secrets);
    ASSERT_EQ(created.exit_code, 0) << created.out << created.err;

    struct Case {
        std::string output;  // in the NTFS folder
        std::vector<std::string> arguments;
        std::string input;
        // Ends with the dot before the process id, because the number is parsed from exactly this
        // offset.
        std::string expected_start;  // of the temporary's name
    };
    const std::string rekey = std::string(R"({"password":")") + kPassword +
                              R"(","newPassword":"other horse","confirmation":"other horse"})";
    const Case cases[] = {
        {"out.img",
         {"export", container, ntfs_.path() + "/out.img", "--password-stdin"},
         std::string(kPassword) + "\n",
         ".quorlin-export-out.img."},
        {"new.xqm",
         {"rekey", container, ntfs_.path() + "/new.xqm", "--credentials-stdin"},
         rekey,
         ".quorlin-rekey-new.xqm."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        // The engine writing the output is killed as soon as its temporary
        // appears; the temporary's name says which process that is.
        std::atomic<bool> done{false};
        // `seen` and `killed` need no lock, as the main thread reads them only after join().
        std::string seen;
        int killed = 0;
        std::thread killer([&] {
            while (!done.load()) {
                for (const std::string &name : entries(ntfs_.path())) {
                    if (name.rfind(c.expected_start, 0) == 0) {
                        seen = name;
                        // For ".quorlin-export-out.img.4321.partial" the prefix is 24 characters
                        // long, and atoi reads 4321 and stops at the next dot. Without digits it
                        // gives 0, which must not reach kill(): pid 0 means the test's own process
                        // group.
                        killed = std::atoi(name.c_str() + c.expected_start.size());
                        if (killed > 0) {
                            kill(killed, SIGKILL);
                        }
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        auto interrupted = brimvale(c.arguments, c.input);
        // Ends the poller when no temporary was ever seen. The join has to come before the first
        // ASSERT, which returns from the test: destroying a joinable thread terminates the
        // program.
        done.store(true);
        killer.join();
        ASSERT_GT(killed, 0) << "the run ended before its temporary was seen: " << interrupted.out;
        EXPECT_NE(interrupted.exit_code, 0) << interrupted.out;
        // ".partial" has 8 characters; a name that matched the prefix is longer, so the
        // subtraction cannot wrap.
        EXPECT_EQ(seen.substr(seen.size() - 8), ".partial") << seen;
        EXPECT_EQ(entries(ntfs_.path()), std::vector<std::string>{seen});

        auto again = brimvale(c.arguments, c.input);
        ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(entries(ntfs_.path()), std::vector<std::string>{c.output});
        // Empties the volume for the next case, whose listing must hold its own temporary alone.
        std::filesystem::remove(ntfs_.path() + "/" + c.output);
    }
}

// Creation formats its blank image in a work folder named like its temporary
// output, on every filesystem: a creation killed while it formats leaves the
// folder, and the next creation of the same output removes it.
TEST(CliLeftoversOfCreation, AKilledCreationLeavesAWorkFolderThatTheNextCreationRemoves) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    const std::string container = dir.file("c.xqm");
    const std::string secrets = std::string(R"({"newPassword":")") + kPassword +
                                R"(","confirmation":")" + kPassword + R"("})";
    const std::vector<std::string> arguments = {"create", container, "64",
                                                "ext4",   "L",       "--credentials-stdin"};
    // The leading dot keeps the finished "c.xqm" from matching.
    const std::string expected_start = ".quorlin-create-c.xqm.";
    std::atomic<bool> done{false};
    std::string seen;
    int killed = 0;
    std::thread killer([&] {
        while (!done.load()) {
            for (const std::string &name : entries(dir.path())) {
                if (name.rfind(expected_start, 0) == 0) {
                    seen = name;
                    killed = std::atoi(name.c_str() + expected_start.size());
                    if (killed > 0) {
                        kill(killed, SIGKILL);
                    }
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto interrupted = brimvale(arguments, secrets);
    done.store(true);
    killer.join();
    ASSERT_GT(killed, 0) << "the creation ended before its work folder was seen";
    EXPECT_NE(interrupted.exit_code, 0) << interrupted.out;
    // The folder is the sole entry, so no container was published under the final name.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{seen});

    auto again = brimvale(arguments, secrets);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"c.xqm"});
}

}  // namespace
