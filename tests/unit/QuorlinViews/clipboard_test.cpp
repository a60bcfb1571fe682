// The copied password on a real X server, read by another program as a paste
// reads it: what the answers leave in this process is wiped, so that the
// clipboard's locked copy is the only one while the copy lasts and none is
// left once it is cleared. Searched in the whole process, freed memory and
// the X11 connection's buffers included.
#include <QtGui/qguiapplication_platform.h>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>

#include "quorlin_views/desktop_clipboard.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

class X11Clipboard : public SheetTest {
  protected:
    void SetUp() override {
        if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>() == nullptr) {
            GTEST_SKIP() << "this platform is not X11";
        }
    }

    // Another X client, this program run with --read-clipboard, reads the
    // clipboard `times` times; the byte counts it got.
    static QString readElsewhere(int times) {
        QProcess reader;
        QProcessEnvironment environment;
        for (const char *name : {"DISPLAY", "XAUTHORITY"}) {
            if (qEnvironmentVariableIsSet(name)) {
                environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
            }
        }
        reader.setProcessEnvironment(environment);
        QEventLoop loop;
        QObject::connect(&reader, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&reader, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
        reader.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--read-clipboard"), QString::number(times)});
        loop.exec();
        return QString::fromLatin1(reader.readAllStandardOutput()).trimmed();
    }
};

TEST_F(X11Clipboard, AnotherProgramReadsTheCopyAndNothingOfItStays) {
    // The two ends of a copy: the clearing a minute later, and a later copy
    // that replaces it.
    const struct {
        const char *name;
        std::function<void(DesktopClipboard &, std::uint64_t)> end;
        QString left;
    } cases[] = {
        {"cleared",
         [](DesktopClipboard &clipboard, std::uint64_t token) {
             clipboard.clearIfUnchanged(token);
         },
         QString()},
        {"replaced",
         [](DesktopClipboard &, std::uint64_t) {
             QGuiApplication::clipboard()->setText(QStringLiteral("copied later"));
         },
         QStringLiteral("copied later")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopClipboard clipboard;
        Secret secret = makeSecret();
        const std::uint64_t token = clipboard.copySecret(secret.text);
        wipeOwn(secret.text);
        // Read again and again, as a program that pastes more than once.
        EXPECT_EQ(readElsewhere(3), QStringLiteral("24 24 24"));
        runEventsFor(std::chrono::milliseconds(100));
        EXPECT_EQ(secret.utf8->countInProcess(), 1u)
            << "the clipboard's locked copy only\n"
            << describeCopies(secret.utf8->findInProcess());

        c.end(clipboard, token);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.left);
        EXPECT_EQ(secret.utf8->countInProcess(), 0u)
            << describeCopies(secret.utf8->findInProcess());
        EXPECT_EQ(secret.utf16->countInProcess(), 0u)
            << describeCopies(secret.utf16->findInProcess());
        QGuiApplication::clipboard()->clear();
    }
}

}  // namespace
}  // namespace quorlin::views
