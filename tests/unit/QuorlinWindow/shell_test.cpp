// The shell around the window: the quit guard, the settings pane, the
// sign-in autostart entry, the launch's arguments and the single-instance
// socket's messages.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QDir>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "quorlin/backend_availability.h"
#include "quorlin/engine_failure.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service_build.h"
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

// Three calls that must each answer true without an alert: no model at all, a model with a mounted
// volume, and a model with an activity that may outlive the app. The answers are collected in a
// vector, so a reply that is missing or given twice shows up as a wrong length.
TEST_F(Shell, QuitWithoutAnythingRunningQuitsAtOnce) {
    std::vector<bool> replies;
    // The guard accepts a null model and answers at once, as there is nothing that could be
    // running.
    guardQuit(nullptr, alerts_, [&](bool go) { replies.push_back(go); });
    const LibraryEntry entry = entryFor("disk.xqm");
    windowWith({entry});
    // Mounted volumes stay mounted when the app quits: they ask nothing.
    setSessions({app::makeSession(entry.path, "mounted")});
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    // The last two flags decide what the guard does: whether the activity can be cancelled, here
    // false, and whether it may go on after the app quits, here true. The second alone is enough
    // to let the quit pass.
    app::Activity publishing{entry.id, QStringLiteral("Saving"), std::nullopt, false, true};
    app::AppModelTestAccess::setActivity(*model_, publishing);
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    EXPECT_EQ(replies, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(alerts_.shown.empty()) << "activities that survive quitting ask nothing";
}

// Follows the guard through both answers for a job that can be cancelled, then for a step that
// cannot. The reply callback is not called while the alert is open, so the size of replies tells
// whether the decision has been made.
TEST_F(Shell, QuitDuringAnOperationAsks) {
    const LibraryEntry entry = entryFor("empty.xqm");
    windowWith({entry});
    std::vector<bool> replies;
    // A real job, the engine inspecting an empty file: its end reaches the
    // model only through the event loop, so it still runs when asked.
    select(entry);
    window_->refreshAction()->trigger();
    // Makes sure that the refresh really started a job. Without one the guard would answer at once
    // and there would be no alert to look at.
    ASSERT_EQ(model_->activities().size(), 1u);
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    // Fatal, because the lines below index shown[0].
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, QStringLiteral("An Operation Is Still Running"));
    EXPECT_EQ(alerts_.shown[0].message,
              QStringLiteral("Wait for it to finish, or cancel the operation and quit."));
    EXPECT_EQ(alerts_.shown[0].buttons,
              (QStringList{QStringLiteral("Keep Running"), QStringLiteral("Cancel and Quit")}));
    EXPECT_EQ(alerts_.shown[0].escapeButton, 0) << "Escape keeps the app running";
    // The number is an index into the buttons of the alert: 0 is "Keep Running" and 1 is the
    // button that quits.
    alerts_.answer(0);
    EXPECT_EQ(replies, std::vector<bool>{false}) << "Keep Running keeps the app";
    EXPECT_EQ(model_->activities().size(), 1u) << "and its activity";

    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    alerts_.answer(1);
    EXPECT_EQ(replies.size(), 1u) << "the reply waits for the job to end";
    // waitFor() lets the event loop run, which is what brings the end of the job to the model.
    // Only then does the guard send its second reply, and by that time the activity is gone.
    ASSERT_TRUE(app::waitFor([&] { return replies.size() == 2; }));
    EXPECT_TRUE(replies[1]);
    EXPECT_TRUE(model_->activities().empty());

    // A step that may not be cancelled (a copy being published).
    alerts_.shown.clear();
    // Empties the earlier answers, so that the comparison at the end sees only the reply for this
    // step.
    replies.clear();
    app::AppModelTestAccess::setActivity(
        *model_, app::Activity{entry.id, QStringLiteral("Saving"), std::nullopt, false, false});
    guardQuit(model_.get(), alerts_, [&](bool go) { replies.push_back(go); });
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].message,
              QStringLiteral("Wait for the completed copy to be saved before quitting."));
    EXPECT_EQ(alerts_.shown[0].buttons,
              (QStringList{QStringLiteral("Keep Running"), QStringLiteral("Wait and Quit")}));
    // The activity was set directly, with no job behind it, and the reply is expected as soon as
    // the button is pressed, unlike the cancelled job above.
    alerts_.answer(1);
    EXPECT_EQ(replies, std::vector<bool>{true});
}

// Every quit passes the guard: the model's own request (after Unmount All
// and Quit, or a service stopped for an update) as much as the user's; and
// without a tray icon the user hears that mounted containers stay mounted.
TEST_F(Shell, EveryQuitPassesTheGuardAndATraylessQuitNamesTheMounts) {
    const LibraryEntry entry = entryFor("disk.xqm");
    windowWith({entry});
    // Counts how often the coordinator lets the app end. It is a running total over the whole
    // test: 1 after the model's quit, 2 after the quit with a tray icon, 3 after "Quit" in the
    // loop.
    int exits = 0;
    bool tray = true;
    // The ports replace what would reach outside the test. The tray question is a callback reading
    // the local variable, so changing tray later takes effect on the same coordinator, and the
    // exit callback counts instead of ending the process.
    QuitCoordinator quit(
        model_.get(),
        QuitCoordinator::Ports{&alerts_, &commands_, [&] { return tray; }, [&] { ++exits; }});

    // The model asks while an operation that may not outlive the app runs.
    setActivity(app::Activity{entry.id, QStringLiteral("Checking"), std::nullopt, true, false});
    // The signal is emitted by hand, in place of the model deciding to quit, which shows that the
    // coordinator listens to it and takes it through the guard.
    emit model_->quitRequested();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, QStringLiteral("An Operation Is Still Running"));
    alerts_.answer(0);
    EXPECT_EQ(exits, 0) << "Keep Running keeps the app";
    // With the activity gone the guard has nothing to ask, and the next signal goes straight to
    // the exit.
    app::AppModelTestAccess::removeActivity(*model_, entry.id);
    emit model_->quitRequested();
    EXPECT_EQ(exits, 1) << "with nothing running the model's quit goes on";

    // Mounted, with a tray icon: the quit asks nothing, as before.
    alerts_.shown.clear();
    setSessions({app::makeSession(entry.path, "mounted")});
    quit.quit();
    EXPECT_EQ(exits, 2);
    EXPECT_TRUE(alerts_.shown.empty());

    // Mounted, without one: the user hears that the containers stay mounted.
    tray = false;
    const QStringList buttons{QStringLiteral("Quit"), QStringLiteral("Unmount All and Quit"),
                              QStringLiteral("Keep Running")};
    // One way to answer the alert, with what must hold afterwards. exits and calls are totals
    // since the start of the test and not the effect of this answer alone.
    struct Answer {
        int button;
        int exits;
        std::vector<std::string> calls;
    };
    // The order of the rows matters because of the totals. Button 2, "Keep Running", changes
    // nothing: exits stays 2 and no command is recorded. Button 1 asks for the unmount but does
    // not exit yet. Button 0 exits, so exits becomes 3, while the "unmountAll" from the row before
    // is still in the list.
    for (const Answer &answer :
         {Answer{2, 2, {}}, Answer{1, 2, {"unmountAll"}}, Answer{0, 3, {"unmountAll"}}}) {
        SCOPED_TRACE(answer.button);
        alerts_.shown.clear();
        quit.quit();
        quit.quit();  // one quit is decided at a time
        // One alert for two calls: the second quit is ignored while the first awaits its answer.
        // The next row gets its own alert, so answering must end that state, also after "Keep
        // Running".
        ASSERT_EQ(alerts_.shown.size(), 1u);
        EXPECT_EQ(alerts_.shown[0].title, QStringLiteral("Containers Stay Mounted"));
        EXPECT_EQ(alerts_.shown[0].message,
                  QStringLiteral("The containers mounted now stay mounted after Brimvale quits, "
                                 "and their files stay available. Open Brimvale again to unmount "
                                 "them."));
        EXPECT_EQ(alerts_.shown[0].buttons, buttons);
        EXPECT_EQ(alerts_.shown[0].escapeButton, 2) << "Escape keeps the app running";
        alerts_.answer(answer.button);
        EXPECT_EQ(exits, answer.exits);
        EXPECT_EQ(commands_.calls, answer.calls);
    }

    // Unmount All cannot start while an operation runs: it is not offered,
    // and the quit then passes the guard too.
    alerts_.shown.clear();
    setActivity(app::Activity{entry.id, QStringLiteral("Checking"), std::nullopt, true, false});
    // With an activity running the middle button is left out, so "Keep Running" moves from index 2
    // to index 1.
    quit.quit();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].buttons,
              (QStringList{QStringLiteral("Quit"), QStringLiteral("Keep Running")}));
    alerts_.answer(0);
    // "Quit" in the first alert does not exit yet: the guard puts its own question after it.
    // Declining there leaves exits at 3.
    ASSERT_EQ(alerts_.shown.size(), 2u);
    EXPECT_EQ(alerts_.shown[1].title, QStringLiteral("An Operation Is Still Running"));
    alerts_.answer(0);
    EXPECT_EQ(exits, 3);
    app::AppModelTestAccess::removeActivity(*model_, entry.id);
}

// A sign-in registration the test controls.
class FakeLoginItem final : public LoginItem {
  public:
    bool enabled() const override { return on; }
    // A failing call throws before it touches on, so the state read afterwards is the old one,
    // which is what the pane has to show.
    void setEnabled(bool value) override {
        if (failing) {
            // The message of the failure is the text that the pane's error label must repeat.
            throw EngineFailure("file", "Cannot save the autostart entry.");
        }
        on = value;
    }
    bool on = false;
    bool failing = false;
};

// Escape closes the settings window, also from one of its controls.
TEST_F(Shell, EscapeClosesTheSettings) {
    windowWith({});
    // No login item is given. The pane has to work without one, and its check box still exists to
    // receive the key.
    SettingsPane pane(*model_, SettingsServices{&commands_, nullptr, QString()});
    // A key press that a child does not accept is passed on to its parent, so Escape sent to the
    // check box must reach the pane too. The pane is shown again for each target because the one
    // before closed it.
    for (QWidget *target :
         {static_cast<QWidget *>(&pane), static_cast<QWidget *>(pane.launchAtLogin())}) {
        pane.show();
        ASSERT_TRUE(pane.isVisible());
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        // sendEvent() delivers the event before it returns, so the visibility can be checked on
        // the next line.
        QApplication::sendEvent(target, &escape);
        EXPECT_FALSE(pane.isVisible()) << target->metaObject()->className();
    }
}

// Takes the pane through the sign-in switch, first working and then failing, and after that
// through a backend that is not installed. The pane is never shown, so the visibility of its parts
// is asked relative to it.
TEST_F(Shell, SettingsPane) {
    windowWith({});
    FakeLoginItem login;
    login.on = true;
    SettingsPane pane(*model_, SettingsServices{&commands_, &login, QString()});
    EXPECT_TRUE(pane.launchAtLogin()->isChecked());
    pane.launchAtLogin()->click();
    EXPECT_FALSE(login.on);
    // isVisible() would be false for every child of a pane that was never shown. isVisibleTo()
    // tells whether the label would appear if the pane were open.
    EXPECT_FALSE(pane.loginError()->isVisibleTo(&pane));
    login.failing = true;
    pane.launchAtLogin()->click();
    // Traced: on is false after the first click. The second click ticks the box and asks for true,
    // the call throws, on is still false, and the box has to return to unticked.
    EXPECT_FALSE(pane.launchAtLogin()->isChecked()) << "the switch follows the state read after";
    EXPECT_TRUE(pane.loginError()->isVisibleTo(&pane));
    EXPECT_EQ(pane.loginError()->text(), QStringLiteral("Cannot save the autostart entry."));

    // The backend is changed on the model after the pane was built, so the pane must follow the
    // model and not only read it once.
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

// The pane is kept between openings; each opens at its top, however far the
// last was scrolled, where it opened where it had been left (at the bottom,
// after the data-safety link).
TEST_F(Shell, SettingsOpenAtTheTop) {
    LibraryWindow &window = windowWith({});
    window.show();
    SettingsPane pane(*model_, SettingsServices{&commands_, nullptr, QString(), &window});
    // Shorter than its content, so that it scrolls.
    pane.resize(540, 300);
    auto *scroll = pane.findChild<QScrollArea *>();
    // Fatal, as the scroll bar is taken from this pointer on the next line.
    ASSERT_NE(scroll, nullptr);
    QScrollBar *bar = scroll->verticalScrollBar();
    // The first opening is at the top in any case. The second and third follow a close at the
    // bottom and are the ones that prove the reset.
    for (int opening = 0; opening < 3; ++opening) {
        SCOPED_TRACE(opening);
        pane.show();
        // Waits until the layout has given the scroll bar a range. With a maximum of 0 the bar
        // could not leave the top, and the check below would prove nothing.
        ASSERT_TRUE(app::waitFor([&] { return pane.isVisible() && bar->maximum() > 0; }));
        EXPECT_EQ(bar->value(), bar->minimum());
        bar->setValue(bar->maximum());
        pane.close();
    }
    window.hide();
}

// The pane opens centred on the library window, but staying on the screen comes first. Each case
// moves the window, opens the pane and compares frame geometries, which include the window
// decoration.
TEST_F(Shell, SettingsOpenCentredOnTheLibraryWindowAndWithinTheScreen) {
    LibraryWindow &window = windowWith({});
    window.show();
    const QRect area = window.screen()->availableGeometry();
    SettingsPane pane(*model_, SettingsServices{&commands_, nullptr, QString(), &window});
    const struct {
        const char *name;
        // Where the library window's centre is, and the pane's height.
        QPoint centre;
        // A height above that of the screen makes the pane shrink; the other cases keep 300.
        int height;
    } cases[] = {
        {"in the middle", area.center(), 300},
        {"at the right edge", QPoint(area.right(), area.center().y()), 300},
        {"at the top left", area.topLeft(), 300},
        {"taller than the screen", area.center(), area.height() + 300},
    };
    // At the right edge, a pane 540 wide centred on the window would reach about 270 pixels past
    // the screen, so it has to be moved in. At the top left it would stick out on two sides, and
    // in the last case it is 300 pixels too tall.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QRect placed = window.frameGeometry();
        // move() takes the top left corner of the frame, so the wanted centre is first applied to
        // a copy of the frame's rectangle and its corner is then used.
        placed.moveCenter(c.centre);
        window.move(placed.topLeft());
        // The size is set while the pane is hidden, since the placement happens when it opens.
        pane.resize(540, c.height);
        pane.show();
        const QRect shown = pane.frameGeometry();
        EXPECT_TRUE(area.contains(shown)) << "within the screen";
        EXPECT_LE(pane.height(), area.height());
        // Only this case can stay exactly centred and keep its size; in the others the pane is
        // moved or shrunk to fit.
        if (std::string(c.name) == "in the middle") {
            EXPECT_EQ(shown.center(), window.frameGeometry().center());
            EXPECT_EQ(pane.size(), QSize(540, 300));
        }
        // Hides the pane, so that the next show() is an opening again and places it anew.
        pane.hide();
    }
    window.hide();
}

// A service that answers that it cannot reach the session's keyring is
// offered the restart that hands it the bus: in the settings pane, reached
// from the status bar.
TEST_F(Shell, AServiceWithoutTheKeyringIsOfferedARestart) {
    windowWith({});
    // Waits until the polling has its one timer pending and then stops it, so that the replies
    // below arrive only when the test calls poll().
    ASSERT_TRUE(app::waitFor([&] { return clock_.pending() == 1; }));
    model_->stopSessionPolling();
    SettingsPane pane(*model_, SettingsServices{&commands_, nullptr, QString()});
    EXPECT_FALSE(model_->keyringUnreachable());

    // The service describes itself with the path and the fingerprint of the program that the app
    // would start, so it does not count as out of date. That leaves the keyring as the only reason
    // for the notice. canRestart is what allows the restart button.
    MountServiceInfo info;
    info.instance = Uuid::random();
    info.pid = getpid();
    info.path = serviceProgram();
    info.build = ServiceBuild::fingerprint(serviceProgram());
    info.canRestart = true;
    // The keyring text comes with a container's name in front, so it has to be recognised inside
    // the warning, not only as the whole of it.
    const std::string warning = "Box.xqm: " + std::string(MountText::keyringUnreachable);
    service_->setScript([&](const MountRequest &request) {
        MountReply reply = app::emptyReply(request);
        reply.warnings = std::vector<std::string>{warning};
        reply.service = info;
        return std::optional(reply);
    });
    // poll() can fail fatally inside itself, which would only leave poll(). This wrapper makes
    // such a failure end the test too.
    ASSERT_NO_FATAL_FAILURE(poll());
    EXPECT_TRUE(model_->keyringUnreachable());
    // The notice is the same widget that announces an update, so this line shows that it appears
    // here for the keyring.
    EXPECT_FALSE(model_->serviceUpdateAvailable());
    EXPECT_TRUE(pane.updateNotice()->isVisibleTo(&pane));
    EXPECT_EQ(pane.updateText()->text(),
              QStringLiteral("The mount service cannot reach your session's keyring. Unmount all "
                             "containers and finish recovery before restarting it."));
    EXPECT_TRUE(pane.restartService()->isEnabled());
    pane.restartService()->click();
    EXPECT_EQ(commands_.calls, std::vector<std::string>{"restart"});
    // The service answers: the status bar names the keyring.
    EXPECT_EQ(window_->statusItem()->text(), "Keyring unavailable");
    EXPECT_EQ(window_->statusItem()->toolTip().toStdString(), warning);
    window_->statusItem()->click();
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"settings"})
        << "the status bar leads to the settings";

    // Another warning besides, or no answer at all: the service is named.
    const struct {
        const char *name;
        // No value means that the script gives no reply at all, not that the reply has no
        // warnings.
        std::optional<std::vector<std::string>> warnings;
        std::string tooltip;
    } rows[] = {
        {"another warning", std::vector<std::string>{warning, "The mount service stopped."},
         warning + "\nThe mount service stopped."},
        {"no answer", std::nullopt,
         "The mount service did not reply. Refresh the sessions before retrying; the operation "
         "may have finished."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The return type is written out because the two returns, std::nullopt and a MountReply,
        // have different types and could not be deduced.
        service_->setScript([&](const MountRequest &request) -> std::optional<MountReply> {
            if (!row.warnings) {
                return std::nullopt;
            }
            MountReply reply = app::emptyReply(request);
            reply.warnings = row.warnings;
            reply.service = info;
            return reply;
        });
        ASSERT_NO_FATAL_FAILURE(poll());
        // Also true in the row without an answer: silence says nothing new about the keyring, so
        // the last known state stays.
        EXPECT_TRUE(model_->keyringUnreachable());
        EXPECT_EQ(window_->statusItem()->text(), "Mount service unavailable");
        EXPECT_EQ(window_->statusItem()->toolTip().toStdString(), row.tooltip);
    }
}

// Follows one entry from absent to enabled to removed, looking at the file itself, its directory
// and the escaping of the program's path.
TEST_F(Shell, AutostartEntry) {
    const std::string config = temp_.file("config");
    // The space in the path makes the quotes in the Exec line necessary.
    const std::string program = "/opt/Brim vale/quorlin-app";
    AutostartEntry entry(config, program);
    EXPECT_FALSE(entry.enabled());
    entry.setEnabled(true);
    EXPECT_TRUE(entry.enabled());
    EXPECT_EQ(entry.file(), config + "/autostart/quorlin-app.desktop");
    const std::string text = app::readFile(entry.file());
    // The newlines on both sides make this a match of the whole line, so nothing may stand before
    // Exec= or after the argument.
    EXPECT_NE(text.find("\nExec=\"/opt/Brim vale/quorlin-app\" --login-item\n"), std::string::npos)
        << text;
    struct stat status {};
    ASSERT_EQ(stat((config + "/autostart").c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits. The directory was created by
    // setEnabled() and must be open to its owner only.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The distance from the directory's first item to the end counts what it contains: one, the
    // entry itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config + "/autostart"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";
    // The validator is an outside program, so this check runs only where it is installed.
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        const auto checked =
            testsupport::run_process({"/usr/bin/desktop-file-validate", entry.file()});
        EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
    }
    EXPECT_FALSE(AutostartEntry(config, "/usr/bin/other").enabled())
        << "an entry for another program is not this one's";
    entry.setEnabled(false);
    EXPECT_FALSE(entry.enabled());
    // Disabling a second time, with the file already gone, must pass without an exception.
    entry.setEnabled(false);

    // Two layers of escaping meet in the second row. Inside the quotes, " and $ each get a
    // backslash, and the desktop file's string rules then double that backslash, so the file holds
    // a\\"b\\$c. A percent sign would begin a field code and is doubled instead; it needs no
    // quotes.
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
    // The path must be absolute, and it must not hold a newline, which would end the Exec line
    // early and begin another one.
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
    // Shows what becomes of each kind of argument. A relative name is joined to the working
    // directory, "/data/../b.xqm" is cleaned to "/b.xqm", and a file URL is decoded, %20 becoming
    // a space. Web and smb addresses and unknown options are dropped without losing the file after
    // them.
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
        // The request holds URLs, so they are turned back into local paths to compare with the
        // plain strings of the row.
        for (const QUrl &url : request.files) {
            files.append(url.toLocalFile());
        }
        EXPECT_EQ(files, row.files);
    }
}

// A file name that is not UTF-8 keeps its bytes from the command line
// through the hand-over to the file URL the window adds.
TEST_F(Shell, FileNamesThatAreNotUtf8KeepTheirBytes) {
    // The byte 0xff cannot occur in UTF-8, so a detour through QString would replace it and the
    // path would name another file.
    const QByteArray name("bad\xff.xqm");
    // This overload takes raw bytes for the arguments and for the directory, which has a byte of
    // its own that is not UTF-8. The second argument is relative and so joins both.
    const LaunchRequest request =
        parseLaunchArguments(QByteArrayList{"/data/" + name, name, "/plain.xqm"}, "/home/\xfe");
    ASSERT_EQ(request.files.size(), 3);
    EXPECT_EQ(app::localPath(request.files[0]), "/data/" + name.toStdString());
    EXPECT_EQ(app::localPath(request.files[1]), "/home/\xfe/" + name.toStdString());
    // An ordinary name gives the same URL as fromLocalFile(), so only names that need it are
    // treated differently.
    EXPECT_EQ(request.files[2], QUrl::fromLocalFile(QStringLiteral("/plain.xqm")));

    const auto received = decodeLaunch(encodeLaunch(request));
    ASSERT_TRUE(received);
    ASSERT_EQ(received->files.size(), 3);
    for (qsizetype index = 0; index < 3; ++index) {
        EXPECT_EQ(app::localPath(received->files[index]), app::localPath(request.files[index]));
    }
    // A %00 would put a zero byte into the path, where C functions would end it early, and the
    // message is refused as a whole. So is a file URL that names a host, as it is not a local
    // path.
    EXPECT_FALSE(decodeLaunch("{\"login\":false,\"files\":[\"file:///a%00b.xqm\"]}"));
    EXPECT_FALSE(decodeLaunch("{\"login\":false,\"files\":[\"file://host/a.xqm\"]}"));
}

TEST_F(Shell, HandOverMessages) {
    const LaunchRequest request{true,
                                {QUrl::fromLocalFile(QStringLiteral("/a.xqm")),
                                 QUrl::fromLocalFile(QStringLiteral("/b c.xqm"))}};
    // Encoding and decoding must give back an equal request, with the login flag, both files and
    // their order.
    EXPECT_EQ(decodeLaunch(encodeLaunch(request)), request);
    // Among these are a message without files, a login that is a number, a relative path, a file
    // that is not a string and a files value that is not an array. One wrong part refuses the
    // whole message; nothing is repaired or skipped.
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
    // The <= makes this one file more than the limit allows.
    for (int index = 0; index <= kMaxForwardedFiles; ++index) {
        many.files.append(QUrl::fromLocalFile(QStringLiteral("/%1.xqm").arg(index)));
    }
    EXPECT_FALSE(decodeLaunch(encodeLaunch(many))) << "too many files";
    // One byte above the size limit.
    EXPECT_FALSE(decodeLaunch(QByteArray(kMaxMessageSize + 1, ' ')));
}

// Sends a malformed message and then a good one over real connections to the same server. The
// single request received shows that the first was dropped and that it did not stop the server
// from taking the next.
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
        // Written by the client thread and read by the test thread, hence atomic.
        std::atomic<bool> answered = false;
        // The client needs a thread of its own: it blocks while waiting for the reply, and the
        // server can reply only if the event loop of the test thread runs meanwhile.
        std::thread client([&] {
            const int fd = xqm_socket_connect(socket.c_str());
            if (fd >= 0 && xqm_socket_send(fd, message.constData(),
                                           static_cast<uint32_t>(message.size())) == 0) {
                std::uint32_t length = 0;
                // The reply is not looked at here, only waited for and released; free() also
                // accepts the null of a failed receive.
                std::free(xqm_socket_receive(fd, &length));
            }
            if (fd >= 0) {
                close(fd);
            }
            // Set on every path, also after a failed connect, so that the wait below ends when the
            // client is done.
            answered = true;
        });
        const bool ended = app::waitFor([&] { return answered.load(); });
        // The thread is joined before the fatal check. Leaving the test with a thread still
        // joinable would end the whole process.
        client.join();
        ASSERT_TRUE(ended);
    }
    ASSERT_EQ(received.size(), 1u) << "the malformed message is dropped";
    EXPECT_EQ(received[0], request);

    // The first instance has gone and the lock is free: the hand-over says so.
    LibraryLock lock(store());
    // The inner catch checks the text and throws again, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                // The waiting callback returns at once, so any pause asked for while handing over
                // takes no time.
                forwardLaunch(lock, socket, request, [](std::chrono::milliseconds) {});
            } catch (const EngineFailure &failure) {
                EXPECT_EQ(failure.message(),
                          "The other Brimvale instance closed. Open Brimvale again.");
                throw;
            }
        },
        EngineFailure);
}

// Peers that connect and send nothing, or half a hand-over, are read
// without waiting on them: a real hand-over is taken while they are still
// connected, each is closed at its own deadline, and only so many are kept.
TEST_F(Shell, IdlePeersNeitherHoldTheEventLoopNorAHandOver) {
    const std::string socket = libraryDir() + "/run/app.sock";
    std::vector<LaunchRequest> received;
    std::size_t pendingAtHandOver = 0;
    // The callback uses the server whose constructor it is passed to. That works because it runs
    // only later, when a message has arrived.
    InstanceServer server(socket, [&](const LaunchRequest &request) {
        received.push_back(request);
        pendingAtHandOver = server.pending();
    });
    server.listen();
    std::vector<int> idle;
    for (int index = 0; index < 6; ++index) {
        idle.push_back(xqm_socket_connect(socket.c_str()));
        ASSERT_GE(idle.back(), 0);
    }
    // Half a frame header, then nothing.
    idle.push_back(xqm_socket_connect(socket.c_str()));
    // Two zero bytes are the start of a frame header whose rest never comes, so this peer is stuck
    // in the middle of a message and not before one.
    ASSERT_EQ(write(idle.back(), "\0\0", 2), 2);
    // All seven idle peers must be known to the server before the real client connects; otherwise
    // the count taken at the hand-over would prove nothing.
    ASSERT_TRUE(app::waitFor([&] { return server.pending() == idle.size(); }));

    const LaunchRequest request{false, {QUrl::fromLocalFile(QStringLiteral("/one.xqm"))}};
    std::atomic<bool> accepted = false;
    std::thread client([&] {
        const QByteArray message = encodeLaunch(request);
        const int fd = xqm_socket_connect(socket.c_str());
        if (fd >= 0 &&
            xqm_socket_send(fd, message.constData(), static_cast<uint32_t>(message.size())) == 0) {
            std::uint32_t length = 0;
            void *reply = xqm_socket_receive(fd, &length);
            // The null check comes first, because a failed receive gives no data to compare. The
            // text is the server's answer for a request that it took.
            accepted = reply != nullptr &&
                       QByteArray(static_cast<const char *>(reply), length) == "{\"ok\":true}";
            std::free(reply);
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    const bool handed = app::waitFor([&] { return !received.empty(); });
    client.join();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(received[0], request);
    // The count is read inside the callback, at the moment of the hand-over. It equals the seven
    // idle peers, so the client being served is no longer among the pending ones.
    EXPECT_EQ(pendingAtHandOver, idle.size()) << "taken while the idle peers still wait";

    // Each idle peer is closed at its deadline: it reads the end.
    ASSERT_TRUE(app::waitFor([&] { return server.pending() == 0; }));
    for (const int fd : idle) {
        char byte = 0;
        // A read that returns 0 means that the other side has closed the connection. As the server
        // has let go of every peer by now, the read does not block.
        EXPECT_EQ(read(fd, &byte, 1), 0);
        close(fd);
    }

    // Beyond the most kept at once, the oldest peer makes room.
    std::vector<int> crowd;
    // The <= opens one connection more than the server keeps.
    for (std::size_t index = 0; index <= InstanceServer::kMaxPending; ++index) {
        crowd.push_back(xqm_socket_connect(socket.c_str()));
        ASSERT_GE(crowd.back(), 0);
        // Waiting after each connection has the peers accepted one by one, so that crowd.front()
        // really is the oldest. The expected count grows with the index and then stays at the
        // limit, since the last peer takes the place of the first.
        ASSERT_TRUE(app::waitFor(
            [&] { return server.pending() == std::min(index + 1, InstanceServer::kMaxPending); }));
    }
    EXPECT_TRUE(app::waitFor([&] {
        char byte = 0;
        // MSG_DONTWAIT keeps the test from blocking: while the connection is open recv() returns
        // -1 and waitFor() tries again, and 0 means that the server has closed it.
        return recv(crowd.front(), &byte, 1, MSG_DONTWAIT) == 0;
    })) << "the oldest was closed";
    EXPECT_EQ(server.pending(), InstanceServer::kMaxPending);
    for (const int fd : crowd) {
        close(fd);
    }
    // The peers have closed their ends, and the server must notice this and forget each of them.
    EXPECT_TRUE(app::waitFor([&] { return server.pending() == 0; }));
}

}  // namespace
}  // namespace quorlin::window
