// Test accounts through useradd and userdel.
#include "testsupport/test_user.h"

#include "testsupport/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace testsupport
