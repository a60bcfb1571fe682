// The window tests' ports and fixture.
#include "window_support.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QApplication>

#include "quorlin_window/library_table.h"

namespace quorlin::window {

// Records what the window asks of its ports, finds menu items, boxes and table rows, and drives
// the model and window of a test. The recorders write each call as text; a question is also held
// until the test answers it. A test starts with windowWith, which passes the recorders to the
// window through services(). The steps that refresh the window dereference window_, so they need
// that call first.
void RecordingCommands::unmount(const LibraryEntry &entry, const Uuid &session) {
    calls.push_back("unmount " + entry.name());
    // The text line has just the entry's name, so the session id is kept in a list of its own.
    unmounted.push_back(session);
}
void RecordingCommands::recoverReplacement(const LibraryEntry &entry) {
    calls.push_back("recover " + entry.name());
}
void RecordingCommands::unmountAllAndQuit() {
    calls.emplace_back("unmountAll");
}
void RecordingCommands::restartMountService(bool quit) {
    calls.emplace_back(quit ? "restart quit" : "restart");
}
void RecordingCommands::mountAtLogin() {
    calls.emplace_back("mountAtLogin");
}

namespace {
const char *sheetName(SheetPresenter::Sheet sheet) {
    switch (sheet) {
        case SheetPresenter::Sheet::unlock:
            return "unlock";
        case SheetPresenter::Sheet::creation:
            return "creation";
        case SheetPresenter::Sheet::devicePicker:
            return "devicePicker";
        case SheetPresenter::Sheet::networkPicker:
            return "networkPicker";
    }
    // Reached by a value outside the four cases; the recorded line then ends after "present " or
    // "dismiss ".
    return "";
}
}  // namespace

void RecordingSheets::present(Sheet sheet, app::AppModel &, QWidget *) {
    calls.push_back(std::string("present ") + sheetName(sheet));
}
void RecordingSheets::dismiss(Sheet sheet) {
    calls.push_back(std::string("dismiss ") + sheetName(sheet));
}

void RecordingShell::showLibrary(std::function<void()> followUp) {
    calls.emplace_back("showLibrary");
    // The follow-up may be empty, and calling an empty std::function throws. It runs after the
    // call is recorded, so whatever it triggers is listed later.
    if (followUp) {
        followUp();
    }
}
void RecordingShell::openSettings() {
    calls.emplace_back("settings");
}
void RecordingShell::quit() {
    calls.emplace_back("quit");
}

void RecordingAlerts::inform(const QString &title, const QString &message) {
    // No buttons and -1 mark an alert that expects no answer; pending_ is left alone.
    shown.push_back({title, message, {}, -1});
}
// Returns without calling done, so the test decides when the answer arrives. A second question
// replaces the callback of an unanswered first one.
void RecordingAlerts::ask(const QString &title, const QString &message, const QStringList &buttons,
                          int escapeButton, std::function<void(int)> done, QObject *) {
    shown.push_back({title, message, buttons, escapeButton});
    pending_ = std::move(done);
}
void RecordingAlerts::answer(int index) {
    ASSERT_TRUE(pending_);
    // The callback is moved out and pending_ cleared before the call, because the callback may ask
    // again. Clearing afterwards would drop that new question.
    auto done = std::move(pending_);
    pending_ = nullptr;
    done(index);
}

void RecordingFileManager::openFolder(const QUrl &folder) {
    calls.push_back("open " + folder.toLocalFile().toStdString());
}
void RecordingFileManager::reveal(const QUrl &file) {
    calls.push_back("reveal " + file.toLocalFile().toStdString());
}

QStringList describe(const QMenu &menu) {
    QStringList items;
    for (const QAction *action : menu.actions()) {
        if (action->isSeparator()) {
            items.append(QStringLiteral("-"));
        } else {
            items.append((action->isEnabled() ? QString() : QStringLiteral("(off) ")) +
                         action->text());
        }
    }
    return items;
}

// Matches the exact text, without the "(off) " mark of describe, and the first of several equal
// titles wins. ADD_FAILURE doesn't stop the test, so the caller still gets the null pointer.
QAction *item(const QMenu &menu, const QString &title) {
    for (QAction *action : menu.actions()) {
        if (!action->isSeparator() && action->text() == title) {
            return action;
        }
    }
    ADD_FAILURE() << "no item " << title.toStdString() << " in "
                  << describe(menu).join(QStringLiteral(" | ")).toStdString();
    return nullptr;
}

QMessageBox *shownBox() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

QTableView *tableOf(const LibraryWindow &window) {
    return window.table();
}

// Looks the name up in column 0 by its accessible text, then returns the requested column of that
// row. Going through the view's own model keeps the index valid for that view.
QModelIndex shownRow(const LibraryWindow &window, const QString &name, int column) {
    const QAbstractItemModel *rows = window.table()->model();
    for (int row = 0; row < rows->rowCount(); ++row) {
        if (rows->index(row, 0).data(Qt::AccessibleTextRole).toString() == name) {
            return rows->index(row, column);
        }
    }
    return {};
}

LibraryEntry WindowTest::entryFor(const std::string &name, const Json &info) {
    LibraryEntry entry = LibraryEntry::forFile(makeFile(name));
    if (!info.is_null()) {
        entry.info = app::makeInfo(info);
    }
    return entry;
}

LibraryWindow &WindowTest::windowWith(const std::vector<LibraryEntry> &entries) {
    // The previous window goes before modelWith sets up the next model. References returned by
    // earlier calls dangle from here on.
    window_.reset();
    app::AppModel &model = modelWith(entries);
    window_ = std::make_unique<LibraryWindow>(model, services());
    window_->refreshNow();
    return *window_;
}

// Returns a copy, so call it again after the model changes. Without a match it records a failure
// and hands back the argument, letting the test run on.
LibraryEntry WindowTest::current(const LibraryEntry &entry) {
    for (const LibraryEntry &candidate : model_->entries()) {
        if (candidate.id == entry.id) {
            return candidate;
        }
    }
    ADD_FAILURE() << "no entry " << entry.name();
    return entry;
}

void WindowTest::select(const LibraryEntry &entry) {
    model_->setSelection(entry.id);
    // Refreshes at once, so that checks right after the call see the new selection.
    window_->refreshNow();
}

void WindowTest::setSessions(std::vector<MountSession> sessions) {
    app::AppModelTestAccess::setSessions(*model_, std::move(sessions));
    window_->refreshNow();
}

void WindowTest::setActivity(const app::Activity &activity) {
    app::AppModelTestAccess::setActivity(*model_, activity);
    window_->refreshNow();
}

void WindowTest::poll() {
    bool done = false;
    model_->refreshSessions([&] { done = true; });
    // The callback writes to a local through a reference, so the wait has to come before the
    // return. If it fails, ASSERT_TRUE leaves before the refresh.
    ASSERT_TRUE(app::waitFor([&] { return done; }));
    window_->refreshNow();
}

void WindowTest::TearDown() {
    // The window was built over the model, so it is destroyed first. Events still queued are then
    // handled here and not in the next test.
    window_.reset();
    model_.reset();
    QCoreApplication::processEvents();
}

}  // namespace quorlin::window
