// quorlin-service as a program: its command line, detaching, the checks of
// its runtime directory, the single instance per directory, the control
// socket's life and the peer check, all against the real built program.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quorlin/service_build.h"
#include "runtime/runtime.h"
#include "testsupport/mount_service.h"
#include "testsupport/root_only.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ServiceBundle;
using testsupport::ServiceProcess;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here. The callers compare with text that is not empty, which makes a missing file fail the
// comparison.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call, such as for a process that has ended, gives an empty string, which matches none of the
// expected targets.
std::string linkTarget(const std::string &path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// lstat does not follow a link, so a dangling symbolic link counts as existing. A failure of any
// kind reads as absent, not just a missing name.
bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// GoogleTest builds a new fixture for each test, so no test sees directories or sockets another
// one left in its bundle. The processes are held by locals of the test bodies and are therefore
// destroyed before the bundle whose paths they use.
class ServiceProgram : public ::testing::Test {
  protected:
    // Returns without waiting: the process may not listen yet, or may already have ended. Tests
    // that expect a refusal call wait() on it, the others wait for the socket first. Tests running
    // several processes in one bundle pass a log name for each, to keep their error texts apart.
    std::unique_ptr<ServiceProcess> start(const std::vector<std::string> &arguments,
                                          const std::string &log = "service.err") {
        return std::make_unique<ServiceProcess>(bundle.service(), arguments, bundle.scratch(log));
    }
    std::unique_ptr<ServiceProcess> startForeground() {
        auto service = start({"--foreground", bundle.runtime()});
        EXPECT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << service->errors();
        return service;
    }
    // ASSERT macros return void and cannot be used in a function with a result, so a missing reply
    // is recorded as a failure and an empty reply handed back. An empty reply has no service,
    // which is why tests check that field before they read several values from it.
    quorlin::MountReply list() {
        auto reply = testsupport::exchange(bundle.socket(), testsupport::request(1, "list"));
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(quorlin::MountReply{});
    }

    ServiceBundle bundle;
};

TEST_F(ServiceProgram, ForegroundServesAndReportsItsIdentity) {
    auto service = startForeground();
    const quorlin::MountReply reply = list();
    ASSERT_TRUE(reply.service);
    EXPECT_EQ(reply.service->pid, service->pid());
    // A process number can be used again after its process ends; together with the start time it
    // names one process.
    EXPECT_EQ(reply.service->start, xqm_process_start(service->pid()));
    EXPECT_EQ(reply.service->path, bundle.service());
    // The expected fingerprint is computed here from the program file that was started, so the
    // test holds no fixed value that a rebuild would change.
    EXPECT_EQ(reply.service->build, quorlin::ServiceBuild::fingerprint(bundle.service()));
    EXPECT_TRUE(reply.service->canRestart);
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.warnings, std::vector<std::string>{});
    EXPECT_EQ(readFile(bundle.runtime() + "/service.pid"), std::to_string(service->pid()) + "\n");

    struct stat status {};
    ASSERT_EQ(lstat(bundle.socket().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(bundle.runtime().c_str(), &status), 0);
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so the directory
    // must have exactly 0700 with none of them set. The bundle creates neither this directory nor
    // the library folder, so both modes are the service's own doing.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(bundle.library().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // One instance for the life of the process.
    EXPECT_EQ(list().service->instance, reply.service->instance);
}

TEST_F(ServiceProgram, DaemonDetachesIntoItsOwnSession) {
    auto starter = start({"--daemon", bundle.runtime()});
    ASSERT_EQ(starter->wait(10s), 0);
    ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 10s)) << starter->errors();
    const quorlin::MountReply reply = list();
    ASSERT_TRUE(reply.service);
    // The starter has ended by now and its number is of no use for the checks below; the daemon's
    // number can be learned from its reply.
    const pid_t daemon = reply.service->pid;
    EXPECT_NE(daemon, starter->pid());
    const std::string proc = "/proc/" + std::to_string(daemon);
    EXPECT_EQ(linkTarget(proc + "/cwd"), "/");
    for (const char *fd : {"/fd/0", "/fd/1", "/fd/2"}) {
        EXPECT_EQ(linkTarget(proc + fd), "/dev/null") << fd;
    }
    EXPECT_NE(getsid(daemon), getsid(0));
    EXPECT_NE(getsid(daemon), daemon) << "the second fork leaves the session leader behind";

    // The daemon is a different process from the one the starter object follows, so it is ended by
    // request and its end is watched by process number and start time.
    auto shutdown = testsupport::request(4, "shutdown");
    shutdown.serviceInstance = reply.service->instance;
    const auto answer = testsupport::exchange(bundle.socket(), shutdown);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->error);
    EXPECT_TRUE(testsupport::waitForExit(daemon, reply.service->start, 10s));
    EXPECT_FALSE(exists(bundle.socket()));
}

TEST_F(ServiceProgram, TwoServicesStartedTogetherLeaveOneServing) {
    auto first = start({"--foreground", bundle.runtime()}, "first.err");
    auto second = start({"--foreground", bundle.runtime()}, "second.err");
    // An empty value means the process was still running when its wait ran out; a value is its
    // exit status.
    std::optional<int> firstEnd;
    std::optional<int> secondEnd;
    // The one that loses ends as soon as it finds the other: a fence wide
    // enough for two sanitizer builds starting on a loaded machine. Were both
    // to serve, neither would ever end.
    const auto fence = std::chrono::steady_clock::now() + 60s;
    while (!firstEnd && !secondEnd && std::chrono::steady_clock::now() < fence) {
        firstEnd = first->wait(10ms);
        secondEnd = second->wait(10ms);
    }
    // Exactly one may have ended. Two empty values mean both still run, two statuses mean nobody
    // serves, and either makes the sides equal.
    ASSERT_NE(firstEnd.has_value(), secondEnd.has_value());
    // The process still running has no status and passes through the default 0, so these two lines
    // really check that the loser ended with 0: finding another service is no error.
    EXPECT_EQ(firstEnd.value_or(0), 0) << first->errors();
    EXPECT_EQ(secondEnd.value_or(0), 0) << second->errors();
    ServiceProcess &server = firstEnd ? *second : *first;
    ASSERT_TRUE(testsupport::waitForSocket(bundle.socket(), 60s));
    EXPECT_EQ(list().service->pid, server.pid());
    // The loser must not have put its own number into the file on its way out.
    EXPECT_EQ(readFile(bundle.runtime() + "/service.pid"), std::to_string(server.pid()) + "\n");
    EXPECT_EQ(first->errors() + second->errors(), "");

    // A third one, once the first serves, ends at once too.
    auto third = start({"--foreground", bundle.runtime()}, "third.err");
    EXPECT_EQ(third->wait(60s), 0);
    EXPECT_EQ(third->errors(), "");
    EXPECT_EQ(list().service->pid, server.pid());
}

TEST_F(ServiceProgram, AnyOtherCommandLineExitsTwoSilently) {
    // Status 2 stands for a command line that is not accepted; a start that fails after an
    // accepted one ends with 1 in the tests below. The last line has the right number of arguments
    // but an empty directory name, which is refused just the same.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"--finder-sync", "extra"},
        {"--daemon"},
        {"--foreground"},
        {"--foreground", bundle.runtime(), "extra"},
        {"--background", bundle.runtime()},
        {bundle.runtime()},
        {"--foreground", ""},
    };
    for (const auto &line : lines) {
        auto service = start(line);
        EXPECT_EQ(service->wait(10s), 2) << ::testing::PrintToString(line);
        EXPECT_EQ(service->errors(), "") << ::testing::PrintToString(line);
    }
    // The refusal comes before the service creates anything on disk.
    EXPECT_FALSE(exists(bundle.library()));
}

TEST_F(ServiceProgram, RuntimeDirectoryThatIsNotPrivateStopsTheStart) {
    struct Case {
        const char *what;
        mode_t libraryMode;
        mode_t runtimeMode;
        uid_t runtimeOwner;
        bool libraryNamed;  // the message names the library folder
    };
    // Each row departs in one point from the accepted state, 0700 throughout and owned by the
    // account running the test. Owner 0 means that account is root, which the chown to 65534 needs
    // as well.
    const Case cases[] = {
        {"runtime 0755", 0700, 0755, 0, false},
        {"runtime 0750", 0700, 0750, 0, false},
        {"library 0755", 0755, 0700, 0, true},
        {"runtime of another user", 0700, 0700, 65534, false},
    };
    for (const Case &c : cases) {
        // A bundle for each row, since mkdir would fail on directories left by the row before.
        ServiceBundle fresh;
        ASSERT_EQ(mkdir(fresh.library().c_str(), c.libraryMode), 0);
        // mkdir clears the bits of the umask from its mode, and chmod does not. Under a umask of
        // 077 a folder made with 0755 would come out as 0700, and the row would test a private
        // folder.
        ASSERT_EQ(chmod(fresh.library().c_str(), c.libraryMode), 0);
        ASSERT_EQ(mkdir(fresh.runtime().c_str(), c.runtimeMode), 0);
        ASSERT_EQ(chmod(fresh.runtime().c_str(), c.runtimeMode), 0);
        ASSERT_EQ(chown(fresh.runtime().c_str(), c.runtimeOwner, c.runtimeOwner), 0);
        ServiceProcess service(fresh.service(), {"--foreground", fresh.runtime()},
                               fresh.scratch("service.err"));
        EXPECT_EQ(service.wait(10s), 1) << c.what;
        EXPECT_EQ(service.errors(),
                  "The mount service directory must belong to your account with mode 0700: " +
                      (c.libraryNamed ? fresh.library() : fresh.runtime()) + "\n")
            << c.what;
        // The directory check comes before the lock file is made, so a refused directory stays as
        // it was.
        EXPECT_FALSE(exists(fresh.runtime() + "/service.lock")) << c.what;
    }
}

TEST_F(ServiceProgram, ControlSocketPathTakenByAFileStopsTheStart) {
    // Both folders are made with the accepted mode, so the start gets past the directory check and
    // reaches the socket path.
    ASSERT_EQ(mkdir(bundle.library().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bundle.runtime().c_str(), 0700), 0);
    std::ofstream(bundle.socket()) << "kept";
    auto service = start({"--foreground", bundle.runtime()});
    EXPECT_EQ(service->wait(10s), 1);
    EXPECT_EQ(service->errors(), "The service socket path is occupied.\n");
    EXPECT_EQ(readFile(bundle.socket()), "kept");
}

TEST_F(ServiceProgram, SocketLeftByAKilledServiceIsReplaced) {
    auto killed = startForeground();
    killed->signal(SIGKILL);
    // A death by signal is reported as the negative signal number, here -9. SIGKILL cannot be
    // caught, so the service had no chance to remove its socket.
    ASSERT_EQ(killed->wait(10s), -SIGKILL);
    // The two conditions that make the case: the name is still there, yet nobody answers behind
    // it. Without them the second start would prove nothing about replacing a socket.
    ASSERT_TRUE(exists(bundle.socket()));
    ASSERT_FALSE(testsupport::waitForSocket(bundle.socket(), 100ms));

    auto next = startForeground();
    EXPECT_EQ(list().service->pid, next->pid());
}

TEST_F(ServiceProgram, ShutdownNeedsTheCurrentInstanceAndNothingKept) {
    auto service = startForeground();
    const quorlin::MountServiceInfo info = *list().service;

    // This one carries the right instance and differs from the accepted shutdown below in the
    // first argument, 3 in place of 4. The next has a fresh identifier that is not the service's,
    // and the last has none at all; all three get the same answer.
    auto tooOld = testsupport::request(3, "shutdown");
    tooOld.serviceInstance = info.instance;
    auto otherInstance = testsupport::request(4, "shutdown");
    otherInstance.serviceInstance = testsupport::request(1, "list").operationID;
    auto noInstance = testsupport::request(4, "shutdown");
    for (const auto &refused : {tooOld, otherInstance, noInstance}) {
        const auto reply = testsupport::exchange(bundle.socket(), refused);
        ASSERT_TRUE(reply && reply->error);
        EXPECT_EQ(reply->error->code(), "serviceChanged");
        EXPECT_EQ(reply->error->message(),
                  "The mount service changed. Refresh its status before restarting it.");
    }

    // A kept session directory, even one that holds no record, keeps the
    // service running.
    const std::string kept = bundle.runtime() + "/0F0E0D0C-0B0A-4908-8706-050403020100";
    ASSERT_EQ(mkdir(kept.c_str(), 0700), 0);
    auto shutdown = testsupport::request(4, "shutdown");
    shutdown.serviceInstance = info.instance;
    auto busy = testsupport::exchange(bundle.socket(), shutdown);
    ASSERT_TRUE(busy && busy->error);
    EXPECT_EQ(busy->error->code(), "serviceBusy");
    EXPECT_EQ(busy->error->message(),
              "Unmount all containers and finish session recovery before restarting the mount "
              "service. Existing sessions have been left running.");
    ASSERT_TRUE(busy->service);
    EXPECT_FALSE(busy->service->canRestart);
    // An empty result means the service still runs after 200 ms. An exit with status 0 would fail
    // here too, because an optional holding 0 counts as true.
    EXPECT_FALSE(service->wait(200ms));

    // rmdir succeeds on an empty directory alone, so this also shows that the service put nothing
    // into it.
    ASSERT_EQ(rmdir(kept.c_str()), 0);
    // The same request, operation ID included, is sent again: the busy answer is not held against
    // it once the directory is gone.
    const auto accepted = testsupport::exchange(bundle.socket(), shutdown);
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(accepted->error);
    EXPECT_EQ(service->wait(10s), 0);
    EXPECT_FALSE(exists(bundle.socket()));
    // The socket goes with the service, while the lock and process number files stay behind. Their
    // presence is therefore no sign that a service runs.
    EXPECT_TRUE(exists(bundle.runtime() + "/service.lock"));
    EXPECT_TRUE(exists(bundle.runtime() + "/service.pid"));
}

// Connects as uid 65534 and reports what came back: 0 the connection closed
// without a reply, 1 a reply arrived, 2 no connection, 3 no change of user.
int foreignClientOutcome(const std::string &socketPath) {
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: setuid gives up the right to change groups, so it comes last. The
        // child leaves through _exit on all paths, which keeps it from running the test program's
        // exit handlers or flushing its copied output buffers.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            _exit(2);
        }
        const std::string request = R"({"version":1,"operationID":)"
                                    R"("0F0E0D0C-0B0A-4908-8706-050403020100","action":"list"})";
        // The length goes ahead as four bytes, highest first. The request has 82 characters, so
        // the header is 0, 0, 0, 82; a text of 256 or more would need the third byte too.
        const unsigned char header[4] = {0, 0, 0, static_cast<unsigned char>(request.size())};
        // The service may have closed already: no SIGPIPE for that.
        (void)!send(fd, header, 4, MSG_NOSIGNAL);
        (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char byte = 0;
        // read gives 0 when the service closed the connection and -1 when it was reset, as can
        // happen if request bytes were left unread. Both count as no reply.
        _exit(read(fd, &byte, 1) > 0 ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 4 means that the child did not exit by itself, for example because a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST_F(ServiceProgram, PeerOfAnotherUserIsRefused) {
    auto service = startForeground();
    // The directories are private once the service has checked them; opened
    // up now, another user can reach the socket and meets the peer check.
    ASSERT_EQ(chmod(bundle.library().c_str(), 0711), 0);
    ASSERT_EQ(chmod(bundle.runtime().c_str(), 0711), 0);
    // Connecting to a Unix socket needs write permission on it, and reaching it needs search
    // permission on the folders above, hence 0711 on those, including the bundle's root below.
    ASSERT_EQ(chmod(bundle.socket().c_str(), 0666), 0);
    const std::string root = bundle.scratch("");
    ASSERT_EQ(chmod(root.c_str(), 0711), 0);
    // Outcome 2 would mean that the file modes stopped the client before the peer check was
    // reached, so 0 is the one result that shows the check at work.
    EXPECT_EQ(foreignClientOutcome(bundle.socket()), 0);
    // That connection cost nothing else.
    EXPECT_EQ(list().service->pid, service->pid());
}

TEST_F(ServiceProgram, LongSocketPathUsesItsShortName) {
    // The folder name, "/run" and "/control.sock" come to 100 + 4 + 13 = 117 characters even
    // before the bundle's own path, more than the 108 bytes Linux has for a socket address.
    const std::string runtime = bundle.scratch(std::string(100, 'l') + "/run");
    const std::string socket = runtime + "/control.sock";
    auto service = start({"--foreground", runtime});
    ASSERT_TRUE(testsupport::waitForSocket(socket, 10s)) << service->errors();
    // Named once the directory exists: the short name follows its real path.
    char mapped[256];
    ASSERT_EQ(xqm_socket_name(socket.c_str(), mapped, sizeof mapped), 0);
    ASSERT_NE(std::string(mapped), socket);
    EXPECT_TRUE(exists(mapped));
    EXPECT_FALSE(exists(socket));
    // Clients keep using the long path; the exchange finds the service although no socket exists
    // under that name.
    const auto reply = testsupport::exchange(socket, testsupport::request(1, "list"));
    ASSERT_TRUE(reply && reply->service);
    auto shutdown = testsupport::request(4, "shutdown");
    shutdown.serviceInstance = reply->service->instance;
    ASSERT_TRUE(testsupport::exchange(socket, shutdown));
    EXPECT_EQ(service->wait(10s), 0);
    // Shutdown must remove the socket under the short name, which lies where removing the runtime
    // directory would not reach it.
    EXPECT_FALSE(exists(mapped));
}

// The mode alone is an accepted command line, unlike the same word with an extra argument, which
// ends with 2. The failure here is in the request, hence status 1 and a message.
TEST_F(ServiceProgram, FinderSyncModeRefusesAnEmptyRequest) {
    auto helper = start({"--finder-sync"});
    EXPECT_EQ(helper->wait(10s), 1);
    EXPECT_EQ(helper->errors(), "The record could not be read: its value is not JSON text.\n");
}

}  // namespace
