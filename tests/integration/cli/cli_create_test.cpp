// create and image through the real brimvale and engine: new containers with
// the password from standard input, checked afterwards with info and verify;
// the result texts and JSON records; the refusals with their texts and exit
// statuses; an interrupt that cancels a creation; and the image of a loop
// device standing in for a USB stick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "cli_terminal.h"
#include "testsupport/loop_device.h"
#include "testsupport/temp_dir.h"

namespace {

using clitest::brimvale;

// Input for --credentials-stdin. Both members hold the same text, so the confirmation matches, and
// later verify runs give "new pass" as the password; changing it here means changing those inputs
// too.
const char kSecrets[] = R"({"newPassword":"new pass","confirmation":"new pass"})";

// Lists plain names without descending into folders, and includes names that start with a dot, so
// a leftover work folder shows up. The iteration order is unspecified, so comparing the result
// with a vector is reliable just for zero or one expected name. A missing directory throws.
std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The one-line record of a new 8 MiB FAT container: every member of the
// engine's result, in the writer's (sorted) order, with "/" escaped.
std::regex record(const std::string &cipher, const std::string &filesystem,
                  const std::string &size) {
    // The cipher, filesystem and size are pasted in as regex source, not as literals, so a caller
    // must escape any special characters itself. Values that differ between runs or machines
    // (allocated size, memory locking, volume ID) are matched by shape. Callers use regex_match,
    // so the closing newline also proves that nothing follows the record.
    return std::regex(
        R"(\{"allocatedSize":[0-9]+,"cipher":")" + cipher +
        R"(","compression":"off","experimentalWriteSupported":false,"filesystem":")" + filesystem +
        R"(","filesystemType":"fat","format":"Quorlin compressed","fullVerified":false,)"
        R"("isCD":false,"keyfileMixed":false,"keyfileRequired":false,"memoryLocked":(true|false),)"
        R"("networkProfile":true,"newPasswordLimit":4096,"plaintext":false,)"
        R"("recoveryCopyAvailable":false,"recoveryRequired":false,"size":)" +
        size +
        R"(,"verified":true,)"
        R"("volumeID":"[0-9a-f]{32}","writeRecoveryRequired":false\}\n)");
}

class CliCreate : public ::testing::Test {
  protected:
    // Takes away group and other access before the test body runs. gtest builds a new fixture for
    // each test, so dir_ starts out empty, and the tests count on that when they compare its
    // complete listing.
    void SetUp() override { ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0); }
    testsupport::TempDir dir_;
};

TEST_F(CliCreate, CreatesAVerifiedContainerThatInfoAndVerifyOpen) {
    const std::string output = dir_.file("new.xqm");
    const auto created =
        brimvale({"create", output, "8", "exfat", "DATA", "--credentials-stdin"}, kSecrets);
    // An assertion rather than an expectation, because the info and verify runs below need the
    // container to exist.
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.out,
              "Container created and verified: " + output + "\nMounts default to read-only.\n");
    EXPECT_EQ(created.err, "");
    // Comparing the whole listing, not just looking for the container, also catches a work folder
    // or journal left beside it.
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"new.xqm"});

    const auto info = brimvale({"info", output});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    // info is given no password, so it can report the format and size but neither the cipher nor
    // the filesystem check. The size is 8 MiB: 8 * 1048576 = 8388608 bytes.
    EXPECT_EQ(info.out,
              "Format: Quorlin compressed\nSize: 8388608 bytes\nCipher: Not checked\nCheck: not "
              "performed\n");

    const auto verified = brimvale({"verify", output, "--password-stdin"}, "new pass\n");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    // With the password the cipher is known and the filesystem is examined. The Check line just
    // has to mention exFAT, and [^\n]* keeps that match within its own line; the volume ID differs
    // per container, so its 32 hex digits are matched by shape.
    EXPECT_TRUE(std::regex_match(verified.out,
                                 std::regex("Format: Quorlin compressed\nSize: 8388608 "
                                            "bytes\nCipher: AES-256-XTS\nCheck: [^\n]*exFAT[^\n]*"
                                            "\nVolume ID: [0-9a-f]{32}\n")))
        << verified.out;

    // A wrong password ends with status 2, like the unreadable credentials in the refusal table,
    // and must not print part of a report on standard output.
    const auto wrong = brimvale({"verify", output, "--password-stdin"}, "old pass\n");
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_EQ(wrong.out, "");
}

TEST_F(CliCreate, JsonIsTheEnginesRecordOnOneLine) {
    const std::string output = dir_.file("json.xqm");
    // Here --json comes before the command, while the image test puts it last, so both positions
    // are covered. 33 MiB is the smallest size accepted for FAT32 and appears in the record as 33
    // * 1048576 = 34603008.
    const auto created = brimvale({"--json", "create", output, "33", "fat32", "DATA", "--algorithm",
                                   "XOR", "--credentials-stdin"},
                                  kSecrets);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    // The cipher warning goes to standard error even in JSON mode.
    EXPECT_EQ(created.err,
              "Warning: AES-256-XTS is the recommended default. Read this cipher's notice in "
              "Important Information and Licenses.\n");
    EXPECT_TRUE(std::regex_match(
        created.out,
        record("XOR", "Superfloppy FAT32 Backup Boot Sector verified @ LBA 6", "34603008")))
        << created.out;
}

TEST_F(CliCreate, RefusalsHaveTheirTextsAndStatuses) {
    // The rows share this one path. That works because each row must leave the folder empty, so no
    // row sees the effects of an earlier one.
    const std::string output = dir_.file("refused.xqm");
    // The limit follows from the journal's name: ".quorlin-journal" adds 16 bytes, and 239 + 16 =
    // 255, the longest file name common Linux filesystems take. A 240-byte name fits by itself,
    // but its journal would need 256.
    const std::string kNameTooLong =
        "The file name or its folder path is too long. Choose a file name of at most 239 bytes.";
    const std::string createShape =
        "Use brimvale create OUTPUT SIZE_MIB fat32|exfat|apfs|ext4|ntfs LABEL.";
    const std::string imageShape = "Use image DEVICE OUTPUT.";
    // One refused command line. err is the complete expected standard error without its final
    // newline, which the loop adds; where a warning comes before the refusal, err holds both
    // lines.
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string err;
    };
    // Some values sit right on a boundary. 18446744073709551616 is 2^64, one more than an unsigned
    // 64-bit number holds, so it fails as a malformed size. 17592186044416 is 2^44, which parses,
    // but 2^44 MiB is 2^64 bytes, so it gets a different refusal. The 65537 spaces are one byte
    // over the 64 KiB credential limit. Where a row has two things wrong, its text shows which
    // check comes first.
    const std::vector<Case> cases{
        // Shapes, checked before anything is read.
        {{"create", output, "8", "exfat"}, kSecrets, 1, createShape},
        {{"create", output, "8", "exfat", "DATA", "more"}, kSecrets, 1, createShape},
        {{"create", output, "eight", "exfat", "DATA"}, kSecrets, 1, createShape},
        {{"create", output, "-8", "exfat", "DATA"}, kSecrets, 1, createShape},
        {{"create", output, "8.5", "exfat", "DATA"}, kSecrets, 1, createShape},
        {{"create", output, "18446744073709551616", "exfat", "DATA"}, kSecrets, 1, createShape},
        {{"create"}, kSecrets, 1, createShape},
        {{"image", "/dev/sdz"}, kSecrets, 1, imageShape},
        {{"image", "/dev/sdz", output, "extra"}, kSecrets, 1, imageShape},
        // Options the creation commands do not take.
        {{"image", "/dev/sdz", output, "--portable-keyfile"},
         kSecrets,
         1,
         "Use --portable-keyfile with a supported local operation."},
        {{"create", output, "8", "exfat", "DATA", "--password-stdin"},
         "pw\n",
         1,
         "Use --credentials-stdin for creation, conversion or replacement, or --password-stdin "
         "for other credential operations."},
        {{"create", output, "8", "exfat", "DATA", "--label", "X"},
         kSecrets,
         1,
         "Use --label with a mount name."},
        {{"image", "/dev/sdz", output, "--volume-id", "00112233445566778899aabbccddeeff"},
         kSecrets,
         1,
         "Use --volume-id with a network command and its 32-character identity."},
        {{"create", output, "8", "exfat", "DATA", "--experimental-compression", "fast", "1000"},
         kSecrets,
         1,
         "Choose compression off or fast and a chunk size of 4096, 16384 or 65536 bytes."},
        // A device that the engine does not list: nothing is read or written.
        {{"image", "/dev/null", output, "--credentials-stdin"},
         kSecrets,
         1,
         "Choose an eligible source from brimvale devices."},
        // Credentials.
        {{"create", output, "8", "exfat", "DATA"},
         "",
         2,
         "Could not read a password. Use --credentials-stdin for create or rekey, or "
         "--password-stdin for other credential operations without a terminal."},
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin"},
         R"({"newPassword":"a"})",
         2,
         "Expected a JSON object with newPassword and confirmation strings, up to 64 KiB."},
        // A member given twice is ambiguous, whichever comes last.
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin"},
         R"({"newPassword":"zzzzzzzz","newPassword":"abcdefgh","confirmation":"abcdefgh"})",
         2,
         "Expected a JSON object with newPassword and confirmation strings, up to 64 KiB."},
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin"},
         R"({"newPassword":"abcdefgh","confirmation":"abcdefgh","confirmation":"abcdefgh"})",
         2,
         "Expected a JSON object with newPassword and confirmation strings, up to 64 KiB."},
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin"},
         std::string(65537, ' '),
         2,
         "Credential input exceeds the limit."},
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin", "--portable-keyfile",
          "--algorithm", "xor"},
         kSecrets,
         1,
         "Warning: AES-256-XTS is the recommended default. Read this cipher's notice in "
         "Important Information and Licenses.\nUse AES and a confirmed password for keyfile "
         "creation."},
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin", "--portable-keyfile"},
         R"({"newPassword":"a","confirmation":"b"})",
         1,
         "Use AES and a confirmed password for keyfile creation."},
        // The engine's judgement of the words, given before any secret is read.
        {{"create", output, "8", "hfs", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid "
         "volume name."},
        {{"create", output, "0", "exfat", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid "
         "volume name."},
        // NTFS labels that mkntfs cannot convert to UTF-16 are refused before formatting.
        {{"create", output, "8", "ntfs", "\xff", "--credentials-stdin"},
         kSecrets,
         1,
         "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid "
         "volume name."},
        {{"create", output, "8", "ntfs", "DATA\xc3", "--credentials-stdin"},
         kSecrets,
         1,
         "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid "
         "volume name."},
        // A name whose journal name (NAME.quorlin-journal) would not fit is refused as too
        // long before anything is written, as is a name that does not fit itself.
        {{"create", dir_.file(std::string(240, 'n')), "8", "exfat", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         kNameTooLong},
        {{"create", dir_.file(std::string(255, 'n')), "8", "exfat", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         kNameTooLong},
        {{"create", dir_.file(std::string(256, 'n')), "8", "exfat", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         kNameTooLong},
        // A folder that does not exist is named as such, not as a missing formatter.
        {{"create", dir_.file("missing") + "/new.xqm", "8", "exfat", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         "The destination folder does not exist. Choose an existing folder."},
        // FAT32 needs 65525 clusters: smaller images would format into invalid volumes.
        {{"create", output, "1", "fat32", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         "FAT32 needs a size of at least 33 MiB. Choose a larger size or another filesystem."},
        {{"create", output, "32", "fat32", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         "FAT32 needs a size of at least 33 MiB. Choose a larger size or another filesystem."},
        {{"create", output, "17592186044416", "exfat", "DATA", "--credentials-stdin"},
         kSecrets,
         1,
         "Invalid creation request."},
        {{"create", output, "8", "exfat", "DATA", "--credentials-stdin"},
         R"({"newPassword":"a","confirmation":"b"})",
         1,
         "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes."},
    };
    for (const Case &c : cases) {
        // The rows have no names, so the joined command line identifies a failing one in the test
        // output.
        std::string joined;
        for (const std::string &a : c.arguments) {
            joined += " " + a;
        }
        SCOPED_TRACE(joined);
        const auto result = brimvale(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err + "\n");
        // Checked after each row, not once at the end, so that a leftover file is blamed on the
        // command that made it.
        EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{});
    }
}

// Each filesystem at one MiB below the smallest size its formatter makes a
// volume at is refused before anything is written, with that size; at the
// size itself the container is made and verified.
TEST_F(CliCreate, EachFilesystemNamesItsMinimumSize) {
    struct Case {
        std::string filesystem;
        std::string tool;
        // In MiB. The test uses both this size, which must succeed, and one less, which must be
        // refused.
        int minimum;
        std::string name;  // as the message names the filesystem
    };
    const std::vector<Case> cases{
        {"fat32", "/usr/sbin/mkfs.fat", 33, "FAT32"}, {"exfat", "/usr/sbin/mkfs.exfat", 3, "exFAT"},
        {"ntfs", "/usr/sbin/mkntfs", 2, "NTFS"},      {"apfs", "/usr/sbin/mkapfs", 128, "APFS"},
        {"ext4", "/usr/sbin/mke2fs", 1, "ext4"},
    };
    // Collects the formatters that are not installed, so that one missing tool does not stop the
    // other filesystems from being tested.
    std::string missing;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filesystem);
        if (access(c.tool.c_str(), X_OK) != 0) {
            missing += " " + c.tool;
            continue;
        }
        const std::string output = dir_.file(c.filesystem + ".xqm");
        // ext4 has a minimum of 1, and one less would be 0. A size of 0 is refused as not being a
        // positive size, with another text, so there is no too-small run for it.
        if (c.minimum > 1) {
            const auto small = brimvale({"create", output, std::to_string(c.minimum - 1),
                                         c.filesystem, "DATA", "--credentials-stdin"},
                                        kSecrets);
            EXPECT_EQ(small.exit_code, 1);
            EXPECT_EQ(small.out, "");
            EXPECT_EQ(small.err, c.name + " needs a size of at least " + std::to_string(c.minimum) +
                                     " MiB. Choose a larger size or another filesystem.\n");
            // Expects a completely empty folder, which holds only because the previous round
            // removed its container at the end of the loop.
            EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{});
        }
        const auto made = brimvale({"create", output, std::to_string(c.minimum), c.filesystem,
                                    "DATA", "--credentials-stdin"},
                                   kSecrets);
        EXPECT_EQ(made.exit_code, 0) << made.err;
        EXPECT_EQ(made.out,
                  "Container created and verified: " + output + "\nMounts default to read-only.\n");
        // Clears the folder for the next round's empty listing. If the creation failed and there
        // is no file, remove just returns false.
        std::filesystem::remove(output);
    }
    if (!missing.empty()) {
        // Skipping comes last so that the installed formatters have all been tried. A failure
        // recorded earlier still makes the test fail, not skip.
        GTEST_SKIP() << "not installed:" << missing;
    }
}

TEST_F(CliCreate, AnExistingDestinationIsKept) {
    const std::string output = dir_.file("taken.xqm");
    { std::ofstream(output) << "keep me"; }
    const auto result =
        brimvale({"create", output, "8", "exfat", "DATA", "--credentials-stdin"}, kSecrets);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "The destination already exists. Choose a new filename.\n");
    // Reading the content back shows that the file was not truncated or replaced, which the
    // refusal text alone would not prove.
    std::ifstream in(output);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");
}

// A child process of `parent` (the first that one of its threads started),
// or 0.
int childOf(int parent) {
    std::error_code error;
    // Linux lists children per thread, in /proc/PID/task/TID/children, so each thread has to be
    // looked at; the engine need not have been started by the main one. With the error code, a
    // process that is already gone gives an empty listing instead of an exception.
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "children");
        int child = 0;
        // An empty file makes the extraction fail, and the search goes on with the next thread.
        if (in >> child) {
            return child;
        }
    }
    return 0;
}

// The state letter of process `pid`, or 0 when it is gone.
char stateOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Once the process has been reaped there is no stat file to open, so the read fails and the
    // answer is 0.
    if (!std::getline(in, line)) {
        return 0;
    }
    // The state follows the parenthesised command name.
    const auto close = line.rfind(')');
    // The search is for the last parenthesis because a command name may contain some itself. In
    // "812 (cli) S 1" it is at index 8, and index 10, past the space, holds the S. A line too
    // short for that gives 0.
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// A zombie has ended.
bool running(int pid) {
    // A stopped process, state T, still counts as running. The second wait in
    // interruptWhileCreating depends on this, as it polls an engine that it has just stopped.
    const char state = stateOf(pid);
    return state != 0 && state != 'Z';
}

// Whether `signal` waits to be delivered to process `pid` (stopped, say).
bool pending(int pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // This is the mask of signals waiting for the process as a whole, which is where kill puts
        // them; those aimed at a single thread are counted on another line. The mask is
        // hexadecimal, with signal n at bit n - 1: SIGTERM is 15, so a waiting one sets bit 14,
        // 0x4000. A process that is gone has no such line and gives false.
        if (line.starts_with("ShdPnd:")) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
        }
    }
    return false;
}

// Interrupts `pid`, and only it, once the engine has made its work folder in
// `directory`, that is once the creation is under way; the engine's pid. A
// creation may end within moments of that, before the tool has passed the
// interrupt on: the engine, found before it makes the folder, is held stopped
// until the tool's SIGTERM waits for it, so that it takes the signal while
// the creation still runs. The interrupt goes once the engine has stopped:
// one busy in the kernel (a write on a loaded disk) stops only when it
// leaves it, and would take a SIGTERM that came first before the stop.
int interruptWhileCreating(const std::string &directory, int pid) {
    // One deadline covers the outer search and both inner waits, so the function cannot hang the
    // test however the processes behave.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    int engine = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (engine == 0) {
            engine = childOf(pid);
        }
        for (const std::string &name : entries(directory)) {
            // The check for 0 matters beyond logic: kill with pid 0 signals the caller's own
            // process group, so it would stop the test program itself. A folder seen before the
            // engine is known is simply found again by a later poll.
            if (engine != 0 && name.starts_with(".quorlin-create-")) {
                kill(engine, SIGSTOP);
                // SIGSTOP takes effect some time after kill returns, so the state is polled until
                // it reads T. The wait also ends if the engine has exited or time has run out.
                while (stateOf(engine) != 'T' && running(engine) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                kill(pid, SIGINT);
                // A stopped process does not act on SIGTERM but keeps it waiting, and that is how
                // the test sees that the tool has passed the interrupt on.
                while (!pending(engine, SIGTERM) && running(engine) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // Reached after a timeout too, so the engine is not left stopped. On resuming, it
                // meets the SIGTERM that is already waiting.
                kill(engine, SIGCONT);
                return engine;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // No creation was caught in progress and no signal was sent. Callers must check for this,
    // since the command then simply ran to its own end.
    return 0;
}

TEST_F(CliCreate, AnInterruptCancelsTheCreationAndLeavesNothing) {
    const std::string output = dir_.file("big.xqm");
    // Written by the watcher thread and read by the test, hence atomic. It stays 0 if the creation
    // was not caught.
    std::atomic<int> engine{0};
    std::thread watcher;
    testsupport::ProcessOptions options;
    // brimvale returns only when the command has ended, so the interrupt has to come from a second
    // thread, started as soon as the pid is known. The pid is captured by value because the
    // callback's parameter is gone once the callback returns.
    options.started = [&](int pid) {
        watcher = std::thread([&, pid] { engine = interruptWhileCreating(dir_.path(), pid); });
    };
    const auto result = brimvale({"create", output, "256", "exfat", "DATA", "--credentials-stdin"},
                                 kSecrets, options);
    // Joining comes before any assertion: an assertion that returned early would destroy a
    // joinable thread, which terminates the program. It also makes sure that engine has its final
    // value.
    watcher.join();
    ASSERT_NE(engine.load(), 0);
    // 130 is the shell convention for an interrupted command: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Operation cancelled.\n");
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{});
    EXPECT_FALSE(running(engine));
}

// Starts with a newline because it is appended to an error text that has none, and ends with the
// newline that closes the whole output.
const char kKeyfileKept[] =
    "\nThe keyfile remains where you saved it. Choose a new keyfile location if you retry.\n";

TEST_F(CliCreate, PromptsForTheNewPasswordTwice) {
    const std::string output = dir_.file("prompted.xqm");
    // Without --credentials-stdin the password is asked for on the terminal. Each answer is typed
    // only after its prompt has appeared.
    clitest::TerminalRun run({"create", output, "8", "exfat", "DATA"});
    ASSERT_TRUE(run.waitFor("New password: ")) << run.transcript();
    run.type("typed pass\n");
    ASSERT_TRUE(run.waitFor("\r\nConfirm new password: ")) << run.transcript();
    run.type("typed pass\n");
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The exact transcript shows that neither typed password was echoed: after each prompt there
    // is just the line break.
    EXPECT_EQ(run.transcript(), "New password: \r\nConfirm new password: \r\n");
    EXPECT_EQ(result.out,
              "Container created and verified: " + output + "\nMounts default to read-only.\n");
    // Here the password has no newline after it, while other runs send one, so both forms of input
    // are covered.
    EXPECT_EQ(brimvale({"verify", output, "--password-stdin"}, "typed pass").exit_code, 0);

    // Two different answers: the engine refuses, nothing is created.
    clitest::TerminalRun differ({"create", dir_.file("differ.xqm"), "8", "exfat", "DATA"});
    ASSERT_TRUE(differ.waitFor("New password: "));
    differ.type("one\n");
    ASSERT_TRUE(differ.waitFor("Confirm new password: "));
    differ.type("two\n");
    const auto refused = differ.finish();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "Enter and confirm the same nonempty new password, up to 4096 UTF-8 bytes.\n");
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"prompted.xqm"});
}

TEST_F(CliCreate, ANewKeyfileIsWrittenAndOpensTheContainer) {
    const std::string output = dir_.file("keyed.xqm");
    const std::string keyfile = dir_.file("keyed.key");
    // The password comes from standard input while the keyfile path is asked for on the terminal,
    // so the two answers take separate channels in one run.
    clitest::TerminalRun run(
        {"create", output, "8", "exfat", "DATA", "--credentials-stdin", "--portable-keyfile"},
        kSecrets);
    ASSERT_TRUE(run.waitFor("New keyfile path: ")) << run.transcript();
    run.type(keyfile + "\n");
    const auto result = run.finish();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(run.transcript(), "New keyfile path: \r\n");
    EXPECT_EQ(result.out,
              "Container created and verified: " + output + "\nMounts default to read-only.\n");
    struct stat st {};
    ASSERT_EQ(stat(keyfile.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The keyfile and the password open it.
    clitest::TerminalRun keyed({"verify", output, "--password-stdin", "--portable-keyfile"},
                               "new pass");
    ASSERT_TRUE(keyed.waitFor("Keyfile path: ")) << keyed.transcript();
    keyed.type(keyfile + "\n");
    const auto verified = keyed.finish();
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

TEST_F(CliCreate, FailuresAfterTheKeyfileWasWrittenSaySoAndKeepIt) {
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string keyfile;  // the answer to the prompt
        int status;
        std::string err;
        bool kept;
    };
    // Both cases look for this same path, so their order matters. The case that expects no keyfile
    // must run first, because the second one leaves it in place for the final listing.
    const std::string keyfile = dir_.file("kept.key");
    const std::vector<Case> cases{
        {"no path",
         {"create", dir_.file("a.xqm"), "8", "exfat", "DATA"},
         "",
         1,
         "Choose a new local keyfile path.\n",
         false},
        // A name whose journal name would not fit: judged by the engine,
        // after the keyfile was made.
        {"refused by the engine",
         {"create", dir_.file(std::string(240, 'n')), "8", "exfat", "DATA"},
         keyfile,
         1,
         std::string("The file name or its folder path is too long. Choose a file name of at "
                     "most 239 bytes.") +
             kKeyfileKept,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--credentials-stdin");
        arguments.push_back("--portable-keyfile");
        clitest::TerminalRun run(arguments, kSecrets);
        ASSERT_TRUE(run.waitFor("New keyfile path: ")) << run.transcript();
        // For the first case this sends a bare newline, that is an empty answer to the prompt.
        run.type(c.keyfile + "\n");
        const auto result = run.finish();
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(std::filesystem::exists(keyfile), c.kept);
    }
    // Just the keyfile remains: neither refused creation left a container or work folder.
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"kept.key"});
}

TEST_F(CliCreate, AnInterruptAfterTheKeyfileWasWrittenIsAFailureThatKeepsIt) {
    const std::string keyfile = dir_.file("interrupted.key");
    clitest::TerminalRun run({"create", dir_.file("big.xqm"), "256", "exfat", "DATA",
                              "--credentials-stdin", "--portable-keyfile"},
                             kSecrets);
    ASSERT_TRUE(run.waitFor("New keyfile path: ")) << run.transcript();
    run.type(keyfile + "\n");
    // Called directly, without a watcher thread, because a TerminalRun lets the test go on while
    // the command runs; finish is what collects the result.
    const int engine = interruptWhileCreating(dir_.path(), run.pid());
    const auto result = run.finish();
    ASSERT_NE(engine, 0);
    // Status 1 instead of the 130 of a plain cancellation, because here something stays behind:
    // the keyfile, which the message points out.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("Operation cancelled.") + kKeyfileKept);
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"interrupted.key"});
    EXPECT_FALSE(running(engine));
}

// A removable disk: a FAT-formatted loop device.
class CliImage : public CliCreate {
  protected:
    void SetUp() override {
        CliCreate::SetUp();
        const std::string why = testsupport::loop_devices_unavailable();
        // Loop devices are not available on each machine, so the reason is reported as a skip
        // instead of a failure.
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        // The backing file lives in its own folder, so that dir_ holds nothing but what the
        // commands under test create.
        backing_ = store_.file("stick.img");
        { std::ofstream(backing_).close(); }
        // resize_file needs an existing file, which is why an empty one is created and closed
        // first. It is extended to the full size before mkfs.fat lays out a filesystem across it.
        std::filesystem::resize_file(backing_, kSize);
        const auto made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-n", "STICK", backing_});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        std::string failure;
        disk_ = testsupport::LoopDevice::attach(backing_, &failure);
        ASSERT_NE(disk_, nullptr) << failure;
    }

    // 8 * 2^20 = 8388608 bytes. The tests below also spell this number out in expected texts, so a
    // new size must be changed there as well.
    static constexpr std::uint64_t kSize = 8u << 20;
    testsupport::TempDir store_;
    std::string backing_;
    // Declared last and therefore destroyed first, so the device object goes before the folder
    // that holds its backing file.
    std::unique_ptr<testsupport::LoopDevice> disk_;
};

TEST_F(CliImage, ImagesTheDeviceIntoAVerifiedContainer) {
    const std::string output = dir_.file("stick.xqm");
    const auto imaged = brimvale({"image", disk_->path(), output, "--credentials-stdin"}, kSecrets);
    ASSERT_EQ(imaged.exit_code, 0) << imaged.err;
    // The notice gives the device's short name, although the command was given its path. It is
    // printed on standard error, which keeps standard output for the result.
    EXPECT_EQ(imaged.err, "Reading " + disk_->name() + ", " + std::to_string(kSize) +
                              " bytes. Its volumes will be unmounted.\n");
    EXPECT_EQ(imaged.out,
              "Container created and verified: " + output + "\nMounts default to read-only.\n");

    const auto verified = brimvale({"verify", output, "--password-stdin"}, "new pass");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_TRUE(has(verified.out, "Size: 8388608 bytes\n")) << verified.out;

    // With --json only the record is printed, and no notice.
    const std::string second = dir_.file("stick-json.xqm");
    const auto json =
        brimvale({"image", disk_->path(), second, "--credentials-stdin", "--json"}, kSecrets);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.err, "");
    // The JSON writer escapes "/" as "\/". The regex needs two backslashes to match that one, and
    // the C++ literal needs four to write those two.
    EXPECT_TRUE(std::regex_match(
        json.out, record("AES-256-XTS", "Superfloppy FAT12\\\\/16 FAT and root directory verified",
                         "8388608")))
        << json.out;

    // The device's name is not its path.
    const auto named =
        brimvale({"image", disk_->name(), dir_.file("named.xqm"), "--credentials-stdin"}, kSecrets);
    EXPECT_EQ(named.exit_code, 1);
    EXPECT_EQ(named.err, "Choose an eligible source from brimvale devices.\n");
}

}  // namespace
