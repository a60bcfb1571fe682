// Kills a replacement at one of its pause states: the step runs in a child
// whose pause hook, at the chosen state, reports on a pipe and waits there to
// be killed with SIGKILL.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>

#include "replace.h"

namespace replacetest {

inline int g_pause_state = -1;
inline int g_pause_pipe = -1;

inline void pause_here(int state) {
    if (state == g_pause_state) {
        char byte = 'p';
        (void)!write(g_pause_pipe, &byte, 1);
        for (;;)
            pause();
    }
}

// Runs `step` in a child stopped at pause state `state` and killed there;
// returns once the child is gone.
inline void killed_at_pause(int state, const std::function<int()> &step) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        g_pause_state = state;
        g_pause_pipe = fds[1];
        replace_test_pause = pause_here;
        _exit(step() == 0 ? 0 : 1);
    }
    close(fds[1]);
    char byte;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    close(fds[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace replacetest
