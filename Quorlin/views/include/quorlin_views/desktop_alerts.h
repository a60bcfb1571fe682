// The desktop's alerts and questions: message boxes, window-modal over the
// app's window (an alert over the sheet open there, a question over the sheet
// that asks it) and opened without a nested event loop, whose answer comes
// back through the callback.
#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QWidget>

#include <functional>

#include "quorlin_app/ports.h"

namespace quorlin::views {

// The app's alert box, not yet shown: deleted once closed, window-modal over
// `window` (none: application-modal), and wide enough for its title in the
// desktop's title bar and for its message.
QMessageBox *alertBox(QWidget *window, QMessageBox::Icon icon, const QString &title,
                      const QString &message);

class DesktopAlerts final : public app::Alerts {
  public:
    // The boxes are shown over `window` (none: as windows of their own).
    explicit DesktopAlerts(QWidget *window = nullptr);

    void setWindow(QWidget *window) { window_ = window; }

    void inform(const QString &title, const QString &message) override;
    void ask(const QString &title, const QString &message, const QStringList &buttons,
             int escapeButton, std::function<void(int)> done, QObject *asker) override;

  private:
    QPointer<QWidget> window_;
};

}  // namespace quorlin::views
