// Event lines are compared byte for byte: clients parse them and the mount
// service decodes a whole verify output as one record.
#include "events.h"

#include <gtest/gtest.h>
#include <csignal>
#include <string>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Captures standard output around direct calls to the event functions and compares the text whole.
// The functions share g_engine_run, whose two mode flags choose how a phase maps to a fraction and
// whose cancel flag ends the process, so the fixture zeroes it before and after a test. Progress
// calls also take a state that the caller owns. It starts at -1, meaning nothing has been
// reported, and later calls use it to drop repeats.
class EventLines : public testing::Test {
  protected:
    void SetUp() override { g_engine_run = {0, 0, 0}; }
    void TearDown() override { g_engine_run = {0, 0, 0}; }
};

TEST_F(EventLines, JsonEscapingEscapesOnlyQuotesBackslashesAndControls) {
    struct Case {
        const char *text;
        const char *expected;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\tb", "\"a\\u0009b\""},
        {"line\n", "\"line\\u000a\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\x1f\x7f", "\"\\u001f\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"/", "\"/\""},
    };
    for (const Case &c : cases) {
        CaptureStdout();
        json_string(c.text);
        EXPECT_EQ(GetCapturedStdout(), c.expected);
    }
}

TEST_F(EventLines, FailureLineAndExitStatus) {
    CaptureStdout();
    // Only the exact code "credentials" gives exit status 2. "credentialsX" below catches a
    // comparison that looks at the prefix alone.
    EXPECT_EQ(failure("credentials", "Credentials could not be checked."), 2);
    EXPECT_EQ(failure("io", "Tab\there."), 1);
    EXPECT_EQ(failure("credentialsX", "x"), 1);
    EXPECT_EQ(
        GetCapturedStdout(),
        "{\"version\":1,\"event\":\"error\",\"code\":\"credentials\",\"message\":"
        "\"Credentials could not be checked.\"}\n"
        "{\"version\":1,\"event\":\"error\",\"code\":\"io\",\"message\":\"Tab\\u0009here.\"}\n"
        "{\"version\":1,\"event\":\"error\",\"code\":\"credentialsX\",\"message\":\"x\"}\n");
}

// Repeats are judged by whole percent, but the line shows the finer fraction. 5 of 1000 is still 0
// % and prints nothing, while 999 of 1000 is 99 % and prints 0.9990, not 0.9900.
TEST_F(EventLines, PlainProgressPrintsOncePerPercent) {
    int32_t state = -1;
    CaptureStdout();
    progress(0, 1000, &state);
    progress(5, 1000, &state);  // still 0 %
    progress(10, 1000, &state);
    progress(999, 1000, &state);
    progress(1000, 1000, &state);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out,
              "{\"version\":1,\"event\":\"progress\",\"fraction\":0.0000}\n"
              "{\"version\":1,\"event\":\"progress\",\"fraction\":0.0100}\n"
              "{\"version\":1,\"event\":\"progress\",\"fraction\":0.9990}\n"
              "{\"version\":1,\"event\":\"progress\",\"fraction\":1.0000}\n");
}

// A total of zero must not be divided by. It counts as 100 %, so the second call is a repeat and
// prints nothing.
TEST_F(EventLines, PlainProgressOfAnEmptyTotalIsComplete) {
    int32_t state = -1;
    CaptureStdout();
    progress(0, 0, &state);
    progress(0, 0, &state);
    EXPECT_EQ(GetCapturedStdout(), "{\"version\":1,\"event\":\"progress\",\"fraction\":1.0000}\n");
}

TEST_F(EventLines, PlainProgressOfHugeTotalsDoesNotWrap) {
    int32_t state = -1;
    CaptureStdout();
    // Multiplying this count by 100 in 64 bits would overflow.
    progress(UINT64_MAX / 2, UINT64_MAX, &state);
    EXPECT_EQ(GetCapturedStdout(), "{\"version\":1,\"event\":\"progress\",\"fraction\":0.5000}\n");
    // UINT64_MAX is odd, so its half is rounded down and lies just under 50 %. The whole percent
    // is cut to 49, while the printed fraction rounds to 0.5000.
    EXPECT_EQ(state, 49);
}

struct PhaseCase {
    uint8_t replacement, imaging;
    const char *phase;
    uint64_t done, total;
    const char *fraction;
};

// The same phase lands elsewhere in each mode: a finished "reencoding" is 0.45 with the
// replacement flag set, while a half-done one is 0.25 with both flags clear. A total of zero must
// still give a fraction, as "importing" shows with 0.5.
TEST_F(EventLines, PhaseFractionsPerMode) {
    const PhaseCase cases[] = {
        {0, 0, "formatting", 1, 2, "0.00000"},       {0, 0, "reencoding", 1, 2, "0.25000"},
        {0, 0, "initializing", 1, 1, "0.50000"},     {0, 0, "importing", 0, 0, "0.50000"},
        {0, 0, "verifying", 1, 2, "0.74500"},        {0, 0, "publishing", 0, 1, "0.99000"},
        {1, 0, "hashing-source", 1, 1, "0.05000"},   {1, 0, "hashing-replacement", 1, 2, "0.88500"},
        {1, 0, "hashing-original", 1, 1, "0.99000"}, {1, 0, "publishing", 1, 1, "0.99000"},
        {1, 0, "reencoding", 1, 1, "0.45000"},       {0, 1, "imaging", 1, 2, "0.12500"},
        {0, 1, "verifying", 1, 1, "0.99250"},
    };
    for (const PhaseCase &c : cases) {
        g_engine_run.replacement_progress_active = c.replacement;
        g_engine_run.imaging_progress_active = c.imaging;
        // A fresh state for each case, or a fraction equal to the one before could be dropped as a
        // repeat.
        int32_t state = -1;
        CaptureStdout();
        phased_progress(c.phase, c.done, c.total, &state);
        EXPECT_EQ(GetCapturedStdout(),
                  std::string("{\"version\":1,\"event\":\"progress\",\"phase\":\"") + c.phase +
                      "\",\"fraction\":" + c.fraction + "}\n")
            << c.phase;
    }
}

// 1 of 1000 is 0.00050 here because the phase fills only half of the whole run. Its second call is
// dropped, but both "publishing" calls must print although their fraction is the same.
TEST_F(EventLines, PhaseProgressRepeatsOnlyForPublishing) {
    int32_t state = -1;
    CaptureStdout();
    phased_progress("reencoding", 1, 1000, &state);
    phased_progress("reencoding", 1, 1000, &state);
    phased_progress("publishing", 0, 1, &state);
    phased_progress("publishing", 0, 1, &state);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(
        out,
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"reencoding\",\"fraction\":0.00050}\n"
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"publishing\",\"fraction\":0.99000}\n"
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"publishing\",\"fraction\":0.99000}\n");
}

// Six calls leave five lines, so one of them prints nothing. The one state is kept across the
// change of mode, after which "verifying" is printed without the "network-" prefix.
TEST_F(EventLines, NetworkCopyProgressRenamesRemotePhases) {
    network_progress_state state{1, -1};
    CaptureStdout();
    network_copy_progress("copying", 1, 2, &state);
    network_copy_progress("verifying", 1, 1, &state);
    network_copy_progress("unmapped", 1, 1, &state);
    state.mode = 0;
    network_copy_progress("repair-copying", 1, 1, &state);
    network_copy_progress("repairing", 1, 1, &state);
    network_copy_progress("verifying", 1, 2, &state);
    EXPECT_EQ(
        GetCapturedStdout(),
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"network-copying\",\"fraction\":0.06000}"
        "\n"
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"network-verifying\",\"fraction\":0."
        "24000}\n"
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"network-verifying\",\"fraction\":0."
        "25000}\n"
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"repair-copying\",\"fraction\":0.45000}\n"
        "{\"version\":1,\"event\":\"progress\",\"phase\":\"verifying\",\"fraction\":0.87000}\n");
}

// The statement runs in a child process, so the signal and the raised flag do not reach the test
// program. The child must die of SIGTERM itself: returning or exiting normally fails the test.
TEST_F(EventLines, CancelledProgressRaisesSigterm) {
    EXPECT_EXIT(
        {
            g_engine_run.cancel_requested = 1;
            int32_t state = -1;
            phased_progress("reencoding", 0, 1, &state);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST_F(EventLines, DevicesAreCommaSeparated) {
    engine_device_entry disks[] = {{"/dev/sdb", "USB \"Stick\"", 7, 1024},
                                   {"/dev/sdc", "Card\tReader", 8, 2048}};
    // Tells the emitter that no entry has been written yet. It is passed by address through the
    // whole loop, so the comma comes before the second entry and none leads or trails. Brackets
    // around the list are not part of the output.
    uint8_t first = 1;
    CaptureStdout();
    for (const auto &disk : disks) {
        emit_device(&disk, &first);
    }
    EXPECT_EQ(
        GetCapturedStdout(),
        "{\"path\":\"/dev/sdb\",\"name\":\"USB \\\"Stick\\\"\",\"identity\":7,\"size\":1024},"
        "{\"path\":\"/dev/sdc\",\"name\":\"Card\\u0009Reader\",\"identity\":8,\"size\":2048}");
}

}  // namespace
