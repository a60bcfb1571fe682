// The tray icon's menu: the library, the recently used containers and the
// mounted volumes without the main window.
#pragma once

#include "quorlin_app/app_model.h"
#include "quorlin_app/ports.h"
#include "quorlin_window/shell_ports.h"

class QMenu;

namespace quorlin::window {

struct TrayServices {
    ShellActions *shell = nullptr;
    ModelCommands *commands = nullptr;
    app::FileManager *files = nullptr;
};

// Empties `menu` and fills it from the model as it is now.
void buildTrayMenu(QMenu &menu, app::AppModel &model, const TrayServices &services);

// Appends the mounted volumes' items of the tray menu to `menu`: for each
// session "<name> · Open in File Manager" and, when its container is in the
// library, "<name> · <cleanup title>" for that session, then "Unmount All and
// Quit"; sessions of one name show their volume's name after it. Nothing
// when no session is mounted. The library window's menus offer the same
// items where no tray icon exists.
void addMountedItems(QMenu &menu, app::AppModel &model, const TrayServices &services);

}  // namespace quorlin::window
