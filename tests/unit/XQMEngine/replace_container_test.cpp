// Tests of a whole replacement of a real container: the new container under
// the new password at the path, the original kept as the backup, a run
// stopped after its journal was published completed by recovery, and runs
// killed after any of their file changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "replace.h"
#include "replace_pause.h"
#include "testsupport/kdf_cost.h"
#include "testsupport/kill_points.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

constexpr char kPassword[] = "old replacement password";
constexpr char kNewPassword[] = "new replacement password";
// Past everything mke2fs writes into an 8 MiB image.
constexpr off_t kMarkerOffset = 7 << 20;

bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// 0 when the container at `path` unlocks with `password` and its first
// sectors hold `marker`.
int opens_with(const std::string &path, const char *password, const std::string &marker) {
    xqm_container *handle = nullptr;
    int r = xqm_open_mode(path.c_str(), XQM_OPEN_SHARED, &handle);
    if (r != 0)
        return r;
    r = xqm_set_credentials(handle, password, 255);
    if (r == 0) {
        std::vector<char> data(marker.size());
        if (xqm_read_bytes(handle, data.data(), data.size(), kMarkerOffset) !=
                static_cast<int64_t>(data.size()) ||
            std::string(data.begin(), data.end()) != marker)
            r = -XQM_EILSEQ;
    }
    xqm_close(handle);
    return r;
}

// Read in one piece the size of the file, not grown a buffer at a time: the
// sweeps read 8 MiB containers several times at every kill point.
std::string contents(const std::string &path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0)
            close(fd);
        return bytes;
    }
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    for (ssize_t n; done < bytes.size() &&
                    (n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done))) > 0;)
        done += static_cast<size_t>(n);
    bytes.resize(done);
    close(fd);
    return bytes;
}

std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class ReplaceContainer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(xqm_use_builtin_system_key(), 0); }
    static void TearDownTestSuite() { xqm_clear_system_key(); }

    void SetUp() override {
        path_ = dir_.file("box.xqm");
        std::string plain = dir_.file("plain.img");
        int fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        testsupport::ProcessResult made =
            testsupport::run_process({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", plain});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        fd = open(plain.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(fd, marker_.data(), marker_.size(), kMarkerOffset),
                  static_cast<ssize_t>(marker_.size()));
        close(fd);
        fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
        unlink(plain.c_str());
        ASSERT_EQ(xqm_encrypt_new(fd, kPassword, 9, path_.c_str(), nullptr, nullptr), 0);
        close(fd);
    }

    int replace(uint8_t *kept, std::string *backup, const volatile int *cancel = nullptr) {
        xqm_container *handle = nullptr;
        int r = xqm_open_mode(path_.c_str(), XQM_OPEN_SHARED, &handle);
        if (r != 0)
            return r;
        r = xqm_set_credentials(handle, kPassword, 255);
        char buffer[REPLACE_PATH_SIZE] = "unset";
        if (r == 0)
            r = replace_container(handle, kNewPassword, 255, 0, 0, buffer, sizeof buffer, kept,
                                  cancel, nullptr, nullptr);
        xqm_close(handle);
        if (backup != nullptr)
            *backup = buffer;
        return r;
    }

    testsupport::TempDir dir_;
    std::string path_;
    std::string marker_ = "replacement marker";
};

// Replacements killed with SIGKILL right after one of their file changes.
// Wherever the kill lands, the folder holds the start (only the original),
// the end (the new container at the path, the original as the backup), or a
// journal from which recovery reaches one of them; nothing named "original"
// ever holds the new container, and the original's data is always there.
class ReplaceContainerKilled : public ReplaceContainer {
  protected:
    void SetUp() override {
        ReplaceContainer::SetUp();
        if (!testsupport::run_with_kill_point([] { return 0; }, nullptr).traced)
            GTEST_SKIP() << "this process may not trace its children";
        original_ = contents(path_);
    }

    // Only the original, as before the replacement.
    void reset() {
        for (const std::string &name : listing(dir_.path()))
            unlink(dir_.file(name).c_str());
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, original_.data(), original_.size()),
                  static_cast<ssize_t>(original_.size()));
        close(fd);
    }

    testsupport::KillPointRun replace_killed(const testsupport::KillDecision &decision) {
        return testsupport::run_with_kill_point(
            [this] {
                uint8_t kept = 0;
                return replace(&kept, nullptr) == 0 ? 0 : 1;
            },
            decision);
    }

    bool at_start() {
        return listing(dir_.path()) == std::vector<std::string>{"box.xqm"} &&
               contents(path_) == original_;
    }

    bool at_end() {
        std::vector<std::string> names = listing(dir_.path());
        return names.size() == 2 && names[0] == "box.xqm" &&
               names[1].starts_with("box.xqm.original-") &&
               contents(dir_.file(names[1])) == original_ &&
               opens_with(path_, kNewPassword, marker_) == 0;
    }

    // Checks the folder a kill left and recovers it; the state reached.
    std::string check_and_recover() {
        bool original_kept = false;
        for (const std::string &name : listing(dir_.path())) {
            bool holds_original = contents(dir_.file(name)) == original_;
            EXPECT_TRUE(name.find(".original-") == std::string::npos || holds_original)
                << name << " does not hold the original";
            original_kept = original_kept || holds_original;
        }
        EXPECT_TRUE(original_kept);
        char backup[REPLACE_PATH_SIZE];
        if (!exists(path_ + ".quorlin-journal")) {
            std::vector<std::string> before = listing(dir_.path());
            EXPECT_EQ(recover_replacement(path_.c_str(), backup, sizeof backup), -XQM_ENOENT);
            EXPECT_EQ(listing(dir_.path()), before);
            if (at_start())
                return "start";
            if (at_end())
                return "end";
            ADD_FAILURE() << "neither the start nor the end, and no journal";
            return "stuck";
        }
        int r = recover_replacement(path_.c_str(), backup, sizeof backup);
        if (r == 0 && at_end())
            return "recovered";
        if (r == REPLACE_NOT_TAKEN_EFFECT && at_start())
            return "undone";
        ADD_FAILURE() << "recovery gave " << r << " and left neither the start nor the end";
        return "stuck";
    }

    // Kills a replacement after each file change that `sampled` chooses
    // (index from 1, system call number) and checks every state left.
    void sweep(const std::function<bool(int, long)> &sampled) {
        reset();
        testsupport::KillPointRun whole = replace_killed(nullptr);
        ASSERT_EQ(whole.exit_code, 0);
        ASSERT_TRUE(at_end());
        std::vector<std::string> reached;
        for (int point = 1; point <= static_cast<int>(whole.calls.size()); ++point) {
            if (!sampled(point, whole.calls[point - 1]))
                continue;
            SCOPED_TRACE(point);
            reset();
            testsupport::KillPointRun run =
                replace_killed([point](int index, long) { return index == point; });
            ASSERT_TRUE(run.killed);
            reached.push_back(check_and_recover());
        }
        for (const char *state : {"start", "undone", "recovered", "end"})
            EXPECT_NE(std::find(reached.begin(), reached.end(), state), reached.end()) << state;
    }

    std::string original_;
};

// CI's sample: every file change but the copy's data writes, of which every
// eighth.
TEST_F(ReplaceContainerKilled, EveryStateOnDiskIsTheStartTheEndOrRecoverable) {
    int writes = 0;
    sweep([&writes](int, long number) {
        return !testsupport::is_data_write(number) || writes++ % 8 == 0;
    });
}

// The whole sweep, run on request.
TEST_F(ReplaceContainerKilled, DISABLED_AfterEveryFileChange) {
    sweep([](int, long) { return true; });
}

TEST_F(ReplaceContainer, NewContainerAtPathOriginalKeptAsBackup) {
    uint8_t kept = 9;
    std::string backup;
    ASSERT_EQ(replace(&kept, &backup), 0);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(backup.rfind(dir_.path() + "/box.xqm.original-", 0), 0u) << backup;
    EXPECT_EQ(backup.substr(backup.size() - 4), ".xqm");
    EXPECT_EQ(opens_with(path_, kNewPassword, marker_), 0);
    EXPECT_EQ(opens_with(backup, kPassword, marker_), 0);
    EXPECT_FALSE(exists(path_ + ".quorlin-journal"));
}

TEST_F(ReplaceContainer, ExistingJournalBlocksAndCancellationRemovesTheNewFile) {
    int fd = open((path_ + ".quorlin-journal").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    close(fd);
    uint8_t kept = 9;
    EXPECT_EQ(replace(&kept, nullptr), -XQM_EEXIST);
    EXPECT_EQ(kept, 0);
    unlink((path_ + ".quorlin-journal").c_str());
    volatile int cancelled = 1;
    std::string backup;
    EXPECT_EQ(replace(&kept, &backup, &cancelled), -XQM_ECANCELED);
    EXPECT_EQ(kept, 0);
    EXPECT_FALSE(exists(backup));
    EXPECT_EQ(opens_with(path_, kPassword, marker_), 0);
}

TEST_F(ReplaceContainer, KilledAfterJournalThenRecovered) {
    for (int state : {3, 4}) {
        SCOPED_TRACE(state);
        replacetest::killed_at_pause(state, [&] {
            uint8_t kept = 0;
            return replace(&kept, nullptr);
        });
        ASSERT_TRUE(exists(path_ + ".quorlin-journal"));
        char backup[REPLACE_PATH_SIZE];
        ASSERT_EQ(recover_replacement(path_.c_str(), backup, sizeof backup), 0);
        EXPECT_FALSE(exists(path_ + ".quorlin-journal"));
        EXPECT_EQ(opens_with(path_, kNewPassword, marker_), 0);
        EXPECT_EQ(opens_with(backup, kPassword, marker_), 0);
        // The next round replaces the original again.
        ASSERT_EQ(rename(backup, path_.c_str()), 0);
    }
}

}  // namespace
