// The network verbs through the real engine against a private smbd on
// 127.0.0.1: a container prepared for network use verifies and fully verifies
// over SMB; each kind of failure gives its code and message; SIGTERM ends a
// verb promptly; recover-network publishes a repaired local copy of a damaged
// or unclean container; host names resolve through the engine's own child.
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::last_line;

using testsupport::network_frame;
using testsupport::password_request;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::rekey_request;
using testsupport::SmbServer;
using testsupport::SmbServerOptions;

// Publishes containers on one SMB server shared by the suite and runs the engine's network verbs
// against it, comparing exit codes and output lines. The suite setup creates a local container,
// prepares it for network use and derives a damaged and an unclean copy from the result; the
// volume identity read there is what later tests expect or pass on. Because server and folder are
// shared, a test that pauses the server has to resume it before it can fail. The tests of weak
// servers and of the time-out start servers of their own.
constexpr char kPassword[] = "network password";
// Differs from the network password on purpose: preparing changes the password, so opening the
// published file with kPassword shows that the change took effect.
constexpr char kSourcePassword[] = "local password";

// The time-out is set here for every run and replaces whatever the caller put there; the callbacks
// in options are kept.
ProcessResult engine(const std::vector<std::string> &args, const std::string &input = "",
                     ProcessOptions options = {}) {
    options.timeout = std::chrono::minutes(3);
    return testsupport::run_program("quorlin-engine", args, input, options);
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string error_line(const std::string &code, const std::string &message) {
    return "{\"version\":1,\"event\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + message +
           "\"}";
}

// The error line of a failure of the local output.
std::string output_error_line(const std::string &code, const std::string &message) {
    std::string line = error_line(code, message);
    // The last character is the closing brace, so inserting at size() - 1 puts the member inside
    // the object: {"code":"x"} becomes {"code":"x","destination":true}.
    return line.insert(line.size() - 1, ",\"destination\":true");
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// A writer that began a write session on the local container and ended
// without finishing it (the sector written is the one already there).
void leave_unclean(const std::string &path, const char *password) {
    // The unfinished session needs a process that really ends, so the work is done in a child and
    // the test process never opens the container itself.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        xqm_container *handle = nullptr;
        uint8_t sector[512];
        // Each step returns 0 on success and the chain stops at the first failure. The sector is
        // read before the write session begins and written back unchanged, so the copy differs by
        // its open session and not by its contents. The sync comes last, so that the session is on
        // disk when the child leaves.
        const bool ok = xqm_use_builtin_system_key() == 0 &&
                        xqm_open_mode(path.c_str(), XQM_OPEN_EXCLUSIVE, &handle) == 0 &&
                        xqm_set_credentials(handle, password, 255) == 0 &&
                        xqm_read_sector(handle, 2, sector) == 0 && xqm_batch_writes(handle) == 0 &&
                        xqm_write_sector(handle, 2, sector) == 0 && xqm_sync(handle) == 0;
        // _exit also skips the exit handlers and buffered output that the child inherited from the
        // test process, which would otherwise run or appear twice.
        _exit(ok ? 0 : 1);  // no close: the write session stays open on disk
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only when the child ended normally, hence the order of the two
    // checks.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Entries of a directory whose name begins with `prefix`.
int entries_with_prefix(const std::string &directory, const std::string &prefix) {
    int count = 0;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        // A folder that cannot be read gives -1, so a caller that expects 0 fails instead of
        // passing unchecked.
        return -1;
    }
    while (dirent *entry = readdir(dir)) {
        // rfind with position 0 looks only at the start of the name, so a prefix found further
        // inside does not count.
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
    // tells which. The socket never listens and is closed, so a connection to the port is refused.
    // A test that uses it would see a network error if the engine contacted the server before
    // checking its arguments.
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// The network credential frame and the container password request.
std::string credentials(const std::string &container_password = kPassword,
                        const std::string &smb_password = SmbServer::password()) {
    // Both parts travel on the same standard input, the network frame first. The two defaults are
    // right, so a test can spoil one password and leave the other valid.
    return network_frame(SmbServer::user(), "", smb_password) +
           password_request(container_password);
}

// Server, folder and identity are static because creating and preparing the containers is done
// once for all tests of the suite. The tests only read the published files.
class EngineNetwork : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Leaves server_ null, which makes SetUp skip each test with the reason.
        if (!SmbServer::unavailable_reason().empty()) {
            return;
        }
        server_ = new SmbServer();
        dir_ = new testsupport::TempDir();
        chmod(dir_->path().c_str(), 0700);
        const std::string source = dir_->file("source.xqm");
        const std::string prepared = dir_->file("prepared.xqm");
        ProcessResult created =
            engine({"create", source, std::to_string(16 << 20), "ext4", "NETWORK", "fast", "16384"},
                   rekey_request("", kSourcePassword, 9));
        ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
        // Writes a second container and leaves source.xqm in place, which later serves as the
        // output file that already exists.
        ProcessResult made = engine({"prepare-network", source, prepared, "fast", "16384"},
                                    rekey_request(kSourcePassword, kPassword));
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        const std::string line = last_line(made.out);
        ASSERT_TRUE(has(line, "\"networkProfile\":true")) << line;
        const size_t at = line.find("\"volumeID\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        // The searched text "volumeID":" with its quotes and colon is 12 characters long, so the
        // identity starts at at + 12 and is taken as 32 characters.
        volume_id_ = line.substr(at + 12, 32);

        const std::vector<uint8_t> bytes = read_all(prepared);
        server_->write_file("net.xqm", bytes);
        // Slot B's checkpoint header (the second 4096 bytes), one byte changed.
        std::vector<uint8_t> damaged = bytes;
        // Byte 4296 lies 200 bytes into the second block of 4096. XOR with 1 changes it whatever
        // its value was, and working on a copy keeps bytes intact for the unclean container.
        damaged[4096 + 200] ^= 0x01;
        server_->write_file("damaged.xqm", damaged);
        const std::string unclean = dir_->file("unclean.xqm");
        {
            // The inner scope closes the stream, so the whole file is written before leave_unclean
            // opens it by its path.
            std::ofstream out(unclean, std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
        // The session has to be left open on a local file, since the function takes a local path;
        // only then is the file read back and published.
        leave_unclean(unclean, kPassword);
        server_->write_file("unclean.xqm", read_all(unclean));
        // A salted container: a format that is never used over the network.
        server_->write_file("salted.xqm", read_all(testsupport::container_fixture("f5-aes.xqm")));
        mkdir(dir_->file("shared").c_str(), 0777);
        // The umask cuts the mode given to mkdir, so chmod is what really lets others write. The
        // recovery case for a shared output folder depends on that.
        chmod(dir_->file("shared").c_str(), 0777);
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when the suite was skipped. The
        // server ends before the folder is removed.
        delete server_;
        server_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) {
            GTEST_SKIP() << SmbServer::unavailable_reason();
        }
    }

    static SmbServer *server_;
    static testsupport::TempDir *dir_;
    static std::string volume_id_;
};
SmbServer *EngineNetwork::server_ = nullptr;
testsupport::TempDir *EngineNetwork::dir_ = nullptr;
std::string EngineNetwork::volume_id_;

TEST_F(EngineNetwork, VerifiesAndFullyVerifiesOverSmb) {
    ProcessResult verified = engine(
        {"verify-network", server_->address(), SmbServer::share(), "net.xqm"}, credentials());
    ASSERT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    const std::string line = last_line(verified.out);
    EXPECT_TRUE(has(line, "\"event\":\"result\",\"format\":\"Quorlin compressed\"")) << line;
    // Ties the remote file to the container made in the suite setup, since the identity must be
    // the one that prepare-network reported. A plain verify must not claim the full check.
    EXPECT_TRUE(has(line, "\"fullVerified\":false,\"networkProfile\":true,\"volumeID\":\"" +
                              volume_id_ + "\",\"filesystemType\":\"ext\""))
        << line;
    EXPECT_TRUE(has(line, "\"verified\":true,\"recoveryRequired\":false")) << line;
    // The recovery test expects this member for its local copy; for a file on the share it has to
    // be absent.
    EXPECT_FALSE(has(line, "allocatedSize")) << line;
    EXPECT_EQ(verified.out, line + "\n");  // no progress, exactly one line

    // Here the expected identity is passed and matches; the failure table holds the run where it
    // does not.
    ProcessResult full = engine({"verify-network-full", server_->address(), SmbServer::share(),
                                 "net.xqm", "--volume-id=" + volume_id_},
                                credentials());
    ASSERT_EQ(full.exit_code, 0) << full.out << full.err;
    EXPECT_TRUE(has(last_line(full.out), "\"fullVerified\":true")) << full.out;
    // The newline is part of the search, so the final progress must be a line of its own that
    // reaches exactly 1.0000.
    EXPECT_TRUE(has(full.out, "{\"version\":1,\"event\":\"progress\",\"fraction\":1.0000}\n"))
        << full.out;
}

TEST_F(EngineNetwork, HostNamesResolveThroughTheEnginesChild) {
    ProcessResult resolved = engine({"resolve-network-host", "localhost"});
    EXPECT_EQ(resolved.exit_code, 0);
    // This verb prints the bare address, without JSON and without a newline, so the output is
    // compared exactly.
    EXPECT_EQ(resolved.out, "127.0.0.1");
    ProcessResult literal = engine({"resolve-network-host", "127.0.0.1"});
    EXPECT_EQ(literal.exit_code, 0);
    EXPECT_EQ(literal.out, "127.0.0.1");
    // The top-level name "invalid" is reserved and never resolves, so the case does not depend on
    // the network of the machine.
    ProcessResult unknown = engine({"resolve-network-host", "no-such-host.invalid"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");

    // Reaches the same server by name and port, so the lookup is also tested as part of a real
    // network verb.
    const std::string server = "localhost:" + std::to_string(server_->port());
    ProcessResult verified =
        engine({"verify-network", server, SmbServer::share(), "net.xqm"}, credentials());
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST_F(EngineNetwork, FailuresGiveTheirCodeAndMessage) {
    const std::string address = server_->address();
    const std::string share = SmbServer::share();
    // As long as a real identity, so the engine reports a different container rather than a
    // malformed argument.
    const std::string wrong_id(32, '0');
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int exit_code;
        std::string line;
    };
    // Only the wrong container password gives exit code 2; the other rows give 1. The part after
    // the escaped line break names the SMB stage reached, which separates cases under the same
    // code: an unknown share fails at tree-connect, a missing file at open. The bad host name has
    // no such part because it is refused before any SMB stage, while the path with traversal is
    // refused at open. The last two rows name a port without a listener, so their local errors
    // prove that the output is checked first.
    const Case cases[] = {
        {"wrong SMB password",
         {"verify-network", address, share, "net.xqm"},
         credentials(kPassword, "not the smb password"),
         1,
         error_line("networkCredentials",
                    "Network sign-in or access was denied. Check the SMB account and share "
                    "permissions.\\u000aSMB session-setup, status 0xc000006d.")},
        {"wrong container password",
         {"verify-network", address, share, "net.xqm"},
         credentials("not the password"),
         2,
         error_line("credentials",
                    "The container password did not match, or its authenticated metadata is "
                    "damaged.")},
        {"wrong volume identity",
         {"verify-network-full", address, share, "net.xqm", "--volume-id=" + wrong_id},
         credentials(),
         1,
         error_line("identity",
                    "The remote file has a different container identity. Confirm the source "
                    "before connecting again.")},
        {"damaged checkpoint",
         {"verify-network", address, share, "damaged.xqm"},
         credentials(),
         1,
         error_line("recovery",
                    "The remote container needs recovery. Unmount all clients and create a local "
                    "recovery copy.")},
        {"host name breaking the rules",
         {"verify-network", "bad-.example", share, "net.xqm"},
         credentials(),
         1,
         error_line("networkSource",
                    "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, "
                    "a share and a relative container path without credentials, traversal or "
                    "alternate streams.")},
        {"malformed frame",
         {"verify-network", address, share, "net.xqm"},
         "BVN2",
         1,
         error_line("protocol", "Invalid network credentials.")},
        {"unknown share",
         {"verify-network", address, "noshare", "net.xqm"},
         credentials(),
         1,
         error_line("network",
                    "The network operation failed. Keep the original and verify any completed "
                    "local output.\\u000aSMB tree-connect, status 0xc00000cc.")},
        {"missing file",
         {"verify-network", address, share, "dir/absent.xqm"},
         credentials(),
         1,
         error_line("network",
                    "The network operation failed. Keep the original and verify any completed "
                    "local output.\\u000aSMB open, status 0xc0000034.")},
        {"path with traversal",
         {"verify-network", address, share, "../net.xqm"},
         credentials(),
         1,
         error_line("networkSource",
                    "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, "
                    "a share and a relative container path without credentials, traversal or "
                    "alternate streams.\\u000aSMB open, status 0x00000000.")},
        {"format not for the network",
         {"verify-network", address, share, "salted.xqm"},
         credentials(),
         1,
         error_line("containerRevision",
                    "This Brimvale version cannot use this container format or encryption "
                    "profile over the network. Convert an older container, or update Brimvale "
                    "if it was created by a newer version.")},
        {"output folder others may write, nothing contacted",
         {"recover-network", "127.0.0.1:" + std::to_string(closed_port()), share, "net.xqm",
          dir_->file("shared/out.xqm")},
         credentials(),
         1,
         output_error_line("recoveryCopy",
                           "Recovery needs a readable source and a private local output folder "
                           "owned by your account.")},
        {"existing output, nothing contacted",
         {"recover-network", "127.0.0.1:" + std::to_string(closed_port()), share, "net.xqm",
          dir_->file("source.xqm")},
         credentials(),
         1,
         output_error_line("destinationExists",
                           "The destination already exists. Choose a new local filename.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = engine(c.args, c.input);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // The whole output is compared, so a failure must print its one line and nothing else.
        EXPECT_EQ(result.out, c.line + "\n");
    }
}

TEST_F(EngineNetwork, FileHeldForWritingByAnotherClientIsBusy) {
    // Keeps the file open from a second client until the end of the test, when its destructor
    // runs.
    testsupport::SmbFileHolder other(*server_, "net.xqm");
    // Without the other client the verb would simply succeed, so this separates a failed setup
    // from a wrong answer of the engine.
    ASSERT_TRUE(other.holding());
    ProcessResult result = engine(
        {"verify-network", server_->address(), SmbServer::share(), "net.xqm"}, credentials());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              error_line("busy",
                         "The container is in use. A writer or recovery operation requires every "
                         "other client to unmount.\\u000aSMB open, status 0xc0000043.") +
                  "\n");
}

TEST_F(EngineNetwork, WeakServersAreRefused) {
    struct Case {
        const char *name;
        SmbServerOptions options;
        const char *stage;
    };
    // The stage shows where each server fails: the one limited to older dialects is refused at
    // connect, the one without encryption only at negotiate.
    const Case cases[] = {
        {"older dialects only", {"SMB2_02", "SMB3_00", "required"}, "connect"},
        {"no encryption", {"SMB3", "", "off"}, "negotiate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, gone at the end of the loop body, so the shared server keeps
        // its settings.
        SmbServer weak(c.options);
        ProcessResult result = engine(
            {"verify-network", weak.address(), SmbServer::share(), "net.xqm"}, credentials());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, error_line("unsupported",
                                         "The server must support SMB 3.0.2 or later with "
                                         "signing and encryption.\\u000aSMB " +
                                             std::string(c.stage) + ", status 0x00000000.") +
                                  "\n");
    }
}

// Uses the steady clock, which a change of the system time does not move, and a plain integer,
// which an atomic can carry between two threads.
int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a signalled verb may take to end, its exit included: the flag is
// polled every 50 ms, and a sanitizer build's exit on a loaded machine takes
// seconds. Without the signal the verb would wait for the stopped server
// until the 30-second network time-out, far past this fence.
constexpr int64_t kSignalledEndMs = 10000;

// True once a connection to the server's port holds bytes that the server
// has not read: with smbd stopped, the client's first request waits there.
bool request_waits_at(uint16_t port) {
    // A server that listens on an IPv6 socket shows its IPv4 clients in the second table, so both
    // are searched.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            // Only the first five columns matter. In a row like "0: 0100007F:01BD 0100007F:D2F4 01
            // 00000000:0000005F" the local port is 0x01BD, or 445, and the number behind the last
            // colon, 0x5F, says that 95 received bytes are still unread.
            fields >> slot >> local >> remote >> state >> queues;
            const auto colon = local.rfind(':');
            const auto split = queues.find(':');
            // State 01 is an established connection. The kernel completes connections for a
            // stopped server, so the client appears here even before it is accepted. Listening
            // sockets must be left out, because their receive column counts waiting connections
            // and not bytes.
            if (colon == std::string::npos || split == std::string::npos || state != "01") {
                continue;
            }
            // Comparing the local port picks the server's end of the connection; the client's own
            // row has this port in the remote column.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port &&
                std::stoul(queues.substr(split + 1), nullptr, 16) > 0) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(EngineNetwork, SigtermEndsANetworkVerbPromptlyWhileConnecting) {
    // Paused before the engine starts, so the verb cannot get past its first request.
    server_->pause();
    // Written by the signalling thread and read by the test, hence atomic; 0 means that no signal
    // was sent.
    std::atomic<int64_t> signalled_at{0};
    std::thread signaller;
    ProcessOptions options;
    const uint16_t port = server_->port();
    options.started = [&, port](int pid) {
        // The wait needs a thread of its own, because engine() returns only when the child has
        // ended and a verb stuck on a paused server prints nothing to react to. The process number
        // and port are copied, since the callback's parameters are gone once it returns;
        // signalled_at outlives the thread because of the join below.
        signaller = std::thread([pid, port, &signalled_at] {
            // Signalled once its negotiate request waits at the stopped
            // server, however long a loaded machine takes to get there.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            // After the limit the signal is sent anyway, so the thread always ends and the join
            // cannot wait forever.
            while (!request_waits_at(port) && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Taken before the signal is sent, so the measured time cannot come out too short.
            signalled_at = monotonic_ms();
            kill(pid, SIGTERM);
        });
    };
    ProcessResult result =
        engine({"verify-network-full", server_->address(), SmbServer::share(), "net.xqm"},
               credentials(), options);
    // Taken before the join and the resume, which are not part of the verb's own time.
    const int64_t ended = monotonic_ms();
    // The thread exists only if the started callback ran. A thread that is still joinable when
    // destroyed would end the whole test program.
    if (signaller.joinable()) {
        signaller.join();
    }
    // Comes before the assertions, so a failure cannot leave the shared server stopped for the
    // following tests.
    server_->resume();
    EXPECT_EQ(result.exit_code, 1);
    // Cancelled while connecting: the message names the stage reached.
    EXPECT_EQ(result.out, error_line("cancelled",
                                     "Network operation cancelled.\\u000aSMB "
                                     "negotiate, status 0x00000000.") +
                              "\n");
    ASSERT_NE(signalled_at.load(), 0);
    EXPECT_LE(ended - signalled_at.load(), kSignalledEndMs);
}

TEST_F(EngineNetwork, SigtermEndsANetworkVerbPromptlyWhileReading) {
    int64_t signalled_at = 0;
    ProcessResult result;
    int64_t ended = 0;
    // The container is small: on a loaded machine the verb may have read all
    // of it before this process sees its first progress line. Such a run
    // proves nothing and is made again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Reset for each attempt, since the callback uses 0 to recognise the first output of the
        // current run.
        signalled_at = 0;
        ProcessOptions options;
        options.on_output = [&](int pid, const std::string &) {
            if (signalled_at == 0) {
                // The first progress line: the server stops answering, then
                // the verb is told to stop while it waits for the server.
                server_->pause();
                signalled_at = monotonic_ms();
                kill(pid, SIGTERM);
            }
        };
        result = engine({"verify-network-full", server_->address(), SmbServer::share(), "net.xqm"},
                        credentials(), options);
        ended = monotonic_ms();
        // Done in each round, both for the next attempt and for the tests that follow.
        server_->resume();
        // A result line means that the verb finished before the signal took effect, so another
        // attempt is made. After the fifth attempt the last run is judged as it stands.
        if (!has(result.out, "\"event\":\"result\"")) {
            break;
        }
    }
    ASSERT_NE(signalled_at, 0);
    EXPECT_LE(ended - signalled_at, kSignalledEndMs);
    EXPECT_EQ(result.exit_code, 1);
    // The signal may come just before the next request is sent: then the verb
    // stops between requests and the session still closes the file.
    const std::string between = error_line("cancelled", "Network operation cancelled.");
    // When the signal arrives during a request, the message names the stage "io"; between two
    // requests there is no stage to name.
    const std::string waiting = error_line("cancelled",
                                           "Network operation cancelled.\\u000aSMB "
                                           "io, status 0x00000000.");
    const std::string line = last_line(result.out);
    ASSERT_TRUE(line == between || line == waiting) << result.out;
    if (line == waiting) {
        // The remote file could not be closed any more.
        EXPECT_TRUE(has(result.err, "Closing the remote container was not confirmed."))
            << result.err;
    }
}

// Its own server and no container: the wait is the whole test, which ctest
// runs beside the others.
TEST(EngineNetworkStoppedServer, TimesOutWithinTheBound) {
    // This test has no fixture to skip it, so it asks for the reason itself.
    const std::string why = SmbServer::unavailable_reason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The pause lasts as long as the network time-out, about 30 seconds, and with a server of its
    // own it does not hold up the suite above.
    SmbServer server;
    server.pause();
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result =
        engine({"verify-network", server.address(), SmbServer::share(), "net.xqm"}, credentials());
    // Measured before the server is resumed, so the figure covers the engine's run alone.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    server.resume();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, error_line("networkTimeout",
                                     "The server did not respond in time. Check the connection "
                                     "before starting a new operation.\\u000aSMB negotiate, "
                                     "status 0x00000000.") +
                              "\n");
    // The time-out is 30 seconds: never sooner, and later only by the
    // program's start and exit, which a loaded machine stretches (by 3 s
    // under a load of 60 on 8 cores), hence the wide fence.
    EXPECT_GE(elapsed, std::chrono::seconds(29));
    EXPECT_LE(elapsed, std::chrono::seconds(45));
}

TEST_F(EngineNetwork, RecoverNetworkPublishesARepairedLocalCopy) {
    // Both files derive from the same prepared container, so the same password and volume identity
    // fit them, while the damage differs: a changed checkpoint header in one, an unfinished write
    // session in the other.
    for (const char *name : {"damaged.xqm", "unclean.xqm"}) {
        SCOPED_TRACE(name);
        // Each source gets its own output name, because an existing file is refused.
        const std::string output = dir_->file(std::string("recovered-") + name);
        ProcessResult result = engine({"recover-network", server_->address(), SmbServer::share(),
                                       name, output, "--volume-id=" + volume_id_},
                                      credentials());
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        const std::string line = last_line(result.out);
        EXPECT_TRUE(has(line, "\"fullVerified\":true")) << line;
        EXPECT_TRUE(has(line, "\"verified\":true,\"recoveryRequired\":false")) << line;
        EXPECT_TRUE(has(line, "\"allocatedSize\":")) << line;  // the local copy
        // The three searches show that each phase was reported, but they do not check the order in
        // which the phases came.
        EXPECT_TRUE(has(result.out, "\"phase\":\"network-copying\"")) << result.out;
        EXPECT_TRUE(has(result.out, "\"phase\":\"network-verifying\"")) << result.out;
        EXPECT_TRUE(has(result.out, "\"phase\":\"repair-copying\"")) << result.out;
        // No working entry with this prefix may remain beside the published copy. A folder that
        // cannot be read gives -1 and fails here too.
        EXPECT_EQ(entries_with_prefix(dir_->path(), ".brimvale-network-"), 0);

        // The copy verifies locally with the same password.
        ProcessResult local = engine({"verify", output}, password_request(kPassword));
        EXPECT_EQ(local.exit_code, 0) << local.out;
    }
}

}  // namespace
