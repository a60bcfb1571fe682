// Tests of the SMB transport against a real smbd on 127.0.0.1: transfers
// through the block I/O table, refusals of weak servers and wrong accounts,
// time-outs of a stopped server, cancellation and sticky failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "xqm/smb.h"

namespace {

using testsupport::SmbServer;
using testsupport::SmbServerOptions;

// The SMB client is driven through its public calls in their required order: connect to a target,
// open one file, fetch the I/O table, transfer, close. The target checks need no server, the
// SmbTransport tests share one static server and use different file names to stay apart, and the
// weak-server cases start a server of their own. Results are 0 or a negative code, and a failed
// transfer stays with its session until close returns it. A test that pauses the shared server has
// to resume it, or the tests after it would hang.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Without the i >> 12 term the bytes would repeat every 256 and a block taken from the
        // wrong 4096-byte offset would look right. With seed 7, byte 0 is 7 and byte 4096 is 7 ^ 1
        // = 6.
        bytes[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 12));
    }
    return bytes;
}

// Owns the strings and the cancel flag that get() hands out as plain pointers. A Target therefore
// has to outlive the sessions made from it; the tests declare it before the Session, so it is
// destroyed after it.
struct Target {
    std::string server;
    std::string share = SmbServer::share();
    std::string user = SmbServer::user();
    std::string password = SmbServer::password();
    int64_t timeout_ms = 15000;
    volatile sig_atomic_t cancel = 0;

    explicit Target(std::string address) : server(std::move(address)) {}
    // Call this after the last change to a field, since assigning to a string may move its buffer
    // and leave the earlier pointers dangling.
    bv_smb_target get() const {
        return bv_smb_target{server.c_str(), share.c_str(), user.c_str(), password.c_str(),
                             nullptr,        timeout_ms,    &cancel,      0};
    }
};

// The result of the close is dropped here. Tests that check it call release() and close the
// session by hand.
struct SessionCloser {
    void operator()(bv_smb *session) const { bv_smb_close(session); }
};
using Session = std::unique_ptr<bv_smb, SessionCloser>;

Session connect_ok(const Target &target) {
    bv_smb *session = nullptr;
    bv_smb_failure failure{};
    const bv_smb_target t = target.get();
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty Session comes back; callers check for that before using it.
    EXPECT_EQ(bv_smb_connect(&t, &session, &failure), 0)
        << (failure.stage != nullptr ? failure.stage : "-");
    return Session(session);
}

class SmbTransport : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without a usable server the pointer stays null and SetUp skips the tests.
        if (SmbServer::unavailable_reason().empty()) {
            server_ = new SmbServer();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_ == nullptr) {
            GTEST_SKIP() << SmbServer::unavailable_reason();
        }
    }
    static SmbServer *server_;
};
SmbServer *SmbTransport::server_ = nullptr;

TEST(SmbTargetChecks, RefusedBeforeAnyTraffic) {
    struct Case {
        const char *name;
        const char *server;
        const char *share;
        const char *user;
        // A std::string and not a pointer, because some rows build their password on the spot and
        // a pointer into that temporary would dangle.
        std::string password;
        const char *domain;
        int64_t timeout_ms;
        // Relative, and turned into an absolute time just before the row runs, so slow earlier
        // rows cannot age it. With -1 the deadline lies one millisecond in the past.
        int64_t deadline_from_now;  // 0: none
        int result;
    };
    const std::string long_name(256, 'x');
    // Several rows sit just outside a bound: port 65536 is one more than 16 bits can hold. A
    // deadline already past has its own code, -60, apart from the -22 of a bad argument, and the
    // last row puts the deadline at 5000 ms, later than its 1000 ms time-out.
    const Case cases[] = {
        {"name instead of address", "localhost", "share", "u", "p", nullptr, 1000, 0, -22},
        {"port 0", "127.0.0.1:0", "share", "u", "p", nullptr, 1000, 0, -22},
        {"port 65536", "127.0.0.1:65536", "share", "u", "p", nullptr, 1000, 0, -22},
        {"empty port", "127.0.0.1:", "share", "u", "p", nullptr, 1000, 0, -22},
        {"three parts", "127.0.1", "share", "u", "p", nullptr, 1000, 0, -22},
        {"share with slash", "127.0.0.1", "a/b", "u", "p", nullptr, 1000, 0, -22},
        {"share with backslash", "127.0.0.1", "a\\b", "u", "p", nullptr, 1000, 0, -22},
        {"share with colon", "127.0.0.1", "a:b", "u", "p", nullptr, 1000, 0, -22},
        {"empty share", "127.0.0.1", "", "u", "p", nullptr, 1000, 0, -22},
        {"share too long", "127.0.0.1", long_name.c_str(), "u", "p", nullptr, 1000, 0, -22},
        {"empty user", "127.0.0.1", "share", "", "p", nullptr, 1000, 0, -22},
        {"user too long", "127.0.0.1", "share", long_name.c_str(), "p", nullptr, 1000, 0, -22},
        {"empty password", "127.0.0.1", "share", "u", "", nullptr, 1000, 0, -22},
        {"password too long", "127.0.0.1", "share", "u", std::string(8193, 'p'), nullptr, 1000, 0,
         -22},
        // Valid for the protocol, but beyond what libsmbclient can present.
        {"password beyond the library", "127.0.0.1", "share", "u", std::string(256, 'p'), nullptr,
         1000, 0, -22},
        {"domain too long", "127.0.0.1", "share", "u", "p", long_name.c_str(), 1000, 0, -22},
        {"time-out 0", "127.0.0.1", "share", "u", "p", nullptr, 0, 0, -22},
        {"time-out too long", "127.0.0.1", "share", "u", "p", nullptr, 120001, 0, -22},
        {"deadline passed", "127.0.0.1", "share", "u", "p", nullptr, 1000, -1, -60},
        {"deadline too far", "127.0.0.1", "share", "u", "p", nullptr, 1000, 5000, -22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bv_smb_target target{
            c.server, c.share,
            c.user,   c.password.c_str(),
            c.domain, c.timeout_ms,
            nullptr,  c.deadline_from_now != 0 ? now_ms() + c.deadline_from_now : 0};
        // A non-null dummy, so that null afterwards proves the call cleared it.
        bv_smb *session = reinterpret_cast<bv_smb *>(1);
        EXPECT_EQ(bv_smb_connect(&target, &session, nullptr), c.result);
        EXPECT_EQ(session, nullptr);
    }
    EXPECT_EQ(bv_smb_connect(nullptr, nullptr, nullptr), -22);
}

TEST(SmbTargetChecks, NoSessionCalls) {
    // A null session counts as one with no failure: closing it succeeds and the queries return
    // zero or null.
    EXPECT_EQ(bv_smb_close(nullptr), 0);
    EXPECT_EQ(bv_smb_error(nullptr), 0);
    EXPECT_EQ(bv_smb_status(nullptr), 0u);
    EXPECT_EQ(bv_smb_io(nullptr), nullptr);
    bv_smb_failure failure{"x", 1, 1};
    // The record is cleared even without a session, so a caller never reads stale values from it.
    EXPECT_EQ(bv_smb_io_error(nullptr, &failure), 0);
    EXPECT_EQ(failure.stage, nullptr);
    EXPECT_EQ(failure.nt_status, 0u);
    EXPECT_EQ(bv_smb_open(nullptr, "a", 0), -22);
}

TEST(SmbTargetChecks, RefusedConnectionKeepsStage) {
    // A port that nothing listens on: no other address is ever contacted.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed port lets the kernel pick a free one. The socket is bound but never listens, so
    // connections are refused, and keeping it open stops another process from taking the port
    // during the test.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Reads back the port the kernel chose; it is in network byte order, hence ntohs below.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size), 0);
    Target target("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const bv_smb_target t = target.get();
    bv_smb *session = nullptr;
    bv_smb_failure failure{};
    EXPECT_EQ(bv_smb_connect(&t, &session, &failure), -XQM_ECONNREFUSED);
    ::close(fd);
    EXPECT_EQ(session, nullptr);
    ASSERT_NE(failure.stage, nullptr);
    EXPECT_STREQ(failure.stage, "connect");
}

TEST_F(SmbTransport, ReadWriteSizeFlushThroughTheTable) {
    // 3145851 bytes: several transfers long and not a multiple of any block size, so the last
    // piece is an odd one.
    const std::vector<uint8_t> original = pattern(3 * 1024 * 1024 + 123, 7);
    server_->write_file("rw.bin", original);
    Target target(server_->address());
    Session session = connect_ok(target);
    ASSERT_TRUE(session);
    ASSERT_EQ(bv_smb_open(session.get(), "rw.bin", BV_SMB_MODE_WRITE), 0);
    const xqm_block_io *io = bv_smb_io(session.get());
    ASSERT_NE(io, nullptr);
    ASSERT_EQ(xqm_block_io_check(io), 0);

    uint64_t size = 0;
    ASSERT_EQ(io->size(io->context, &size), 0);
    EXPECT_EQ(size, original.size());

    // A read across several pieces.
    std::vector<uint8_t> back(original.size());
    ASSERT_EQ(io->read(io->context, back.data(), back.size(), 0), 0);
    EXPECT_EQ(back, original);

    // A write inside, and one that extends the file.
    const std::vector<uint8_t> middle = pattern(70000, 99);
    // Covers offsets 4096 to 74095, wholly inside the file.
    ASSERT_EQ(io->write(io->context, middle.data(), middle.size(), 4096), 0);
    const std::vector<uint8_t> tail = pattern(1500000, 42);
    // Starts 100 bytes after the old end, so the write also leaves a gap that must read as zeros.
    // The new size is 3145851 + 100 + 1500000 = 4645951.
    ASSERT_EQ(io->write(io->context, tail.data(), tail.size(), original.size() + 100), 0);
    ASSERT_EQ(io->size(io->context, &size), 0);
    EXPECT_EQ(size, original.size() + 100 + tail.size());
    ASSERT_EQ(io->flush(io->context), 0);

    std::vector<uint8_t> part(middle.size());
    ASSERT_EQ(io->read(io->context, part.data(), part.size(), 4096), 0);
    EXPECT_EQ(part, middle);
    EXPECT_EQ(io->health(io->context), 0);
    EXPECT_EQ(bv_smb_error(session.get()), 0);

    // Zero-length transfers only report health.
    EXPECT_EQ(io->read(io->context, nullptr, 0, 0), 0);
    EXPECT_EQ(io->write(io->context, nullptr, 0, 0), 0);

    // The session is encrypted, whatever libsmbclient would have accepted.
    const std::string status = server_->status();
    EXPECT_NE(status.find("SMB3_"), std::string::npos) << status;
    EXPECT_NE(status.find("AES-"), std::string::npos) << status;

    // release() keeps the smart pointer from closing a second time and lets the result be checked.
    // The close comes before the file is compared on the server.
    EXPECT_EQ(bv_smb_close(session.release()), 0);

    std::vector<uint8_t> expected = original;
    std::copy(middle.begin(), middle.end(), expected.begin() + 4096);
    // Resizing first fills the 100-byte gap with zeros and makes room for the tail copied next.
    expected.resize(original.size() + 100 + tail.size(), 0);
    std::copy(tail.begin(), tail.end(), expected.begin() + original.size() + 100);
    EXPECT_EQ(server_->read_file("rw.bin"), expected);
}

TEST_F(SmbTransport, ReadBeyondTheEndIsAShortTransfer) {
    server_->write_file("short.bin", pattern(1000, 1));
    Target target(server_->address());
    Session session = connect_ok(target);
    ASSERT_TRUE(session);
    ASSERT_EQ(bv_smb_open(session.get(), "short.bin", BV_SMB_MODE_READ), 0);
    const xqm_block_io *io = bv_smb_io(session.get());
    std::vector<uint8_t> buffer(2000);
    // 2000 bytes are asked of a 1000-byte file. The call reports an error instead of a partial
    // count, and the session keeps that error.
    EXPECT_EQ(io->read(io->context, buffer.data(), buffer.size(), 0), -XQM_EIO);
    EXPECT_EQ(io->health(io->context), -XQM_EIO);
}

TEST_F(SmbTransport, ReadOnlyOpenRefusesWritesForGood) {
    server_->write_file("ro.bin", pattern(8192, 3));
    Target target(server_->address());
    Session session = connect_ok(target);
    ASSERT_TRUE(session);
    ASSERT_EQ(bv_smb_open(session.get(), "ro.bin", BV_SMB_MODE_READ), 0);
    const xqm_block_io *io = bv_smb_io(session.get());
    std::vector<uint8_t> buffer(512);
    ASSERT_EQ(io->read(io->context, buffer.data(), buffer.size(), 0), 0);
    // The earlier read succeeded, so this write is the first failure and the one that the session
    // keeps.
    EXPECT_EQ(io->write(io->context, buffer.data(), buffer.size(), 0), -XQM_EROFS);
    // Sticky: every later operation returns the same failure.
    EXPECT_EQ(io->read(io->context, buffer.data(), buffer.size(), 0), -XQM_EROFS);
    uint64_t size = 0;
    EXPECT_EQ(io->size(io->context, &size), -XQM_EROFS);
    EXPECT_EQ(io->flush(io->context), -XQM_EROFS);
    EXPECT_EQ(io->health(io->context), -XQM_EROFS);
    // Even a zero-length read, which returns 0 on a healthy session, now gives the stored failure.
    EXPECT_EQ(io->read(io->context, nullptr, 0, 0), -XQM_EROFS);
    bv_smb_failure failure{};
    EXPECT_EQ(bv_smb_io_error(session.get(), &failure), -XQM_EROFS);
    ASSERT_NE(failure.stage, nullptr);
    EXPECT_STREQ(failure.stage, "io");
    // Close returns the stored failure too, so a caller that checked nothing else still learns of
    // it.
    EXPECT_EQ(bv_smb_close(session.release()), -XQM_EROFS);
    EXPECT_EQ(server_->read_file("ro.bin"), pattern(8192, 3));
}

TEST_F(SmbTransport, RangeBeyondTheLimitIsRefusedAndSticky) {
    server_->write_file("range.bin", pattern(4096, 5));
    Target target(server_->address());
    Session session = connect_ok(target);
    ASSERT_TRUE(session);
    ASSERT_EQ(bv_smb_open(session.get(), "range.bin", BV_SMB_MODE_READ), 0);
    const xqm_block_io *io = bv_smb_io(session.get());
    uint8_t byte = 0;
    // Offset 2^63 - 1 plus one byte ends at 2^63, which a signed 64-bit offset cannot hold. The
    // range is refused as an invalid argument, not as the -XQM_EIO of a read past the end.
    EXPECT_EQ(io->read(io->context, &byte, 1, UINT64_C(0x7fffffffffffffff)), -XQM_EINVAL);
    EXPECT_EQ(io->health(io->context), -XQM_EINVAL);
}

TEST_F(SmbTransport, PathsAndModes) {
    server_->make_directory("dir");
    server_->write_file("dir/file.bin", pattern(100, 9));
    server_->make_directory("folder");
    struct Case {
        const char *path;
        unsigned mode;
        int result;
    };
    // Both slashes separate path parts. Empty parts, "." and "..", colons and control characters
    // are refused as arguments with -22, while a directory or a missing file fails at the server
    // with another code.
    const Case cases[] = {
        {"dir/file.bin", 0, 0},
        {"dir\\file.bin", 0, 0},
        {"/dir/file.bin", 0, -22},
        {"dir//file.bin", 0, -22},
        {"dir/", 0, -22},
        {"dir/./file.bin", 0, -22},
        {"dir/../dir/file.bin", 0, -22},
        {"..", 0, -22},
        {"dir/file.bin:stream", 0, -22},
        {"dir/file\t.bin", 0, -22},
        {"dir/file\x7f.bin", 0, -22},
        {"", 0, -22},
        {"dir/file.bin", 3, -22},
        {"folder", 0, -100},
        {"missing.bin", 0, -XQM_ENOENT},
    };
    // Argument checks leave the session usable, so one session serves them all.
    Target target(server_->address());
    Session shared = connect_ok(target);
    ASSERT_TRUE(shared);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The shared session never opens a file. If it did, later rows would get -22 for being
        // already open and the path check would no longer be tested.
        if (c.result == -22) {
            EXPECT_EQ(bv_smb_open(shared.get(), c.path, c.mode), -22);
            EXPECT_EQ(bv_smb_error(shared.get()), 0);
            continue;
        }
        // These rows reach the server and use up their session, either by holding a file open or
        // by ending it with a failure, so each gets a new one.
        Session session = connect_ok(target);
        ASSERT_TRUE(session);
        EXPECT_EQ(bv_smb_open(session.get(), c.path, c.mode), c.result);
        if (c.result != 0) {
            // Any other failure of an open ends the session.
            EXPECT_EQ(bv_smb_error(session.get()), c.result);
        } else {
            EXPECT_EQ(bv_smb_open(session.get(), c.path, c.mode), -22);  // already open
        }
    }
}

TEST_F(SmbTransport, FileHeldForWritingByAnotherClientIsBusy) {
    server_->write_file("held.bin", pattern(4096, 17));
    // The other client keeps the file open until this object is destroyed at the end of the test,
    // so all three modes meet it.
    testsupport::SmbFileHolder other(*server_, "held.bin");
    ASSERT_TRUE(other.holding());
    // Reading and recovery are refused as well as writing: a file that someone else may change is
    // not opened at all.
    for (unsigned mode : {BV_SMB_MODE_READ, BV_SMB_MODE_WRITE, BV_SMB_MODE_RECOVERY}) {
        SCOPED_TRACE(mode);
        Target target(server_->address());
        Session session = connect_ok(target);
        ASSERT_TRUE(session);
        const int result = bv_smb_open(session.get(), "held.bin", mode);
        EXPECT_EQ(result, -XQM_EBUSY);
        // The server's status can still be read from the session after the failed open.
        EXPECT_EQ(bv_smb_status(session.get()), 0xC0000043u);  // sharing violation
        const char *code = nullptr;
        char message[BV_NETWORK_MESSAGE_SIZE];
        // Follows the same result into the code shown to users, so a change in the mapping from
        // -XQM_EBUSY to "busy" is caught here.
        bv_network_failure(result, nullptr, BV_NETWORK_FLAVOUR_NETWORK, &code, message);
        EXPECT_STREQ(code, "busy");
    }
}

TEST_F(SmbTransport, WrongPasswordIsALogonFailure) {
    Target target(server_->address());
    target.password = "not-the-password";
    const bv_smb_target t = target.get();
    bv_smb *session = nullptr;
    bv_smb_failure failure{};
    EXPECT_EQ(bv_smb_connect(&t, &session, &failure), -XQM_EACCES);
    EXPECT_EQ(session, nullptr);
    ASSERT_NE(failure.stage, nullptr);
    EXPECT_STREQ(failure.stage, "session-setup");
    EXPECT_EQ(failure.nt_status, 0xC000006Du);
}

TEST_F(SmbTransport, UnknownShareFailsAtTreeConnect) {
    Target target(server_->address());
    target.share = "nosuchshare";
    const bv_smb_target t = target.get();
    bv_smb *session = nullptr;
    bv_smb_failure failure{};
    EXPECT_EQ(bv_smb_connect(&t, &session, &failure), -XQM_ENOENT);
    // The account was accepted, so the failure belongs to the step after session-setup.
    ASSERT_NE(failure.stage, nullptr);
    EXPECT_STREQ(failure.stage, "tree-connect");
}

TEST_F(SmbTransport, StoppedServerTimesOutWithinTheBound) {
    server_->write_file("stop.bin", pattern(2 << 20, 11));
    Target target(server_->address());
    // The read is what is timed; connecting may itself time out on a heavily
    // loaded machine, so it gets a few attempts.
    target.timeout_ms = 2500;
    Session session;
    // Stops at the first success; after four failures the session stays empty and the ASSERT below
    // ends the test.
    for (int attempt = 0; attempt < 4 && !session; ++attempt) {
        const bv_smb_target t = target.get();
        bv_smb *raw = nullptr;
        if (bv_smb_connect(&t, &raw, nullptr) == 0) {
            session.reset(raw);
        }
    }
    ASSERT_TRUE(session);
    ASSERT_EQ(bv_smb_open(session.get(), "stop.bin", BV_SMB_MODE_READ), 0);
    const xqm_block_io *io = bv_smb_io(session.get());
    std::vector<uint8_t> buffer(2 << 20);
    // Paused only after the open, so the read alone waits. From here to resume() the checks are
    // EXPECTs: an ASSERT would return early and leave the shared server stopped for the tests that
    // follow.
    server_->pause();
    const int64_t start = now_ms();
    const int result = io->read(io->context, buffer.data(), buffer.size(), 0);
    const int64_t elapsed = now_ms() - start;
    EXPECT_EQ(result, -XQM_ETIMEDOUT);
    // The lower bound of 2400 ms shows that the read really waited for its time-out and did not
    // fail early for another reason.
    EXPECT_GE(elapsed, 2500 - 100);
    EXPECT_LE(elapsed, 2500 + 1000);  // slack for a loaded CI machine
    EXPECT_EQ(io->health(io->context), -XQM_ETIMEDOUT);
    // Closing does not wait for the stopped server.
    const int64_t close_start = now_ms();
    // The stored time-out is returned by close, which takes at most 500 ms here although the
    // server is still stopped.
    EXPECT_EQ(bv_smb_close(session.release()), -XQM_ETIMEDOUT);
    EXPECT_LE(now_ms() - close_start, 500);
    server_->resume();
}

TEST_F(SmbTransport, StoppedServerTimesOutWhileConnecting) {
    Target target(server_->address());
    target.timeout_ms = 700;
    server_->pause();
    const bv_smb_target t = target.get();
    bv_smb *session = nullptr;
    bv_smb_failure failure{};
    const int64_t start = now_ms();
    EXPECT_EQ(bv_smb_connect(&t, &session, &failure), -XQM_ETIMEDOUT);
    EXPECT_LE(now_ms() - start, 700 + 1000);
    server_->resume();
    ASSERT_NE(failure.stage, nullptr);
    // The kernel can complete the TCP connection for a stopped process, so the first answer that
    // fails to arrive is the one to negotiate.
    EXPECT_STREQ(failure.stage, "negotiate");
}

TEST_F(SmbTransport, CancellationEndsABlockedCallQuickly) {
    server_->write_file("cancel.bin", pattern(1 << 20, 13));
    Target target(server_->address());
    // Far longer than the 300 ms before the cancellation, so a time-out cannot be what ends the
    // read.
    target.timeout_ms = 30000;
    Session session = connect_ok(target);
    ASSERT_TRUE(session);
    ASSERT_EQ(bv_smb_open(session.get(), "cancel.bin", BV_SMB_MODE_READ), 0);
    const xqm_block_io *io = bv_smb_io(session.get());
    std::vector<uint8_t> buffer(1 << 20);
    server_->pause();
    std::atomic<int64_t> cancelled_at{0};
    // The thread uses locals by reference and has to be joined before they go out of scope.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken before the flag is set, so the measured delay covers the whole reaction and cannot
        // come out too short.
        cancelled_at = now_ms();
        target.cancel = 1;
    });
    const int result = io->read(io->context, buffer.data(), buffer.size(), 0);
    const int64_t ended = now_ms();
    canceller.join();
    EXPECT_EQ(result, -XQM_ECANCELED);
    // Within the 50 ms polling step, with slack for a loaded CI machine.
    EXPECT_LE(ended - cancelled_at.load(), 50 + 450);
    // Cancellation is sticky like any other failure: a small new read is refused without waiting
    // for the stopped server.
    EXPECT_EQ(io->read(io->context, buffer.data(), 16, 0), -XQM_ECANCELED);
    EXPECT_EQ(bv_smb_error(session.get()), -XQM_ECANCELED);
    EXPECT_EQ(bv_smb_close(session.release()), -XQM_ECANCELED);
    server_->resume();
}

TEST_F(SmbTransport, CancelledBeforeConnecting) {
    Target target(server_->address());
    // Set before get() is called, so the connect finds the flag already raised and must give up
    // without creating a session.
    target.cancel = 1;
    const bv_smb_target t = target.get();
    bv_smb *session = nullptr;
    EXPECT_EQ(bv_smb_connect(&t, &session, nullptr), -XQM_ECANCELED);
    EXPECT_EQ(session, nullptr);
}

// One server set-up that the client must refuse, with the stage and server status it should
// report. A status of 0 means that no server error is expected in the record.
struct WeakServerCase {
    const char *name;
    SmbServerOptions options;
    const char *stage;
    uint32_t nt_status;
};

class SmbWeakServer : public testing::TestWithParam<WeakServerCase> {};

TEST_P(SmbWeakServer, IsRefusedAsUnsupported) {
    const std::string why = SmbServer::unavailable_reason();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // Started for this case alone, since its options differ from those of the shared server, and
    // stopped when the test ends.
    SmbServer server(GetParam().options);
    Target target(server.address());
    const bv_smb_target t = target.get();
    bv_smb *session = nullptr;
    bv_smb_failure failure{};
    // The result is the same for all cases, so the stage and status checked below are what tells
    // them apart.
    EXPECT_EQ(bv_smb_connect(&t, &session, &failure), -XQM_EPROTO);
    EXPECT_EQ(session, nullptr);
    ASSERT_NE(failure.stage, nullptr);
    EXPECT_STREQ(failure.stage, GetParam().stage);
    EXPECT_EQ(failure.nt_status, GetParam().nt_status);
}

// The lambda turns the name field into the test's suffix. GoogleTest accepts only letters, digits
// and underscores there, and the names must differ from one another.
INSTANTIATE_TEST_SUITE_P(
    Servers, SmbWeakServer,
    testing::Values(
        WeakServerCase{"smb2_10", {"SMB2_02", "SMB2_10", "off"}, "negotiate", 0xC00000BB},
        WeakServerCase{"smb3_00", {"SMB2_02", "SMB3_00", "required"}, "connect", 0},
        WeakServerCase{"no_encryption", {"SMB3", "", "off"}, "negotiate", 0}),
    [](const testing::TestParamInfo<WeakServerCase> &param) { return param.param.name; });

}  // namespace
