// The real brimvale with a pseudo-terminal as its controlling terminal: what a
// user at the keyboard sees and types at its prompts.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.h"

namespace clitest {

// brimvale in a new session whose controlling terminal is a pseudo-terminal;
// its standard output and error go to pipes, so that the terminal shows only
// what the tool writes there itself.
class TerminalRun {
  public:
    // `program` is the tool to run, the built brimvale when empty. With
    // `holdInput`, standard input is a pipe that stays open and empty until
    // the run ends (a read of it never returns); otherwise it holds `input`
    // and then ends.
    TerminalRun(const std::vector<std::string> &arguments, const std::string &input = "",
                const std::string &program = "", bool holdInput = false) {
        std::vector<std::string> argv{program.empty() ? testsupport::program("brimvale") : program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> args;
        for (std::string &a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        const char *environment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8", nullptr};
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) {
            throw std::runtime_error("forkpty");
        }
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(args[0], args.data(), const_cast<char *const *>(environment));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (holdInput) {
            input_ = in[1];
            return;
        }
        // The input is written whole and closed: small enough for a pipe.
        if (!input.empty() &&
            write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            throw std::runtime_error("write");
        }
        close(in[1]);
    }

    ~TerminalRun() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(out_);
        close(err_);
        if (input_ >= 0) {
            close(input_);
        }
    }

    // Reads the terminal until its transcript ends with `text`; false after
    // the time-out or once the terminal is closed.
    bool waitFor(const std::string &text, int seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!transcript_.ends_with(text)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n < 0 && errno == EIO) {
                // No descriptor of the terminal is open until the tool opens
                // it for its prompt.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (n <= 0) {
                return false;
            }
            transcript_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Waits for the tool to end without writing to its terminal: true once it
    // has exited with the terminal untouched; false as soon as anything shows
    // there (a prompt, kept in the transcript), after which the tool is killed
    // so that finish() returns; false, and killed, after the time-out.
    bool endsWithoutPrompt(int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            char buffer[4096];
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    transcript_.append(buffer, static_cast<std::size_t>(n));
                    kill(pid_, SIGKILL);
                    return false;
                }
            }
            // Looked at without reaping, so that finish() still collects it.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_) {
                drainTerminal();
                return transcript_.empty();
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // What a user types (a line feed ends each answer).
    void type(const std::string &text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(master_, text.data() + done, text.size() - done);
            if (n <= 0) {
                throw std::runtime_error("terminal write");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits for the end: the exit status (or -signal) and both streams.
    testsupport::ProcessResult finish() {
        testsupport::ProcessResult result;
        drainTerminal();
        result.out = readAll(out_);
        result.err = readAll(err_);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
        return result;
    }

    const std::string &transcript() const { return transcript_; }
    int master() const { return master_; }
    pid_t pid() const { return pid_; }

  private:
    static std::string readAll(int fd) {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) {
                break;
            }
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Whatever the tool still writes to the terminal until it lets go of it.
    void drainTerminal() {
        char buffer[4096];
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                return;
            }
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            transcript_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1;
    int input_ = -1;  // the held standard input's write end
    int out_ = -1;
    int err_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string transcript_;
};

}  // namespace clitest
