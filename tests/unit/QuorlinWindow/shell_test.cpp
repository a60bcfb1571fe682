// The shell around the window: the quit guard, the settings pane, the
// sign-in autostart entry, the launch's arguments and the single-instance
// socket's messages.
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtGui/QScreen>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quorlin/backend_availability.h"
#include "quorlin/engine_failure.h"
#include "quorlin_window/login_item.h"
#include "quorlin_window/quit_guard.h"
#include "quorlin_window/settings_pane.h"
#include "quorlin_window/single_instance.h"
#include "runtime/runtime.h"
#include "testsupport/process.h"
#include "window_support.h"

namespace quorlin::window {
namespace {

using Shell = WindowTest;

TEST_F(Shell, QuitWithoutAnythingRunningQuitsAtOnce) {
    std::vector<bool> replies;
    guardQuit(nullptr, alerts_, [&](bool go) { replies.push_back(go); });
    const LibraryEntry entry = entryFor("disk.xqm");
    windowWith({entry});
    // Mounted volumes stay mounted when the app quits: they ask nothing.
    setSessions({app::makeSession(entry.path, "mounted")});
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    app::Activity publishing{entry.id, QStringLiteral("Saving"), std::nullopt, false, true};
    app::AppModelTestAccess::setActivity(*model_, publishing);
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    EXPECT_EQ(replies, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(alerts_.shown.empty()) << "activities that survive quitting ask nothing";
}

TEST_F(Shell, QuitDuringAnOperationAsks) {
    const LibraryEntry entry = entryFor("empty.xqm");
    windowWith({entry});
    std::vector<bool> replies;
    // A real job, the engine inspecting an empty file: its end reaches the
    // model only through the event loop, so it still runs when asked.
    select(entry);
    window_->refreshAction()->trigger();
    ASSERT_EQ(model_->activities().size(), 1u);
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, QStringLiteral("An Operation Is Still Running"));
    EXPECT_EQ(alerts_.shown[0].message,
              QStringLiteral("Wait for it to finish, or cancel the operation and quit."));
    EXPECT_EQ(alerts_.shown[0].buttons,
              (QStringList{QStringLiteral("Keep Running"), QStringLiteral("Cancel and Quit")}));
    EXPECT_EQ(alerts_.shown[0].escapeButton, 0) << "Escape keeps the app running";
    alerts_.answer(0);
    EXPECT_EQ(replies, std::vector<bool>{false}) << "Keep Running keeps the app";
    EXPECT_EQ(model_->activities().size(), 1u) << "and its activity";

    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    alerts_.answer(1);
    EXPECT_EQ(replies.size(), 1u) << "the reply waits for the job to end";
    ASSERT_TRUE(app::waitFor([&] { return replies.size() == 2; }));
    EXPECT_TRUE(replies[1]);
    EXPECT_TRUE(model_->activities().empty());

    // A step that may not be cancelled (a copy being published).
    alerts_.shown.clear();
    replies.clear();
    app::AppModelTestAccess::setActivity(
        *model_, app::Activity{entry.id, QStringLiteral("Saving"), std::nullopt, false, false});
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].message,
              QStringLiteral("Wait for the completed copy to be saved before quitting."));
    EXPECT_EQ(alerts_.shown[0].buttons,
              (QStringList{QStringLiteral("Keep Running"), QStringLiteral("Wait and Quit")}));
    alerts_.answer(1);
    EXPECT_EQ(replies, std::vector<bool>{true});
}

// A sign-in registration the test controls.
class FakeLoginItem final : public LoginItem {
  public:
    bool enabled() const override { return on; }
    void setEnabled(bool value) override {
        if (failing) {
            throw EngineFailure("file", "Cannot save the autostart entry.");
        }
        on = value;
    }
    bool on = false;
    bool failing = false;
};

TEST_F(Shell, SettingsPane) {
    windowWith({});
    FakeLoginItem login;
    login.on = true;
    SettingsPane pane(*model_, SettingsServices{&commands_, &login, QString()});
    EXPECT_TRUE(pane.launchAtLogin()->isChecked());
    pane.launchAtLogin()->click();
    EXPECT_FALSE(login.on);
    EXPECT_FALSE(pane.loginError()->isVisibleTo(&pane));
    login.failing = true;
    pane.launchAtLogin()->click();
    EXPECT_FALSE(pane.launchAtLogin()->isChecked()) << "the switch follows the state read after";
    EXPECT_TRUE(pane.loginError()->isVisibleTo(&pane));
    EXPECT_EQ(pane.loginError()->text(), QStringLiteral("Cannot save the autostart entry."));

    model_->setBackend(BackendAvailability::current(noFuseRoot_));
    EXPECT_EQ(pane.backendVersion()->text(), QStringLiteral("Not installed"));
    EXPECT_TRUE(pane.setupIssue()->isVisibleTo(&pane));
    EXPECT_FALSE(pane.setupIssue()->text().isEmpty());
    EXPECT_TRUE(pane.versionRow()->text().contains(QStringLiteral("(build ")));

    // Without a service that may restart, neither button is enabled, and
    // the update notice shows only with an update.
    EXPECT_FALSE(pane.quitForUpdate()->isEnabled());
    EXPECT_FALSE(pane.restartService()->isEnabled());
    EXPECT_FALSE(pane.updateNotice()->isVisibleTo(&pane));
}

TEST_F(Shell, SettingsOpenCentredOnTheLibraryWindowAndWithinTheScreen) {
    LibraryWindow &window = windowWith({});
    window.show();
    const QRect area = window.screen()->availableGeometry();
    SettingsPane pane(*model_, SettingsServices{&commands_, nullptr, QString(), &window});
    const struct {
        const char *name;
        // Where the library window's centre is, and the pane's height.
        QPoint centre;
        int height;
    } cases[] = {
        {"in the middle", area.center(), 300},
        {"at the right edge", QPoint(area.right(), area.center().y()), 300},
        {"at the top left", area.topLeft(), 300},
        {"taller than the screen", area.center(), area.height() + 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QRect placed = window.frameGeometry();
        placed.moveCenter(c.centre);
        window.move(placed.topLeft());
        pane.resize(540, c.height);
        pane.show();
        const QRect shown = pane.frameGeometry();
        EXPECT_TRUE(area.contains(shown)) << "within the screen";
        EXPECT_LE(pane.height(), area.height());
        if (std::string(c.name) == "in the middle") {
            EXPECT_EQ(shown.center(), window.frameGeometry().center());
            EXPECT_EQ(pane.size(), QSize(540, 300));
        }
        pane.hide();
    }
    window.hide();
}

TEST_F(Shell, AutostartEntry) {
    const std::string config = temp_.file("config");
    const std::string program = "/opt/Brim vale/quorlin-app";
    AutostartEntry entry(config, program);
    EXPECT_FALSE(entry.enabled());
    entry.setEnabled(true);
    EXPECT_TRUE(entry.enabled());
    EXPECT_EQ(entry.file(), config + "/autostart/quorlin-app.desktop");
    const std::string text = app::readFile(entry.file());
    EXPECT_NE(text.find("\nExec=\"/opt/Brim vale/quorlin-app\" --login-item\n"), std::string::npos)
        << text;
    struct stat status {};
    ASSERT_EQ(stat((config + "/autostart").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config + "/autostart"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        const auto checked =
            testsupport::run_process({"/usr/bin/desktop-file-validate", entry.file()});
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    EXPECT_FALSE(AutostartEntry(config, "/usr/bin/other").enabled())
        << "an entry for another program is not this one's";
    entry.setEnabled(false);
    EXPECT_FALSE(entry.enabled());
    entry.setEnabled(false);

    const std::pair<const char *, const char *> exec[] = {
        {"/usr/libexec/brimvale/quorlin-app",
         "Exec=/usr/libexec/brimvale/quorlin-app --login-item"},
        {"/home/a\"b$c/app", "Exec=\"/home/a\\\\\"b\\\\$c/app\" --login-item"},
        {"/home/100%/app", "Exec=/home/100%%/app --login-item"},
    };
    for (const auto &[path, line] : exec) {
        SCOPED_TRACE(path);
        EXPECT_NE(AutostartEntry::entryText(path).find(std::string("\n") + line + "\n"),
                  std::string::npos)
            << AutostartEntry::entryText(path);
    }
    EXPECT_THROW(AutostartEntry::entryText("quorlin-app"), EngineFailure);
    EXPECT_THROW(AutostartEntry::entryText("/tmp/a\nb"), EngineFailure);
}

TEST_F(Shell, LaunchArguments) {
    const QString here = QStringLiteral("/home/ann");
    struct Row {
        QStringList arguments;
        bool login;
        QStringList files;
    };
    const Row rows[] = {
        {{}, false, {}},
        {{"--login-item"}, true, {}},
        {{"a.xqm", "/data/../b.xqm", "file:///c%20d.xqm"},
         false,
         {"/home/ann/a.xqm", "/b.xqm", "/c d.xqm"}},
        {{"https://example.org/x.xqm", "--unknown", "", "smb://nas/share/x.xqm", "e.xqm"},
         false,
         {"/home/ann/e.xqm"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.arguments.join(u' ').toStdString());
        const LaunchRequest request = parseLaunchArguments(row.arguments, here);
        EXPECT_EQ(request.loginItem, row.login);
        QStringList files;
        for (const QUrl &url : request.files) {
            files.append(url.toLocalFile());
        }
        EXPECT_EQ(files, row.files);
    }
}

TEST_F(Shell, HandOverMessages) {
    const LaunchRequest request{true,
                                {QUrl::fromLocalFile(QStringLiteral("/a.xqm")),
                                 QUrl::fromLocalFile(QStringLiteral("/b c.xqm"))}};
    EXPECT_EQ(decodeLaunch(encodeLaunch(request)), request);
    const char *refused[] = {
        "",
        "[]",
        "{\"login\":false}",
        "{\"login\":1,\"files\":[]}",
        "{\"login\":false,\"files\":[\"relative.xqm\"]}",
        "{\"login\":false,\"files\":[7]}",
        "{\"login\":false,\"files\":\"/a.xqm\"}",
    };
    for (const char *message : refused) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(decodeLaunch(QByteArray(message)));
    }
    LaunchRequest many;
    for (int index = 0; index <= kMaxForwardedFiles; ++index) {
        many.files.append(QUrl::fromLocalFile(QStringLiteral("/%1.xqm").arg(index)));
    }
    EXPECT_FALSE(decodeLaunch(encodeLaunch(many))) << "too many files";
    EXPECT_FALSE(decodeLaunch(QByteArray(kMaxMessageSize + 1, ' ')));
}

TEST_F(Shell, TheServerHandsOverWhatItReceives) {
    const std::string socket = libraryDir() + "/run/app.sock";
    std::vector<LaunchRequest> received;
    InstanceServer server(socket,
                          [&](const LaunchRequest &request) { received.push_back(request); });
    server.listen();
    const LaunchRequest request{false,
                                {QUrl::fromLocalFile(QStringLiteral("/one.xqm")),
                                 QUrl::fromLocalFile(QStringLiteral("/two.xqm"))}};
    for (const QByteArray &message : {QByteArray("{\"login\":2}"), encodeLaunch(request)}) {
        std::atomic<bool> answered = false;
        std::thread client([&] {
            const int fd = xqm_socket_connect(socket.c_str());
            if (fd >= 0 && xqm_socket_send(fd, message.constData(),
                                           static_cast<uint32_t>(message.size())) == 0) {
                std::uint32_t length = 0;
                std::free(xqm_socket_receive(fd, &length));
            }
            if (fd >= 0) {
                close(fd);
            }
            answered = true;
        });
        const bool ended = app::waitFor([&] { return answered.load(); });
        client.join();
        ASSERT_TRUE(ended);
    }
    ASSERT_EQ(received.size(), 1u) << "the malformed message is dropped";
    EXPECT_EQ(received[0], request);

    // The first instance has gone and the lock is free: the hand-over says so.
    LibraryLock lock(store());
    EXPECT_THROW(
        {
            try {
                forwardLaunch(lock, socket, request, [](std::chrono::milliseconds) {});
            } catch (const EngineFailure &failure) {
                EXPECT_EQ(failure.message(),
                          "The other Brimvale instance closed. Open Brimvale again.");
                throw;
            }
        },
        EngineFailure);
}

}  // namespace
}  // namespace quorlin::window
