// The desktop's real file manager port on Qt's X11 platform (run by
// with_xvfb.sh; skipped without a display): a folder that no program opens
// is told with the app's alert, naming the folder, whether no opener is
// installed or the desktop's xdg-open finds no file manager for it (it
// exits 3, "no method available"); one that a file manager takes is not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_model_support.h"
#include "desktop_ports.h"
#include "testsupport/gtest_run.h"
#include "testsupport/temp_dir.h"

namespace quorlin::desktop {
namespace {

class RecordedAlerts final : public app::Alerts {
  public:
    void inform(const QString &title, const QString &message) override {
        shown.push_back(title + u'\n' + message);
    }
    void ask(const QString &, const QString &, const QStringList &, int,
             std::function<void(int)> done, QObject *) override {
        done(0);
    }
    std::vector<QString> shown;
};

// Environment variables set (or, without a value, unset) for one case, and
// given back afterwards.
class ScopedEnvironment {
  public:
    explicit ScopedEnvironment(
        const std::vector<std::pair<std::string, std::optional<std::string>>> &values) {
        for (const auto &[name, value] : values) {
            const char *old = std::getenv(name.c_str());
            old_.emplace_back(name,
                              old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ~ScopedEnvironment() {
        for (const auto &[name, value] : old_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class DesktopFileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        std::ofstream(file_) << "x";
    }

    // A folder of programs whose xdg-open runs `script` (none: an empty
    // folder).
    std::string programs(const char *name, const char *script) {
        const std::string path = temp_.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        if (script != nullptr) {
            std::ofstream(path + "/xdg-open") << script;
            EXPECT_EQ(chmod((path + "/xdg-open").c_str(), 0700), 0);
        }
        return path;
    }

    // The container's folder (`reveal`) or the volume opened in the
    // environment given; `told`: the app's alert names the folder, once the
    // opener has ended.
    void expectOpening(const Environment &environment, bool reveal, bool told) {
        RecordedAlerts alerts;
        DesktopFileManager files(alerts, texts_);
        const ScopedEnvironment scoped(environment);
        if (reveal) {
            files.reveal(QUrl::fromLocalFile(QString::fromStdString(file_)));
        } else {
            files.openFolder(QUrl::fromLocalFile(QString::fromStdString(folder_)));
        }
        ASSERT_TRUE(app::waitFor([&] { return files.openersRunning() == 0; }));
        if (told) {
            EXPECT_EQ(alerts.shown,
                      std::vector<QString>{
                          QStringLiteral("Folder Could Not Be Opened\nNo file manager opened %1. "
                                         "Install a file manager, or open the folder in one.")
                              .arg(QString::fromStdString(folder_))});
        } else {
            EXPECT_TRUE(alerts.shown.empty());
        }
    }

    testsupport::TempDir temp_;
    const std::string folder_ = temp_.file("Volume");
    const std::string file_ = folder_ + "/Box.xqm";
    const app::Localizer texts_;
};

TEST_F(DesktopFileManagerTest, AFolderThatNoProgramOpensIsToldWithTheAppsAlert) {
    // Folders of programs: one with nothing in it, one with a file manager
    // that takes every folder, one whose opener's file manager failed. Qt
    // keeps the opener it found: the cases without one come first.
    const std::string none = programs("none", nullptr);
    const std::string some = programs("some", "#!/bin/sh\nexit 0\n");
    const std::string failing = programs("failing", "#!/bin/sh\nexit 4\n");
    const struct {
        const char *what;
        bool reveal;
        const std::string &programs;
        bool told;
    } cases[] = {
        {"a volume, no opener", false, none, true},
        {"a container's folder, no opener", true, none, true},
        {"a volume, a file manager that failed", false, failing, true},
        {"a container's folder, a file manager that failed", true, failing, true},
        {"a volume, a file manager", false, some, false},
        {"a container's folder, a file manager", true, some, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expectOpening({{"PATH", c.programs}}, c.reveal, c.told);
    }
}

// The desktop's own xdg-open where no file manager is installed: it finds
// no program for a folder and exits 3 ("no method available"). The desktop
// is empty, of no desktop environment that xdg-open knows, and has no web
// browser that it would try in a file manager's place.
TEST_F(DesktopFileManagerTest, TheDesktopsOpenerWithoutAFileManagerIsToldToo) {
    if (access("/usr/bin/xdg-open", X_OK) != 0) {
        GTEST_SKIP() << "xdg-utils is not installed";
    }
    const std::string empty = temp_.file("empty desktop");
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    const Environment desktop{{"PATH", "/usr/bin:/bin"},
                              {"XDG_DATA_HOME", empty},
                              {"XDG_CONFIG_HOME", empty},
                              {"XDG_DATA_DIRS", empty},
                              {"XDG_CONFIG_DIRS", empty},
                              {"XDG_CURRENT_DESKTOP", std::nullopt},
                              {"DESKTOP_SESSION", std::nullopt},
                              {"KDE_FULL_SESSION", std::nullopt},
                              {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                              {"MATE_DESKTOP_SESSION_ID", std::nullopt},
                              {"BROWSER", "/bin/false"}};
    for (const bool reveal : {false, true}) {
        SCOPED_TRACE(reveal ? "a container's folder" : "a volume");
        expectOpening(desktop, reveal, true);
    }
}

}  // namespace
}  // namespace quorlin::desktop

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no X display: run through with_xvfb.sh\n");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return testsupport::run_all_tests();
}
