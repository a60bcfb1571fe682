// Drives the app's library window, with the app's own sheets and ports, over
// a library of real containers made by the engine, into the states the
// screenshots show, and saves each as a PNG of the screen under the window.
// Run by tools/screenshots.sh under Xvfb; not installed.
//
// Usage: bv-app-screenshots WORK_DIR OUTPUT_DIR
//        bv-app-screenshots --clean-up WORK_DIR
// The second form, which needs no display, unmounts what the mount service
// of a run in WORK_DIR still has mounted and stops that service; the script
// runs it on every way out.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "desktop_ports.h"
#include "quorlin/mount_client.h"
#include "quorlin/mount_session.h"
#include "quorlin_app/app_model.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_model.h"
#include "quorlin_window/library_window.h"
#include "runtime/runtime.h"
#include "testsupport/leftover_service.h"

namespace {

using namespace quorlin;

constexpr const char *kPassword = "screenshot password, not a real one";

class NoFiles final : public app::FileChooser {
  public:
    void chooseFilesToOpen(const app::FilePanel &, std::function<void(QList<QUrl>)> done) override {
        done({});
    }
    void chooseFileToSave(const app::FilePanel &,
                          std::function<void(std::optional<QUrl>)> done) override {
        done(std::nullopt);
    }
};

class PrintedAlerts final : public app::Alerts {
  public:
    void inform(const QString &title, const QString &message) override {
        std::fprintf(stderr, "alert: %s: %s\n", title.toUtf8().constData(),
                     message.toUtf8().constData());
    }
    void ask(const QString &, const QString &, const QStringList &, int,
             std::function<void(int)> done, QObject *) override {
        done(0);
    }
};

class NoFileManager final : public app::FileManager {
  public:
    void openFolder(const QUrl &) override {}
    void reveal(const QUrl &) override {}
};

class NoShell final : public window::ShellActions {
  public:
    void showLibrary(std::function<void()> followUp) override {
        if (followUp) {
            followUp();
        }
    }
    void openSettings() override {}
    void quit() override {}
    bool closeKeepsRunning() const override { return true; }
};

// Runs events until `done` holds or `seconds` passed.
bool waitFor(const std::function<bool()> &done, int seconds = 120) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

void settle(int milliseconds = 600) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
}

// The programs of the build, beside which this driver does not lie.
std::string programsBeside(const char *argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", error);
    const std::filesystem::path base = error ? std::filesystem::path(argv0) : self;
    return (base.parent_path().parent_path() / "bin").lexically_normal().string();
}

// Unmounts every session of the run's mount service and stops it, through
// the service while it answers; a service that does not is ended. Never
// starts a service. 0 when nothing failed.
int cleanUp(const std::string &work, const std::string &programs) {
    const std::string runtime = work + "/library/run";
    const std::string service = programs + "/quorlin-service";
    int failures = 0;
    const int probe = xqm_socket_connect((runtime + "/control.sock").c_str());
    if (probe >= 0) {
        ::close(probe);
        try {
            const MountClient client(runtime, service);
            for (const MountSession &session : client.sessions()) {
                client.unmount(session.id);
            }
            client.stopService();
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "mount service: %s\n", failure.what());
            ++failures;
        }
    }
    testsupport::killLeftoverService(runtime, service);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--clean-up") {
        return cleanUp(argv[2], programsBeside(argv[0]));
    }
    QApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: bv-app-screenshots WORK_DIR OUTPUT_DIR\n"
                     "       bv-app-screenshots --clean-up WORK_DIR\n");
        return 2;
    }
    const std::string work = argv[1];
    const QString output = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(output);
    const std::string library = work + "/library";
    // A private folder, as the app's own library folder is.
    ::mkdir(library.c_str(), 0700);

    NoFiles files;
    PrintedAlerts alerts;
    NoFileManager fileManager;
    NoShell shell;
    app::SystemClock clock;
    app::Localizer localizer;
    const std::string programs = programsBeside(argv[0]);
    app::AppModelSetup setup;
    setup.libraryDirectory = library;
    setup.engineExecutable = programs + "/quorlin-engine";
    setup.serviceExecutable = programs + "/quorlin-service";
    setup.files = &files;
    setup.clock = &clock;
    setup.localizer = &localizer;
    auto model = std::make_unique<app::AppModel>(setup);
    desktop::ModelCommandsOf commands(*model);
    views::EngineSheetKit kit(std::filesystem::path(programs + "/quorlin-engine"));
    views::DesktopClipboard clipboard;
    views::AppModelSheets sheetModel(*model);
    desktop::ViewSheets sheets(
        *model, views::SheetContext{&sheetModel, &kit, &files, &alerts, &clipboard, &clock},
        alerts);
    window::LibraryWindow window(*model, {&sheets, &commands, &shell, &fileManager, &alerts});
    window.move(0, 0);
    window.show();
    window.raise();
    window.activateWindow();
    int failures = 0;

    auto shoot = [&](const char *name, int wait = 600) {
        settle(wait);
        window.refreshNow();
        // Without a window manager nothing keeps an open sheet above its
        // window, as a desktop does.
        if (QWidget *sheet = QApplication::activeModalWidget()) {
            sheet->raise();
        }
        settle(wait / 2);
        QScreen *screen = QGuiApplication::primaryScreen();
        const QRect frame = window.frameGeometry();
        const QPixmap shot =
            screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        const QString file = output + QStringLiteral("/") + QString::fromLatin1(name);
        if (!shot.save(file)) {
            std::fprintf(stderr, "cannot save %s\n", file.toUtf8().constData());
            ++failures;
        } else {
            std::printf("%s\n", file.toUtf8().constData());
        }
    };
    auto create = [&](const std::string &name, std::uint64_t sizeMiB, const char *filesystem,
                      std::optional<BlockCompression> compression) {
        const app::CreationRequest request{Uuid::random(), work + "/" + name, std::nullopt};
        model->setCreationRequest(request);
        model->create(request, sizeMiB, filesystem, "DATA", kPassword, kPassword, "", 9,
                      compression, std::nullopt);
        if (!waitFor([&] { return !model->creationRequest().has_value(); })) {
            std::fprintf(stderr, "creating %s did not finish\n", name.c_str());
            ++failures;
        }
    };
    auto entryNamed = [&](const std::string &name) {
        for (const LibraryEntry &entry : model->entries()) {
            if (entry.name() == name) {
                return entry;
            }
        }
        return LibraryEntry{};
    };

    // 1. An empty library, once the mount service has answered.
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool answered = false;
        model->refreshSessions([&answered] { answered = true; });
        waitFor([&] { return answered; }, 30);
        if (!model->mountServiceError()) {
            break;
        }
        std::fprintf(stderr, "mount service: %s\n",
                     model->mountServiceError()->toUtf8().constData());
        settle(1000);
    }
    shoot("1-empty-library.png");

    // 2. Containers of several guest filesystems, one a favourite.
    create("Photos 2026.xqm", 64, "ext4", BlockCompression("fast", 16384));
    create("Camera Card.xqm", 33, "fat32", std::nullopt);
    create("Shared Projects.xqm", 16, "exfat", std::nullopt);
    create("Windows Backup.xqm", 16, "ntfs", std::nullopt);
    create("Archive 2025.xqm", 512, "ext4", std::nullopt);
    model->toggleFavorite(entryNamed("Photos 2026.xqm"));
    model->setShowOperations(false);
    model->setSelection(entryNamed("Shared Projects.xqm").id);
    shoot("2-library.png");

    // 3. The creation sheet.
    model->setCreationRequest(
        app::CreationRequest{Uuid::random(), work + "/New.xqm", std::nullopt});
    settle(2500);
    shoot("3-creation-sheet.png");
    model->setCreationRequest(std::nullopt);
    settle();

    // 4. The credentials sheet, for a check.
    model->request(app::UnlockAction::verify, entryNamed("Camera Card.xqm"));
    settle(1500);
    shoot("4-credentials-sheet.png");
    model->setUnlockRequest(std::nullopt);
    settle();

    // 5. A mounted container in the inspector, with its mount point.
    const LibraryEntry mounted = entryNamed("Photos 2026.xqm");
    model->setSelection(mounted.id);
    model->mount(mounted, kPassword, "", 255, std::nullopt, true, false, std::nullopt);
    const bool isMounted = waitFor([&] {
        for (const MountSession &session : model->mountSessions()) {
            if (session.path == mounted.path && session.phase == MountPhase::mounted) {
                return true;
            }
        }
        return false;
    });
    if (!isMounted) {
        std::fprintf(stderr, "the container did not mount\n");
        ++failures;
    }
    shoot("5-mounted.png");

    // 6. An activity in progress: the decrypted export of another container.
    const LibraryEntry checked = entryNamed("Archive 2025.xqm");
    model->setSelection(checked.id);
    app::OperationCredentials credentials;
    credentials.password = kPassword;
    model->perform(checked, EngineOperation::exportImage, work + "/Archive 2025.img", credentials);
    waitFor([&] {
        const auto found = model->activities().find(checked.id);
        return found == model->activities().end() || found->second.fraction.value_or(0) > 0.1;
    });
    shoot("6-activity.png", 60);
    waitFor([&] { return model->activities().empty(); });

    // Everything mounted is unmounted again and the service ends.
    if (isMounted) {
        model->unmount(mounted);
        if (!waitFor([&] { return model->mountSessions().empty(); })) {
            std::fprintf(stderr, "the container did not unmount\n");
            ++failures;
        }
    }
    model->stopSessionPolling();
    settle();
    if (cleanUp(work, programs) != 0) {
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
