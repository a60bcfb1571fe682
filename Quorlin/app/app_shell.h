// The first instance: the model, the library window, the tray icon, the
// settings pane and the single-instance socket, run until the app quits.
#pragma once

#include <QtWidgets/QApplication>

#include "quorlin/library_store.h"
#include "quorlin_window/single_instance.h"

namespace quorlin::desktop {

// Runs the app's event loop; returns its exit status.
int runApplication(QApplication &application, const LibraryStore &store,
                   const window::LaunchRequest &launch);

}  // namespace quorlin::desktop
