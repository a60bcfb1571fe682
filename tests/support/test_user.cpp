// Test accounts through useradd and userdel.
#include "testsupport/test_user.h"

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// useradd or userdel, run again while another program holds the account
// files' lock (tests running in parallel make accounts too) or, for userdel,
// while a process of the account is still ending.
ProcessResult account_tool(const std::vector<std::string> &argv) {
    ProcessResult result;
    for (int attempt = 0; attempt < 100; ++attempt) {
        result = run_process(argv);
        if (result.exit_code == 0 || (result.err.find("lock") == std::string::npos &&
                                      result.err.find("used by process") == std::string::npos)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

}  // namespace

TestUser::TestUser(const std::string &name, const std::string &home) : name_(name), home_(home) {
    const auto made =
        account_tool({"/usr/sbin/useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", name});
    const passwd *entry = getpwnam(name.c_str());
    if (made.exit_code != 0 || entry == nullptr) {
        throw std::runtime_error("cannot make the account " + name + ": " + made.err);
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), uid_, gid_) != 0) {
        account_tool({"/usr/sbin/userdel", name_});
        throw std::runtime_error("cannot make the home folder " + home);
    }
}

TestUser::~TestUser() {
    account_tool({"/usr/sbin/userdel", name_});
}

void TestUser::makeFolder(const std::string &path, mode_t mode) const {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid_, gid_), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::vector<std::string> TestUser::commandAs(const std::vector<std::string> &command,
                                             bool ownSession) const {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
    if (ownSession) {
        argv.insert(argv.end(), {"/usr/bin/setsid", "--wait"});
    }
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

bool ran_as_made_account(std::vector<std::string> environment) {
    // Set in the account's run, which does the test itself.
    constexpr const char *kInside = "BV_TEST_IN_MADE_ACCOUNT";
    if (geteuid() != 0 || std::getenv(kInside) != nullptr) {
        return false;
    }
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(length, 0);
    if (test == nullptr || length <= 0) {
        return true;
    }
    const TempDir homes;
    EXPECT_EQ(chmod(homes.path().c_str(), 0711), 0);
    // Gone again before the next test of this process makes its own.
    const TestUser user("bvrun" + std::to_string(getpid()), homes.file("home"));
    // A runtime folder of the account's own: nothing is left in /tmp.
    user.makeFolder(user.home() + "/run", 0700);
    environment.insert(environment.end(),
                       {"HOME=" + user.home(), "XDG_RUNTIME_DIR=" + user.home() + "/run",
                        "BV_BIN_DIR=" + bin_dir(), std::string(kInside) + "=1"});
    ProcessOptions options;
    options.environment = std::move(environment);
    options.timeout = std::chrono::minutes(5);
    const ProcessResult run =
        run_process(user.commandAs({self, std::string("--gtest_filter=") + test->test_suite_name() +
                                              "." + test->name()}),
                    options);
    EXPECT_EQ(run.exit_code, 0) << "as " << user.uid() << ":\n" << run.out << run.err;
    return true;
}

}  // namespace testsupport
