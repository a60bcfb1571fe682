// The quit guard.
#include "quorlin_window/quit_guard.h"

#include <QtCore/QPointer>

#include <algorithm>

namespace quorlin::window {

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
    const bool anyCancellable =
        std::any_of(activities.begin(), activities.end(),
                    [](const auto &item) { return item.second.cancellable; });
    const app::Localizer &texts = model->localizer();
    const QString message =
        texts.text(anyCancellable ? "Wait for it to finish, or cancel the operation and quit."
                                  : "Wait for the completed copy to be saved before quitting.");
    const QStringList buttons{texts.text("Keep Running"),
                              texts.text(anyCancellable ? "Cancel and Quit" : "Wait and Quit")};
    QPointer<app::AppModel> guarded(model);
    // Escape keeps the app running, as "Keep Running" does.
    alerts.ask(texts.text("An Operation Is Still Running"), message, buttons, 0,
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
               });
}

}  // namespace quorlin::window
