// The engine operations of one container as menu items: the inspector's
// "More Actions" menu and the table's context menu hold them.
#pragma once

#include "quorlin/library_store.h"
#include "quorlin_app/app_model.h"
#include "quorlin_window/shell_ports.h"

class QMenu;

namespace quorlin::window {

// Appends the items for `entry` to `menu`: the network set for a network
// entry, the full set for a local one. Each item only asks the model to
// start its action; the model checks its rules again then.
void addContainerFileActions(QMenu &menu, app::AppModel &model, const LibraryEntry &entry,
                             ModelCommands &commands);

// Whether the container must be re-encrypted with a keyfile it was last
// checked to need, which the same-path re-encryption cannot be given.
bool replaceNeedsKeyfile(const LibraryEntry &entry);

}  // namespace quorlin::window
