// Whether the app may quit now: operations that must not be cut short are
// waited for, or cancelled, as the user answers.
#pragma once

#include <functional>

#include "quorlin_app/app_model.h"
#include "quorlin_app/ports.h"

namespace quorlin::window {

// Calls `reply` once: true to go on quitting, false to keep running. Quits
// at once without a model, without activities or when every activity may
// outlive the app; otherwise asks, and on "Cancel and Quit" or "Wait and
// Quit" cancels what may be cancelled and replies once every activity has
// ended.
void guardQuit(app::AppModel *model, app::Alerts &alerts, std::function<void(bool)> reply);

}  // namespace quorlin::window
