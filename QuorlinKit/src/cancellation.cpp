// Task cancellation: a final flag and the handlers of the operations running
// on the task's behalf.
#include "quorlin/cancellation.h"

#include <utility>

namespace quorlin {

// Rethrows the stored exception so that the catch clauses can sort it by type; types derived from
// OperationCancelled match too. `error` must hold an exception.
bool isCancellation(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

// The handlers run on the calling thread with the mutex held, so a Handler being destroyed
// elsewhere waits until they have finished. Later calls return early, which keeps each handler to
// one run.
void Cancellation::cancel() {
    std::lock_guard guard(mutex_);
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    for (auto &handler : handlers_) {
        handler();
    }
}

bool Cancellation::isCancelled() const {
    std::lock_guard guard(mutex_);
    return cancelled_;
}

Cancellation::Handler::Handler(Cancellation *cancellation, std::function<void()> handler)
    : cancellation_(cancellation) {
    if (cancellation_ == nullptr) {
        return;
    }
    std::lock_guard guard(cancellation_->mutex_);
    if (cancellation_->cancelled_) {
        // Too late to register: the handler runs at once inside the constructor, and `installed_`
        // stays false so that the destructor erases nothing.
        handler();
        return;
    }
    entry_ = cancellation_->handlers_.insert(cancellation_->handlers_.end(), std::move(handler));
    installed_ = true;
}

// Once this returns, cancel() can no longer call the handler, so whatever the handler refers to
// may then be released.
Cancellation::Handler::~Handler() {
    if (installed_) {
        std::lock_guard guard(cancellation_->mutex_);
        cancellation_->handlers_.erase(entry_);
    }
}

}  // namespace quorlin
