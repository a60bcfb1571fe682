// Tests of the replacement journal: a commit killed after each of its file
// changes leaves the start, the end, or a state that recovery completes;
// tampered journals and files are refused with nothing renamed; a journal of
// an earlier release, which kept the new file under the backup name, is still
// completed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "replace.h"
#include "replace_pause.h"
#include "testsupport/kill_points.h"
#include "testsupport/temp_dir.h"
#include "testsupport/user_files.h"

namespace {

using testsupport::read_text;

// The UUID uses lowercase hex digits and is 36 characters long, the form replacement_work_name
// accepts. It is spelled out again inside the next constant, so the two change together.
constexpr char kUuid[] = "0f2c1d7e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr char kJournalWorkName[] = ".quorlin-journal-0f2c1d7e-3a4b-4c5d-8e6f-7a8b9c0d1e2f.partial";

// An ASSERT here returns from this helper alone; the calling test carries on. Mode 0600 matters
// when the file written is a journal, because recovery refuses a group-readable one.
void write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// lstat does not follow links, so a dangling symbolic link still counts as an existing name.
bool exists(const std::string &path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Directory order is unspecified, so the names are sorted to make two listings comparable with ==.
// Names starting with a dot are included, which is how leftover work files show up.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A fixed seed gives the same bytes on each run, and different seeds keep the original and the
// replacement distinguishable.
std::string random_bytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(length, '\0');
    for (char &c : data)
        c = static_cast<char>(generator());
    return data;
}

// Drives replacement_commit and recover_replacement on plain files of random bytes, so no
// container has to be made or unlocked. SetUp fixes all names in advance, which lets a test find
// the files a killed child left behind.
class ReplaceJournal : public ::testing::Test {
  protected:
    void SetUp() override {
        container_ = dir_.file("box.xqm");
        // The name has to keep the form stem, ".original-", UUID, ".xqm": the work name is derived
        // from it, and check_and_recover recognises backups by the middle part.
        backup_name_ = std::string("box.xqm.original-") + kUuid + ".xqm";
        backup_ = dir_.file(backup_name_);
        // This must equal what replacement_work_name yields for backup_name_, since recovery looks
        // for the new file there after a kill at state 3.
        work_ = dir_.file(std::string(".quorlin-replace-") + kUuid + ".partial");
        journal_ = dir_.file("box.xqm.quorlin-journal");
        original_ = random_bytes(300000, 1);
        replacement_ = random_bytes(200000, 2);
        write_file(container_, original_);
    }

    // The commit of a replace run, from a new file written unnamed (or at
    // the work name when `named_files`). 0 or the commit's failure.
    int commit(bool named_files = false) {
        // The switch is a global that outlives this call, so tests that turn it on set it back to
        // false when they finish.
        replace_test_named_files = named_files;
        char name[REPLACE_NAME_SIZE];
        char journal_name[REPLACE_NAME_SIZE];
        // open_parent returns either a directory descriptor or a negative error, and that error is
        // passed on as the result. It also fills in the container's name and the journal's name.
        bv_unique_fd directory(open_parent(container_.c_str(), name, journal_name));
        if (!directory)
            return directory.get();
        // The original is locked exclusively before it is fingerprinted. A setup step that fails
        // here gives a plain -1, while errors of the functions under test are passed through.
        bv_unique_fd original(open(container_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!original || flock(original.get(), LOCK_EX | LOCK_NB) != 0)
            return -1;
        // An O_TMPFILE file has no name and vanishes with its last descriptor, so a kill before it
        // is linked leaves nothing in the folder. The named variant uses O_EXCL and fails if an
        // earlier work file is still there, hence the reset() between runs.
        bv_unique_fd fresh(named_files
                               ? open(work_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                               : open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fresh || write(fresh.get(), replacement_.data(), replacement_.size()) !=
                          static_cast<ssize_t>(replacement_.size()))
            return -1;
        // Zeroed first, then given just the two names and the source fingerprint. The header, the
        // replacement's fingerprint and the digest are still zero when replacement_commit receives
        // the record.
        uint8_t record[REPLACE_JOURNAL_SIZE] = {};
        std::memcpy(record + REPLACE_JOURNAL_CONTAINER_NAME, name, std::strlen(name) + 1);
        std::memcpy(record + REPLACE_JOURNAL_BACKUP_NAME, backup_name_.c_str(),
                    backup_name_.size() + 1);
        int r = fingerprint(original.get(), record + REPLACE_JOURNAL_SOURCE, nullptr, nullptr,
                            "hashing-source", nullptr, nullptr);
        if (r != 0)
            return r;
        // Starting at 9 shows whether the commit wrote the value: a successful commit that does
        // not set it to 0 is turned into -1 below.
        uint8_t kept = 9;
        r = replacement_commit(directory.get(), original.get(), fresh.get(), record, journal_name,
                               kJournalWorkName, &kept, nullptr, nullptr, nullptr);
        if (r == 0 && kept != 0)
            return -1;
        return r;
    }

    // Runs the commit in a child stopped at pause state `state` and killed there.
    void commit_killed_at(int state) {
        // The hook is installed in the forked child, so the parent's replace_test_pause stays as
        // it was. The child is reaped before this returns, and its file locks are gone with it.
        replacetest::killed_at_pause(state, [&] { return commit(); });
    }

    // Only the original, as before a replacement.
    void reset() {
        // The container is unlinked too and written anew, so each round starts with a fresh file
        // with a single link, whatever the last round did to it.
        for (const std::string &name : listing(dir_.path()))
            unlink(dir_.file(name).c_str());
        write_file(container_, original_);
    }

    int recover(std::string *backup_path = nullptr) {
        char buffer[REPLACE_PATH_SIZE];
        int r = recover_replacement(container_.c_str(), buffer, sizeof buffer);
        if (backup_path != nullptr)
            *backup_path = buffer;
        return r;
    }

    // The whole listing is compared, so a leftover journal, work file or backup makes this false
    // even when the container is intact.
    bool at_start() {
        return listing(dir_.path()) == names({"box.xqm"}) && is(container_, original_);
    }
    bool at_end() {
        return listing(dir_.path()) == names({"box.xqm", backup_name_}) &&
               is(container_, replacement_) && is(backup_, original_);
    }
    bool is(const std::string &path, const std::string &data) { return read_text(path) == data; }
    // Sorted the same way as listing(), so callers may give the names in any order.
    std::vector<std::string> names(std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        return list;
    }

    // After a kill: nothing named "original" holds the new file and the
    // original's data is under some name; the files are the start or the
    // end, or recovery takes them there. Returns the state reached.
    std::string check_and_recover() {
        bool original_kept = false;
        // These checks run before recovery, because recovery may rename files and hide a bad state
        // that the kill left.
        for (const std::string &name : listing(dir_.path())) {
            std::string data = read_text(dir_.file(name));
            if (name.find(".original-") != std::string::npos) {
                EXPECT_TRUE(data == original_) << name << " does not hold the original";
            }
            original_kept = original_kept || data == original_;
        }
        EXPECT_TRUE(original_kept);
        if (!exists(journal_)) {
            // Without a journal, recovery has to report ENOENT and leave the names alone. The
            // folder must then already be the start (killed before publishing) or the end (killed
            // after the journal was removed).
            std::vector<std::string> before = listing(dir_.path());
            EXPECT_EQ(recover(), -XQM_ENOENT);
            EXPECT_EQ(listing(dir_.path()), before);
            if (at_start())
                return "start";
            if (at_end())
                return "end";
            ADD_FAILURE() << "neither the start nor the end, and no journal";
            return "stuck";
        }
        std::string backup_path;
        int r = recover(&backup_path);
        if (r == 0 && at_end()) {
            EXPECT_EQ(backup_path, backup_);
            return "recovered";
        }
        // Recovery may also back out. The result code and the files must agree: this code with
        // anything but the untouched start counts as stuck.
        if (r == REPLACE_NOT_TAKEN_EFFECT && at_start())
            return "undone";
        ADD_FAILURE() << "recovery gave " << r << " and left neither the start nor the end";
        return "stuck";
    }

    // backup_name_ is a bare file name, as the journal stores it; container_, backup_, work_ and
    // journal_ are full paths; original_ and replacement_ hold file contents.
    testsupport::TempDir dir_;
    std::string container_, backup_name_, backup_, work_, journal_, original_, replacement_;
};

TEST_F(ReplaceJournal, CompleteRunExchangesNamesAndRemovesJournal) {
    for (bool named_files : {false, true}) {
        SCOPED_TRACE(named_files);
        reset();
        ASSERT_EQ(commit(named_files), 0);
        EXPECT_TRUE(at_end());
        // A finished run leaves no journal, so recovery finds nothing to do and must not disturb
        // the end state.
        EXPECT_EQ(recover(), -XQM_ENOENT);
        EXPECT_TRUE(at_end());
    }
    replace_test_named_files = false;
}

// A sweep over every file change of the commit, with unnamed files and with
// the named ones of a filesystem that has none. Where the filesystem has
// unnamed files, a kill never leaves a temporary name behind.
TEST_F(ReplaceJournal, KilledAfterEveryFileChangeTheFilesStayRecoverable) {
    // A child that does nothing probes whether tracing is permitted here; kill points depend on
    // it, so the test is skipped where it is not.
    if (testsupport::run_with_kill_point([] { return 0; }, nullptr).traced == false)
        GTEST_SKIP() << "this process may not trace its children";
    for (bool named_files : {false, true}) {
        SCOPED_TRACE(named_files);
        reset();
        // The run without a kill decision records the file changes of a complete commit, and their
        // number bounds the loop below. Points count from 1, so with 12 recorded changes the
        // commit is killed after change 1, 2 and so on up to 12.
        testsupport::KillPointRun whole =
            testsupport::run_with_kill_point([&] { return commit(named_files); }, nullptr);
        ASSERT_EQ(whole.exit_code, 0);
        ASSERT_TRUE(at_end());
        std::vector<std::string> reached;
        for (int point = 1; point <= static_cast<int>(whole.calls.size()); ++point) {
            SCOPED_TRACE(point);
            reset();
            testsupport::KillPointRun run = testsupport::run_with_kill_point(
                [&] { return commit(named_files); },
                [point](int index, long) { return index == point; });
            // Each rerun starts from the same folder and is expected to reach the same change
            // again; a run that ended earlier would fail here.
            ASSERT_TRUE(run.killed);
            if (named_files) {
                // Killed before its journal was published, the named new
                // file and journal work file stay: the fallback's price.
                if (!exists(journal_)) {
                    // Both go before check_and_recover, whose at_start() accepts no extra names.
                    // With a journal present they stay, because recovery needs the work file to
                    // complete the replacement.
                    unlink(work_.c_str());
                    unlink(dir_.file(kJournalWorkName).c_str());
                }
            }
            reached.push_back(check_and_recover());
        }
        // The sweep went through every kind of state.
        for (const char *state : {"start", "recovered", "end"})
            EXPECT_NE(std::find(reached.begin(), reached.end(), state), reached.end()) << state;
        // An unnamed new file dies with the child. A kill between publishing the journal and
        // naming that file therefore leaves a journal with nothing to install, and recovery undoes
        // it. A named file survives the kill, so this state is not demanded there.
        if (!named_files) {
            EXPECT_NE(std::find(reached.begin(), reached.end(), "undone"), reached.end());
        }
    }
}

TEST_F(ReplaceJournal, RecoveryCompletesEachStepAndIsRepeatable) {
    // 3: journal published and the new file named; 4: names exchanged; 5: the
    // original at the backup name.
    for (int state : {3, 4, 5}) {
        SCOPED_TRACE(state);
        reset();
        commit_killed_at(state);
        ASSERT_TRUE(exists(journal_));
        // The exchange lies between states 3 and 4: at 3 the path still holds the original, at 4
        // and 5 it already holds the new file.
        EXPECT_TRUE(is(container_, state == 3 ? original_ : replacement_));
        std::string backup_path;
        EXPECT_EQ(recover(&backup_path), 0);
        EXPECT_EQ(backup_path, backup_);
        EXPECT_TRUE(at_end());
        // The first recovery removed the journal, so a second one reports ENOENT and changes
        // nothing.
        EXPECT_EQ(recover(), -XQM_ENOENT);
        EXPECT_TRUE(at_end());
    }
}

TEST_F(ReplaceJournal, AJournalOfAnEarlierReleaseIsCompleted) {
    // Earlier releases wrote the new file under the backup name before the
    // exchange; their journals on disk still recover.
    write_file(backup_, replacement_);
    uint8_t record[REPLACE_JOURNAL_SIZE] = {};
    // Eight bytes are copied: the seven letters and the terminating zero.
    std::memcpy(record, "QXQMREP", 8);
    record[8] = 1;
    // The record's size is stored low byte first. For 672 bytes, which is 0x2A0, byte 12 becomes
    // 0xA0 and byte 13 becomes 0x02.
    record[12] = REPLACE_JOURNAL_SIZE & 0xff;
    record[13] = REPLACE_JOURNAL_SIZE >> 8;
    std::strcpy(reinterpret_cast<char *>(record + REPLACE_JOURNAL_CONTAINER_NAME), "box.xqm");
    std::strcpy(reinterpret_cast<char *>(record + REPLACE_JOURNAL_BACKUP_NAME),
                backup_name_.c_str());
    // Each file is paired with its slot in the record: the original, still at the container's
    // path, fills the source slot, and the new file at the backup name fills the replacement slot.
    for (auto [path, offset] : {std::pair{container_, REPLACE_JOURNAL_SOURCE},
                                std::pair{backup_, REPLACE_JOURNAL_REPLACEMENT}}) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(fingerprint(fd, record + offset, nullptr, nullptr, "x", nullptr, nullptr), 0);
        close(fd);
    }
    // The digest covers all bytes in front of its own field, so it is computed last; a later
    // change to a name or fingerprint would make the journal invalid.
    ASSERT_EQ(bv_sha256(record, REPLACE_JOURNAL_DIGEST, record + REPLACE_JOURNAL_DIGEST), 0);
    // The length is passed explicitly because the record contains zero bytes, at which a plain C
    // string would end.
    write_file(journal_, std::string(reinterpret_cast<char *>(record), sizeof record));
    EXPECT_EQ(recover(), 0);
    EXPECT_TRUE(at_end());
}

TEST_F(ReplaceJournal, TamperedJournalOrFileIsRefusedAndNothingRenamed) {
    // The tamper functions are lambdas without captures, which convert to plain function pointers.
    // That is why both paths arrive as arguments, although each case uses just one.
    struct Case {
        const char *name;
        int expected;
        void (*tamper)(const std::string &journal, const std::string &work);
    };
    const Case cases[] = {
        {"digest", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             int fd = open(journal.c_str(), O_RDWR | O_CLOEXEC);
             char byte;
             // Offset 671 is the last byte of the 672-byte record; flipping one bit there keeps
             // the length right.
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
             // Three bytes replace the start of the old name. The zero after the dots ends the new
             // name, and the rest of the old one stays behind it.
             std::memcpy(record + REPLACE_JOURNAL_BACKUP_NAME, "..\0", 3);
             ASSERT_EQ(bv_sha256(record, REPLACE_JOURNAL_DIGEST, record + REPLACE_JOURNAL_DIGEST),
                       0);
             ASSERT_EQ(pwrite(fd, record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
             close(fd);
         }},
        {"673 bytes", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             // The first 672 bytes remain a valid record, so the extra byte alone must cause the
             // refusal.
             int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_EQ(write(fd, "x", 1), 1);
             close(fd);
         }},
        {"group readable", -XQM_EINVAL,
         [](const std::string &journal, const std::string &) {
             // The contents stay valid; the permission bits alone make recovery refuse the
             // journal.
             ASSERT_EQ(chmod(journal.c_str(), 0640), 0);
         }},
        {"new file edited", -XQM_ESTALE,
         [](const std::string &, const std::string &work) {
             // The journal is intact and the file keeps its size, but it no longer matches the
             // recorded fingerprint. That gives ESTALE, whereas a journal that is itself
             // unacceptable gives EINVAL.
             int fd = open(work.c_str(), O_RDWR | O_CLOEXEC);
             char byte;
             ASSERT_EQ(pread(fd, &byte, 1, 1000), 1);
             byte ^= 0x40;
             ASSERT_EQ(pwrite(fd, &byte, 1, 1000), 1);
             close(fd);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // At state 3 the new file is already at work_ and the original still at the container's
        // path, so a case can alter either the journal or the new file.
        commit_killed_at(3);
        ASSERT_TRUE(exists(journal_));
        c.tamper(journal_, work_);
        // Taken after the tampering, so the comparisons below measure what recovery did and not
        // what the case changed.
        std::vector<std::string> before = listing(dir_.path());
        std::string work_before = read_text(work_);
        EXPECT_EQ(recover(), c.expected);
        EXPECT_EQ(listing(dir_.path()), before);
        EXPECT_TRUE(is(container_, original_));
        EXPECT_TRUE(is(work_, work_before));
    }
}

TEST_F(ReplaceJournal, LockedJournalIsBusy) {
    commit_killed_at(3);
    int fd = open(journal_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file description, so this lock conflicts with recovery's own
    // open of the journal even within one process.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(recover(), -XQM_EBUSY);
    // Closing the descriptor drops the lock, and the same journal can then be recovered below.
    close(fd);
    EXPECT_TRUE(is(container_, original_));
    EXPECT_TRUE(is(work_, replacement_));
    EXPECT_EQ(recover(), 0);
    EXPECT_TRUE(at_end());
}

TEST_F(ReplaceJournal, ChangedOriginalBeforePublishingRemovesTheNewFile) {
    // The original differs from its recorded fingerprint: the commit stops
    // before any journal exists and removes the new file, never the original.
    for (bool named_files : {false, true}) {
        SCOPED_TRACE(named_files);
        // Set directly because this test does not go through commit(): the original has to change
        // between its fingerprint and the commit.
        replace_test_named_files = named_files;
        std::string changed = original_;
        // Byte 5 lies within the 16 bytes written back below, so the rewrite really alters the
        // file.
        changed[5] ^= 1;
        reset();
        char name[REPLACE_NAME_SIZE];
        char journal_name[REPLACE_NAME_SIZE];
        int directory = open_parent(container_.c_str(), name, journal_name);
        ASSERT_GE(directory, 0);
        int original = open(container_.c_str(), O_RDONLY | O_CLOEXEC);
        int fresh = named_files ? open(work_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                                : open(dir_.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fresh, 0);
        // A hundred bytes are enough, as the commit is expected to stop before the new file is put
        // to use.
        ASSERT_EQ(write(fresh, replacement_.data(), 100), 100);
        uint8_t record[REPLACE_JOURNAL_SIZE] = {};
        std::memcpy(record + REPLACE_JOURNAL_CONTAINER_NAME, name, std::strlen(name) + 1);
        std::memcpy(record + REPLACE_JOURNAL_BACKUP_NAME, backup_name_.c_str(),
                    backup_name_.size() + 1);
        ASSERT_EQ(fingerprint(original, record + REPLACE_JOURNAL_SOURCE, nullptr, nullptr, "x",
                              nullptr, nullptr),
                  0);
        // The write must come after the fingerprint was taken; made earlier, it would be part of
        // the recorded state and the commit would see no change.
        int writer = open(container_.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(pwrite(writer, changed.data(), 16, 0), 16);
        close(writer);
        uint8_t kept = 7;
        EXPECT_EQ(replacement_commit(directory, original, fresh, record, journal_name,
                                     kJournalWorkName, &kept, nullptr, nullptr, nullptr),
                  -XQM_ESTALE);
        // This failure leaves the caller's value untouched, unlike a successful commit, which sets
        // it to 0.
        EXPECT_EQ(kept, 7);
        EXPECT_EQ(listing(dir_.path()), names({"box.xqm"}));
        EXPECT_TRUE(is(container_, changed));
        close(fresh);
        close(original);
        close(directory);
    }
    replace_test_named_files = false;
}

// A change found after the journal was published but before the names were
// exchanged: the run undoes its own files, and only the original remains.
TEST_F(ReplaceJournal, AFailureBeforeTheExchangeUndoesTheJournal) {
    // The pause hook is a plain function pointer, so its lambda cannot capture; the path reaches
    // it through a static.
    static std::string s_container;
    s_container = container_;
    // utimensat with null times sets the timestamps to now and leaves the data alone, so a change
    // of the file's times is enough for ESTALE. State 3 is the last pause before the exchange. The
    // hook runs in this process, not in a child, and is therefore cleared afterwards.
    replace_test_pause = [](int state) {
        if (state == 3)
            utimensat(AT_FDCWD, s_container.c_str(), nullptr, 0);
    };
    EXPECT_EQ(commit(), -XQM_ESTALE);
    replace_test_pause = nullptr;
    EXPECT_TRUE(at_start());
    EXPECT_EQ(recover(), -XQM_ENOENT);
}

TEST_F(ReplaceJournal, NothingToRecoverTouchesNothing) {
    EXPECT_EQ(recover(), -XQM_ENOENT);
    EXPECT_TRUE(at_start());
}

TEST(ReplaceNames, ParentAndNameLimits) {
    testsupport::TempDir dir;
    char name[REPLACE_NAME_SIZE];
    char journal[REPLACE_NAME_SIZE];
    // The journal suffix has 16 characters. A name of 239 gives 255, the usual limit for a file
    // name on Linux, while 240 would give 256 and is refused.
    std::string long_name(240, 'a');
    EXPECT_EQ(open_parent(dir.file(long_name).c_str(), name, journal), -XQM_EINVAL);
    // A trailing slash leaves an empty name after the last separator.
    EXPECT_EQ(open_parent((dir.path() + "/").c_str(), name, journal), -XQM_EINVAL);
    EXPECT_EQ(open_parent("relative", name, journal), -XQM_EINVAL);
    EXPECT_EQ(open_parent(("/" + std::string(1100, 'b')).c_str(), name, journal),
              -XQM_ENAMETOOLONG);
    int directory = open_parent(dir.file(std::string(239, 'a')).c_str(), name, journal);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(std::string(journal), std::string(239, 'a') + ".quorlin-journal");
    close(directory);
    // A folder that others may write to is refused with EACCES. The mode is put back to 0700
    // afterwards.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    EXPECT_EQ(open_parent(dir.file("x").c_str(), name, journal), -XQM_EACCES);
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);

    // 36 characters and the terminating zero.
    char uuid[37];
    ASSERT_EQ(replacement_uuid(uuid), 0);
    EXPECT_EQ(std::strlen(uuid), 36u);
    for (char c : std::string(uuid))
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    char path[REPLACE_PATH_SIZE];
    ASSERT_EQ(replacement_backup_path("/a/b/c.xqm", "c.xqm.original-x.xqm", path, sizeof path), 0);
    EXPECT_STREQ(path, "/a/b/c.xqm.original-x.xqm");
    // A container directly under the root must give "/n", without a doubled slash.
    ASSERT_EQ(replacement_backup_path("/c.xqm", "n", path, sizeof path), 0);
    EXPECT_STREQ(path, "/n");
    // "/a/long-name" needs 12 characters and a terminator, more than the 8 bytes offered. On
    // failure the buffer is left as an empty string, not a truncated path.
    EXPECT_EQ(replacement_backup_path("/a/c.xqm", "long-name", path, 8), -XQM_ENAMETOOLONG);
    EXPECT_STREQ(path, "");
}

TEST(ReplaceNames, TheWorkNameComesFromTheBackupNamesUuid) {
    char work[REPLACE_NAME_SIZE];
    const std::string uuid = kUuid;
    ASSERT_EQ(replacement_work_name(("c.xqm.original-" + uuid + ".xqm").c_str(), work), 0);
    EXPECT_EQ(std::string(work), ".quorlin-replace-" + uuid + ".partial");
    std::string upper = uuid;
    // Still a hex digit, but in upper case, which is refused.
    upper[0] = 'F';
    // The refused names have, in order, a wrong extension, a wrong middle part, an upper-case
    // digit, nothing before ".original-", and a UUID that keeps its 36 characters but has its
    // hyphens one place too early.
    for (const std::string &refused :
         {"c.xqm.original-" + uuid + ".img", "c.xqm.copy-" + uuid + ".xqm",
          "c.xqm.original-" + upper + ".xqm", ".original-" + uuid + ".xqm",
          "c.xqm.original-" + uuid.substr(1) + "0.xqm"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(replacement_work_name(refused.c_str(), work), -XQM_EINVAL);
    }
}

TEST(ReplaceFingerprint, RefusesLinkedFilesAcceptsUnnamedOnesAndReportsProgress) {
    testsupport::TempDir dir;
    write_file(dir.file("f"), random_bytes(600000, 3));
    int fd = open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t first[REPLACE_FINGERPRINT_SIZE];
    uint8_t second[REPLACE_FINGERPRINT_SIZE];
    int calls = 0;
    int32_t state = 0;
    // The progress callback cannot capture, so it reaches the counter through this static pointer.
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
    // 600000 bytes split into 262144, 262144 and 75712, which makes three reports after the
    // initial one.
    EXPECT_EQ(calls, 4);  // 0, then three pieces of up to 256 KiB
    ASSERT_EQ(fingerprint(fd, second, nullptr, nullptr, "x", nullptr, nullptr), 0);
    EXPECT_EQ(std::memcmp(first, second, sizeof first), 0);
    // The flag is set before the call, so the fingerprint must notice it without any outside help.
    volatile int cancelled = 1;
    EXPECT_EQ(fingerprint(fd, second, nullptr, &cancelled, "x", nullptr, nullptr), -XQM_ECANCELED);
    // A second hard link raises the link count to 2, which is refused; removing it brings the
    // count back to 1 for the checks that follow.
    ASSERT_EQ(link(dir.file("f").c_str(), dir.file("g").c_str()), 0);
    EXPECT_EQ(fingerprint(fd, second, nullptr, nullptr, "x", nullptr, nullptr), -XQM_EINVAL);
    unlink(dir.file("g").c_str());
    ASSERT_EQ(fchmod(fd, 0640), 0);
    // Group permission bits do not matter for the files, only for the journal.
    EXPECT_EQ(fingerprint(fd, second, nullptr, nullptr, "x", nullptr, nullptr), 0);
    close(fd);
    // The new container is fingerprinted before it has a name.
    int unnamed = open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(unnamed, 0);
    ASSERT_EQ(write(unnamed, "data", 4), 4);
    EXPECT_EQ(fingerprint(unnamed, second, nullptr, nullptr, "x", nullptr, nullptr), 0);
    close(unnamed);
}

}  // namespace
