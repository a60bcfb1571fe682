// The kit's hardening, boot identifier and socket path wrappers.
#include "quorlin/runtime_protection.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testsupport/temp_dir.h"

namespace {

using quorlin::EngineFailure;
using quorlin::RuntimeProtection;

TEST(RuntimeProtection, PrepareDisablesCoreDumpsAndIgnoresSigpipe) {
    // In a child: the changes are for the whole process.
    const pid_t pid = fork();
    if (pid == 0) {
        RuntimeProtection::prepare();
        // Both limits must be zero: a process without privileges may raise its soft limit up to
        // the hard one, but not the hard limit itself.
        rlimit limit{};
        struct sigaction action {};
        const bool ok = getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 &&
                        limit.rlim_max == 0 && prctl(PR_GET_DUMPABLE) == 0 &&
                        sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RuntimeProtection, BootIdentifierIsStable) {
    const std::string id = RuntimeProtection::bootIdentifier();
    // 36 is the length of a UUID in text form, 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(RuntimeProtection::bootIdentifier(), id);
}

TEST(RuntimeProtection, SocketPaths) {
    testsupport::TempDir dir;
    const std::string shortName = dir.file("control.sock");
    EXPECT_EQ(RuntimeProtection::socketPath(shortName), shortName);
    // The 150-character name is too long for the 108-byte path field of a Unix socket address on
    // Linux, so a shorter path has to stand in. The limit of 103 leaves room for the terminating
    // zero.
    const std::string longName = dir.file(std::string(150, 'c'));
    const std::string mapped = RuntimeProtection::socketPath(longName);
    EXPECT_LE(mapped.size(), 103u);
    EXPECT_NE(mapped.find("/.bv/"), std::string::npos);
    try {
        // Long enough to need mapping, but without a slash there is no directory to map, so the
        // call must throw.
        RuntimeProtection::socketPath(std::string(200, 'x'));
        FAIL() << "a name without a directory was mapped";
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "service");
        EXPECT_EQ(failure.message(), "Cannot prepare the private service socket.");
    }
}

}  // namespace
