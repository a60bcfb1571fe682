// The platform pieces a FUSE mount stands on: canonical forms of names, the
// mount point rule and its source name, what a server's I/O counts tell, and
// the watch on a process's exit.
#include "platform/errors.h"
#include "platform/fuse_mount_point.h"
#include "platform/process_watch.h"
#include "platform/text_normalization.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TextNormalization, CanonicalFormsAndIllFormedBytes) {
    const std::string composed = "caf\xc3\xa9";
    const std::string decomposed = "cafe\xcc\x81";
    struct Case {
        const char *name;
        std::string input;
        bv_normal_form form;
        int result;
        std::string expected;
    };
    const Case cases[] = {
        {"compose", decomposed, BV_NFC, 0, composed},
        {"decompose", composed, BV_NFD, 0, decomposed},
        {"composed stays", composed, BV_NFC, 0, composed},
        {"ascii stays", "plain.txt", BV_NFD, 0, "plain.txt"},
        {"empty", "", BV_NFC, 0, ""},
        // Hangul syllables decompose algorithmically (Unicode UAX #15).
        {"hangul", "\xea\xb0\x80", BV_NFD, 0, "\xe1\x84\x80\xe1\x85\xa1"},
        {"lone continuation byte", "a\x80", BV_NFC, -XQM_EILSEQ, ""},
        {"overlong slash", "\xc0\xaf", BV_NFD, -XQM_EILSEQ, ""},
        {"cut sequence", "caf\xc3", BV_NFC, -XQM_EILSEQ, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        EXPECT_EQ(bv_text_normalize(c.input, c.form, &out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(FuseMountPoint, CreatedPrivateAndOnlyWhereNothingIs) {
    testsupport::TempDir dir;
    const std::string point = dir.file("point");
    mode_t previous = umask(0077);
    EXPECT_EQ(bv_mount_point_create(point.c_str()), 0);
    umask(previous);
    struct stat status {};
    ASSERT_EQ(lstat(point.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(bv_mount_point_create(point.c_str()), -XQM_EEXIST);
    EXPECT_EQ(bv_mount_point_remove(point.c_str()), 0);
    EXPECT_EQ(bv_mount_point_remove(point.c_str()), -XQM_ENOENT);

    const std::string dangling = dir.file("dangling");
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_EQ(bv_mount_point_create(dangling.c_str()), -XQM_EEXIST);
    EXPECT_NE(access(dir.file("nowhere").c_str(), F_OK), 0);
}

TEST(FuseMountPoint, SourceNameFollowsTheLastComponent) {
    EXPECT_EQ(bv_fuse_source_name("/run/user/1000/Brimvale/0F3C2A52-6B4A-4A7E-9C7E-1D2E3F405162"),
              "brimvale:0F3C2A52-6B4A-4A7E-9C7E-1D2E3F405162");
    EXPECT_EQ(bv_fuse_source_name("/tmp/mnt/"), "brimvale:mnt");
    EXPECT_EQ(bv_fuse_source_name("relative"), "brimvale:relative");
}

// Between two looks at a FUSE server's I/O counts, only free-space questions
// and their answers (a bare 40-byte request header in, a 96-byte answer out)
// pass; any other request, a read of the server's storage or counts of
// another process do not.
TEST(FuseMountPoint, FreeSpaceQuestionsAloneAreToldApart) {
    const bv_process_io before{1000, 2000, 10, 10};
    const auto after = [&](uint64_t read_bytes, uint64_t written_bytes, uint64_t reads,
                           uint64_t writes) {
        return bv_process_io{before.read_bytes + read_bytes, before.written_bytes + written_bytes,
                             before.reads + reads, before.writes + writes};
    };
    struct Case {
        const char *name;
        bv_process_io now;
        bool only;
    };
    const Case cases[] = {
        {"nothing", before, true},
        {"one question and its answer", after(40, 96, 1, 1), true},
        {"five of them", after(200, 480, 5, 5), true},
        {"a question whose answer is still to come", after(40, 0, 1, 0), true},
        {"an attribute request (56 bytes) and its answer", after(56, 120, 1, 1), false},
        {"a question and a lookup", after(40 + 48, 96 + 144, 2, 2), false},
        {"a question and a read of the storage", after(40 + 4096, 96, 2, 1), false},
        {"a request that takes no answer (a forget)", after(48, 0, 1, 0), false},
        {"counts of another process", bv_process_io{10, 20, 1, 1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bv_fuse_only_free_space_asked(before, c.now), c.only);
    }
}

TEST(ProcessWatch, BecomesReadyWhenTheProcessExits) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    int watch = bv_process_watch_open(child);
    ASSERT_GE(watch, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(bv_process_watch_wait(watch), 0);
    close(watch);
    waitpid(child, nullptr, 0);
    // A reaped pid has nothing left to watch.
    EXPECT_EQ(bv_process_watch_open(child), -XQM_ESRCH);
}

TEST(ProcessWatch, SignalsTheWatchedProcessUntilItHasEnded) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    int watch = bv_process_watch_open(child);
    ASSERT_GE(watch, 0);
    EXPECT_EQ(bv_process_watch_signal(watch, SIGTERM), 0);
    EXPECT_EQ(bv_process_watch_wait(watch), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The watch names the ended process, never a later one with its pid.
    EXPECT_EQ(bv_process_watch_signal(watch, SIGTERM), -XQM_ESRCH);
    close(watch);
}

}  // namespace
