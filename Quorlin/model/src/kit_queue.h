// Kit calls block until the engine or the service has answered, so the model
// runs them on a small pool of worker threads and takes their outcomes back
// on its own thread. An outcome that arrives after the model has gone is
// dropped with the model's queued events.
#pragma once

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QThreadPool>

#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "quorlin/cancellation.h"

namespace quorlin::app {

// The value of a kit call, or what it threw.
template <class Result>
struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
};

// The job of one activity: its cancellation, and who waits for its end.
struct ActivityTask {
    Cancellation cancellation;
    std::vector<std::function<void()>> waiters;
};

// The text of what a kit call threw.
inline QString describe(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return QString::fromUtf8(failure.what());
    } catch (...) {
        return QStringLiteral("The operation failed.");
    }
}

class KitQueue {
  public:
    // Up to `threads` calls run at once; `owner` receives the outcomes.
    KitQueue(QObject *owner, int threads) : owner_(owner) { pool_.setMaxThreadCount(threads); }
    // Waits for the calls that run: they use nothing of the model.
    ~KitQueue() { pool_.waitForDone(); }
    KitQueue(const KitQueue &) = delete;
    KitQueue &operator=(const KitQueue &) = delete;

    // Runs `work` on a worker thread, then `done` with its outcome on the
    // owner's thread. `work` must hold copies of what it uses, never the
    // model.
    template <class Result>
    void run(std::function<Result()> work, std::function<void(Outcome<Result>)> done) {
        QObject *owner = owner_;
        pool_.start([owner, work = std::move(work), done = std::move(done)]() mutable {
            Outcome<Result> outcome;
            try {
                outcome.value.emplace(work());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            QMetaObject::invokeMethod(
                owner,
                [done = std::move(done), outcome = std::move(outcome)]() mutable {
                    done(std::move(outcome));
                },
                Qt::QueuedConnection);
        });
    }

  private:
    QObject *owner_;
    QThreadPool pool_;
};

}  // namespace quorlin::app
