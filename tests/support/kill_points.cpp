// Kill points through ptrace: the child's main thread stops at every system
// call, and after each file-changing one the test decides whether it dies.
#include "testsupport/kill_points.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {

namespace {

constexpr int kCannotTrace = 77;

bool creates(uint64_t flags) {
    return (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// Whether the child's descriptor names a file rather than a pipe, a socket
// or a kernel object (an eventfd, say).
bool names_a_file(pid_t pid, uint64_t descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid),
                  static_cast<unsigned long long>(descriptor));
    char target[256];
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return true;  // closed since: counted, to be safe
    }
    return target[0] == '/';
}

// Whether a call with these first arguments can change a file or a directory.
bool changes_files(pid_t pid, long number, const uint64_t *args) {
    if (is_data_write(number)) {
        return args[0] > 2 && names_a_file(pid, args[0]);  // not the standard streams
    }
    switch (number) {
        case SYS_open:
            return creates(args[1]);
        case SYS_openat:
            return creates(args[2]);
        case SYS_openat2:  // its flags are behind a pointer: counted
        case SYS_creat:
        case SYS_link:
        case SYS_linkat:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_unlink:
        case SYS_unlinkat:
        case SYS_mkdir:
        case SYS_mkdirat:
        case SYS_rmdir:
        case SYS_symlink:
        case SYS_symlinkat:
        case SYS_truncate:
        case SYS_ftruncate:
        case SYS_fallocate:
        case SYS_copy_file_range:
        case SYS_chmod:
        case SYS_fchmod:
        case SYS_fchmodat:
        case SYS_chown:
        case SYS_fchown:
        case SYS_fchownat:
        case SYS_lchown:
        case SYS_utimensat:
        case SYS_fsync:
        case SYS_fdatasync:
        case SYS_syncfs:
        case SYS_sync:
        case SYS_sync_file_range:
            return true;
        default:
            return false;
    }
}

void reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
}

// Follows the child from its first stop (the SIGSTOP it raises after
// PTRACE_TRACEME) to its end. Where the decision fires, SIGKILL ends the
// child there; another signal is sent and the child followed to its end.
KillPointRun follow(pid_t pid, const KillDecision &decision, int signal_to_send) {
    KillPointRun run;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return run;
    }
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);  // kCannotTrace: PTRACE_TRACEME was refused
        return run;
    }
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC;
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) != 0) {
        kill(pid, SIGKILL);
        reap(pid);
        return run;
    }
    run.traced = true;
    long number = -1;
    uint64_t args[3] = {};
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) {
            break;
        }
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) {
            break;
        }
        if (WIFEXITED(status)) {
            run.exit_code = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status)) {
            run.signal = WTERMSIG(status);
            return run;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
                continue;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                number = static_cast<long>(info.entry.nr);
                for (int i = 0; i < 3; ++i) {
                    args[i] = info.entry.args[i];
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && number >= 0) {
                const long completed = number;
                number = -1;
                if (info.exit.is_error == 0 && changes_files(pid, completed, args)) {
                    run.calls.push_back(completed);
                    if (!run.killed && decision &&
                        decision(static_cast<int>(run.calls.size()), completed)) {
                        kill(pid, signal_to_send);
                        run.killed = true;
                        if (signal_to_send == SIGKILL) {
                            reap(pid);
                            run.signal = SIGKILL;
                            return run;
                        }
                    }
                }
            }
        } else if ((status >> 8) != (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            deliver = signal;  // a signal meant for the child
        }
    }
    kill(pid, SIGKILL);
    reap(pid);
    return run;
}

std::string contents(int fd) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return text;
}

}  // namespace

bool is_data_write(long number) {
    return number == SYS_write || number == SYS_pwrite64 || number == SYS_writev ||
           number == SYS_pwritev || number == SYS_pwritev2;
}

KillPointRun run_with_kill_point(const std::function<int()> &body, const KillDecision &decision) {
    pid_t pid = fork();
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(kCannotTrace);
        }
        raise(SIGSTOP);
        _exit(body());
    }
    return follow(pid, decision, SIGKILL);
}

namespace {

KillPointRun run_program_traced(const std::vector<std::string> &argv, const std::string &input,
                                const KillDecision &decision, int signal,
                                const std::vector<std::string> &environment) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return {};
    }
    // Output goes into memory files, read once the program has ended: a
    // stopped program never waits for its reader.
    int out = memfd_create("out", MFD_CLOEXEC);
    int err = memfd_create("err", MFD_CLOEXEC);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    // LeakSanitizer cannot stop the threads of a traced program for its check
    // at exit, and would fail the program there.
    std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
    std::vector<char *> env;
    for (const std::string &entry : environment) {
        env.push_back(const_cast<char *>(entry.c_str()));
        if (entry.starts_with("ASAN_OPTIONS=")) {
            no_leak_check.clear();
        }
    }
    if (!no_leak_check.empty()) {
        env.push_back(no_leak_check.data());
    }
    env.push_back(nullptr);
    pid_t pid = out < 0 || err < 0 ? -1 : fork();
    if (pid == 0) {
        if (dup2(in[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(kCannotTrace);
        }
        raise(SIGSTOP);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    close(in[0]);
    KillPointRun run;
    if (pid > 0) {
        // The programs under test read a short request whole; it fits the pipe.
        (void)!write(in[1], input.data(), input.size());
        close(in[1]);
        run = follow(pid, decision, signal);
        run.out = contents(out);
        run.err = contents(err);
    } else {
        close(in[1]);
    }
    if (out >= 0) {
        close(out);
    }
    if (err >= 0) {
        close(err);
    }
    return run;
}

}  // namespace

KillPointRun run_program_with_kill_point(const std::vector<std::string> &argv,
                                         const std::string &input, const KillDecision &decision,
                                         const std::vector<std::string> &environment) {
    return run_program_traced(argv, input, decision, SIGKILL, environment);
}

KillPointRun run_program_with_signal_point(const std::vector<std::string> &argv,
                                           const std::string &input, const KillDecision &decision,
                                           int signal,
                                           const std::vector<std::string> &environment) {
    return run_program_traced(argv, input, decision, signal, environment);
}

}  // namespace testsupport
