// The quit guard, and the notice that mounted containers outlive the app.
#include "quorlin_window/quit_guard.h"

#include <QtCore/QPointer>

#include <algorithm>

namespace quorlin::window {

// Decides whether the app may quit, asking the user when running work or mounted containers are
// affected. QuitCoordinator takes a request through announceMounted, unless a tray is present or
// the model itself asked, and then through guardQuit to the exit port. The answers arrive through
// callbacks, at once when there is nothing to ask and otherwise after the alert, so deciding_
// stays set in between and further requests are dropped. Each path that ends a decision must clear
// it, or quitting would stay blocked.
void guardQuit(app::AppModel *model, app::Alerts &alerts, std::function<void(bool)> reply) {
    if (model == nullptr) {
        reply(true);
        return;
    }
    const auto &activities = model->activities();
    const bool allSurvive = std::all_of(activities.begin(), activities.end(),
                                        [](const auto &item) { return item.second.survivesQuit; });
    if (activities.empty() || allSurvive) {
        reply(true);
        return;
    }
    // One cancellable activity among several is enough for the cancel wording. Both wordings lead
    // to the same cancelAndWait call below.
    const bool anyCancellable =
        std::any_of(activities.begin(), activities.end(),
                    [](const auto &item) { return item.second.cancellable; });
    const app::Localizer &texts = model->localizer();
    const QString message =
        texts.text(anyCancellable ? "Wait for it to finish, or cancel the operation and quit."
                                  : "Wait for the completed copy to be saved before quitting.");
    // The order matters: the handler below takes index 1 as the choice to quit and anything else
    // as keep running.
    const QStringList buttons{texts.text("Keep Running"),
                              texts.text(anyCancellable ? "Cancel and Quit" : "Wait and Quit")};
    // The model may be destroyed while the alert is open. The pointer then reads null, and
    // quitting goes ahead because there is nothing left to wait for.
    QPointer<app::AppModel> guarded(model);
    // Escape keeps the app running, as "Keep Running" does.
    alerts.ask(
        texts.text("An Operation Is Still Running"), message, buttons, 0,
        [guarded, reply = std::move(reply)](int chosen) {
            if (chosen != 1) {
                reply(false);
                return;
            }
            if (guarded.isNull()) {
                reply(true);
                return;
            }
            guarded->cancelAndWait([reply] { reply(true); });
        },
        nullptr);
}

void announceMounted(app::AppModel *model, app::Alerts &alerts,
                     std::function<void(MountedQuit)> done) {
    if (model == nullptr || model->mountSessions().empty()) {
        done(MountedQuit::quit);
        return;
    }
    const app::Localizer &texts = model->localizer();
    // Unmounting everything is not offered while that is already under way or another activity
    // runs.
    const bool canUnmountAll = !model->unmountingAll() && model->activities().empty();
    QStringList buttons{texts.text("Quit")};
    if (canUnmountAll) {
        buttons.append(texts.text("Unmount All and Quit"));
    }
    buttons.append(texts.text("Keep Running"));
    // Keep Running is last: index 2 with three buttons, 1 with two.
    const int keepRunning = static_cast<int>(buttons.size()) - 1;
    alerts.ask(
        texts.text("Containers Stay Mounted"),
        texts.text("The containers mounted now stay mounted after Brimvale quits, and "
                   "their files stay available. Open Brimvale again to unmount them."),
        buttons, keepRunning,
        [done = std::move(done), canUnmountAll](int chosen) {
            if (chosen == 0) {
                done(MountedQuit::quit);
            } else if (chosen == 1 && canUnmountAll) {
                // Index 1 means Keep Running when the unmount button was left out. The flag is
                // captured by value, so it matches the buttons shown even if the model has changed
                // since.
                done(MountedQuit::unmountAll);
            } else {
                done(MountedQuit::keepRunning);
            }
        },
        nullptr);
}

QuitCoordinator::QuitCoordinator(app::AppModel *model, Ports ports)
    : model_(model), ports_(std::move(ports)) {
    if (model != nullptr) {
        // context_ is the receiver, so the connection ends when it is destroyed. This route goes
        // straight to the guard, without the notice about mounted containers.
        QObject::connect(model, &app::AppModel::quitRequested, &context_, [this] {
            if (deciding_) {
                return;  // the quit being decided already answers
            }
            deciding_ = true;
            guardThenExit();
        });
    }
}

void QuitCoordinator::quit() {
    if (deciding_) {
        return;
    }
    deciding_ = true;
    if (ports_.trayPresent && ports_.trayPresent()) {
        guardThenExit();
        return;
    }
    announceMounted(model_.data(), *ports_.alerts, [this](MountedQuit answer) {
        switch (answer) {
            case MountedQuit::quit:
                guardThenExit();
                return;
            case MountedQuit::unmountAll:
                // Cleared before the command runs, since a quit request that follows from it would
                // otherwise be dropped.
                deciding_ = false;
                if (ports_.commands != nullptr) {
                    ports_.commands->unmountAllAndQuit();
                }
                return;
            case MountedQuit::keepRunning:
                deciding_ = false;
                return;
        }
    });
}

void QuitCoordinator::guardThenExit() {
    guardQuit(model_.data(), *ports_.alerts, [this](bool go) {
        // Released for either answer and before exit, so a declined quit can be requested again.
        deciding_ = false;
        if (go && ports_.exit) {
            ports_.exit();
        }
    });
}

}  // namespace quorlin::window
