// Cancellation of a task that runs engine operations, and the error by which a
// cancelled operation ends.
#pragma once

#include <exception>
#include <functional>
#include <list>
#include <mutex>

namespace quorlin {

// The outcome of an operation that stopped because its caller cancelled it.
// Callers tell it apart from EngineFailure by its type (the command-line tool
// exits 130 for it, the app shows the operation's own cancellation notice).
class OperationCancelled : public std::exception {
  public:
    const char *what() const noexcept override { return "Operation cancelled."; }
};

// The error is an OperationCancelled.
bool isCancellation(const std::exception_ptr &error);

// One cancellable task: the party that cancels (a signal watcher, the app's
// cancel button) calls cancel() from any thread; every operation that runs on
// the task's behalf installs a handler for as long as it runs. Cancelling is
// final and happens once: later calls do nothing.
class Cancellation {
  public:
    Cancellation() = default;
    Cancellation(const Cancellation &) = delete;
    Cancellation &operator=(const Cancellation &) = delete;

    // Sets the flag and runs every installed handler, on the calling thread.
    // It takes a lock: call it from a thread (a sigwait loop, say), never
    // from a signal handler.
    void cancel();
    bool isCancelled() const;

    // Installs a handler for the lifetime of this object. When the task is
    // already cancelled the handler runs at once, in the constructor. After
    // the destructor returns the handler is not running and never runs again.
    class Handler {
      public:
        Handler(Cancellation *cancellation, std::function<void()> handler);
        ~Handler();
        Handler(const Handler &) = delete;
        Handler &operator=(const Handler &) = delete;

      private:
        Cancellation *cancellation_;
        std::list<std::function<void()>>::iterator entry_;
        bool installed_ = false;
    };

  private:
    // Held while handlers run, so that a handler never outlives its Handler.
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::list<std::function<void()>> handlers_;
};

}  // namespace quorlin
