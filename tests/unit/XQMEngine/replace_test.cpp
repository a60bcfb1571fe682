// Tests of the replacement journal: a process killed at every on-disk state of
// a replacement, then recovered, keeps both files; tampered journals and
// backups are refused with nothing renamed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "replace.h"
#include "testsupport/temp_dir.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::string random_bytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(length, '\0');
    for (char &c : data)
        c = static_cast<char>(generator());
    return data;
}

// The pause hook of the child: at the chosen call it reports on the pipe and
// waits to be killed.
int g_pause_at_call = -1;
int g_pause_calls = 0;
int g_pause_pipe = -1;

void pause_here(int) {
    if (g_pause_calls++ == g_pause_at_call) {
        char byte = 'p';
        (void)!write(g_pause_pipe, &byte, 1);
        for (;;)
            pause();
    }
}

class ReplaceJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        container_ = dir_.file("box.xqm");
        backup_name_ = "box.xqm.original-0f2c1d7e-3a4b-4c5d-8e6f-7a8b9c0d1e2f.xqm";
        backup_ = dir_.file(backup_name_);
        journal_ = dir_.file("box.xqm.quorlin-journal");
        original_ = random_bytes(300000, 1);
        replacement_ = random_bytes(200000, 2);
        write_file(container_, original_);
        write_file(backup_, replacement_);
    }

    // Runs the commit in a child killed at pause call `call` (-1: never).
    // Returns the child's exit status, or -SIGKILL when it was killed.
    int run_commit(int call) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            g_pause_at_call = call;
            g_pause_pipe = fds[1];
            replace_test_pause = pause_here;
            _exit(commit_in_child() == 0 ? 0 : 1);
        }
        close(fds[1]);
        char byte;
        ssize_t got = read(fds[0], &byte, 1);
        close(fds[0]);
        if (got == 1)
            kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFSIGNALED(status))
            return -WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    int commit_in_child() {
        char name[REPLACE_NAME_SIZE];
        char journal_name[REPLACE_NAME_SIZE];
        int directory = open_parent(container_.c_str(), name, journal_name);
        if (directory < 0)
            return directory;
        int original = open(container_.c_str(), O_RDONLY | O_CLOEXEC);
        if (original < 0 || flock(original, LOCK_EX | LOCK_NB) != 0)
            return -1;
        uint8_t record[REPLACE_JOURNAL_SIZE] = {};
        std::memcpy(record + REPLACE_JOURNAL_CONTAINER_NAME, name, std::strlen(name) + 1);
        std::memcpy(record + REPLACE_JOURNAL_BACKUP_NAME, backup_name_.c_str(),
                    backup_name_.size() + 1);
        int r = fingerprint(original, record + REPLACE_JOURNAL_SOURCE, nullptr, nullptr,
                            "hashing-source", nullptr, nullptr);
        if (r != 0)
            return r;
        uint8_t kept = 9;
        r = replacement_commit(directory, original, record, journal_name,
                               ".quorlin-journal-0f2c1d7e-3a4b-4c5d-8e6f-7a8b9c0d1e2f.partial",
                               &kept, nullptr, nullptr, nullptr);
        if (r == 0 && kept != 0)
            return -1;
        return r;
    }

    int recover(std::string *backup_path = nullptr) {
        char buffer[REPLACE_PATH_SIZE];
        int r = recover_replacement(container_.c_str(), buffer, sizeof buffer);
        if (backup_path != nullptr)
            *backup_path = buffer;
        return r;
    }

    void expect_untouched_state3() {
        EXPECT_TRUE(read_file(container_) == original_);
        EXPECT_TRUE(read_file(backup_) == replacement_);
        EXPECT_TRUE(exists(journal_));
    }

    testsupport::TempDir dir_;
    std::string container_, backup_name_, backup_, journal_, original_, replacement_;
};

TEST_F(ReplaceJournal, CompleteRunExchangesNamesAndRemovesJournal) {
    ASSERT_EQ(run_commit(-1), 0);
    EXPECT_TRUE(read_file(container_) == replacement_);
    EXPECT_TRUE(read_file(backup_) == original_);
    EXPECT_FALSE(exists(journal_));
    EXPECT_EQ(recover(), -XQM_ENOENT);
}

// Pause calls in order: new file written, journal work file written, journal
// published, names exchanged, journal removed.
TEST_F(ReplaceJournal, KillAtEveryStateThenRecoverKeepsBothFiles) {
    for (int call = 0; call < 5; ++call) {
        SCOPED_TRACE(call);
        write_file(container_, original_);
        write_file(backup_, replacement_);
        unlink(journal_.c_str());
        ASSERT_EQ(run_commit(call), -SIGKILL);
        bool journal_was_published = exists(journal_);
        EXPECT_EQ(journal_was_published, call == 2 || call == 3);
        std::string backup_path;
        int r = recover(&backup_path);
        if (journal_was_published) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(backup_path, backup_);
            EXPECT_TRUE(read_file(container_) == replacement_);
            EXPECT_TRUE(read_file(backup_) == original_);
        } else {
            EXPECT_EQ(r, -XQM_ENOENT);
            bool exchanged = call == 4;
            EXPECT_TRUE(read_file(container_) == (exchanged ? replacement_ : original_));
            EXPECT_TRUE(read_file(backup_) == (exchanged ? original_ : replacement_));
        }
        EXPECT_FALSE(exists(journal_));
        // A journal work file of an unfinished run is left only by a kill.
        unlink(dir_.file(".quorlin-journal-0f2c1d7e-3a4b-4c5d-8e6f-7a8b9c0d1e2f.partial").c_str());
    }
}

TEST_F(ReplaceJournal, RecoveryIsRepeatableAfterExchange) {
    ASSERT_EQ(run_commit(3), -SIGKILL);
    EXPECT_TRUE(read_file(container_) == replacement_);
    EXPECT_TRUE(exists(journal_));
    EXPECT_EQ(recover(), 0);
    EXPECT_TRUE(read_file(backup_) == original_);
    EXPECT_FALSE(exists(journal_));
}

TEST_F(ReplaceJournal, TamperedJournalOrBackupIsRefusedAndNothingRenamed) {
    struct Case {
        const char *name;
        int expected;
        void (*tamper)(const std::string &journal, const std::string &backup);
    };
    const Case cases[] = {
        {"digest", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             int fd = open(journal.c_str(), O_RDWR | O_CLOEXEC);
             char byte;
             ASSERT_EQ(pread(fd, &byte, 1, 671), 1);
             byte ^= 1;
             ASSERT_EQ(pwrite(fd, &byte, 1, 671), 1);
             close(fd);
         }},
        {"backup name", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             // A re-digested record naming "..": the checks of the names refuse it.
             int fd = open(journal.c_str(), O_RDWR | O_CLOEXEC);
             uint8_t record[REPLACE_JOURNAL_SIZE];
             ASSERT_EQ(pread(fd, record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
             std::memcpy(record + REPLACE_JOURNAL_BACKUP_NAME, "..\0", 3);
             ASSERT_EQ(bv_sha256(record, REPLACE_JOURNAL_DIGEST, record + REPLACE_JOURNAL_DIGEST),
                       0);
             ASSERT_EQ(pwrite(fd, record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
             close(fd);
         }},
        {"673 bytes", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_EQ(write(fd, "x", 1), 1);
             close(fd);
         }},
        {"group readable", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             ASSERT_EQ(chmod(journal.c_str(), 0640), 0);
         }},
        {"backup edited", -XQM_ESTALE,
         [](const std::string &, const std::string &backup) {
             int fd = open(backup.c_str(), O_RDWR | O_CLOEXEC);
             char byte;
             ASSERT_EQ(pread(fd, &byte, 1, 1000), 1);
             byte ^= 0x40;
             ASSERT_EQ(pwrite(fd, &byte, 1, 1000), 1);
             close(fd);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(container_, original_);
        write_file(backup_, replacement_);
        unlink(journal_.c_str());
        ASSERT_EQ(run_commit(2), -SIGKILL);
        ASSERT_TRUE(exists(journal_));
        std::string journal_before = read_file(journal_);
        c.tamper(journal_, backup_);
        std::string backup_before = read_file(backup_);
        EXPECT_EQ(recover(), c.expected);
        EXPECT_TRUE(read_file(container_) == original_);
        EXPECT_TRUE(read_file(backup_) == backup_before);
        EXPECT_TRUE(exists(journal_));
        unlink(dir_.file(".quorlin-journal-0f2c1d7e-3a4b-4c5d-8e6f-7a8b9c0d1e2f.partial").c_str());
    }
}

TEST_F(ReplaceJournal, LockedJournalIsBusy) {
    ASSERT_EQ(run_commit(2), -SIGKILL);
    int fd = open(journal_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(recover(), -XQM_EBUSY);
    close(fd);
    expect_untouched_state3();
}

TEST_F(ReplaceJournal, ChangedOriginalBeforePublishingRemovesTheNewFile) {
    // The original differs from its recorded fingerprint: the commit stops
    // before any journal exists and removes the new file, never the original.
    std::string changed = original_;
    changed[5] ^= 1;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    close(fds[1]);
    char name[REPLACE_NAME_SIZE];
    char journal_name[REPLACE_NAME_SIZE];
    int directory = open_parent(container_.c_str(), name, journal_name);
    ASSERT_GE(directory, 0);
    int original = open(container_.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t record[REPLACE_JOURNAL_SIZE] = {};
    std::memcpy(record + REPLACE_JOURNAL_CONTAINER_NAME, name, std::strlen(name) + 1);
    std::memcpy(record + REPLACE_JOURNAL_BACKUP_NAME, backup_name_.c_str(),
                backup_name_.size() + 1);
    ASSERT_EQ(fingerprint(original, record + REPLACE_JOURNAL_SOURCE, nullptr, nullptr, "x", nullptr,
                          nullptr),
              0);
    int writer = open(container_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(writer, changed.data(), 16, 0), 16);
    close(writer);
    uint8_t kept = 7;
    EXPECT_EQ(replacement_commit(directory, original, record, journal_name,
                                 ".quorlin-journal-x.partial", &kept, nullptr, nullptr, nullptr),
              -XQM_ESTALE);
    EXPECT_EQ(kept, 7);
    EXPECT_FALSE(exists(backup_));
    EXPECT_FALSE(exists(journal_));
    EXPECT_TRUE(read_file(container_) == changed);
    close(original);
    close(directory);
}

TEST(ReplaceNames, ParentAndNameLimits) {
    testsupport::TempDir dir;
    char name[REPLACE_NAME_SIZE];
    char journal[REPLACE_NAME_SIZE];
    std::string long_name(240, 'a');
    EXPECT_EQ(open_parent(dir.file(long_name).c_str(), name, journal), -XQM_EINVAL);
    EXPECT_EQ(open_parent((dir.path() + "/").c_str(), name, journal), -XQM_EINVAL);
    EXPECT_EQ(open_parent("relative", name, journal), -XQM_EINVAL);
    EXPECT_EQ(open_parent(("/" + std::string(1100, 'b')).c_str(), name, journal),
              -XQM_ENAMETOOLONG);
    int directory = open_parent(dir.file(std::string(239, 'a')).c_str(), name, journal);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(std::string(journal), std::string(239, 'a') + ".quorlin-journal");
    close(directory);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    EXPECT_EQ(open_parent(dir.file("x").c_str(), name, journal), -XQM_EACCES);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);

    char uuid[37];
    ASSERT_EQ(replacement_uuid(uuid), 0);
    EXPECT_EQ(std::strlen(uuid), 36u);
    for (char c : std::string(uuid))
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    char path[REPLACE_PATH_SIZE];
    ASSERT_EQ(replacement_backup_path("/a/b/c.xqm", "c.xqm.original-x.xqm", path, sizeof path), 0);
    EXPECT_STREQ(path, "/a/b/c.xqm.original-x.xqm");
    ASSERT_EQ(replacement_backup_path("/c.xqm", "n", path, sizeof path), 0);
    EXPECT_STREQ(path, "/n");
    EXPECT_EQ(replacement_backup_path("/a/c.xqm", "long-name", path, 8), -XQM_ENAMETOOLONG);
    EXPECT_STREQ(path, "");
}

TEST(ReplaceFingerprint, RefusesSharedOrLinkedFilesAndReportsProgress) {
    testsupport::TempDir dir;
    write_file(dir.file("f"), random_bytes(600000, 3));
    int fd = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t first[REPLACE_FINGERPRINT_SIZE];
    uint8_t second[REPLACE_FINGERPRINT_SIZE];
    int calls = 0;
    int32_t state = 0;
    static int *s_calls;
    s_calls = &calls;
    ASSERT_EQ(fingerprint(
                  fd, first, nullptr, nullptr, "hashing-source",
                  [](const char *phase, uint64_t, uint64_t total, int32_t *) {
                      EXPECT_STREQ(phase, "hashing-source");
                      EXPECT_EQ(total, 600000u);
                      ++*s_calls;
                  },
                  &state),
              0);
    EXPECT_EQ(calls, 4);  // 0, then three pieces of up to 256 KiB
    ASSERT_EQ(fingerprint(fd, second, nullptr, nullptr, "x", nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(first, second, sizeof first), 0);
    volatile int cancelled = 1;
    EXPECT_EQ(fingerprint(fd, second, nullptr, &cancelled, "x", nullptr, nullptr), -XQM_ECANCELED);
    ASSERT_EQ(link(dir.file("f").c_str(), dir.file("g").c_str()), 0);
    EXPECT_EQ(fingerprint(fd, second, nullptr, nullptr, "x", nullptr, nullptr), -XQM_EINVAL);
    unlink(dir.file("g").c_str());
    ASSERT_EQ(fchmod(fd, 0640), 0);
    // Group permission bits do not matter for the files, only for the journal.
    EXPECT_EQ(fingerprint(fd, second, nullptr, nullptr, "x", nullptr, nullptr), 0);
    close(fd);
}

}  // namespace
