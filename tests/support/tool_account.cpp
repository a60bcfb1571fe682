/*
 * Runs commands as a separate user whose home lies under homes_, and turns the JSON answer of a
 * mount into one session object. prepare() comes first: it opens the parent folders to that user,
 * creates the containers folder, and returns a reason instead when the account cannot be used
 * here. mount() builds a command line and sends it through run(), which wraps it for the user.
 * Destruction detaches the mounts and then ends the leftover service.
 */
#include "testsupport/tool_account.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/leftover_service.h"

namespace testsupport {

// user_ needs homes_, and containers_ needs user_, so the class has to declare them in that order.
ToolAccount::ToolAccount(const std::string &name, const std::vector<std::string> &programs)
    : bundle_(programs),
      user_(name, homes_.file(name)),
      containers_(user_.home() + "/containers") {}

ToolAccount::~ToolAccount() {
    // This body runs before the members are destroyed, so their paths are still valid here.
    detach_mounts_under(homes_.path());
    killLeftoverService(user_.home() + "/.local/share/Quorlin/run", bundle_.service());
}

std::string ToolAccount::prepare() {
    // The mount service would then take the login session's runtime folder.
    if (std::filesystem::exists("/run/user/" + std::to_string(user_.uid()))) {
        return "the account has a login runtime directory here";
    }
    // Mode 0711 lets the other user pass through to a known name without listing the folder.
    EXPECT_EQ(chmod(homes_.path().c_str(), 0711), 0);
    EXPECT_EQ(chmod(std::filesystem::path(bundle_.programs()).parent_path().c_str(), 0711), 0);
    user_.makeFolder(containers_, 0700);
    return "";
}

ProcessResult ToolAccount::run(const std::vector<std::string> &command, const std::string &input,
                               std::chrono::milliseconds timeout) const {
    ProcessOptions options;
    options.input = input;
    options.timeout = timeout;
    return run_process(user_.commandAs(command), options);
}

quorlin::Json ToolAccount::mount(const std::string &container, const std::string &password,
                                 const std::vector<std::string> &extra,
                                 std::chrono::milliseconds timeout) const {
    std::vector<std::string> command{program("brimvale"), "mount", container, "--password-stdin",
                                     "--json"};
    command.insert(command.end(), extra.begin(), extra.end());
    const ProcessResult done = run(command, password + "\n", timeout);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    if (done.exit_code != 0) {
        return quorlin::Json::object();
    }
    // The answer lists every session of the account: this container's is the
    // one whose path is the container's.
    const quorlin::Json sessions = quorlin::json::parse(done.out);
    const std::string path = std::filesystem::weakly_canonical(container).string();
    for (const quorlin::Json &session : sessions) {
        // A single session is taken without comparing its path; among several, the first match
        // wins.
        if (sessions.size() == 1 || session.value("path", "") == path) {
            return session;
        }
    }
    ADD_FAILURE() << "no session of " << path << " in " << done.out;
    return quorlin::Json::object();
}

}  // namespace testsupport
