// The sheets' kit calls block, so they run on worker threads and their
// outcomes come back on the GUI thread, to a context object: an outcome that
// arrives after the context has gone is dropped with its queued call.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorlin::views {

// The value of a kit call, or what it threw.
template <class Result>
struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
};

// Runs `work` on a worker thread of the global pool, then `done` with its
// outcome on the GUI thread while `context` still exists. `work` must hold
// copies of what it uses, never the view. The application waits for the
// global pool before it ends.
template <class Result>
void runInBackground(QObject *context, std::function<Result()> work,
                     std::function<void(Outcome<Result>)> done) {
    auto shared = std::make_shared<std::function<Result()>>(std::move(work));
    QPointer<QObject> guard(context);
    QObject *application = QCoreApplication::instance();
    QThreadPool::globalInstance()->start(
        [guard, application, shared, done = std::move(done)]() mutable {
            auto outcome = std::make_shared<Outcome<Result>>();
            try {
                outcome->value.emplace((*shared)());
            } catch (...) {
                outcome->error = std::current_exception();
            }
            shared.reset();
            QMetaObject::invokeMethod(
                application,
                [guard, done = std::move(done), outcome]() mutable {
                    if (guard) {
                        done(std::move(*outcome));
                    }
                },
                Qt::QueuedConnection);
        });
}

}  // namespace quorlin::views
