// The desktop's real file manager port on Qt's X11 platform (run by
// with_xvfb.sh; skipped without a display): a folder that no program opens
// (no file manager installed) is told with the app's alert, naming the
// folder; one that a file manager takes is not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// PATH for the one test, given back afterwards.
class SearchPath {
  public:
    explicit SearchPath(const std::string &path) {
        if (const char *old = std::getenv("PATH")) {
            old_ = old;
        }
        setenv("PATH", path.c_str(), 1);
    }
    ~SearchPath() {
        if (old_) {
            setenv("PATH", old_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
    }
    SearchPath(const SearchPath &) = delete;
    SearchPath &operator=(const SearchPath &) = delete;

  private:
    std::optional<std::string> old_;
};

TEST(DesktopFileManager, AFolderThatNoProgramOpensIsToldWithTheAppsAlert) {
    testsupport::TempDir temp;
    const std::string folder = temp.file("Volume");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/Box.xqm";
    std::ofstream(file) << "x";
    // A folder of programs with nothing in it, and one with a file manager
    // that takes every folder. Qt keeps the opener it found: the cases
    // without one come first.
    const std::string none = temp.file("none");
    ASSERT_EQ(mkdir(none.c_str(), 0700), 0);
    const std::string some = temp.file("some");
    ASSERT_EQ(mkdir(some.c_str(), 0700), 0);
    const std::string opener = some + "/xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod(opener.c_str(), 0700), 0);

    const app::Localizer texts;
    const QString told = QStringLiteral(
                             "Folder Could Not Be Opened\nNo file manager opened %1. Install a "
                             "file manager, or open the folder in one.")
                             .arg(QString::fromStdString(folder));
    const struct {
        const char *what;
        bool reveal;
        const std::string &programs;
        bool alert;
    } cases[] = {
        {"a volume, no file manager", false, none, true},
        {"a container's folder, no file manager", true, none, true},
        {"a volume, a file manager", false, some, false},
        {"a container's folder, a file manager", true, some, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RecordedAlerts alerts;
        DesktopFileManager files(alerts, texts);
        const SearchPath path(c.programs);
        if (c.reveal) {
            files.reveal(QUrl::fromLocalFile(QString::fromStdString(file)));
        } else {
            files.openFolder(QUrl::fromLocalFile(QString::fromStdString(folder)));
        }
        if (c.alert) {
            EXPECT_EQ(alerts.shown, std::vector<QString>{told});
        } else {
            EXPECT_TRUE(alerts.shown.empty());
        }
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
