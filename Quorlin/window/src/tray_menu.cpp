// The tray menu.
#include "quorlin_window/tray_menu.h"

#include <QtGui/QAction>
#include <QtWidgets/QMenu>

#include <algorithm>

#include "quorlin_window/inspector.h"
#include "quorlin_window/status_view.h"

namespace quorlin::window {
namespace {

// Fills the tray menu from the model's state at the moment of the call. buildTrayMenu empties the
// menu, adds the fixed items and the recent entries, and calls addMountedItems when there are
// mount sessions. Clicks come later, so the handlers keep plain pointers to the model and the
// services, which must outlive the menu's items, and copies of the entries and session ids they
// act on. An item's text and enabled state change only when the menu is built again.
const QString kJoin = QStringLiteral(" · ");

}  // namespace

void addMountedItems(QMenu &menu, app::AppModel &model, const TrayServices &services) {
    // The unmount items bring the library window forward first.
    ShellActions *shell = services.shell;
    ModelCommands *commands = services.commands;
    app::FileManager *files = services.files;
    app::AppModel *m = &model;
    auto showThen = [shell](std::function<void()> followUp) {
        return [shell, followUp = std::move(followUp)] { shell->showLibrary(followUp); };
    };
    const std::vector<MountSession> &sessions = model.mountSessions();
    if (sessions.empty()) {
        return;
    }
    for (const MountSession &session : sessions) {
        QString name = QString::fromStdString(session.name());
        // Sessions of one name (a container replaced while it was mounted,
        // and mounted again) are told apart by their volumes' names.
        const auto sameName = std::count_if(
            sessions.begin(), sessions.end(),
            [&](const MountSession &other) { return other.name() == session.name(); });
        // The count includes the session itself, so a name used once stays bare. Two sessions
        // named Work, mounted as A and B, become "Work (A)" and "Work (B)".
        if (sameName > 1) {
            name += QStringLiteral(" (") + QString::fromStdString(session.mountName()) + u')';
        }
        QAction *open = menu.addAction(name + kJoin + text(model, "Open in File Manager"));
        open->setEnabled(session.phase == MountPhase::mounted);
        // The handlers keep the id, not a reference to the session, because the model's list can
        // change between building the menu and the click.
        const Uuid sessionId = session.id;
        QObject::connect(open, &QAction::triggered, &menu,
                         [m, files, sessionId] { openSessionVolume(*m, sessionId, *files); });
        // The entry of the session's container: each of its sessions has
        // its own item.
        std::optional<LibraryEntry> owner;
        for (const LibraryEntry &entry : model.entries()) {
            if (entry.path == session.path) {
                owner = entry;
                break;
            }
        }
        // A session whose path matches no library entry gets no unmount item of its own, since the
        // handler needs an entry to pass on.
        if (owner) {
            QAction *unmount =
                menu.addAction(name + kJoin + text(model, sessionCleanupTitle(session)));
            QObject::connect(unmount, &QAction::triggered, &menu,
                             showThen([m, commands, entry = *owner, sessionId] {
                                 m->openRecent(entry);
                                 commands->unmount(entry, sessionId);
                             }));
        }
    }
    QAction *all = menu.addAction(text(model, "Unmount All and Quit"));
    all->setEnabled(!model.unmountingAll() && model.activities().empty());
    QObject::connect(all, &QAction::triggered, &menu,
                     showThen([commands] { commands->unmountAllAndQuit(); }));
}

void buildTrayMenu(QMenu &menu, app::AppModel &model, const TrayServices &services) {
    // Clearing deletes the actions the menu owns and their connections with them, so repeated
    // builds leave no old handlers behind.
    menu.clear();
    ShellActions *shell = services.shell;
    app::AppModel *m = &model;
    // Each item but "Open in File Manager" and "Quit" brings the library
    // window forward first.
    auto showThen = [shell](std::function<void()> followUp) {
        return [shell, followUp = std::move(followUp)] { shell->showLibrary(followUp); };
    };

    // The null argument becomes an empty std::function, so showLibrary has to accept a follow-up
    // that cannot be called.
    QObject::connect(menu.addAction(text(model, "Show Brimvale")), &QAction::triggered, &menu,
                     showThen(nullptr));
    QAction *create = menu.addAction(text(model, "New Container…"));
    create->setEnabled(model.canCreate());
    QObject::connect(create, &QAction::triggered, &menu,
                     showThen([m] { m->chooseNewContainer(std::nullopt); }));
    QObject::connect(menu.addAction(text(model, "Open Containers…")), &QAction::triggered, &menu,
                     showThen([m] { m->chooseFiles(); }));

    if (!model.entries().empty()) {
        menu.addSeparator();
        // Each handler captures its own copy of the entry, as the loop's reference does not last
        // until the click.
        for (const LibraryEntry &entry : model.recentEntries()) {
            QAction *recent = menu.addAction(QString::fromStdString(entry.name()));
            QObject::connect(recent, &QAction::triggered, &menu,
                             showThen([m, entry] { m->openRecent(entry); }));
        }
    }

    // addMountedItems returns at once for an empty list as well; the test here also keeps the
    // separator out.
    if (!model.mountSessions().empty()) {
        menu.addSeparator();
        addMountedItems(menu, model, services);
    }

    menu.addSeparator();
    QObject::connect(menu.addAction(text(model, "Settings…")), &QAction::triggered, &menu,
                     [shell] { shell->openSettings(); });
    QObject::connect(menu.addAction(text(model, "Quit Brimvale")), &QAction::triggered, &menu,
                     [shell] { shell->quit(); });
}

}  // namespace quorlin::window
