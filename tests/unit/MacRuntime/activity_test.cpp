// The activity-status client against small real servers: a good record,
// frames of the wrong length, a silent server, one that closes without a
// frame, no server; and the continuous clock.
#include "runtime/activity.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "runtime/runtime.h"
#include "testsupport/temp_dir.h"

namespace {

// What a server does with its one connection.
enum class Answer {
    payload,  // sends the payload as one frame
    silent,   // holds the connection open for a second without sending
    closes,   // closes it without sending anything
};

// Answers one connection as it is told.
class OneShotServer {
  public:
    OneShotServer(const std::string &name, std::vector<uint8_t> payload,
                  Answer answer = Answer::payload)
        : name_(name) {
        listener_ = xqm_socket_listen(name.c_str());
        thread_ = std::thread([this, payload, answer] {
            pollfd pfd{listener_, POLLIN, 0};
            if (poll(&pfd, 1, 5000) != 1) {
                return;
            }
            const int fd = xqm_socket_accept(listener_);
            if (fd < 0) {
                return;
            }
            if (answer == Answer::silent) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            } else if (answer == Answer::payload) {
                xqm_socket_send(fd, payload.data(), static_cast<uint32_t>(payload.size()));
            }
            close(fd);
        });
    }
    ~OneShotServer() {
        thread_.join();
        close(listener_);
        xqm_socket_remove(name_.c_str());
    }
    bool listening() const { return listener_ >= 0; }

  private:
    std::string name_;
    int listener_ = -1;
    std::thread thread_;
};

std::vector<uint8_t> recordBytes(const xqm_activity_status &status, size_t size) {
    std::vector<uint8_t> bytes(size, 0xee);
    memcpy(bytes.data(), &status, std::min(size, sizeof status));
    return bytes;
}

TEST(ActivityClient, ReadsOneRecordUnchanged) {
    testsupport::TempDir dir;
    const std::string name = dir.file("activity.sock");
    xqm_activity_status sent{};
    sent.pid = 4242;
    sent.start = 123456789;
    sent.last_read = 1234.5;
    sent.reading = 1;
    sent.write_error = 0;
    OneShotServer server(name, recordBytes(sent, 32));
    ASSERT_TRUE(server.listening());
    xqm_activity_status got{};
    ASSERT_EQ(xqm_activity_get(name.c_str(), &got), 0);
    EXPECT_EQ(got.pid, 4242);
    EXPECT_EQ(got.start, 123456789u);
    EXPECT_EQ(got.last_read, 1234.5);
    EXPECT_EQ(got.reading, 1);
    EXPECT_EQ(got.write_error, 0);
}

TEST(ActivityClient, WrongLengthsLeaveTheRecordUntouched) {
    for (size_t size : {size_t{31}, size_t{33}, size_t{1}}) {
        testsupport::TempDir dir;
        const std::string name = dir.file("activity.sock");
        xqm_activity_status sent{};
        sent.pid = 1;
        OneShotServer server(name, recordBytes(sent, size));
        xqm_activity_status got{};
        got.pid = 77;
        got.write_error = 5;
        errno = 0;
        EXPECT_EQ(xqm_activity_get(name.c_str(), &got), -1) << size;
        EXPECT_EQ(errno, EBADMSG) << size;
        EXPECT_EQ(got.pid, 77);
        EXPECT_EQ(got.write_error, 5);
    }
}

TEST(ActivityClient, SilentServerTimesOutQuickly) {
    testsupport::TempDir dir;
    const std::string name = dir.file("activity.sock");
    OneShotServer server(name, {}, Answer::silent);
    xqm_activity_status got{};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(xqm_activity_get(name.c_str(), &got), -1);
    EXPECT_EQ(errno, EAGAIN);
    const auto waited = std::chrono::steady_clock::now() - before;
    // The time-out is 250 ms; the upper bound tells it from the connection's
    // 240 s ones with room for a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(ActivityClient, NoServer) {
    testsupport::TempDir dir;
    xqm_activity_status got{};
    errno = 0;
    EXPECT_EQ(xqm_activity_get(dir.file("absent.sock").c_str(), &got), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A reader tells a server that has gone from one that did not answer: the
// errno says which.
TEST(ActivityClient, ASocketNobodyListensOnOrAConnectionClosedWithoutAFrame) {
    testsupport::TempDir dir;
    const std::string abandoned = dir.file("abandoned.sock");
    const int listener = xqm_socket_listen(abandoned.c_str());
    ASSERT_GE(listener, 0);
    close(listener);  // the socket stays, as a killed server leaves it
    xqm_activity_status got{};
    errno = 0;
    EXPECT_EQ(xqm_activity_get(abandoned.c_str(), &got), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    const std::string closing = dir.file("closing.sock");
    OneShotServer server(closing, {}, Answer::closes);
    ASSERT_TRUE(server.listening());
    errno = 0;
    EXPECT_EQ(xqm_activity_get(closing.c_str(), &got), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(ContinuousClock, NeverDecreasesAndMatchesTicks) {
    double last = xqm_continuous_seconds();
    EXPECT_GT(last, 0);
    for (int i = 0; i < 1000; ++i) {
        const double now = xqm_continuous_seconds();
        ASSERT_GE(now, last);
        last = now;
    }
    const uint64_t ticks = bv_continuous_ticks();
    const double seconds = xqm_continuous_seconds_from_ticks(ticks);
    EXPECT_DOUBLE_EQ(seconds, static_cast<double>(ticks) / 1e9);
    const double a = xqm_continuous_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double b = xqm_continuous_seconds();
    EXPECT_GE(b - a, 0.045);
    EXPECT_LT(b - a, 5.0);
}

}  // namespace
