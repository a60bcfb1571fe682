// SIGINT and SIGTERM as cancellation of a running operation: both signals are
// blocked and ignored as dispositions while a watcher thread takes them with
// sigtimedwait and cancels the operation's task.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "quorlin_command.h"

namespace quorlin::cli {

namespace {

// The order in which the dispositions are changed and restored.
constexpr int kSignals[] = {SIGINT, SIGTERM};

sigset_t watchedSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

}  // namespace

struct QuorlinCommand::SignalCancellation::State {
    struct sigaction previous[2] = {};
    sigset_t previousMask{};
    std::atomic<bool> stop{false};
    std::thread watcher;
};

QuorlinCommand::SignalCancellation::SignalCancellation() : state_(std::make_unique<State>()) {
    const sigset_t set = watchedSet();
    // Blocked first, so that the threads the operation starts inherit the
    // mask and a signal can only be taken by the watcher.
    pthread_sigmask(SIG_BLOCK, &set, &state_->previousMask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < 2; ++i) {
        sigaction(kSignals[i], &ignore, &state_->previous[i]);
    }
    State *state = state_.get();
    Cancellation *cancellation = &cancellation_;
    try {
        state_->watcher = std::thread([state, cancellation, set] {
            // Blocked signals stay pending even while ignored, so the wait sees
            // them; the short time-out lets the thread notice the end.
            const timespec tick{0, 50 * 1000 * 1000};
            while (!state->stop.load()) {
                siginfo_t info{};
                if (sigtimedwait(&set, &info, &tick) > 0) {
                    cancellation->cancel();
                }
            }
        });
    } catch (...) {
        restore();
        throw;
    }
}

QuorlinCommand::SignalCancellation::~SignalCancellation() {
    state_->stop.store(true);
    if (state_->watcher.joinable()) {
        state_->watcher.join();
    }
    restore();
}

void QuorlinCommand::SignalCancellation::restore() noexcept {
    // Still ignored here: setting the disposition again drops a signal that
    // arrived after the watcher stopped, before the mask is lifted.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : kSignals) {
        sigaction(signal, &ignore, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
    for (std::size_t i = 0; i < 2; ++i) {
        sigaction(kSignals[i], &state_->previous[i], nullptr);
    }
}

}  // namespace quorlin::cli
