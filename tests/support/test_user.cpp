// Test accounts through useradd and userdel.
#include "testsupport/test_user.h"

#include "testsupport/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

TestUser::TestUser(const std::string &name, const std::string &home) : name_(name), home_(home) {
    const auto made =
        run_process({"/usr/sbin/useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin", name});
    const passwd *entry = getpwnam(name.c_str());
    if (made.exit_code != 0 || entry == nullptr) {
        throw std::runtime_error("cannot make the account " + name + ": " + made.err);
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), uid_, gid_) != 0) {
        run_process({"/usr/sbin/userdel", name_});
        throw std::runtime_error("cannot make the home folder " + home);
    }
}

TestUser::~TestUser() {
    run_process({"/usr/sbin/userdel", name_});
}

void TestUser::makeFolder(const std::string &path, mode_t mode) const {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid_, gid_), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

}  // namespace testsupport
