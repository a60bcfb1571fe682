// The engine job runner against scripted engines: event lines, the failure
// mapping, the standard-error tail, cancellation, the credential hand-over and
// the child's environment.
#include "quorlin/worker_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.h"
#include "platform/errors.h"
#include "quorlin/engine_records.h"
#include "testsupport/temp_dir.h"

namespace {

using kittest::kResultLine;
using kittest::printLine;
using quorlin::Cancellation;
using quorlin::ContainerInfo;
using quorlin::EngineFailure;
using quorlin::OperationCancelled;
using quorlin::ProcessStartError;
using quorlin::ReplacementRecovery;
using quorlin::SecretBytes;
using quorlin::WorkerJob;

// Ends a script by becoming a process that runs until it is terminated: a
// case whose run still ends promptly shows that the job terminated the engine.
const std::string kHang = "exec sleep 30\n";

// Reads through the stream buffer in binary mode, so white space, line ends and NUL bytes come
// back unchanged.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// What a run ended with, in one comparable value.
struct Outcome {
    // Selects which other fields carry meaning: "result" and "cancelled" leave both empty.
    std::string kind;  // "result", "failure", "cancelled", "start"
    // The engine failure's code, or for "start" the system error number as decimal text.
    std::string code;
    std::string message;
};

// Turns the three expected exceptions into values, so that a test can compare endings without its
// own try block. The decoded record is dropped; tests that need it call run() directly. An
// exception of another type escapes and fails the test.
template <class Result>
Outcome runJob(WorkerJob<Result> &job, Cancellation *cancellation = nullptr) {
    try {
        job.run(cancellation);
        return {"result", "", ""};
    } catch (const EngineFailure &failure) {
        return {"failure", failure.code(), failure.message()};
    } catch (const OperationCancelled &) {
        return {"cancelled", "", ""};
    } catch (const ProcessStartError &error) {
        return {"start", std::to_string(error.code()), error.what()};
    }
}

class WorkerJobTest : public ::testing::Test {
  protected:
    // Scripts share the name "engine" unless a test passes another, so a second call in the same
    // test reuses that path. Each job here is finished before the next script is written.
    std::string script(const std::string &body, const std::string &name = "engine") {
        return kittest::writeScript(dir_, name, body);
    }

    testsupport::TempDir dir_;
};

struct MappingCase {
    const char *name;
    std::string body;
    // Never null: the loop below reads its first character to tell success from failure.
    const char *code;  // "" for a successful run
    std::string message;
};

// Each row is an engine script and the ending it must map to. Rows with a malformed line mostly
// end in kHang, so they finish in time only if the job terminates the engine as soon as it has
// read that line. Rows without kHang check how the exit status, the result line and error lines
// are weighed against each other.
TEST_F(WorkerJobTest, FailureMappingTable) {
    const std::string progressLine = R"({"version":1,"event":"progress","fraction":0.5})";
    const std::string errorLine =
        R"({"version":1,"event":"error","code":"credentials","message":"Credentials could not be checked."})";
    const std::string otherError =
        R"({"version":1,"event":"error","code":"io","message":"The container could not be read."})";
    const std::string invalidProgress = "The engine returned invalid progress.";
    const std::string unreadable = "The engine response could not be read.";
    const std::string incomplete = "The engine stopped before completing the operation.";
    // A result needs all three: a complete line, exit status 0 and no error line. Without its line
    // feed the result is not counted, and a later exit 1 or a signal cancels it. An error line
    // beats a result even with exit 0, and of two error lines the last one wins. Range errors and
    // type errors differ: 1.0000001 parses but lies outside 0 to 1, giving "invalid progress",
    // while "0.5" as a string or 1e999 fails in decoding and gives "could not be read".
    const std::vector<MappingCase> cases = {
        {"result and exit 0", printLine(progressLine) + printLine(kResultLine), "", ""},
        {"fraction above one",
         printLine(R"({"version":1,"event":"progress","fraction":1.0000001})") + kHang, "protocol",
         invalidProgress},
        {"negative fraction",
         printLine(R"({"version":1,"event":"progress","fraction":-0.1})") + kHang, "protocol",
         invalidProgress},
        {"missing fraction",
         printLine(R"({"version":1,"event":"progress","phase":"formatting"})") + kHang, "protocol",
         invalidProgress},
        {"fraction beyond double range (JSON has no infinities)",
         printLine(R"({"version":1,"event":"progress","fraction":1e999})") + kHang, "protocol",
         unreadable},
        {"fraction of another type",
         printLine(R"({"version":1,"event":"progress","fraction":"0.5"})") + kHang, "protocol",
         unreadable},
        {"unterminated result", "printf '%s' '" + kResultLine + "'\n", "engine", incomplete},
        {"result then exit 1", printLine(kResultLine) + "exit 1\n", "engine", incomplete},
        {"no output, exit 0", "exit 0\n", "engine", incomplete},
        {"crash by signal after the result", printLine(kResultLine) + "kill -KILL $$\n", "engine",
         incomplete},
        {"error line, then result and exit 0", printLine(errorLine) + printLine(kResultLine),
         "credentials", "Credentials could not be checked."},
        {"two error lines", printLine(errorLine) + printLine(otherError) + "exit 1\n", "io",
         "The container could not be read."},
        {"error line without code and message",
         printLine(R"({"version":1,"event":"error"})") + "exit 1\n", "engine",
         "The engine failed."},
        {"empty line", "printf '\\n'\n" + kHang, "protocol", unreadable},
        {"not JSON", printLine("progress 50%") + kHang, "protocol", unreadable},
        {"version 2", printLine(R"({"version":2,"event":"result"})") + kHang, "protocol",
         "The engine version is incompatible."},
        {"version as a string", printLine(R"({"version":"1","event":"result"})") + kHang,
         "protocol", unreadable},
        {"unknown event", printLine(R"({"version":1,"event":"unmounted","error":0})") + kHang,
         "protocol", "The engine returned an unknown response."},
        {"result that is no record",
         printLine(R"({"version":1,"event":"result","format":"x"})") + kHang, "protocol",
         unreadable},
        {"oversized output", "head -c 70000 /dev/zero | tr '\\000' a\n" + kHang, "protocol",
         "The engine returned an oversized response."},
        // An engine that survives the termination: its later lines still count.
        {"bad line, later error line is still handled",
         "trap '' TERM\n" + printLine("garbage") + "sleep 0.2\n" + printLine(otherError) +
             "exit 1\n",
         "io", "The container could not be read."},
    };
    for (const MappingCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A job can run only once, so each row gets a new one.
        WorkerJob<ContainerInfo> job(script(c.body), {}, SecretBytes());
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = runJob(job);
        // Half of the 30 seconds that kHang sleeps: a job that merely waited for the engine to end
        // by itself would miss this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        if (*c.code == '\0') {
            EXPECT_EQ(outcome.kind, "result") << outcome.code << " " << outcome.message;
        } else {
            EXPECT_EQ(outcome.kind, "failure");
            EXPECT_EQ(outcome.code, c.code);
            EXPECT_EQ(outcome.message, c.message);
        }
        EXPECT_TRUE(job.request().empty());
    }
}

// What an error line says beyond its code and message reaches the caller,
// also when the engine's standard error is added to the message.
TEST_F(WorkerJobTest, AnErrorLineKeepsWhatItSaysOfTheOutputAndTheDamage) {
    // The adjacent literals join into one line, as the protocol takes one JSON object per line.
    const std::string damaged =
        R"({"version":1,"event":"error","code":"damaged","message":"Zeros written.",)"
        R"("damagedRanges":[{"offset":0,"length":512},{"offset":8192,"length":4096}]})";
    const std::string full =
        R"({"version":1,"event":"error","code":"io","message":"No room.","destination":true})";
    // In the second row the standard-error text is appended to the message after a line feed. The
    // destination flag must survive that rebuilding of the failure.
    const struct {
        std::string body;
        EngineFailure expected;
    } cases[] = {
        {printLine(damaged) + "exit 1\n",
         EngineFailure("damaged", "Zeros written.", {.damagedRanges = {{0, 512}, {8192, 4096}}})},
        {"echo 'Error: flushing failed.' >&2\n" + printLine(full) + "exit 1\n",
         EngineFailure("io", "No room.\nError: flushing failed.", {.destination = true})},
    };
    for (const auto &c : cases) {
        WorkerJob<ContainerInfo> job(script(c.body), {}, SecretBytes());
        // runJob is not used here, because its Outcome keeps just the code and message, and the
        // extra details are what is compared.
        try {
            job.run();
            // Without this, a run that throws nothing would pass without a single check.
            ADD_FAILURE() << "the run succeeded";
        } catch (const EngineFailure &failure) {
            EXPECT_EQ(failure, c.expected) << failure.message();
        }
    }
}

TEST_F(WorkerJobTest, ResultIsDecodedAsTheRecord) {
    WorkerJob<ContainerInfo> job(script(printLine(kResultLine)), {}, SecretBytes());
    const ContainerInfo info = job.run();
    EXPECT_EQ(info.format(), "Revision 9 XQM");
    EXPECT_EQ(info.size(), 1048576u);
    EXPECT_TRUE(info.memoryLocked());
    EXPECT_FALSE(info.filesystemType().has_value());
}

// The progress callback comes first for each line, and the phase callback follows only when the
// line names a phase that differs from the last one. So the second "formatting" line and the line
// without a phase report progress alone, while the return to "formatting" after another phase is
// reported again. Unknown phase names are passed on as they are.
TEST_F(WorkerJobTest, ProgressAndPhaseCallbacks) {
    const std::string body =
        printLine(R"({"version":1,"event":"progress","phase":"formatting","fraction":0.5})") +
        printLine(R"({"version":1,"event":"progress","phase":"formatting","fraction":0.6})") +
        printLine(R"({"version":1,"event":"progress","fraction":0.7})") +
        printLine(
            R"({"version":1,"event":"progress","phase":"never-seen-before","fraction":0.8})") +
        printLine(R"({"version":1,"event":"progress","phase":"formatting","fraction":1})") +
        printLine(kResultLine);
    // Filled by the callbacks without a lock. It is read only after run() has returned, when no
    // more calls are expected.
    std::vector<std::string> calls;
    const auto caller = std::this_thread::get_id();
    bool onCallerThread = false;
    WorkerJob<ContainerInfo> job(
        script(body), {}, SecretBytes(),
        [&](const std::string &phase) {
            // Or-ing keeps a single call on the caller's thread on record, even if later calls
            // come from elsewhere.
            onCallerThread |= std::this_thread::get_id() == caller;
            calls.push_back("phase " + phase);
        },
        [&](double fraction) {
            onCallerThread |= std::this_thread::get_id() == caller;
            // Stream formatting gives "0.5" and "1", where std::to_string would give "0.500000"
            // and "1.000000".
            std::ostringstream text;
            text << "progress " << fraction;
            calls.push_back(text.str());
        });
    job.run();
    const std::vector<std::string> expected = {
        "progress 0.5", "phase formatting",        "progress 0.6", "progress 0.7",
        "progress 0.8", "phase never-seen-before", "progress 1",   "phase formatting",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(onCallerThread);
}

TEST_F(WorkerJobTest, StandardErrorTail) {
    const std::string errorLine = R"({"version":1,"event":"error","code":"io","message":"M"})";
    {
        SCOPED_TRACE("cleaned text follows the message");
        // The carriage return and the tab are dropped as control characters, and the line feeds at
        // the end are trimmed. The one between the two lines stays.
        WorkerJob<ContainerInfo> job(script("printf 'line one\\r\\n\\tline two\\n\\n' >&2\n" +
                                            printLine(errorLine) + "exit 1\n"),
                                     {}, SecretBytes());
        const Outcome outcome = runJob(job);
        EXPECT_EQ(outcome.code, "io");
        EXPECT_EQ(outcome.message, "M\nline one\nline two");
    }
    {
        SCOPED_TRACE("only the last 16384 bytes are kept");
        // 20000 times x plus END makes 20003 bytes. The last 16384 of them are 16381 times x and
        // the three letters, so the start is lost and the end kept.
        WorkerJob<ContainerInfo> job(script("head -c 20000 /dev/zero | tr '\\000' x >&2\n"
                                            "printf END >&2\n" +
                                            printLine(errorLine) + "exit 1\n"),
                                     {}, SecretBytes());
        const Outcome outcome = runJob(job);
        EXPECT_EQ(outcome.message, "M\n" + std::string(16381, 'x') + "END");
    }
    {
        SCOPED_TRACE("the tail joins the incomplete-run failure");
        // There is no error line here, so the general message for an incomplete run takes its
        // place and the diagnostics follow it.
        WorkerJob<ContainerInfo> job(script("echo 'Error: disk on fire' >&2\nexit 1\n"), {},
                                     SecretBytes());
        const Outcome outcome = runJob(job);
        EXPECT_EQ(outcome.code, "engine");
        EXPECT_EQ(outcome.message,
                  "The engine stopped before completing the operation.\nError: disk on fire");
    }
}

TEST(WorkerDiagnostics, CleaningTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    // E2 82 is the valid start of a three-byte character, so the pair becomes one replacement
    // character. F0 cannot be followed by 80, so each byte is replaced on its own. ED A0 80 would
    // encode a surrogate, which UTF-8 forbids, and gives three. The literal with 7F is split
    // because a hexadecimal escape would otherwise take the following a or b as another digit.
    const std::vector<Case> cases = {
        {"line one\r\n\tline two\n\n", "line one\nline two"},
        {"", ""},
        {" \n \n", ""},
        // A character cut at the front of the tail.
        {"\x82\xAC euro", "\xEF\xBF\xBD\xEF\xBF\xBD euro"},
        // One replacement per maximal ill-formed subpart.
        {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
        {"a\xF0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"a\xED\xA0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        // C0 controls and DEL go, except the line feed; NEXT LINE and
        // NO-BREAK SPACE are trimmed at the ends only.
        {"\x7F"
         "a\x01"
         "b\x1B\n",
         "ab"},
        {"\xC2\x85 x\xC2\xA0y \xC2\xA0", "x\xC2\xA0y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(quorlin::cleanDiagnosticText(c.in), c.out);
    }
    // The limit holds across appends: of 20001 bytes the last 16384 remain, which are 16383 times
    // y and the z. The newest byte pushes out the oldest.
    quorlin::WorkerDiagnostics diagnostics;
    diagnostics.append(std::vector<std::uint8_t>(20000, 'y'));
    diagnostics.append(std::vector<std::uint8_t>{'z'});
    EXPECT_EQ(diagnostics.message(), std::string(16383, 'y') + "z");
}

// Cancelling from the progress callback ensures that the engine is already running when the
// request arrives. The engine writes nothing to standard error, so the run ends as a plain
// cancellation and not as a failure.
TEST_F(WorkerJobTest, CancellingAHangingEngineTerminatesIt) {
    const std::string body =
        printLine(R"({"version":1,"event":"progress","phase":"reencoding","fraction":0.1})") +
        kHang;
    Cancellation cancellation;
    WorkerJob<ContainerInfo> job(script(body), {}, SecretBytes(), {},
                                 [&](double) { cancellation.cancel(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runJob(job, &cancellation).kind, "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// The script creates the file and sets its trap before it prints progress, so the cancellation,
// which waits for that line, cannot arrive too early. It loops over short sleeps instead of using
// kHang: exec would replace the shell and lose the trap, and a shell runs a trap only after its
// foreground command has ended.
TEST_F(WorkerJobTest, CancelledEngineRemovesItsTemporaryFile) {
    const std::string partial = dir_.file("partial");
    const std::string body =
        ": > '" + partial + "'\n" + "trap 'rm -f \"" + partial + "\"; " +
        "printf \"%s\\n\" \"{\\\"version\\\":1,\\\"event\\\":\\\"error\\\",\\\"code\\\":"
        "\\\"cancelled\\\",\\\"message\\\":\\\"The operation was cancelled.\\\"}\"; exit 1' "
        "TERM\n" +
        printLine(R"({"version":1,"event":"progress","phase":"reencoding","fraction":0.1})") +
        "while :; do sleep 0.05; done\n";
    Cancellation cancellation;
    bool sawPartial = false;
    WorkerJob<ContainerInfo> job(script(body), {}, SecretBytes(), {}, [&](double) {
        // Looked up before cancelling. This proves that the file was there, so its absence after
        // the run is the trap's work.
        sawPartial = exists(partial);
        cancellation.cancel();
    });
    // The engine's own "cancelled" error line is also reported as a cancellation, not as an engine
    // failure, when there is no diagnostic text.
    EXPECT_EQ(runJob(job, &cancellation).kind, "cancelled");
    EXPECT_TRUE(sawPartial);
    EXPECT_FALSE(exists(partial));
}

// Standard-error text turns a cancellation into an EngineFailure with the code "cancelled",
// because OperationCancelled would give the caller no message. The first block has no error line
// and gets the default wording; the second takes the wording from the engine's line.
TEST_F(WorkerJobTest, CancellationWithDiagnosticsIsAFailure) {
    const std::string progress = printLine(R"({"version":1,"event":"progress","fraction":0.1})");
    {
        SCOPED_TRACE("killed engine, standard error kept");
        Cancellation cancellation;
        // The warning is written before the progress line that triggers the cancellation, so it is
        // already in the pipe when the engine is terminated.
        WorkerJob<ContainerInfo> job(script("echo 'Warning: slow disk' >&2\n" + progress + kHang),
                                     {}, SecretBytes(), {}, [&](double) { cancellation.cancel(); });
        const Outcome outcome = runJob(job, &cancellation);
        EXPECT_EQ(outcome.code, "cancelled");
        EXPECT_EQ(outcome.message, "Operation cancelled.\nWarning: slow disk");
    }
    {
        SCOPED_TRACE("error line cancelled, standard error kept");
        Cancellation cancellation;
        // The trap prints the error line on termination. The short sleeps let the shell reach it
        // soon after the signal.
        const std::string body =
            "echo 'Warning: slow disk' >&2\n"
            "trap 'printf \"%s\\n\" \"{\\\"version\\\":1,\\\"event\\\":\\\"error\\\",\\\"code\\\":"
            "\\\"cancelled\\\",\\\"message\\\":\\\"Stopped.\\\"}\"; exit 1' TERM\n" +
            progress + "while :; do sleep 0.05; done\n";
        WorkerJob<ContainerInfo> job(script(body), {}, SecretBytes(), {},
                                     [&](double) { cancellation.cancel(); });
        const Outcome outcome = runJob(job, &cancellation);
        EXPECT_EQ(outcome.code, "cancelled");
        EXPECT_EQ(outcome.message, "Stopped.\nWarning: slow disk");
    }
}

// The script's first step creates the marker, so its absence shows that no engine ran.
TEST_F(WorkerJobTest, CancelledBeforeRunNeverStartsTheEngine) {
    const std::string marker = dir_.file("started");
    WorkerJob<ContainerInfo> job(script(": > '" + marker + "'\n" + printLine(kResultLine)), {},
                                 SecretBytes::copyOf("secret"));
    Cancellation cancellation;
    cancellation.cancel();
    EXPECT_EQ(runJob(job, &cancellation).kind, "cancelled");
    EXPECT_FALSE(exists(marker));
    // The secret is dropped even though it was never handed to an engine.
    EXPECT_TRUE(job.request().empty());
    // The cancelled attempt has used up the job. Running it again without a cancellation must not
    // start the engine, and gives a usage failure instead.
    const Outcome again = runJob(job);
    EXPECT_EQ(again.code, "usage");
    EXPECT_EQ(again.message, "This prepared operation has already started.");
    EXPECT_FALSE(exists(marker));
}

TEST_F(WorkerJobTest, SecondRunIsRefused) {
    WorkerJob<ContainerInfo> job(script(printLine(kResultLine)), {}, SecretBytes());
    EXPECT_EQ(runJob(job).kind, "result");
    EXPECT_EQ(runJob(job).message, "This prepared operation has already started.");
}

// The trap is set before the progress line that triggers the cancellation, so the signal cannot
// hit an unprotected shell. The pause gives the termination time to arrive before the result is
// printed.
TEST_F(WorkerJobTest, EngineThatFinishesDespiteCancellationStillSucceeds) {
    // The engine ignores SIGTERM and completes: its result stands.
    const std::string body = "trap '' TERM\n" +
                             printLine(R"({"version":1,"event":"progress","fraction":0.5})") +
                             "sleep 0.2\n" + printLine(kResultLine);
    Cancellation cancellation;
    WorkerJob<ContainerInfo> job(script(body), {}, SecretBytes(), {},
                                 [&](double) { cancellation.cancel(); });
    EXPECT_EQ(runJob(job, &cancellation).kind, "result");
    // The request itself stays recorded; a successful result does not reset it.
    EXPECT_TRUE(cancellation.isCancelled());
}

TEST_F(WorkerJobTest, UndeliverableCredentialInput) {
    // The engine closes its standard input at once; the request is larger
    // than a pipe holds, so the write fails for certain. The job terminates
    // the engine, whose "cancelled" line then stands for the failed hand-over.
    // SIGPIPE keeps its default action in this test process: the write must
    // fail without raising it.
    const std::string body =
        "trap 'printf \"%s\\n\" \"{\\\"version\\\":1,\\\"event\\\":\\\"error\\\",\\\"code\\\":"
        "\\\"cancelled\\\",\\\"message\\\":\\\"Stopped.\\\"}\"; exit 1' TERM\n"
        "exec 0<&-\n"
        "while :; do sleep 0.05; done\n";
    // A Linux pipe holds 65536 bytes by default, so 200000 bytes cannot disappear into its buffer
    // unread.
    SecretBytes request(200000);
    WorkerJob<ContainerInfo> job(script(body), {}, std::move(request));
    const Outcome outcome = runJob(job);
    // No Cancellation was passed to the run, so the "cancelled" line can only answer the job's own
    // termination. It must not hide the cause, which is the failed write.
    EXPECT_EQ(outcome.code, "transport");
    EXPECT_EQ(outcome.message, "The credential input could not be delivered to the engine.");
    EXPECT_TRUE(job.request().empty());
}

TEST_F(WorkerJobTest, RequestIsDeliveredThenZeroed) {
    const std::string received = dir_.file("stdin");
    // cat copies until end of file, so the script reaches its event lines only if the job closes
    // the engine's standard input after writing.
    const std::string bodyStart = "cat > '" + received + "'\n";
    std::string secret = "\x02\x00\x00\x00 password bytes";
    secret.push_back('\0');
    SecretBytes request = SecretBytes::copyOf(secret);
    // Taken before the request is moved into the job. A move keeps the buffer's address, so the
    // loop at the end can look at the same memory. For that, the job must empty the buffer without
    // releasing its pages while the job exists.
    const std::uint8_t *bytes = request.data();
    const std::size_t size = request.size();
    bool emptyWhileRunning = false;
    // The progress callback has to be built before the job it asks about. It captures this pointer
    // by reference, and the pointer is set before run() can trigger a call.
    WorkerJob<ContainerInfo> *self = nullptr;
    WorkerJob<ContainerInfo> job(
        script(bodyStart + printLine(R"({"version":1,"event":"progress","fraction":0.5})") +
               printLine(kResultLine)),
        {}, std::move(request), {}, [&](double) { emptyWhileRunning = self->request().empty(); });
    self = &job;
    job.run();
    EXPECT_EQ(readFile(received), secret);
    // Written, then zeroed before the first event line was handled.
    EXPECT_TRUE(emptyWhileRunning);
    EXPECT_TRUE(job.request().empty());
    for (std::size_t i = 0; i < size; ++i) {
        // An empty request alone would show just a size of zero. Reading the old bytes shows that
        // the content is gone too.
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
}

// The zeroing must not depend on success: this engine exits with 1 and sends no event line, yet
// the bytes have to be gone as after a good run.
TEST_F(WorkerJobTest, RequestOfAFailedRunIsZeroed) {
    SecretBytes request = SecretBytes::copyOf("another secret");
    const std::uint8_t *bytes = request.data();
    const std::size_t size = request.size();
    WorkerJob<ContainerInfo> job(script("exit 1\n"), {}, std::move(request));
    EXPECT_EQ(runJob(job).code, "engine");
    for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
}

TEST_F(WorkerJobTest, ChildEnvironmentArgumentsAndDirectory) {
    const std::string argsFile = dir_.file("args");
    const std::string stdinFile = dir_.file("stdin");
    // The script saves its arguments one per line, copies its input and then sends its directory
    // and environment back in the result. /proc/$$/environ holds what the process was given at its
    // start, so variables that the shell sets for itself do not appear. The NUL after each entry
    // becomes a semicolon.
    const std::string body =
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile +
        "'\n"
        "cat > '" +
        stdinFile +
        "'\n"
        "env=$(tr '\\000' ';' < /proc/$$/environ)\n"
        "printf '{\"version\":1,\"event\":\"result\",\"backupPath\":\"%s|%s\"}\\n' "
        "\"$(pwd)\" \"$env\"\n";
    // This record is used because its backupPath can carry the collected text back. The last
    // argument is empty on purpose, to show that it is neither dropped nor merged.
    WorkerJob<ReplacementRecovery> job(script(body), {"first", "two words", ""}, SecretBytes());
    const ReplacementRecovery result = job.run();
    // Before the bar stands the working directory, the root. After it come exactly two variables,
    // so nothing from the test's own environment is inherited.
    EXPECT_EQ(result.backupPath, "/|PATH=/usr/bin:/bin:/usr/sbin:/sbin;LANG=C.UTF-8;");
    // The empty third argument appears as the second of the two line feeds at the end.
    EXPECT_EQ(readFile(argsFile), "first\ntwo words\n\n");
    // An empty request still gives the engine an input that ends at once; otherwise cat would wait
    // and the run would not finish.
    EXPECT_EQ(readFile(stdinFile), "");
}

TEST_F(WorkerJobTest, StartFailureIsTheSystemError) {
    const std::string path = dir_.file("not-a-program");
    {
        // The inner scope closes the file before the job starts it. Linux refuses to execute a
        // file that is still open for writing, with a different error.
        std::ofstream out(path);
        out << "\x7f"
            << "garbage";
    }
    // Without the execute permission the start would fail for lack of access and never reach the
    // check of the file's format.
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    WorkerJob<ContainerInfo> job(path, {}, SecretBytes::copyOf("secret"));
    const Outcome outcome = runJob(job);
    EXPECT_EQ(outcome.kind, "start");
    // The format error must come through as it is. Falling back to a shell, as execvp does in this
    // case, would run the file as a script and hide it.
    EXPECT_EQ(outcome.code, std::to_string(XQM_ENOEXEC));
    // No process ever received the secret, and it is dropped all the same.
    EXPECT_TRUE(job.request().empty());
}

}  // namespace
