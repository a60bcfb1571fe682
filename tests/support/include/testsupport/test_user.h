// An account made for one test (superuser only), with its home folder, so that
// what an ordinary user does is done as one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The account is made with its home folder (mode 0700, its own) and goes when
// the object does; the folder goes with the test's temporary directory.
class TestUser {
  public:
    // Throws when the account or its folder cannot be made.
    TestUser(const std::string &name, const std::string &home);
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string &home() const { return home_; }

    // A folder owned by this account; fails the test on error.
    void makeFolder(const std::string &path, mode_t mode) const;

    // The command line that runs `command` as this account (its user and
    // group, no other groups); with `ownSession`, in a session of its own,
    // without a controlling terminal.
    std::vector<std::string> commandAs(const std::vector<std::string> &command,
                                       bool ownSession = true) const;

  private:
    std::string name_;
    std::string home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// For a test that drives this program's own widgets as an ordinary user
// would. Run by the superuser, the test runs again in a new run of this
// program as an account made for it (its home folder as HOME, a runtime
// folder of its own, the built programs as before), whose failures are
// reported here; true once that run has ended. False inside that run and for
// any other user: the caller then goes on with the test itself.
// `environment` is the rest of that run's environment.
bool ran_as_made_account(std::vector<std::string> environment);

}  // namespace testsupport
