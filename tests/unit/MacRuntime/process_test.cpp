// Process identity for real: this process, a running, a stopped and a
// zombie child, another user's process, a pid without a process; the mount
// root and daemonising.
#include "child_processes.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process_info.h"
#include "platform/user_dirs.h"

namespace {

using runtimetest::Sleeper;
using runtimetest::stateOf;
using runtimetest::waitForState;

// The start time is in microseconds since boot, derived from the kernel's tick count: at 100 ticks
// a second, 12345 ticks become 123450000.
TEST(ProcessIdentity, OwnProcessIsStableAndMatchesProc) {
    const uint64_t start = xqm_process_start(getpid());
    ASSERT_NE(start, 0u);
    EXPECT_EQ(xqm_process_start(getpid()), start);
    EXPECT_EQ(xqm_process_stopped(getpid()), 0);
    // Field 22 of /proc/self/stat in clock ticks.
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold parentheses, so the last one ends it; two characters
    // further begins field 3, the state.
    std::string rest = text.substr(text.rfind(')') + 2);
    // Each round drops one field, so 19 rounds lead from field 3 to field 22.
    for (int field = 3; field < 22; ++field) {
        rest = rest.substr(rest.find(' ') + 1);
    }
    const uint64_t ticks = std::stoull(rest);
    const auto hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    EXPECT_EQ(start, ticks * 1000000 / hz);
}

TEST(ProcessIdentity, RunningStoppedAndZombieChildren) {
    Sleeper child;
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(waitForState(child.pid, 'S'));
    const uint64_t start = xqm_process_start(child.pid);
    EXPECT_NE(start, 0u);
    EXPECT_GE(start, xqm_process_start(getpid()));
    EXPECT_EQ(xqm_process_stopped(child.pid), 0);

    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child, which stays unreaped and can be examined
    // further.
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(xqm_process_stopped(child.pid), 1);
    EXPECT_EQ(xqm_process_start(child.pid), start);  // a stopped process is still alive

    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    // Not reaped yet: a zombie has no start time.
    ASSERT_TRUE(waitForState(child.pid, 'Z'));
    EXPECT_EQ(xqm_process_start(child.pid), 0u);
    EXPECT_EQ(xqm_process_stopped(child.pid), 0);
    ASSERT_EQ(waitpid(child.pid, nullptr, 0), child.pid);
    // Reaped: no process at all.
    EXPECT_EQ(xqm_process_start(child.pid), 0u);
    // The pid is reaped and may be given to another process, so the destructor must neither signal
    // it nor wait for it.
    child.pid = -1;
}

// INT32_MAX lies above the highest pid Linux hands out, so no process can have it.
TEST(ProcessIdentity, PidsWithoutAProcess) {
    EXPECT_EQ(xqm_process_start(0), 0u);
    EXPECT_EQ(xqm_process_start(-1), 0u);
    EXPECT_EQ(xqm_process_start(INT32_MAX), 0u);
    EXPECT_EQ(xqm_process_stopped(INT32_MAX), 0);
}

// The stat line reads "PID (a) b (c) d) S ...". A parser that stopped at the first closing
// parenthesis would take 'b' for the state and count the later fields from the wrong place.
TEST(ProcessIdentity, CommandNamesWithParenthesesAndSpaces) {
    const pid_t pid = fork();
    if (pid == 0) {
        // comm is cut to 15 bytes by the kernel.
        const char *name = "a) b (c) d";
        pthread_setname_np(pthread_self(), name);
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(pid, 0);
    // The child sets its name before it pauses, so its sleep is the sign that the name can be
    // read.
    for (int i = 0; i < 500 && stateOf(pid) != 'S'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "a) b (c) d");
    EXPECT_NE(xqm_process_start(pid), 0u);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(BootIdentity, IsCanonicalText) {
    char id[64];
    ASSERT_EQ(bv_boot_id(id, sizeof id), 0);
    EXPECT_EQ(strlen(id), 36u);
    EXPECT_EQ(id[8], '-');
    char again[64];
    ASSERT_EQ(bv_boot_id(again, sizeof again), 0);
    EXPECT_STREQ(id, again);
    // The text is 36 characters long and needs a 37th byte for its terminator, so a size of 36 is
    // one short.
    EXPECT_NE(bv_boot_id(again, 36), 0);
}

TEST(MountRoot, IsBrimvaleInTheResolvedTemporaryDirectory) {
    char temp[1024];
    ASSERT_EQ(bv_user_temp_dir(temp, sizeof temp), 0);
    ASSERT_EQ(temp[strlen(temp) - 1], '/');
    struct stat st {};
    ASSERT_EQ(lstat(temp, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(temp, resolved), nullptr);
    char root[1024];
    ASSERT_EQ(xqm_mount_root(root, sizeof root), 0);
    EXPECT_EQ(std::string(root), std::string(resolved) + "/Brimvale");
    // "/Brimvale" adds 9 characters, so this size holds the text but not its terminating zero.
    EXPECT_EQ(xqm_mount_root(root, strlen(resolved) + 9), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// The daemon is no child of the test, so waitpid can only judge the starter. The daemon's own
// verdict comes back through the pipe as one byte.
TEST(Daemon, DetachesIntoANewSessionOnTheNullDevice) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t originalSession = getsid(0);
    const pid_t starter = fork();
    if (starter == 0) {
        close(report[0]);
        if (xqm_background() != 0) {
            _exit(1);
        }
        // In the daemon: not a session leader, a session of its own, "/",
        // and every standard stream on /dev/null.
        struct stat null_st {
        }, st{};
        stat("/dev/null", &null_st);
        // A session leader's session id equals its pid. A process that is not the leader cannot
        // gain a controlling terminal by opening one.
        int ok = getsid(0) != getpid() && getsid(0) != originalSession ? 1 : 0;
        char cwd[PATH_MAX];
        ok &= getcwd(cwd, sizeof cwd) != nullptr && strcmp(cwd, "/") == 0;
        for (int fd = 0; fd <= 2; ++fd) {
            ok &= fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev && S_ISCHR(st.st_mode);
            // The standard streams must survive an exec, so close-on-exec has to be off.
            ok &= (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
        }
        const char byte = ok ? 'y' : 'n';
        (void)!write(report[1], &byte, 1);
        // _exit keeps the forked copy from running the test program's exit handlers and flushing
        // its buffered output a second time.
        _exit(0);
    }
    // With the test's own write end closed, a daemon that dies without reporting makes the read
    // return 0 instead of blocking forever.
    close(report[1]);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char byte = 0;
    EXPECT_EQ(read(report[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    close(report[0]);
}

}  // namespace
