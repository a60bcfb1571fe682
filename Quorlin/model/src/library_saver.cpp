// The library's writer thread.
#include "library_saver.h"

#include <exception>
#include <utility>

namespace quorlin::app {

LibrarySaver::LibrarySaver(std::function<void(const std::string &)> write,
                           std::function<void(std::exception_ptr)> failed)
    : write_(std::move(write)), failed_(std::move(failed)) {}

LibrarySaver::~LibrarySaver() {
    {
        // Set under the lock so that run() cannot check its condition, miss the flag and then
        // sleep through the notification, which would leave join() waiting forever.
        const std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LibrarySaver::save(std::string text) {
    {
        const std::lock_guard guard(lock_);
        pending_ = std::move(text);
        if (!thread_.joinable()) {
            // The new thread blocks on lock_ until this scope ends, so it finds pending_ filled.
            thread_ = std::thread([this] { run(); });
        }
    }
    changed_.notify_all();
}

void LibrarySaver::wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !pending_ && !writing_; });
}

void LibrarySaver::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return pending_ || stopping_; });
        // Stopping still writes what waits.
        if (!pending_) {
            return;
        }
        const std::string text = std::move(*pending_);
        // A moved-from optional still holds a value, so without the reset the loop would write
        // again with no new text.
        pending_.reset();
        writing_ = true;
        guard.unlock();
        std::exception_ptr error;
        try {
            write_(text);
        } catch (...) {
            error = std::current_exception();
        }
        guard.lock();
        if (error && !pending_) {
            // failed_ runs unlocked, so it may call save(); wait() called from it would never
            // return, because writing_ stays true until it is done.
            guard.unlock();
            failed_(error);
            guard.lock();
        }
        writing_ = false;
        changed_.notify_all();
    }
}

}  // namespace quorlin::app
