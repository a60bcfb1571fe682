// The container's actions in the library window as the app wires it, with
// the engine of this build behind a script that notes each start and can hold
// it: every action on a container whose path is not UTF-8, Show in File
// Manager included, ends at once with the engine's sentence, before any panel
// or sheet and without the engine; an output the engine would refuse is
// refused before any password is asked, and one it refuses later is shown for
// the action without marking the container; and the credentials sheet's check
// of the current password brings its result into view when it arrives,
// wherever the form was scrolled while the check ran. Damage that a full
// verification found stays shown until one passes; a container whose write
// session did not finish offers a read-only mount and its export; and the
// save panels show their messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app_window.h"
#include "quorlin/backend_availability.h"
#include "quorlin/engine_failure.h"
#include "quorlin_views/desktop_alerts.h"
#include "quorlin_views/password_views.h"
#include "quorlin_views/unlock_sheet.h"
#include "quorlin_window/inspector.h"
#include "testsupport/fixtures.h"
#include "testsupport/process.h"
#include "testsupport/test_user.h"

namespace quorlin::window {
namespace {

constexpr const char *kPathNotUtf8 =
    "File paths must be valid UTF-8. Rename the file or folder and try again.";
// The engine's refusals of an output.
constexpr const char *kDestinationExists = "The destination already exists. Choose a new filename.";
constexpr const char *kOutputFolderNotPrivate =
    "Choose a local destination folder owned by your account that other users cannot modify.";
constexpr const char *kOutputFolderNotWritable =
    "The destination folder cannot be written by your account. Nothing was created or changed; "
    "choose a folder you can write to.";

// The save panel the window shows, once it shows one (null when none came).
QFileDialog *shownSavePanel(QWidget &window) {
    QFileDialog *dialog = nullptr;
    app::waitFor([&] {
        for (QFileDialog *shown : window.findChildren<QFileDialog *>()) {
            dialog = shown->isVisible() ? shown : dialog;
        }
        return dialog != nullptr;
    });
    return dialog;
}

// The panel's prompt button, "Continue" (null when it has none).
QPushButton *panelPrompt(QFileDialog &dialog) {
    QPushButton *accept = nullptr;
    for (QPushButton *button : dialog.findChildren<QPushButton *>()) {
        accept = button->text() == QStringLiteral("Continue") ? button : accept;
    }
    return accept;
}

class ContainerActions : public AppWindowTest {
  protected:
    // As an ordinary user does, in an account made for the test when the
    // superuser runs it: true when that run has ended and the test is done.
    static bool ranAsUser() {
        return testsupport::ran_as_made_account(
            {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "QT_QPA_PLATFORM=offscreen"});
    }

    // The engine of this build behind a script that notes the verb of each
    // start in the engine log and, while the hold pipe exists, waits for a
    // line on it before the engine runs.
    void SetUp() override {
        engine_ = temp_.file("programs/noted-engine");
        const std::string log = "'" + engineLog() + "'";
        const std::string pipe = "'" + holdPipe() + "'";
        const std::string engine = "'" + testsupport::program("quorlin-engine") + "'";
        app::writeFile(engine_, "#!/bin/sh\necho \"$1\" >> " + log + "\nif [ -p " + pipe +
                                    " ]; then read line < " + pipe + "; fi\nexec " + engine +
                                    " \"$@\"\n");
        ASSERT_EQ(chmod(engine_.c_str(), 0755), 0);
    }

    void TearDown() override {
        release();
        AppWindowTest::TearDown();
    }

    std::string engineLog() const { return temp_.file("engine.log"); }
    std::string holdPipe() const { return temp_.file("hold"); }

    // The verbs of the engine's starts so far.
    std::vector<std::string> engineStarts() const {
        std::vector<std::string> verbs;
        std::ifstream log(engineLog());
        for (std::string line; std::getline(log, line);) {
            verbs.push_back(line);
        }
        return verbs;
    }

    // The next start of the engine waits until release().
    void hold() { ASSERT_EQ(mkfifo(holdPipe().c_str(), 0600), 0); }

    // Lets a held start go on; later starts are not held.
    void release() {
        if (access(holdPipe().c_str(), F_OK) != 0) {
            return;
        }
        // The script reads the pipe once it has noted its start.
        EXPECT_TRUE(app::waitFor([&] {
            const int fd = open(holdPipe().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                return false;
            }
            const bool written = write(fd, "go\n", 3) == 3;
            close(fd);
            return written;
        }));
        unlink(holdPipe().c_str());
    }

    // The inspector's "More Actions" menu of the shown container, opened.
    QMenu *openActions(LibraryWindow &window) {
        auto *more =
            window.inspector()->widget()->findChild<QToolButton *>(QStringLiteral("moreActions"));
        EXPECT_NE(more, nullptr);
        if (more == nullptr) {
            return nullptr;
        }
        emit more->pressed();
        auto *menu =
            window.inspector()->widget()->findChild<QMenu *>(QStringLiteral("moreActionsMenu"));
        EXPECT_NE(menu, nullptr);
        EXPECT_TRUE(menu != nullptr && app::waitFor([&] { return menu->isVisible(); }));
        return menu;
    }

    // Where the user finds an action of the shown container.
    enum class Place {
        actionsMenu,    // the inspector's "More Actions" menu
        inspector,      // a button of the inspector
        contextMenu,    // the table's context menu
        containerMenu,  // the menu bar's Container menu
        fileMenu,       // the menu bar's File menu
    };

    // The user chooses `title` at `place` and `output` in the save panel, if
    // one opens.
    void choose(LibraryWindow &window, Place place, const QString &title, const QUrl &output) {
        const std::size_t panels = files_.panels.size();
        QMenu context;
        QMenu *menu = nullptr;
        switch (place) {
            case Place::inspector: {
                QPushButton *found = nullptr;
                for (auto *candidate :
                     window.inspector()->widget()->findChildren<QPushButton *>()) {
                    if (candidate->text() == title && candidate->isVisible()) {
                        found = candidate;
                    }
                }
                ASSERT_NE(found, nullptr) << title.toStdString();
                ASSERT_TRUE(found->isEnabled());
                found->click();
                break;
            }
            case Place::actionsMenu:
                menu = openActions(window);
                break;
            case Place::contextMenu:
                window.fillContextMenu(context, model_->selection());
                menu = &context;
                break;
            case Place::containerMenu:
                menu = window.containerMenu();
                emit menu->aboutToShow();
                break;
            case Place::fileMenu:
                menu = window.fileMenu();
                emit menu->aboutToShow();
                break;
        }
        if (place != Place::inspector) {
            ASSERT_NE(menu, nullptr);
            QAction *action = item(*menu, title);
            ASSERT_NE(action, nullptr);
            ASSERT_TRUE(action->isEnabled()) << describe(*menu).join(" | ").toStdString();
            action->trigger();
            menu->hide();
        }
        if (files_.panels.size() > panels && files_.waiting()) {
            files_.save(output);
        }
        window.refreshNow();
    }
    void choose(LibraryWindow &window, Place place, const QString &title,
                const std::string &output) {
        choose(window, place, title, fileUrl(output));
    }

    views::UnlockSheet *sheetOf(LibraryWindow &window) {
        return window.findChild<views::UnlockSheet *>();
    }
    // The credentials sheet on the screen now, not one closed and not yet
    // deleted.
    static views::UnlockSheet *shownSheetOf(LibraryWindow &window) {
        for (views::UnlockSheet *sheet : window.findChildren<views::UnlockSheet *>()) {
            if (sheet->isVisible()) {
                return sheet;
            }
        }
        return nullptr;
    }

    // The user chooses `title` in the inspector's "More Actions" menu (and
    // `output` in the save panel, if one opens), types the fixture's
    // password in the credentials sheet and confirms; returns once the
    // operation has ended.
    void runAction(LibraryWindow &window, const QString &title, const std::string &output = "") {
        ASSERT_NO_FATAL_FAILURE(choose(window, Place::actionsMenu, title, output));
        views::UnlockSheet *sheet = sheetOf(window);
        ASSERT_NE(sheet, nullptr);
        sheet->findChild<views::PasswordField *>(QStringLiteral("password"))
            ->setText(QString::fromUtf8(testsupport::kFixturePassword));
        auto *confirm = sheet->findChild<QPushButton *>(QStringLiteral("confirm"));
        ASSERT_NE(confirm, nullptr);
        ASSERT_TRUE(app::waitFor([&] { return confirm->isEnabled(); }));
        const std::size_t records = model_->operations().size();
        confirm->click();
        ASSERT_TRUE(app::waitFor(
            [&] { return model_->activities().empty() && model_->operations().size() > records; }));
        window.refreshNow();
    }

    // The inspector's label of that name, or null.
    static QLabel *inspectorLabel(LibraryWindow &window, const char *name) {
        return window.inspector()->widget()->findChild<QLabel *>(QString::fromLatin1(name));
    }

    // An item of the inspector's "More Actions" menu, the menu closed again.
    QAction *actionsItem(LibraryWindow &window, const QString &title) {
        QMenu *menu = openActions(window);
        if (menu == nullptr) {
            return nullptr;
        }
        QAction *found = item(*menu, title);
        menu->hide();
        return found;
    }
};

// 4 KiB of other bytes over the stored data of a copy of the fixture, past
// what a credentials check reads: only reading every block finds them.
void damageStoredData(const std::string &file) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(40960);
    std::uint32_t state = 63;
    for (int index = 0; index < 4096; ++index) {
        state = state * 1664525u + 1013904223u;
        stream.put(static_cast<char>(state >> 24));
    }
    ASSERT_TRUE(stream.good()) << file;
}

TEST_F(ContainerActions, EveryActionOnAPathThatIsNotUtf8EndsAtOnce) {
    if (ranAsUser()) {
        return;
    }
    const LibraryEntry plain = entryFor("Plain \xff.xqm", Json::object());
    const LibraryEntry keyed = entryFor("Keyed \xfe.xqm", {{"keyfileRequired", true}});
    // A replacement that was interrupted: its journal lies beside it.
    const LibraryEntry interrupted = entryFor("Interrupted \xfd.xqm", {{"recoveryRequired", true}});
    makeFile("Interrupted \xfd.xqm.quorlin-journal");
    const LibraryEntry readable = entryFor("Readable.xqm", Json::object());
    LibraryWindow &window = appWindowWith({plain, keyed, interrupted, readable});
    window.show();
    const struct {
        Place place;
        const char *title;
        const LibraryEntry &entry;
    } cases[] = {
        {Place::inspector, "Mount…", plain},
        {Place::actionsMenu, "Check Credentials…", plain},
        {Place::actionsMenu, "Change Password…", plain},
        {Place::actionsMenu, "Check and Repair Copy…", plain},
        {Place::actionsMenu, "Convert Copy…", plain},
        {Place::actionsMenu, "Re-encrypt at Same Path…", plain},
        {Place::actionsMenu, "Export Decrypted Image…", plain},
        {Place::actionsMenu, "Verify All Data…", keyed},
        {Place::actionsMenu, "Recover Replacement", interrupted},
        // The file manager would be given another path than the file's.
        {Place::inspector, "Show in File Manager", plain},
        {Place::contextMenu, "Show in File Manager", plain},
        {Place::containerMenu, "Show in File Manager", plain},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        select(c.entry);
        const std::size_t panels = files_.panels.size();
        const std::size_t alerts = alerts_.shown.size();
        ASSERT_NO_FATAL_FAILURE(
            choose(window, c.place, QString::fromUtf8(c.title), temp_.file("output of a refusal")));
        // At once: the window has shown what the model says now.
        EXPECT_EQ(alerts_.shown.size(), alerts + 1);
        if (alerts_.shown.size() > alerts) {
            EXPECT_EQ(alerts_.shown.back().title, QStringLiteral("Operation Could Not Finish"));
            EXPECT_EQ(alerts_.shown.back().message, QString::fromUtf8(kPathNotUtf8));
        }
        EXPECT_EQ(files_.panels.size(), panels) << "no save panel";
        EXPECT_EQ(sheetOf(window), nullptr) << "no credentials sheet";
        EXPECT_FALSE(model_->unlockRequest().has_value());
        EXPECT_TRUE(model_->activities().empty());
        if (QWidget *sheet = sheetOf(window)) {
            sheet->close();
            ASSERT_TRUE(app::waitFor([&] { return sheetOf(window) == nullptr; }));
        }
        ASSERT_TRUE(app::waitFor([&] { return model_->activities().empty(); }));
    }
    EXPECT_EQ(engineStarts(), std::vector<std::string>()) << "the engine never started";
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>()) << "no folder was opened";

    // A container named in UTF-8 is shown in the file manager, and opens the
    // sheet, which asks the engine for its ciphers: the script notes the
    // starts it sees.
    select(readable);
    ASSERT_NO_FATAL_FAILURE(
        choose(window, Place::inspector, QStringLiteral("Show in File Manager"), ""));
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"reveal " + readable.path});
    ASSERT_NO_FATAL_FAILURE(
        choose(window, Place::actionsMenu, QStringLiteral("Check Credentials…"), ""));
    ASSERT_NE(sheetOf(window), nullptr);
    EXPECT_TRUE(app::waitFor([&] { return !engineStarts().empty(); }));
    EXPECT_EQ(engineStarts(), std::vector<std::string>{"creation-options"});
    sheetOf(window)->close();
}

// The save panel's file is checked as the engine would check it before the
// credentials sheet asks for a password: the refusal is the action's alone,
// and the container stays as it was.
TEST_F(ContainerActions, AnOutputTheEngineWouldRefuseIsRefusedBeforeAnyPassword) {
    if (ranAsUser()) {
        return;
    }
    const LibraryEntry entry = entryFor("Readable.xqm", Json::object());
    const std::string shared = temp_.file("shared");
    const std::string readOnly = temp_.file("read-only");
    const std::string own = temp_.file("own");
    const std::string notUtf8 = temp_.file("caf\xe9");
    for (const auto &[folder, mode] :
         {std::pair{shared, 0777}, {readOnly, 0500}, {own, 0700}, {notUtf8, 0700}}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0) << folder;
    }
    app::writeFile(own + "/taken.xqm", "");
    LibraryWindow &window = appWindowWith({entry});
    window.show();
    select(entry);
    const struct {
        Place place;
        const char *title;
        QUrl output;
        const char *alert;
        const char *message;
    } cases[] = {
        {Place::actionsMenu, "Export Decrypted Image…", fileUrl(shared + "/out.img"),
         "Operation Could Not Finish", kOutputFolderNotPrivate},
        {Place::actionsMenu, "Convert Copy…", fileUrl(readOnly + "/out.xqm"),
         "Operation Could Not Finish", kOutputFolderNotWritable},
        {Place::actionsMenu, "Change Password…", fileUrl(own + "/taken.xqm"),
         "Operation Could Not Finish", kDestinationExists},
        {Place::actionsMenu, "Check and Repair Copy…", fileUrl(shared + "/out.xqm"),
         "Operation Could Not Finish", kOutputFolderNotPrivate},
        // A panel that keeps the folder's bytes (the desktop portal's), and
        // the GTK one as Qt passes it on, with U+FFFD for them.
        {Place::actionsMenu, "Export Decrypted Image…", app::fileUrl(notUtf8 + "/out.img"),
         "Operation Could Not Finish", kPathNotUtf8},
        {Place::actionsMenu, "Convert Copy…",
         QUrl::fromLocalFile(QString::fromUtf8(notUtf8.data(), qsizetype(notUtf8.size())) +
                             "/out.xqm"),
         "Operation Could Not Finish", kPathNotUtf8},
        {Place::fileMenu, "New Container…", fileUrl(readOnly + "/new.xqm"),
         "Creation Could Not Finish", kOutputFolderNotWritable},
        {Place::fileMenu, "New Container…", fileUrl(own + "/taken.xqm"),
         "Creation Could Not Finish", kDestinationExists},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.title) + " " + c.output.toString().toStdString());
        const std::size_t panels = files_.panels.size();
        const std::size_t alerts = alerts_.shown.size();
        ASSERT_NO_FATAL_FAILURE(choose(window, c.place, QString::fromUtf8(c.title), c.output));
        EXPECT_EQ(files_.panels.size(), panels + 1) << "the save panel was shown";
        EXPECT_EQ(alerts_.shown.size(), alerts + 1);
        if (alerts_.shown.size() > alerts) {
            EXPECT_EQ(alerts_.shown.back().title, QString::fromUtf8(c.alert));
            EXPECT_EQ(alerts_.shown.back().message, QString::fromUtf8(c.message));
        }
        EXPECT_FALSE(model_->unlockRequest().has_value());
        EXPECT_FALSE(model_->creationRequest().has_value());
        EXPECT_EQ(sheetOf(window), nullptr) << "no credentials sheet";
        EXPECT_EQ(window.findChild<QDialog *>(), nullptr) << "no sheet at all";
        EXPECT_FALSE(current(entry).lastError.has_value());
        EXPECT_EQ(shownRow(window, QStringLiteral("Readable.xqm"), 2).data().toString(),
                  QStringLiteral("Checked"));
        for (QDialog *sheet : window.findChildren<QDialog *>()) {
            sheet->close();
        }
        model_->setUnlockRequest(std::nullopt);
        model_->setCreationRequest(std::nullopt);
    }
    EXPECT_EQ(engineStarts(), std::vector<std::string>()) << "no sheet asked the engine";
}

// The folder changes once the sheet is open: the engine's refusal of the
// output is shown for the export alone, while a wrong password still marks
// the container.
TEST_F(ContainerActions, AnOutputRefusedAfterThePasswordLeavesTheContainerAsItWas) {
    if (ranAsUser()) {
        return;
    }
    const std::string file = temp_.file("aes.xqm");
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    LibraryEntry entry = LibraryEntry::forFile(file);
    entry.info = app::makeInfo();
    LibraryWindow &window = appWindowWith({entry});
    window.show();
    select(entry);
    const struct {
        const char *name;
        // What changes in the output's folder once the sheet is open.
        std::function<void(const std::string &folder)> change;
        const char *password;
        const char *message;
        bool marked;
    } cases[] = {
        {"output made meanwhile",
         [](const std::string &folder) { app::writeFile(folder + "/out.img", ""); },
         testsupport::kFixturePassword, kDestinationExists, false},
        {"folder shared meanwhile",
         [](const std::string &folder) { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); },
         testsupport::kFixturePassword, kOutputFolderNotPrivate, false},
        {"folder made read-only meanwhile",
         [](const std::string &folder) { ASSERT_EQ(chmod(folder.c_str(), 0500), 0); },
         testsupport::kFixturePassword, kOutputFolderNotWritable, false},
        {"wrong password", [](const std::string &) {}, "wrong password", nullptr, true},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = temp_.file("exports-" + std::to_string(++row));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(choose(window, Place::actionsMenu,
                                       QStringLiteral("Export Decrypted Image…"),
                                       folder + "/out.img"));
        views::UnlockSheet *sheet = sheetOf(window);
        ASSERT_NE(sheet, nullptr);
        ASSERT_NO_FATAL_FAILURE(c.change(folder));
        sheet->findChild<views::PasswordField *>(QStringLiteral("password"))
            ->setText(QString::fromUtf8(c.password));
        auto *confirm = sheet->findChild<QPushButton *>(QStringLiteral("confirm"));
        ASSERT_NE(confirm, nullptr);
        ASSERT_TRUE(app::waitFor([&] { return confirm->isEnabled(); }));
        const std::size_t alerts = alerts_.shown.size();
        confirm->click();
        ASSERT_TRUE(app::waitFor(
            [&] { return model_->activities().empty() && alerts_.shown.size() > alerts; }));
        window.refreshNow();
        EXPECT_EQ(alerts_.shown.back().title, QStringLiteral("Operation Could Not Finish"));
        if (c.message != nullptr) {
            EXPECT_EQ(alerts_.shown.back().message, QString::fromUtf8(c.message));
        }
        ASSERT_FALSE(model_->operations().empty());
        EXPECT_FALSE(model_->operations().front().succeeded);
        EXPECT_EQ(current(entry).lastError.has_value(), c.marked);
        EXPECT_EQ(shownRow(window, QStringLiteral("aes.xqm"), 2).data().toString(),
                  c.marked ? QStringLiteral("Needs attention") : QStringLiteral("Checked"));
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    }
}

// A wrong password: the credentials sheet asks again, with the file chosen
// and the other choices of the form as they were, and the alert stands over
// it; once the alert is closed, the sheet has the focus, in its password
// field, and the right password goes through. The container is marked as
// needing attention meanwhile, as any failed operation marks it.
TEST_F(ContainerActions, AWrongPasswordAsksAgainWithTheFormAndTheAlertOverIt) {
    if (ranAsUser()) {
        return;
    }
    const std::string file = temp_.file("aes.xqm");
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    LibraryEntry entry = LibraryEntry::forFile(file);
    entry.info = app::makeInfo();
    views::DesktopAlerts alerts;
    alertsPort_ = &alerts;
    LibraryWindow &window = appWindowWith({entry});
    alerts.setWindow(&window);
    window.show();
    select(entry);
    const auto field = [](QWidget *sheet, const char *name) {
        return sheet->findChild<QLineEdit *>(QString::fromLatin1(name));
    };
    const struct {
        const char *title;
        // The new copy's file, its compression and cipher; none for a check.
        const char *output;
        const char *compression;
        const char *cipher;
        const char *detail;
    } cases[] = {
        {"Check Credentials…", nullptr, nullptr, nullptr, "Credentials and structure checked"},
        {"Convert Copy…", "converted.xqm", "fast", "XChaCha20",
         "Encrypted copy verified and saved. Original kept."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        const std::optional<std::string> output =
            c.output != nullptr ? std::optional(temp_.file(c.output)) : std::nullopt;
        ASSERT_NO_FATAL_FAILURE(
            choose(window, Place::actionsMenu, QString::fromUtf8(c.title), output.value_or("")));
        views::UnlockSheet *sheet = shownSheetOf(window);
        ASSERT_NE(sheet, nullptr);
        auto *ciphers = sheet->findChild<QComboBox *>(QStringLiteral("cipherPicker"));
        ASSERT_TRUE(app::waitFor([&] { return ciphers->count() > 1; }));
        // The form: the password, and for the copy its new passwords, its
        // compression and cipher.
        const auto fill = [&](views::UnlockSheet *form, const char *password) {
            form->findChild<views::PasswordField *>(QStringLiteral("password"))
                ->setText(QString::fromUtf8(password));
            if (output) {
                auto *editor = form->findChild<views::PasswordEditor *>();
                editor->passwordField()->setText(QStringLiteral("a new password"));
                editor->confirmationEntry()->setText(QStringLiteral("a new password"));
            }
        };
        fill(sheet, "wrong password");
        if (output) {
            auto *compression = sheet->findChild<QComboBox *>(QStringLiteral("compressionPicker"));
            const int index = compression->findData(QString::fromUtf8(c.compression));
            ASSERT_GE(index, 0);
            compression->setCurrentIndex(index);
            emit compression->activated(index);
            auto *cipher = sheet->findChild<QComboBox *>(QStringLiteral("outputCipher"));
            const int at = cipher->findText(QString::fromUtf8(c.cipher));
            ASSERT_GE(at, 0);
            cipher->setCurrentIndex(at);
            emit cipher->activated(at);
        }
        auto *confirm = sheet->findChild<QPushButton *>(QStringLiteral("confirm"));
        ASSERT_TRUE(app::waitFor([&] { return confirm->isEnabled(); }));
        const std::size_t records = model_->operations().size();
        confirm->click();

        // The alert, over the sheet that asks again.
        QMessageBox *box = nullptr;
        ASSERT_TRUE(app::waitFor([&] {
            box = shownBox();
            return box != nullptr && model_->activities().empty();
        }));
        EXPECT_EQ(box->text(), QStringLiteral("Operation Could Not Finish"));
        EXPECT_TRUE(
            box->informativeText().startsWith(QStringLiteral("Credentials could not be checked.")))
            << box->informativeText().toStdString();
        sheet = shownSheetOf(window);
        ASSERT_NE(sheet, nullptr) << "the credentials sheet asks again";
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(box->parentWidget(), sheet) << "the alert stands over the sheet";
        EXPECT_EQ(sheet->request().action, model_->unlockRequest()->action);
        EXPECT_EQ(sheet->request().output, output) << "the file chosen";
        auto *errorLine = sheet->findChild<QLabel *>(QStringLiteral("errorLine"));
        EXPECT_TRUE(errorLine->isVisibleTo(sheet));
        EXPECT_TRUE(box->informativeText().startsWith(errorLine->text()))
            << errorLine->text().toStdString();
        EXPECT_EQ(field(sheet, "passwordEntry")->text(), QString()) << "no secret kept";
        if (output) {
            ASSERT_TRUE(app::waitFor([&] {
                return sheet->findChild<QComboBox *>(QStringLiteral("cipherPicker"))->count() > 1;
            }));
            EXPECT_EQ(sheet->findChild<QComboBox *>(QStringLiteral("compressionPicker"))
                          ->currentData()
                          .toString(),
                      QString::fromUtf8(c.compression));
            EXPECT_EQ(sheet->findChild<QComboBox *>(QStringLiteral("outputCipher"))->currentText(),
                      QString::fromUtf8(c.cipher));
        }
        EXPECT_EQ(shownRow(window, QStringLiteral("aes.xqm"), 2).data().toString(),
                  QStringLiteral("Needs attention"));

        // Closed with Return: the window manager gives the focus back to the
        // window that the box is transient for, the sheet, whose keys go to
        // its password field.
        ASSERT_NE(box->windowHandle(), nullptr);
        EXPECT_EQ(box->windowHandle()->transientParent(), sheet->windowHandle());
        ASSERT_TRUE(app::waitFor([&] { return QApplication::activeWindow() == box; }));
        QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : box,
                        Qt::Key_Return);
        ASSERT_TRUE(app::waitFor([&] { return shownBox() == nullptr; }));
        sheet->activateWindow();
        ASSERT_TRUE(app::waitFor([&] { return QApplication::activeWindow() == sheet; }));
        EXPECT_EQ(QApplication::focusWidget(), field(sheet, "passwordEntry"));
        EXPECT_EQ(QApplication::activeModalWidget(), sheet) << "nothing is left over the sheet";

        // The right password.
        fill(sheet, testsupport::kFixturePassword);
        confirm = sheet->findChild<QPushButton *>(QStringLiteral("confirm"));
        ASSERT_TRUE(app::waitFor([&] { return confirm->isEnabled(); }));
        confirm->click();
        ASSERT_TRUE(app::waitFor([&] {
            return model_->activities().empty() && model_->operations().size() > records + 1;
        }));
        EXPECT_TRUE(model_->operations().front().succeeded)
            << model_->operations().front().detail.toStdString();
        EXPECT_EQ(model_->operations().front().detail, QString::fromUtf8(c.detail));
        EXPECT_FALSE(model_->unlockRequest().has_value());
        EXPECT_TRUE(app::waitFor([&] { return shownSheetOf(window) == nullptr; }));
        select(entry);
    }
}

// The user scrolls the form while the engine checks the password (held by
// the test): the result is brought into view once it arrives.
TEST_F(ContainerActions, TheCheckResultComesIntoViewWhenItArrives) {
    if (ranAsUser()) {
        return;
    }
    const std::string file = temp_.file("aes.xqm");
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    LibraryEntry entry = LibraryEntry::forFile(file);
    entry.info = app::makeInfo();
    LibraryWindow &window = appWindowWith({entry});
    window.show();
    select(entry);
    const struct {
        const char *name;
        const char *title;
        const char *password;
        bool correct;
        bool toTheEnd;
    } cases[] = {
        {"wrong, scrolled to the end", "Change Password…", "wrong", false, true},
        {"right, scrolled to the end", "Convert Copy…", testsupport::kFixturePassword, true, true},
        {"wrong, scrolled to the top", "Convert Copy…", "wrong", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            choose(window, Place::actionsMenu, QString::fromUtf8(c.title), temp_.file("copy.xqm")));
        views::UnlockSheet *sheet = sheetOf(window);
        ASSERT_NE(sheet, nullptr);
        // A short sheet, so that the form scrolls.
        sheet->resize(sheet->width(), 360);
        ASSERT_TRUE(app::waitFor([&] { return sheet->isVisible(); }));
        auto *ciphers = sheet->findChild<QComboBox *>(QStringLiteral("cipherPicker"));
        ASSERT_NE(ciphers, nullptr);
        ASSERT_TRUE(app::waitFor([&] { return ciphers->count() > 1; }));
        auto *scroll = sheet->findChild<QScrollArea *>();
        ASSERT_NE(scroll, nullptr);
        QScrollBar *bar = scroll->verticalScrollBar();
        ASSERT_TRUE(app::waitFor([&] { return bar->maximum() > 0; })) << "the form scrolls";

        ASSERT_NO_FATAL_FAILURE(hold());
        const std::size_t starts = engineStarts().size();
        sheet->findChild<views::PasswordField *>(QStringLiteral("password"))
            ->setText(QString::fromUtf8(c.password));
        auto *check = sheet->findChild<QPushButton *>(QStringLiteral("checkPassword"));
        ASSERT_NE(check, nullptr);
        QTest::mouseClick(check, Qt::LeftButton);
        ASSERT_TRUE(app::waitFor([&] { return engineStarts().size() > starts; }));
        EXPECT_EQ(engineStarts().back(), "verify");
        // Scrolled while the engine runs, after what the check's start did.
        bar->setValue(c.toTheEnd ? bar->maximum() : bar->minimum());
        ASSERT_TRUE(sheet->checkingPassword());
        release();

        ASSERT_TRUE(app::waitFor([&] { return !sheet->checkingPassword(); }));
        ASSERT_TRUE(sheet->checkResult().has_value());
        EXPECT_EQ(sheet->checkResult()->correct, c.correct);
        auto *result = sheet->findChild<QLabel *>(QStringLiteral("checkResult"));
        ASSERT_NE(result, nullptr);
        const auto inView = [&] {
            const QRect area = scroll->viewport()->rect();
            const QRect shownAt(result->mapTo(scroll->viewport(), QPoint(0, 0)), result->size());
            return result->isVisible() && !result->text().isEmpty() && area.contains(shownAt);
        };
        EXPECT_TRUE(app::waitFor(inView)) << "the result lies within the form's visible part";
        sheet->close();
        ASSERT_TRUE(app::waitFor([&] { return sheetOf(window) == nullptr; }));
    }
}

// What a full verification found stays with the container until a full
// verification passes: a credentials check afterwards, which reads too
// little to see the damage, passes and leaves the mark and the engine's
// sentence, in the window and in the saved library.
TEST_F(ContainerActions, DamageFoundByAFullVerificationStaysUntilOnePasses) {
    if (ranAsUser()) {
        return;
    }
    const std::string file = temp_.file("aes.xqm");
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    ASSERT_NO_FATAL_FAILURE(damageStoredData(file));
    LibraryEntry entry = LibraryEntry::forFile(file);
    entry.info = app::makeInfo({{"networkProfile", true}});
    LibraryWindow &window = appWindowWith({entry});
    window.show();
    select(entry);
    const auto status = [&] {
        return shownRow(window, QStringLiteral("aes.xqm"), 2).data().toString().toStdString();
    };
    const auto finding = [&]() -> std::string {
        QLabel *label = inspectorLabel(window, "fullVerificationFailure");
        return label != nullptr && label->isVisible() ? label->text().toStdString() : "";
    };

    ASSERT_NO_FATAL_FAILURE(runAction(window, QStringLiteral("Verify All Data…")));
    ASSERT_FALSE(model_->operations().front().succeeded);
    const std::string damaged = model_->operations().front().detail.toStdString();
    EXPECT_NE(damaged.find("failed authentication and is damaged"), std::string::npos) << damaged;
    EXPECT_EQ(current(entry).fullVerificationFailure, damaged);
    EXPECT_EQ(status(), "Needs attention");
    EXPECT_EQ(finding(), damaged);

    const struct {
        const char *title;
        const char *name;
    } lighter[] = {
        {"Check Credentials…", "a credentials check"},
        {"Verify All Data…", "a full verification of the container made whole again"},
    };
    for (const auto &check : lighter) {
        SCOPED_TRACE(check.name);
        const bool full = std::string(check.title) == "Verify All Data…";
        if (full) {
            std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        ASSERT_NO_FATAL_FAILURE(runAction(window, QString::fromUtf8(check.title)));
        EXPECT_TRUE(model_->operations().front().succeeded)
            << model_->operations().front().detail.toStdString();
        const LibraryEntry now = current(entry);
        EXPECT_FALSE(now.lastError.has_value());
        EXPECT_EQ(now.fullVerificationFailure,
                  full ? std::nullopt : std::optional<std::string>(damaged));
        EXPECT_EQ(status(), full ? "Checked" : "Needs attention");
        EXPECT_EQ(finding(), full ? "" : damaged);
        EXPECT_EQ(store().load(), model_->entries()) << "saved as shown";
    }
}

// A container whose write session did not finish, its checkpoints intact:
// the window offers Mount, with read-only access set and locked in the
// credentials sheet (the model asks the service for a read-only mount), and
// Export, which the engine runs; the other actions keep their rules.
TEST_F(ContainerActions, AnUnfinishedWriteSessionMountsReadOnlyAndExports) {
    if (ranAsUser()) {
        return;
    }
    if (BackendAvailability::current("/").setupIssue()) {
        GTEST_SKIP() << "FUSE 3 is not installed here";
    }
    backendRoot_ = "/";
    const std::string file = temp_.file("aes.xqm");
    std::filesystem::copy_file(testsupport::container_fixture("f7-aes.xqm"), file);
    if (setxattr(file.c_str(), "user.org.brimvale.write-session", "1", 1, 0) != 0) {
        GTEST_SKIP() << "the test's folder keeps no user attributes";
    }
    std::mutex lock;
    std::vector<MountRequest> mounts;
    service_->setScript([&](const MountRequest &request) {
        MountReply reply = app::emptyReply(request);
        if (request.action == "prepare-mount") {
            const std::lock_guard hold(lock);
            mounts.push_back(request);
            reply.error = EngineFailure("refused", "The service refused this mount.");
        }
        return std::optional(reply);
    });
    const LibraryEntry entry = LibraryEntry::forFile(file);
    LibraryWindow &window = appWindowWith({entry});
    window.show();
    select(entry);
    // Inspected by the engine, as the toolbar's Refresh does.
    window.refreshAction()->trigger();
    ASSERT_TRUE(app::waitFor([&] { return model_->activities().empty(); }));
    window.refreshNow();
    ASSERT_TRUE(current(entry).info.has_value()) << current(entry).lastError.value_or("");
    EXPECT_TRUE(current(entry).info->writeRecoveryRequired.value_or(false));
    EXPECT_EQ(shownRow(window, QStringLiteral("aes.xqm"), 2).data().toString(),
              QStringLiteral("Recovery needed"));

    const struct {
        const char *title;
        bool offered;
    } items[] = {
        {"Export Decrypted Image…", true},   {"Check and Repair Copy…", true},
        {"Check Credentials…", false},       {"Convert Copy…", false},
        {"Re-encrypt at Same Path…", false},
    };
    for (const auto &c : items) {
        SCOPED_TRACE(c.title);
        QAction *action = actionsItem(window, QString::fromUtf8(c.title));
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->isEnabled(), c.offered);
    }

    // Mount: read-only, and it stays so.
    ASSERT_NO_FATAL_FAILURE(choose(window, Place::inspector, QStringLiteral("Mount…"), ""));
    views::UnlockSheet *sheet = sheetOf(window);
    ASSERT_NE(sheet, nullptr);
    auto *readOnly = sheet->findChild<QCheckBox *>(QStringLiteral("readOnly"));
    ASSERT_NE(readOnly, nullptr);
    EXPECT_TRUE(readOnly->isChecked());
    EXPECT_FALSE(readOnly->isEnabled()) << "write access cannot be chosen";
    auto *note = sheet->findChild<QLabel *>(QStringLiteral("writeNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text(),
              QStringLiteral("A write session of this container did not finish. It mounts "
                             "read-only at its last committed state, so that you can copy its "
                             "files; writable mounts need a repaired copy first (Check and "
                             "Repair Copy)."));
    sheet->findChild<views::PasswordField *>(QStringLiteral("password"))
        ->setText(QString::fromUtf8(testsupport::kFixturePassword));
    auto *confirm = sheet->findChild<QPushButton *>(QStringLiteral("confirm"));
    ASSERT_TRUE(app::waitFor([&] { return confirm->isEnabled(); }));
    confirm->click();
    ASSERT_TRUE(app::waitFor([&] {
        const std::lock_guard hold(lock);
        return !mounts.empty() && model_->activities().empty();
    }));
    {
        const std::lock_guard hold(lock);
        ASSERT_TRUE(mounts.front().preferences.has_value());
        EXPECT_TRUE(mounts.front().preferences->readOnly);
        EXPECT_EQ(mounts.front().path, file);
    }
    // A writable mount is refused by the model itself.
    model_->mount(current(entry), testsupport::kFixturePassword, "", 255, std::nullopt, false,
                  false, std::nullopt);
    EXPECT_TRUE(model_->activities().empty());
    window.refreshNow();

    // Export: the image at the last committed state.
    const std::string image = temp_.file("aes-decrypted.img");
    ASSERT_NO_FATAL_FAILURE(runAction(window, QStringLiteral("Export Decrypted Image…"), image));
    EXPECT_TRUE(model_->operations().front().succeeded)
        << model_->operations().front().detail.toStdString();
    EXPECT_EQ(model_->operations().front().detail, QStringLiteral("Decrypted image saved"));
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(image, error), 65536u) << error.message();
}

// Every save panel shows its message, as the desktop's file dialogs cannot:
// the dialog of Qt's widgets, with the message above its rows; the file
// chosen there still reaches the model.
TEST_F(ContainerActions, SavePanelsShowTheirMessage) {
    if (ranAsUser()) {
        return;
    }
    const app::Localizer texts;
    desktop::DialogFileChooser dialogs(texts);
    filesPort_ = &dialogs;
    const LibraryEntry entry = entryFor("Photos.xqm", Json::object());
    LibraryWindow &window = appWindowWith({entry});
    dialogs.setWindow(&window);
    window.show();
    select(entry);
    const struct {
        Place place;
        const char *title;
        const char *message;
        const char *file;
    } cases[] = {
        {Place::actionsMenu, "Export Decrypted Image…",
         "Choose a new filename. The image will contain unencrypted data.", "out.img"},
        {Place::actionsMenu, "Convert Copy…",
         "Choose a new filename in a private local folder. The original will be kept. Allow "
         "enough free space for a second full container.",
         "copy.xqm"},
        {Place::actionsMenu, "Check and Repair Copy…",
         "Repair checks a private temporary image and saves a new encrypted container. The "
         "original stays unchanged. Allow space for both images.",
         "repaired.xqm"},
        {Place::fileMenu, "New Container…",
         "Choose a new file in a private local folder. Existing files will never be replaced.",
         "new.xqm"},
    };
    const std::string folder = temp_.file("outputs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_NO_FATAL_FAILURE(choose(window, c.place, QString::fromUtf8(c.title), ""));
        QFileDialog *dialog = shownSavePanel(window);
        ASSERT_NE(dialog, nullptr) << "no save panel";
        auto *message = dialog->findChild<QLabel *>(QStringLiteral("panelMessage"));
        ASSERT_NE(message, nullptr) << "the dialog shows no message";
        EXPECT_TRUE(message->isVisible());
        EXPECT_EQ(message->text(), QString::fromUtf8(c.message));
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        EXPECT_LT(message->mapTo(dialog, QPoint(0, 0)).y(), name->mapTo(dialog, QPoint(0, 0)).y())
            << "above the file's name";

        const std::string chosen = folder + "/" + c.file;
        name->setText(QString::fromStdString(chosen));
        QPushButton *accept = panelPrompt(*dialog);
        ASSERT_NE(accept, nullptr) << "the panel's prompt";
        ASSERT_TRUE(app::waitFor([&] { return accept->isEnabled(); }));
        accept->click();
        ASSERT_TRUE(app::waitFor([&] {
            return model_->unlockRequest().has_value() || model_->creationRequest().has_value();
        }));
        EXPECT_EQ(model_->unlockRequest() ? model_->unlockRequest()->output
                                          : std::optional(model_->creationRequest()->output),
                  chosen);
        for (QDialog *sheet : window.findChildren<QDialog *>()) {
            sheet->close();
        }
        model_->setUnlockRequest(std::nullopt);
        model_->setCreationRequest(std::nullopt);
        EXPECT_FALSE(dialog->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A save panel refuses a name that is taken itself, with one alert over the
// panel, and stays open for another name: the app writes no file over
// another, so the panel never asks whether to replace one (Qt's own
// question, whose Yes the app then refused with the panel gone).
TEST_F(ContainerActions, ASavePanelRefusesAnExistingNameOnce) {
    if (ranAsUser()) {
        return;
    }
    const app::Localizer texts;
    desktop::DialogFileChooser dialogs(texts);
    filesPort_ = &dialogs;
    const LibraryEntry entry = entryFor("Photos.xqm", Json::object());
    LibraryWindow &window = appWindowWith({entry});
    dialogs.setWindow(&window);
    window.show();
    select(entry);
    const std::string folder = temp_.file("outputs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string taken = folder + "/taken";
    app::writeFile(taken, "kept");

    // Every message box shown meanwhile, once each, with its texts and what
    // it stands over; a box asking whether to replace a file is answered No
    // at once (it would wait in an event loop of its own).
    struct Shown {
        QPointer<QMessageBox> box;
        QString text;
        QString informativeText;
        QWidget *over;
    };
    std::vector<Shown> boxes;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box == nullptr || !box->isVisible() ||
                std::any_of(boxes.begin(), boxes.end(),
                            [&](const Shown &shown) { return shown.box == box; })) {
                continue;
            }
            boxes.push_back(Shown{box, box->text(), box->informativeText(), box->parentWidget()});
            if (box->text().contains(QStringLiteral("replace"))) {
                box->reject();
            }
        }
    });
    watch.start(10);

    const struct {
        Place place;
        const char *title;
    } cases[] = {
        {Place::actionsMenu, "Export Decrypted Image…"},
        {Place::actionsMenu, "Convert Copy…"},
        {Place::fileMenu, "New Container…"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        boxes.clear();
        ASSERT_NO_FATAL_FAILURE(choose(window, c.place, QString::fromUtf8(c.title), ""));
        QFileDialog *dialog = shownSavePanel(window);
        ASSERT_NE(dialog, nullptr) << "no save panel";
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        QPushButton *accept = panelPrompt(*dialog);
        ASSERT_NE(accept, nullptr);

        // The taken name: one alert, over the panel, which stays.
        name->setText(QString::fromStdString(taken));
        ASSERT_TRUE(app::waitFor([&] { return accept->isEnabled(); }));
        accept->click();
        ASSERT_TRUE(app::waitFor([&] { return !boxes.empty(); }));
        QCoreApplication::processEvents();
        ASSERT_EQ(boxes.size(), 1u) << "one alert";
        EXPECT_EQ(boxes.front().text, QStringLiteral("File Already Exists"));
        EXPECT_EQ(boxes.front().informativeText,
                  QStringLiteral("\u201ctaken\u201d already exists. Choose a new filename."));
        EXPECT_EQ(boxes.front().over, dialog) << "over the panel";
        QMessageBox *box = boxes.front().box;
        ASSERT_NE(box, nullptr) << "the alert waits for its answer";
        EXPECT_TRUE(dialog->isVisible()) << "the panel stays";
        EXPECT_FALSE(model_->unlockRequest().has_value());
        EXPECT_FALSE(model_->creationRequest().has_value());
        EXPECT_TRUE(alerts_.shown.empty()) << "the app refuses nothing after the panel";
        box->accept();
        ASSERT_TRUE(app::waitFor([&] { return box == nullptr || !box->isVisible(); }));
        EXPECT_EQ(app::readFile(taken), "kept");

        // Another name goes through.
        const std::string chosen = folder + "/new";
        // Typed where the user types it: the panel then lets go of the
        // taken file it had selected for the name typed before.
        dialog->activateWindow();
        name->setFocus();
        ASSERT_TRUE(app::waitFor([&] { return name->hasFocus(); }));
        name->setText(QString::fromStdString(chosen));
        ASSERT_TRUE(app::waitFor([&] { return accept->isEnabled(); }));
        accept->click();
        ASSERT_TRUE(app::waitFor([&] {
            return model_->unlockRequest().has_value() || model_->creationRequest().has_value();
        }));
        EXPECT_EQ(model_->unlockRequest() ? model_->unlockRequest()->output
                                          : std::optional(model_->creationRequest()->output),
                  chosen);
        EXPECT_EQ(boxes.size(), 1u);
        for (QDialog *sheet : window.findChildren<QDialog *>()) {
            sheet->close();
        }
        model_->setUnlockRequest(std::nullopt);
        model_->setCreationRequest(std::nullopt);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
}  // namespace quorlin::window
