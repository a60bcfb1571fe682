// An ordinary account made by a test, which runs the built brimvale and the
// mount service that brimvale starts for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quorlin/json.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace testsupport {

// The account's home lies under a folder of the test's own, beside a copy of
// `programs` (built program names, as ServiceBundle takes them); FUSE is open
// to it as Debian's udev opens it. Whatever it left mounted under its home,
// and its mount service, go with the object.
class ToolAccount {
  public:
    ToolAccount(const std::string &name, const std::vector<std::string> &programs);
    ~ToolAccount();
    ToolAccount(const ToolAccount &) = delete;
    ToolAccount &operator=(const ToolAccount &) = delete;

    // Gives the account a way to its home and the programs and nothing else,
    // and makes its private folder for containers. Empty when the account can
    // work here, else why not (for a skip); fails the test on other errors.
    std::string prepare();

    const TestUser &user() const { return user_; }
    const TempDir &homes() const { return homes_; }
    const std::string &containers() const { return containers_; }
    std::string program(const std::string &name) const { return bundle_.programs() + "/" + name; }

    // `command` run as the account in a session of its own.
    ProcessResult run(const std::vector<std::string> &command, const std::string &input,
                      std::chrono::milliseconds timeout) const;

    // `brimvale mount CONTAINER --password-stdin --json EXTRA...` run as the
    // account with `password`: the container's session (beside any others the
    // account has mounted), or an empty object once the test is told why the
    // mount failed.
    quorlin::Json mount(const std::string &container, const std::string &password,
                        const std::vector<std::string> &extra,
                        std::chrono::milliseconds timeout) const;

  private:
    TempDir homes_;
    OpenFuseDevice fuse_;
    ServiceBundle bundle_;
    TestUser user_;
    std::string containers_;
};

}  // namespace testsupport
