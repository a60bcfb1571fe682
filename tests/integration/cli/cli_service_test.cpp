// brimvale's session and service commands against the real quorlin-service,
// started on demand by the tool in its default runtime directory. The tests
// run in a mount namespace of their own with an empty home directory, so the
// user's own service and sessions are never touched.
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorlin/control_protocol.h"
#include "runtime/runtime.h"
#include "testsupport/leftover_service.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/user_files.h"

namespace {

const char *const kUuid = "0B7A9E52-3C1D-4F6A-8E2B-9D4C5A6B7C8D";

class ServiceCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An empty home directory for this process and its children only.
        ASSERT_EQ(mount("tmpfs", testsupport::home_directory().c_str(), "tmpfs", 0, "mode=0700"),
                  0);
    }

    // The service is stopped before its folders are removed, so that it cannot go on using or
    // refilling a tree that the next test expects to be absent. The home mount itself stays for
    // the whole suite.
    void TearDown() override {
        // Whatever a test left running goes with it.
        testsupport::killLeftoverService(run_, bundle_.service());
        std::filesystem::remove_all(testsupport::home_directory() + "/.local");
    }

    // The installed brimvale, with the service beside it, as a script runs it.
    testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments,
                                        const std::string &input = "") const {
        // setsid gives brimvale a session without a controlling terminal. It may have to fork to
        // do so, and --wait then makes it stay until the child ends and pass on its status, so
        // exit_code is brimvale's own.
        std::vector<std::string> argv{"/usr/bin/setsid", "--wait",
                                      bundle_.programs() + "/brimvale"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testsupport::ProcessOptions options;
        options.input = input;
        return testsupport::run_process(argv, options);
    }

    // Reads the pid from the file the service keeps in its runtime folder. Empty text gives 0,
    // which is no valid pid here, so callers check for a value above 0 before they trust it. Text
    // that does not start with a number makes std::stoi throw.
    pid_t servicePid() const {
        const std::string text = testsupport::read_text(run_ + "/service.pid");
        return text.empty() ? 0 : std::stoi(text);
    }

    // A session record of the registry, written before the service starts.
    void writeSession(const std::string &phase, const std::string &message) const {
        // The folder name and the record's id are the same UUID. The phase and message go into the
        // JSON unescaped, so callers must pass text without quotes, backslashes or control
        // characters.
        const std::string directory = run_ + "/" + kUuid;
        std::filesystem::create_directories(directory);
        // create_directories leaves modes that depend on the umask, so each level from .local down
        // to the session folder is set to 0700 explicitly.
        for (const std::string &path :
             {testsupport::home_directory() + "/.local",
              testsupport::home_directory() + "/.local/share", library_, run_, directory}) {
            chmod(path.c_str(), 0700);
        }
        const std::string fuse = "/private/tmp/Brimvale-" + std::to_string(geteuid()) + "/" + kUuid;
        // The stream is a temporary that is destroyed at the end of this statement, so the record
        // is flushed and closed before its mode is changed below.
        std::ofstream(directory + "/session.json")
            << R"({"version":4,"id":")" << kUuid << R"(","operationID":")" << kUuid
            << R"(","path":"/home/u/box.xqm","sourceDevice":1,"sourceInode":2,)"
            << R"("workerPID":0,"workerStart":0,"fusePath":")" << fuse << R"(","guestPath":")"
            << fuse << R"(","devices":[],"phase":")" << phase << R"(","message":")" << message
            << R"(","filesystemBackend":"exfat"})";
        chmod((directory + "/session.json").c_str(), 0600);
    }

    // brimvale takes the service beside it. The stand-in worker must be
    // executable for a restart to go ahead.
    testsupport::ServiceBundle bundle_{{"brimvale", "quorlin-engine"}};
    // Members are initialised in the order they are declared, so this must stay below bundle_,
    // whose programs folder it uses. The chmod thus runs for each test before its body starts.
    bool workerExecutable_ =
        chmod((bundle_.programs() + "/quorlin-mount-worker").c_str(), 0755) == 0;
    std::string library_ = testsupport::home_directory() + "/.local/share/Quorlin";
    // Built from library_, which therefore has to be declared first.
    std::string run_ = library_ + "/run";
};

TEST_F(ServiceCommands, SessionsStartsTheServiceAndListsNothing) {
    const auto text = brimvale({"sessions"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "No mounted containers.\n");
    EXPECT_EQ(text.err, "");
    const pid_t pid = servicePid();
    ASSERT_GT(pid, 0);
    // xqm_process_start gives 0 for a process that is gone, as the stop test relies on, so a
    // nonzero value shows that the pid file names a live process and is not merely left over.
    EXPECT_NE(xqm_process_start(pid), 0u);

    const auto json = brimvale({"sessions", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");
    EXPECT_EQ(servicePid(), pid);  // the same service answered
}

TEST_F(ServiceCommands, StatusRestartAndStop) {
    const auto status = brimvale({"service-status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "Mount service: current\nService can restart.\n");
    // The option stands before the command here and after it in the second stop below, so both
    // positions are covered. The text is compared whole, which also fixes the key order and the
    // final line feed.
    const auto json = brimvale({"--json", "service-status"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, R"({"canRestartService":true,"serviceUpdateAvailable":false,"sessions":[],)"
                        R"("warnings":[]})"
                        "\n");
    // Kept so that the restart can be shown to replace the process: the pid in the file must
    // change and the first process must have ended by the time brimvale returns.
    const pid_t first = servicePid();

    const auto restart = brimvale({"restart-service"});
    EXPECT_EQ(restart.exit_code, 0) << restart.err;
    EXPECT_EQ(restart.out, "Mount service: current\nService can restart.\n");
    const pid_t second = servicePid();
    EXPECT_NE(second, first);
    EXPECT_EQ(xqm_process_start(first), 0u);

    const auto stop = brimvale({"stop-service"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Mount service stopped.\n");
    EXPECT_EQ(xqm_process_start(second), 0u);
    // Nothing runs: still stopped, and nothing is started.
    const auto again = brimvale({"stop-service", "--json"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "{\"stopped\":true}\n");
    // Checked after the second stop, so it covers both that the socket was removed and that asking
    // again did not bring a service back.
    EXPECT_FALSE(std::filesystem::exists(run_ + "/control.sock"));
}

// The user named a session that is not there: nothing was unmounted.
TEST_F(ServiceCommands, UnmountOfAnUnknownSessionSaysThereIsNone) {
    // One expected sentence serves both modes: it goes to standard error in text mode and into the
    // message of the JSON document on standard output with --json.
    const std::string none = std::string("There is no mount session ") + kUuid +
                             ". Use brimvale sessions to find the session UUID.";
    const auto text = brimvale({"unmount", kUuid});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, none + "\n");
    const auto json = brimvale({"--json", "unmount", kUuid});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out, "{\"code\":\"session\",\"message\":\"" + none + "\"}\n");

    // A malformed UUID gets the usage hint instead of the "no mount session" sentence, so the two
    // mistakes stay distinguishable.
    const auto bad = brimvale({"unmount", "not-a-uuid"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err,
              "Use brimvale sessions to find the session UUID, then brimvale unmount UUID.\n");
}

TEST_F(ServiceCommands, AKeptSessionIsListedAndBlocksARestart) {
    // Written before the first command, so that the service started by it finds the record.
    writeSession("writeFailed", "Writes were not confirmed.");
    const auto text = brimvale({"sessions"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, std::string(kUuid) +
                            "  writeFailed  /home/u/box.xqm\n  Writes were not confirmed.\n");
    const auto json = brimvale({"sessions", "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    // rfind with position 0 tests for a prefix. The rest of the document, which begins with a
    // fusePath that varies with the user id, is left unchecked.
    EXPECT_EQ(json.out.rfind(R"([{"devices":[],"filesystemBackend":"exfat","fusePath":)", 0), 0u)
        << json.out;

    const auto status = brimvale({"service-status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out,
              "Mount service: current\nUnmount containers and finish recovery before restarting "
              "the service.\n");
    // The refused restart must leave the service alone, so both the pid on file and the life of
    // that process are checked afterwards.
    const pid_t running = servicePid();
    const auto restart = brimvale({"restart-service"});
    EXPECT_EQ(restart.exit_code, 1);
    EXPECT_EQ(restart.out, "");
    EXPECT_EQ(restart.err,
              "Unmount all containers and finish session recovery before restarting the mount "
              "service. Existing sessions have been left running.\n");
    EXPECT_EQ(servicePid(), running);
    EXPECT_NE(xqm_process_start(running), 0u);
}

TEST_F(ServiceCommands, WarningsFollowTheStatusLines) {
    // Three damaged records: each becomes one warning.
    for (const char *id :
         {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
          "33333333-3333-4333-8333-333333333333"}) {
        const std::string directory = run_ + "/" + id;
        std::filesystem::create_directories(directory);
        std::ofstream(directory + "/session.json") << "{not json";
    }
    for (const std::string &path :
         {testsupport::home_directory() + "/.local",
          testsupport::home_directory() + "/.local/share", library_, run_}) {
        chmod(path.c_str(), 0700);
    }
    const auto status = brimvale({"service-status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    std::vector<std::string> lines;
    std::stringstream out(status.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    // Two status lines plus one line for each of the three damaged records make five. The final
    // line feed adds no empty entry, because getline stops at the end of the text.
    ASSERT_EQ(lines.size(), 5u) << status.out;
    EXPECT_EQ(lines[0], "Mount service: current");
    EXPECT_EQ(lines[1], "Unmount containers and finish recovery before restarting the service.");
    // Only the start of each warning is checked, so neither their order nor their wording matters
    // here.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(lines[i].rfind("Session ", 0), 0u) << lines[i];
    }
}

// This build has no mount workers: the service takes the request with its
// ticket and credentials, then refuses it with one line of its own.
TEST_F(ServiceCommands, MountsAreRefusedByTheServiceAndLeaveNoSession) {
    testsupport::TempDir files;
    const std::string container = files.file("box.xqm");
    std::ofstream(container) << "not a container";
    const auto local =
        brimvale({"mount", container, "--password-stdin", "--partition", "2"}, "secret\n");
    EXPECT_EQ(local.exit_code, 1);
    EXPECT_EQ(local.out, "");
    // Counting line feeds pins the refusal to a single line without fixing its wording.
    EXPECT_EQ(std::count(local.err.begin(), local.err.end(), '\n'), 1) << local.err;
    EXPECT_GT(servicePid(), 0);  // the refusal came from the service

    const auto network =
        brimvale({"mount-network", "nas.local", "vault", "box.xqm", "--credentials-stdin"},
                 R"({"user":"u","networkPassword":"p","password":"secret"})");
    EXPECT_EQ(network.exit_code, 1);
    EXPECT_EQ(network.out, "");
    EXPECT_EQ(std::count(network.err.begin(), network.err.end(), '\n'), 1) << network.err;

    const auto sessions = brimvale({"sessions"});
    EXPECT_EQ(sessions.out, "No mounted containers.\n");
}

TEST_F(ServiceCommands, ABadNetworkLocationIsRefusedBeforeAnything) {
    const auto result = brimvale({"mount-network", "nas.local", "vault", "box.xqm", "--volume-id",
                                  "xyz", "--credentials-stdin"},
                                 "{}");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // This holds as evidence because the home starts empty and the teardown removes .local, so a
    // run folder here could come only from this command.
    EXPECT_FALSE(std::filesystem::exists(run_));  // no service was started
}

// What a service of a complete build would list, answered by a stand-in on
// the control socket: this build's service mounts nothing yet.
TEST_F(ServiceCommands, MountedSessionsShowTheirVolumeAndMessage) {
    std::filesystem::create_directories(run_);
    for (const std::string &path :
         {testsupport::home_directory() + "/.local",
          testsupport::home_directory() + "/.local/share", library_, run_}) {
        chmod(path.c_str(), 0700);
    }
    // The socket listens before the thread and brimvale start, so the client finds it there
    // however late the thread reaches accept.
    const int listener = xqm_socket_listen((run_ + "/control.sock").c_str());
    ASSERT_GE(listener, 0);
    std::thread standIn([listener] {
        const int connection = xqm_socket_accept(listener);
        if (connection < 0) {
            return;
        }
        // An exception leaving a thread's function would end the whole test program. Caught here,
        // it leads to a closed connection without a reply, and the expectations below report the
        // failure.
        try {
            const quorlin::MountRequest request = quorlin::ControlProtocol::decodeRequest(
                quorlin::ControlProtocol::receiveFrame(connection));
            quorlin::MountReply reply;
            // The reply carries the operation ID of the request it answers, so it has to be taken
            // from the decoded request.
            reply.operationID = request.operationID;
            quorlin::MountSession mounted;
            mounted.id = *quorlin::Uuid::parse(kUuid);
            mounted.operationID = mounted.id;
            mounted.path = "/home/u/a.xqm";
            mounted.fusePath = "/run/user/0/Brimvale/" + std::string(kUuid);
            mounted.guestPath = mounted.fusePath;
            mounted.phase = quorlin::MountPhase::mounted;
            mounted.message = "Writes are paused.";
            // The copy keeps the fusePath of the mounted session, yet the expected output has no
            // "File manager" line for it: the phase decides whether that line is shown. Resetting
            // the message removes the message line as well.
            quorlin::MountSession starting = mounted;
            starting.id = *quorlin::Uuid::parse("1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");
            starting.path = "/home/u/b.xqm";
            starting.phase = quorlin::MountPhase::starting;
            starting.message.reset();
            reply.sessions = {mounted, starting};
            const std::string text = quorlin::ControlProtocol::encodeReply(reply);
            xqm_socket_send(connection, text.data(), static_cast<std::uint32_t>(text.size()));
        } catch (...) {
        }
        close(connection);
    });
    const auto text = brimvale({"sessions"});
    // Joined before the listener is closed, because the thread uses that descriptor in accept.
    standIn.join();
    close(listener);
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, std::string(kUuid) + "  mounted  /home/u/a.xqm\n" +
                            "  File manager: /run/user/0/Brimvale/" + kUuid + "\n" +
                            "  Writes are paused.\n" +
                            "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F  starting  /home/u/b.xqm\n");
}

}  // namespace
