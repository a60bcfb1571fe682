// What the window tests share: the ports played by the test, each keeping
// what it was asked, and a fixture with a model and a window over it.
#pragma once

#include <QtCore/QStringList>
#include <QtGui/QAction>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QTableView>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_model_support.h"
#include "quorlin_window/library_window.h"
#include "quorlin_window/shell_ports.h"

namespace quorlin::window {

// Each call as one line: "unmount NAME", "recover NAME", "unmountAll",
// "restart quit"/"restart", "mountAtLogin"; the sessions unmounted in
// `unmounted`.
class RecordingCommands final : public ModelCommands {
  public:
    void unmount(const LibraryEntry &entry, const Uuid &session) override;
    void recoverReplacement(const LibraryEntry &entry) override;
    void unmountAllAndQuit() override;
    void restartMountService(bool quit) override;
    void mountAtLogin() override;

    std::vector<std::string> calls;
    std::vector<Uuid> unmounted;
};

class RecordingSheets final : public SheetPresenter {
  public:
    void present(Sheet sheet, app::AppModel &model, QWidget *window) override;
    void dismiss(Sheet sheet) override;

    // "present unlock", "dismiss creation", ...
    std::vector<std::string> calls;
};

class RecordingShell final : public ShellActions {
  public:
    void showLibrary(std::function<void()> followUp) override;
    void openSettings() override;
    void quit() override;
    bool closeKeepsRunning() const override { return keepsRunning; }

    // "showLibrary", "settings", "quit"; the follow-up runs at once.
    std::vector<std::string> calls;
    bool keepsRunning = true;
};

class RecordingAlerts final : public app::Alerts {
  public:
    void inform(const QString &title, const QString &message) override;
    void ask(const QString &title, const QString &message, const QStringList &buttons,
             int escapeButton, std::function<void(int)> done, QObject *asker) override;

    struct Shown {
        QString title;
        QString message;
        QStringList buttons;
        // The answer of Escape; -1 for an alert.
        int escapeButton;
    };
    std::vector<Shown> shown;
    // Answers the last question with the button `index`.
    void answer(int index);

  private:
    std::function<void(int)> pending_;
};

class RecordingFileManager final : public app::FileManager {
  public:
    void openFolder(const QUrl &folder) override;
    void reveal(const QUrl &file) override;

    // "open PATH", "reveal PATH".
    std::vector<std::string> calls;
};

// The titles of a menu's items, a separator as "-"; disabled items are
// marked with a leading "(off) ".
QStringList describe(const QMenu &menu);
// The item titled `title`; fails the test (and returns null) without one.
QAction *item(const QMenu &menu, const QString &title);

// The box of the app's alerts shown now, if any.
QMessageBox *shownBox();

// The container table of a window, as a view over its rows.
QTableView *tableOf(const LibraryWindow &window);
// The index of the row that lists `name`, in `column`; invalid when none
// does.
QModelIndex shownRow(const LibraryWindow &window, const QString &name, int column = 0);

class WindowTest : public app::ModelTest {
  protected:
    // An entry for a new empty file `name` in the temporary folder.
    LibraryEntry entryFor(const std::string &name, const Json &info = nullptr);
    // The library saved with `entries`, a model over it and a window.
    LibraryWindow &windowWith(const std::vector<LibraryEntry> &entries);
    // The model's entry with the id of `entry`.
    LibraryEntry current(const LibraryEntry &entry);
    void select(const LibraryEntry &entry);
    // Sessions for the model, as its poll would mirror them.
    void setSessions(std::vector<MountSession> sessions);
    void setActivity(const app::Activity &activity);
    // One poll of the service, answered as its script says, and the window
    // refreshed after it.
    void poll();

    WindowServices services() {
        return WindowServices{&sheets_, &commands_, &shell_, &fileManager_, &alerts_};
    }

    RecordingCommands commands_;
    RecordingSheets sheets_;
    RecordingShell shell_;
    RecordingAlerts alerts_;
    RecordingFileManager fileManager_;
    std::unique_ptr<LibraryWindow> window_;

    void TearDown() override;
};

}  // namespace quorlin::window
