// The inspector column of the library window for one container: name and
// status, the actions or the running activity's progress, the last error,
// a recovery note, the facts of the last check, the mount preferences, the
// location, and the favourite and remove buttons.
#pragma once

#include <QtWidgets/QScrollArea>

#include <memory>
#include <optional>
#include <vector>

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
    ~ContainerInspector() override;

    // Shows `entry` (a snapshot from the window), or the "Select a
    // Container" page without one. The widgets of an entry are built when an
    // entry with another id is shown and are updated in place for the same
    // one, so that what the user is typing, a menu left open and a question
    // still to be answered survive every change of the model.
    void show(const std::optional<LibraryEntry> &entry);

  private:
    struct Page;
    struct OtherSession;

    void showEmpty();
    // The rows of the entry's sessions after its first, each with its own
    // actions.
    QWidget *otherSessions(const std::vector<OtherSession> &sessions);
    void build(const LibraryEntry &entry);
    void update(const LibraryEntry &entry);
    void refreshMenu(const LibraryEntry &entry);
    void replacePage(QWidget *page);

    app::AppModel &model_;
    InspectorServices services_;
    std::shared_ptr<Page> page_;
};

// Opens the mounted volume of a session in the file manager while its
// phase is still "mounted"; otherwise does nothing.
void openMountedVolume(const app::AppModel &model, const LibraryEntry &entry,
                       app::FileManager &files);
// The same for the session `session`, whichever container it serves.
void openSessionVolume(const app::AppModel &model, const Uuid &session, app::FileManager &files);

// Shows a local container's file in the file manager; a path that is not
// UTF-8, which the file manager would be given in another form, is refused
// with the notice that every other action on it gives.
void revealContainer(app::AppModel &model, const LibraryEntry &entry, app::FileManager &files);

}  // namespace quorlin::window
