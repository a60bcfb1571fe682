// The desktop's real ports: file dialogs, message boxes, the file manager
// (over D-Bus where the session offers it) and the sheets the window shows.
#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "quorlin_app/app_model.h"
#include "quorlin_app/ports.h"
#include "quorlin_window/shell_ports.h"

namespace quorlin::desktop {

class DialogFileChooser final : public app::FileChooser {
  public:
    void setWindow(QWidget *window) { window_ = window; }
    void chooseFilesToOpen(const app::FilePanel &panel,
                           std::function<void(QList<QUrl>)> done) override;
    void chooseFileToSave(const app::FilePanel &panel,
                          std::function<void(std::optional<QUrl>)> done) override;

  private:
    QPointer<QWidget> window_;
};

class MessageBoxAlerts final : public app::Alerts {
  public:
    void setWindow(QWidget *window) { window_ = window; }
    void inform(const QString &title, const QString &message) override;
    void ask(const QString &title, const QString &message, const QStringList &buttons,
             std::function<void(int)> done) override;

  private:
    QPointer<QWidget> window_;
};

class DesktopFileManager final : public app::FileManager {
  public:
    void openFolder(const QUrl &folder) override;
    void reveal(const QUrl &file) override;
};

// The dialogs of the sheets' module are not part of this build yet: each
// request is answered with an alert that says so and is then withdrawn.
class UnavailableSheets final : public window::SheetPresenter {
  public:
    explicit UnavailableSheets(app::Alerts &alerts) : alerts_(alerts) {}
    void present(Sheet sheet, app::AppModel &model, QWidget *window) override;
    void dismiss(Sheet sheet) override;

  private:
    app::Alerts &alerts_;
};

// The model's mount operations that this build does not have yet: each
// says so in an alert.
class UnavailableCommands final : public window::ModelCommands {
  public:
    UnavailableCommands(app::AppModel &model, app::Alerts &alerts)
        : model_(model), alerts_(alerts) {}
    void unmount(const LibraryEntry &entry) override;
    void recoverReplacement(const LibraryEntry &entry) override;
    void unmountAllAndQuit() override;
    void restartMountService(bool quit) override;
    void mountAtLogin() override;

  private:
    void unavailable();

    app::AppModel &model_;
    app::Alerts &alerts_;
};

// The app's icon: the installed theme icon, else one drawn here.
QIcon applicationIcon();

}  // namespace quorlin::desktop
