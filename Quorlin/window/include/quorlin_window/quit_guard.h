// Whether the app may quit now: operations that must not be cut short are
// waited for, or cancelled, as the user answers.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>

#include "quorlin_app/app_model.h"
#include "quorlin_app/ports.h"
#include "quorlin_window/shell_ports.h"

namespace quorlin::window {

// Calls `reply` once: true to go on quitting, false to keep running. Quits
// at once without a model, without activities or when every activity may
// outlive the app; otherwise asks, and on "Cancel and Quit" or "Wait and
// Quit" cancels what may be cancelled and replies once every activity has
// ended.
void guardQuit(app::AppModel *model, app::Alerts &alerts, std::function<void(bool)> reply);

// The answer to a quit that leaves containers mounted.
enum class MountedQuit { quit, unmountAll, keepRunning };

// Where no tray icon stays to reach mounted containers, a quit says that
// they stay mounted: calls `done` once, at once with `quit` when nothing is
// mounted, else with the user's answer ("Unmount All and Quit" is offered
// only while it may start).
void announceMounted(app::AppModel *model, app::Alerts &alerts,
                     std::function<void(MountedQuit)> done);

// Every way the app quits passes here: the user's quit (the menus, the tray
// menu, closing the window without a tray) and the model's own request after
// Unmount All and Quit or a service stopped for an update. Each goes through
// the quit guard; the user's quit without a tray icon first hears that
// mounted containers stay mounted. One quit is decided at a time.
class QuitCoordinator {
  public:
    struct Ports {
        app::Alerts *alerts = nullptr;
        ModelCommands *commands = nullptr;
        // Whether a tray icon reaches the app once its window is gone.
        std::function<bool()> trayPresent;
        // Ends the app.
        std::function<void()> exit;
    };

    // Listens to `model`'s quit requests for as long as both exist.
    QuitCoordinator(app::AppModel *model, Ports ports);

    // The user asks to quit.
    void quit();

  private:
    void guardThenExit();

    QPointer<app::AppModel> model_;
    Ports ports_;
    QObject context_;
    bool deciding_ = false;
};

}  // namespace quorlin::window
