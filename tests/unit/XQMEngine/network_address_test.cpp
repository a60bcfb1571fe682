// The server argument of the network verbs: IPv4 literals and ports are taken
// as they are, every text that breaks the host rules is refused before any
// child process is started, and names go to a resolver child (this very test
// program, answering as the engine's "resolve-network-host" would, or not);
// and the error lines of network failures and of an unconfirmed remote close.
#include "network_container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "testsupport/gtest_run.h"
#include "xqm/smb.h"

namespace {

// A bare literal gains ":445", while a port given in the text is kept. The cases include 1 and
// 65535, the two ends of the accepted port range.
TEST(NetworkAddress, LiteralsAndPorts) {
    struct Case {
        const char *server;
        const char *address;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:445"},
        {"127.0.0.1:445", "127.0.0.1:445"},
        {"10.1.2.3:1", "10.1.2.3:1"},
        {"192.168.200.255:65535", "192.168.200.255:65535"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        // Zeroed so that a call which fails without writing leaves an empty string to compare, not
        // stack garbage.
        char out[NETWORK_ADDRESS_SIZE] = {};
        EXPECT_EQ(network_address(c.server, out, now_ms() + 1000, nullptr), 0);
        EXPECT_STREQ(out, c.address);
    }
}

TEST(NetworkAddress, MalformedServersAreRefusedWithoutAChild) {
    // One letter over the 63 that DNS allows in a label, so the first label alone must cause the
    // refusal.
    const std::string long_label = std::string(64, 'a') + ".example";
    // 4 * 63 letters and 3 dots make 255. Each label is at its legal limit, so only the total
    // length, above the 253 characters of a textual DNS name, can be at fault.
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd');  // 255
    const std::string too_long(256, 'a');
    const char *cases[] = {
        "",
        "host.",
        "-host",
        "host-",
        "a.-b",
        "a..b",
        ".host",
        "1.2.3",
        "1.2.3.4.5",
        "010.0.0.1",
        "127.000.0.1",
        "300.1.1.1",
        "127.0.0.1:0",
        "127.0.0.1:65536",
        "127.0.0.1:",
        "127.0.0.1:44a",
        "127.0.0.1:-1",
        "host:445:1",
        "host name",
        "host_name",
        "h\xc3\xa9te",
        "user@host",
        long_label.c_str(),
        long_name.c_str(),
        too_long.c_str(),
    };
    for (const char *server : cases) {
        SCOPED_TRACE(server);
        char out[NETWORK_ADDRESS_SIZE] = {};
        // A deadline already passed: any attempt at resolving would give -60.
        EXPECT_EQ(network_address(server, out, now_ms() - 1, nullptr), -XQM_EINVAL);
    }
    char out[NETWORK_ADDRESS_SIZE];
    // The deadline lies ahead here, so the refusal comes from the null server and not from
    // lateness. The buffer is not read afterwards and needs no initial value.
    EXPECT_EQ(network_address(nullptr, out, now_ms() + 1000, nullptr), -XQM_EINVAL);
}

// Names answered by the resolver child below.
TEST(NetworkAddress, NamesResolveThroughTheChild) {
    // For failing names the expected address is empty: an error must leave no partial or rejected
    // text in the caller's buffer.
    struct Case {
        const char *server;
        int result;
        const char *address;
    } cases[] = {
        {"resolves.example", 0, "10.9.8.7:445"}, {"resolves.example:8445", 0, "10.9.8.7:8445"},
        {"oneword", 0, "10.9.8.7:445"},          {"fails.example", -XQM_EHOSTUNREACH, ""},
        {"text.example", -XQM_EHOSTUNREACH, ""}, {"padded.example", -XQM_EHOSTUNREACH, ""},
        {"long.example", -XQM_EIO, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server);
        char out[NETWORK_ADDRESS_SIZE] = {};
        EXPECT_EQ(network_address(c.server, out, now_ms() + 20000, nullptr), c.result);
        EXPECT_STREQ(out, c.address);
    }
}

TEST(NetworkAddress, AHangingResolverIsKilledAtTheDeadline) {
    char out[NETWORK_ADDRESS_SIZE] = {};
    const int64_t start = now_ms();
    // The deadline is an absolute time on the now_ms clock, not a duration. The child sleeps for
    // 60 seconds, so a return near 700 ms shows that the wait does not depend on the child ending.
    EXPECT_EQ(network_address("hangs.example", out, start + 700, nullptr), -XQM_ETIMEDOUT);
    const int64_t elapsed = now_ms() - start;
    // The lower bound catches a call that gives up at once with the right code; 10 ms are allowed
    // for clock granularity.
    EXPECT_GE(elapsed, 690);
    EXPECT_LE(elapsed, 700 + 500);  // slack for a loaded machine
    // A name that would resolve still times out once the deadline has passed. The test of
    // malformed servers relies on this to tell a refusal from an attempted lookup.
    EXPECT_EQ(network_address("resolves.example", out, now_ms() - 1, nullptr), -XQM_ETIMEDOUT);
}

TEST(NetworkAddress, CancellationEndsTheWaitPromptly) {
    char out[NETWORK_ADDRESS_SIZE] = {};
    volatile int cancelled = 0;
    // Atomic because the canceller thread writes it and the test thread reads it.
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // Stored before the flag is raised, so the measured delay can come out slightly too long
        // but never too short.
        cancelled_at = now_ms();
        cancelled = 1;
    });
    // The deadline is far beyond the 400 ms of the canceller, so a prompt return can only come
    // from the flag.
    const int result = network_address("hangs.example", out, now_ms() + 20000, &cancelled);
    // Taken before the join, so that waiting for the thread is not counted as reaction time.
    const int64_t ended = now_ms();
    canceller.join();
    EXPECT_EQ(result, -XQM_ECANCELED);
    EXPECT_LE(ended - cancelled_at.load(), 50 + 450);
}

// Without a line ending, because the text is expected both inside a JSON string and as a plain
// line.
constexpr char kCloseLine[] =
    "Closing the remote container was not confirmed. Keep the original and verify any completed "
    "local output before using it.";

TEST(NetworkReporting, UnconfirmedCloseAfterSuccessIsAnErrorLine) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The status passed in is that of the work already done. Success (0) becomes 1, since an
    // unconfirmed close must not end as success.
    EXPECT_EQ(network_close_failure(0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("{\"version\":1,\"event\":\"error\",\"code\":\"networkClose\","
                          "\"message\":\"") +
                  kCloseLine + "\"}\n");
}

TEST(NetworkReporting, UnconfirmedCloseAfterAFailureGoesToStandardError) {
    for (int status : {1, 2}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // An earlier failure keeps its own status, and standard output stays empty so that no
        // second error event is added there.
        EXPECT_EQ(network_close_failure(status), status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kCloseLine) + "\n");
    }
}

TEST(NetworkReporting, FailureLinesCarryTheDetail) {
    const bv_smb_failure detail{"open", 0xC0000043, 1};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(network_failure(-XQM_EBUSY, &detail, BV_NETWORK_FLAVOUR_NETWORK), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"version\":1,\"event\":\"error\",\"code\":\"busy\",\"message\":\"The "
              "container is in use. A writer or recovery operation requires every other client to "
              "unmount.\\u000aSMB open, status 0xc0000043.\"}\n");
    // The close of the remote file was not confirmed either.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kCloseLine) + "\n");

    // Without a detail the message ends after its own text, and this error gives status 2 where
    // the busy container gave 1.
    testing::internal::CaptureStdout();
    EXPECT_EQ(network_failure(-XQM_EBADMSG, nullptr, BV_NETWORK_FLAVOUR_NETWORK), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"version\":1,\"event\":\"error\",\"code\":\"credentials\",\"message\":"
              "\"The container password did not match, or its authenticated metadata is "
              "damaged.\"}\n");
}

}  // namespace

// Started as "<this program> resolve-network-host HOST" by network_address, the
// program answers for the test names; otherwise it runs the tests.
int main(int argc, char **argv) {
    // This must come before the test framework starts: the parent reads the child's standard
    // output as the address, and any banner there would spoil the answer.
    if (argc == 3 && std::strcmp(argv[1], "resolve-network-host") == 0) {
        const std::string host = argv[2];
        if (host == "resolves.example" || host == "oneword") {
            std::fputs("10.9.8.7", stdout);
            return 0;
        }
        if (host == "text.example") {
            std::fputs("not-an-address", stdout);
            return 0;
        }
        if (host == "padded.example") {
            // The same address as the good answer plus one newline, which is enough for the parent
            // to refuse it.
            std::fputs("10.9.8.7\n", stdout);
            return 0;
        }
        if (host == "long.example") {
            // 17 characters, where the longest dotted IPv4 address has 15. The parent reports this
            // as an I/O error, unlike the short text that is merely no address.
            std::fputs("10.10.10.10.10.10", stdout);
            return 0;
        }
        if (host == "hangs.example") {
            // Outlasts both the 700 ms deadline and the 20 second one, so the parent has to end
            // this child itself.
            sleep(60);
        }
        return 3;  // fails.example and anything else
    }
    testing::InitGoogleTest(&argc, argv);
    return testsupport::run_all_tests();
}
