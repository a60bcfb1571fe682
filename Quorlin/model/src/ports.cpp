// The ports' destructors, defined once here so that their vtables are, and
// the real clock.
#include "quorlin_app/ports.h"

#include <QtCore/QTimer>

namespace quorlin::app {

FileChooser::~FileChooser() = default;
FileManager::~FileManager() = default;
Alerts::~Alerts() = default;
Clipboard::~Clipboard() = default;
Clock::~Clock() = default;

void SystemClock::after(std::chrono::milliseconds delay, QObject *context,
                        std::function<void()> fire) {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, std::move(fire));
}

}  // namespace quorlin::app
