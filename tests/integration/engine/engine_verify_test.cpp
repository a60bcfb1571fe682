// inspect and verify through the real engine over the committed fixtures of
// every legacy and salted format: whole result lines, error lines and exit
// statuses as clients read them.
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::password_request;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

using testsupport::container_fixture;

// Each test in this document that starts the engine here goes through this wrapper, so a change to
// how the program is launched reaches them all. By default the engine gets empty input with
// close_stdin set; only InspectNeedsNoCredentials turns that flag off.
ProcessResult engine(const std::vector<std::string> &args, const std::string &input = "",
                     bool close_stdin = true) {
    ProcessOptions options;
    options.close_stdin = close_stdin;
    return testsupport::run_program("quorlin-engine", args, input, options);
}

// The allocated size depends on the filesystem holding the file.
std::string without_allocated_size(std::string line) {
    // The match includes the leading comma, so the field goes together with its separator:
    // `"size":65536,"allocatedSize":8192,"verified"` becomes `"size":65536,"verified"`. A line
    // without the field comes back unchanged.
    size_t at = line.find(",\"allocatedSize\":");
    if (at != std::string::npos) {
        // Starting at `at + 1` skips the field's own leading comma; otherwise the search would
        // stop there and nothing would be erased. Another field has to follow, since with no later
        // comma the erase would run to the end of the line.
        size_t end = line.find(',', at + 1);
        line.erase(at, end - at);
    }
    return line;
}

// Builds the line a successful verify prints, without allocatedSize, so compare it only with text
// that went through without_allocated_size. Three values vary between the fixtures; the rest,
// field order included, is fixed here. The arguments are inserted as they are and so must not need
// JSON escaping.
std::string result_line(const char *format, const char *cipher, const char *filesystem) {
    return std::string("{\"version\":1,\"event\":\"result\",\"format\":\"") + format +
           "\",\"cipher\":\"" + cipher + "\",\"filesystem\":\"" + filesystem +
           "\",\"writeRecoveryRequired\":false,\"keyfileRequired\":false,\"keyfileMixed\":false,"
           "\"fullVerified\":false,\"networkProfile\":false,\"filesystemType\":\"fat\","
           "\"experimentalWriteSupported\":false,\"newPasswordLimit\":4096,\"size\":65536,"
           "\"verified\":true,\"recoveryRequired\":false,\"plaintext\":false,\"isCD\":false,"
           "\"memoryLocked\":true}\n";
}

// Shared by six of the seven fixtures below; the f3 case has a filesystem text of its own.
constexpr char kVerifiedFat[] = "Superfloppy FAT12/16 FAT and root directory verified";

TEST(EngineVerify, EveryFormatVerifiesWithItsPassword) {
    // The format, cipher and filesystem columns are the exact texts expected in the result line,
    // so a reworded format name in the engine has to be changed here too.
    struct Case {
        const char *file, *format, *cipher, *filesystem;
    } cases[] = {
        {"f1-sse1.xqm", "Quorlin Modern (ctRangeFDD, 32-byte SSE2 header)", "SSE1", kVerifiedFat},
        {"f1-xor.xqm", "Quorlin Modern (ctRangeFDD, 32-byte SSE2 header)", "XOR", kVerifiedFat},
        {"f2-xor.xqm", "Quorlin Intermediate (ctRangeFDDOld, 512-byte system key)", "XOR",
         kVerifiedFat},
        {"f3-sse1.xqm", "Legacy XQMCrypt (ctRangeFDDOld, user-key encrypted header)", "SSE1",
         "Superfloppy Volume @ LBA 0: FAT16/FAT12 filesystem"},
        {"f4-xor.xqm", "Quorlin (no header, sector 0 under the system key)", "XOR", kVerifiedFat},
        {"f5-aes.xqm", "Quorlin salted", "AES-256-XTS", kVerifiedFat},
        {"f6-sse1.xqm", "Quorlin (sector 0 in clear)", "SSE1", kVerifiedFat},
    };
    for (const Case &c : cases) {
        ProcessResult result =
            engine({"verify", container_fixture(c.file)}, password_request("correct horse"));
        EXPECT_EQ(result.exit_code, 0) << c.file << "\n" << result.out << result.err;
        // Compares the entire output, final newline included, so an additional line of any kind
        // fails the case. EXPECT lets the remaining fixtures run after a mismatch.
        EXPECT_EQ(without_allocated_size(result.out), result_line(c.format, c.cipher, c.filesystem))
            << c.file;
    }
}

TEST(EngineVerify, WrongPasswordsExitTwo) {
    // A salted container proves the password; a legacy one cannot, so the
    // probe of the guest decides.
    ProcessResult salted =
        engine({"verify", container_fixture("f5-xor.xqm")}, password_request("wrong"));
    // Status 2 sets rejected credentials apart from the io, protocol, systemKey, recovery and busy
    // errors in the tests below, which all exit with 1.
    EXPECT_EQ(salted.exit_code, 2);
    EXPECT_EQ(salted.out,
              "{\"version\":1,\"event\":\"error\",\"code\":\"credentials\",\"message\":"
              "\"Credentials could not be checked.\"}\n");
    ProcessResult legacy =
        engine({"verify", container_fixture("f4-sse1.xqm")}, password_request("wrong"));
    EXPECT_EQ(legacy.exit_code, 2);
    // Same code and status as the salted case, but the message also names the cipher, the system
    // key and damage, because a failed guest probe cannot tell these causes apart.
    EXPECT_EQ(legacy.out,
              "{\"version\":1,\"event\":\"error\",\"code\":\"credentials\",\"message\":\"The "
              "password, cipher, or system key did not match a supported filesystem. The "
              "container may also be damaged.\"}\n");
}

// No request is sent and close_stdin is off, so the result line has to come without the engine
// being given any credentials.
TEST(EngineVerify, InspectNeedsNoCredentials) {
    ProcessResult result =
        engine({"inspect", container_fixture("f5-aes.xqm")}, "", /*close_stdin=*/false);
    EXPECT_EQ(result.exit_code, 0);
    // Spelled out instead of using result_line because inspect leaves out filesystemType and
    // newPasswordLimit, and reports "Not checked" and verified false where verify has findings.
    EXPECT_EQ(without_allocated_size(result.out),
              "{\"version\":1,\"event\":\"result\",\"format\":\"Quorlin salted\",\"cipher\":\"Not "
              "checked\",\"filesystem\":\"Not checked\",\"writeRecoveryRequired\":false,"
              "\"keyfileRequired\":false,\"keyfileMixed\":false,\"fullVerified\":false,"
              "\"networkProfile\":false,\"experimentalWriteSupported\":false,\"size\":65536,"
              "\"verified\":false,\"recoveryRequired\":false,\"plaintext\":false,\"isCD\":false,"
              "\"memoryLocked\":true}\n");
}

TEST(EngineVerify, FailuresBeforeAndAroundTheOpen) {
    testsupport::TempDir dir;
    // A tab is legal in a Linux file name but has to be escaped inside a JSON string, so the cases
    // using this copy run with a path that is not plain text.
    std::string copy = dir.file("tab\there.xqm");
    std::filesystem::copy_file(container_fixture("f4-sse1.xqm"), copy);
    std::string request = password_request("correct horse");

    // A container that is not there is named.
    const std::string missing = dir.file("missing.xqm");
    // Has to stay alive as long as the case table, which keeps only the pointer from c_str().
    const std::string missingLine =
        "{\"version\":1,\"event\":\"error\",\"code\":\"io\",\"message\":\"'" + missing +
        "' does not exist. Check the file's name and folder.\"}\n";
    // A null line means that the text is not pinned, only the status and the number of lines.
    // Among the inputs, one byte after a complete request is refused just like an empty request,
    // and "0123456789abcz" has the required 14 characters but ends in one that is not a
    // hexadecimal digit.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char *line;
    } cases[] = {
        {{"verify", missing}, request, 1, missingLine.c_str()},
        {{"verify", copy},
         "",
         1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"protocol\",\"message\":\"Invalid "
         "credential request.\"}\n"},
        {{"verify", copy},
         request + "x",
         1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"protocol\",\"message\":\"Invalid "
         "credential request.\"}\n"},
        {{"verify", copy},
         password_request("correct horse", 255, "0123456789abcz"),
         1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"systemKey\",\"message\":\"The system key "
         "must contain exactly 14 hexadecimal digits.\"}\n"},
        {{"verify", dir.path()}, request, 1, nullptr},  // a directory is no container
    };
    for (const Case &c : cases) {
        ProcessResult result = engine(c.args, c.input);
        EXPECT_EQ(result.exit_code, c.status) << c.args[1] << "\n" << result.out;
        if (c.line != nullptr) {
            EXPECT_EQ(result.out, c.line) << c.args[1];
        }
        // Exactly one newline means exactly one error line. For the directory case this is the
        // only check on the output.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    }
}

TEST(EngineVerify, RecoveryFilesBlockAccessButInspectReportsThem) {
    testsupport::TempDir dir;
    std::string copy = dir.file("c.xqm");
    std::filesystem::copy_file(container_fixture("f4-sse1.xqm"), copy);
    // The journal is an empty file named after the container plus a suffix, so its presence alone
    // has to block access, whatever it contains.
    close(open((copy + ".quorlin-journal").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

    // The password is the right one, which leaves the journal as the reason for the refusal.
    ProcessResult verify = engine({"verify", copy}, password_request("correct horse"));
    EXPECT_EQ(verify.exit_code, 1);
    EXPECT_EQ(verify.out,
              "{\"version\":1,\"event\":\"error\",\"code\":\"recovery\",\"message\":\"An "
              "unfinished conversion or partial copy was detected. Container access is "
              "blocked.\"}\n");
    ProcessResult inspect = engine({"inspect", copy});
    EXPECT_EQ(inspect.exit_code, 0);
    EXPECT_NE(inspect.out.find("\"recoveryRequired\":true"), std::string::npos) << inspect.out;
}

TEST(EngineVerify, AWriterElsewhereMakesTheContainerBusy) {
    testsupport::TempDir dir;
    std::string copy = dir.file("c.xqm");
    std::filesystem::copy_file(container_fixture("f6-xor.xqm"), copy);
    // O_CLOEXEC keeps the engine from inheriting this descriptor. An flock belongs to the open
    // file description, so the engine's own open of the same file meets it as a foreign lock.
    int fd = open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcessResult result = engine({"verify", copy}, password_request("correct horse"));
    // Closing releases the lock, so this has to come after the engine has run.
    close(fd);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out,
              "{\"version\":1,\"event\":\"error\",\"code\":\"busy\",\"message\":\"The container "
              "is in use. A writer or recovery operation requires every other client to "
              "unmount.\"}\n");
}

}  // namespace

namespace {

TEST(EngineRepair, ARepairedCopyIsPublishedAndVerified) {
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    std::string copy = dir.file("c.xqm");
    std::filesystem::copy_file(container_fixture("f5-aes.xqm"), copy);
    std::string output = dir.file("repaired.xqm");
    ProcessResult result = engine({"repair", copy, output}, password_request("correct horse"));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"verified\":true,"), std::string::npos) << result.out;
    // A separate engine run opens the output, so the check does not rest on what repair said about
    // its own work.
    EXPECT_EQ(engine({"verify", output}, password_request("correct horse")).exit_code, 0);
    // The output name is never reused.
    ProcessResult again = engine({"repair", copy, output}, password_request("correct horse"));
    // The command is the same as before; what has changed is that the output now exists.
    EXPECT_EQ(again.exit_code, 1);
}

TEST(EngineRecoverReplacement, NothingToRecoverIsAnErrorThatTouchesNothing) {
    testsupport::TempDir dir;
    std::string copy = dir.file("c.xqm");
    std::filesystem::copy_file(container_fixture("f6-xor.xqm"), copy);
    ProcessResult result = engine({"recover-replacement", copy});
    EXPECT_EQ(result.exit_code, 1);
    // The code is "recovery", as for a blocked container, but here it reports that no journal was
    // found.
    EXPECT_EQ(result.out,
              "{\"version\":1,\"event\":\"error\",\"code\":\"recovery\",\"message\":\"There is "
              "no replacement to recover: no replacement journal lies beside this container. No "
              "file was changed.\"}\n");
    EXPECT_TRUE(std::filesystem::exists(copy));
}

}  // namespace
