// What brimvale can judge without a secret it refuses before it asks for one,
// as an ordinary user meets it: a label the filesystem cannot carry, a source
// that is not there, an output that exists, an output folder that is not the
// user's own, and a folder of the user's own that the user cannot write. A
// user made by
// the test runs the real tool without a terminal, or with a standard input
// that the test never writes nor closes: a prompt would fail with the
// terminal's text, and a read of the input would never end. The refusal has
// the engine's text, exit status and JSON code, and nothing is written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/root_only.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"

namespace {

const std::string kInvalidCreation =
    "Choose FAT32, exFAT, APFS, ext4, or NTFS, a positive whole size in MiB, and a valid volume "
    "name.";
const std::string kDestinationExists = "The destination already exists. Choose a new filename.";
const std::string kPrivateFolder =
    "Choose a local destination folder owned by your account that other users cannot modify.";
const std::string kImportFolder =
    "Choose a VeraCrypt file in a private local folder and a private local destination.";
const char *const kFixturePassword = "correct horse";
const std::string kNotWritable =
    "The destination folder cannot be written by your account. Nothing was created or changed; "
    "choose a folder you can write to.";

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UserRefusals : public ::testing::Test {
  protected:
    void SetUp() override {
        // The account reaches its home and the tool, nothing else of the
        // test's folders.
        ASSERT_EQ(chmod(homes_.path().c_str(), 0711), 0);
        ASSERT_EQ(mkdir(programs_.c_str(), 0755), 0);
        for (const char *program : {"brimvale", "quorlin-engine"}) {
            const std::string copy = programs_ + "/" + program;
            std::filesystem::copy_file(testsupport::program(program), copy);
            ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        }

        ASSERT_NO_FATAL_FAILURE(user_.makeFolder(files_, 0700));
        // The account's own folder, which it may read but not write.
        ASSERT_NO_FATAL_FAILURE(user_.makeFolder(readOnly_, 0500));
        std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), source_);
        std::ofstream(taken_) << "keep me";
        for (const std::string &file : {source_, taken_}) {
            ASSERT_EQ(chown(file.c_str(), user_.uid(), user_.gid()), 0);
        }
        // The superuser's folders in the account's home: one it may enter and
        // read, with a file of the superuser's, and one it may not enter.
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 0755), 0);
        std::ofstream(shared_ + "/kept.xqm") << "the superuser's";
        ASSERT_EQ(mkdir(closed_.c_str(), 0700), 0);
    }

    // brimvale as the account, in a session of its own (no controlling
    // terminal), its standard input a pipe that stays open and empty.
    testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments) const {
        std::vector<std::string> command{tool_};
        command.insert(command.end(), arguments.begin(), arguments.end());
        testsupport::ProcessOptions options;
        options.close_stdin = false;
        options.timeout = std::chrono::milliseconds(60000);
        return testsupport::run_process(user_.commandAs(command), options);
    }

    // The engine as the account, its credential request on standard input.
    testsupport::ProcessResult engine(const std::vector<std::string> &arguments,
                                      const std::string &request) const {
        std::vector<std::string> command{programs_ + "/quorlin-engine"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        testsupport::ProcessOptions options;
        options.input = request;
        options.timeout = std::chrono::milliseconds(120000);
        return testsupport::run_process(user_.commandAs(command), options);
    }

    testsupport::TempDir homes_;
    const std::string programs_ = homes_.file("programs");
    const std::string tool_ = programs_ + "/brimvale";
    testsupport::TestUser user_{"bvrf" + std::to_string(getpid()), homes_.file("user")};
    const std::string files_ = user_.home() + "/files";
    const std::string source_ = files_ + "/box.xqm";
    const std::string taken_ = files_ + "/taken.xqm";
    const std::string shared_ = user_.home() + "/shared";
    const std::string closed_ = user_.home() + "/closed";
    const std::string readOnly_ = user_.home() + "/ro";
};

TEST_F(UserRefusals, WhatNeedsNoSecretIsRefusedBeforeAnyPromptOrInput) {
    const std::string output = files_ + "/new.xqm";
    const std::string inShared = shared_ + "/new.xqm";
    const std::string inClosed = closed_ + "/new.xqm";
    // 65 characters outside the BMP: 260 bytes, 130 UTF-16 units.
    std::string wide;
    for (int i = 0; i < 65; ++i) {
        wide += "\xf0\x9f\x98\x80";
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases{
        // Labels each filesystem cannot carry.
        {{"create", output, "10", "exfat", "lower"}, "creation", kInvalidCreation},
        {{"create", output, "10", "exfat", " DATA", "--credentials-stdin"},
         "creation",
         kInvalidCreation},
        {{"create", output, "33", "fat32", "TWELVE_CHARS"}, "creation", kInvalidCreation},
        {{"create", output, "33", "fat32", "NO-HYPHEN", "--credentials-stdin"},
         "creation",
         kInvalidCreation},
        {{"create", output, "128", "apfs", std::string(256, 'a')}, "creation", kInvalidCreation},
        {{"create", output, "128", "apfs", "a:b", "--credentials-stdin"},
         "creation",
         kInvalidCreation},
        {{"create", output, "128", "apfs", "a/b"}, "creation", kInvalidCreation},
        {{"create", output, "1", "ext4", std::string(17, 'e'), "--credentials-stdin"},
         "creation",
         kInvalidCreation},
        {{"create", output, "1", "ext4", "tab\there"}, "creation", kInvalidCreation},
        {{"create", output, "1", "ext4", "DATA ", "--credentials-stdin"},
         "creation",
         kInvalidCreation},
        {{"create", output, "2", "ntfs", "\xff"}, "creation", kInvalidCreation},
        {{"create", output, "2", "ntfs", std::string(129, 'n'), "--credentials-stdin"},
         "creation",
         kInvalidCreation},
        {{"create", output, "2", "ntfs", wide}, "creation", kInvalidCreation},
        // Each verb onto an output that exists.
        {{"create", taken_, "1", "ext4", "DATA", "--credentials-stdin"},
         "destinationExists",
         kDestinationExists},
        {{"export", source_, taken_, "--password-stdin"}, "destinationExists", kDestinationExists},
        {{"repair", source_, taken_}, "repair", kDestinationExists},
        {{"rekey", source_, taken_, "--credentials-stdin"},
         "destinationExists",
         kDestinationExists},
        {{"convert", source_, taken_}, "destinationExists", kDestinationExists},
        {{"prepare-network", source_, taken_, "--credentials-stdin"},
         "destinationExists",
         kDestinationExists},
        {{"import-veracrypt", source_, taken_}, "destinationExists", kDestinationExists},
        // Each verb into a folder the account does not own.
        {{"create", inShared, "1", "ext4", "DATA"}, "creation", kPrivateFolder},
        {{"export", source_, inShared}, "io", kPrivateFolder},
        {{"repair", source_, inShared, "--password-stdin"}, "repair", kPrivateFolder},
        {{"rekey", source_, inShared}, "io", kPrivateFolder},
        {{"convert", source_, inShared, "--credentials-stdin"}, "io", kPrivateFolder},
        {{"prepare-network", source_, inShared}, "io", kPrivateFolder},
        {{"import-veracrypt", source_, inShared, "--credentials-stdin"}, "storage", kImportFolder},
        // ... or cannot even enter.
        {{"create", inClosed, "1", "ext4", "DATA", "--credentials-stdin"},
         "creation",
         kPrivateFolder},
        {{"export", source_, inClosed}, "io", kPrivateFolder},
        // An existing output in such a folder: each verb names first what
        // the engine looks at first.
        {{"create", shared_ + "/kept.xqm", "1", "ext4", "DATA"}, "creation", kPrivateFolder},
        {{"export", source_, shared_ + "/kept.xqm"}, "destinationExists", kDestinationExists},
        // Each verb into the account's own folder that it cannot write.
        {{"create", readOnly_ + "/x.xqm", "10", "exfat", "OK"}, "creation", kNotWritable},
        {{"export", source_, readOnly_ + "/out.img"}, "io", kNotWritable},
        {{"repair", source_, readOnly_ + "/fixed.xqm", "--password-stdin"}, "repair", kNotWritable},
        {{"rekey", source_, readOnly_ + "/new.xqm"}, "io", kNotWritable},
        {{"convert", source_, readOnly_ + "/new.xqm", "--credentials-stdin"}, "io", kNotWritable},
        {{"prepare-network", source_, readOnly_ + "/new.xqm"}, "io", kNotWritable},
        {{"import-veracrypt", source_, readOnly_ + "/new.xqm"}, "storage", kNotWritable},
        // A source that is not there is named.
        {{"export", files_ + "/nothere.xqm", files_ + "/out.img", "--password-stdin"},
         "io",
         "'" + files_ + "/nothere.xqm' does not exist. Check the file's name and folder."},
        {{"verify", files_ + "/nothere.xqm"},
         "io",
         "'" + files_ + "/nothere.xqm' does not exist. Check the file's name and folder."},
    };
    struct stat before {};
    ASSERT_EQ(stat(source_.c_str(), &before), 0);
    for (const Case &c : cases) {
        // In JSON mode, which prints the code as well as the text.
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back("--json");
        std::string joined;
        for (const std::string &a : arguments) {
            joined += " " + a;
        }
        SCOPED_TRACE(joined);
        const auto result = brimvale(arguments);
        ASSERT_FALSE(result.timed_out) << "standard input was read";
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.message + "\n");
        clitest::expectFailureDocument(result, c.code);
        EXPECT_EQ(entries(files_), (std::vector<std::string>{"box.xqm", "taken.xqm"}));
        EXPECT_EQ(entries(shared_), std::vector<std::string>{"kept.xqm"});
        EXPECT_EQ(entries(closed_), std::vector<std::string>{});
        EXPECT_EQ(entries(readOnly_), std::vector<std::string>{});
    }
    EXPECT_EQ(contents(taken_), "keep me");
    EXPECT_EQ(contents(shared_ + "/kept.xqm"), "the superuser's");
    struct stat after {};
    ASSERT_EQ(stat(source_.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The engine, run by the account without the tool's checks before it, names
// a folder the account cannot write the same way once it meets it: for each
// verb that writes a new file, and for a replacement beside its container.
TEST_F(UserRefusals, TheEngineNamesAFolderTheAccountCannotWriteInTheSameWords) {
    const std::string locked = user_.home() + "/locked";
    ASSERT_NO_FATAL_FAILURE(user_.makeFolder(locked, 0700));
    const std::string inLocked = locked + "/box.xqm";
    std::filesystem::copy_file(source_, inLocked);
    ASSERT_EQ(chown(inLocked.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
    const std::string password = testsupport::password_request(kFixturePassword);
    const std::string rekey = testsupport::rekey_request(kFixturePassword, "new password");
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string code;
    };
    const std::vector<Case> cases{
        {{"create", readOnly_ + "/x.xqm", std::to_string(10 << 20), "exfat", "OK"},
         testsupport::rekey_request("", "new password", 9),
         "creation"},
        {{"export", source_, readOnly_ + "/out.img"}, password, "io"},
        {{"repair", source_, readOnly_ + "/fixed.xqm"}, password, "repair"},
        {{"rekey", source_, readOnly_ + "/new.xqm"}, rekey, "io"},
        {{"convert", source_, readOnly_ + "/new.xqm", "9"}, rekey, "io"},
        {{"prepare-network", source_, readOnly_ + "/new.xqm"}, rekey, "io"},
        {{"replace", inLocked, "9"}, rekey, "io"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const auto result = engine(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(testsupport::last_line(result.out),
                  "{\"version\":1,\"event\":\"error\",\"code\":\"" + c.code + "\",\"message\":\"" +
                      kNotWritable + "\"}");
        EXPECT_EQ(entries(readOnly_), std::vector<std::string>{});
        EXPECT_EQ(entries(locked), std::vector<std::string>{"box.xqm"});
    }
}

// The engine, run by the account, names a source that is not there as the
// tool does.
TEST_F(UserRefusals, TheEngineNamesASourceThatIsNotThere) {
    const std::string missing = files_ + "/nothere.xqm";
    const std::string password = testsupport::password_request(kFixturePassword);
    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"export", missing, files_ + "/out.img"},
          std::vector<std::string>{"verify", missing}}) {
        SCOPED_TRACE(arguments[0]);
        const auto result = engine(arguments, password);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(testsupport::last_line(result.out),
                  "{\"version\":1,\"event\":\"error\",\"code\":\"io\",\"message\":\"'" + missing +
                      "' does not exist. Check the file's name and folder.\"}");
        EXPECT_EQ(entries(files_), (std::vector<std::string>{"box.xqm", "taken.xqm"}));
    }
}

}  // namespace
