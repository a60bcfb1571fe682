// quorlin-app: hardens the process, takes the library's application lock,
// and then runs the app or, when another instance holds the lock, hands this
// launch's documents to it and ends.
#include <unistd.h>

#include <QtCore/QByteArrayList>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

#include <climits>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "app_shell.h"
#include "desktop_ports.h"
#include "quorlin/engine_failure.h"
#include "quorlin/library_store.h"
#include "quorlin/runtime_protection.h"
#include "quorlin_app/localization.h"
#include "quorlin_views/desktop_alerts.h"
#include "quorlin_window/single_instance.h"

namespace {

// The start failed: one alert, and status 1. The text also goes to the
// standard error, the only place it shows on a platform without a screen.
int fail(const quorlin::EngineFailure &failure) {
    const quorlin::app::Localizer localizer;
    const QString title = localizer.text("Brimvale Could Not Be Opened");
    const QString message = localizer.diagnostic(QString::fromStdString(failure.message()));
    std::fprintf(stderr, "%s\n%s\n", title.toUtf8().constData(), message.toUtf8().constData());
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        // The app's own alert, wide enough for its title and its message.
        QMessageBox *box = quorlin::views::alertBox(nullptr, QMessageBox::Critical, title, message);
        box->setStandardButtons(QMessageBox::Ok);
        box->setWindowIcon(quorlin::desktop::applicationIcon());
        box->exec();
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::optional<quorlin::EngineFailure> unprotected;
    try {
        quorlin::RuntimeProtection::prepare();
    } catch (const quorlin::EngineFailure &failure) {
        unprotected = failure;
    }
    // Qt's runtime folder is the one the rest of the system uses; without
    // one it would fall back to a folder in /tmp.
    quorlin::RuntimeProtection::keepToolkitRuntimePrivate();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brimvale"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quorlin-app"));
    QApplication::setQuitOnLastWindowClosed(false);
    if (unprotected) {
        return fail(*unprotected);
    }
    // The arguments as the system gave them (Qt's own options taken out):
    // a file name that is not UTF-8 keeps its bytes, which
    // QApplication::arguments() would replace.
    QByteArrayList arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.append(QByteArray(argv[index]));
    }
    char here[PATH_MAX];
    const QByteArray workingDirectory = getcwd(here, sizeof here) != nullptr
                                            ? QByteArray(here)
                                            : QFile::encodeName(QDir::currentPath());
    const quorlin::window::LaunchRequest launch =
        quorlin::window::parseLaunchArguments(arguments, workingDirectory);
    // Refused before the lock is looked at: the same files are refused
    // alike by a first launch and by one that would hand them over.
    if (const auto refusal = quorlin::window::launchRefusal(launch)) {
        return fail(quorlin::EngineFailure("application", *refusal));
    }
    try {
        const quorlin::LibraryStore store;
        quorlin::LibraryLock lock(store);
        if (lock.acquire() != 0) {
            quorlin::window::forwardLaunch(
                lock, quorlin::window::instanceSocket(store), launch,
                [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); });
            return 0;
        }
        // The lock stays held for the life of the process.
        return quorlin::desktop::runApplication(application, store, launch);
    } catch (const quorlin::EngineFailure &failure) {
        return fail(failure);
    } catch (const std::exception &error) {
        return fail(quorlin::EngineFailure("application", error.what()));
    }
}
