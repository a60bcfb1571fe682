// Tests of a whole replacement of a real container: the new container under
// the new password at the path, the original kept as the backup, and a run
// stopped after its journal was published completed by recovery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "replace.h"
#include "testsupport/kdf_cost.h"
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

int g_pause_state = -1;
int g_pause_pipe = -1;

void pause_here(int state) {
    if (state == g_pause_state) {
        char byte = 'p';
        (void)!write(g_pause_pipe, &byte, 1);
        for (;;)
            pause();
    }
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
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            g_pause_state = state;
            g_pause_pipe = fds[1];
            replace_test_pause = pause_here;
            uint8_t kept = 0;
            _exit(replace(&kept, nullptr) == 0 ? 0 : 1);
        }
        close(fds[1]);
        char byte;
        ASSERT_EQ(read(fds[0], &byte, 1), 1);
        close(fds[0]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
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
