// The per-user temporary directory of an ordinary user, as brimvale meets it
// when it starts the mount service on demand: another user cannot keep the
// service from starting by taking a name in /tmp first, and a folder the
// service would refuse is named, with what is wrong with it, before anything
// is started. The tests make their users (superuser only) and run brimvale
// as one of them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "testsupport/leftover_service.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/root_only.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace {

using testsupport::TestUser;

class RuntimeFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // The accounts reach their homes and the programs, and nothing else
        // of the test's folders.
        ASSERT_EQ(chmod(homes_.path().c_str(), 0711), 0);
        ASSERT_EQ(chmod(std::filesystem::path(bundle_.programs()).parent_path().c_str(), 0711), 0);
        if (std::filesystem::exists("/run/user/" + std::to_string(owner_.uid()))) {
            GTEST_SKIP() << "the account has a login runtime directory here";
        }
    }

    void TearDown() override { testsupport::killLeftoverService(runtime(), bundle_.service()); }

    // A program of the bundle as the owner account, in a session of its own.
    testsupport::ProcessResult runAsOwner(const std::string &program,
                                          const std::vector<std::string> &arguments) const {
        std::vector<std::string> command{bundle_.programs() + "/" + program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testsupport::run_process(owner_.commandAs(command));
    }
    testsupport::ProcessResult brimvaleAsOwner(const std::vector<std::string> &arguments) const {
        return runAsOwner("brimvale", arguments);
    }

    std::string runtime() const { return owner_.home() + "/.local/share/Quorlin/run"; }
    std::string cache() const { return owner_.home() + "/.cache"; }

    testsupport::TempDir homes_;
    testsupport::ServiceBundle bundle_{{"brimvale"}};
    const std::string prefix_ = "bvrt" + std::to_string(getpid());
    TestUser owner_{prefix_ + "o", homes_.file("owner")};
    TestUser other_{prefix_ + "x", homes_.file("other")};
};

TEST_F(RuntimeFolder, AnotherUsersFolderInTmpDoesNotKeepTheServiceFromStarting) {
    // The name an earlier build used, taken first by the other account.
    const std::string taken = "/tmp/brimvale-" + std::to_string(owner_.uid());
    std::filesystem::remove_all(taken);
    ASSERT_NO_FATAL_FAILURE(other_.makeFolder(taken, 0700));
    struct Removed {
        std::string path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{taken};

    const auto listed = brimvaleAsOwner({"sessions"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "No mounted containers.\n");
    EXPECT_EQ(listed.err, "");

    // The service's temporary directory is the owner's own private folder.
    struct stat folder {};
    ASSERT_EQ(lstat((cache() + "/brimvale-run").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_uid, owner_.uid());
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    const auto stopped = brimvaleAsOwner({"stop-service"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

TEST_F(RuntimeFolder, AFolderTheServiceWouldRefuseIsNamedBeforeAnyStart) {
    const std::string run = cache() + "/brimvale-run";
    const std::string owner = std::to_string(owner_.uid());
    const std::string other = std::to_string(other_.uid());
    const std::string replace =
        " Remove it so that a private folder of your own can take its place.";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string problem;
    };
    const std::vector<Case> cases{
        {"a runtime folder others may read",
         [&] {
             owner_.makeFolder(cache(), 0700);
             owner_.makeFolder(run, 0755);
         },
         "The folder " + run + " has mode 0755. Set its mode to 0700."},
        {"a runtime folder of the other account",
         [&] {
             owner_.makeFolder(cache(), 0700);
             other_.makeFolder(run, 0700);
         },
         "The folder " + run + " belongs to user " + other + ", not to user " + owner +
             ". Remove it or make it yours with mode 0700."},
        {"a cache folder others may change", [&] { owner_.makeFolder(cache(), 0777); },
         "The folder " + cache() + " can be changed by other users (owner " + owner +
             ", mode 0777). Make it yours and writable only by you."},
        {"a link in its place",
         [&] {
             owner_.makeFolder(cache(), 0700);
             owner_.makeFolder(cache() + "/elsewhere", 0700);
             ASSERT_EQ(symlink((cache() + "/elsewhere").c_str(), run.c_str()), 0);
             ASSERT_EQ(lchown(run.c_str(), owner_.uid(), owner_.gid()), 0);
         },
         "The folder " + run + " is a symbolic link." + replace},
        {"a file in its place",
         [&] {
             owner_.makeFolder(cache(), 0700);
             { std::ofstream(run) << "not a folder\n"; }
             ASSERT_EQ(chown(run.c_str(), owner_.uid(), owner_.gid()), 0);
         },
         run + " is not a folder." + replace},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cache());
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        const auto refused = brimvaleAsOwner({"sessions", "--json"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "The mount service could not start. " + c.problem + "\n");
        clitest::expectFailureDocument(refused, "service");
        // Refused before the service ran: it would have made its pid file.
        EXPECT_FALSE(std::filesystem::exists(runtime() + "/service.pid"));

        // The service itself, run in the foreground, names the same folder.
        const auto service = runAsOwner("quorlin-service", {"--foreground", runtime()});
        EXPECT_EQ(service.exit_code, 1);
        EXPECT_EQ(service.err, "Cannot prepare the private mount directory. " + c.problem + "\n");
    }
}

TEST_F(RuntimeFolder, AHomeFolderTooLongForTheSocketsIsNamed) {
    // 67 bytes at most for "<home>/.cache/brimvale-run/": the short socket
    // names made in it must fit a socket address.
    const std::string home = homes_.file(std::string(60, 'h'));
    TestUser far(prefix_ + "l", home);
    const auto refused =
        testsupport::run_process(far.commandAs({bundle_.programs() + "/brimvale", "sessions"}));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "The mount service could not start. The runtime folder " + home +
                               "/.cache/brimvale-run is too long for the mount service's "
                               "sockets (at most 67 bytes with a final slash). Use an account "
                               "with a shorter home folder path.\n");
    EXPECT_FALSE(std::filesystem::exists(home + "/.cache"));
    testsupport::killLeftoverService(home + "/.local/share/Quorlin/run", bundle_.service());
}

}  // namespace
