// Kills a child process right after one of its system calls that change
// files (create, write, name, rename, remove, flush), through ptrace: a sweep
// over those calls reaches every state on disk a crash could leave behind.
// The same sweep can send a signal that the child lives on with, to reach
// every moment at which a cancellation could arrive.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// What a traced child did before it ended.
struct KillPointRun {
    bool traced = false;      // false: this process may not trace its children
    std::vector<long> calls;  // the file-changing calls that returned, by number, in order
    bool killed = false;      // the decision fired (and its signal was sent)
    int exit_code = -1;       // the exit status when it ended by itself
    int signal = 0;           // the signal that ended it, when one did
    std::string out;          // a program's standard output and error
    std::string err;
};

// Asked after each file-changing call of the child returned (its index from 1
// and its system call number): true kills the child there, before it runs on.
using KillDecision = std::function<bool(int index, long number)>;

// True when `number` only writes data into an open file (write, pwrite and
// their vector forms), as opposed to creating, naming, removing or flushing one.
bool is_data_write(long number);

// Runs `body` in a forked child whose main thread is traced; the child ends
// with _exit(body()) unless the decision kills it first. Calls of other
// threads are not seen. The child must not print to standard output.
KillPointRun run_with_kill_point(const std::function<int()> &body, const KillDecision &decision);

// The environment of a traced program unless the caller gives one.
inline const std::vector<std::string> kTracedProgramEnvironment = {
    "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};

// The same for a program: `argv` with `input` on its standard input and
// `environment` as its whole environment, plus ASAN_OPTIONS=detect_leaks=0
// when it sets no ASAN_OPTIONS (a sanitised build's leak check cannot run
// under ptrace).
KillPointRun run_program_with_kill_point(
    const std::vector<std::string> &argv, const std::string &input, const KillDecision &decision,
    const std::vector<std::string> &environment = kTracedProgramEnvironment);

// As run_program_with_kill_point, but where the decision fires the program is
// sent `signal` (SIGTERM, say) and goes on to whatever end it then takes, as
// a program does that a client cancels at that moment.
KillPointRun run_program_with_signal_point(
    const std::vector<std::string> &argv, const std::string &input, const KillDecision &decision,
    int signal, const std::vector<std::string> &environment = kTracedProgramEnvironment);

}  // namespace testsupport
