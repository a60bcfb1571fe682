// The activity-status server answers the records the mount service relies on
// for idle unmounting and failure detection, through the real socket client.
#include "fsruntime/activity_server.h"

#include "platform/errors.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ActivityServer : public testing::Test {
  protected:
    void SetUp() override {
        socket_ = dir_.file("activity.sock");
        ASSERT_EQ(xqm_activity_start(socket_.c_str()), 0);
    }
    void TearDown() override {
        if (running_) {
            xqm_activity_stop(socket_.c_str());
        }
        xqm_activity_error(0);
        xqm_activity_reading(0, 0);
    }

    xqm_activity_status fetch() {
        xqm_activity_status record{};
        EXPECT_EQ(xqm_activity_get(socket_.c_str(), &record), 0);
        return record;
    }

    testsupport::TempDir dir_;
    std::string socket_;
    bool running_ = true;
};

TEST_F(ActivityServer, AFreshServerReportsItselfJustUsedAndIdle) {
    xqm_activity_status record = fetch();
    EXPECT_EQ(record.pid, getpid());
    EXPECT_EQ(record.start, xqm_process_start(getpid()));
    EXPECT_NE(record.start, 0u);
    EXPECT_NEAR(record.last_read, xqm_continuous_seconds(), 2.0);
    EXPECT_EQ(record.reading, 0);
    EXPECT_EQ(record.write_error, 0);

    struct stat st;
    ASSERT_EQ(stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ActivityServer, ReadsInFlightAndStampsAreReported) {
    xqm_activity_reading(1, 0);
    EXPECT_EQ(fetch().reading, 1);

    usleep(300000);
    double before = xqm_continuous_seconds();
    xqm_activity_reading(0, 1);
    xqm_activity_status record = fetch();
    EXPECT_EQ(record.reading, 0);
    EXPECT_GE(record.last_read, before - 0.001);

    // A read that found nothing leaves the stamp alone.
    usleep(300000);
    xqm_activity_reading(1, 0);
    xqm_activity_reading(0, 0);
    EXPECT_DOUBLE_EQ(fetch().last_read, record.last_read);
}

TEST_F(ActivityServer, AStickyErrorIsReportedOnEveryLaterConnection) {
    xqm_activity_error(5);
    xqm_activity_reading(1, 0);
    xqm_activity_reading(0, 1);  // reads still succeed
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fetch().write_error, 5);
    }
}

// A failure recorded only when none is (a lost worker) keeps the cause
// recorded before it (damaged data).
TEST_F(ActivityServer, ALaterFailureKeepsTheFirstCause) {
    bv_activity_fail(XQM_EIO);
    EXPECT_EQ(fetch().write_error, XQM_EIO);
    xqm_activity_error(0);
    xqm_activity_error(XQM_EILSEQ);
    bv_activity_fail(XQM_EIO);
    EXPECT_EQ(fetch().write_error, XQM_EILSEQ);
}

TEST_F(ActivityServer, AnotherUserGetsNoRecord) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // The other user may reach the socket; the server's peer check must refuse it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        xqm_activity_status record{};
        _exit(xqm_activity_get(socket_.c_str(), &record) == 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a record reached another user";
    EXPECT_EQ(fetch().pid, getpid());  // the server goes on
}

TEST_F(ActivityServer, StoppingRemovesTheSocket) {
    ASSERT_EQ(xqm_activity_stop(socket_.c_str()), 0);
    running_ = false;
    struct stat st;
    EXPECT_NE(lstat(socket_.c_str(), &st), 0);
    xqm_activity_status record{};
    EXPECT_NE(xqm_activity_get(socket_.c_str(), &record), 0);
    // It can start again on the same name.
    ASSERT_EQ(xqm_activity_start(socket_.c_str()), 0);
    running_ = true;
    EXPECT_EQ(fetch().pid, getpid());
}

// A guest's process listens before it forks to detach and answers from the
// process that serves: the socket is there at once, the record comes from
// the child, and answering needs a socket that listens.
TEST_F(ActivityServer, ASocketListeningBeforeAForkIsAnsweredByTheChild) {
    ASSERT_EQ(xqm_activity_stop(socket_.c_str()), 0);
    running_ = false;
    EXPECT_EQ(bv_activity_answer(), -1);
    ASSERT_EQ(bv_activity_listen(socket_.c_str()), 0);
    running_ = true;
    struct stat st;
    EXPECT_EQ(lstat(socket_.c_str(), &st), 0);
    xqm_activity_status record{};
    EXPECT_NE(xqm_activity_get(socket_.c_str(), &record), 0) << "answered before the fork";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (bv_activity_answer() == 0) {
            pause();
        }
        _exit(1);
    }
    EXPECT_EQ(fetch().pid, child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(ActivityServer, AnExistingFileAtTheNameFailsTheStart) {
    std::string other = dir_.file("taken.sock");
    FILE *f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(xqm_activity_start(other.c_str()), -1);
}

}  // namespace
