// Child processes for the runtime tests: a sleeper that stays until it is
// killed, and a look at a process's scheduler state in /proc.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace runtimetest {

// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z'...), '?' when unknown.
inline char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Polls until the process reaches the state, for at most five seconds.
inline bool waitForState(pid_t pid, char state) {
    for (int i = 0; i < 500; ++i) {
        if (stateOf(pid) == state) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child that sleeps until killed, as `uid` when that is not the caller's
// own (it exits with 90 when it cannot drop to it); reaped by the destructor.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(uid_t uid = geteuid()) {
        pid = fork();
        if (pid == 0) {
            if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) {
                _exit(90);
            }
            for (;;) {
                pause();
            }
        }
    }
    ~Sleeper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
};

}  // namespace runtimetest
