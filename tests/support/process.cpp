// Child processes for tests: spawn, feed, capture, time out.
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

// Close-on-exec matters here: a child that inherited the write end of its own input pipe would
// never see the end of its input.
void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
}

}  // namespace

// Spawns the program, writes all of the input, collects both output streams until they close or
// time runs out, and then reaps the child. The result holds either an exit code or a signal
// number.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options) {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 survive the exec while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<char *> args;
    // argv must not be empty, and its first entry must be a path, because PATH is not searched.
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> env;
    for (const std::string &entry : options.environment) {
        env.push_back(const_cast<char *>(entry.c_str()));
    }
    env.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop the child's ends; while it held a write end, reading the output would
    // never reach its end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    if (options.started) {
        options.started(pid);
    }

    ProcessResult result;
    // Standard input is written whole first; the programs under test read it
    // before they print anything of size.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // With SIGPIPE ignored, a child that stops reading makes write fail instead of killing the
    // test; the rest of the input is then dropped.
    while (written < options.input.size()) {
        ssize_t n = write(in[1], options.input.data() + written, options.input.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    int stdin_fd = in[1];
    // Closing tells the child that its input is over. Otherwise the pipe stays open until the
    // output loop ends, which keeps a program that waits for commands alive.
    if (options.close_stdin) {
        close(stdin_fd);
        stdin_fd = -1;
    }

    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int open_streams = 2;
    bool out_open = true, err_open = true;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time runs from the end of the input writing. Output collected so far is kept, and
        // the reaping below then records the kill signal.
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // poll skips an entry whose descriptor is -1, so a closed stream no longer wakes the loop.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        int n = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            // Testing for any event also catches a hang-up without data; the read then returns 0
            // and closes the stream. After an interrupted poll both fields are still 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                // The callback gets all output so far, not just the new piece, so it can look for
                // text split over two reads.
                if (i == 0 && options.on_output) {
                    options.on_output(pid, result.out);
                }
            } else if (got == 0 || (got < 0 && errno != EINTR)) {
                (i == 0 ? out_open : err_open) = false;
                --open_streams;
            }
        }
    }
    if (stdin_fd >= 0) {
        close(stdin_fd);
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string bin_dir() {
    const char *dir = std::getenv("BV_BIN_DIR");
    if (dir == nullptr) {
        throw std::runtime_error("BV_BIN_DIR is not set; run the test through ctest");
    }
    return dir;
}

std::string program(const std::string &name) {
    return bin_dir() + "/" + name;
}

// The input argument replaces whatever options.input held; the caller's options are a copy and
// stay unchanged.
ProcessResult run_program(const std::string &name, const std::vector<std::string> &arguments,
                          const std::string &input, ProcessOptions options) {
    std::vector<std::string> argv{program(name)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    options.input = input;
    return run_process(argv, options);
}

// Drops one final newline and returns what follows the newline before it. For "a\nb\n" end is 3,
// the search finds index 1, and the result is "b". For "a\n\n" the result is empty.
std::string last_line(const std::string &out) {
    size_t end = out.size();
    if (end > 0 && out[end - 1] == '\n') {
        --end;
    }
    // With end at 0, end - 1 would wrap around to the largest size, so that case is kept apart.
    const size_t start = end == 0 ? std::string::npos : out.rfind('\n', end - 1);
    const size_t first = start == std::string::npos ? 0 : start + 1;
    return out.substr(first, end - first);
}

}  // namespace testsupport
