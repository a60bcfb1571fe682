// What brimvale can judge without a secret it refuses before it asks for one,
// as an ordinary user meets it: a label the filesystem cannot carry, a path
// that is not UTF-8, a source that is not there, an output that exists, an
// output folder that is missing or not the user's own, and a folder of the
// user's own that the user cannot write (also the folder that a replacement
// is written into, and a network recovery's local output), a size the
// folder has no room for, a writable mount of a file that is not fit for
// writing or of a numbered data volume, a mount of a container that is not on
// local storage, and a container the user may not read. A user made by the
// test runs the real tool with a pseudo-terminal as its controlling terminal
// and a standard input that the test never writes nor closes: a prompt would
// show on the terminal, and a read of the input would never end. The refusal
// has the engine's text, exit status and JSON code, and nothing is written. A
// container that another operation holds is refused in words as well, once
// the password is known.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "cli_terminal.h"
#include "quorlin/json.h"
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/root_only.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_user.h"
#include "testsupport/tool_account.h"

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
// What the account's folder of files holds throughout.
const std::vector<std::string> kFiles{"box.xqm", "caf\xe9.xqm", "link.xqm", "taken.xqm"};
const std::string kNotWritable =
    "The destination folder cannot be written by your account. Nothing was created or changed; "
    "choose a folder you can write to.";
const std::string kNotUtf8 =
    "File paths must be valid UTF-8. Rename the file or folder and try again.";
const std::string kFolderMissing =
    "The destination folder does not exist. Choose an existing folder.";
const std::string kInUse =
    "The container is in use. A writer or recovery operation requires every other client to "
    "unmount.";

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

// What a write to a file would change: its identity, size and times.
std::vector<long long> fileState(const std::string &path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return {};
    }
    return {static_cast<long long>(status.st_ino),         static_cast<long long>(status.st_size),
            static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
            static_cast<long long>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec};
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
        // The account's folders that hold a container each: one named in
        // bytes that are not UTF-8, one it cannot write, and one its group
        // may write.
        ASSERT_NO_FATAL_FAILURE(user_.makeFolder(notText_, 0700));
        ASSERT_NO_FATAL_FAILURE(user_.makeFolder(closedBox_, 0700));
        ASSERT_NO_FATAL_FAILURE(user_.makeFolder(openBox_, 0700));
        std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), source_);
        std::ofstream(taken_) << "keep me";
        for (const std::string &copy : {notTextName_, notText_ + "/box.xqm",
                                        closedBox_ + "/box.xqm", openBox_ + "/box.xqm"}) {
            std::filesystem::copy_file(source_, copy);
        }
        // A link of a text name to the container in the folder that is not.
        ASSERT_EQ(symlink((notText_ + "/box.xqm").c_str(), link_.c_str()), 0);
        for (const std::string &file : {source_, taken_, notTextName_, notText_ + "/box.xqm",
                                        closedBox_ + "/box.xqm", openBox_ + "/box.xqm"}) {
            ASSERT_EQ(chown(file.c_str(), user_.uid(), user_.gid()), 0);
        }
        ASSERT_EQ(lchown(link_.c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_EQ(chmod(closedBox_.c_str(), 0500), 0);
        ASSERT_EQ(chmod(openBox_.c_str(), 0770), 0);
        // The superuser's folders in the account's home: one it may enter and
        // read, with a file of the superuser's, and one it may not enter.
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 0755), 0);
        std::ofstream(shared_ + "/kept.xqm") << "the superuser's";
        ASSERT_EQ(mkdir(closed_.c_str(), 0700), 0);
    }

    // brimvale as the account, a pseudo-terminal its controlling terminal,
    // its standard input a pipe that stays open and empty; the test fails
    // when anything shows on the terminal or the tool waits for its input.
    testsupport::ProcessResult brimvale(const std::vector<std::string> &arguments) const {
        std::vector<std::string> command = user_.commandAs({tool_}, false);
        const std::string program = command.front();
        command.erase(command.begin());
        command.insert(command.end(), arguments.begin(), arguments.end());
        clitest::TerminalRun run(command, "", program, true);
        EXPECT_TRUE(run.endsWithoutPrompt(30))
            << "a prompt, or a wait for standard input: " << run.transcript();
        return run.finish();
    }

    // One refusal in JSON mode, which prints the code as well as the text:
    // status 1, and the text alone on standard error.
    void expectRefused(std::vector<std::string> arguments, const std::string &code,
                       const std::string &message) const {
        arguments.push_back("--json");
        const auto result = brimvale(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, message + "\n");
        clitest::expectFailureDocument(result, code);
    }

    static std::string commandLine(const std::vector<std::string> &arguments) {
        std::string joined;
        for (const std::string &a : arguments) {
            joined += " " + a;
        }
        return joined;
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
    const std::string notTextName_ = files_ + "/caf\xe9.xqm";
    const std::string link_ = files_ + "/link.xqm";
    const std::string notText_ = user_.home() + "/\xff";
    const std::string closedBox_ = user_.home() + "/closed-box";
    const std::string openBox_ = user_.home() + "/open-box";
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
    const std::string missing =
        "'" + files_ + "/nothere.xqm' does not exist. Check the file's name and folder.";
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
         missing},
        {{"verify", files_ + "/nothere.xqm"}, "io", missing},
        {{"mount", files_ + "/nothere.xqm"}, "source", missing},
        {{"mount", files_ + "/nothere.xqm", "--password-stdin", "--experimental-write"},
         "source",
         missing},
        {{"recover-replacement", files_ + "/nothere.xqm"}, "io", missing},
        {{"import-veracrypt", files_ + "/nothere.vc", files_ + "/out.xqm"},
         "io",
         "'" + files_ + "/nothere.vc' does not exist. Check the file's name and folder."},
        // A container whose path is not UTF-8, by its name, its folder or
        // the target of its link...
        {{"verify", notTextName_}, "usage", kNotUtf8},
        {{"verify-full", notTextName_, "--password-stdin"}, "usage", kNotUtf8},
        {{"mount", notTextName_}, "usage", kNotUtf8},
        {{"mount", notText_ + "/box.xqm", "--password-stdin"}, "usage", kNotUtf8},
        {{"mount", link_, "--experimental-write"}, "usage", kNotUtf8},
        {{"export", notTextName_, files_ + "/out.img"}, "usage", kNotUtf8},
        {{"repair", notText_ + "/box.xqm", files_ + "/fixed.xqm"}, "usage", kNotUtf8},
        {{"rekey", notTextName_, files_ + "/new.xqm", "--credentials-stdin"}, "usage", kNotUtf8},
        {{"convert", notText_ + "/box.xqm", files_ + "/new.xqm"}, "usage", kNotUtf8},
        {{"replace", notTextName_}, "usage", kNotUtf8},
        {{"replace", notText_ + "/box.xqm", "--credentials-stdin"}, "usage", kNotUtf8},
        {{"replace", link_}, "usage", kNotUtf8},
        {{"prepare-network", notTextName_, files_ + "/new.xqm"}, "usage", kNotUtf8},
        {{"import-veracrypt", notTextName_, files_ + "/new.xqm"}, "usage", kNotUtf8},
        // ... and each output in a folder whose name is not.
        {{"create", notText_ + "/new.xqm", "10", "exfat", "OK"}, "usage", kNotUtf8},
        {{"export", source_, notText_ + "/out.img", "--password-stdin"}, "usage", kNotUtf8},
        {{"repair", source_, notText_ + "/fixed.xqm"}, "usage", kNotUtf8},
        {{"rekey", source_, notText_ + "/new.xqm"}, "usage", kNotUtf8},
        {{"convert", source_, notText_ + "/new.xqm", "--credentials-stdin"}, "usage", kNotUtf8},
        {{"prepare-network", source_, notText_ + "/new.xqm"}, "usage", kNotUtf8},
        {{"import-veracrypt", source_, notText_ + "/new.xqm"}, "usage", kNotUtf8},
        // Each verb into a folder that is not there, or is a file.
        {{"create", files_ + "/missing/new.xqm", "10", "exfat", "OK", "--credentials-stdin"},
         "creation",
         kFolderMissing},
        {{"export", source_, files_ + "/missing/out.img"}, "io", kFolderMissing},
        {{"repair", source_, files_ + "/missing/fixed.xqm"}, "repair", kFolderMissing},
        {{"rekey", source_, files_ + "/missing/new.xqm"}, "io", kFolderMissing},
        {{"convert", source_, files_ + "/missing/new.xqm"}, "io", kFolderMissing},
        {{"convert", source_, taken_ + "/new.xqm", "--credentials-stdin"}, "io", kFolderMissing},
        {{"prepare-network", source_, files_ + "/missing/new.xqm"}, "io", kFolderMissing},
        {{"import-veracrypt", source_, files_ + "/missing/new.xqm"}, "storage", kFolderMissing},
        // A replacement is written beside its container: into a folder of
        // the account's own that it cannot write, or that its group may.
        {{"replace", closedBox_ + "/box.xqm"}, "io", kNotWritable},
        {{"replace", closedBox_ + "/box.xqm", "--credentials-stdin"}, "io", kNotWritable},
        {{"replace", openBox_ + "/box.xqm"}, "io", kPrivateFolder},
    };
    const std::vector<std::string> containers{source_, notTextName_, notText_ + "/box.xqm",
                                              closedBox_ + "/box.xqm", openBox_ + "/box.xqm"};
    std::vector<std::vector<long long>> before;
    for (const std::string &container : containers) {
        before.push_back(fileState(container));
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(commandLine(c.arguments));
        expectRefused(c.arguments, c.code, c.message);
        EXPECT_EQ(entries(files_), kFiles);
        EXPECT_EQ(entries(shared_), std::vector<std::string>{"kept.xqm"});
        EXPECT_EQ(entries(closed_), std::vector<std::string>{});
        EXPECT_EQ(entries(readOnly_), std::vector<std::string>{});
        for (const std::string &folder : {notText_, closedBox_, openBox_}) {
            EXPECT_EQ(entries(folder), std::vector<std::string>{"box.xqm"});
        }
    }
    EXPECT_EQ(contents(taken_), "keep me");
    EXPECT_EQ(contents(shared_ + "/kept.xqm"), "the superuser's");
    for (std::size_t i = 0; i < containers.size(); ++i) {
        EXPECT_EQ(fileState(containers[i]), before[i]) << containers[i];
    }
}

// The last refusals that need no secret, each before any prompt: a network
// recovery's local output; a size beyond any file or the folder's room; a writable
// mount of a file the account cannot write, that is not its own, has a
// second name, is open to other accounts or lies on a filesystem where
// containers are not written (each saying what to change); a writable mount
// of a numbered data volume; a mount of a container on a FUSE filesystem,
// which is not local storage, by its path or through a link; and a
// container the account may not read.
TEST_F(UserRefusals, TheLastRefusalsWithoutASecretComeBeforeAnyPrompt) {
    const std::string mounts = user_.home() + "/mounts";
    ASSERT_NO_FATAL_FAILURE(user_.makeFolder(mounts, 0700));
    const std::string own = mounts + "/own.xqm";
    const std::string copied = mounts + "/copied.xqm";  // as cp makes it under umask 022
    const std::string grouped = mounts + "/grouped.xqm";
    const std::string linked = mounts + "/linked.xqm";
    const std::string readOnly = mounts + "/read-only.xqm";
    const std::string theirs = mounts + "/theirs.xqm";
    const std::string closed = mounts + "/closed.xqm";
    const std::vector<std::pair<std::string, mode_t>> files{
        {own, 0600},      {copied, 0644}, {grouped, 0640}, {linked, 0600},
        {readOnly, 0400}, {theirs, 0666}, {closed, 0600}};
    for (const auto &[file, mode] : files) {
        std::filesystem::copy_file(source_, file);
        const bool superusers = file == theirs || file == closed;
        ASSERT_EQ(chown(file.c_str(), superusers ? 0 : user_.uid(), superusers ? 0 : user_.gid()),
                  0);
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
    }
    ASSERT_EQ(link(linked.c_str(), (mounts + "/other-name.xqm").c_str()), 0);
    // A filesystem that keeps owners and modes but is none where containers
    // are written: the account's own folder on a ramfs, unmounted on every
    // way out.
    const std::string ram = mounts + "/ram";
    ASSERT_NO_FATAL_FAILURE(user_.makeFolder(ram, 0700));
    ASSERT_EQ(mount("ramfs", ram.c_str(), "ramfs", 0, "mode=0700"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{ram};
    ASSERT_EQ(chown(ram.c_str(), user_.uid(), user_.gid()), 0);
    const std::string onRam = ram + "/box.xqm";
    std::filesystem::copy_file(source_, onRam);
    ASSERT_EQ(chown(onRam.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(chmod(onRam.c_str(), 0600), 0);
    // A FUSE filesystem (fuse2fs over a small ext4 image) in the account's
    // own folder, which the account may use; unmounted on every way out.
    const std::string image = mounts + "/fuse.img";
    ASSERT_EQ(testsupport::run_process({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", image, "8M"})
                  .exit_code,
              0);
    const std::string fuse = mounts + "/fuse";
    ASSERT_NO_FATAL_FAILURE(user_.makeFolder(fuse, 0700));
    const auto mounted = testsupport::run_process(
        {"/usr/bin/fuse2fs", image, fuse, "-o", "allow_other,default_permissions"});
    struct UnmountFuse {
        std::string path;
        ~UnmountFuse() { umount2(path.c_str(), MNT_DETACH); }
    } unmountFuse{fuse};
    if (mounted.exit_code != 0) {
        GTEST_SKIP() << "no FUSE filesystem can be mounted here: " << mounted.err;
    }
    const std::string onFuse = fuse + "/box.xqm";
    std::filesystem::copy_file(source_, onFuse);
    ASSERT_EQ(chown(fuse.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(chown(onFuse.c_str(), user_.uid(), user_.gid()), 0);
    ASSERT_EQ(chmod(onFuse.c_str(), 0600), 0);
    const std::string toFuse = mounts + "/to-fuse.xqm";
    ASSERT_EQ(symlink(onFuse.c_str(), toFuse.c_str()), 0);
    ASSERT_EQ(lchown(toFuse.c_str(), user_.uid(), user_.gid()), 0);

    // More than the whole filesystem of the account's folder holds.
    struct statvfs space {};
    ASSERT_EQ(statvfs(files_.c_str(), &space), 0);
    const std::string tooLarge =
        std::to_string(std::uint64_t{space.f_blocks} * space.f_frsize / 1048576 + 1);
    const std::string kSpace =
        "Creation needs space for both an empty filesystem image and the encrypted container. "
        "Free more space or choose a smaller size.";
    const std::string kReadOnly =
        "This container can only be read: its file or the filesystem holding it is read-only. "
        "Mount it read-only, or move it to a folder you can write to.";
    const std::string kWholeVolume =
        "Write access requires a current Brimvale client and an unpartitioned exFAT, APFS, ext4, "
        "or NTFS container.";
    const auto openToOthers = [](const std::string &file) {
        return "Other accounts may open '" + file +
               "', and a writable mount needs a container file only you can open. Run chmod 600 '" +
               file + "' and mount it again, or mount it read-only.";
    };
    const std::string kNotLocal =
        "Select a container on local storage. Network and virtual filesystem paths cannot be "
        "mounted as local containers.";
    const std::string server = "127.0.0.1";
    struct Case {
        std::vector<std::string> arguments;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases{
        // A network recovery's local output, as the local copies' outputs.
        {{"recover-network", server, "share", "box.xqm", files_ + "/missing/o.xqm"},
         "recoveryCopy",
         kFolderMissing},
        {{"recover-network", server, "share", "box.xqm", taken_, "--credentials-stdin"},
         "destinationExists",
         kDestinationExists},
        {{"recover-network", server, "share", "box.xqm", shared_ + "/o.xqm"},
         "recoveryCopy",
         kPrivateFolder},
        {{"recover-network", server, "share", "box.xqm", readOnly_ + "/o.xqm"},
         "recoveryCopy",
         kNotWritable},
        // A size beyond any file, and one the folder has no room for.
        {{"create", files_ + "/new.xqm", "8796093022208", "exfat", "DATA"},
         "fileSize",
         "The requested size exceeds the file size supported by the destination filesystem or "
         "Linux."},
        {{"create", files_ + "/new.xqm", tooLarge, "ext4", "DATA"}, "creation", kSpace},
        {{"create", files_ + "/new.xqm", tooLarge, "exfat", "DATA", "--credentials-stdin"},
         "creation",
         kSpace},
        // What a writable mount needs of the file, each with what to change.
        {{"mount", copied, "--experimental-write"}, "writeUnsupported", openToOthers(copied)},
        {{"mount", grouped, "--experimental-write", "--password-stdin"},
         "writeUnsupported",
         openToOthers(grouped)},
        {{"mount", linked, "--experimental-write"},
         "writeUnsupported",
         "'" + linked +
             "' has more than one name (hard links), and a writable mount needs a container "
             "file with one name. Remove its other names, or mount it read-only."},
        {{"mount", theirs, "--experimental-write"},
         "writeUnsupported",
         "'" + theirs +
             "' belongs to another account, and a writable mount needs a container file of "
             "your own. Mount it read-only, or copy it and mount your copy (cp, then chmod 600 "
             "on the copy)."},
        {{"mount", readOnly, "--experimental-write"}, "writeUnsupported", kReadOnly},
        {{"mount", onRam, "--experimental-write"},
         "writeUnsupported",
         "A writable mount needs its container on a local ext4, XFS, Btrfs or tmpfs filesystem. "
         "Move the container to a folder on one, or mount it read-only."},
        // A writable mount of a numbered data volume.
        {{"mount", own, "--experimental-write", "--partition", "2"},
         "writeUnsupported",
         kWholeVolume},
        {{"mount-network", server, "share", "box.xqm", "--experimental-write", "--partition", "1"},
         "writeUnsupported",
         kWholeVolume},
        // A container on storage that is not local.
        {{"mount", onFuse}, "source", kNotLocal},
        {{"mount", onFuse, "--experimental-write", "--password-stdin"}, "source", kNotLocal},
        {{"mount", toFuse}, "source", kNotLocal},
        // A container the account may not read.
        {{"mount", closed}, "io", "Permission denied"},
        {{"verify", closed}, "io", "Permission denied"},
        {{"export", closed, files_ + "/out.img", "--password-stdin"}, "io", "Permission denied"},
    };
    std::vector<std::string> containers{onRam, onFuse};
    for (const auto &[file, mode] : files) {
        containers.push_back(file);
    }
    std::vector<std::vector<long long>> before;
    for (const std::string &container : containers) {
        before.push_back(fileState(container));
    }
    const std::vector<std::string> inMounts = entries(mounts);
    for (const Case &c : cases) {
        SCOPED_TRACE(commandLine(c.arguments));
        expectRefused(c.arguments, c.code, c.message);
        EXPECT_EQ(entries(files_), kFiles);
        EXPECT_EQ(entries(mounts), inMounts);
        EXPECT_EQ(entries(ram), std::vector<std::string>{"box.xqm"});
        EXPECT_EQ(entries(fuse), (std::vector<std::string>{"box.xqm", "lost+found"}));
        EXPECT_EQ(entries(shared_), std::vector<std::string>{"kept.xqm"});
        EXPECT_EQ(entries(readOnly_), std::vector<std::string>{});
    }
    EXPECT_EQ(contents(taken_), "keep me");
    for (std::size_t i = 0; i < containers.size(); ++i) {
        EXPECT_EQ(fileState(containers[i]), before[i]) << containers[i];
    }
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
        // The line says that the failure is the new file's, not its source's.
        bool output;
    };
    const std::vector<Case> cases{
        {{"create", readOnly_ + "/x.xqm", std::to_string(10 << 20), "exfat", "OK"},
         testsupport::rekey_request("", "new password", 9),
         "creation",
         false},
        {{"export", source_, readOnly_ + "/out.img"}, password, "io", true},
        {{"repair", source_, readOnly_ + "/fixed.xqm"}, password, "repair", true},
        {{"rekey", source_, readOnly_ + "/new.xqm"}, rekey, "io", true},
        {{"convert", source_, readOnly_ + "/new.xqm", "9"}, rekey, "io", true},
        {{"prepare-network", source_, readOnly_ + "/new.xqm"}, rekey, "io", true},
        {{"replace", inLocked, "9"}, rekey, "io", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const auto result = engine(c.arguments, c.input);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(testsupport::last_line(result.out),
                  "{\"version\":1,\"event\":\"error\",\"code\":\"" + c.code + "\",\"message\":\"" +
                      kNotWritable + "\"" + (c.output ? ",\"destination\":true" : "") + "}");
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
          std::vector<std::string>{"verify", missing},
          std::vector<std::string>{"import-veracrypt", missing, files_ + "/out.xqm"},
          std::vector<std::string>{"recover-replacement", missing}}) {
        SCOPED_TRACE(arguments[0]);
        const auto result = engine(arguments, password);
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_EQ(testsupport::last_line(result.out),
                  "{\"version\":1,\"event\":\"error\",\"code\":\"io\",\"message\":\"'" + missing +
                      "' does not exist. Check the file's name and folder.\"}");
        EXPECT_EQ(entries(files_), kFiles);
    }
}

// A container whose lock another operation holds, as the account meets it:
// a writable mount while a full verification of it runs (stopped while it
// holds the lock, so that the mount comes while it runs), and a verification
// while a writable mount holds it. Each is refused with the sentence for a
// container in use, and leaves no session behind.
class ContainerInUse : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no usable /dev/fuse";
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
        const auto created = asUser({account_.program("brimvale"), "create", container_, "16",
                                     "ext4", "BUSY", "--credentials-stdin"},
                                    std::string("{\"newPassword\":\"") + kPassword +
                                        "\",\"confirmation\":\"" + kPassword + "\"}");
        ASSERT_EQ(created.exit_code, 0) << created.err;
    }

    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        return account_.run(command, input, std::chrono::milliseconds(120000));
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments, std::string(kPassword) + "\n");
    }

    // Whether the process holds a lock on the file of inode `inode`, as the
    // kernel's lock table says.
    static bool holdsLock(int pid, ino_t inode) {
        std::ifstream table("/proc/locks");
        const std::string owner = " " + std::to_string(pid) + " ";
        const std::string file = ":" + std::to_string(inode) + " ";
        for (std::string line; std::getline(table, line);) {
            if (line.find(owner) != std::string::npos && line.find(file) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    quorlin::Json sessions() const {
        const auto listed = brimvale({"sessions", "--json"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        return quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    }

    static constexpr const char *kPassword = "busy test password";
    testsupport::ToolAccount account_{"bvbusy" + std::to_string(getpid()),
                                      {"brimvale", "quorlin-engine", "quorlin-mke2fs",
                                       "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem"}};
    const std::string container_ = account_.containers() + "/box.xqm";
};

TEST_F(ContainerInUse, IsRefusedInWordsAndLeavesNoSession) {
    const std::vector<long long> before = fileState(container_);
    struct stat file {};
    ASSERT_EQ(stat(container_.c_str(), &file), 0);

    // The account's full verification, run by the engine itself so that the
    // test sees its progress, stopped while it holds the container's lock. A
    // run that ends before the test catches it holding the lock is run again.
    std::optional<testsupport::ProcessResult> mounted;
    for (int attempt = 0; attempt < 5 && !mounted; ++attempt) {
        testsupport::ProcessOptions options;
        options.input = testsupport::password_request(kPassword);
        options.timeout = std::chrono::milliseconds(300000);
        options.on_output = [&](int pid, const std::string &out) {
            if (mounted || out.find("\"event\":\"progress\"") == std::string::npos) {
                return;
            }
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            if (holdsLock(pid, file.st_ino)) {
                mounted = brimvale(
                    {"mount", container_, "--password-stdin", "--experimental-write", "--json"});
            }
            ASSERT_EQ(kill(pid, SIGCONT), 0);
        };
        const auto verified = testsupport::run_process(
            account_.user().commandAs(
                {account_.program("quorlin-engine"), "verify-full", container_}, false),
            options);
        EXPECT_EQ(verified.exit_code, 0) << testsupport::last_line(verified.out) << verified.err;
    }
    ASSERT_TRUE(mounted.has_value()) << "the verification was never caught holding its lock";
    EXPECT_EQ(mounted->exit_code, 1);
    EXPECT_EQ(mounted->err, kInUse + "\n");
    clitest::expectFailureDocument(*mounted, "busy");
    EXPECT_EQ(sessions(), quorlin::Json::array());
    EXPECT_EQ(fileState(container_), before);

    // A writable mount holds the container against every other reader.
    const auto writable =
        brimvale({"mount", container_, "--password-stdin", "--experimental-write", "--json"});
    ASSERT_EQ(writable.exit_code, 0) << writable.err;
    const quorlin::Json session = quorlin::json::parse(writable.out).at(0);
    const auto refused = brimvale({"verify", container_, "--password-stdin", "--json"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, kInUse + "\n");
    clitest::expectFailureDocument(refused, "busy");
    const auto unmounted = brimvale({"unmount", session["id"].get<std::string>()});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.err;
    EXPECT_EQ(sessions(), quorlin::Json::array());
}

}  // namespace
