// Tests of what the copies refuse and how they fail: cancellation, outputs
// that exist, busy or changing sources, journal markers, over-long passwords
// and a terminating signal mid-copy.
#include "copy_fixture.h"
#include "formats/container_internal.h"  // the refusals need handle states no open produces
#include "testsupport/kdf_cost.h"
#include "xqm/publish.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

using namespace copytest;

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

using CopySafetyTest = OwnSourceFixture;

struct Canceller {
    volatile int flag = 0;
    std::string phase;  // raise the flag at the first report of this phase past 0
    std::string touch;  // or change this file's times at the first report
    bool done = false;
};

// A report with done at 0 is skipped, so the copy has begun its work when the callback acts, and
// c->done then makes later calls return at once. The phase is compared by its text, not by its
// pointer.
void cancel_progress(const char *phase, uint64_t done, uint64_t, void *user) {
    auto *c = static_cast<Canceller *>(user);
    if (c->done || done == 0) {
        return;
    }
    if (!c->phase.empty() && c->phase == phase) {
        c->flag = 1;
        c->done = true;
    }
    if (!c->touch.empty()) {
        // The access time becomes the present and the modification time a fixed 12345 seconds
        // after the epoch. The fixed old value differs from that of a file just made, even where
        // two present times could fall into one clock tick.
        const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
        utimensat(AT_FDCWD, c->touch.c_str(), times, 0);
        c->done = true;
    }
}

TEST_F(CopySafetyTest, CancellationInEachPhaseLeavesNothing) {
    for (const char *phase : {XQM_PHASE_REENCODING, XQM_PHASE_VERIFYING}) {
        Handle h;
        ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
        // A fresh flag for each phase: one left at 1 would cancel the next copy before its phase
        // is reached.
        Canceller c;
        c.phase = phase;
        xqm_container_set_cancellation(h.get(), &c.flag);
        EXPECT_EQ(
            xqm_rekey_new(h.get(), kNewPassword, dir.file("out.xqm").c_str(), cancel_progress, &c),
            -XQM_ECANCELED)
            << phase;
        EXPECT_TRUE(c.done);
        expect_only_source();
    }
}

void cancel_export(uint64_t done, uint64_t, void *user) {
    if (done >= 256) {
        static_cast<Canceller *>(user)->flag = 1;
    }
}

void cancel_verify(uint64_t done, uint64_t, void *user) {
    if (done > 0) {
        static_cast<Canceller *>(user)->flag = 1;
    }
}

TEST_F(CopySafetyTest, CancelledExportAndVerificationLeaveNothing) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    Canceller c;
    xqm_container_set_cancellation(h.get(), &c.flag);
    EXPECT_EQ(xqm_export_new(h.get(), dir.file("out.img").c_str(), cancel_export, &c),
              -XQM_ECANCELED);
    expect_only_source();
    // The flag stays at 1 after the export, so it must be lowered, or the verification could stop
    // before cancel_verify raised it. The handle itself survives a cancellation and is used again.
    c.flag = 0;
    EXPECT_EQ(xqm_verify_full(h.get(), cancel_verify, &c), -XQM_ECANCELED);
    c.flag = 1;
    EXPECT_EQ(xqm_export_new(h.get(), dir.file("out.img").c_str(), nullptr, nullptr),
              -XQM_ECANCELED);
    expect_only_source();
}

TEST_F(CopySafetyTest, AnExistingOutputIsNeverReplaced) {
    const std::string taken = dir.file("taken.xqm");
    write_file(taken, {9, 9, 9});
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, taken.c_str(), nullptr, nullptr), -XQM_EEXIST);
    EXPECT_EQ(xqm_convert_new(h.get(), kNewPassword, 9, taken.c_str(), 0, 0, nullptr, nullptr),
              -XQM_EEXIST);
    EXPECT_EQ(read_file(taken), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(entries(dir.path()).size(), 2u);
    // The source itself is not an output either.
    EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, source.c_str(), nullptr, nullptr), -XQM_EINVAL);
}

// The handles live in separate scopes so that one is closed before the next opens the source. A
// single check of the directory at the end covers all the refusals.
TEST_F(CopySafetyTest, SourcesThatAreRefused) {
    {
        Handle writable;
        ASSERT_EQ(open_unlocked(writable, source, kPassword, nullptr, 2), 0);
        ASSERT_FALSE(xqm_container_read_only(writable.get()));
        EXPECT_EQ(xqm_rekey_new(writable.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr,
                                nullptr),
                  -XQM_EINVAL);
    }
    {
        Handle locked;
        ASSERT_EQ(xqm_open_mode(source.c_str(), 1, &locked.h), 0);
        EXPECT_EQ(
            xqm_rekey_new(locked.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr),
            -XQM_EINVAL);
        EXPECT_EQ(xqm_export_new(locked.get(), dir.file("o.img").c_str(), nullptr, nullptr),
                  -XQM_EACCES);
    }
    {
        Handle h;
        ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
        // The fields are set by hand and put back before the next one is changed, so each refusal
        // has one cause. Once the last is restored, the empty password and the empty output path
        // are tried on a handle that is otherwise accepted.
        h->unverified_unlock = true;
        EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr),
                  -XQM_EINVAL);
        h->unverified_unlock = false;
        h->sector0_valid = false;
        EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr),
                  -XQM_EINVAL);
        EXPECT_EQ(xqm_verify_full(h.get(), nullptr, nullptr), -XQM_EINVAL);
        h->sector0_valid = true;
        h->sector0_unconfirmed = true;
        EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr),
                  -XQM_EINVAL);
        EXPECT_EQ(xqm_verify_full(h.get(), nullptr, nullptr), -XQM_EINVAL);
        h->sector0_unconfirmed = false;
        EXPECT_EQ(xqm_rekey_new(h.get(), "", dir.file("o.xqm").c_str(), nullptr, nullptr),
                  -XQM_EINVAL);
        EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, "", nullptr, nullptr), -XQM_EINVAL);
    }
    expect_only_source();
}

TEST_F(CopySafetyTest, PasswordLongerThanTheCipherAllows) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    // The limit lies between these two: 4097 characters fail with -XQM_E2BIG and 4096 are
    // accepted. The failing call goes first because the other leaves o.xqm in the directory.
    const std::string longest(4096, 'p');
    const std::string too_long(4097, 'p');
    EXPECT_EQ(xqm_rekey_new(h.get(), too_long.c_str(), dir.file("o.xqm").c_str(), nullptr, nullptr),
              -XQM_E2BIG);
    expect_only_source();
    EXPECT_EQ(xqm_rekey_compressed(h.get(), longest.c_str(), dir.file("o.xqm").c_str(), 4096, 0,
                                   nullptr, nullptr),
              0);
}

TEST_F(CopySafetyTest, ASharedLockElsewhereMakesTheSourceBusy) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    // A second open file description holds a shared lock, as another reader would.
    const int other = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, so this second open counts as another
    // reader even in the same process. It can join the handle's shared lock, and LOCK_NB makes the
    // test fail instead of hanging if it cannot.
    ASSERT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr),
              -XQM_EBUSY);
    close(other);
    // The handle was disabled: its keys are gone and its descriptor closed.
    EXPECT_EQ(xqm_container_descriptor(h.get()), -1);
    EXPECT_FALSE(xqm_container_unlocked(h.get()));
    // The other lock went with the close above, so this failure comes from the disabled handle and
    // not from a busy source.
    EXPECT_NE(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr), 0);
    expect_only_source();
}

TEST_F(CopySafetyTest, TouchingTheSourceDuringACopyFailsIt) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    Canceller c;
    // With phase empty, cancel_progress acts on the first report past 0, whatever its phase. It
    // changes times and no content, and that alone makes the copy fail with -XQM_ESTALE.
    c.touch = source;
    EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), cancel_progress, &c),
              -XQM_ESTALE);
    EXPECT_TRUE(c.done);
    expect_only_source();
}

TEST_F(CopySafetyTest, AJournalMarkerBesideTheSourceOrOutputStopsTheCopy) {
    Handle h;
    ASSERT_EQ(open_unlocked(h, source, kPassword), 0);
    for (const std::string &marker : {source + ".quorlin-journal", dir.file("o.xqm") + ".idx"}) {
        // An empty file is enough, since its presence counts and not its content. It is removed at
        // the end of the round so that the second marker is tested alone.
        write_file(marker, {});
        EXPECT_EQ(xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), nullptr, nullptr),
                  -XQM_ESTALE)
            << marker;
        EXPECT_FALSE(exists(dir.file("o.xqm")));
        unlink(marker.c_str());
    }
}

// A signal that ends the process mid-copy leaves nothing: an unnamed output
// vanishes with the process, even on SIGKILL; the named fallback is removed by
// the publish layer's signal clean-up (with no cancellation flag of the
// caller's) on a terminating signal it can catch.
TEST_F(CopySafetyTest, ASignalMidCopyLeavesNothing) {
    struct Case {
        bool unnamed;
        int signal;
        size_t entries_while_copying;  // the source, and a named temporary
    };
    for (const Case &c :
         {Case{true, SIGTERM, 1}, Case{true, SIGKILL, 1}, Case{false, SIGTERM, 2}}) {
        SCOPED_TRACE(std::string(c.unnamed ? "unnamed " : "named ") + strsignal(c.signal));
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipe_fds[0]);
            xqm_output_set_unnamed(c.unnamed);
            Handle h;
            if (open_unlocked(h, source, kPassword) != 0) {
                // _exit skips the destructors and the test framework's own exit work, which would
                // otherwise run in the child as well and could delete the directory the parent
                // still checks.
                _exit(3);
            }
            // The lambda must convert to a plain function pointer and so cannot capture; a static
            // variable is reachable without that.
            static int report = -1;
            report = pipe_fds[1];
            auto progress = [](const char *, uint64_t done, uint64_t, void *) {
                // The first report past 0 sends one byte and then parks the child in pause, which
                // holds the copy half done until the signal arrives.
                if (done > 0 && report >= 0) {
                    const char byte = 'x';
                    (void)!write(report, &byte, 1);
                    report = -1;
                    for (;;) {
                        pause();
                    }
                }
            };
            xqm_rekey_new(h.get(), kNewPassword, dir.file("o.xqm").c_str(), progress, nullptr);
            _exit(4);
        }
        // The parent has to drop its write end: if the child exits early, the read then returns 0
        // and the assertion fails instead of waiting for ever.
        close(pipe_fds[1]);
        char byte = 0;
        ASSERT_EQ(read(pipe_fds[0], &byte, 1), 1);
        close(pipe_fds[0]);
        EXPECT_EQ(entries(dir.path()).size(), c.entries_while_copying);
        ASSERT_EQ(kill(child, c.signal), 0);
        int status = 0;
        // Waiting first means that the child and its clean-up are finished before the directory is
        // checked. The status must show death by the very signal sent, so a clean-up that ended in
        // a normal exit would fail too.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        expect_only_source();
    }
}

}  // namespace
