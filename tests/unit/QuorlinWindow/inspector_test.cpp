// The inspector inside the library window with the app's own sheets port and
// its real mount preferences box: what the user types, opens or is asked
// stays through every change of the model; the wheel leaves the saved
// preferences alone; the cipher notice keeps its colour; the actions button
// shows no menu arrow; an operation of the shown container leaves the page
// where it was and the focus where the user can see it.
#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtGui/QWheelEvent>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include "app_window.h"
#include "quorlin_views/mount_preferences_view.h"
#include "quorlin_window/inspector.h"
#include "quorlin_window/status_view.h"

namespace quorlin::window {
namespace {

class Inspector : public AppWindowTest {
  protected:
    views::MountPreferencesView *box() {
        auto *found = window_->inspector()->widget()->findChild<views::MountPreferencesView *>();
        EXPECT_NE(found, nullptr);
        return found;
    }

    // A poll of the service that fails, as while the service is unreachable.
    void failedPoll() {
        service_->setScript([](const MountRequest &) { return std::optional<MountReply>(); });
        ASSERT_NO_FATAL_FAILURE(poll());
        EXPECT_TRUE(model_->mountServiceError().has_value());
        settle();
    }

    // What the event loop does next: widgets given up are deleted.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Another container's operation starts and ends.
    void operationElsewhere(const LibraryEntry &other) {
        setActivity(app::Activity{other.id, QStringLiteral("Checking")});
        app::AppModelTestAccess::removeActivity(*model_, other.id);
        window_->refreshNow();
        settle();
    }

    void waitUntilIdle() {
        ASSERT_TRUE(app::waitFor([&] { return model_->activities().empty(); }));
        window_->refreshNow();
    }
};

TEST_F(Inspector, EditsStayThroughChangesOfTheModel) {
    const LibraryEntry shown = entryFor("shown.xqm", Json::object());
    const LibraryEntry other = entryFor("other.xqm", Json::object());
    LibraryWindow &window = appWindowWith({shown, other});
    window.show();
    select(shown);
    views::MountPreferencesView *preferences = box();
    ASSERT_NE(preferences, nullptr);

    // An unsaved label, a custom idle time being typed, the actions menu open.
    auto *label = preferences->findChild<QLineEdit *>(QStringLiteral("label"));
    label->setText(QStringLiteral("Holiday"));
    auto *idle = preferences->findChild<QComboBox *>(QStringLiteral("idle"));
    const int custom = idle->findData(-1);
    idle->setCurrentIndex(custom);
    emit idle->activated(custom);
    auto *duration = preferences->findChild<QLineEdit *>(QStringLiteral("duration"));
    duration->setText(QStringLiteral("42"));
    auto *more =
        window.inspector()->widget()->findChild<QToolButton *>(QStringLiteral("moreActions"));
    ASSERT_NE(more, nullptr);
    emit more->pressed();
    auto *menu =
        window.inspector()->widget()->findChild<QMenu *>(QStringLiteral("moreActionsMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(app::waitFor([&] { return menu->isVisible(); }));
    menu->setActiveAction(menu->actions().front());

    operationElsewhere(other);
    failedPoll();
    failedPoll();

    EXPECT_EQ(box(), preferences) << "the same box, not a new one";
    EXPECT_EQ(label->text(), QStringLiteral("Holiday"));
    EXPECT_TRUE(preferences->custom());
    EXPECT_EQ(idle->currentData().toInt(), -1);
    EXPECT_EQ(duration->text(), QStringLiteral("42"));
    EXPECT_TRUE(menu->isVisible()) << "the menu stays open";
    ASSERT_FALSE(menu->actions().isEmpty());
    EXPECT_EQ(menu->activeAction(), menu->actions().front()) << "on the same item";
    menu->hide();
    EXPECT_TRUE(current(shown).preferences == std::nullopt) << "nothing saved";

    // What is typed is saved from the same box.
    preferences->findChild<QPushButton *>(QStringLiteral("saveLabel"))->click();
    waitUntilIdle();
    ASSERT_TRUE(current(shown).preferences.has_value());
    EXPECT_EQ(current(shown).preferences->volumeLabel, std::optional<std::string>("Holiday"));
    EXPECT_EQ(store().load(), model_->entries());
    EXPECT_EQ(duration->text(), QStringLiteral("42")) << "saving kept the minutes typed";

    // Another entry starts from its own saved state.
    select(other);
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(box()->findChild<QLineEdit *>(QStringLiteral("label"))->text(), QString());
    EXPECT_FALSE(box()->custom());
    window.hide();
}

TEST_F(Inspector, WritesAnsweredAfterAChangeOfTheModelAreSaved) {
    LibraryEntry shown = entryFor("shown.xqm", {{"experimentalWriteSupported", true}});
    shown.preferences = MountPreferences{true, std::nullopt, true, std::nullopt};
    const LibraryEntry other = entryFor("other.xqm", Json::object());
    LibraryWindow &window = appWindowWith({shown, other});
    select(shown);
    auto *readOnly = box()->findChild<QCheckBox *>(QStringLiteral("readOnly"));
    ASSERT_TRUE(readOnly->isEnabled());
    readOnly->click();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, QStringLiteral("Enable Experimental Writes?"));

    operationElsewhere(other);
    failedPoll();
    alerts_.answer(1);  // Enable Writes, the second button
    waitUntilIdle();

    ASSERT_TRUE(current(shown).preferences.has_value());
    EXPECT_FALSE(current(shown).preferences->readOnly);
    EXPECT_FALSE(current(shown).preferences->mountOnLogin);
    EXPECT_EQ(store().load(), model_->entries()) << "saved to the library";
    EXPECT_FALSE(box()->findChild<QCheckBox *>(QStringLiteral("readOnly"))->isChecked());
    (void)window;
}

TEST_F(Inspector, TheWheelOverTheUnfocusedIdleTimeSavesNothing) {
    const LibraryEntry shown = entryFor("shown.xqm", Json::object());
    LibraryWindow &window = appWindowWith({shown});
    window.show();
    select(shown);
    const std::string saved = libraryText();
    auto *idle = box()->findChild<QComboBox *>(QStringLiteral("idle"));
    ASSERT_FALSE(idle->hasFocus());
    for (const int notch : {-120, 120, -120}) {
        const QPointF at(idle->width() / 2.0, idle->height() / 2.0);
        QWheelEvent wheel(at, idle->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(idle, &wheel);
        EXPECT_FALSE(wheel.isAccepted()) << "left to the inspector's column";
    }
    waitUntilIdle();
    EXPECT_EQ(idle->currentData().toInt(), 0);
    EXPECT_FALSE(current(shown).preferences.has_value());
    EXPECT_EQ(libraryText(), saved) << "library.json untouched";
    window.hide();
}

TEST_F(Inspector, CipherNoticeKeepsItsColour) {
    const struct {
        const char *cipher;
        bool shown;
        BadgeColor color;
    } cases[] = {
        {"SSE1", true, BadgeColor::orange},          {"XOR", true, BadgeColor::orange},
        {"XChaCha20", true, BadgeColor::orange},     {"AES-256-XTS", true, BadgeColor::secondary},
        {"GOST28147", false, BadgeColor::secondary},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cipher);
        const LibraryEntry entry = entryFor("disk.xqm", {{"cipher", c.cipher}});
        LibraryWindow &window = appWindowWith({entry});
        select(entry);
        auto *notice =
            window.inspector()->widget()->findChild<QLabel *>(QStringLiteral("cipherNotice"));
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(notice->isVisibleTo(window.inspector()), c.shown);
        if (c.shown) {
            EXPECT_EQ(notice->palette().color(QPalette::WindowText),
                      badgeColor(c.color, notice->palette()));
        }
    }
}

TEST_F(Inspector, MoreActionsShowsNoMenuArrow) {
    const LibraryEntry entry = entryFor("disk.xqm", Json::object());
    LibraryWindow &window = appWindowWith({entry});
    window.show();
    select(entry);
    auto *more =
        window.inspector()->widget()->findChild<QToolButton *>(QStringLiteral("moreActions"));
    ASSERT_NE(more, nullptr);
    // Drawn as the same button without a menu: no arrow beside the icon.
    auto *plain = new QToolButton(more->parentWidget());
    plain->setText(more->text());
    plain->setIcon(more->icon());
    plain->setAutoRaise(more->autoRaise());
    plain->setFixedSize(more->size());
    plain->setPopupMode(more->popupMode());
    const QImage drawn = plain->grab().toImage();
    delete plain;
    EXPECT_EQ(more->grab().toImage(), drawn);
    // It still opens the container's actions.
    emit more->pressed();
    auto *menu =
        window.inspector()->widget()->findChild<QMenu *>(QStringLiteral("moreActionsMenu"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(app::waitFor([&] { return menu->isVisible(); }));
    EXPECT_EQ(describe(*menu).first(), QStringLiteral("Check Credentials…"));
    menu->hide();
    window.hide();
}

// The user clicks Mount… (or another action) and the operation starts and
// ends: the buttons give way to the progress and come back. The focus was
// on a button that went out of sight, and Qt passed it to the next control
// down the page, where the inspector scrolled, hiding the container's name,
// state and buttons.
TEST_F(Inspector, AnOperationOfTheShownContainerLeavesThePageWhereItWas) {
    const LibraryEntry shown = entryFor("shown.xqm", Json::object());
    LibraryWindow &window = appWindowWith({shown});
    window.resize(900, 360);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    select(shown);
    ContainerInspector *inspector = window.inspector();
    QScrollBar *scroll = inspector->verticalScrollBar();
    ASSERT_GT(scroll->maximum(), 0) << "a page taller than the inspector";
    auto *primary = inspector->widget()->findChild<QPushButton *>(QStringLiteral("primaryAction"));
    ASSERT_NE(primary, nullptr);

    const struct {
        const char *name;
        bool cancellable;
    } cases[] = {{"an operation that cannot be cancelled", false},
                 {"a cancellable operation", true}};
    for (const auto &operation : cases) {
        SCOPED_TRACE(operation.name);
        primary->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(primary->hasFocus());

        app::Activity activity{shown.id, QStringLiteral("Mounting")};
        activity.cancellable = operation.cancellable;
        setActivity(activity);
        window.refreshNow();
        settle();
        EXPECT_EQ(scroll->value(), 0) << "the page stays at its top";
        QWidget *focused = QApplication::focusWidget();
        auto *progress = inspector->widget()->findChild<ActivityProgress *>();
        ASSERT_NE(progress, nullptr);
        if (operation.cancellable) {
            EXPECT_EQ(focused, progress->cancelButton()) << "on Cancel, where the button was";
        } else {
            EXPECT_EQ(focused, inspector) << "on the inspector itself";
        }

        app::AppModelTestAccess::removeActivity(*model_, shown.id);
        window.refreshNow();
        settle();
        EXPECT_EQ(scroll->value(), 0);
        EXPECT_TRUE(primary->hasFocus()) << "back on the button that started it";
    }

    // Where the user had scrolled, the page stays too.
    scroll->setValue(scroll->maximum() / 2);
    const int scrolled = scroll->value();
    setActivity(app::Activity{shown.id, QStringLiteral("Checking")});
    window.refreshNow();
    app::AppModelTestAccess::removeActivity(*model_, shown.id);
    window.refreshNow();
    settle();
    EXPECT_EQ(scroll->value(), scrolled);
    window.hide();
}

}  // namespace
}  // namespace quorlin::window
