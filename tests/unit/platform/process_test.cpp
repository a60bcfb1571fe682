// Child processes: exit statuses, signals through the process descriptor,
// the fixed environment and directory, descriptor inheritance, time-outs, an
// exit that a tracer holds, and writes to a reader that has gone away; the
// processors a process may use.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/process_info.h"
#include "testsupport/temp_dir.h"

namespace {

struct ShellRun {
    int rc = 0;
    bv_child_exit exit{};
    std::string out;
};

// Runs /bin/sh -c SCRIPT with its standard output captured.
ShellRun runShell(const std::string &script, const char *directory = "/", int stdin_fd = -1) {
    ShellRun run;
    int out[2];
    EXPECT_EQ(bv_pipe(out), 0);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    bv_spawn_request request;
    request.program = "/bin/sh";
    request.argv = argv;
    request.envp = bv_child_environment;
    request.directory = directory;
    request.stdin_fd = stdin_fd;
    request.stdout_fd = out[1];
    bv_child child;
    run.rc = bv_spawn(&request, &child);
    bv_fd_close(out[1]);
    if (run.rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = bv_fd_read(out[0], buffer, sizeof buffer)) > 0) {
            run.out.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(bv_child_wait(&child, -1, &run.exit), 0);
        bv_child_release(&child);
    }
    bv_fd_close(out[0]);
    return run;
}

TEST(Process, ExitStatusesAndSignals) {
    struct Case {
        std::string script;
        bool exited;
        int status;
        int signal;
    };
    const std::vector<Case> cases = {
        {"exit 0", true, 0, 0},
        {"exit 2", true, 2, 0},
        {"kill -TERM $$", false, 0, SIGTERM},
        {"kill -KILL $$", false, 0, SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        const ShellRun run = runShell(c.script);
        ASSERT_EQ(run.rc, 0);
        EXPECT_EQ(run.exit.exited, c.exited);
        EXPECT_EQ(run.exit.status, c.status);
        EXPECT_EQ(run.exit.signal, c.signal);
    }
}

TEST(Process, EnvironmentDirectoryAndStreams) {
    const ShellRun run =
        runShell("tr '\\000' ';' < /proc/$$/environ; echo; pwd; cat; echo end >&2");
    ASSERT_EQ(run.rc, 0);
    // Standard input and error default to the null device.
    EXPECT_EQ(run.out, "PATH=/usr/bin:/bin:/usr/sbin:/sbin;LANG=C.UTF-8;\n/\n");
    EXPECT_EQ(runShell("pwd", "/tmp").out, "/tmp\n");
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
    // Even a descriptor opened without close-on-exec stays behind.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const ShellRun run =
        runShell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open");
    EXPECT_EQ(run.out, "");
    close(leaked);
}

TEST(Process, StreamSourcesAmongTheStandardNumbers) {
    // A pipe end that happens to be descriptor 0 of the caller still ends up
    // as the child's standard input.
    int in[2];
    ASSERT_EQ(bv_pipe(in), 0);
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(in[0], 0), 0);
    ASSERT_EQ(bv_fd_write_all(in[1], "hello", 5), 0);
    bv_fd_close(in[1]);
    const ShellRun run = runShell("cat", "/", 0);
    dup2(saved, 0);
    close(saved);
    close(in[0]);
    EXPECT_EQ(run.out, "hello");
}

TEST(Process, StartFailures) {
    const char *argv[] = {"missing", nullptr};
    bv_spawn_request request;
    request.program = "/nonexistent/program";
    request.argv = argv;
    request.envp = bv_child_environment;
    bv_child child;
    EXPECT_EQ(bv_spawn(&request, &child), -XQM_ENOENT);
    EXPECT_EQ(child.pidfd, -1);
    testsupport::TempDir dir;
    const std::string plain = dir.file("plain");
    const std::string garbage = dir.file("garbage");
    const int a = open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int b = open(garbage.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(write(b, "\x7fgarbage", 8), 8);
    close(a);
    close(b);
    // Even root may not execute a file without any execute permission.
    request.program = plain.c_str();
    EXPECT_EQ(bv_spawn(&request, &child), -XQM_EACCES);
    request.program = garbage.c_str();
    EXPECT_EQ(bv_spawn(&request, &child), -XQM_ENOEXEC);
}

TEST(Process, WaitTimeoutAndTermination) {
    const char *argv[] = {"sleep", "30", nullptr};
    bv_spawn_request request;
    request.program = "/bin/sleep";
    request.argv = argv;
    request.envp = bv_child_environment;
    bv_child child;
    ASSERT_EQ(bv_spawn(&request, &child), 0);
    bv_child_exit exit{};
    EXPECT_EQ(bv_child_wait(&child, 50, &exit), -XQM_ETIMEDOUT);
    EXPECT_EQ(bv_child_signal(&child, SIGTERM), 0);
    EXPECT_EQ(bv_child_wait(&child, 10000, &exit), 0);
    EXPECT_FALSE(exit.exited);
    EXPECT_EQ(exit.signal, SIGTERM);
    bv_child_release(&child);
    EXPECT_EQ(bv_child_signal(&child, SIGTERM), -XQM_ESRCH);
}

// A child whose exit a tracer (a debugger) holds has ended for everyone but
// its parent, which cannot reap it until the tracer lets go: a wait of 0
// answers at once that it has not ended, and a longer wait reaps it then.
TEST(Process, WaitForAnExitThatATracerHolds) {
    const char *argv[] = {"sleep", "2", nullptr};
    bv_spawn_request request;
    request.program = "/bin/sleep";
    request.argv = argv;
    request.envp = bv_child_environment;
    bv_child child;
    ASSERT_EQ(bv_spawn(&request, &child), 0);
    int attached[2];
    ASSERT_EQ(bv_pipe(attached), 0);
    constexpr int kHoldSeconds = 3;
    const pid_t tracer = fork();
    if (tracer == 0) {
        const char seized = ptrace(PTRACE_SEIZE, child.pid, nullptr, nullptr) == 0 ? 1 : 0;
        if (bv_fd_write_all(attached[1], &seized, 1) != 0 || !seized) {
            _exit(1);
        }
        // Lets every stop go on; stops at the exit without taking it.
        for (;;) {
            siginfo_t event{};
            if (waitid(P_PID, static_cast<id_t>(child.pid), &event,
                       WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0) {
                _exit(1);
            }
            if (event.si_code != CLD_TRAPPED && event.si_code != CLD_STOPPED) {
                break;
            }
            int status = 0;
            waitpid(child.pid, &status, __WALL);
            ptrace(PTRACE_CONT, child.pid, nullptr,
                   reinterpret_cast<void *>(status >> 16 == 0 ? WSTOPSIG(status) : 0));
        }
        sleep(kHoldSeconds);
        waitpid(child.pid, nullptr, __WALL);
        _exit(0);
    }
    ASSERT_GT(tracer, 0);
    bv_fd_close(attached[1]);
    char seized = 0;
    const bool answered = bv_fd_read(attached[0], &seized, 1) == 1;
    bv_fd_close(attached[0]);
    if (!answered || !seized) {
        waitpid(tracer, nullptr, 0);
        bv_child_wait(&child, -1, nullptr);
        bv_child_release(&child);
        GTEST_SKIP() << "cannot trace a process here";
    }
    // Ended: the process table shows it so while the tracer holds it.
    bv_process_info info{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((bv_process_query(child.pid, &info) != 0 || info.state != BV_PROCESS_ZOMBIE) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(info.state, BV_PROCESS_ZOMBIE);

    bv_child_exit exit{};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(bv_child_wait(&child, 0, &exit), -XQM_ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(bv_child_wait(&child, 50, &exit), -XQM_ETIMEDOUT);
    EXPECT_EQ(bv_child_wait(&child, 30000, &exit), 0);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    bv_child_release(&child);
    int status = 0;
    EXPECT_EQ(waitpid(tracer, &status, 0), tracer);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Process, WriteToAGoneReaderFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action here: raising it would end the test.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    int fds[2];
    ASSERT_EQ(bv_pipe(fds), 0);
    bv_fd_close(fds[0]);
    EXPECT_EQ(bv_fd_write_all(fds[1], "x", 1), -XQM_EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    bv_fd_close(fds[1]);
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

// A process is found by its command line only while it runs: ended and not
// yet reaped (a zombie), or reaped, it is gone; one of another user is never
// found.
TEST(ProcessFind, FindsARunningProcessOfTheUserByItsCommandLine) {
    const std::string marker = "bv-process-find-" + std::to_string(getpid());
    // The shell's built-in read waits on the pipe, keeping its command line
    // (a command the shell ran would replace it).
    const char *argv[] = {"/bin/sh", "-c", "read line", marker.c_str(), nullptr};
    int input[2];
    ASSERT_EQ(bv_pipe(input), 0);
    bv_spawn_request request;
    request.program = "/bin/sh";
    request.argv = argv;
    request.envp = bv_child_environment;
    request.stdin_fd = input[0];
    bv_child child;
    ASSERT_EQ(bv_spawn(&request, &child), 0);
    bv_fd_close(input[0]);
    // The last argument is the marker.
    const auto marked = [](const char *arguments, size_t length, void *context) {
        const std::string &wanted = *static_cast<const std::string *>(context);
        const std::string line(arguments, length);
        const size_t last = line.rfind('\0', line.size() - 2);
        return line.compare(last + 1, std::string::npos, wanted + '\0') == 0;
    };
    const auto find = [&](uint32_t euid) {
        int32_t pid = 0;
        const int found = bv_process_find(euid, marked, const_cast<std::string *>(&marker), &pid);
        return found == 1 ? pid : found;
    };
    // The spawn returns while the new program may still be setting up its
    // arguments: until then its command line reads empty.
    int32_t found = 0;
    for (int attempt = 0; attempt < 500 && found == 0; ++attempt) {
        found = find(geteuid());
        if (found == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(found, child.pid);
    EXPECT_EQ(find(geteuid() + 1), 0);
    ASSERT_EQ(bv_child_signal(&child, SIGKILL), 0);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(find(geteuid()), 0) << "a zombie";
    bv_child_exit exit{};
    EXPECT_EQ(bv_child_wait(&child, 10000, &exit), 0);
    bv_child_release(&child);
    bv_fd_close(input[1]);
    EXPECT_EQ(find(geteuid()), 0);
}

}  // namespace

// The processors counted are those the caller may run on, as taskset or a
// cpuset narrows them, not every processor of the machine.
// A process's I/O counts grow with what it reads and writes; another
// user's are refused, and a process that is gone has none.
TEST(ProcessIo, CountsWhatTheProcessReadsAndWrites) {
    bv_process_io before{};
    ASSERT_EQ(bv_process_io_counts(getpid(), &before), 0);
    char bytes[100];
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    ASSERT_EQ(read(zero, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    close(zero);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(write(null, bytes, 30), 30);
    close(null);
    bv_process_io after{};
    ASSERT_EQ(bv_process_io_counts(getpid(), &after), 0);
    EXPECT_GE(after.read_bytes, before.read_bytes + sizeof bytes);
    EXPECT_GE(after.reads, before.reads + 1);
    EXPECT_GE(after.written_bytes, before.written_bytes + 30);
    EXPECT_GE(after.writes, before.writes + 1);

    EXPECT_EQ(bv_process_io_counts(0, &after), -XQM_EINVAL);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_EQ(bv_process_io_counts(child, &after), -XQM_ESRCH);
    if (geteuid() == 0) {
        // A process of another user, which keeps its counts to itself.
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
                close(ready[1]);
                pause();
            }
            _exit(1);
        }
        close(ready[1]);
        char ignored = 0;
        EXPECT_EQ(read(ready[0], &ignored, 1), 0);  // closed once the ids changed
        close(ready[0]);
        // Looked at by a third user.
        const pid_t looker = fork();
        ASSERT_GE(looker, 0);
        if (looker == 0) {
            bv_process_io counts{};
            _exit(setresgid(65533, 65533, 65533) == 0 && setresuid(65533, 65533, 65533) == 0 &&
                          bv_process_io_counts(child, &counts) == -XQM_EACCES
                      ? 0
                      : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(looker, &status, 0), looker);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST(UsableProcessors, FollowTheAffinityMask) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(bv_usable_processors(), static_cast<unsigned>(CPU_COUNT(&mask)));

    int first = 0;
    while (!CPU_ISSET(first, &mask)) {
        ++first;
    }
    unsigned narrowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            narrowed = bv_usable_processors();
        }
    }).join();
    EXPECT_EQ(narrowed, 1u);
}
