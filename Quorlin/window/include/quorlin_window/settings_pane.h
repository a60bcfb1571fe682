// The settings pane: start at sign-in, this build, the mounting backend
// (FUSE) with its state, and the privacy and data-safety notes.
#pragma once

#include <QtWidgets/QWidget>

#include <optional>

#include "quorlin_app/app_model.h"
#include "quorlin_window/shell_ports.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quorlin::window {

struct SettingsServices {
    ModelCommands *commands = nullptr;
    LoginItem *login = nullptr;
    // The data-safety document installed with the app; empty: none, and the
    // maker's page is linked instead.
    QString dataSafetyFile;
    // The library window, on which the pane opens centred; none: the pane
    // opens where the desktop puts it.
    const QWidget *window = nullptr;
};

class SettingsPane final : public QWidget {
    Q_OBJECT

  public:
    SettingsPane(app::AppModel &model, const SettingsServices &services, QWidget *parent = nullptr);

    // Reads the login item's state and judges the backend again, as when
    // the pane is shown or the app becomes active.
    void reread();

    QCheckBox *launchAtLogin() const { return launch_; }
    QLabel *loginError() const { return loginError_; }
    QPushButton *quitForUpdate() const { return quitForUpdate_; }
    QPushButton *restartService() const { return restart_; }
    QWidget *updateNotice() const { return updateNotice_; }
    // The sentence above "Restart Mount Service": an update, or a service
    // that cannot reach the keyring.
    QLabel *updateText() const { return updateText_; }
    QLabel *backendVersion() const { return backendVersion_; }
    QLabel *setupIssue() const { return setupIssue_; }
    QLabel *versionRow() const { return version_; }

  protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

  private:
    void refresh();
    // Centres the pane on the library window, within the screen's free area
    // and no larger than it.
    void placeOverWindow();

    app::AppModel &model_;
    SettingsServices services_;
    std::optional<QString> loginErrorText_;
    QScrollArea *scroll_ = nullptr;
    QCheckBox *launch_ = nullptr;
    QLabel *loginError_ = nullptr;
    QLabel *version_ = nullptr;
    QPushButton *quitForUpdate_ = nullptr;
    QWidget *updateNotice_ = nullptr;
    QLabel *updateText_ = nullptr;
    QPushButton *restart_ = nullptr;
    QLabel *backendVersion_ = nullptr;
    QLabel *setupIssue_ = nullptr;
};

}  // namespace quorlin::window
