// Prompted credentials of the real brimvale on a pseudo-terminal: the prompts
// and their order, no echo, the limits, the terminal restored after an
// interrupt, and the keyfile prompts that follow a password from standard
// input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "cli_terminal.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

// Private copies of the fixtures, one folder for the whole test program.
std::string fixture(const std::string &name) {
    // The folder object is built at the first call and lives until the test program ends, so a
    // path returned here does not depend on the scope of the test that asked for it.
    static const testsupport::TempDir copies;
    return clitest::fixture(copies, name);
}

using clitest::TerminalRun;

// The trailing space belongs to the text. waitFor() succeeds when the transcript ends with exactly
// this string, and the transcript checks below compare it byte for byte.
const char *const kPasswordPrompt = "Password (empty for an unencrypted image): ";

// Standard input is left empty and closed, so the password can come from the terminal alone. It is
// typed after the prompt has been seen: typed earlier, it could arrive while the terminal still
// echoes and spoil the transcript.
TEST(CliTerminal, PromptedPasswordIsNotEchoed) {
    TerminalRun run({"verify", fixture("f1-xor.xqm")});
    ASSERT_TRUE(run.waitFor(kPasswordPrompt)) << run.transcript();
    run.type("correct horse\n");
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The exit status alone would not show what was checked. This line names the filesystem found,
    // which takes a password that really opened the image.
    EXPECT_NE(result.out.find("Check: Superfloppy FAT12/16 FAT and root directory verified\n"),
              std::string::npos);
    // Only the prompt and the line end the tool writes for the unechoed Return.
    EXPECT_EQ(run.transcript(), std::string(kPasswordPrompt) + "\r\n");
    // The transcript covers the terminal. These two checks cover the other places where the
    // password could turn up, the standard output and error pipes.
    EXPECT_EQ(result.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(result.err, "");
}

TEST(CliTerminal, ErasedCharactersAreNotPartOfThePassword) {
    TerminalRun run({"verify", fixture("f1-xor.xqm"), "--json"});
    ASSERT_TRUE(run.waitFor(kPasswordPrompt)) << run.transcript();
    struct termios settings {};
    // On Linux the settings of a pseudo-terminal can be read through its master side, so the test
    // learns the erase character in force and assumes no particular one.
    ASSERT_EQ(tcgetattr(run.master(), &settings), 0);
    const std::string erase(1, static_cast<char>(settings.c_cc[VERASE]));
    // The erase character removes the x: "correct horsx" becomes "correct hors", and the e
    // completes "correct horse". If the erase character stayed in the answer as a byte, the
    // password would be wrong and the status 2, as in the next test.
    run.type("correct horsx" + erase + "e\n");
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(CliTerminal, WrongPromptedPasswordExitsTwo) {
    TerminalRun run({"verify", fixture("f1-xor.xqm")});
    ASSERT_TRUE(run.waitFor(kPasswordPrompt));
    run.type("wrong horse\n");
    // One wrong answer has to end the run. Nothing more is typed, so a tool that asked again would
    // keep finish() waiting for its end.
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "The password, cipher, or system key did not match a supported filesystem. The "
              "container may also be damaged.\n");
}

TEST(CliTerminal, AnswerLimit) {
    struct Case {
        std::size_t length;
        // Status 2 is expected in all three cases, so the error text is what tells an answer
        // refused for its length from one that was accepted and did not open the container.
        int status;
        std::string err;
    };
    // 4096 is the longest answer the prompt takes and 4097 the first one too long. 9000 is more
    // than twice the limit, so a reader that handled the excess as a further answer would have to
    // cope with over two full lengths.
    const std::vector<Case> cases{
        // Accepted by the prompt, then judged by the container.
        {4096, 2,
         "The password, cipher, or system key did not match a supported filesystem. The "
         "container may also be damaged.\n"},
        {4097, 2, "Password input exceeds the limit or is not UTF-8.\n"},
        {9000, 2, "Password input exceeds the limit or is not UTF-8.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        TerminalRun run({"verify", fixture("f1-xor.xqm")});
        ASSERT_TRUE(run.waitFor(kPasswordPrompt));
        // A repeated ASCII letter is valid UTF-8 and one byte long, so the refusal that names both
        // the limit and UTF-8 can only be due to the length here. type() repeats short writes
        // until the whole answer is sent.
        run.type(std::string(c.length, 'p') + "\n");
        const auto result = run.finish();
        EXPECT_EQ(result.exit_code, c.status);
        EXPECT_EQ(result.err, c.err);
        // The exact comparison also covers the overlong answers: a single echoed letter from the
        // part beyond the limit would make it fail.
        EXPECT_EQ(run.transcript(), std::string(kPasswordPrompt) + "\r\n");
    }
}

TEST(CliTerminal, CopyPromptsInTheirOrder) {
    testsupport::TempDir dir;
    const std::string copy = dir.file("copy.xqm");
    TerminalRun run({"rekey", fixture("f1-xor.xqm"), copy});
    ASSERT_TRUE(run.waitFor("Current password: "));
    run.type("correct horse\n");
    // The leading line end makes the match cover the end of the previous prompt's line as well.
    // Waiting for every prompt before typing also proves the order, because a prompt out of turn
    // would not match and the wait would time out.
    ASSERT_TRUE(run.waitFor("\r\nNew password: "));
    run.type("new horse\n");
    ASSERT_TRUE(run.waitFor("\r\nConfirm new password: "));
    run.type("new horse\n");
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(run.transcript(),
              "Current password: \r\nNew password: \r\nConfirm new password: \r\n");
    EXPECT_NE(result.out.find("Verified encrypted copy: " + copy + "\n"), std::string::npos);

    // The copy is opened by a separate run to show that the new password really took effect.
    // setsid starts it in a new session without a controlling terminal, so the password must come
    // from standard input, and --wait passes the tool's exit status on.
    const auto check =
        testsupport::run_process({"/usr/bin/setsid", "--wait", testsupport::program("brimvale"),
                                  "verify", copy, "--password-stdin"},
                                 {.input = "new horse\n"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
}

TEST(CliTerminal, InterruptAtThePromptRestoresTheTerminal) {
    TerminalRun run({"verify", fixture("f1-xor.xqm")});
    ASSERT_TRUE(run.waitFor(kPasswordPrompt));
    struct termios settings {};
    ASSERT_EQ(tcgetattr(run.master(), &settings), 0);
    // The interrupt character is also read from the terminal's settings. Sent through the master
    // side, it acts like the key a user presses and not like a signal sent by the test.
    const std::string interrupt(1, static_cast<char>(settings.c_cc[VINTR]));
    // No line feed follows, so the interrupt arrives while the answer is still incomplete and the
    // prompt is waiting for more.
    run.type("half a pass" + interrupt);
    const auto result = run.finish();
    // finish() sets the signal only for a process that a signal ended. A tool that caught SIGINT
    // and then exited with some status of its own would fail here, even if it had restored the
    // terminal.
    EXPECT_EQ(result.signal, SIGINT);
    struct termios after {};
    // The tool has ended by now, but the run object still holds the master side open, so the
    // settings it left behind can be read.
    ASSERT_EQ(tcgetattr(run.master(), &after), 0);
    // ECHO shows typed characters again and ICANON brings back line editing. Without them the
    // user's shell would be left with a terminal that hides what is typed or passes it on key by
    // key.
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
}

TEST(CliTerminal, KeyfilePromptFollowsPasswordFromStandardInput) {
    testsupport::TempDir dir;
    // The 32 bytes that unlock the keyfile fixture together with its password.
    const std::string keyfile = dir.file("fixture.key");
    // The text is 31 characters and a line feed, which counts as the 32nd byte. The temporary
    // stream is closed at the end of the statement, so the file is complete before the tool
    // starts.
    std::ofstream(keyfile, std::ios::binary) << "Keyfile secret of the fixtures.\n";

    // The two secrets take different routes: the password comes through standard input, which then
    // ends, and the keyfile's path is asked for on the terminal.
    TerminalRun run({"verify", fixture("f7-keyfile.xqm"), "--password-stdin", "--portable-keyfile"},
                    "correct horse\n");
    ASSERT_TRUE(run.waitFor("Keyfile path: ")) << run.transcript();
    run.type(keyfile + "\n");
    const auto result = run.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The exact transcript shows two things at once: no password prompt appeared, and the typed
    // path was not echoed.
    EXPECT_EQ(run.transcript(), "Keyfile path: \r\n");
    EXPECT_NE(result.out.find("Cipher: AES-256-XTS\n"), std::string::npos) << result.out;

    // An empty password never reaches the keyfile.
    TerminalRun empty(
        {"verify", fixture("f7-keyfile.xqm"), "--password-stdin", "--portable-keyfile"});
    // Without an input argument standard input ends at once, which the tool reads as an empty
    // password. The path is still asked for, and the refusal comes after both answers are in.
    ASSERT_TRUE(empty.waitFor("Keyfile path: "));
    empty.type(keyfile + "\n");
    const auto refused = empty.finish();
    // This is status 1, a refused request, and not the status 2 that a password which does not
    // match gives in the tests above.
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Enter both a password and a keyfile path.\n");
}

TEST(CliTerminal, RekeyWithAReplacementKeyfile) {
    testsupport::TempDir dir;
    const std::string keyfile = dir.file("fixture.key");
    std::ofstream(keyfile, std::ios::binary) << "Keyfile secret of the fixtures.\n";
    // The record supplies the current password, the new one and its confirmation in one piece, so
    // the terminal is left with the keyfile prompts alone. The same record serves every rekey and
    // convert run of this test.
    const std::string record =
        "{\"password\":\"correct horse\",\"newPassword\":\"new horse\",\"confirmation\":"
        "\"new horse\"}";
    const std::string copy = dir.file("copy.xqm");
    const std::string replacement = dir.file("replacement.key");
    const char *const replacementPrompt =
        "Replacement keyfile path (empty to keep the current keyfile): ";

    TerminalRun run(
        {"rekey", fixture("f7-keyfile.xqm"), copy, "--credentials-stdin", "--portable-keyfile"},
        record);
    ASSERT_TRUE(run.waitFor("Keyfile path: ")) << run.transcript();
    run.type(keyfile + "\n");
    ASSERT_TRUE(run.waitFor(replacementPrompt)) << run.transcript();
    // Nothing exists at this path yet. The tool creates the new keyfile there, and the size check
    // below expects the same 32 bytes as in the fixture's keyfile.
    run.type(replacement + "\n");
    const auto made = run.finish();
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_NE(made.out.find("Verified encrypted copy: " + copy + "\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(replacement), 32u);

    // The copy opens with the new password and the replacement keyfile.
    TerminalRun check({"verify", copy, "--password-stdin", "--portable-keyfile"}, "new horse\n");
    ASSERT_TRUE(check.waitFor("Keyfile path: "));
    check.type(replacement + "\n");
    const auto checked = check.finish();
    EXPECT_EQ(checked.exit_code, 0) << checked.err;

    // A copy that fails after a new keyfile was written says that it was
    // kept: here the engine refuses a name too long for the copy's companion
    // files.
    const std::string second = dir.file("second.key");
    // The name has 245 + 4 = 249 bytes. That is over the engine's 239 but within the 255 that
    // Linux filesystems commonly allow, so the length of this name by itself is no reason for the
    // filesystem to refuse it.
    const std::string tooLong = dir.file(std::string(245, 'a') + ".xqm");
    const std::string refusal =
        "The file name or its folder path is too long. Choose a file name of at most 239 "
        "bytes.\nOriginal kept. If a new file exists, verify it before using it. Restart from "
        "the original after an interruption; do not use a .partial file.\n";
    TerminalRun again(
        {"rekey", fixture("f7-keyfile.xqm"), tooLong, "--credentials-stdin", "--portable-keyfile"},
        record);
    ASSERT_TRUE(again.waitFor("Keyfile path: "));
    again.type(keyfile + "\n");
    ASSERT_TRUE(again.waitFor(replacementPrompt));
    again.type(second + "\n");
    const auto failed = again.finish();
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    // The order is part of the check: first the engine's refusal, then the notice about the
    // keyfile. The next run compares with the refusal alone.
    EXPECT_EQ(failed.err, refusal +
                              "The keyfile remains where you saved it. Choose a new keyfile "
                              "location if you retry.\n");
    // The failed copy must not take the new keyfile with it, since the notice has just told the
    // user that it is still there.
    EXPECT_TRUE(std::filesystem::exists(second));

    // Keeping the current keyfile writes none, so a failure carries no notice.
    TerminalRun keep(
        {"rekey", fixture("f7-keyfile.xqm"), tooLong, "--credentials-stdin", "--portable-keyfile"},
        record);
    ASSERT_TRUE(keep.waitFor("Keyfile path: "));
    keep.type(keyfile + "\n");
    ASSERT_TRUE(keep.waitFor(replacementPrompt));
    // A bare line feed is the empty answer that the prompt offers for keeping the current keyfile.
    keep.type("\n");
    const auto kept = keep.finish();
    EXPECT_EQ(kept.exit_code, 1);
    EXPECT_EQ(kept.err, refusal);
    EXPECT_FALSE(std::filesystem::exists(tooLong));

    // A keyfile copy must stay AES-256-XTS: refused before a replacement is asked for.
    TerminalRun other({"convert", fixture("f7-keyfile.xqm"), dir.file("xor.xqm"), "--algorithm",
                       "XOR", "--credentials-stdin", "--portable-keyfile"},
                      record);
    ASSERT_TRUE(other.waitFor("Keyfile path: "));
    other.type(keyfile + "\n");
    const auto refused = other.finish();
    EXPECT_EQ(refused.exit_code, 1);
    // Only the end is compared, because choosing a cipher other than AES-256-XTS can put a warning
    // in front of the refusal. The record holds a confirmed new password, so the cipher is the
    // part of this request that does not fit.
    EXPECT_TRUE(refused.err.ends_with(
        "Use AES and a confirmed new password for a portable keyfile copy.\n"))
        << refused.err;
    // The single prompt proves the early refusal: a question about a replacement would have added
    // a second line to the transcript.
    EXPECT_EQ(other.transcript(), "Keyfile path: \r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("xor.xqm")));
}

TEST(CliTerminal, NetworkPromptsAndTheSmbPasswordLimit) {
    const std::string tooLong = "Password input exceeds the limit or is not UTF-8.\n";
    // 8192 is the longest SMB password accepted, twice the 4096 of the container password above,
    // and 8193 is the first one refused.
    for (const std::size_t length : {std::size_t{8192}, std::size_t{8193}}) {
        SCOPED_TRACE(length);
        // Nothing listens on port 1: the run ends at the connection at the latest.
        TerminalRun run({"verify-network", "127.0.0.1:1", "share", "c.xqm"});
        ASSERT_TRUE(run.waitFor("SMB account: ")) << run.transcript();
        run.type("user\n");
        ASSERT_TRUE(run.waitFor("\r\nSMB domain (optional): "));
        // An empty answer is enough for the optional domain and must lead on to the next prompt.
        run.type("\n");
        ASSERT_TRUE(run.waitFor("\r\nSMB password: "));
        run.type(std::string(length, 's') + "\n");
        // The prompt for the container password appears only after an accepted SMB password. With
        // 8193 letters the run has to end without it, so waiting for it there would fail.
        if (length == 8192) {
            ASSERT_TRUE(run.waitFor("\r\nContainer password: "));
            run.type("container\n");
        }
        const auto result = run.finish();
        if (length == 8192) {
            EXPECT_EQ(result.exit_code, 1) << result.err;
            // With the limit respected, the failure is the connection's, with status 1. Its
            // wording is left open, and the test only rules out the text for an overlong password.
            EXPECT_NE(result.err, tooLong);
        } else {
            EXPECT_EQ(result.exit_code, 2);
            EXPECT_EQ(result.err, tooLong);
        }
        // The account name is not echoed either. None of the expected prompts contains "user" in
        // small letters, so a match could only come from the typed answer.
        EXPECT_EQ(run.transcript().find("user"), std::string::npos);
    }
}

// What the tool can judge without a secret it refuses before it asks for
// one: the terminal shows no prompt, and the text is the one the later check
// gives (a file that is not there is named, as the engine names it).
TEST(CliTerminal, RefusalsThatNeedNoSecretComeBeforeAnyPrompt) {
    testsupport::TempDir dir;
    const std::string missing = dir.file("missing.xqm");
    const std::string folder = dir.file("folder");
    const std::string fifo = dir.file("fifo");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
    // tool that opened it before checking its type would hang until endsWithoutPrompt() times out
    // and kills it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string output = dir.file("out.xqm");
    const std::string source = dir.file("source.xqm");
    const std::string taken = dir.file("taken.xqm");
    // The content is no real container. The rows that use this file are refused for their existing
    // destination, before what it holds can matter.
    std::ofstream(source) << "a container";
    std::ofstream(taken) << "keep me";
    const std::string exists = "The destination already exists. Choose a new filename.\n";
    // Mount commands have their own wording for a path that is not a regular file. The other
    // commands for existing containers use the text that mentions devices, and the VeraCrypt
    // import has a third one.
    const std::string selectContainer = "Select an existing regular container file.\n";
    const std::string noSuchFile =
        "'" + missing + "' does not exist. Check the file's name and folder.\n";
    const std::string notRegular =
        "Select a regular container file. Device access is not supported.\n";
    const std::string invalidCreation =
        "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid "
        "volume name.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // Some rows sit at an edge. "-h" is taken as a file name and not as an option, "EXT4" is
    // refused because filesystem names are matched by case, and 127 MiB is one below the smallest
    // APFS size. The volume names "lower" for exFAT and " X" with its leading space are refused as
    // well.
    const std::vector<Case> cases{
        {{"mount", missing}, noSuchFile},
        {{"mount", "-h"}, "'-h' does not exist. Check the file's name and folder.\n"},
        {{"mount", folder, "--experimental-write"}, selectContainer},
        {{"mount", fifo, "--portable-keyfile"}, selectContainer},
        {{"verify", missing}, noSuchFile},
        {{"verify-full", folder}, notRegular},
        {{"export", fifo, output}, notRegular},
        {{"repair", missing, output}, noSuchFile},
        {{"rekey", missing, output}, noSuchFile},
        {{"convert", folder, output, "--portable-keyfile"}, notRegular},
        {{"replace", missing}, noSuchFile},
        {{"prepare-network", fifo, output}, notRegular},
        {{"import-veracrypt", missing, output}, noSuchFile},
        {{"import-veracrypt", folder, output},
         "Choose a VeraCrypt file in a private local folder and a private local destination.\n"},
        {{"create", output, "10", "ext5", "X"}, invalidCreation},
        {{"create", output, "10", "EXT4", "X"}, invalidCreation},
        {{"create", output, "0", "ext4", "X", "--portable-keyfile"}, invalidCreation},
        {{"create", output, "127", "apfs", "X"},
         "APFS needs a size of at least 128 MiB. Choose a larger size or another filesystem.\n"},
        {{"create", output, "10", "exfat", "lower"}, invalidCreation},
        {{"create", output, "1", "ext4", " X", "--portable-keyfile"}, invalidCreation},
        {{"create", taken, "1", "ext4", "X"}, exists},
        {{"export", source, taken}, exists},
        {{"repair", source, taken, "--portable-keyfile"}, exists},
        {{"rekey", source, taken}, exists},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.arguments) {
            joined += " " + a;
        }
        SCOPED_TRACE(joined);
        TerminalRun run(c.arguments);
        // This is an expectation and not an assertion, so finish() still runs after a failure and
        // the status and error text of the row are reported too.
        EXPECT_TRUE(run.endsWithoutPrompt()) << run.transcript();
        const auto result = run.finish();
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        // All rows share this destination, so it has to be missing after every one of them. A file
        // left by one row would change the refusal that later rows get.
        EXPECT_FALSE(std::filesystem::exists(output));
        std::ifstream kept(taken);
        // Refusing an existing destination is not enough: its content must also be unchanged,
        // neither truncated nor replaced.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    }
}

TEST(CliTerminal, KeyfilePromptNeedsATerminal) {
    // The password arrives through standard input as required, but setsid leaves the tool without
    // a controlling terminal, so the keyfile's path cannot be asked for. The run must fail at that
    // point with status 2 and not wait for an answer.
    const auto result = testsupport::run_process(
        {"/usr/bin/setsid", "--wait", testsupport::program("brimvale"), "verify",
         fixture("f7-keyfile.xqm"), "--password-stdin", "--portable-keyfile"},
        {.input = "correct horse\n"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err,
              "Could not read a password. Use --credentials-stdin for create or rekey, or "
              "--password-stdin for other credential operations without a terminal.\n");
}

}  // namespace
