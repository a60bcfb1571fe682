// The inspector column of the library window for one container: name and
// status, the actions or the running activity's progress, the last error,
// a recovery note, the facts of the last check, the mount preferences, the
// location, and the favourite and remove buttons.
#pragma once

#include <QtWidgets/QScrollArea>

#include "quorlin/library_store.h"
#include "quorlin_app/app_model.h"
#include "quorlin_app/ports.h"
#include "quorlin_window/shell_ports.h"

namespace quorlin::window {

struct InspectorServices {
    ModelCommands *commands = nullptr;
    app::FileManager *files = nullptr;
    SheetPresenter *sheets = nullptr;
};

class ContainerInspector final : public QScrollArea {
    Q_OBJECT

  public:
    ContainerInspector(app::AppModel &model, const InspectorServices &services,
                       QWidget *parent = nullptr);

    // Shows `entry` (a snapshot from the window), or the "Select a
    // Container" page without one; rebuilt from the model each time.
    void show(const std::optional<LibraryEntry> &entry);

  private:
    void build(const LibraryEntry &entry, QWidget *content);
    void buildEmpty(QWidget *content);

    app::AppModel &model_;
    InspectorServices services_;
};

// Opens the mounted volume of a session in the file manager while its
// phase is still "mounted"; otherwise does nothing.
void openMountedVolume(const app::AppModel &model, const LibraryEntry &entry,
                       app::FileManager &files);

}  // namespace quorlin::window
