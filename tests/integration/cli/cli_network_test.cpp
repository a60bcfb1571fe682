// The network commands through the real brimvale and engine: prepare-network
// making a network-compatible copy, the refusals of verify-network,
// verify-network-full and recover-network with their texts and statuses, and
// the three operations against a real smbd on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <regex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "cli_terminal.h"
#include "testsupport/smb_server.h"
#include "testsupport/temp_dir.h"

namespace {

using clitest::brimvale;
using testsupport::SmbServer;

// The container password history of the suite: kSecrets creates the local container with "first",
// and kRekey opens it with "first" and gives the network copy "shared". The two must stay
// different, since later tests tell the copy from the original by which password opens it.
const char kSecrets[] = R"({"newPassword":"first","confirmation":"first"})";
const char kRekey[] = R"({"password":"first","newPassword":"shared","confirmation":"shared"})";

const std::string kShape = "Expected SERVER SHARE PATH and a local output for recovery.";
// One text covers every refused location, whether the host, port, share, path or volume ID is at
// fault. The tests append the newline that the tool prints, so these constants carry none.
const std::string kSource =
    "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, a share and a "
    "relative container path without credentials, traversal or alternate streams.";
const std::string kNoTerminal =
    "Could not read a password. Use --credentials-stdin for create or rekey, or "
    "--password-stdin for other credential operations without a terminal.";
const std::string kBadRecord =
    "Expected credential JSON with user, networkPassword and password; domain and systemKey are "
    "optional.";

// Builds the record by plain concatenation with no JSON escaping, so neither password may hold a
// quote or a backslash. The SMB password defaults to the one the test server accepts; a caller
// passes the second argument only to make the sign-in fail. The optional domain is left out.
std::string credentials(const std::string &containerPassword,
                        const std::string &networkPassword = SmbServer::password()) {
    return std::string(R"({"user":")") + SmbServer::user() + R"(","networkPassword":")" +
           networkPassword + R"(","password":")" + containerPassword + R"("})";
}

// A file that cannot be opened gives an empty vector and no error, so callers must know that the
// file exists. The fixture calls this only after prepare-network has returned 0.
std::vector<std::uint8_t> readBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// Needs no server. No case asks for stdin credentials, so a command that gets as far as the
// credential input ends with status 2 and kNoTerminal. Every earlier refusal gives status 1, which
// is how the table shows that word count, location and options are judged first.
TEST(CliNetwork, RefusalsComeBeforeAnyCredentialIsRead) {
    // A well-formed identity: 32 lower-case hex digits. The table also tries the same value in
    // upper case, which is refused with kSource.
    const std::string volume = "00112233445566778899aabbccddeeff";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    // The ports sit just outside the accepted range of 1 to 65535: 0 is one below it and 65536 one
    // above. The last two entries are the counterpart, good locations with and without a port and
    // a pinned volume, so a check that refused everything would fail here.
    const std::vector<Case> cases{
        // Word counts, the same text for every command.
        {{"verify-network", "server", "share"}, 1, kShape},
        {{"verify-network", "server", "share", "c.xqm", "out.xqm"}, 1, kShape},
        {{"verify-network-full"}, 1, kShape},
        {{"verify-network-full", "server", "share", "c.xqm", "out.xqm"}, 1, kShape},
        {{"recover-network", "server", "share", "c.xqm"}, 1, kShape},
        {{"recover-network", "server", "share", "c.xqm", "out.xqm", "more"}, 1, kShape},
        // The location, judged before the prompts.
        {{"verify-network", "bad host", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "server:0", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "server:65536", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "::1", "share", "c.xqm"}, 1, kSource},
        {{"verify-network", "user@server", "share", "c.xqm"}, 1, kSource},
        {{"verify-network-full", "server", "share", "../c.xqm"}, 1, kSource},
        {{"verify-network-full", "server", "share", "/c.xqm"}, 1, kSource},
        {{"recover-network", "server", "share", "c.xqm:stream", "out.xqm"}, 1, kSource},
        {{"verify-network", "server", "share", "c.xqm", "--volume-id", "xyz"}, 1, kSource},
        {{"verify-network", "server", "share", "c.xqm", "--volume-id",
          "00112233445566778899AABBCCDDEEFF"},
         1,
         kSource},
        // Options these commands do not take.
        {{"verify-network", "server", "share", "c.xqm", "--password-stdin"},
         1,
         "Use --credentials-stdin for creation, conversion or replacement, or --password-stdin "
         "for other credential operations."},
        {{"recover-network", "server", "share", "c.xqm", "out.xqm", "--algorithm", "XOR"},
         1,
         "Use --algorithm with an encryption algorithm name for create, image, convert or "
         "replace."},
        {{"recover-network", "server", "share", "c.xqm", "out.xqm", "--experimental-compression",
          "fast", "4096"},
         1,
         "Use --experimental-compression off|fast CHUNK_BYTES with create, image, rekey, convert "
         "or replace."},
        {{"verify-network", "server", "share", "c.xqm", "--portable-keyfile"},
         1,
         "Use --portable-keyfile with a supported local operation."},
        {{"verify-network", "server", "share", "c.xqm", "--label", "X"},
         1,
         "Use --label with a mount name."},
        {{"verify-network", "server", "share", "c.xqm", "--volume-id", volume, "--volume-id",
          volume},
         1,
         "Unknown option. Run brimvale --help."},
        // A good location reaches the credential input.
        {{"verify-network", "server", "share", "c.xqm"}, 2, kNoTerminal},
        {{"recover-network", "10.0.0.1:445", "share", "dir/c.xqm", "out.xqm", "--volume-id",
          volume},
         2,
         kNoTerminal},
    };
    for (const Case &c : cases) {
        // The cases have no names, so the joined words identify the failing one in the trace.
        std::string joined;
        for (const std::string &a : c.arguments) {
            joined += " " + a;
        }
        SCOPED_TRACE(joined);
        // The input would be a valid record: none of these reads it.
        const auto result = brimvale(c.arguments, credentials("x"));
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + "\n");
    }
}

// Each record breaks one rule: a missing networkPassword, user or password, a number where a
// string is expected, an array instead of an object, and empty input. The location is well formed
// and the expected text speaks of the record, not of the network, so a bad record must be reported
// before any connection failure could be.
TEST(CliNetwork, CredentialRecordsAreChecked) {
    const std::vector<std::string> bad{
        R"({"user":"u","password":"p"})",
        R"({"networkPassword":"n","password":"p"})",
        R"({"user":"u","networkPassword":"n"})",
        R"({"user":"u","networkPassword":7,"password":"p"})",
        R"(["u","n","p"])",
        "",
    };
    for (const std::string &input : bad) {
        SCOPED_TRACE(input);
        const auto result = brimvale(
            {"verify-network", "127.0.0.1:1", "share", "c.xqm", "--credentials-stdin"}, input);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kBadRecord + "\n");
    }
    // 65537 spaces are one byte more than 64 KiB. The input is no valid record either, so the
    // separate text shows that the length is judged before the content.
    const auto tooLong =
        brimvale({"verify-network", "127.0.0.1:1", "share", "c.xqm", "--credentials-stdin"},
                 std::string(65537, ' '));
    EXPECT_EQ(tooLong.exit_code, 2);
    EXPECT_EQ(tooLong.err, "Credential input exceeds the limit.\n");
}

// The built brimvale, which runs the engine beside it; sanitizer builds of the
// engine carry their own leak suppressions for libsmbclient.
class ToolFolder {
  public:
    // Also handed to TerminalRun, so the prompt test and the piped tests run the same program.
    std::string tool() const { return testsupport::program("brimvale"); }

    // setsid starts the tool in a new session, which has no controlling terminal, so a prompt
    // cannot reach the terminal the tests were started from. With --wait, setsid stays until the
    // tool ends and returns its exit status, which the tests compare.
    testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments,
                                        const std::string &input,
                                        testsupport::ProcessOptions options = {}) const {
        std::vector<std::string> argv{"/usr/bin/setsid", "--wait", tool()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Replaces whatever input the caller's options held; callers use the options for other
        // settings, such as the started callback.
        options.input = input;
        return testsupport::run_process(argv, options);
    }
};

// One local container made once for the suite, its network-compatible copy
// made by prepare-network, and that copy on a real share when smbd can run.
class CliNetworkContainer : public ::testing::Test {
  protected:
    // Googletest runs this once for each suite, and CliNetworkShare inherits it, so each of the
    // two suites gets its own folder, container and volume ID. It only stores the results and
    // returns early on a failure; SetUp turns them into test failures.
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        chmod(dir_->path().c_str(), 0700);
        local_ = dir_->file("local.xqm");
        copy_ = dir_->file("network.xqm");
        // The size argument 8 is in MiB: the later output reports 8 * 1024 * 1024 = 8388608 bytes.
        created_ =
            brimvale({"create", local_, "8", "exfat", "DATA", "--credentials-stdin"}, kSecrets);
        if (created_.exit_code != 0) {
            return;
        }
        prepared_ = brimvale({"prepare-network", local_, copy_, "--credentials-stdin"}, kRekey);
        std::smatch match;
        // The identity is new for each prepared copy, so it is read from the output and not
        // written into the tests. The match points into prepared_.out, which outlives it.
        if (std::regex_search(prepared_.out, match, std::regex("Volume ID: ([0-9a-f]{32})\n"))) {
            volume_ = match[1];
        }
        // server_ stays null when preparation failed or smbd cannot run. CliNetworkShare::SetUp
        // takes that null as its sign to skip, while the purely local test still runs.
        if (prepared_.exit_code != 0 || !SmbServer::unavailable_reason().empty()) {
            return;
        }
        tools_ = new ToolFolder();
        server_ = new SmbServer();
        server_->make_directory("box");
        // The share holds a byte-for-byte upload of copy_, so volume_ and the password "shared"
        // fit the remote file too. The path is the default one in words().
        server_->write_file("box/c.xqm", readBytes(copy_));
    }
    // The pointers are reset because a second suite may use the same statics, and its set-up can
    // return before assigning server_. Deleting a null pointer does nothing, so this also works
    // after an early return.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete tools_;
        tools_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    // Create is checked first, because after a failed create prepare-network was not run and
    // prepared_ says nothing about the cause.
    void SetUp() override {
        ASSERT_EQ(created_.exit_code, 0) << created_.err;
        ASSERT_EQ(prepared_.exit_code, 0) << prepared_.err;
    }

    // Shared by all tests of a suite, which may run in any order. Tests therefore leave local_,
    // copy_ and the file on the share as they are and write their output under names of their own
    // in dir_.
    static testsupport::TempDir *dir_;
    static std::string local_;
    static std::string copy_;
    static testsupport::ProcessResult created_;
    static testsupport::ProcessResult prepared_;
    static std::string volume_;
    static SmbServer *server_;
    static ToolFolder *tools_;
};
testsupport::TempDir *CliNetworkContainer::dir_ = nullptr;
std::string CliNetworkContainer::local_;
std::string CliNetworkContainer::copy_;
testsupport::ProcessResult CliNetworkContainer::created_;
testsupport::ProcessResult CliNetworkContainer::prepared_;
std::string CliNetworkContainer::volume_;
SmbServer *CliNetworkContainer::server_ = nullptr;
ToolFolder *CliNetworkContainer::tools_ = nullptr;

// volume_ was taken from this same output, so the comparison checks the place and form of the
// identity, not its value. The rest of the text is compared exactly, including both paths.
TEST_F(CliNetworkContainer, PrepareNetworkMakesAVerifiedCopy) {
    EXPECT_EQ(prepared_.err, "");
    EXPECT_EQ(prepared_.out,
              "Format: Quorlin compressed\nSize: 8388608 bytes\nCipher: AES-256-XTS\nCheck: "
              "Superfloppy exFAT Backup Boot Sector verified @ LBA 12\nVolume ID: " +
                  volume_ + "\nFull verification passed.\nVerified encrypted copy: " + copy_ +
                  "\nOriginal kept: " + local_ + "\n");

    // The copy must open with the new password and refuse the old one with status 2, which shows
    // that prepare-network changed the password as well as the format.
    const auto verified = brimvale({"verify", copy_, "--password-stdin"}, "shared");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    const auto old = brimvale({"verify", copy_, "--password-stdin"}, "first");
    EXPECT_EQ(old.exit_code, 2);

    // JSON: one sorted record that names the copy's identity; compression
    // is accepted for this command.
    const auto json =
        brimvale({"prepare-network", local_, dir_->file("second.xqm"), "--credentials-stdin",
                  "--json", "--experimental-compression", "fast", "65536"},
                 kRekey);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    // regex_match must cover the whole output, and [^\n]* cannot cross a line, so this accepts
    // exactly one line. The three fields are required in alphabetical order; anything may stand
    // between them.
    EXPECT_TRUE(std::regex_match(
        json.out, std::regex("\\{[^\n]*\"compression\":\"fast\"[^\n]*\"networkProfile\":true[^\n]*"
                             "\"volumeID\":\"[0-9a-f]{32}\"[^\n]*\\}\n")))
        << json.out;
}

// The one-line record of a network check of the suite's container, in the
// writer's (sorted) order with "/" escaped.
// A local recovery copy also reports its allocated size.
std::regex networkRecord(bool full, const std::string &volume, bool local = false) {
    // volume is spliced in as a pattern: a caller passes a known identity to pin it, or
    // "[0-9a-f]{32}" to accept any. local puts allocatedSize first, ahead of cipher, and full
    // decides only fullVerified. memoryLocked may be either value, the remaining fields are fixed,
    // so a field added to the writer's record must be added here too.
    return std::regex(
        std::string(local ? R"(\{"allocatedSize":[0-9]+,)" : R"(\{)") +
        R"("cipher":"AES-256-XTS","compression":"off","experimentalWriteBackend":"exfat",)"
        R"("experimentalWriteSupported":true,"filesystem":"Superfloppy exFAT Backup Boot Sector )"
        R"(verified @ LBA 12","filesystemType":"exfat","format":"Quorlin compressed",)"
        R"("fullVerified":)" +
        std::string(full ? "true" : "false") +
        R"(,"isCD":false,"keyfileMixed":false,"keyfileRequired":false,)"
        R"("memoryLocked":(true|false),"networkProfile":true,"newPasswordLimit":4096,)"
        R"("plaintext":false,"recoveryCopyAvailable":false,"recoveryRequired":false,)"
        R"("size":8388608,"verified":true,"volumeID":")" +
        volume + R"(","writeRecoveryRequired":false\}\n)");
}

// The container on the share: the three operations and their texts.
class CliNetworkShare : public CliNetworkContainer {
  protected:
    // The base set-up runs first so that a failed create or prepare is reported as a failure and
    // not hidden behind the skip.
    void SetUp() override {
        CliNetworkContainer::SetUp();
        if (server_ == nullptr) {
            GTEST_SKIP() << SmbServer::unavailable_reason();
        }
    }

    // The order matters: the option stands at index 4, right after the path, and the recovery test
    // inserts its output file there.
    static std::vector<std::string> words(const std::string &command,
                                          const std::string &path = "box/c.xqm") {
        return {command, server_->address(), SmbServer::share(), path, "--credentials-stdin"};
    }
};

TEST_F(CliNetworkShare, QuickAndFullChecksNameTheVolume) {
    const auto quick = tools_->brimvale(words("verify-network"), credentials("shared"));
    ASSERT_EQ(quick.exit_code, 0) << quick.err;
    EXPECT_EQ(quick.out, "Quick check passed. Volume ID: " + volume_ + "\n");
    EXPECT_EQ(quick.err, "");

    // Pins the identity the share really holds, the accepting counterpart of the mismatch in the
    // next test.
    auto pinned = words("verify-network-full");
    pinned.push_back("--volume-id");
    pinned.push_back(volume_);
    const auto full = tools_->brimvale(pinned, credentials("shared"));
    ASSERT_EQ(full.exit_code, 0) << full.err;
    EXPECT_EQ(full.out, "Full verification passed. Volume ID: " + volume_ + "\n");
    EXPECT_EQ(full.err, "");

    // A quick check verifies the container but not all of it, so the record must say verified true
    // and fullVerified false.
    auto json = words("verify-network");
    json.push_back("--json");
    const auto record = tools_->brimvale(json, credentials("shared"));
    ASSERT_EQ(record.exit_code, 0) << record.err;
    EXPECT_EQ(record.err, "");
    EXPECT_TRUE(std::regex_match(record.out, networkRecord(false, volume_))) << record.out;
}

TEST_F(CliNetworkShare, FailuresKeepTheEnginesCodeAndText) {
    // 32 zeros are a well-formed identity, so this passes the location check and is refused only
    // once the remote container has been opened and compared.
    auto pinned = words("verify-network");
    pinned.push_back("--volume-id");
    pinned.push_back(std::string(32, '0'));
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string err;
    };
    // Each case gets one thing wrong and the rest right, so the text can be tied to its cause. A
    // wrong container password ends with 2, a refused sign-in or a different container with 1. The
    // sign-in error has a second line that names the SMB step and its status.
    const std::vector<Case> cases{
        {"wrong container password", words("verify-network"), credentials("first"), 2,
         "The container password did not match, or its authenticated metadata is damaged."},
        {"wrong SMB password", words("verify-network-full"),
         credentials("shared", "not the smb password"), 1,
         "Network sign-in or access was denied. Check the SMB account and share "
         "permissions.\nSMB session-setup, status 0xc000006d."},
        {"another container", pinned, credentials("shared"), 1,
         "The remote file has a different container identity. Confirm the source before "
         "connecting again."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = tools_->brimvale(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + "\n");
    }
}

TEST_F(CliNetworkShare, RecoveryWritesAVerifiedLocalCopy) {
    const std::string output = dir_->file("recovered.xqm");
    auto recover = words("recover-network");
    // Gives recover-network, address, share, path, output, --credentials-stdin. Appending the
    // output instead would put it after the option.
    recover.insert(recover.begin() + 4, output);
    const auto recovered = tools_->brimvale(recover, credentials("shared"));
    ASSERT_EQ(recovered.exit_code, 0) << recovered.err;
    // The copy is a new container with an identity of its own.
    std::smatch match;
    // The identity is captured because it cannot be known beforehand. The output path becomes part
    // of the pattern, so the folder name must not contain characters that change its meaning as a
    // regular expression.
    ASSERT_TRUE(std::regex_match(
        recovered.out, match,
        std::regex("Full verification passed. Volume ID: ([0-9a-f]{32})\nVerified local "
                   "recovery copy: " +
                   output + ". Check its files before removing the remote original.\n")))
        << recovered.out;
    EXPECT_NE(match[1], volume_);
    EXPECT_EQ(recovered.err, "");
    // Opens the recovered file without the network, and shows that recovery keeps the container
    // password "shared".
    const auto verified = brimvale({"verify", output, "--password-stdin"}, "shared");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;

    // With --json only the record.
    const std::string second = dir_->file("recovered-json.xqm");
    auto json = words("recover-network");
    json.insert(json.begin() + 4, second);
    json.push_back("--json");
    const auto record = tools_->brimvale(json, credentials("shared"));
    ASSERT_EQ(record.exit_code, 0) << record.err;
    EXPECT_EQ(record.err, "");
    // The record describes the local copy: fully verified, with allocatedSize, and with any
    // identity, since the copy gets a new one.
    EXPECT_TRUE(std::regex_match(record.out, networkRecord(true, "[0-9a-f]{32}", true)))
        << record.out;
}

// No --credentials-stdin here, so the tool asks on a terminal. The transcript holds what the
// terminal showed, while out and err are compared separately.
TEST_F(CliNetworkShare, PromptsAskForTheAccountThenTheContainerPassword) {
    struct Case {
        const char *name;
        std::string domain;
        std::string networkPassword;
        int status;
        std::string out;
        std::string err;
    };
    // 8192 and 8193 bytes lie on either side of the prompt's limit: the first gets through and
    // fails later with status 1, the second is refused at once with status 2. An err of "*" means
    // that the exact text is left open.
    const std::vector<Case> cases{
        {"an empty domain", "", SmbServer::password(), 0,
         "Quick check passed. Volume ID: " + volume_ + "\n", ""},
        {"a domain", "WORKGROUP", SmbServer::password(), 0,
         "Quick check passed. Volume ID: " + volume_ + "\n", ""},
        // Accepted by the prompt; the transport judges it (libsmbclient can
        // present only 255 bytes).
        {"the longest SMB password", "", std::string(8192, 'p'), 1, "", "*"},
        {"an SMB password over its limit", "", std::string(8193, 'p'), 2, "",
         "Password input exceeds the limit or is not UTF-8.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clitest::TerminalRun run(
            {"verify-network", server_->address(), SmbServer::share(), "box/c.xqm"}, "",
            tools_->tool());
        // Each answer is typed only after its prompt has appeared. The "\r\n" in the later prompts
        // is the line end shown after the previous answer, so waiting for it also shows that the
        // answer was taken.
        ASSERT_TRUE(run.waitFor("SMB account: ")) << run.transcript();
        run.type(std::string(SmbServer::user()) + "\n");
        ASSERT_TRUE(run.waitFor("\r\nSMB domain (optional): ")) << run.transcript();
        run.type(c.domain + "\n");
        ASSERT_TRUE(run.waitFor("\r\nSMB password: ")) << run.transcript();
        run.type(c.networkPassword + "\n");
        // None of the typed text appears here, so the account and the domain must stay as
        // invisible as the passwords.
        std::string transcript = "SMB account: \r\nSMB domain (optional): \r\nSMB password: \r\n";
        // Status 2 marks the over-long SMB password, which ends the run before the container
        // prompt; waiting for that prompt would fail.
        if (c.status != 2) {
            ASSERT_TRUE(run.waitFor("\r\nContainer password: ")) << run.transcript();
            run.type("shared\n");
            transcript += "Container password: \r\n";
        }
        const auto result = run.finish();
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, c.out);
        // The transport's wording is not fixed here. It is enough that the failure is not the
        // prompt's own limit, which shows that 8192 bytes were accepted.
        if (c.err == "*") {
            EXPECT_EQ(result.err.find("exceeds the limit"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err, c.err);
        }
        EXPECT_EQ(run.transcript(), transcript);
    }
}

TEST_F(CliNetworkShare, AnInterruptCancelsAWaitingCheck) {
    // A stopped server keeps the engine waiting; the interrupt ends it.
    server_->pause();
    // Written by the watcher thread and read by the test, hence atomic.
    std::atomic<bool> interrupted{false};
    std::thread watcher;
    testsupport::ProcessOptions options;
    // run_process blocks until the tool ends, so the signal has to come from another thread,
    // started once the pid is known. pid is captured by value because the callback's parameter is
    // gone when the thread wakes; the references stay valid until the join below.
    options.started = [&](int pid) {
        watcher = std::thread([&, pid] {
            // Leaves the tool time to start, read the credentials and begin waiting for the
            // stopped server before the signal arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            interrupted = true;
            kill(pid, SIGINT);
        });
    };
    const auto started = std::chrono::steady_clock::now();
    const auto result =
        tools_->brimvale(words("verify-network-full"), credentials("shared"), options);
    // A thread that is still joinable when destroyed ends the whole program, so the join comes
    // before anything that could leave the test.
    watcher.join();
    // Resumed before the checks, so that the other tests of the suite find a working server
    // whatever the outcome here.
    server_->resume();
    EXPECT_TRUE(interrupted);
    // The limit includes the 1.5 seconds before the signal, which leaves about 8.5 for the tool to
    // stop. A check that ignored the interrupt and kept waiting would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The shell convention for a program ended by a signal: 128 plus SIGINT's number 2.
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Operation cancelled.\n");
}

}  // namespace
