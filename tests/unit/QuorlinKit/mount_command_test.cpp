// The mount service's tool runner against a fake tool built with the tests:
// output caps, time-outs and termination, exit statuses with and without
// standard error, the engine's error line, the fixed environment, and the
// storage-command record kept in session.json while a tool runs.
#include "quorlin/service/mount_command.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "quorlin/engine_failure.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/worker_job.h"
#include "runtime/runtime.h"
#include "testsupport/temp_dir.h"

namespace {

using quorlin::Bytes;
using quorlin::CommandBytes;
using quorlin::EngineFailure;
using quorlin::MountCommand;
using quorlin::MountSession;
using quorlin::StorageCommand;

// The build must define BV_FAKE_TOOL as a string literal. Messages for a failed exit are expected
// to carry this whole string, while the time-out message is expected to name only
// quorlin-fake-tool.
const std::string kTool = BV_FAKE_TOOL;
constexpr std::size_t kCap = CommandBytes::kLimit;

std::string text(const Bytes &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct Outcome {
    bool ok = false;
    Bytes output;
    std::string code;
    std::string message;
};

// Runs the operation at once and turns an EngineFailure into a comparable code and message. After
// a failure, ok stays false and output stays empty, because the assignment is not reached. An
// exception of an unrelated type passes through to the test.
Outcome outcome(auto &&operation) {
    Outcome result;
    try {
        result.output = operation();
        result.ok = true;
    } catch (const EngineFailure &failure) {
        result.code = failure.code();
        result.message = failure.message();
    }
    return result;
}

// Termination on time-out is switched on for every call made here, so no tool started through this
// helper should outlive a time-out.
Outcome runTool(const std::vector<std::string> &arguments, double timeout = 20,
                std::optional<std::string> input = std::nullopt) {
    return outcome([&] {
        // An absent input and an empty one are different: an empty string still reaches run as a
        // span of length zero. The span only borrows the bytes, which is enough because input
        // lives until run returns.
        if (input) {
            const auto *data = reinterpret_cast<const std::uint8_t *>(input->data());
            return MountCommand::run(kTool, arguments, timeout, true,
                                     std::span(data, input->size()));
        }
        return MountCommand::run(kTool, arguments, timeout, true);
    });
}

// A zombie is not alive: it has ended, though nobody reaped it yet.
bool alive(pid_t pid) {
    // This looks at the pid alone, so a new process that was given the same pid would count as
    // alive too.
    return xqm_process_start(pid) != 0;
}

// Whether the process has been reaped within ten seconds: no process, not
// even a zombie, has its pid any more.
bool reaped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still answers
        // with success, so ESRCH is the proof that someone has waited for it.
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

// The steady clock keeps the measured time right even if the system time is changed during a test.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(CommandBytes, KeepsChunksUpToTheCapAndMarksWhatItDrops) {
    CommandBytes bytes;
    const Bytes big(kCap - 10, 1);
    bytes.append(big);
    bytes.append(Bytes(11, 2));  // one byte too many: dropped whole
    EXPECT_TRUE(bytes.excess());
    EXPECT_EQ(bytes.value().size(), kCap - 10);
    // Excess does not close the buffer. The dropped chunk took no room, so kCap - 10 bytes plus
    // these 10 reach kCap exactly, and the last byte is a 3, not a 2.
    bytes.append(Bytes(10, 3));  // still fits: kept
    EXPECT_EQ(bytes.value().size(), kCap);
    EXPECT_EQ(bytes.value().back(), 3);
}

TEST(MountCommand, OutcomesOfTheFakeTool) {
    const std::string notComplete = kTool + " could not complete the operation.";
    const std::string tooMuch = "A storage command returned too much data.";
    const std::string error =
        R"({"version":1,"event":"error","code":"credentials","message":"The password is wrong."})";
    // One run of the tool and what must come of it. An input of {} means none was given, which
    // also decides whether standard output may be read as an engine's error line.
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        bool ok;
        std::string code;
        std::string message;
    };
    // The failure rows show the order of choice: an engine error line if there was input, then
    // standard error without its surrounding white space, then the general sentence. In the
    // ill-formed row, the byte FF becomes EF BF BD, the UTF-8 form of the replacement character
    // U+FFFD.
    const std::vector<Case> cases = {
        {"exactly 4 MiB", {"print", std::to_string(kCap)}, {}, true, "", ""},
        {"one byte more", {"print", std::to_string(kCap + 1)}, {}, false, "storage", tooMuch},
        {"standard error beyond the cap", {"noise", std::to_string(kCap * 2)}, {}, true, "", ""},
        {"stderr of a success is dropped", {"print", "3", "warning"}, {}, true, "", ""},
        {"failure with stderr",
         {"fail", "1", "  umount: target is busy.\n\n"},
         {},
         false,
         "storage",
         "umount: target is busy."},
        {"failure without stderr", {"fail", "1"}, {}, false, "storage", notComplete},
        {"failure with blank stderr", {"fail", "3", " \n\t\n"}, {}, false, "storage", notComplete},
        {"ill-formed stderr",
         {"fail", "1", "bad \xff byte"},
         {},
         false,
         "storage",
         "bad \xef\xbf\xbd byte"},
        {"ended by a signal", {"crash"}, {}, false, "storage", notComplete},
        {"descendant holds the output", {"linger", "4"}, {}, false, "storage", tooMuch},
        {"engine error with input",
         {"engine", "2", error},
         "request",
         false,
         "credentials",
         "The password is wrong."},
        {"engine error with stderr",
         {"engine", "1", error, "Warning: slow disk\n"},
         "request",
         false,
         "credentials",
         "The password is wrong.\nWarning: slow disk"},
        // Without input the output is not read as the engine's.
        {"error line without input",
         {"engine", "1", error, "tool said no"},
         {},
         false,
         "storage",
         "tool said no"},
        {"other output with input",
         {"engine", "1", "{\"code\":7}", "not an error"},
         "x",
         false,
         "storage",
         "not an error"},
        {"exit 0 with an error line", {"engine", "0", error}, "request", true, "", ""},
    };
    for (const Case &c : cases) {
        const Outcome got = runTool(c.arguments, 20, c.input);
        // The checks do not stop the loop, so one run reports every row that fails; the row's name
        // tells them apart.
        EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.message;
        EXPECT_EQ(got.code, c.code) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name;
        // For print, the first argument after the command is the number of bytes to expect. The
        // row with "3" and "warning" must give 3 bytes, which shows that standard error is not
        // mixed into the output.
        if (c.ok && c.arguments[0] == "print") {
            EXPECT_EQ(got.output.size(), std::stoull(c.arguments[1])) << c.name;
        }
    }
}

TEST(MountCommand, TheChildGetsAFixedEnvironmentTheRootDirectoryAndItsInput) {
    const Outcome environment = runTool({"environment"});
    ASSERT_TRUE(environment.ok) << environment.message;
    // The whole text is compared, so a variable inherited from the test's own environment would
    // fail it. The last line is the working directory.
    EXPECT_EQ(text(environment.output), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C.UTF-8\n/\n");

    // Input must be written while output is being read. If the runner wrote everything first, the
    // tool could block on a full output pipe while the runner blocked on a full input pipe.
    const std::string input(100000, 'i');  // more than a pipe holds at once
    const Outcome echo = runTool({"echo"}, 20, input);
    ASSERT_TRUE(echo.ok) << echo.message;
    EXPECT_EQ(text(echo.output), input);
    // Without input, standard input is the null device.
    const Outcome empty = runTool({"echo"});
    ASSERT_TRUE(empty.ok);
    // Had the child inherited the test's own standard input, this could return foreign data or
    // wait until the time-out.
    EXPECT_TRUE(empty.output.empty());
}

TEST(MountCommand, AProgramThatCannotStartIsThePlatformsError) {
    EXPECT_THROW(MountCommand::run("/nonexistent/tool", {}, 5, true), quorlin::ProcessStartError);
}

TEST(MountCommand, ATimeOutTerminatesTheToolWhenAsked) {
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = outcome([&] {
        // The empty braces stand for no servicing. The last argument is called with the pid once
        // the tool has started, which is how the test can look at the process afterwards.
        return MountCommand::run(kTool, {"sleep", "30"}, 0.3, true, std::nullopt, {},
                                 [&](pid_t p) { pid = p; });
    });
    EXPECT_EQ(got.code, "timeout");
    EXPECT_EQ(got.message, "quorlin-fake-tool did not finish. The session is kept for recovery.");
    // The tool would sleep for 30 seconds, so returning this early shows that the run did not wait
    // for it to finish by itself.
    EXPECT_LT(secondsSince(start), 5.0);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(alive(pid));
}

TEST(MountCommand, AToolThatIgnoresSigtermIsKilledTwoSecondsLater) {
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const Outcome got = outcome([&] {
        // A second is ample for the tool to start ignoring SIGTERM.
        return MountCommand::run(kTool, {"stubborn"}, 1.0, true, std::nullopt, {},
                                 [&](pid_t p) { pid = p; });
    });
    const double took = secondsSince(start);
    EXPECT_EQ(got.code, "timeout");
    // One second of time-out plus two seconds between SIGTERM and SIGKILL make 3.0; the bound
    // leaves a tenth for imprecise timing. The upper bound is loose to allow for a busy machine.
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 10.0);
    EXPECT_FALSE(alive(pid));
}

TEST(MountCommand, WithoutTerminationTheToolIsLeftRunning) {
    pid_t pid = 0;
    const Outcome got = outcome([&] {
        return MountCommand::run(kTool, {"sleep", "30"}, 0.2, false, std::nullopt, {},
                                 [&](pid_t p) { pid = p; });
    });
    EXPECT_EQ(got.code, "timeout");
    // This must stop the test when no pid was reported: kill with pid 0 would signal the test's
    // whole process group.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    kill(pid, SIGKILL);
    // Reaped in the background: it does not stay a zombie.
    EXPECT_TRUE(reaped(pid));
}

TEST(MountCommand, ServicingRunsWhileTheToolRunsAndItsFailureEndsTheRun) {
    // The tool ends once the fifth servicing has let it.
    const testsupport::TempDir dir;
    const std::string release = dir.file("release");
    int calls = 0;
    const Outcome done = outcome([&] {
        return MountCommand::run(kTool, {"wait-for", release}, 10, true, std::nullopt, [&] {
            // Equality makes the file once only. The temporary stream is closed at the end of the
            // statement, so the file is complete when the tool sees it.
            if (++calls == 5) {
                std::ofstream(release).put('x');
            }
        });
    });
    EXPECT_TRUE(done.ok) << done.message;
    // More than five calls are allowed, since servicing may run again before the tool notices the
    // file and ends.
    EXPECT_GE(calls, 5);

    pid_t pid = 0;
    calls = 0;
    const Outcome stopped = outcome([&] {
        return MountCommand::run(
            kTool, {"sleep", "30"}, 10, true, std::nullopt,
            [&] {
                if (++calls == 3) {
                    throw EngineFailure("cancelled", "stopped by servicing");
                }
            },
            [&](pid_t p) { pid = p; });
    });
    EXPECT_EQ(stopped.code, "cancelled");
    // An exact count: once servicing has thrown, it is not called again while the tool is being
    // ended.
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(alive(pid));
}

TEST(MountCommand, AStartedCallbackFailureLeavesTheToolRunning) {
    pid_t pid = 0;
    const Outcome got = outcome([&] {
        return MountCommand::run(kTool, {"sleep", "30"}, 10, true, std::nullopt, {}, [&](pid_t p) {
            pid = p;
            // Termination is switched on in this run, yet a failure here does not end the tool,
            // unlike a failure in servicing. The pid is stored before the throw so that the test
            // can still find the process and end it.
            throw EngineFailure("file", "cannot save");
        });
    });
    EXPECT_EQ(got.code, "file");
    EXPECT_TRUE(alive(pid));
    kill(pid, SIGKILL);
}

// Records are saved by a real service registry in a private runtime
// directory, as the service saves them.
class RecordedCommand : public ::testing::Test {
  protected:
    RecordedCommand() {
        const std::string uuid = "6F1D4C52-9B8E-4A77-8E1C-2D3B4A5C6D7E";
        session_.id = *quorlin::Uuid::parse(uuid);
        session_.operationID = session_.id;
        session_.path = "/home/u/box.xqm";
        // A mount point of the older form, which a registry accepts without
        // having computed its mount root.
        session_.fusePath = "/private/tmp/Brimvale-" + std::to_string(geteuid()) + "/" + uuid;
        session_.guestPath = session_.fusePath;
        session_.filesystemBackend = "exfat";
        session_.version = 3;  // an old record: the run stores the version that knows the field
        // The directory carries the session's id as its name, and session.json inside it is the
        // file that saver() writes through the service and onDisk() reads.
        EXPECT_EQ(mkdir(dir_.file(uuid).c_str(), 0700), 0);
        file_ = dir_.file(uuid + "/session.json");
    }

    // Each state is copied into saved_ before it is saved, so the list keeps the order of the
    // saves and is not changed by later edits to the session. The function refers to the fixture
    // and must not outlive it.
    std::function<void(const MountSession &)> saver() {
        return [this](const MountSession &s) {
            saved_.push_back(s);
            service_.save(s);
        };
    }
    // Reads the file anew on each call, also while a tool is running, so the tests compare what
    // another process would find and not what is in memory.
    MountSession onDisk() const {
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return MountSession::fromJson(quorlin::json::parse(text.str()));
    }

    // Must stay above service_, whose initialiser uses its path. Members are destroyed in reverse
    // order, so the service also goes before its directory.
    testsupport::TempDir dir_;
    quorlin::MountService service_{dir_.path()};
    std::string file_;
    MountSession session_;
    std::vector<MountSession> saved_;
};

TEST_F(RecordedCommand, TheRecordGoesFromUnknownToIdentifiedToAbsent) {
    const std::string boot = quorlin::RuntimeProtection::bootIdentifier();
    std::optional<MountSession> whileRunning;
    // The tool runs until the record has been read: on a busy disk, saving
    // the record can take longer than a short sleep.
    const std::string release = dir_.file("release");
    const Bytes output =
        MountCommand::recorded(kTool, {"wait-for", release}, session_, 10, saver(), [&] {
            // Only the first servicing reads the record, and only then is the tool released. The
            // copy therefore surely dates from the time the tool was running.
            if (!whileRunning) {
                whileRunning = onDisk();
                std::ofstream(release).put('x');
            }
        });
    EXPECT_TRUE(output.empty());
    ASSERT_EQ(saved_.size(), 3u);
    // Saved before the tool starts, with zeros for the pid and start time. If the service died
    // between the start and the next save, this would still tell that a command may have run in
    // this boot.
    EXPECT_EQ(saved_[0].storageCommand, (StorageCommand{boot, 0, 0}));
    EXPECT_EQ(saved_[0].version, 4);  // exfat's record version
    ASSERT_TRUE(saved_[1].storageCommand);
    EXPECT_GT(saved_[1].storageCommand->pid, 0);
    EXPECT_NE(saved_[1].storageCommand->start, 0u);
    EXPECT_FALSE(saved_[2].storageCommand);
    EXPECT_FALSE(session_.storageCommand);
    // What a service restarted during the run would have found.
    ASSERT_TRUE(whileRunning);
    EXPECT_EQ(whileRunning->storageCommand, saved_[1].storageCommand);
    EXPECT_FALSE(onDisk().storageCommand);
}

TEST_F(RecordedCommand, AToolThatTimesOutKeepsItsRecordUntilItHasEnded) {
    const Outcome got = outcome([&] {
        return MountCommand::recorded(kTool, {"sleep", "30"}, session_, 0.3, saver());
    });
    EXPECT_EQ(got.code, "timeout");
    // A service started after this one died finds the tool in the record.
    quorlin::MountService next(dir_.path());
    next.load();
    // The first warning is only looked up when the assertion fails, so indexing an empty list does
    // not happen on success.
    ASSERT_TRUE(next.registryWarnings().empty()) << next.registryWarnings()[0];
    ASSERT_EQ(next.sessions().count(session_.id), 1u);
    const MountSession stored = next.sessions().at(session_.id);
    EXPECT_EQ(stored, onDisk());
    ASSERT_TRUE(stored.storageCommand);
    const StorageCommand command = *stored.storageCommand;
    // The caller's session was updated along with the file, so both still name the running tool
    // after the time-out.
    EXPECT_EQ(session_.storageCommand, command);
    // Never terminated: it still runs, and teardown must wait for it.
    ASSERT_TRUE(alive(command.pid));
    try {
        command.requireFinished();
        ADD_FAILURE() << "a running tool passed";
    } catch (const EngineFailure &failure) {
        EXPECT_EQ(failure.code(), "commandRunning");
    }
    kill(command.pid, SIGKILL);
    // Waits up to two seconds, 100 times 20 ms, because the signal takes effect a little later. It
    // need not be reaped, since a zombie already counts as ended.
    for (int i = 0; i < 100 && alive(command.pid); ++i) {
        usleep(20000);
    }
    EXPECT_NO_THROW(command.requireFinished());
}

TEST_F(RecordedCommand, AFailedToolLeavesNoRecord) {
    const Outcome got = outcome([&] {
        return MountCommand::recorded(kTool, {"fail", "1", "busy"}, session_, 10, saver());
    });
    EXPECT_EQ(got.code, "storage");
    EXPECT_EQ(got.message, "busy");
    // Unlike after a time-out, the tool is known to have ended here, so its record is cleared even
    // though the command failed.
    EXPECT_FALSE(onDisk().storageCommand);
    EXPECT_FALSE(session_.storageCommand);
}

TEST_F(RecordedCommand, NothingRunsWhenTheFirstRecordCannotBeSaved) {
    const std::string marker = dir_.file("ran");
    const Outcome got = outcome([&] {
        // The command would create the marker file, so its absence afterwards proves that the save
        // comes before the start and that a failed save prevents it.
        return MountCommand::recorded(
            "/usr/bin/touch", {marker}, session_, 10,
            [](const MountSession &) { throw EngineFailure("file", "disk full"); });
    });
    EXPECT_EQ(got.code, "file");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(StorageCommandRecord, RequireFinishedByBootAndIdentity) {
    const std::string boot = quorlin::RuntimeProtection::bootIdentifier();
    // An empty string stands for no failure, that is, the command counts as finished.
    const auto codeOf = [](const StorageCommand &command) -> std::string {
        try {
            command.requireFinished();
        } catch (const EngineFailure &failure) {
            return failure.code();
        }
        return "";
    };
    // The test's own process serves as one that is certainly alive and whose start time can be
    // read.
    const std::uint64_t self = xqm_process_start(getpid());
    // An earlier boot: whatever it says, nothing of it runs now.
    EXPECT_EQ(codeOf({"00000000-0000-0000-0000-000000000000", 0, 0}), "");
    EXPECT_EQ(codeOf({"00000000-0000-0000-0000-000000000000", getpid(), self}), "");
    // This boot, never identified.
    EXPECT_EQ(codeOf({boot, 0, 0}), "commandRecovery");
    // A pid without a start time does not identify a process, since pids are reused. It is treated
    // like an unknown command, even though this pid is alive.
    EXPECT_EQ(codeOf({boot, getpid(), 0}), "commandRecovery");
    // This boot: a live process with that start time, or another one.
    EXPECT_EQ(codeOf({boot, getpid(), self}), "commandRunning");
    // The pid is alive but started at another time, so it now belongs to a different process and
    // the recorded one must have ended.
    EXPECT_EQ(codeOf({boot, getpid(), self + 1}), "");
}

}  // namespace
