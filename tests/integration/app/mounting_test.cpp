// The model's mounts through the real per-user mount service, its ext4 worker
// and filesystem process: read-only and writable mounts and their unmounts,
// a writable session whose worker is killed, an idle time set in the model,
// Unmount All and Quit, a service restart and a stop for quitting;
// containers on a real smbd share; and, with a service in this process that
// is told the graphical login and a real Secret Service, saved credentials
// and the mounts after sign-in, and what the app and its window say when the
// service cannot reach the keyring. In a mount namespace of the binary's own
// with an empty home directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../mount/mount_support.h"
#include "app_model_support.h"
#include "desktop_ports.h"
#include "platform/login_session.h"
#include "platform/unique_fd.h"
#include "quorlin/mount_client.h"
#include "quorlin/mount_messages.h"
#include "quorlin/saved_credentials.h"
#include "quorlin/service/mount_service.h"
#include "quorlin_views/desktop_alerts.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"
#include "quorlin_views/unlock_sheet.h"
#include "quorlin_window/inspector.h"
#include "quorlin_window/library_window.h"
#include "quorlin_window/status_view.h"
#include "runtime/runtime.h"
#include "testsupport/credential_request.h"
#include "testsupport/leftover_service.h"
#include "testsupport/made_once.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/mount_service.h"
#include "testsupport/process.h"
#include "testsupport/smb_server.h"
#include "testsupport/user_files.h"
#include "window_support.h"

namespace quorlin::app {
namespace {

using namespace std::chrono_literals;

constexpr const char *kPassword = "mount test password";

bool alive(pid_t pid) {
    return pid > 0 && kill(pid, 0) == 0 &&
           testsupport::read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") ==
               std::string::npos;
}

// The library as `model` has saved it in `directory`, once its writer has
// written what it was handed.
std::vector<LibraryEntry> savedLibrary(AppModel &model, const std::string &directory) {
    AppModelTestAccess::waitForSaves(model);
    return LibraryStore(directory).load();
}

// The library window over `model` with the app's own sheets and alerts,
// shown as the app shows it.
struct ShownWindow {
    ShownWindow(AppModel &model, const std::string &engine, FileChooser &chooser, Clock &clock)
        : sheetModel(model),
          kit(engine),
          sheets(model,
                 views::SheetContext{&sheetModel, &kit, &chooser, &alerts, &clipboard, &clock},
                 alerts),
          window(model, window::WindowServices{&sheets, &commands, &shell, &files, &alerts}) {
        alerts.setWindow(&window);
        window.show();
    }

    // Mount… from the Container menu, for the selected container.
    void chooseMount() {
        QMenu &menu = *window.containerMenu();
        emit menu.aboutToShow();
        QAction *mountItem = window::item(menu, QStringLiteral("Mount…"));
        ASSERT_NE(mountItem, nullptr);
        ASSERT_TRUE(mountItem->isEnabled());
        mountItem->trigger();
        window.refreshNow();
    }

    views::UnlockSheet *shownSheet() const {
        for (views::UnlockSheet *sheet : window.findChildren<views::UnlockSheet *>()) {
            if (sheet->isVisible()) {
                return sheet;
            }
        }
        return nullptr;
    }

    views::DesktopAlerts alerts;
    views::AppModelSheets sheetModel;
    views::EngineSheetKit kit;
    views::DesktopClipboard clipboard;
    desktop::ViewSheets sheets;
    window::RecordingCommands commands;
    window::RecordingShell shell;
    window::RecordingFileManager files;
    window::LibraryWindow window;
};

QLineEdit *passwordOf(views::UnlockSheet *sheet) {
    return sheet->findChild<QLineEdit *>(QStringLiteral("passwordEntry"));
}

void confirm(views::UnlockSheet *sheet) {
    auto *button = sheet->findChild<QPushButton *>(QStringLiteral("confirm"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(waitFor([&] { return button->isEnabled(); }));
    button->click();
}

// The model over the library of a service bundle, so that the service the
// model starts (or the one a test runs) finds its workers beside it.
class ServiceModelTest : public ModelTest {
  protected:
    static void SetUpTestSuite() {
        // The file manager's sidebar of the user's own home is never touched.
        ASSERT_EQ(::mount("tmpfs", testsupport::home_directory().c_str(), "tmpfs", 0, "mode=0700"),
                  0);
    }

    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no usable /dev/fuse";
        }
        mkdir(bundle_.library().c_str(), 0700);
        // A private folder on tmpfs, which keeps the write markers' user
        // attributes.
        char folder[] = "/dev/shm/bv-app-mount-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        container_ = makeContainer("Box.xqm");
    }

    void TearDown() override {
        model_.reset();
        // Whatever a test left mounted is unmounted through the service.
        const MountClient client(bundle_.runtime(), bundle_.service());
        if (testsupport::waitForSocket(bundle_.socket(), 100ms)) {
            try {
                for (const MountSession &session : client.sessions()) {
                    client.unmount(session.id);
                }
            } catch (const std::exception &failure) {
                ADD_FAILURE() << failure.what();
            }
        }
        stopService();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        std::filesystem::remove_all(testsupport::home_directory() + "/.config", ignored);
    }

    virtual void stopService() {
        try {
            MountClient(bundle_.runtime(), bundle_.service()).stopService();
        } catch (...) {
        }
        testsupport::killLeftoverService(bundle_.runtime(), bundle_.service());
    }

    // The engine makes the container once; every caller gets a copy.
    std::string makeContainer(const std::string &name) const {
        const std::string path = folder_ + "/" + name;
        std::string failure;
        EXPECT_TRUE(testsupport::copy_made_once("box", path, [&](const std::string &made) {
            const auto created = testsupport::run_program(
                "quorlin-engine", {"create", made, std::to_string(16 << 20), "ext4", "APPTEST"},
                testsupport::rekey_request("", kPassword, 9));
            failure = testsupport::last_line(created.out) + created.err;
            return created.exit_code == 0;
        })) << failure;
        return path;
    }

    AppModel &serviceModel() {
        AppModelSetup setup;
        setup.libraryDirectory = bundle_.library();
        setup.backendRoot = backendRoot_;
        setup.files = &files_;
        setup.fileManager = &fileManager_;
        setup.clock = &clock_;
        setup.localizer = &localizer_;
        setup.serviceExecutable = bundle_.service();
        setup.engineExecutable = bundle_.programs() + "/quorlin-engine";
        model_.reset();
        model_ = std::make_unique<AppModel>(setup);
        return *model_;
    }

    // The container added to the library and inspected.
    LibraryEntry added(AppModel &model, const std::string &path) {
        model.add({fileUrl(path)});
        EXPECT_TRUE(waitFor([&] { return model.activities().empty(); }));
        EXPECT_FALSE(model.entries().empty());
        return model.entries().empty() ? LibraryEntry() : model.entries().back();
    }

    bool ended(AppModel &model, const Uuid &id) {
        return waitFor([&] {
            return !model.activities().contains(id) && AppModelTestAccess::taskCount(model) == 0;
        });
    }

    void mount(AppModel &model, const LibraryEntry &entry, bool readOnly, bool remember = false,
               const char *password = kPassword) {
        model.mount(entry, password, "", 255, std::nullopt, readOnly, remember, std::nullopt);
        ASSERT_TRUE(model.activities().contains(entry.id));
        const Activity &activity = model.activities().at(entry.id);
        EXPECT_EQ(activity.title, "Mounting");
        EXPECT_FALSE(activity.cancellable);
        EXPECT_TRUE(activity.survivesQuit);
        ASSERT_TRUE(ended(model, entry.id));
    }

    void unmount(AppModel &model, const LibraryEntry &entry) {
        model.unmount(entry);
        ASSERT_TRUE(model.activities().contains(entry.id));
        EXPECT_EQ(model.activities().at(entry.id).title, "Unmounting");
        ASSERT_TRUE(ended(model, entry.id));
        ASSERT_FALSE(model.operations().empty());
        EXPECT_EQ(model.operations().front().detail, "Unmounted");
    }

    const MountSession *sessionOf(const AppModel &model, const LibraryEntry &entry) const {
        for (const MountSession &session : model.mountSessions()) {
            if (session.path == entry.path) {
                return &session;
            }
        }
        return nullptr;
    }

    pid_t servicePid() const {
        std::ifstream file(bundle_.runtime() + "/service.pid");
        pid_t pid = 0;
        file >> pid;
        return pid;
    }

    // The engine runs e2fsck beside it for a recovered copy.
    testsupport::ServiceBundle bundle_{{"quorlin-engine", "quorlin-e2fsck", "quorlin-ext4-worker",
                                        "quorlin-ext4-worker-filesystem", "quorlin-mount-worker"}};
    std::string folder_;
    std::string container_;
};

using Mounting = ServiceModelTest;

TEST_F(Mounting, ReadOnlyAndWritableMountsUnmountsAndUnmountAllBeforeQuitting) {
    AppModel &model = serviceModel();
    int quits = 0;
    QObject::connect(&model, &AppModel::quitRequested, [&] { ++quits; });
    const LibraryEntry entry = added(model, container_);

    // An empty password: the container has one. The credentials sheet asks
    // for it again, and neither the entry nor the history notes a failure.
    model.mount(entry, "", "", 255, std::nullopt, true, false, std::nullopt);
    ASSERT_TRUE(ended(model, entry.id));
    EXPECT_FALSE(model.notice().has_value());
    ASSERT_EQ(model.entries().size(), 1u);
    EXPECT_FALSE(model.entries().back().lastError.has_value());
    EXPECT_FALSE(model.entries().back().info->recoveryRequired());
    EXPECT_TRUE(model.operations().empty());
    EXPECT_FALSE(model.showOperations());
    ASSERT_TRUE(model.unlockRequest().has_value());
    EXPECT_EQ(model.unlockRequest()->action, UnlockAction::mount);
    EXPECT_EQ(model.unlockRequest()->entry.id, entry.id);
    EXPECT_EQ(model.unlockRequest()->message,
              QString("This container is encrypted. Enter its password to mount it."));
    model.setUnlockRequest(std::nullopt);

    // A wrong password: the service's text, and the entry keeps it.
    ASSERT_NO_FATAL_FAILURE(mount(model, entry, true, false, "not the password"));
    ASSERT_EQ(model.entries().size(), 1u);
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
    EXPECT_EQ(model.entries().back().lastError, model.notice()->message.toStdString());
    EXPECT_FALSE(model.operations().front().succeeded);
    EXPECT_TRUE(model.mountSessions().empty());

    const struct {
        bool readOnly;
        const char *detail;
    } cases[] = {{true, "Mounted read-only"}, {false, "Mounted read-write"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.detail);
        model.setShowOperations(false);
        fileManager_.opened.clear();
        mount(model, model.entries().back(), c.readOnly);
        ASSERT_FALSE(model.operations().empty());
        EXPECT_EQ(model.operations().front().detail, c.detail);
        EXPECT_TRUE(model.operations().front().succeeded);
        EXPECT_FALSE(model.showOperations());
        const MountSession *session = sessionOf(model, entry);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->phase, MountPhase::mounted);
        EXPECT_EQ(session->writable(), !c.readOnly);
        EXPECT_TRUE(mounttest::is_mounted(session->guestPath));
        EXPECT_EQ(
            fileManager_.opened,
            std::vector<QUrl>{QUrl::fromLocalFile(QString::fromStdString(session->guestPath))});
        const LibraryEntry &mounted = model.entries().back();
        EXPECT_FALSE(mounted.lastError.has_value());
        EXPECT_EQ(mounted.info, session->info);
        EXPECT_TRUE(mounted.lastChecked.has_value());
        EXPECT_EQ(savedLibrary(model, bundle_.library()).back().lastOpened, mounted.lastOpened);
        // Mounted: nothing else may run on it.
        EXPECT_FALSE(model.canOperate(mounted, UnlockAction::verify));
        EXPECT_FALSE(model.canOperate(mounted, UnlockAction::mount));
        const std::string guest = session->guestPath;
        if (c.readOnly) {
            unmount(model, mounted);
            EXPECT_TRUE(model.mountSessions().empty());
            EXPECT_FALSE(mounttest::is_mounted(guest));
        }
    }

    // Unmount All and Quit: every session goes, then the app is asked to quit.
    const std::string guest = model.mountSessions().at(0).guestPath;
    model.unmountAllAndQuit();
    EXPECT_TRUE(model.unmountingAll());
    ASSERT_TRUE(waitFor([&] { return !model.unmountingAll(); }));
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(model.mountSessions().empty());
    EXPECT_FALSE(mounttest::is_mounted(guest));
}

// The Mount sheet as the app shows it, over the window, with the app's own
// sheets and alerts: an encrypted container confirmed without its password
// keeps the sheet open, saying so, and nothing runs; a wrong password opens
// the sheet again with what was chosen in it, the service's text in the
// alert over it and in its error line, and the container marked as a
// failed operation marks it; the right password then mounts.
TEST_F(Mounting, TheMountSheetAsksAgainForAMissingOrWrongPassword) {
    backendRoot_ = "/";
    AppModel &model = serviceModel();
    ShownWindow shown(model, bundle_.programs() + "/quorlin-engine", files_, clock_);
    window::LibraryWindow &window = shown.window;
    const LibraryEntry entry = added(model, container_);
    model.setSelection(entry.id);
    window.refreshNow();

    const auto shownSheet = [&] { return shown.shownSheet(); };
    const auto ciphers = [](views::UnlockSheet *sheet) {
        return sheet->findChild<QComboBox *>(QStringLiteral("cipherPicker"));
    };

    // Mount… from the Container menu, with the container's cipher chosen in
    // Advanced rather than found.
    ASSERT_NO_FATAL_FAILURE(shown.chooseMount());
    views::UnlockSheet *sheet = shownSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(waitFor([&] { return ciphers(sheet)->count() > 1; }));
    const int aes = ciphers(sheet)->findText(QStringLiteral("AES-256-XTS"));
    ASSERT_GE(aes, 0);
    ciphers(sheet)->setCurrentIndex(aes);
    emit ciphers(sheet)->activated(aes);

    // No password: the sheet stays and says why; nothing runs.
    ASSERT_NO_FATAL_FAILURE(confirm(sheet));
    window.refreshNow();
    EXPECT_EQ(shownSheet(), sheet) << "the same sheet";
    EXPECT_TRUE(sheet->isVisible());
    auto *errorLine = sheet->findChild<QLabel *>(QStringLiteral("errorLine"));
    EXPECT_TRUE(errorLine->isVisibleTo(sheet));
    EXPECT_EQ(errorLine->text(),
              QStringLiteral("This container is encrypted. Enter its password to mount it."));
    EXPECT_EQ(ciphers(sheet)->currentText(), QStringLiteral("AES-256-XTS"));
    EXPECT_EQ(QApplication::focusWidget(), passwordOf(sheet));
    EXPECT_EQ(window::shownBox(), nullptr);
    EXPECT_TRUE(model.activities().empty());
    EXPECT_TRUE(model.operations().empty());
    EXPECT_FALSE(model.entries().back().lastError.has_value());

    // A wrong password: the sheet asks again, the alert over it.
    passwordOf(sheet)->setText(QStringLiteral("not the password"));
    ASSERT_NO_FATAL_FAILURE(confirm(sheet));
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitFor([&] {
        window.refreshNow();
        box = window::shownBox();
        return box != nullptr && model.activities().empty();
    }));
    EXPECT_EQ(box->text(), QStringLiteral("Operation Could Not Finish"));
    sheet = shownSheet();
    ASSERT_NE(sheet, nullptr) << "the Mount sheet asks again";
    EXPECT_EQ(box->parentWidget(), sheet) << "the alert stands over the sheet";
    ASSERT_NE(box->windowHandle(), nullptr);
    EXPECT_EQ(box->windowHandle()->transientParent(), sheet->windowHandle());
    errorLine = sheet->findChild<QLabel *>(QStringLiteral("errorLine"));
    EXPECT_TRUE(errorLine->isVisibleTo(sheet));
    EXPECT_EQ(errorLine->text(), box->informativeText());
    ASSERT_TRUE(model.entries().back().lastError.has_value()) << "marked";
    EXPECT_EQ(QString::fromStdString(*model.entries().back().lastError), box->informativeText());
    ASSERT_TRUE(waitFor([&] { return ciphers(sheet)->count() > 1; }));
    EXPECT_EQ(ciphers(sheet)->currentText(), QStringLiteral("AES-256-XTS")) << "as chosen";

    // Closed with Return: the window manager hands the focus back to the
    // sheet, as the box is transient for it; its keys go to the password.
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == box; }));
    QWidget *focus = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : box;
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(focus, &down);
    QApplication::sendEvent(focus, &up);
    ASSERT_TRUE(waitFor([&] { return window::shownBox() == nullptr; }));
    sheet->activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == sheet; }));
    EXPECT_EQ(QApplication::focusWidget(), passwordOf(sheet));

    // The right password mounts.
    passwordOf(sheet)->setText(QString::fromUtf8(kPassword));
    ASSERT_NO_FATAL_FAILURE(confirm(sheet));
    ASSERT_TRUE(ended(model, entry.id));
    ASSERT_FALSE(model.operations().empty());
    EXPECT_EQ(model.operations().front().detail, "Mounted read-only");
    EXPECT_TRUE(model.operations().front().succeeded);
    ASSERT_NE(sessionOf(model, entry), nullptr);
    EXPECT_FALSE(model.unlockRequest().has_value());
    unmount(model, model.entries().back());
}

// The app shows the service's own text for a volume in use, and the
// session stays mounted until the volume is let go.
TEST_F(Mounting, ABusyVolumeStaysMountedWithTheServicesText) {
    AppModel &model = serviceModel();
    const LibraryEntry entry = added(model, container_);
    ASSERT_NO_FATAL_FAILURE(mount(model, entry, true));
    const MountSession *session = sessionOf(model, entry);
    ASSERT_NE(session, nullptr);
    const std::string guest = session->guestPath;
    {
        const bv_unique_fd held(open(guest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(held);
        model.unmount(model.entries().back());
        ASSERT_TRUE(ended(model, entry.id));
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
        EXPECT_EQ(model.notice()->message.toStdString(), MountText::volumeInUse);
        ASSERT_FALSE(model.operations().empty());
        EXPECT_FALSE(model.operations().front().succeeded);
        EXPECT_TRUE(mounttest::is_mounted(guest));
        ASSERT_NE(sessionOf(model, entry), nullptr);
    }
    unmount(model, model.entries().back());
    EXPECT_FALSE(mounttest::is_mounted(guest));
}

// A container replaced while it was mounted (another file moved to its
// name) and mounted again as the command-line tool mounts it has two
// sessions of one path: the window's Volumes menu and the inspector show each
// with its own Unmount, which unmounts that session and no other, and the
// inspector says which one serves the file that was replaced.
TEST_F(Mounting, EachSessionOfAReplacedContainerHasItsOwnUnmount) {
    AppModel &model = serviceModel();
    window::RecordingSheets sheets;
    window::RecordingCommands commands;
    window::RecordingShell shell;
    // No tray icon: the Volumes menu holds the mounted volumes.
    shell.keepsRunning = false;
    window::RecordingFileManager files;
    window::RecordingAlerts alerts;
    window::LibraryWindow window(
        model, window::WindowServices{&sheets, &commands, &shell, &files, &alerts});
    window.show();
    const LibraryEntry entry = added(model, container_);
    ASSERT_NO_FATAL_FAILURE(mount(model, entry, true));
    ASSERT_EQ(model.mountSessions().size(), 1u);
    const MountSession replaced = model.mountSessions()[0];

    const std::string other = makeContainer("Other.xqm");
    ASSERT_EQ(rename(other.c_str(), container_.c_str()), 0);
    MountClient(bundle_.runtime(), bundle_.service())
        .prepareMount(container_, kPassword, "", 255, std::nullopt,
                      MountPreferences{true, std::nullopt, false, std::nullopt}, std::nullopt,
                      false, std::nullopt)
        .run();
    bool refreshed = false;
    model.refreshSessions([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }));
    ASSERT_EQ(model.mountSessions().size(), 2u);
    const std::vector<MountSession> sessions = model.mountSessions();
    for (const MountSession &session : sessions) {
        EXPECT_EQ(session.path, entry.path);
        EXPECT_EQ(session.phase, MountPhase::mounted);
        EXPECT_TRUE(mounttest::is_mounted(session.guestPath));
    }
    ASSERT_NE(sessions[0].guestPath, sessions[1].guestPath);
    model.setSelection(entry.id);
    window.refreshNow();

    // The Volumes menu: each session by its volume's name, with its own
    // Unmount.
    const auto named = [](const MountSession &session) {
        return "Box.xqm (" + QString::fromStdString(session.mountName()) + ")";
    };
    EXPECT_NE(sessions[0].mountName(), sessions[1].mountName());
    QMenu &volumes = *window.volumesMenu();
    EXPECT_EQ(window::describe(volumes),
              QStringList({named(sessions[0]) + " · Open in File Manager",
                           named(sessions[0]) + " · Unmount",
                           named(sessions[1]) + " · Open in File Manager",
                           named(sessions[1]) + " · Unmount", "Unmount All and Quit"}));

    // The inspector: each session's volume, the note on the one of the
    // replaced file, and an Unmount of the second's own.
    QWidget *page = window.inspector()->widget();
    QStringList shownAt;
    for (QWidget *row : page->findChildren<QWidget *>(QStringLiteral("mountPoint"))) {
        if (row->isVisible()) {
            shownAt.push_back(row->findChild<QLabel *>(QStringLiteral("detailValue"))->text());
        }
    }
    EXPECT_EQ(shownAt, QStringList({QString::fromStdString(sessions[0].guestPath),
                                    QString::fromStdString(sessions[1].guestPath)}));
    auto *otherRow = page->findChild<QWidget *>(QStringLiteral("otherSession"));
    ASSERT_NE(otherRow, nullptr);
    const auto noted = [](QWidget *within) {
        int shown = 0;
        for (QLabel *note : within->findChildren<QLabel *>(QStringLiteral("replacedNote"))) {
            shown += note->isVisible() ? 1 : 0;
        }
        return shown;
    };
    EXPECT_EQ(noted(otherRow), sessions[1].id == replaced.id ? 1 : 0);
    EXPECT_EQ(noted(page), 1) << "one of them serves the replaced file";
    auto *own = otherRow->findChild<QPushButton *>(QStringLiteral("unmountSession"));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->text(), "Unmount");
    own->click();
    ASSERT_EQ(commands.unmounted, std::vector<Uuid>{sessions[1].id});

    // The second's item of the Volumes menu unmounts that session alone.
    window::item(volumes, named(sessions[1]) + " · Unmount")->trigger();
    ASSERT_EQ(commands.unmounted.size(), 2u);
    EXPECT_EQ(commands.unmounted.back(), sessions[1].id);
    model.unmount(model.entries().back(), commands.unmounted.back());
    ASSERT_TRUE(ended(model, entry.id));
    EXPECT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_EQ(model.mountSessions()[0].id, sessions[0].id);
    EXPECT_FALSE(mounttest::is_mounted(sessions[1].guestPath));
    EXPECT_TRUE(mounttest::is_mounted(sessions[0].guestPath));
    window.refreshNow();
    EXPECT_EQ(window::describe(volumes),
              QStringList(
                  {"Box.xqm · Open in File Manager", "Box.xqm · Unmount", "Unmount All and Quit"}));
    for (QWidget *row : page->findChildren<QWidget *>(QStringLiteral("otherSession"))) {
        EXPECT_FALSE(row->isVisible());
    }
    EXPECT_EQ(noted(page), 0) << "one session: nothing to tell apart";
}

// A writable session whose worker is killed: the service cannot confirm its
// writes, and the app keeps that the container's write session did not
// finish as soon as the poll brings the session: its badge reads "Recovery
// needed" and the Mount sheet's read-only toggle is on and locked, also once
// the write error is dismissed. An app that did not see the session and asks
// for a writable mount all the same is refused by the service and keeps it
// from the refusal; a read-only mount goes ahead.
TEST_F(Mounting, AKilledWritableSessionMountsReadOnlyFromThenOn) {
    const auto locked = [](const LibraryEntry &entry) {
        return entry.info && entry.info->recoveryRequired() && readOnlyUntilRepaired(entry.info);
    };
    const auto mountSheet = [&](AppModel &model, const LibraryEntry &entry) {
        window::RecordingAlerts alerts;
        views::AppModelSheets sheets(model);
        views::EngineSheetKit kit(bundle_.programs() + "/quorlin-engine");
        views::DesktopClipboard clipboard;
        const views::SheetContext context{&sheets, &kit, &files_, &alerts, &clipboard, &clock_};
        views::UnlockSheet sheet(context,
                                 UnlockRequest{Uuid::random(), entry, UnlockAction::mount, {}});
        auto *readOnly = sheet.findChild<QCheckBox *>(QStringLiteral("readOnly"));
        EXPECT_NE(readOnly, nullptr);
        return readOnly == nullptr ? std::pair(false, true)
                                   : std::pair(readOnly->isChecked(), readOnly->isEnabled());
    };
    std::optional<ContainerInfo> mountedFacts;
    {
        AppModel &model = serviceModel();
        window::RecordingSheets sheets;
        window::RecordingCommands commands;
        window::RecordingShell shell;
        window::RecordingFileManager files;
        window::RecordingAlerts alerts;
        window::LibraryWindow window(
            model, window::WindowServices{&sheets, &commands, &shell, &files, &alerts});
        window.show();
        const LibraryEntry entry = added(model, container_);
        model.setSelection(entry.id);
        ASSERT_NO_FATAL_FAILURE(mount(model, entry, false));
        const MountSession *session = sessionOf(model, entry);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->writable());
        const std::string guest = session->guestPath;
        const auto worker = static_cast<pid_t>(session->workerPID);
        mountedFacts = model.entries().back().info;
        ASSERT_FALSE(locked(model.entries().back()));
        EXPECT_EQ(mountSheet(model, model.entries().back()), std::pair(true, true))
            << "writes may be chosen";
        // The badge of the container's row.
        const auto badge = [&] {
            window.refreshNow();
            return window::shownRow(window, QStringLiteral("Box.xqm"), 2).data().toString();
        };

        ASSERT_EQ(kill(worker, SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] {
            clock_.fireAll();
            const MountSession *now = sessionOf(model, entry);
            return now == nullptr || now->phase != MountPhase::mounted;
        }));
        if (const MountSession *failed = sessionOf(model, entry);
            failed != nullptr && failed->phase == MountPhase::writeFailed) {
            EXPECT_TRUE(locked(model.entries().back())) << "as soon as the session says so";
            EXPECT_EQ(badge(), "Recovery needed");
        }
        // Dismissed: however many unmounts the service takes to end it.
        for (int unmounts = 0; unmounts < 3 && sessionOf(model, entry) != nullptr; ++unmounts) {
            model.unmount(model.entries().back());
            ASSERT_TRUE(ended(model, entry.id));
        }
        ASSERT_EQ(sessionOf(model, entry), nullptr);
        EXPECT_FALSE(mounttest::is_mounted(guest));
        const LibraryEntry dismissed = model.entries().back();
        EXPECT_TRUE(locked(dismissed));
        EXPECT_EQ(badge(), "Recovery needed");
        EXPECT_EQ(mountSheet(model, dismissed), std::pair(true, false))
            << "read-only, and it stays so";
        EXPECT_EQ(savedLibrary(model, bundle_.library()).back().info, dismissed.info);
    }

    // An app whose library still holds the facts of the writable mount.
    LibraryEntry stale = LibraryEntry::forFile(container_);
    stale.info = mountedFacts;
    LibraryStore(bundle_.library()).save({stale});
    AppModel &model = serviceModel();
    ASSERT_EQ(model.entries().size(), 1u);
    ASSERT_FALSE(locked(model.entries()[0]));
    ASSERT_NO_FATAL_FAILURE(mount(model, model.entries()[0], false));
    EXPECT_TRUE(model.mountSessions().empty());
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_TRUE(locked(model.entries()[0])) << model.notice()->message.toStdString();
    EXPECT_EQ(mountSheet(model, model.entries()[0]), std::pair(true, false));

    ASSERT_NO_FATAL_FAILURE(mount(model, model.entries()[0], true));
    const MountSession *readOnly = sessionOf(model, model.entries()[0]);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(readOnly->phase, MountPhase::mounted);
    EXPECT_FALSE(readOnly->writable());
    EXPECT_TRUE(locked(model.entries()[0])) << "a read-only mount finishes no write session";
    unmount(model, model.entries()[0]);
}

TEST_F(Mounting, AnIdleTimeSetInTheModelUnmountsAnUnusedMount) {
    AppModel &model = serviceModel();
    const LibraryEntry entry = added(model, container_);
    mount(model, entry, true);
    const MountSession *session = sessionOf(model, entry);
    ASSERT_NE(session, nullptr);
    const std::string guest = session->guestPath;

    const MountPreferences idling{true, 2, false, std::nullopt};
    model.setMountPreferences(idling, model.entries().back());
    ASSERT_TRUE(ended(model, entry.id));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    EXPECT_EQ(savedLibrary(model, bundle_.library()).back().preferences, idling);
    session = sessionOf(model, entry);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->preferences.has_value());
    EXPECT_EQ(session->preferences->idleSeconds, 2);

    // Left alone, the service unmounts it; the poll's next answers show it.
    EXPECT_TRUE(waitFor([&] {
        clock_.fireAll();
        return model.mountSessions().empty();
    }));
    EXPECT_FALSE(mounttest::is_mounted(guest));
    // Every poll waited 5 seconds after an answer.
    for (const auto delay : clock_.delays) {
        EXPECT_EQ(delay, 5s);
    }
}

TEST_F(Mounting, ARestartPausesThePollAndAStopForQuittingLeavesNoService) {
    AppModel &model = serviceModel();
    int quits = 0;
    QObject::connect(&model, &AppModel::quitRequested, [&] { ++quits; });
    // The first status request started the service.
    ASSERT_TRUE(waitFor([&] { return model.canRestartService(); }))
        << model.mountServiceError().value_or("").toStdString();
    const pid_t first = servicePid();
    ASSERT_TRUE(alive(first));

    model.restartMountService(false);
    EXPECT_TRUE(model.restartingService());
    EXPECT_FALSE(model.canCreate());
    ASSERT_TRUE(waitFor([&] { return !model.restartingService(); }));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    const pid_t second = servicePid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));
    EXPECT_FALSE(alive(first));
    // The poll runs again.
    ASSERT_TRUE(waitFor([&] {
        clock_.fireAll();
        return model.canRestartService();
    }));

    model.restartMountService(true);
    ASSERT_TRUE(waitFor([&] { return quits == 1; }));
    EXPECT_FALSE(model.restartingService());
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    EXPECT_TRUE(waitFor([&] { return !alive(second); }));
    // Nothing brings the service back: not the poll, not a refresh.
    clock_.fireAll();
    bool refreshed = false;
    model.refreshSessions([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }));
    EXPECT_FALSE(testsupport::waitForSocket(bundle_.socket(), 500ms));
    EXPECT_FALSE(alive(servicePid()));
}

// The container's network-compatible copy on a real share.
class NetworkMounting : public ServiceModelTest {
  protected:
    void SetUp() override {
        ServiceModelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (std::string why = testsupport::SmbServer::unavailable_reason(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        server_ = std::make_unique<testsupport::SmbServer>();
    }

    NetworkLogin login() const {
        return NetworkLogin(testsupport::SmbServer::user(), "", testsupport::SmbServer::password());
    }

    // The container's network copy, made through the model with the password
    // "shared", put on the share as "box.xqm".
    void putCopyOnShare(AppModel &model) {
        const LibraryEntry local = added(model, container_);
        const std::string copy = folder_ + "/network.xqm";
        OperationCredentials credentials;
        credentials.password = kPassword;
        credentials.newPassword = "shared";
        credentials.confirmation = "shared";
        model.perform(local, EngineOperation::prepareNetwork, copy, credentials);
        ASSERT_TRUE(ended(model, local.id));
        ASSERT_TRUE(model.operations().front().succeeded)
            << model.operations().front().detail.toStdString();
        EXPECT_EQ(model.operations().front().detail,
                  "Network-compatible copy verified and saved. Original kept.");
        std::ifstream in(copy, std::ios::binary);
        server_->write_file("box.xqm", std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>()));
    }

    std::unique_ptr<testsupport::SmbServer> server_;
};

TEST_F(NetworkMounting, AShareContainerIsAddedCheckedMountedAndFailsOnceTheServerStops) {
    AppModel &model = serviceModel();
    ASSERT_NO_FATAL_FAILURE(putCopyOnShare(model));

    // Added once; the same location again reopens it.
    const NetworkSource source{server_->address(), "share", "box.xqm", std::nullopt};
    EXPECT_THROW(model.addNetwork(NetworkSource{server_->address(), "share", "../box.xqm", {}}),
                 EngineFailure);
    const std::size_t before = model.entries().size();
    model.addNetwork(source);
    ASSERT_EQ(model.entries().size(), before + 1);
    const LibraryEntry entry = model.entries().back();
    EXPECT_EQ(entry.path, source.displayPath());
    EXPECT_EQ(model.selection(), entry.id);
    model.setSelection(std::nullopt);
    model.setSearch("box");
    model.addNetwork(source);
    EXPECT_EQ(model.entries().size(), before + 1);
    EXPECT_EQ(model.selection(), entry.id);
    EXPECT_TRUE(model.search().isEmpty());

    // Checked: the facts and the volume's identity are kept.
    model.performNetwork(entry, NetworkOperation::verify, std::nullopt, login(), "shared", "");
    ASSERT_TRUE(model.activities().contains(entry.id));
    EXPECT_EQ(model.activities().at(entry.id).title, "Checking Credentials");
    ASSERT_TRUE(ended(model, entry.id));
    ASSERT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    const LibraryEntry checked = model.entries().back();
    ASSERT_TRUE(checked.info.has_value());
    ASSERT_TRUE(checked.network->volumeID.has_value());
    EXPECT_EQ(checked.network->volumeID, checked.info->volumeID);

    // Mounted (cancellable while it runs) and unmounted.
    model.mountNetwork(checked, login(), "shared", "", std::nullopt, true);
    ASSERT_TRUE(model.activities().contains(entry.id));
    EXPECT_TRUE(model.activities().at(entry.id).cancellable);
    EXPECT_FALSE(model.activities().at(entry.id).survivesQuit);
    ASSERT_TRUE(ended(model, entry.id));
    ASSERT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    EXPECT_EQ(model.operations().front().detail, "Mounted read-only");
    const MountSession *session = sessionOf(model, checked);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->network->server, server_->address());
    ASSERT_TRUE(session->preferences.has_value());
    EXPECT_FALSE(session->preferences->mountOnLogin);
    unmount(model, model.entries().back());

    // A recovery writes a local copy that joins the library, selected.
    const std::string recovered = folder_ + "/recovered.xqm";
    model.performNetwork(model.entries().back(), NetworkOperation::recover, recovered, login(),
                         "shared", "");
    ASSERT_TRUE(ended(model, entry.id));
    ASSERT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    ASSERT_EQ(model.entries().back().path, recovered);
    EXPECT_EQ(model.selection(), model.entries().back().id);
    EXPECT_FALSE(model.entries().back().network.has_value());

    // The server stops: each operation ends with the engine's or the
    // service's text in the alert, the history and the entry.
    server_.reset();
    const LibraryEntry remote = *std::find_if(model.entries().begin(), model.entries().end(),
                                              [&](const auto &e) { return e.id == entry.id; });
    const auto failsWith = [&](const std::function<void()> &start, const char *what) {
        SCOPED_TRACE(what);
        model.setNotice(std::nullopt);
        start();
        ASSERT_TRUE(ended(model, entry.id));
        ASSERT_TRUE(model.notice().has_value());
        EXPECT_EQ(model.notice()->title, "Operation Could Not Finish");
        EXPECT_FALSE(model.operations().front().succeeded);
        const LibraryEntry *now = nullptr;
        for (const LibraryEntry &e : model.entries()) {
            if (e.id == entry.id) {
                now = &e;
            }
        }
        ASSERT_NE(now, nullptr);
        ASSERT_TRUE(now->lastError.has_value());
        EXPECT_EQ(model.notice()->message, QString::fromStdString(*now->lastError));
        EXPECT_EQ(model.operations().front().detail, model.notice()->message);
        EXPECT_TRUE(model.notice()->message.startsWith(
            "The network operation failed. Keep the original and verify any completed local "
            "output.\n"))
            << model.notice()->message.toStdString();
    };
    failsWith(
        [&] {
            model.performNetwork(remote, NetworkOperation::verify, std::nullopt, login(), "shared",
                                 "");
        },
        "check");
    failsWith([&] { model.mountNetwork(remote, login(), "shared", "", std::nullopt, true); },
              "mount");
    EXPECT_TRUE(model.mountSessions().empty());
}

// The Mount sheet of a container on a share: a wrong container password
// opens it again over the window with the refusal in its error line and the
// alert over it; the secrets are typed again, and the right ones mount.
TEST_F(NetworkMounting, TheMountSheetAsksAgainForAWrongContainerPassword) {
    backendRoot_ = "/";
    AppModel &model = serviceModel();
    ASSERT_NO_FATAL_FAILURE(putCopyOnShare(model));
    ShownWindow shown(model, bundle_.programs() + "/quorlin-engine", files_, clock_);
    model.addNetwork(NetworkSource{server_->address(), "share", "box.xqm", std::nullopt});
    const LibraryEntry entry = model.entries().back();
    model.setSelection(entry.id);
    shown.window.refreshNow();

    const auto typeInto = [](views::UnlockSheet *sheet, const char *password) {
        sheet->findChild<QLineEdit *>(QStringLiteral("smbUser"))
            ->setText(QString::fromStdString(testsupport::SmbServer::user()));
        sheet->findChild<QLineEdit *>(QStringLiteral("smbPassword"))
            ->setText(QString::fromStdString(testsupport::SmbServer::password()));
        passwordOf(sheet)->setText(QString::fromUtf8(password));
    };

    ASSERT_NO_FATAL_FAILURE(shown.chooseMount());
    views::UnlockSheet *sheet = shown.shownSheet();
    ASSERT_NE(sheet, nullptr);
    typeInto(sheet, "not the password");
    ASSERT_NO_FATAL_FAILURE(confirm(sheet));
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitFor([&] {
        shown.window.refreshNow();
        box = window::shownBox();
        return box != nullptr && model.activities().empty();
    }));
    EXPECT_EQ(box->text(), QStringLiteral("Operation Could Not Finish"));
    sheet = shown.shownSheet();
    ASSERT_NE(sheet, nullptr) << "the Mount sheet asks again";
    EXPECT_EQ(box->parentWidget(), sheet) << "the alert stands over the sheet";
    auto *errorLine = sheet->findChild<QLabel *>(QStringLiteral("errorLine"));
    EXPECT_TRUE(errorLine->isVisibleTo(sheet));
    EXPECT_EQ(errorLine->text(), box->informativeText());
    EXPECT_TRUE(passwordOf(sheet)->text().isEmpty()) << "no secret is kept";
    EXPECT_TRUE(model.mountSessions().empty());
    box->accept();
    ASSERT_TRUE(waitFor([&] { return window::shownBox() == nullptr; }));

    typeInto(sheet, "shared");
    ASSERT_NO_FATAL_FAILURE(confirm(sheet));
    ASSERT_TRUE(ended(model, entry.id));
    ASSERT_FALSE(model.operations().empty());
    EXPECT_TRUE(model.operations().front().succeeded)
        << model.operations().front().detail.toStdString();
    EXPECT_EQ(model.operations().front().detail, "Mounted read-only");
    EXPECT_FALSE(model.unlockRequest().has_value());
    ASSERT_NE(sessionOf(model, model.entries().back()), nullptr);
    unmount(model, model.entries().back());
}

// A service in this process, told that the caller's login is local
// graphical login 7, with the credentials it saves in the Secret Service of
// the test's private D-Bus session.
std::uint32_t loginNumber = 7;

int localGraphicalLogin(std::uint32_t, std::uint32_t *out) {
    *out = loginNumber;
    return 0;
}

class SignInMounting : public ServiceModelTest {
  protected:
    void SetUp() override {
        ServiceModelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (testsupport::read_text("/proc/self/environ").find("DBUS_SESSION_BUS_ADDRESS=") ==
            std::string::npos) {
            GTEST_SKIP() << "no Secret Service (run through ctest)";
        }
        loginNumber = 7;
        bv_login_session_set_answer(localGraphicalLogin);
        if (serviceHereFirst_) {
            startServiceHere();
        }
    }

    void startServiceHere() {
        service_ = std::make_unique<MountService>(bundle_.runtime(),
                                                  MountServiceOptions{{}, bundle_.programs()});
        thread_ = std::thread([this] {
            try {
                service_->run();
            } catch (const std::exception &failure) {
                ADD_FAILURE() << failure.what();
            }
        });
        ASSERT_TRUE(testsupport::waitForSocket(bundle_.socket(), 10s));
    }

    void stopServiceHere() {
        if (thread_.joinable()) {
            auto shutdown = testsupport::request(4, "shutdown");
            const auto listed =
                testsupport::exchange(bundle_.socket(), testsupport::request(1, "list"));
            if (listed && listed->service) {
                shutdown.serviceInstance = listed->service->instance;
            }
            testsupport::exchange(bundle_.socket(), shutdown);
            thread_.join();
        }
        service_.reset();
    }

    void stopService() override {
        stopServiceHere();
        // A service the model started itself.
        ServiceModelTest::stopService();
        for (const Uuid &id : saved_) {
            try {
                SavedCredentials::remove(id);
            } catch (...) {
            }
        }
        bv_login_session_set_answer(nullptr);
    }

    bool hasSavedCredentials(const Uuid &id) {
        try {
            SavedCredentials::load(id);
            return true;
        } catch (const std::exception &) {
            return false;
        }
    }

    // The test's container added to the library and marked for mounting
    // after sign-in; its saved credentials are removed at the end.
    void addMarkedForSignIn(AppModel &model, LibraryEntry &entry) {
        entry = added(model, container_);
        saved_.push_back(entry.id);
        model.setMountPreferences(kAtSignIn, entry);
        ASSERT_TRUE(ended(model, entry.id));
    }

    // The app's request for the mounts after this sign-in, answered.
    static void signIn(AppModel &model) {
        bool done = false;
        model.mountAtLogin([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }

    static inline const MountPreferences kAtSignIn{true, std::nullopt, true, std::nullopt};
    std::unique_ptr<MountService> service_;
    std::thread thread_;
    std::vector<Uuid> saved_;
    // Whether the service in this process runs from the start.
    bool serviceHereFirst_ = true;
};

TEST_F(SignInMounting, SavedCredentialsMountOncePerLoginAndAreForgotten) {
    AppModel &model = serviceModel();
    LibraryEntry entry;
    ASSERT_NO_FATAL_FAILURE(addMarkedForSignIn(model, entry));
    ASSERT_EQ(savedLibrary(model, bundle_.library()).back().preferences, kAtSignIn);

    // Mounted by hand with "remember": the service keeps the credentials.
    mount(model, model.entries().back(), true, true);
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_TRUE(model.mountSessions()[0].preferences->mountOnLogin);
    EXPECT_TRUE(hasSavedCredentials(entry.id));
    unmount(model, model.entries().back());

    // Asked once for this login: mounted with the saved credentials.
    ASSERT_NO_FATAL_FAILURE(signIn(model));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_EQ(model.mountSessions()[0].path, entry.path);
    unmount(model, model.entries().back());

    // The same login again: nothing more is mounted.
    ASSERT_NO_FATAL_FAILURE(signIn(model));
    EXPECT_TRUE(model.mountSessions().empty());

    // Forgotten.
    model.forgetCredentials(model.entries().back());
    EXPECT_TRUE(waitFor([&] { return !hasSavedCredentials(entry.id); }));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();

    // A login that is no local graphical one: the kit's text in the alert.
    bv_login_session_set_answer(nullptr);
    ASSERT_NO_FATAL_FAILURE(signIn(model));
    ASSERT_TRUE(model.notice().has_value());
    EXPECT_EQ(model.notice()->title, "Login Mounts Need Attention");
}

// The service the app starts itself is handed the session's bus: a password
// remembered through it reaches the keyring, a mount after sign-in uses it,
// and forgetting removes it.
class OwnServiceKeyring : public SignInMounting {
  protected:
    OwnServiceKeyring() { serviceHereFirst_ = false; }
};

TEST_F(OwnServiceKeyring, ARememberedPasswordIsKeptUsedAfterSignInAndForgotten) {
    AppModel &model = serviceModel();
    LibraryEntry entry;
    ASSERT_NO_FATAL_FAILURE(addMarkedForSignIn(model, entry));

    // The model's first status started the service: another process.
    ASSERT_TRUE(waitFor([&] { return servicePid() > 0; }));
    const pid_t own = servicePid();
    ASSERT_GT(own, 0);
    ASSERT_NE(own, getpid());
    mount(model, model.entries().back(), true, true);
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    EXPECT_FALSE(model.mountServiceError().has_value()) << model.mountServiceError()->toStdString();
    EXPECT_FALSE(model.keyringUnreachable());
    EXPECT_TRUE(hasSavedCredentials(entry.id));
    unmount(model, model.entries().back());
    EXPECT_EQ(servicePid(), own);

    // After sign-in (told to a service here, as logind would tell it), the
    // container mounts with what the app's own service saved.
    MountClient(bundle_.runtime(), bundle_.service()).stopService();
    ASSERT_NO_FATAL_FAILURE(startServiceHere());
    ASSERT_NO_FATAL_FAILURE(signIn(model));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_EQ(model.mountSessions()[0].path, entry.path);
    unmount(model, model.entries().back());
    stopServiceHere();

    // Forgotten through the service the model starts again itself.
    model.forgetCredentials(model.entries().back());
    EXPECT_TRUE(waitFor([&] { return !hasSavedCredentials(entry.id); }));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    EXPECT_NE(servicePid(), own);
    EXPECT_NE(servicePid(), getpid());
}

// A service started without the session's bus (from outside the desktop
// session) cannot reach the keyring: the app hears how to mend it, and its
// restart of the service does.
TEST_F(OwnServiceKeyring, AServiceWithoutTheBusIsRestartedByTheApp) {
    ASSERT_EQ(mkdir(bundle_.runtime().c_str(), 0700), 0);
    {
        testsupport::ServiceProcess outside(bundle_.service(), {"--daemon", bundle_.runtime()},
                                            folder_ + "/service.err",
                                            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
        ASSERT_TRUE(testsupport::waitForSocket(bundle_.socket(), 10s)) << outside.errors();
    }
    const pid_t outside = servicePid();
    ASSERT_GT(outside, 0);
    const Uuid id = Uuid::random();
    saved_.push_back(id);
    SavedMountCredentials credentials;
    credentials.frame = SecretBytes::copyOf(std::string_view("credential request"));
    SavedCredentials::save(credentials, id, "Box.xqm");

    AppModel &model = serviceModel();
    LibraryEntry entry = added(model, container_);
    entry.id = id;
    model.forgetCredentials(entry);
    ASSERT_TRUE(waitFor([&] { return model.notice().has_value(); }));
    EXPECT_EQ(model.notice()->title, "Saved Password Could Not Be Removed");
    EXPECT_EQ(model.notice()->message, MountText::keyringUnreachable);
    EXPECT_TRUE(model.keyringUnreachable());
    EXPECT_TRUE(hasSavedCredentials(id));

    ASSERT_TRUE(waitFor([&] { return model.canRestartService(); }));
    model.setNotice(std::nullopt);
    model.restartMountService(false);
    ASSERT_TRUE(waitFor([&] { return !model.restartingService(); }));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
    EXPECT_FALSE(model.keyringUnreachable());
    EXPECT_NE(servicePid(), outside);
    model.forgetCredentials(entry);
    EXPECT_TRUE(waitFor([&] { return !hasSavedCredentials(id); }));
    EXPECT_FALSE(model.notice().has_value()) << model.notice()->message.toStdString();
}

// A mount that asks to remember its password through a service without the
// session's bus: the volume mounts, the alert says that the password was not
// saved and why, and the status bar names the keyring, leading to the
// settings, not a service that answers and mounts.
TEST_F(OwnServiceKeyring, APasswordTheServiceCannotKeepIsReportedWithTheKeyring) {
    ASSERT_EQ(mkdir(bundle_.runtime().c_str(), 0700), 0);
    {
        testsupport::ServiceProcess outside(bundle_.service(), {"--daemon", bundle_.runtime()},
                                            folder_ + "/service.err",
                                            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
        ASSERT_TRUE(testsupport::waitForSocket(bundle_.socket(), 10s)) << outside.errors();
    }
    AppModel &model = serviceModel();
    window::RecordingSheets sheets;
    window::RecordingCommands commands;
    window::RecordingShell shell;
    window::RecordingFileManager files;
    window::RecordingAlerts alerts;
    window::LibraryWindow window(
        model, window::WindowServices{&sheets, &commands, &shell, &files, &alerts});
    const LibraryEntry entry = added(model, container_);
    saved_.push_back(entry.id);

    ASSERT_NO_FATAL_FAILURE(mount(model, entry, true, true));
    ASSERT_EQ(model.mountSessions().size(), 1u);
    EXPECT_TRUE(model.operations().front().succeeded);
    EXPECT_FALSE(hasSavedCredentials(entry.id));
    // Once the service's status after the mount has been read.
    ASSERT_TRUE(waitFor([&] { return !alerts.shown.empty(); }));
    window.refreshNow();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].title, "Password Not Saved");
    EXPECT_EQ(alerts.shown[0].message,
              "The container is mounted, but its password was not saved.\n" +
                  QString::fromUtf8(MountText::keyringUnreachable));
    EXPECT_TRUE(model.keyringUnreachable());

    EXPECT_EQ(window.statusItem()->text(), "Keyring unavailable");
    EXPECT_EQ(window.statusItem()->toolTip(), QString::fromUtf8(MountText::keyringUnreachable));
    window.statusItem()->click();
    EXPECT_EQ(shell.calls, std::vector<std::string>{"settings"});
    // The next answers keep saying so.
    bool refreshed = false;
    model.refreshSessions([&] { refreshed = true; });
    ASSERT_TRUE(waitFor([&] { return refreshed; }));
    window.refreshNow();
    EXPECT_EQ(window.statusItem()->text(), "Keyring unavailable");
    EXPECT_EQ(alerts.shown.size(), 1u);
    unmount(model, model.entries().back());
}

}  // namespace
}  // namespace quorlin::app
