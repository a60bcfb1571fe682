// The tool's own small parts: decimal numbers as the option parser reads
// them, the JSON text of every document it prints, and the notice added to a
// failure after a new keyfile was written.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "output.h"
#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"
#include "quorlin_command.h"

namespace {

using quorlin::EngineFailure;
using quorlin::Json;
using quorlin::cli::parseSigned;
using quorlin::cli::parseUnsigned;
using quorlin::cli::QuorlinCommand;

// The usage text comes from the command table: every command that the table
// dispatches has its usage line, and verify-full, a local command, stands
// with the local ones, before the network containers' heading.
TEST(CliUsageText, EveryCommandOfTheTableHasItsLine) {
    testing::internal::CaptureStdout();
    QuorlinCommand::printUsage();
    std::fflush(stdout);
    const std::string text = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Splits the text at newlines. For "ab\ncd" the second find gives npos, so substr takes the
    // rest and at jumps to the end; a newline at the very end adds no empty line.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    // Index of the line that is the command alone or the command followed by a space, or -1. The
    // space keeps "verify" from matching the line of "verify-full".
    const auto lineOf = [&](std::string_view word) -> std::ptrdiff_t {
        const std::string command = "brimvale " + std::string(word);
        for (std::size_t index = 0; index < lines.size(); ++index) {
            if (lines[index] == command || lines[index].rfind(command + " ", 0) == 0) {
                return static_cast<std::ptrdiff_t>(index);
            }
        }
        return -1;
    };
    // With an empty table the loop below would check nothing and still pass.
    ASSERT_FALSE(quorlin::cli::commandTable().empty());
    for (const quorlin::cli::Command &command : quorlin::cli::commandTable()) {
        EXPECT_NE(lineOf(command.word), -1) << command.word;
        // Compares addresses: the lookup has to return this very entry, not a copy. A word listed
        // twice would fail here for one of its two entries.
        EXPECT_EQ(quorlin::cli::findCommand(command.word), &command) << command.word;
    }
    const auto heading =
        std::find(lines.begin(), lines.end(),
                  "Pro network containers (SMB 3.0.2 or later with signing and encryption):");
    ASSERT_NE(heading, lines.end());
    // A missing verify-full line gives -1 and would pass this comparison. The next one catches it,
    // since lineOf("verify") + 1 is at least 0.
    EXPECT_LT(lineOf("verify-full"), heading - lines.begin());
    EXPECT_EQ(lineOf("verify-full"), lineOf("verify") + 1);
}

TEST(CliNumbers, Signed) {
    // One sign is allowed and digits must follow it up to the end of the text. 9223372036854775808
    // is one past the maximum and gives nothing, yet with a minus it is the minimum, so the sign
    // has to count before the range is judged.
    const struct {
        const char *text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"16384", 16384},
        {"+7", 7},
        {"-3", -3},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"4096.0", std::nullopt},
        {" 4096", std::nullopt},
        {"4096 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseSigned(c.text), c.value) << c.text;
    }
}

TEST(CliNumbers, Unsigned) {
    // A plus sign is accepted, but a minus is refused even before zero. 18446744073709551616 is
    // one past the maximum and must give nothing rather than wrap to 0.
    const struct {
        const char *text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"64", 64},
        {"+64", 64},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.5", std::nullopt},
        {"MiB", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseUnsigned(c.text), c.value) << c.text;
    }
}

TEST(CliJson, CompactSortedWithEscapedSlashes) {
    EXPECT_EQ(quorlin::cli::jsonText(Json{{"backupPath", "/tmp/a b/c.xqm"}}),
              "{\"backupPath\":\"\\/tmp\\/a b\\/c.xqm\"}");
    EXPECT_EQ(quorlin::cli::jsonText(Json{{"z", 1}, {"a", Json::array({true, "x/y"})}}),
              "{\"a\":[true,\"x\\/y\"],\"z\":1}");
    EXPECT_EQ(quorlin::cli::jsonText(Json::array()), "[]");
    // Escapes are kept as they are; text stays UTF-8.
    EXPECT_EQ(quorlin::cli::jsonText(Json{{"t", "\"\\\n\xc3\xa9"}}),
              "{\"t\":\"\\\"\\\\\\n\xc3\xa9\"}");
    // Text that is not UTF-8 is refused, never written.
    EXPECT_THROW(quorlin::cli::jsonText(Json{{"t", "\xff"}}), EngineFailure);
}

// Rethrows the stored exception to get at its code and message. Any other type becomes a
// placeholder with an empty code, so the caller's comparison fails with readable text instead of
// an exception leaving the test.
EngineFailure failureOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        return failure;
    } catch (...) {
    }
    return EngineFailure("", "not an EngineFailure");
}

TEST(CliKeyfileFailure, TheNoticeFollowsOnlyAWrittenKeyfile) {
    const std::string notice =
        "\nThe keyfile remains where you saved it. Choose a new keyfile location if you retry.";
    const auto busy = std::make_exception_ptr(EngineFailure("busy", "The container is in use."));
    // Equal exception pointers refer to the same exception object. Without a written keyfile the
    // original error must therefore come back itself, not rebuilt as an equal one.
    EXPECT_EQ(QuorlinCommand::keyfileFailure(busy, false), busy);
    EXPECT_EQ(failureOf(QuorlinCommand::keyfileFailure(busy, true)),
              EngineFailure("busy", "The container is in use." + notice));

    const auto cancelled = std::make_exception_ptr(quorlin::OperationCancelled());
    EXPECT_EQ(QuorlinCommand::keyfileFailure(cancelled, false), cancelled);
    // A cancellation has to turn into an EngineFailure here, because only that form carries the
    // notice along with a code.
    EXPECT_EQ(failureOf(QuorlinCommand::keyfileFailure(cancelled, true)),
              EngineFailure("cancelled", "Operation cancelled." + notice));

    const auto other = std::make_exception_ptr(std::runtime_error("Disk full."));
    // An ordinary exception has no code of its own, so it gets "keyfile", and its what() text
    // stands before the notice.
    EXPECT_EQ(failureOf(QuorlinCommand::keyfileFailure(other, true)),
              EngineFailure("keyfile", "Disk full." + notice));
}

// Records SIGINT deliveries outside the interruptible scope.
volatile sig_atomic_t g_interrupts = 0;
// Runs as a signal handler, so it touches nothing but a volatile sig_atomic_t. The addition is
// written out because C++20 deprecates ++ on volatile objects.
extern "C" void countInterrupt(int) {
    g_interrupts = g_interrupts + 1;
}

TEST(CliInterruptible, SignalsCancelAndThePreviousDispositionReturns) {
    struct sigaction counting {};
    counting.sa_handler = countInterrupt;
    sigemptyset(&counting.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGINT, &counting, &saved), 0);

    // Two rounds in one process also show that the scope can be entered again after an earlier one
    // ended through a signal.
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const bool cancelled = QuorlinCommand::interruptible([&](quorlin::Cancellation *c) {
            // A signal to the whole process reaches the watcher, not the
            // default action (SIGTERM would otherwise end the test).
            kill(getpid(), signal);
            // The flag may be set only after kill has returned, so the operation polls it every 5
            // ms. The limit of 10 seconds turns a lost signal into a failed check instead of a
            // hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!c->isCancelled() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return c->isCancelled();
        });
        EXPECT_TRUE(cancelled);
    }
    // The SIGINT of the first round was taken inside the scope, so the counting handler must not
    // have seen it.
    EXPECT_EQ(g_interrupts, 0);

    // Afterwards SIGINT reaches the handler installed before, and nothing is
    // left blocked.
    struct sigaction now {};
    // With a null new action sigaction only reports the current one and changes nothing.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, countInterrupt);
    sigset_t mask;
    // With a null set the first argument has no effect; the call only reads the mask of this
    // thread.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGINT), 0);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
    // POSIX delivers a signal sent to the own process before kill returns if this thread has it
    // unblocked and no other thread can take it. That is why the count is read without waiting,
    // and why the mask is checked first.
    kill(getpid(), SIGINT);
    EXPECT_EQ(g_interrupts, 1);
    // Puts back the disposition saved at the start, so that later tests in this process do not run
    // with the counting handler.
    sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
