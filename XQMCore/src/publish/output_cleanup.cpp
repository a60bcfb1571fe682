// The signal clean-up that removes a copy's temporary output when a terminating
// signal arrives, before the process ends with that signal's default action.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "output_cleanup_internal.h"

namespace {

constexpr int kSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGALRM, SIGTERM,
                            SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The clean-up record of the one output in progress in this process. It is
// process-wide because a signal handler can reach nothing else. Every field
// changes only while the ten signals are blocked in the thread that writes the
// output (the container core drives an output from one thread), so the handler
// never sees it half-updated. `armed` is published with release ordering after
// the name is complete and cleared before the name is, so that a handler running
// on another thread of the process sees either no output or a whole name.
struct OutputCleanup {
    std::atomic<int> armed;
    int directory;
    char temporary_name[256];
    struct sigaction saved[kSignalCount];
    bool installed[kSignalCount];
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

OutputCleanup g_output_cleanup = {{0}, -1, {}, {}, {}};

// Only async-signal-safe calls below: unlinkat, write and raise.
void write_text(const char *text) {
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

extern "C" void output_cleanup_handler(int signal_number) {
    int saved_errno = errno;
    if (g_output_cleanup.armed.load(std::memory_order_acquire) != 0) {
        if (unlinkat(g_output_cleanup.directory, g_output_cleanup.temporary_name, 0) != 0 &&
            errno != ENOENT) {
            write_text(
                "xqmmount: could not remove the temporary output file, which holds the output's "
                "data: ");
            write_text(g_output_cleanup.temporary_name);
            write_text("\n");
        }
    }
    // SA_RESETHAND has put back the default action: the raised signal ends the
    // process once this handler returns (or at once where it is not deferred).
    raise(signal_number);
    errno = saved_errno;
}

bool is_own_handler(const struct sigaction &action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        return action.sa_sigaction != nullptr;
    }
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

}  // namespace

namespace xqm_internal {

void output_signal_set(sigset_t *set) {
    sigemptyset(set);
    for (int s : kSignals) {
        sigaddset(set, s);
    }
}

void block_output_signals(sigset_t *previous) {
    sigset_t set;
    output_signal_set(&set);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

void restore_signal_mask(const sigset_t *previous) {
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
}

bool output_cleanup_armed() {
    return g_output_cleanup.armed != 0;
}

void arm_output_cleanup(int directory, const char *temporary_name,
                        bool keep_own_interrupt_handlers) {
    OutputCleanup &c = g_output_cleanup;
    c.directory = directory;
    size_t length = strnlen(temporary_name, sizeof c.temporary_name - 1);
    std::memcpy(c.temporary_name, temporary_name, length);
    c.temporary_name[length] = '\0';
    c.armed.store(1, std::memory_order_release);

    struct sigaction ours {};
    ours.sa_handler = output_cleanup_handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESETHAND;
    for (int i = 0; i < kSignalCount; ++i) {
        c.installed[i] = false;
        if (sigaction(kSignals[i], nullptr, &c.saved[i]) != 0) {
            continue;
        }
        const struct sigaction &previous = c.saved[i];
        // An ignored signal does not end the process: nothing to clean up.
        if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        // A caller that cancels through its flag finishes and removes the output itself.
        if ((kSignals[i] == SIGINT || kSignals[i] == SIGTERM) && keep_own_interrupt_handlers &&
            is_own_handler(previous)) {
            continue;
        }
        c.installed[i] = sigaction(kSignals[i], &ours, nullptr) == 0;
    }
}

void disarm_output_cleanup() {
    g_output_cleanup.armed.store(0, std::memory_order_release);
    g_output_cleanup.temporary_name[0] = '\0';
}

void restore_output_cleanup() {
    OutputCleanup &c = g_output_cleanup;
    disarm_output_cleanup();
    c.directory = -1;
    for (int i = 0; i < kSignalCount; ++i) {
        if (c.installed[i]) {
            sigaction(kSignals[i], &c.saved[i], nullptr);
            c.installed[i] = false;
        }
    }
}

}  // namespace xqm_internal
