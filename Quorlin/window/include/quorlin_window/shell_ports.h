// What the library window, the tray menu and the settings pane need besides
// the model: the sheets, the model operations that run the mount service,
// the shell's own actions (raise the window, settings, quit) and the login
// item. The app passes the real ones, the tests their own.
#pragma once

#include <QtCore/QString>

#include <functional>

#include "quorlin/library_store.h"

class QWidget;

namespace quorlin::app {
class AppModel;
}

namespace quorlin::window {

// The dialogs the window shows while the model asks for them. A sheet reads
// its request from the model and clears the model's property when it closes;
// the window calls dismiss() when the model cleared the property itself.
class SheetPresenter {
  public:
    enum class Sheet { unlock, creation, devicePicker, networkPicker };

    virtual ~SheetPresenter();

    virtual void present(Sheet sheet, app::AppModel &model, QWidget *window) = 0;
    virtual void dismiss(Sheet sheet) = 0;
    // Views of the inspector that belong to the sheets' module: the mount
    // preferences box of an entry (null: none), the same box shown again for
    // a newer snapshot of that entry (its editing state stays), and the
    // notice line of a cipher (empty text: none).
    virtual QWidget *mountPreferences(app::AppModel &model, const LibraryEntry &entry,
                                      QWidget *parent);
    virtual void updateMountPreferences(QWidget *box, const LibraryEntry &entry);
    struct CipherNotice {
        QString text;
        // Shown as a warning rather than as secondary information.
        bool warning = false;
    };
    virtual CipherNotice cipherNotice(const QString &cipher);
};

// The model's operations on mounts and the mount service.
class ModelCommands {
  public:
    virtual ~ModelCommands();

    // Unmounts the session `session` of the entry, the one the user chose
    // (a container replaced while mounted can have several of its path).
    virtual void unmount(const LibraryEntry &entry, const Uuid &session) = 0;
    virtual void recoverReplacement(const LibraryEntry &entry) = 0;
    virtual void unmountAllAndQuit() = 0;
    virtual void restartMountService(bool quit) = 0;
    virtual void mountAtLogin() = 0;
};

// What the shell does for the menus: bring the library window forward and
// then run `followUp` (which may be empty), open the settings pane, and ask
// the application to quit (the quit guard decides).
class ShellActions {
  public:
    virtual ~ShellActions();

    virtual void showLibrary(std::function<void()> followUp) = 0;
    virtual void openSettings() = 0;
    virtual void quit() = 0;
    // Whether closing the library window leaves the app running (a tray
    // icon still reaches it); otherwise closing the window is quitting.
    virtual bool closeKeepsRunning() const = 0;
};

// The app's registration to start at sign-in.
class LoginItem {
  public:
    virtual ~LoginItem();

    virtual bool enabled() const = 0;
    // Throws EngineFailure when the registration cannot be changed.
    virtual void setEnabled(bool enabled) = 0;
};

}  // namespace quorlin::window
