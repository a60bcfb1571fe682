// Replacement in place through the real engine: the new container at the
// original path, the original kept as the reported backup, the cipher and
// compression rules, refusals that touch nothing, cancellation (of export and
// rekey too), and a replacement killed after its journal was published and
// then recovered.
#include "testsupport/credential_request.h"
#include "testsupport/fixtures.h"
#include "testsupport/kill_points.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "xqm/compressed.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using testsupport::last_line;

using testsupport::password_request;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::rekey_request;

constexpr char kPassword[] = "correct horse";
constexpr char kNewPassword[] = "a new password";

using testsupport::container_fixture;

ProcessResult engine(const std::vector<std::string> &args, const std::string &input = "",
                     ProcessOptions options = {}) {
    options.timeout = std::chrono::minutes(3);
    return testsupport::run_program("quorlin-engine", args, input, options);
}
// Values that differ from run to run: the backup's UUID, the new volume
// identity and the allocated size.
std::string filtered(const std::string &text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex volume("\"volumeID\":\"[0-9a-f]{32}\"");
    static const std::regex allocated(",\"allocatedSize\":[0-9]+");
    std::string out = std::regex_replace(text, uuid, "UUID");
    out = std::regex_replace(out, volume, "\"volumeID\":\"V\"");
    return std::regex_replace(out, allocated, "");
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string backup_in(const std::string &dir) {
    for (const std::string &name : listing(dir)) {
        if (name.find(".original-") != std::string::npos) {
            return dir + "/" + name;
        }
    }
    return "";
}

// The compressed profile of a container as the core opens it.
struct Profile {
    uint32_t cipher = 0;
    uint32_t chunk_size = 0;
    bool compression = false;
};

Profile profile_of(const std::string &path, const char *password) {
    Profile profile;
    xqm_use_builtin_system_key();
    xqm_container *handle = nullptr;
    if (xqm_open_mode(path.c_str(), XQM_OPEN_SHARED, &handle) == 0 &&
        xqm_set_credentials_with_keyfile(handle, password, nullptr, 255) == 0 &&
        xqm_container_compressed(handle) != nullptr) {
        profile.cipher = xqm_container_cipher_in_use(handle);
        profile.chunk_size = xqm_compressed_chunk_size(xqm_container_compressed(handle));
        profile.compression = xqm_compressed_enabled(xqm_container_compressed(handle)) != 0;
    }
    if (handle != nullptr) {
        xqm_close(handle);
    }
    xqm_clear_system_key();
    return profile;
}

class EngineReplace : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(dir_.path().c_str(), resolved), nullptr);
        root_ = resolved;
        container_ = root_ + "/c.xqm";
    }

    void copy_fixture(const std::string &name) {
        std::filesystem::copy_file(container_fixture(name), container_);
        ASSERT_EQ(chmod(container_.c_str(), 0600), 0);
    }

    testsupport::TempDir dir_;
    std::string root_;
    std::string container_;
};

TEST_F(EngineReplace, TheNewContainerTakesThePathAndTheOriginalIsKept) {
    copy_fixture("f5-sse1.xqm");
    std::string original = contents(container_);

    ProcessResult result =
        engine({"replace", container_, "255"}, rekey_request(kPassword, kNewPassword));
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    // Every phase maps into its own band of the replacement's progress.
    EXPECT_EQ(filtered(result.out),
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"hashing-source\",\"fraction\":"
              "0.00000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"hashing-source\",\"fraction\":"
              "0.05000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"reencoding\",\"fraction\":"
              "0.45000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"verifying\",\"fraction\":"
              "0.84200}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"hashing-replacement\","
              "\"fraction\":0.85000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"hashing-replacement\","
              "\"fraction\":0.92000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"hashing-original\",\"fraction\":"
              "0.92000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"hashing-original\",\"fraction\":"
              "0.99000}\n"
              "{\"version\":1,\"event\":\"progress\",\"phase\":\"publishing\",\"fraction\":"
              "0.99000}\n"
              "{\"version\":1,\"event\":\"result\",\"format\":\"Quorlin compressed\","
              "\"backupPath\":\"" +
                  root_ +
                  "/c.xqm.original-UUID.xqm\",\"cipher\":\"SSE1\",\"filesystem\":\"Superfloppy "
                  "FAT12/16 FAT and root directory verified\",\"writeRecoveryRequired\":false,"
                  "\"keyfileRequired\":false,\"keyfileMixed\":false,\"fullVerified\":false,"
                  "\"networkProfile\":true,\"volumeID\":\"V\",\"filesystemType\":\"fat\","
                  "\"experimentalWriteSupported\":false,\"newPasswordLimit\":4096,"
                  "\"compression\":\"off\",\"recoveryCopyAvailable\":false,\"size\":65536,"
                  "\"verified\":true,\"recoveryRequired\":false,\"plaintext\":false,"
                  "\"isCD\":false,\"memoryLocked\":true}\n");

    // The reported backup is the original, byte for byte, and nothing else is left.
    std::string backup = backup_in(root_);
    ASSERT_NE(backup, "");
    EXPECT_NE(result.out.find("\"backupPath\":\"" + backup + "\""), std::string::npos);
    EXPECT_EQ(contents(backup), original);
    EXPECT_EQ(listing(root_), (std::vector<std::string>{"c.xqm", backup.substr(root_.size() + 1)}));
    struct stat st;
    ASSERT_EQ(stat(container_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Without the pair a salted source becomes a 16 KiB-chunk container, no compression.
    Profile replaced = profile_of(container_, kNewPassword);
    EXPECT_EQ(replaced.cipher, 1u);
    EXPECT_EQ(replaced.chunk_size, 16384u);
    EXPECT_FALSE(replaced.compression);
}

TEST_F(EngineReplace, ACompressedSourceKeepsItsChunkSizeAndCompression) {
    copy_fixture("f7-aes.xqm");  // 4096-byte chunks, compression on
    ProcessResult result =
        engine({"replace", container_, "255"}, rekey_request(kPassword, kNewPassword));
    ASSERT_EQ(result.exit_code, 0) << last_line(result.out) << result.err;
    std::string line = last_line(result.out);
    EXPECT_NE(line.find("\"cipher\":\"AES-256-XTS\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"compression\":\"fast\""), std::string::npos) << line;
    Profile replaced = profile_of(container_, kNewPassword);
    EXPECT_EQ(replaced.cipher, 9u);
    EXPECT_EQ(replaced.chunk_size, 4096u);
    EXPECT_TRUE(replaced.compression);
}

TEST_F(EngineReplace, RefusalsLeaveEveryFileAsItWas) {
    // A plain FAT image: no header whose password could change.
    std::string plain = root_ + "/plain.img";
    ProcessResult made = testsupport::run_process({"/usr/sbin/mkfs.fat", "-C", plain, "1024"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);
    copy_fixture("f5-aes.xqm");
    std::string journal = container_ + ".quorlin-journal";
    // A folder that others may write to cannot hold a replacement's journal.
    std::string shared_dir = root_ + "/shared";
    ASSERT_EQ(mkdir(shared_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared_dir.c_str(), 0770), 0);
    std::string shared = shared_dir + "/c.xqm";
    std::filesystem::copy_file(container_, shared);

    struct Case {
        const char *name;
        std::string file;
        std::string input;
        bool journal;  // a journal of an earlier replacement lies beside it
        bool locked;   // another process holds a shared lock
        int status;
        const char *line;
    } cases[] = {
        {"plain image", plain, rekey_request("", kNewPassword), false, false, 1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"unsupported\",\"message\":\"Change "
         "Password requires a verified encrypted container with a recognized header.\"}\n"},
        {"wrong password", container_, rekey_request("wrong", kNewPassword), false, false, 2,
         "{\"version\":1,\"event\":\"error\",\"code\":\"credentials\",\"message\":\"Credentials "
         "could not be checked.\"}\n"},
        {"journal", container_, rekey_request(kPassword, kNewPassword), true, false, 1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"recovery\",\"message\":\"An unfinished "
         "conversion or partial copy was detected. Container access is blocked.\"}\n"},
        {"shared folder", shared, rekey_request(kPassword, kNewPassword), false, false, 1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"io\",\"message\":\"Choose a local "
         "destination folder owned by your account that other users cannot modify.\"}\n"},
        {"locked", container_, rekey_request(kPassword, kNewPassword), false, true, 1,
         "{\"version\":1,\"event\":\"error\",\"code\":\"busy\",\"message\":\"Unmount the source "
         "and close other operations before creating a replacement or repaired copy.\"}\n"},
    };
    for (const Case &c : cases) {
        std::string before = contents(c.file);
        if (c.journal) {
            std::ofstream(journal) << "journal";
        }
        int holder = -1;
        if (c.locked) {
            holder = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(holder, LOCK_SH), 0);
        }
        std::string folder = c.file.substr(0, c.file.rfind('/'));
        std::vector<std::string> names = listing(folder);
        ProcessResult result = engine({"replace", c.file, "255"}, c.input);
        if (holder >= 0) {
            close(holder);
        }
        EXPECT_EQ(result.exit_code, c.status) << c.name;
        EXPECT_EQ(result.out, c.line) << c.name;
        EXPECT_EQ(listing(folder), names) << c.name;
        EXPECT_EQ(contents(c.file), before) << c.name;
        std::filesystem::remove(journal);
    }
}

// The engine killed after each file change of a whole replacement: the
// folder is the start, the end, or a journal that recovery takes to one of
// them; nothing named "original" holds the new container. Each point costs
// an engine run at the full key derivation cost: run on request (the unit
// tests sweep the same code at the test cost in CI).
TEST_F(EngineReplace, DISABLED_KilledAfterEveryFileChange) {
    const std::vector<std::string> args{testsupport::program("quorlin-engine"), "replace",
                                        container_, "255"};
    const std::string input = rekey_request(kPassword, kNewPassword);
    auto reset = [this] {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directory(root_);
        chmod(root_.c_str(), 0700);
        copy_fixture("f5-sse1.xqm");
    };
    reset();
    const std::string original = contents(container_);
    testsupport::KillPointRun whole =
        testsupport::run_program_with_kill_point(args, input, nullptr);
    if (!whole.traced) {
        GTEST_SKIP() << "this process may not trace its children";
    }
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    auto at_start = [&] {
        return listing(root_) == std::vector<std::string>{"c.xqm"} &&
               contents(container_) == original;
    };
    auto at_end = [&] {
        const std::string backup = backup_in(root_);
        return backup != "" && listing(root_).size() == 2 && contents(backup) == original &&
               profile_of(container_, kNewPassword).cipher == 1;
    };
    for (int point = 1; point <= static_cast<int>(whole.calls.size()); ++point) {
        SCOPED_TRACE(point);
        reset();
        testsupport::KillPointRun run = testsupport::run_program_with_kill_point(
            args, input, [point](int index, long) { return index == point; });
        ASSERT_TRUE(run.killed);
        bool original_kept = false;
        for (const std::string &name : listing(root_)) {
            const bool holds_original = contents(root_ + "/" + name) == original;
            EXPECT_TRUE(name.find(".original-") == std::string::npos || holds_original) << name;
            original_kept = original_kept || holds_original;
        }
        EXPECT_TRUE(original_kept);
        const bool journal = std::filesystem::exists(container_ + ".quorlin-journal");
        ProcessResult recovered = engine({"recover-replacement", container_});
        if (journal) {
            EXPECT_TRUE(recovered.exit_code == 0 ? at_end() : at_start()) << recovered.out;
        } else {
            EXPECT_EQ(recovered.exit_code, 1);
            EXPECT_TRUE(at_start() || at_end());
        }
    }
}

// Replacements of a container large enough to be interrupted while it is
// being copied or hashed (32 MiB ext4, AES, made once by the engine itself).
class EngineReplaceLarge : public EngineReplace {
  protected:
    static void SetUpTestSuite() {
        source_dir_ = new testsupport::TempDir();
        chmod(source_dir_->path().c_str(), 0700);
        ProcessResult created =
            engine({"create", source_dir_->file("large.xqm"), "33554432", "ext4", "BRIMVALE"},
                   rekey_request("", kPassword, 9));
        ASSERT_EQ(created.exit_code, 0) << last_line(created.out);
    }
    static void TearDownTestSuite() {
        delete source_dir_;
        source_dir_ = nullptr;
    }
    void SetUp() override {
        EngineReplace::SetUp();
        std::filesystem::copy_file(source_dir_->file("large.xqm"), container_);
    }

    static testsupport::TempDir *source_dir_;
};

testsupport::TempDir *EngineReplaceLarge::source_dir_ = nullptr;

TEST_F(EngineReplaceLarge, SigtermWhileCopyingRemovesTheNewFileAndKeepsTheOriginal) {
    std::string original = contents(container_);
    ProcessOptions options;
    bool sent = false;
    options.on_output = [&sent](int pid, const std::string &so_far) {
        if (!sent && so_far.find("\"reencoding\"") != std::string::npos) {
            kill(pid, SIGTERM);
            sent = true;
        }
    };
    ProcessResult result =
        engine({"replace", container_, "255"}, rekey_request(kPassword, kNewPassword), options);
    ASSERT_TRUE(sent) << result.out;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(last_line(result.out),
              "{\"version\":1,\"event\":\"error\",\"code\":\"cancelled\",\"message\":\"The "
              "operation was cancelled. The original is unchanged.\"}");
    EXPECT_EQ(listing(root_), std::vector<std::string>{"c.xqm"});
    EXPECT_EQ(contents(container_), original);
}

// The other copies end the same way: rekey with its cancellation line, as
// export does (swept over every step of an export below, where a signal sent
// on a progress line could also arrive after the image was published).
TEST_F(EngineReplaceLarge, SigtermDuringRekeyLeavesNoOutput) {
    const std::string original = contents(container_);
    ProcessOptions options;
    bool sent = false;
    options.on_output = [&sent](int pid, const std::string &so_far) {
        if (!sent && so_far.find("\"reencoding\"") != std::string::npos) {
            kill(pid, SIGTERM);
            sent = true;
        }
    };
    ProcessResult result = engine({"rekey", container_, root_ + "/rekeyed.xqm"},
                                  rekey_request(kPassword, kNewPassword), options);
    ASSERT_TRUE(sent) << result.out;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(last_line(result.out),
              "{\"version\":1,\"event\":\"error\",\"code\":\"cancelled\",\"message\":\"The "
              "operation was cancelled. The original is unchanged.\"}");
    EXPECT_EQ(listing(root_), std::vector<std::string>{"c.xqm"});
    EXPECT_EQ(contents(container_), original);
}

// A SIGTERM that reaches an export at any step ends it one of two ways: before
// the image has its name, cancelled with nothing left; from then on,
// finished, with its result line and the whole image. A client that cancelled
// then tells the user what is on disk.
TEST_F(EngineReplaceLarge, ASigtermAtAnyStepOfAnExportEndsItCancelledOrFinished) {
    const std::string output = root_ + "/image.raw";
    const std::vector<std::string> args = {testsupport::program("quorlin-engine"), "export",
                                           container_, output};
    const std::string input = password_request(kPassword);
    testsupport::KillPointRun whole =
        testsupport::run_program_with_kill_point(args, input, nullptr);
    if (!whole.traced) {
        GTEST_SKIP() << "this process may not trace its children";
    }
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const std::string image = contents(output);
    std::filesystem::remove(output);
    // The image gets its name by a link of the unnamed file, or a rename of a
    // named temporary where the filesystem has no unnamed files.
    const auto named = std::find_if(whole.calls.rbegin(), whole.calls.rend(), [](long call) {
        return call == SYS_linkat || call == SYS_renameat2 || call == SYS_rename;
    });
    ASSERT_NE(named, whole.calls.rend());
    const int publication = static_cast<int>(whole.calls.rend() - named);

    for (int point = 1; point <= static_cast<int>(whole.calls.size()); ++point) {
        SCOPED_TRACE(point);
        testsupport::KillPointRun run = testsupport::run_program_with_signal_point(
            args, input, [point](int index, long) { return index == point; }, SIGTERM);
        ASSERT_TRUE(run.killed);
        if (point < publication) {
            EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
            EXPECT_EQ(last_line(run.out),
                      "{\"version\":1,\"event\":\"error\",\"code\":\"cancelled\",\"message\":"
                      "\"The operation was cancelled. The original is unchanged.\"}");
            EXPECT_EQ(listing(root_), std::vector<std::string>{"c.xqm"});
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            EXPECT_NE(run.out.find("\"result\""), std::string::npos) << run.out;
            EXPECT_EQ(contents(output), image);
        }
        std::filesystem::remove(output);
    }
}

// A replacement killed right after it published its journal: before its new
// container had a name, recovery removes the journal and the container is
// the original; once the new container had a name, recovery completes the
// replacement. Until recovered, the container is blocked.
TEST_F(EngineReplace, AReplacementKilledAfterItsJournalIsRecoveredFromIt) {
    const std::string journal = container_ + ".quorlin-journal";
    auto work_file_named = [this] {
        for (const std::string &name : listing(root_)) {
            if (name.starts_with(".quorlin-replace-")) {
                return true;
            }
        }
        return false;
    };
    struct Case {
        const char *name;
        bool new_container_named;
    } cases[] = {{"journal published", false}, {"new container named", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directory(root_);
        ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
        copy_fixture("f5-sse1.xqm");
        std::string original = contents(container_);
        // An explicit cipher and compression pair replace the source's profile.
        testsupport::KillPointRun stopped = testsupport::run_program_with_kill_point(
            {testsupport::program("quorlin-engine"), "replace", container_, "10", "off", "65536"},
            rekey_request(kPassword, kNewPassword), [&](int, long) {
                return std::filesystem::exists(journal) &&
                       work_file_named() == c.new_container_named;
            });
        if (!stopped.traced) {
            GTEST_SKIP() << "this process may not trace its children";
        }
        ASSERT_TRUE(stopped.killed) << stopped.out;
        EXPECT_EQ(contents(container_), original);
        EXPECT_EQ(backup_in(root_), "");

        ProcessResult blocked = engine({"verify", container_}, password_request(kPassword));
        EXPECT_EQ(blocked.exit_code, 1);
        EXPECT_NE(blocked.out.find("\"code\":\"recovery\""), std::string::npos) << blocked.out;

        ProcessResult recovered = engine({"recover-replacement", container_});
        EXPECT_FALSE(std::filesystem::exists(journal));
        if (!c.new_container_named) {
            EXPECT_EQ(recovered.exit_code, 1);
            EXPECT_EQ(recovered.out,
                      "{\"version\":1,\"event\":\"error\",\"code\":\"recovery\",\"message\":"
                      "\"The interrupted replacement had not put its new container in place. Its "
                      "journal was removed; the container is unchanged.\"}\n");
            EXPECT_EQ(listing(root_), std::vector<std::string>{"c.xqm"});
            EXPECT_EQ(contents(container_), original);
            continue;
        }
        std::string backup = backup_in(root_);
        EXPECT_EQ(recovered.exit_code, 0) << recovered.out;
        EXPECT_EQ(recovered.out,
                  "{\"version\":1,\"event\":\"result\",\"backupPath\":\"" + backup + "\"}\n");
        EXPECT_EQ(listing(root_),
                  (std::vector<std::string>{"c.xqm", backup.substr(root_.size() + 1)}));
        EXPECT_EQ(contents(backup), original);
        Profile replaced = profile_of(container_, kNewPassword);
        EXPECT_EQ(replaced.cipher, 10u);
        EXPECT_EQ(replaced.chunk_size, 65536u);
        EXPECT_FALSE(replaced.compression);
    }
}

}  // namespace
