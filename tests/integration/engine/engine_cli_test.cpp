// The engine program as its clients see it: whole event lines and exit
// statuses, through the real binary.
#include "platform/process_info.h"
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::keyfile_payload;
using testsupport::keyfile_request;
using testsupport::password_request;
using testsupport::program;
using testsupport::rekey_request;
using testsupport::run_process;

testsupport::ProcessResult engine(const std::vector<std::string> &args,
                                  const std::string &input = "") {
    return testsupport::run_program("quorlin-engine", args, input);
}

std::string error_line(const std::string &code, const std::string &message) {
    return "{\"version\":1,\"event\":\"error\",\"code\":\"" + code + "\",\"message\":\"" + message +
           "\"}\n";
}

std::string usage(const std::string &message) {
    return error_line("usage", message);
}

const std::string kUsage = usage(
    "Expected inspect FILE, verify FILE, export FILE OUTPUT, repair FILE OUTPUT, rekey FILE "
    "OUTPUT, convert FILE OUTPUT ALGORITHM, or create OUTPUT BYTES FILESYSTEM LABEL.");
const std::string kMissing = usage("Missing arguments.");
const std::string kUnexpected = usage("Unexpected arguments.");
const std::string kNetworkCount =
    usage("Expected server, share, path and a local output for recovery.");
const std::string kIdentity = usage("Invalid network container identity.");
const std::string kAlgorithm = usage("Choose an available output algorithm.");
const std::string kDeviceIdentity = usage("Invalid device identity.");
const std::string kImport = usage("Expected a VeraCrypt source and a new XQM destination.");
const std::string kCreation = usage("Invalid creation request.");
const std::string kNotText =
    usage("File paths must be valid UTF-8. Rename the file or folder and try again.");
const std::string kBadRequest = error_line("protocol", "Invalid credential request.");
const std::string kKeyfile = error_line("unsupported",
                                        "Portable keyfiles require local AES containers. Change "
                                        "credentials using a verified encrypted copy.");
// A container that is not there, named as the engine was given it.
std::string no_file(const std::string &path) {
    return error_line("io", "'" + path + "' does not exist. Check the file's name and folder.");
}

constexpr char kId[] = "00112233445566778899aabbccddeeff";

TEST(EngineProgram, CreationOptionsListsTheSupportedCiphers) {
    auto result = engine({"creation-options"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "{\"version\":1,\"event\":\"result\",\"algorithm\":9,\"ciphers\":["
              "{\"algorithm\":1,\"cipher\":\"SSE1\",\"passwordLimit\":4096},"
              "{\"algorithm\":8,\"cipher\":\"XOR\",\"passwordLimit\":4096},"
              "{\"algorithm\":9,\"cipher\":\"AES-256-XTS\",\"passwordLimit\":4096},"
              "{\"algorithm\":10,\"cipher\":\"XChaCha20\",\"passwordLimit\":4096}]}\n");
    EXPECT_EQ(result.err, "");
}

TEST(EngineProgram, DevicesIsACompleteArray) {
    auto result = engine({"devices"});
    EXPECT_EQ(result.exit_code, 0);
    ASSERT_GE(result.out.size(), 2u);
    EXPECT_EQ(result.out.rfind("{\"version\":1,\"event\":\"result\",\"devices\":[", 0), 0u);
    EXPECT_EQ(result.out.substr(result.out.size() - 3), "]}\n");
}

struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string line;  // the whole standard output
    int status = 1;
};

// Runs the cases a few at a time (each run is independent), then compares.
void expect_lines(const std::vector<Case> &cases) {
    std::vector<testsupport::ProcessResult> results(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < cases.size(); i = next++) {
                results[i] = engine(cases[i].args, cases[i].input);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string shown;
        for (const std::string &arg : cases[i].args) {
            shown += "[" + arg + "]";
        }
        EXPECT_EQ(results[i].out, cases[i].line) << shown;
        EXPECT_EQ(results[i].exit_code, cases[i].status) << shown;
    }
}

// Every rule of the command line, in the order the dispatcher applies them;
// nothing here reads standard input or touches a file.
TEST(EngineProgram, ArgumentRulesGiveOneUsageLine) {
    const std::string f = "/nonexistent-brimvale/c.xqm";
    const std::string o = "/nonexistent-brimvale/out.xqm";
    expect_lines({
        // No verb, an unknown verb, a verb alone.
        {{}, "", kUsage},
        {{"frobnicate"}, "", kUsage},
        {{"frobnicate", f}, "", kUsage},
        {{"inspect"}, "", kUsage},
        {{"replace"}, "", kUsage},
        {{"verify-network"}, "", kUsage},
        {{"Inspect", f}, "", kUsage},
        // The import verbs count their own arguments.
        {{"import-veracrypt", f}, "", kImport},
        {{"import-veracrypt", f, o, "x"}, "", kImport},
        {{"veracrypt-import-worker", "x"}, "", kImport},
        // The listings take nothing, the two one-argument verbs exactly one.
        {{"devices", "extra"}, "", kUsage},
        {{"creation-options", "x"}, "", kUsage},
        {{"recover-replacement", f, "x"}, "", kUsage},
        {{"resolve-network-host", "a", "b"}, "", kUsage},
        // Too few arguments.
        {{"export", f}, "", kMissing},
        {{"repair", f}, "", kMissing},
        {{"rekey", f}, "", kMissing},
        {{"replace", f}, "", kMissing},
        {{"prepare-network", f}, "", kMissing},
        {{"convert", f, o}, "", kMissing},
        {{"create", o, "1048576", "ext4"}, "", kMissing},
        {{"image", "/dev/sdz", o, "9"}, "", kMissing},
        // The network verbs take exactly their count, whatever the verb.
        {{"verify-network", "s"}, "", kNetworkCount},
        {{"verify-network-full", "s", "h"}, "", kNetworkCount},
        {{"verify-network", "s", "h", "p", "x"}, "", kNetworkCount},
        {{"recover-network", "s", "h", "p"}, "", kNetworkCount},
        {{"recover-network", "s", "h", "p", o, "x"}, "", kNetworkCount},
        {{"verify-network", "s", "h", "--volume-id=" + std::string(kId)}, "", kNetworkCount},
        // The volume identity: 32 lower-case hexadecimal digits, last, network verbs only.
        {{"verify-network", "s", "h", "p", "--volume-id=00112233445566778899AABBCCDDEEFF"},
         "",
         kIdentity},
        {{"verify-network", "s", "h", "p", "--volume-id=" + std::string(kId).substr(1)},
         "",
         kIdentity},
        {{"verify-network-full", "s", "h", "p", "--volume-id=" + std::string(kId) + "0"},
         "",
         kIdentity},
        {{"recover-network", "s", "h", "p", o, "--volume-id="}, "", kIdentity},
        {{"recover-network", "s", "h", "p", o,
          "--volume-id=" + std::string(kId).replace(0, 1, "g")},
         "",
         kIdentity},
        {{"verify", f, "--volume-id=" + std::string(kId)}, "", kUnexpected},
        // The cipher of convert, replace and image.
        {{"convert", f, o, ""}, "", kAlgorithm},
        {{"convert", f, o, "9x"}, "", kAlgorithm},
        {{"convert", f, o, "-1"}, "", kAlgorithm},
        {{"convert", f, o, "0"}, "", kAlgorithm},
        {{"convert", f, o, "2"}, "", kAlgorithm},
        {{"convert", f, o, "11"}, "", kAlgorithm},
        {{"convert", f, o, "255"}, "", kAlgorithm},
        {{"convert", f, o, "18446744073709551625"}, "", kAlgorithm},
        {{"replace", f, "3"}, "", kAlgorithm},
        {{"replace", f, "256"}, "", kAlgorithm},
        {{"image", "/dev/sdz", o, "255", "1"}, "", kAlgorithm},
        {{"convert", f, o, "11", "slow", "1"}, "", kAlgorithm},
        // The device identity of image.
        {{"image", "/dev/sdz", o, "9", "0"}, "", kDeviceIdentity},
        {{"image", "/dev/sdz", o, "9", "7x"}, "", kDeviceIdentity},
        {{"image", "/dev/sdz", o, "9", ""}, "", kDeviceIdentity},
        {{"image", "/dev/sdz", o, "9", "18446744073709551616"}, "", kDeviceIdentity},
        // The compression pair, only where a verb takes one.
        {{"rekey", f, o, "slow", "4096"}, "", usage("Compression must be fast or off.")},
        {{"replace", f, "255", "FAST", "4096"}, "", usage("Compression must be fast or off.")},
        {{"create", o, "1048576", "ext4", "L", "off", "8192"},
         "",
         usage("Compression chunk size must be 4096, 16384 or 65536.")},
        {{"convert", f, o, "9", "fast", "4095"},
         "",
         usage("Compression chunk size must be 4096, 16384 or 65536.")},
        {{"rekey", f, o, "fast"}, "", kUnexpected},
        {{"rekey", f, o, "fast", "4096", "x"}, "", kUnexpected},
        {{"verify", f, "fast", "4096"}, "", kUnexpected},
        {{"export", f, o, "fast", "4096"}, "", kUnexpected},
        {{"inspect", f, "x"}, "", kUnexpected},
        {{"verify-full", f, o}, "", kUnexpected},
    });
}

// Paths are echoed in event lines, which carry UTF-8 only: any other bytes are
// refused before the credential request is read or a file is opened.
TEST(EngineProgram, PathsThatAreNotUtf8AreRefusedFirst) {
    const std::string bad = "/tmp/brimvale-\xff.xqm";
    const std::string overlong = "/tmp/brimvale-\xc0\xaf.xqm";
    const std::string surrogate = "/tmp/brimvale-\xed\xa0\x80.xqm";
    const std::string cut = "/tmp/brimvale-\xc3";
    const std::string good = "/nonexistent-brimvale/caf\xc3\xa9.xqm";
    const std::string request = password_request("pw");
    expect_lines({
        {{"inspect", bad}, "", kNotText},
        {{"verify", overlong}, request, kNotText},
        {{"verify-full", surrogate}, request, kNotText},
        {{"export", good, cut}, request, kNotText},
        {{"rekey", bad, good, "fast", "4096"}, "", kNotText},
        {{"replace", bad, "255"}, "", kNotText},
        {{"create", bad, "1048576", "ext4", "L"}, "", kNotText},
        {{"image", bad, good, "9", "1"}, "", kNotText},
        {{"recover-replacement", bad}, "", kNotText},
        {{"import-veracrypt", good, bad}, "", kNotText},
        {{"verify-network", "s", "h", bad}, "", kNotText},
        {{"recover-network", "s", "h", "p", bad}, "", kNotText},
        // A UTF-8 name passes and fails only where the file is looked for.
        {{"verify", good}, request, no_file(good)},
    });
}

// A replacement and its recovery name the backup beside the resolved path, so
// that path must be text too, even when the argument is.
TEST(EngineProgram, AResolvedPathThatIsNotUtf8IsRefused) {
    testsupport::TempDir dir;
    std::string inner = dir.file("\xfe");
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    std::string link = dir.file("link.xqm");
    std::filesystem::copy_file(testsupport::container_fixture("f5-aes.xqm"), inner + "/c.xqm");
    ASSERT_EQ(symlink((inner + "/c.xqm").c_str(), link.c_str()), 0);
    expect_lines({
        {{"replace", link, "255"}, rekey_request("correct horse", "new"), kNotText},
        {{"recover-replacement", link}, "", kNotText},
    });
}

// Set-up and credential input: the request's kind, the keyfile rules and the
// creation request, each before any file is opened.
TEST(EngineProgram, CredentialRequestFaultsAndKeyfileRules) {
    const std::string f = "/nonexistent-brimvale/c.xqm";
    const std::string o = "/nonexistent-brimvale/out.xqm";
    const std::string payload = keyfile_payload("keyfile password", std::string(32, 'k'));
    const std::string other = keyfile_payload("other password", std::string(32, 'o'));
    expect_lines({
        // The request must be there, whole, of a kind the verb reads, and end there.
        {{"verify", f}, "", kBadRequest},
        {{"verify", f}, password_request("pw").substr(0, 10), kBadRequest},
        {{"verify", f}, password_request("pw") + "x", kBadRequest},
        {{"verify", f}, rekey_request("pw", "new"), kBadRequest},
        {{"rekey", f, o}, password_request("pw"), kBadRequest},
        {{"rekey", f, o}, keyfile_request(3, payload), kBadRequest},
        {{"replace", f, "255"}, rekey_request("pw", ""), kBadRequest},
        {{"replace", f, "255"}, rekey_request("pw", "new\xff"), kBadRequest},
        {{"convert", f, o, "9"}, rekey_request("pw", "new", 11), kBadRequest},
        {{"verify", f}, password_request("pw", 255, "0123456789abc"), kBadRequest},
        // Keyfiles only where a local AES copy can carry them.
        {{"replace", f, "255"}, keyfile_request(4, payload, other), kKeyfile},
        {{"replace", f, "255"}, keyfile_request(4, "", other), kKeyfile},
        {{"prepare-network", f, o}, keyfile_request(4, payload, other), kKeyfile},
        {{"rekey", f, o}, keyfile_request(4, "", other), kKeyfile},
        {{"convert", f, o, "10"}, keyfile_request(4, payload, other), kKeyfile},
        {{"create", o, "1048576", "ext4", "L"}, keyfile_request(4, payload, other, 9), kKeyfile},
        {{"create", o, "1048576", "ext4", "L"}, keyfile_request(4, "", other), kKeyfile},
        {{"verify", f}, keyfile_request(3, payload), no_file(f)},
        // The system key must be 14 hexadecimal digits.
        {{"verify", f},
         password_request("pw", 255, "0123456789abcg"),
         error_line("systemKey", "The system key must contain exactly 14 hexadecimal digits.")},
        // Creation: a size in plain decimal digits, no current password, a cipher.
        {{"create", o, "+5", "ext4", "L"}, rekey_request("", "pw", 9), kCreation},
        {{"create", o, "5 ", "ext4", "L"}, rekey_request("", "pw", 9), kCreation},
        {{"create", o, "", "ext4", "L"}, rekey_request("", "pw", 9), kCreation},
        {{"create", o, "18446744073709551616", "ext4", "L"}, rekey_request("", "pw", 9), kCreation},
        {{"create", o, "1048576", "ext4", "L"}, rekey_request("old", "pw", 9), kCreation},
        {{"create", o, "1048576", "ext4", "L"}, rekey_request("", "pw"), kCreation},
        // The verbs that need no request look for their file at once.
        {{"inspect", f}, "", no_file(f)},
        {{"recover-replacement", f}, "", no_file(f)},
    });
}

TEST(EngineProgram, ExitStatusTwoIsForCredentialsOnly) {
    std::string fixture = testsupport::container_fixture("f5-xor.xqm");
    expect_lines({
        {{"verify", fixture},
         password_request("wrong"),
         error_line("credentials", "Credentials could not be checked."),
         2},
        {{"creation-options", "x"}, "", kUsage, 1},
    });
}

}  // namespace

// The engine holds passwords and keys from the moment it reads its request, so
// no other process of the same user may read its memory: /proc/PID/mem of a
// process that is not dumpable belongs to root, while the stat and status
// files that identify processes stay readable.
TEST(EngineProgram, HoldsCredentialsWhileNotDumpable) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "running the engine as another user needs the superuser";
    }
    constexpr uid_t kNobody = 65534;
    testsupport::TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), kNobody, kNobody), 0);
    const std::vector<std::vector<std::string>> verbs{
        {"rekey", dir.file("in.xqm"), dir.file("out.xqm")},
        {"export", dir.file("in.xqm"), dir.file("out.img")},
        {"verify", dir.file("in.xqm")},
    };
    for (const auto &verb : verbs) {
        SCOPED_TRACE(verb[0]);
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", program("quorlin-engine")};
        argv.insert(argv.end(), verb.begin(), verb.end());
        testsupport::ProcessOptions options;
        options.close_stdin = false;  // the engine waits for its request meanwhile
        options.timeout = std::chrono::seconds(20);
        bool protected_process = false;
        bool identified = false;
        options.started = [&](int pid) {
            const std::string proc = "/proc/" + std::to_string(pid);
            for (int i = 0; i < 500 && !protected_process; ++i) {
                struct stat owner {};
                bv_process_info info{};
                // Once the engine runs (setpriv has executed it as nobody),
                // its /proc/PID/mem belongs to root only while it is not
                // dumpable.
                std::ifstream comm(proc + "/comm");
                std::string name;
                std::getline(comm, name);
                if (name == "quorlin-engine" && bv_process_query(pid, &info) == 0 &&
                    info.euid == kNobody && stat((proc + "/mem").c_str(), &owner) == 0) {
                    identified = info.start_us > 0;
                    protected_process = owner.st_uid == 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(pid, SIGKILL);
        };
        run_process(argv, options);
        EXPECT_TRUE(identified);
        EXPECT_TRUE(protected_process);
    }
}
