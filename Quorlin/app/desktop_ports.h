// The desktop's real ports: file dialogs, message boxes, the file manager
// (over D-Bus where the session offers it) and the sheets the window shows.
#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include <cstddef>
#include <map>

#include "quorlin_app/app_model.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"
#include "quorlin_views/sheet_model.h"
#include "quorlin_window/shell_ports.h"

namespace quorlin::desktop {

class DialogFileChooser final : public app::FileChooser {
  public:
    explicit DialogFileChooser(const app::Localizer &localizer) : localizer_(localizer) {}
    void setWindow(QWidget *window) { window_ = window; }
    void chooseFilesToOpen(const app::FilePanel &panel,
                           std::function<void(QList<QUrl>)> done) override;
    void chooseFileToSave(const app::FilePanel &panel,
                          std::function<void(std::optional<QUrl>)> done) override;

  private:
    const app::Localizer &localizer_;
    QPointer<QWidget> window_;
};

// Folders open with the desktop's xdg-open, watched until it ends: a folder
// that no program opened (no opener installed, or xdg-open found no file
// manager for it, or the file manager failed) is told with the app's alert.
class DesktopFileManager final : public app::FileManager {
  public:
    DesktopFileManager(app::Alerts &alerts, const app::Localizer &localizer)
        : alerts_(alerts), localizer_(localizer) {}
    // An opener still running is ended, not the file manager it started.
    ~DesktopFileManager() override;
    DesktopFileManager(const DesktopFileManager &) = delete;
    DesktopFileManager &operator=(const DesktopFileManager &) = delete;

    void openFolder(const QUrl &folder) override;
    void reveal(const QUrl &file) override;
    // The openers started that have not ended yet.
    std::size_t openersRunning() const { return running_; }

  private:
    void open(const QUrl &folder);
    void notOpened(const QUrl &folder);
    app::Alerts &alerts_;
    const app::Localizer &localizer_;
    // The running openers' parent.
    QObject openers_;
    std::size_t running_ = 0;
};

// The sheets of the views' module, shown window-modal over the library
// window while the model asks for them; each clears the model's property
// itself when it disappears.
class ViewSheets final : public window::SheetPresenter {
  public:
    ViewSheets(app::AppModel &model, const views::SheetContext &context, app::Alerts &alerts)
        : model_(model), context_(context), alerts_(alerts) {}
    ~ViewSheets() override;

    void present(Sheet sheet, app::AppModel &model, QWidget *window) override;
    void dismiss(Sheet sheet) override;
    QWidget *mountPreferences(app::AppModel &model, const LibraryEntry &entry,
                              QWidget *parent) override;
    void updateMountPreferences(QWidget *box, const LibraryEntry &entry) override;
    CipherNotice cipherNotice(const QString &cipher) override;

  private:
    app::AppModel &model_;
    views::SheetContext context_;
    app::Alerts &alerts_;
    std::map<Sheet, QPointer<QDialog>> shown_;
};

// The model's mount and service operations.
class ModelCommandsOf final : public window::ModelCommands {
  public:
    explicit ModelCommandsOf(app::AppModel &model) : model_(model) {}
    void unmount(const LibraryEntry &entry, const Uuid &session) override {
        model_.unmount(entry, session);
    }
    void recoverReplacement(const LibraryEntry &entry) override {
        model_.recoverReplacement(entry);
    }
    void unmountAllAndQuit() override { model_.unmountAllAndQuit(); }
    void restartMountService(bool quit) override { model_.restartMountService(quit); }
    void mountAtLogin() override { model_.mountAtLogin(); }

  private:
    app::AppModel &model_;
};

// The app's icon: the installed theme icon, else one drawn here.
QIcon applicationIcon();

}  // namespace quorlin::desktop
