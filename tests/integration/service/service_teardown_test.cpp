// Unmounting while copies of the volume live on in other mount namespaces: a
// user made by the test mounts its containers through brimvale and the
// service it starts; a process started after the mount holds a private mount
// namespace (as sandboxes and test tools make them), and with it a copy of
// every mount there was. The volume's process serves until the last copy is
// gone, so the unmount must end it itself: each kind of session ends clean,
// its processes exit and the container is free for the next operation.
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "quorlin/json.h"
#include "quorlin/mount_messages.h"
#include "testsupport/credential_request.h"
#include "testsupport/leftover_service.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "teardown test password";
const char *const kText = "written before the unmount\n";

// A child of the test, killed and reaped when the object goes, however the
// test ends.
class Child {
  public:
    // Runs `body` (async-signal-safe calls only) in the child, which then
    // exits.
    template <class Body>
    explicit Child(Body body) {
        pid_ = fork();
        if (pid_ == 0) {
            body();
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    std::string proc(const std::string &name) const {
        return "/proc/" + std::to_string(pid_) + "/" + name;
    }

  private:
    pid_t pid_ = -1;
};

// `unshare -m --propagation private sleep 600`, as sandboxes and test tools
// run it: a private mount namespace made after the mount, holding a copy of
// every mount there was.
Child namespaceCopy() {
    return Child([] {
        execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sleep", "600",
              static_cast<char *>(nullptr));
    });
}

// Whether the child has a mount namespace of its own with a copy of the
// mount at `point`.
bool holdsCopy(const Child &child, const std::string &point) {
    return mounttest::wait_for(
        [&] {
            std::error_code error;
            if (std::filesystem::read_symlink(child.proc("ns/mnt"), error) ==
                std::filesystem::read_symlink("/proc/self/ns/mnt")) {
                return false;
            }
            std::ifstream table(child.proc("mountinfo"));
            for (std::string line; std::getline(table, line);) {
                std::istringstream fields(line);
                std::string id, parent, numbers, root, mounted;
                fields >> id >> parent >> numbers >> root >> mounted;
                if (mounted == point) {
                    return true;
                }
            }
            return false;
        },
        10s);
}

struct Kind {
    const char *name;
    const char *filesystem;  // as the engine's "create" names it
    int megabytes;
    bool writable;
    // The checker of the exported image, its path last.
    std::vector<std::string> checker;
};

void PrintTo(const Kind &kind, std::ostream *out) {
    *out << kind.name;
}

class UnmountWithCopies : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        if (std::filesystem::exists("/run/user/" + std::to_string(user_.uid()))) {
            GTEST_SKIP() << "the account has a login runtime directory here";
        }
        for (const std::string &tool : {std::string("/usr/bin/unshare"), GetParam().checker[0]}) {
            if (access(tool.c_str(), X_OK) != 0) {
                GTEST_SKIP() << tool << " is missing";
            }
        }
        // The account reaches its home and the programs, nothing else.
        ASSERT_EQ(chmod(homes_.path().c_str(), 0711), 0);
        ASSERT_EQ(chmod(std::filesystem::path(bundle_.programs()).parent_path().c_str(), 0711), 0);
        ASSERT_NO_FATAL_FAILURE(user_.makeFolder(containers_, 0700));
    }

    void TearDown() override {
        testsupport::detach_mounts_under(homes_.path());
        testsupport::killLeftoverService(runtime(), bundle_.service());
    }

    std::string runtime() const { return user_.home() + "/.local/share/Quorlin/run"; }

    // A program run as the account, in a session of its own.
    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        testsupport::ProcessOptions options;
        options.input = input;
        options.timeout = 120s;
        return testsupport::run_process(user_.commandAs(command), options);
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        bool password = false) const {
        arguments.insert(arguments.begin(), bundle_.programs() + "/brimvale");
        return asUser(arguments, password ? std::string(kPassword) + "\n" : "");
    }

    // The account's new container of the kind, made by the engine.
    std::string created() {
        const Kind &kind = GetParam();
        const std::string path = containers_ + "/" + kind.name + ".xqm";
        const auto made = asUser({bundle_.programs() + "/quorlin-engine", "create", path,
                                  std::to_string(kind.megabytes << 20), kind.filesystem, "COPIES"},
                                 testsupport::rekey_request("", kPassword, 9));
        EXPECT_EQ(made.exit_code, 0) << testsupport::last_line(made.out) << made.err;
        return path;
    }

    // Mounts as the account: the one session.
    quorlin::Json mounted(const std::string &container, bool writable) {
        std::vector<std::string> arguments{"mount", container, "--password-stdin", "--json"};
        if (writable) {
            arguments.push_back("--experimental-write");
        }
        const auto done = brimvale(arguments, true);
        EXPECT_EQ(done.exit_code, 0) << done.err;
        if (done.exit_code != 0) {
            return quorlin::Json::object();
        }
        return quorlin::json::parse(done.out).at(0);
    }

    quorlin::Json sessions() const {
        const auto listed = brimvale({"sessions", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    }

    testsupport::TempDir homes_;
    // FUSE as Debian's udev offers it to every user.
    testsupport::OpenFuseDevice fuse_;
    testsupport::ServiceBundle bundle_{
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-mkntfs", "quorlin-ntfsfix",
         "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem", "quorlin-exfat-worker",
         "quorlin-exfat-worker-filesystem", "quorlin-ntfs-worker", "quorlin-ntfs-worker-filesystem",
         "quorlin-mount-worker", "quorlin-fat-filesystem"}};
    testsupport::TestUser user_{"bvcopy" + std::to_string(getpid()), homes_.file("copies")};
    std::string containers_ = user_.home() + "/containers";
};

// Mounted, written where the kind writes, copied into another namespace and
// unmounted: the unmount ends the session, the volume's processes exit, and
// the container exports to a clean image that holds what was written.
TEST_P(UnmountWithCopies, EndsTheSessionAndFreesTheContainer) {
    const Kind &kind = GetParam();
    const std::string container = created();
    ASSERT_FALSE(HasFailure());
    const quorlin::Json session = mounted(container, kind.writable);
    ASSERT_TRUE(session.contains("guestPath")) << session.dump();
    const std::string guest = session["guestPath"].get<std::string>();
    const std::string id = session["id"].get<std::string>();
    if (kind.writable) {
        const auto wrote =
            asUser({"/bin/sh", "-c", "printf %s \"$2\" > \"$1/kept.txt\"", "sh", guest, kText});
        ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    }

    const Child copy = namespaceCopy();
    ASSERT_TRUE(holdsCopy(copy, guest));

    // The account's own volume still in use is a real reason to stay: the
    // unmount is refused and the session goes on.
    {
        const uid_t uid = user_.uid();
        const gid_t gid = user_.gid();
        const Child user([&] {
            if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                setresuid(uid, uid, uid) == 0 && chdir(guest.c_str()) == 0) {
                pause();
            }
        });
        ASSERT_TRUE(mounttest::wait_for(
            [&] {
                std::error_code error;
                return std::filesystem::read_symlink(user.proc("cwd"), error) == guest;
            },
            10s));
        const auto refused = brimvale({"unmount", id});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, std::string(quorlin::MountText::volumeInUse) + "\n");
        EXPECT_TRUE(mounttest::is_mounted(guest));
        const quorlin::Json listed = sessions();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["phase"], "mounted");
    }

    const auto done = brimvale({"unmount", id});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "Unmounted.\n");
    EXPECT_TRUE(sessions().empty());
    EXPECT_FALSE(std::filesystem::exists(runtime() + "/" + id));
    EXPECT_FALSE(mounttest::is_mounted(guest));
    EXPECT_FALSE(std::filesystem::exists(guest));
    // The worker has exited, and with it the filesystem process it started.
    EXPECT_TRUE(testsupport::waitForExit(session["workerPID"].get<pid_t>(),
                                         session["workerStart"].get<std::uint64_t>(), 10s));
    if (session["info"].contains("filesystemPID")) {
        EXPECT_TRUE(
            testsupport::waitForExit(session["info"]["filesystemPID"].get<pid_t>(),
                                     session["info"]["filesystemStart"].get<std::uint64_t>(), 10s));
    }

    // The container is free: it exports, and the image is clean and holds
    // what was written.
    const std::string image = containers_ + "/exported.img";
    const auto exported = brimvale({"export", container, image, "--password-stdin"}, true);
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    std::vector<std::string> checker = kind.checker;
    checker.push_back(image);
    std::string checked;
    EXPECT_EQ(mounttest::run_tool(checker, &checked), 0) << checked;
    if (kind.writable) {
        const quorlin::Json again = mounted(container, false);
        ASSERT_TRUE(again.contains("guestPath")) << again.dump();
        const auto read = asUser({"/bin/cat", again["guestPath"].get<std::string>() + "/kept.txt"});
        EXPECT_EQ(read.out, kText) << read.err;
        const auto unmounted = brimvale({"unmount", again["id"].get<std::string>()});
        EXPECT_EQ(unmounted.exit_code, 0) << unmounted.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnmountWithCopies,
    ::testing::Values(Kind{"Ext4", "ext4", 16, true, {"/sbin/e2fsck", "-fn"}},
                      Kind{"Exfat", "exfat", 16, true, {"/sbin/fsck.exfat", "-n"}},
                      Kind{"Ntfs", "ntfs", 32, true, {"/bin/ntfsfix", "-n"}},
                      Kind{"FatImage", "fat32", 40, false, {"/sbin/fsck.fat", "-n"}}),
    [](const ::testing::TestParamInfo<Kind> &kind) { return std::string(kind.param.name); });

}  // namespace
