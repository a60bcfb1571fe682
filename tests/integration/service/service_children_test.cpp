// Every child the mount service starts is reaped: an ordinary user made by the
// test mounts and unmounts several ext4 containers at once through brimvale
// and the service it starts; a worker is killed under a mounted session and
// under one kept for recovery; a debugger holds the end of a worker whose
// session is unmounted. Each time the service is soon left with no child that
// has ended and none beyond the workers of the sessions that still live.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/process_info.h"
#include "platform/process_watch.h"
#include "platform/unique_fd.h"
#include "quorlin/json.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "children test password";
// Sessions mounted and unmounted at once in CI; the sweep takes more, in
// waves no larger than the service's session limit.
constexpr int kSessionsAtOnce = 6;
constexpr int kSweepSessions = 50;
constexpr int kSessionLimit = 16;

struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    std::string name;
};

// The processes whose parent is `parent`, with their state, from /proc.
std::vector<ProcessEntry> childrenOf(pid_t parent) {
    std::vector<ProcessEntry> found;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string pid = entry->path().filename();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry->path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // The name is in parentheses and may hold either.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        ProcessEntry child;
        pid_t parentPid = 0;
        if (rest >> child.state >> parentPid && parentPid == parent) {
            child.pid = static_cast<pid_t>(std::stol(pid));
            child.name = stat.substr(open + 1, close - open - 1);
            found.push_back(child);
        }
    }
    return found;
}

// The children of `service` that should not be there: every one that has
// ended (state Z) and every one that is not among `live`, described; empty
// when there is none.
std::string strayChildren(pid_t service, const std::set<pid_t> &live) {
    std::string stray;
    for (const ProcessEntry &child : childrenOf(service)) {
        if (child.state == 'Z' || !live.contains(child.pid)) {
            stray += " " + std::to_string(child.pid) + " " + child.name + " (" + child.state + ")";
        }
    }
    return stray;
}

// A debugger attached to a process (as the superuser): it lets every signal
// through and, once the process has ended, holds that end until release(), as
// a debugger does until it has looked at it. Meanwhile the process shows as
// ended (state Z) and its parent cannot reap it yet.
class HeldExit {
  public:
    explicit HeldExit(pid_t pid) : pid_(pid) {
        std::promise<bool> attached;
        std::future<bool> answer = attached.get_future();
        // Only the thread that attached may resume the process.
        thread_ = std::thread([this, &attached] {
            const bool seized = ptrace(PTRACE_SEIZE, pid_, nullptr, nullptr) == 0;
            attached.set_value(seized);
            if (seized) {
                follow();
            }
        });
        attached_ = answer.get();
    }
    ~HeldExit() { release(); }
    HeldExit(const HeldExit &) = delete;
    HeldExit &operator=(const HeldExit &) = delete;

    bool attached() const { return attached_; }
    bool ended() const { return ended_; }

    // Lets the end go to the parent; a process that has not ended yet is let
    // go as the tracing thread ends.
    void release() {
        released_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void follow() {
        while (!released_) {
            siginfo_t event{};
            if (!ended_ &&
                waitid(P_PID, static_cast<id_t>(pid_), &event,
                       WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL) == 0 &&
                event.si_pid == pid_) {
                if (event.si_code == CLD_TRAPPED || event.si_code == CLD_STOPPED) {
                    int status = 0;
                    waitpid(pid_, &status, __WALL);
                    const int signal = status >> 16 == 0 ? WSTOPSIG(status) : 0;
                    ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void *>(signal));
                    continue;
                }
                ended_ = true;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (ended_) {
            waitpid(pid_, nullptr, __WALL);
        }
    }

    pid_t pid_;
    std::thread thread_;
    bool attached_ = false;
    std::atomic<bool> ended_{false};
    std::atomic<bool> released_{false};
};

class ServiceChildren : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        return account_.run(command, input, 180s);
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        bool password = false) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments, password ? std::string(kPassword) + "\n" : "");
    }

    // `count` containers of the account: one small ext4 container made by the
    // engine, and copies of it made by the account.
    std::vector<std::string> containers(int count) {
        std::vector<std::string> paths;
        const std::string first = containers_ + "/c0.xqm";
        const auto made = asUser({account_.program("quorlin-engine"), "create", first,
                                  std::to_string(8 << 20), "ext4", "CHILDREN"},
                                 testsupport::rekey_request("", kPassword, 9));
        EXPECT_EQ(made.exit_code, 0) << testsupport::last_line(made.out) << made.err;
        paths.push_back(first);
        for (int i = 1; i < count; ++i) {
            const std::string copy = containers_ + "/c" + std::to_string(i) + ".xqm";
            const auto copied = asUser({"/bin/cp", "--sparse=always", first, copy});
            EXPECT_EQ(copied.exit_code, 0) << copied.err;
            paths.push_back(copy);
        }
        return paths;
    }

    // Mounts every container at once, every other one writable (the first
    // read-only): the sessions that came up.
    std::vector<quorlin::Json> mountAll(const std::vector<std::string> &paths) {
        std::vector<testsupport::ProcessResult> results(paths.size());
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            clients.emplace_back([&, i] {
                std::vector<std::string> arguments{"mount", paths[i], "--password-stdin", "--json"};
                if (i % 2 == 1) {
                    arguments.push_back("--experimental-write");
                }
                results[i] = brimvale(arguments, true);
            });
        }
        for (std::thread &client : clients) {
            client.join();
        }
        std::vector<quorlin::Json> sessions;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(results[i].exit_code, 0) << paths[i] << ": " << results[i].err;
            if (results[i].exit_code != 0) {
                continue;
            }
            // The reply lists every session; this mount's is the one of its path.
            for (const quorlin::Json &session : quorlin::json::parse(results[i].out)) {
                if (session["path"] == paths[i]) {
                    sessions.push_back(session);
                }
            }
        }
        return sessions;
    }

    // Unmounts every session at once.
    void unmountAll(const std::vector<quorlin::Json> &sessions) {
        std::vector<testsupport::ProcessResult> results(sessions.size());
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            clients.emplace_back([&, i] {
                results[i] = brimvale({"unmount", sessions[i]["id"].get<std::string>()});
            });
        }
        for (std::thread &client : clients) {
            client.join();
        }
        for (const testsupport::ProcessResult &result : results) {
            EXPECT_EQ(result.exit_code, 0) << result.err;
        }
    }

    pid_t servicePid() const {
        std::ifstream file(account_.user().home() + "/.local/share/Quorlin/run/service.pid");
        pid_t pid = 0;
        file >> pid;
        return pid;
    }

    // Waits until the service's children are the workers of `sessions`
    // alone, none of them ended; what was still stray at the deadline.
    std::string strayAfterWaiting(const std::vector<quorlin::Json> &sessions) const {
        const pid_t service = servicePid();
        if (service <= 0) {
            return "no service pid";
        }
        std::set<pid_t> live;
        for (const quorlin::Json &session : sessions) {
            live.insert(session["workerPID"].get<pid_t>());
        }
        std::string stray;
        mounttest::wait_for(
            [&] {
                stray = strayChildren(service, live);
                return stray.empty();
            },
            30s);
        return stray;
    }

    // Mounts and unmounts `total` containers, at most `atOnce` at a time;
    // after each wave the service has no child left.
    void mountAndUnmountInWaves(int total, int atOnce) {
        const std::vector<std::string> paths = containers(total);
        ASSERT_FALSE(HasFailure());
        for (int first = 0; first < total; first += atOnce) {
            const std::vector<std::string> wave(paths.begin() + first,
                                                paths.begin() + std::min(total, first + atOnce));
            const std::vector<quorlin::Json> sessions = mountAll(wave);
            ASSERT_EQ(sessions.size(), wave.size());
            EXPECT_EQ(strayAfterWaiting(sessions), "") << "while mounted";
            unmountAll(sessions);
            EXPECT_EQ(strayAfterWaiting({}), "") << "after the unmounts of wave " << first / atOnce;
        }
    }

    testsupport::ToolAccount account_{"bvkids" + std::to_string(getpid()),
                                      {"brimvale", "quorlin-engine", "quorlin-mke2fs",
                                       "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem"}};
    const std::string containers_ = account_.containers();
};

// Several containers, half of them writable, mounted at once and unmounted at
// once: every worker is reaped once its session has gone.
TEST_F(ServiceChildren, ConcurrentMountsAndUnmountsLeaveNoChild) {
    mountAndUnmountInWaves(kSessionsAtOnce, kSessionsAtOnce);
}

// The sweep of the same, on request: about fifty sessions, as many at once as
// the service allows.
TEST_F(ServiceChildren, DISABLED_FiftySessionsLeaveNoChild) {
    mountAndUnmountInWaves(kSweepSessions, kSessionLimit);
}

// How a worker dies in the tests of its reaping.
struct Death {
    const char *name;
    // Its session is kept for recovery with its volume still mounted: the
    // volume's filesystem process is stopped when the worker dies, so the
    // teardown that the death starts cannot prove what became of it, and
    // keeps the session until the user unmounts it.
    bool sessionKept;
};

void PrintTo(const Death &death, std::ostream *out) {
    *out << death.name;
}

class WorkerDeath : public ServiceChildren, public ::testing::WithParamInterface<Death> {
  protected:
    std::string phaseOf(const quorlin::Json &session) const {
        const auto listed = brimvale({"sessions", "--json"});
        for (const quorlin::Json &entry :
             quorlin::json::parse(listed.out.empty() ? "[]" : listed.out)) {
            if (entry["id"] == session["id"]) {
                return entry["phase"].get<std::string>();
            }
        }
        return "";
    }
};

// Sends a signal through a process watch when the scope ends, however it ends.
struct SignalAtExit {
    int watch;
    int signal;
    ~SignalAtExit() { bv_process_watch_signal(watch, signal); }
};

// A worker killed beside a session that lives on is reaped, also while its own
// session is kept; unmounting both then leaves no child.
TEST_P(WorkerDeath, TheWorkerIsReaped) {
    const std::vector<std::string> paths = containers(2);
    ASSERT_FALSE(HasFailure());
    const std::vector<quorlin::Json> sessions = mountAll(paths);
    ASSERT_EQ(sessions.size(), 2u);
    const quorlin::Json &dying = sessions[0];
    const pid_t worker = dying["workerPID"].get<pid_t>();
    const bv_unique_fd filesystem(bv_process_watch_open(dying["info"]["filesystemPID"].get<int>()));
    ASSERT_TRUE(filesystem);
    const SignalAtExit neverLeftStopped{filesystem.get(), SIGKILL};
    const pid_t filesystemPid = dying["info"]["filesystemPID"].get<pid_t>();
    if (GetParam().sessionKept) {
        ASSERT_EQ(bv_process_watch_signal(filesystem.get(), SIGSTOP), 0);
        ASSERT_TRUE(mounttest::wait_for(
            [&] {
                bv_process_info info{};
                return bv_process_query(filesystemPid, &info) == 0 &&
                       info.state == BV_PROCESS_STOPPED;
            },
            30s));
    }
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    if (GetParam().sessionKept) {
        ASSERT_TRUE(mounttest::wait_for([&] { return phaseOf(dying) == "recoveryRequired"; }, 30s));
    }
    EXPECT_EQ(strayAfterWaiting({sessions[1]}), "") << "after the worker " << worker << " died";

    bv_process_watch_signal(filesystem.get(), SIGKILL);
    // The service's own passes may have ended the session already.
    const std::string id = dying["id"].get<std::string>();
    const auto unmounted = brimvale({"unmount", id});
    if (unmounted.exit_code != 0) {
        EXPECT_EQ(unmounted.err, "There is no mount session " + id +
                                     ". Use brimvale sessions to find the session UUID.\n");
    }
    unmountAll({sessions[1]});
    EXPECT_EQ(strayAfterWaiting({}), "");
}

INSTANTIATE_TEST_SUITE_P(Deaths, WorkerDeath,
                         ::testing::Values(Death{"InAMountedSession", false},
                                           Death{"InASessionKeptForRecovery", true}),
                         [](const ::testing::TestParamInfo<Death> &death) {
                             return std::string(death.param.name);
                         });

// A worker whose end a debugger holds when its session is unmounted: the
// unmount neither waits for it nor forgets it; the service reaps it as soon
// as the debugger lets go.
TEST_F(ServiceChildren, AWorkerWhoseEndIsHeldIsReapedOnceLetGo) {
    const std::vector<std::string> paths = containers(1);
    ASSERT_FALSE(HasFailure());
    const std::vector<quorlin::Json> sessions = mountAll(paths);
    ASSERT_EQ(sessions.size(), 1u);
    const pid_t worker = sessions[0]["workerPID"].get<pid_t>();
    HeldExit debugger(worker);
    if (!debugger.attached()) {
        brimvale({"unmount", sessions[0]["id"].get<std::string>()});
        GTEST_SKIP() << "cannot trace the worker here";
    }
    const auto done = account_.run(
        {account_.program("brimvale"), "unmount", sessions[0]["id"].get<std::string>()}, "", 60s);
    EXPECT_FALSE(done.timed_out) << "the unmount waited for the held worker";
    EXPECT_EQ(done.exit_code, 0) << done.err;
    ASSERT_TRUE(mounttest::wait_for([&] { return debugger.ended(); }, 30s));
    // Ended and still the service's child, which cannot reap it yet.
    const std::vector<ProcessEntry> held = childrenOf(servicePid());
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const ProcessEntry &child) {
        return child.pid == worker && child.state == 'Z';
    }));
    debugger.release();
    EXPECT_EQ(strayAfterWaiting({}), "");
}

}  // namespace
