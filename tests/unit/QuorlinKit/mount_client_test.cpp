// The mount client against the real quorlin-service of this build (started
// on demand, stopped and replaced by pid and start time) and, for what a
// working service never does (no ticket, a lost connection, a foreign reply,
// a process that will not end), against a scripted control socket.
#include "quorlin/mount_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_bus.h"
#include "quorlin/engine_failure.h"
#include "runtime/runtime.h"
#include "testsupport/leftover_service.h"
#include "testsupport/mount_service.h"
#include "testsupport/temp_dir.h"
#include "testsupport/user_files.h"

namespace {

using quorlin::Bytes;
using quorlin::ControlProtocol;
using quorlin::EngineFailure;
using quorlin::MountClient;
using quorlin::MountPreferences;
using quorlin::MountReply;
using quorlin::MountRequest;
using quorlin::MountServiceInfo;
using quorlin::Uuid;

// Stands in for the service program. It never listens, and when started it writes a file "started"
// into the runtime directory, so a missing file shows that nothing was started.
const std::string kFakeTool = BV_FAKE_TOOL;
// Expected word for word both when a started program keeps running without listening and when it
// ends without having listened.
const std::string kCouldNotStart =
    "The mount service could not start. Check the installation and runtime directory "
    "permissions.";

// lstat does not follow links, so a dangling link still counts as existing. A failed lstat,
// whatever its reason, reads as absent.
bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Gives the code and message of the EngineFailure thrown, or two empty strings when the operation
// succeeds. Tests therefore compare with "" to mean success, and an exception of another type
// passes through and fails the test.
std::pair<std::string, std::string> failureOf(auto &&operation) {
    try {
        operation();
    } catch (const EngineFailure &failure) {
        return {failure.code(), failure.message()};
    }
    return {"", ""};
}

// The steady clock is not moved by changes of the system time, so the bounds tested on the result
// hold.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Makes the bundle's stand-in worker an executable of its own: `text` tells
// one build from another.
void writeWorker(const testsupport::ServiceBundle &bundle, const std::string &text,
                 mode_t mode = 0755) {
    const std::string path = bundle.programs() + "/quorlin-mount-worker";
    // The old file is removed rather than overwritten, so each build's worker is a new file and
    // nothing of the earlier one, its mode included, carries over.
    unlink(path.c_str());
    // The text lands in a shell comment: two builds differ in their bytes but behave alike. The
    // temporary stream is closed at the end of this statement, so the content is complete before
    // the mode is set.
    std::ofstream(path) << "#!/bin/sh\n# " << text << "\nexit 1\n";
    chmod(path.c_str(), mode);
}

MountPreferences readOnly() {
    MountPreferences preferences;
    preferences.readOnly = true;
    return preferences;
}

// A private build with the real service and a private runtime directory.
// Whatever a test leaves running is stopped when it ends.
class RealService : public ::testing::Test {
  protected:
    // The body runs before the members are destroyed, so the bundle's folder still exists while
    // the leftover service is looked up and killed.
    ~RealService() override { testsupport::killLeftoverService(run_, bundle_.service()); }

    // The worker must be in place before a test makes a client, because taking the build's
    // fingerprint fails without it.
    RealService() { writeWorker(bundle_, "first"); }

    // Each call makes a new client, so what a test sees across calls is kept by the service and
    // the runtime directory, not by a client object.
    MountClient client() const { return MountClient(run_, bundle_.service()); }
    // The pid the running service wrote, and whether it still runs.
    pid_t servicePid() const {
        // An empty text gives 0, which the tests treat as no service. std::stoi stops at the first
        // character after the digits, so a line end in the file does no harm.
        const std::string text = testsupport::read_text(run_ + "/service.pid");
        return text.empty() ? 0 : std::stoi(text);
    }

    // Must stay declared before run_, whose initializer asks the bundle for its runtime directory.
    testsupport::ServiceBundle bundle_;
    std::string run_ = bundle_.runtime();
};

TEST_F(RealService, StartsOnDemandAndStopsByPidAndStartTime) {
    const auto status = client().status();
    EXPECT_TRUE(status.sessions.empty());
    EXPECT_TRUE(status.warnings.empty());
    EXPECT_FALSE(status.serviceUpdateAvailable);
    EXPECT_TRUE(status.canRestartService);
    // Kept from before the stop, so that the same process can be looked up after it.
    const pid_t pid = servicePid();
    ASSERT_GT(pid, 0);
    // xqm_process_start gives 0 for a pid that no process has, so a nonzero start time means that
    // the service is running.
    EXPECT_NE(xqm_process_start(pid), 0u);
    EXPECT_TRUE(exists(run_ + "/control.sock"));
    // The same service answers the next request.
    EXPECT_TRUE(client().sessions().empty());
    EXPECT_EQ(servicePid(), pid);

    // The stop returns after the process has ended, which is why the next two checks need no
    // waiting of their own.
    client().stopService();
    EXPECT_EQ(xqm_process_start(pid), 0u);
    EXPECT_FALSE(exists(run_ + "/control.sock"));
    // Stopping again finds nothing to stop and starts nothing.
    client().stopService();
    EXPECT_FALSE(exists(run_ + "/control.sock"));
}

TEST_F(RealService, AControlSocketThatRefusesConnectionsStartsTheService) {
    // No service has run yet, so the test makes the folders itself. They get mode 0700 because the
    // client refuses to start a service in folders that others may enter.
    ASSERT_EQ(mkdir(bundle_.library().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    // A socket file that nobody listens on, as a crashed service leaves it.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = run_ + "/control.sock";
    // snprintf cuts a path too long for sun_path and still terminates it, so the address is never
    // overrun.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing a bound socket leaves its file in place. A later connect finds the file and is
    // refused, which is the state the client has to recover from.
    close(fd);

    EXPECT_TRUE(client().sessions().empty());
    EXPECT_GT(servicePid(), 0);
    client().stopService();
}

// The service started by the client gets a fixed environment: the search
// path and, where the caller's session announces a bus, that address as
// announced (so that it reaches the session's keyring, or says why it could
// not); nothing else.
TEST_F(RealService, TheStartedServiceIsHandedTheAnnouncedSessionBusAndNothingElse) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv or unsetenv changes the variable below.
    const char *kept = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved = kept ? std::optional(std::string(kept)) : std::nullopt;
    testsupport::TempDir dir;
    const std::string bus = dir.file("bus");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bus.c_str());
    // Binding creates the socket file that the first case's address names. Nobody listens on it;
    // the test compares what the service is handed, not what it does with the bus.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);
    // A decoy in the caller's environment: it would show up in the comparison below if the service
    // inherited its environment instead of getting a fixed one.
    ASSERT_EQ(setenv("BV_UNRELATED_SETTING", "kept out", 1), 0);

    const std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    // A further key after the path. With it the test shows that the address is handed on whole and
    // not cut at the comma.
    const std::string guid = ",guid=162c84a42f5730eb9c5a948f6b20d7ba";
    struct Case {
        const char *what;
        std::optional<std::string> announced;
        std::vector<std::string> environment;
    };
    for (const Case &c :
         {Case{"the session's bus",
               "unix:path=" + bus + guid,
               {path, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus + guid}},
          Case{"an abstract socket, which the service refuses and says why",
               "unix:abstract=/tmp/dbus-test",
               {path, "DBUS_SESSION_BUS_ADDRESS=unix:abstract=/tmp/dbus-test"}},
          Case{"none: the service looks in the runtime folder itself", std::nullopt, {path}}}) {
        SCOPED_TRACE(c.what);
        if (c.announced) {
            ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", c.announced->c_str(), 1), 0);
        } else {
            ASSERT_EQ(unsetenv("DBUS_SESSION_BUS_ADDRESS"), 0);
        }
        // The request is made for its side effect: no service is running at this point, so it
        // starts one under the environment just set.
        client().sessions();
        const pid_t pid = servicePid();
        ASSERT_GT(pid, 0);
        // The kernel shows here the environment a process was started with, as entries that each
        // end in a zero byte, hence the '\0' as the separator for getline.
        std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::vector<std::string> environment;
        for (std::string entry; std::getline(file, entry, '\0');) {
            environment.push_back(entry);
        }
        // Each case expects at least the PATH entry, so an empty list means that the file could
        // not be read. For the superuser it counts as a failure, for others as a reason to skip.
        if (geteuid() != 0 && environment.empty()) {
            client().stopService();
            GTEST_SKIP() << "only the superuser reads the environment of the service";
        }
        // Compares the whole list, so an extra entry or another order fails as well as a missing
        // one.
        EXPECT_EQ(environment, c.environment);
        // Each case needs a service of its own: one left running would answer the next case with
        // the environment of this one.
        client().stopService();
    }
    unsetenv("BV_UNRELATED_SETTING");
    if (saved) {
        setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

TEST_F(RealService, StopWithoutAServiceStartsNone) {
    client().stopService();
    // A start creates the runtime directory, so its absence shows that the stop started nothing,
    // not even briefly.
    EXPECT_FALSE(exists(run_));
}

TEST_F(RealService, RestartReplacesTheRunningServiceWithThisBuilds) {
    client().status();
    const pid_t first = servicePid();
    // The start time is kept with the pid because the system may give the same pid to a later
    // process; the two together name one process.
    const std::uint64_t firstStart = xqm_process_start(first);
    const auto status = client().restartService();
    EXPECT_FALSE(status.serviceUpdateAvailable);
    const pid_t second = servicePid();
    EXPECT_NE(second, 0);
    EXPECT_NE(xqm_process_start(second), 0u);
    EXPECT_NE(xqm_process_start(first), firstStart);  // the first one has ended
    client().stopService();
}

TEST_F(RealService, ADifferentBuildIsAnUpdateThatRestartInstalls) {
    client().status();
    const pid_t old = servicePid();
    // The same programs in another folder, with another worker: another build.
    testsupport::ServiceBundle other;
    // The worker's text is the difference that makes this bundle another build in the client's
    // eyes.
    writeWorker(other, "second");
    // This client shares the runtime directory of the first bundle, so both builds talk to the
    // same service.
    const MountClient newer(run_, other.service());
    EXPECT_TRUE(newer.status().serviceUpdateAvailable);
    // Asking for the status reports the update but must not install it: the old process is still
    // the one that answers.
    EXPECT_EQ(servicePid(), old);

    const auto status = newer.restartService();
    EXPECT_FALSE(status.serviceUpdateAvailable);
    EXPECT_NE(servicePid(), old);
    // To the first client the new service is now the update.
    EXPECT_TRUE(client().status().serviceUpdateAvailable);
    // Stopped through the client of its own build, as the fixture's cleanup names the service
    // program of the first bundle.
    newer.stopService();
}

TEST_F(RealService, RestartRefusesHelpersThatChangedOrCannotRun) {
    client().status();
    const pid_t running = servicePid();
    {
        // Made while the worker still has its first text, so the change on the next line happens
        // behind this client's back.
        const MountClient before = client();
        writeWorker(bundle_, "changed");  // after the client was made
        EXPECT_EQ(failureOf([&] { before.restartService(); }).first, "installation");
    }
    {
        // The bytes match those the running service was started with, which leaves the missing
        // execute permission as the one reason to refuse.
        writeWorker(bundle_, "first", 0644);  // the same bytes, not executable
        const MountClient stale = client();
        EXPECT_EQ(failureOf([&] { stale.restartService(); }).first, "installation");
    }
    {
        // Made while the worker still exists; it is removed before the restart, not before the
        // client.
        const MountClient gone = client();
        ASSERT_EQ(unlink((bundle_.programs() + "/quorlin-mount-worker").c_str()), 0);
        // The fingerprint cannot be taken: its failure, before anything is sent.
        EXPECT_EQ(failureOf([&] { gone.restartService(); }).first, "file");
    }
    // After three refusals the same process must still be serving: a restart checks the helpers
    // before it stops anything.
    EXPECT_EQ(servicePid(), running);
    EXPECT_NE(xqm_process_start(running), 0u);
    // The worker file is gone by now, and stopping must work without it.
    client().stopService();
}

TEST_F(RealService, AMountIsPreparedSentOnceAndItsCredentialsAreGone) {
    testsupport::TempDir files;
    const std::string container = files.file("box.xqm");
    // The file exists but holds no valid container, so the request can be prepared and sent while
    // the mount itself has to fail.
    std::ofstream(container) << "not a container";
    const auto prepared = client().prepareMount(container, "correct horse", "", 255, std::nullopt,
                                                readOnly(), std::nullopt, false, std::nullopt);
    // Preparing fills in the first request, the one that asks for a ticket. The credentials are
    // not part of it; they follow in a frame of their own with the mount.
    EXPECT_EQ(prepared.request().action, "prepare-mount");
    EXPECT_EQ(prepared.request().version, 8);
    EXPECT_EQ(prepared.request().path, container);
    EXPECT_EQ(prepared.request().remember, false);
    // This build mounts nothing yet: the service refuses, after the ticket.
    const auto refused = failureOf([&] { prepared.run(); });
    EXPECT_FALSE(refused.first.empty());
    // Copies share the record of having started. Running the copy is refused although the first
    // run failed, so copying is no way to send the operation twice.
    const auto copy = prepared;
    EXPECT_EQ(failureOf([&] { copy.run(); }),
              std::make_pair(std::string("usage"),
                             std::string("This prepared operation has already started.")));
    client().stopService();
}

TEST_F(RealService, PreferencesNeedAKnownSessionAndLoginMountsAGraphicalLogin) {
    // The preferences themselves are valid here, which leaves the random, unknown session as the
    // cause of the failure.
    MountPreferences preferences = readOnly();
    preferences.idleSeconds = 300;
    EXPECT_EQ(failureOf([&] { client().setPreferences(preferences, Uuid::random()); }),
              std::make_pair(std::string("session"),
                             std::string("Refresh the selected mount before changing its "
                                         "preferences.")));
    // Checked by the client before anything is sent.
    preferences.idleSeconds = -1;
    EXPECT_FALSE(
        failureOf([&] { client().setPreferences(preferences, Uuid::random()); }).first.empty());
    // Stops the service the first request started. Without this the last check could not tell
    // whether mountAtLogin had started one.
    client().stopService();
    // A test runs outside any graphical login: refused before the service
    // is asked (or started).
    EXPECT_EQ(failureOf([&] { client().mountAtLogin(); }).first, "login");
    EXPECT_FALSE(exists(run_ + "/control.sock"));
}

TEST(MountClientStart, AServiceThatNeverListensFailsAfterAHundredWaits) {
    // A private runtime directory in a private folder, as the service needs
    // them: the client checks both before it starts the service.
    testsupport::TempDir base;
    // The runtime directory lies inside the temporary folder, so the folder above it is private as
    // well.
    const std::string run = base.file("run");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    const MountClient client(run, kFakeTool);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { client.sessions(); }),
              std::make_pair(std::string("service"), kCouldNotStart));
    // A hundred waits in at least 4.5 seconds come to 45 ms or more each. The upper bound is wide
    // to allow for a busy machine.
    EXPECT_GE(secondsSince(start), 4.5);
    EXPECT_LT(secondsSince(start), 15.0);
    // How it was started: "--daemon" and the directory, the PATH entry
    // (and the session bus address, where the session announces one), the
    // caller's working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Asked for in the test as well, because the expected text depends on whether the session
    // running the tests announces a bus.
    const char *bus = bv_session_bus_announced();
    const std::string busLine =
        bus != nullptr ? "DBUS_SESSION_BUS_ADDRESS=" + std::string(bus) + "\n" : std::string();
    // The whole file is compared, so a further argument or variable would fail the test too.
    EXPECT_EQ(testsupport::read_text(run + "/started"),
              "--daemon " + run + "\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n" + busLine +
                  std::string(cwd) + "\n");
}

// On a busy machine a service can take longer than the hundred waits to
// listen: the client waits for it while it runs, and fails once it has ended
// without listening.
TEST(MountClientStart, AServiceStillStartingIsWaitedForWhileItRuns) {
    testsupport::TempDir base;
    const std::string run = base.file("run");
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    const std::string service = base.file("slow-service");
    {
        // The inner block closes the script before it is run: Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream script(service);
        // Eight seconds outlast the hundred waits, then the script ends without ever listening.
        // This covers both the longer wait and the failure after it.
        script << "#!/bin/sh\nsleep 8\n";
    }
    ASSERT_EQ(chmod(service.c_str(), 0700), 0);
    const MountClient client(run, service);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { client.sessions(); }),
              std::make_pair(std::string("service"), kCouldNotStart));
    // Just under the eight seconds of the sleep: a client that gave up after its hundred waits,
    // with the program still running, would return too early.
    EXPECT_GE(secondsSince(start), 7.5);
}

// The service refuses a runtime directory, or a folder above it, that is not
// a private folder of the user: the client names it and starts nothing.
TEST(MountClientStart, FoldersTheServiceWouldRefuseAreNamedWithoutAStart) {
    struct Case {
        std::string name;
        mode_t base;  // the folder above the runtime directory
        mode_t run;
        std::string problem;  // with "%b" for the folder above, "%r" for the runtime directory
    };
    // In each case one folder has the wrong mode and the other is private, so the message has to
    // name the right one. Mode 0711 lets others pass through without listing, and that is already
    // refused.
    const std::vector<Case> cases{
        {"a runtime directory others may enter", 0700, 0711,
         "The folder %r has mode 0711. Set its mode to 0700."},
        {"a folder above it others may enter", 0711, 0700,
         "The folder %b has mode 0711. Set its mode to 0700."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir base;
        const std::string run = base.file("run");
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        // chmod sets the exact mode, whereas the mode given to mkdir is reduced by the umask.
        ASSERT_EQ(chmod(run.c_str(), c.run), 0);
        ASSERT_EQ(chmod(base.path().c_str(), c.base), 0);
        // The folders' paths are known only at run time, so the placeholder is replaced here. For
        // the second case "%b" becomes the temporary folder's path.
        std::string problem = c.problem;
        if (const auto at = problem.find("%b"); at != std::string::npos) {
            problem.replace(at, 2, base.path());
        }
        if (const auto at = problem.find("%r"); at != std::string::npos) {
            problem.replace(at, 2, run);
        }
        const MountClient client(run, kFakeTool);
        EXPECT_EQ(failureOf([&] { client.sessions(); }),
                  std::make_pair(std::string("service"),
                                 "The mount service could not start. " + problem));
        EXPECT_FALSE(exists(run + "/started"));
    }
}

TEST(MountClientStart, AnotherUsersSocketIsRefusedWithoutAStart) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to listen as another user";
    }
    testsupport::TempDir run;
    // The child gives up the superuser's rights before it creates its socket, so the folder has to
    // let other users write.
    ASSERT_EQ(chmod(run.path().c_str(), 0777), 0);
    const std::string path = run.file("control.sock");
    // The child reports through this pipe whether it listens, so the parent does not connect
    // before the socket is ready.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t listener = fork();
    ASSERT_GE(listener, 0);
    if (listener == 0) {
        // The group is changed first: once the user is changed, the process no longer has the
        // right to change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // _exit ends the child without running exit handlers or flushing output buffers copied
            // from the parent.
            _exit(1);
        }
        const int fd = xqm_socket_listen(path.c_str());
        const char byte = fd >= 0 ? '1' : '0';
        (void)!write(ready[1], &byte, 1);
        // Keeps the socket listening until the parent kills the child.
        pause();
        _exit(0);
    }
    // With the parent's own writing end closed, a child that ends without reporting makes the read
    // return 0, and the test fails instead of hanging.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, '1');
    const MountClient client(run.path(), kFakeTool);
    // File modes do not stop the superuser, so this refusal is about whose socket it is.
    EXPECT_EQ(failureOf([&] { client.sessions(); }),
              std::make_pair(std::string("service"),
                             std::string("Cannot connect to the private mount service: Permission "
                                         "denied")));
    EXPECT_FALSE(exists(run.file("started")));
    kill(listener, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    waitpid(listener, nullptr, 0);
}

// A control socket whose answers a test scripts: for each connection it
// receives the request (and frame 2 of a ticketed mount) and sends what the
// script returns, or closes without a reply.
class ScriptedService {
  public:
    // What one connection brought. The credentials stay empty unless the request was a mount that
    // sends a second frame.
    struct Seen {
        MountRequest request;
        Bytes credentials;
    };
    using Script = std::function<std::optional<MountReply>(std::size_t index, const Seen &seen,
                                                           int connection)>;

    // The script runs on the service's thread, so whatever it captures by reference must be
    // declared before the service and outlive it. The thread is started last, when the listener is
    // ready.
    ScriptedService(const std::string &directory, Script script) : script_(std::move(script)) {
        listener_ = xqm_socket_listen((directory + "/control.sock").c_str());
        EXPECT_GE(listener_, 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag is set first, then shutdown wakes a blocked accept, and the
    // descriptor is closed after the join, so its number cannot be reused while the thread may
    // still accept on it.
    ~ScriptedService() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    // Returns a copy made under the lock, as the thread may be adding to the list at the same
    // time.
    std::vector<Seen> seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

  private:
    void serve() {
        // Connections are served one at a time and index counts them from 0, so a script can tell
        // the first request from its repeats.
        for (std::size_t index = 0; !stop_; ++index) {
            const int connection = xqm_socket_accept(listener_);
            if (connection < 0) {
                return;
            }
            Seen seen;
            try {
                seen.request =
                    ControlProtocol::decodeRequest(ControlProtocol::receiveFrame(connection));
                // A second frame is read for this case alone: waiting for one that the client does
                // not send would block both sides.
                if (seen.request.action == "mount" && seen.request.version >= 8) {
                    seen.credentials = ControlProtocol::receiveFrame(connection);
                }
                {
                    // Recorded before the script runs and before a reply goes out. Once the client
                    // has its answer, the test is sure to find the request in seen().
                    std::lock_guard guard(lock_);
                    seen_.push_back(seen);
                }
                if (const auto reply = script_(index, seen, connection)) {
                    const std::string text = ControlProtocol::encodeReply(*reply);
                    ControlProtocol::sendFrame(
                        connection, std::span(reinterpret_cast<const std::uint8_t *>(text.data()),
                                              text.size()));
                }
            } catch (...) {
            }
            // Reached after a failure too. An exception that left the thread would end the whole
            // test program, so a broken connection costs no more than itself.
            close(connection);
        }
    }

    Script script_;
    int listener_ = -1;
    // Written by the test's thread and read by the service's thread.
    std::atomic<bool> stop_ = false;
    // Guards seen_, the list both threads use.
    std::mutex lock_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

// Describes the test program itself as the service: a real pid with its true start time that stays
// alive as long as the test. Each call makes a new instance, so a test that needs one steady
// identity calls this once and keeps the result.
MountServiceInfo thisProcessAsService() {
    MountServiceInfo info;
    info.instance = Uuid::random();
    info.pid = getpid();
    info.start = xqm_process_start(getpid());
    info.path = "/nonexistent/quorlin-service";
    info.build = std::string(64, '0');
    info.canRestart = true;
    return info;
}

// Repeats the operation ID of the request, without which the client rejects a reply as
// incompatible.
MountReply answer(const MountRequest &request) {
    MountReply reply;
    reply.operationID = request.operationID;
    return reply;
}

TEST(ScriptedMountService, AStopThatNeverEndsTheProcessTimesOut) {
    testsupport::TempDir run;
    const MountServiceInfo info = thisProcessAsService();
    ScriptedService service(run.path(), [&](std::size_t, const auto &seen, int) {
        MountReply reply = answer(seen.request);
        reply.service = info;
        return std::optional(reply);
    });
    const MountClient client(run.path(), kFakeTool);
    const auto start = std::chrono::steady_clock::now();
    // The script answers the shutdown, but the pid it reports is the test's own and does not end,
    // so the client waits until its limit.
    EXPECT_EQ(failureOf([&] { client.stopService(); }),
              std::make_pair(std::string("serviceUpgrade"),
                             std::string("The mount service has not finished stopping. Refresh "
                                         "its status before retrying.")));
    EXPECT_GE(secondsSince(start), 4.5);
    // Taken before the second stop below, so the count covers the first stop alone: a list to
    // learn the instance, then a shutdown that names it.
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].request.action, "list");
    EXPECT_EQ(seen[1].request.action, "shutdown");
    EXPECT_EQ(seen[1].request.version, 4);
    EXPECT_EQ(seen[1].request.serviceInstance, info.instance);

    // A cancellation ends the wait at once.
    quorlin::Cancellation cancellation;
    std::thread canceller([&] {
        // Long enough for the requests to be answered and the wait to begin, and far shorter than
        // the full wait of at least 4.5 seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancellation.cancel();
    });
    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(client.stopService(&cancellation), quorlin::OperationCancelled);
    // Below the full wait, so a return within this time has to come from the cancellation.
    EXPECT_LT(secondsSince(again), 3.0);
    canceller.join();
}

TEST(ScriptedMountService, AReplyWithoutIdentityOrForAnotherRequest) {
    testsupport::TempDir run;
    // Replaced between the client's calls, when no request is being answered. Declared before the
    // service, whose destructor joins the thread that calls it.
    std::function<std::optional<MountReply>(const MountRequest &)> behave;
    ScriptedService service(
        run.path(), [&](std::size_t, const auto &seen, int) { return behave(seen.request); });
    const MountClient client(run.path(), kFakeTool);

    behave = [](const MountRequest &request) {
        MountReply reply = answer(request);
        // Everything but the operation ID is as the client expects, so the ID alone causes the
        // refusal.
        reply.operationID = Uuid::random();
        return std::optional(reply);
    };
    EXPECT_EQ(failureOf([&] { client.sessions(); }).second,
              "The mount service returned an incompatible reply.");

    // An older service without an identity cannot be stopped safely.
    behave = [](const MountRequest &request) { return std::optional(answer(request)); };
    EXPECT_EQ(failureOf([&] { client.stopService(); }).first, "serviceUpgrade");
    // The last request is still the list: without an identity to name, no shutdown was sent.
    EXPECT_EQ(service.seen().back().request.action, "list");

    // No reply at all.
    behave = [](const MountRequest &) { return std::optional<MountReply>(); };
    EXPECT_EQ(failureOf([&] { client.sessions(); }),
              std::make_pair(std::string("transport"),
                             std::string("The mount service did not reply. Refresh the sessions "
                                         "before retrying; the operation may have finished.")));
}

// A file mount whose prepare-mount gets `ticket` and whose mount attempts
// get no reply the first `lost` times.
struct MountScript {
    bool ticket = true;
    int lost = 0;
};

TEST(ScriptedMountService, AMountWithoutATicketSendsNoCredentials) {
    testsupport::TempDir run;
    ScriptedService service(run.path(), [&](std::size_t, const auto &seen, int) {
        // The reply is complete and names a service but carries no mount ticket.
        MountReply reply = answer(seen.request);
        reply.service = thisProcessAsService();
        return std::optional(reply);
    });
    const MountClient client(run.path(), kFakeTool);
    const auto prepared = client.prepareMount("/srv/box.xqm", "pw", "", 255, std::nullopt,
                                              readOnly(), std::nullopt, false, std::nullopt);
    EXPECT_EQ(failureOf([&] { prepared.run(); }),
              std::make_pair(std::string("protocol"),
                             std::string("The mount service did not authorize this request. "
                                         "Refresh its status before retrying.")));
    // A single request arrived, so the mount, and with it the frame holding the password, was
    // never sent.
    ASSERT_EQ(service.seen().size(), 1u);
    EXPECT_EQ(service.seen()[0].request.action, "prepare-mount");
}

TEST(ScriptedMountService, ALostMountIsSentOnceMoreWithTheSameTicket) {
    // Request 0 prepares, requests 1 and 2 are the mount and its repeat. With lost = 1, request 1
    // is dropped and request 2 answered; with lost = 2, both are dropped.
    for (const int lost : {1, 2}) {
        testsupport::TempDir run;
        const Uuid ticket = Uuid::random();
        // Kept outside the script so that all replies name the same instance, which the checks
        // below compare.
        const MountServiceInfo info = thisProcessAsService();
        ScriptedService service(run.path(), [&](std::size_t index, const auto &seen, int) {
            MountReply reply = answer(seen.request);
            reply.service = info;
            if (seen.request.action == "prepare-mount") {
                reply.mountTicket = ticket;
            } else if (static_cast<int>(index) <= lost) {
                return std::optional<MountReply>();  // connection lost before the reply
            }
            return std::optional(reply);
        });
        const MountClient client(run.path(), kFakeTool);
        const auto prepared = client.prepareMount("/srv/box.xqm", "pw", "", 255, 2, readOnly(),
                                                  std::nullopt, false, std::nullopt);
        const auto failure = failureOf([&] { prepared.run(); });
        const auto seen = service.seen();
        // Three requests in both cases: the prepare and two attempts, with no third attempt even
        // when the second is lost as well.
        ASSERT_EQ(seen.size(), 3u) << lost;
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(seen[i].request.action, "mount");
            // The repeat carries the same operation ID, ticket and instance, which marks it as the
            // same operation and not a second mount.
            EXPECT_EQ(seen[i].request.operationID, seen[0].request.operationID);
            EXPECT_EQ(seen[i].request.mountTicket, ticket);
            EXPECT_EQ(seen[i].request.serviceInstance, info.instance);
            // The requests differ at least in their action; their normalized forms must be equal,
            // so the mount asks for just what was prepared.
            EXPECT_EQ(seen[i].request.normalized(), seen[0].request.normalized());
            // For i = 1 this compares the frame with itself; it counts for i = 2, where the repeat
            // must send the same credentials.
            EXPECT_EQ(seen[i].credentials, seen[1].credentials);
            EXPECT_GE(seen[i].credentials.size(), 16u);
        }
        // One loss is repaired by the second attempt; a second loss is final.
        EXPECT_EQ(failure.first, lost == 1 ? "" : "transport") << lost;
    }
}

TEST(ScriptedMountService, CancellingANetworkMountEndsTheServicesWait) {
    testsupport::TempDir run;
    const Uuid ticket = Uuid::random();
    quorlin::Cancellation cancellation;
    // Set by the service's thread and polled by the canceller below, hence atomic.
    std::atomic<bool> waiting = false;
    ScriptedService service(run.path(), [&](std::size_t, const auto &seen, int connection) {
        MountReply reply = answer(seen.request);
        reply.service = thisProcessAsService();
        if (seen.request.action == "prepare-mount") {
            reply.mountTicket = ticket;
            return std::optional(reply);
        }
        // The service waits for the network until its client's input ends.
        waiting = true;
        char byte;
        // Incoming bytes are dropped. The loop ends when the client ends its input (0) or the
        // connection fails (negative), and the reply can then still go out on the same connection.
        while (recv(connection, &byte, 1, 0) > 0) {
        }
        reply.error = EngineFailure("cancelled",
                                    "The network connection was cancelled. Any unfinished mount "
                                    "is kept for recovery.");
        return std::optional(reply);
    });
    const MountClient client(run.path(), kFakeTool);
    quorlin::NetworkSource source;
    source.server = "nas.local";
    source.share = "vault";
    source.path = "box.xqm";
    MountPreferences preferences;
    preferences.readOnly = true;
    const auto prepared =
        client.prepareMount(source, "user", "", "smb", "pw", "", std::nullopt, preferences);
    // A network mount uses a higher request version than the 8 of a file mount.
    EXPECT_EQ(prepared.request().version, 10);
    std::thread canceller([&] {
        // Cancels only once the service is inside the mount, so the cancellation meets a wait in
        // progress and not an earlier step.
        while (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancellation.cancel();
    });
    EXPECT_EQ(failureOf([&] { prepared.run(&cancellation); }).first, "cancelled");
    canceller.join();
    // The prepare and one mount. A lost connection is tried once more, but a cancelled mount must
    // not be.
    EXPECT_EQ(service.seen().size(), 2u);  // never repeated
}

}  // namespace
