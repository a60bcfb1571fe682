// The desktop's alerts: window-modal boxes over the app's window, answered
// through the callback once, Escape choosing the last button.
#include <QtGui/QFontMetrics>
#include <QtGui/QKeyEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "quorlin_views/desktop_alerts.h"
#include "quorlin_views/mount_preferences_view.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

QMessageBox *openBox(QWidget &window) {
    QMessageBox *found = nullptr;
    EXPECT_TRUE(waitFor([&] {
        for (QMessageBox *box : window.findChildren<QMessageBox *>()) {
            if (box->isVisible()) {
                found = box;
            }
        }
        return found != nullptr;
    }));
    return found;
}

TEST(DesktopAlertsTest, QuestionsAnswerWithTheButtonChosen) {
    QWidget window;
    window.show();
    DesktopAlerts alerts(&window);
    const QStringList buttons{"Enable Writes", "Cancel"};
    const struct {
        const char *how;
        int escapeButton;
        int answer;
    } cases[] = {{"first", 1, 0},
                 {"last", 1, 1},
                 {"escape", 1, 1},
                 // A question whose safe answer is the first button.
                 {"escape", 0, 0}};
    for (const auto &c : cases) {
        std::vector<int> answers;
        alerts.ask(
            "Enable Experimental Writes?", "Crash recovery is not qualified.", buttons,
            c.escapeButton, [&](int index) { answers.push_back(index); }, nullptr);
        QMessageBox *box = openBox(window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "Enable Experimental Writes?");
        EXPECT_EQ(box->defaultButton()->text(), "Enable Writes");
        const std::string how = c.how;
        if (how == "escape") {
            box->reject();
        } else {
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == buttons[c.answer]) {
                    button->click();
                }
            }
        }
        ASSERT_TRUE(waitFor([&] { return !answers.empty(); })) << c.how;
        EXPECT_EQ(answers, std::vector<int>{c.answer}) << c.how;
        QCoreApplication::processEvents();
    }
    alerts.inform("Library Could Not Be Saved", "The disk is full.");
    QMessageBox *box = openBox(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->informativeText(), "The disk is full.");
    box->accept();
}

// A question asked from a sheet stands over the sheet, so that the focus
// goes back to the sheet once it is answered (over the library window, the
// focus went there in two tries of four and the sheet took no more keys);
// Return chooses Cancel, which keeps writes off, four times in a row, and
// the sheet then takes Escape.
TEST(DesktopAlertsTest, ASheetsQuestionStandsOverTheSheet) {
    QWidget window;
    window.show();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &window; }));
    DesktopAlerts alerts(&window);
    app::Localizer texts;
    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    MountReadOnlyToggle toggle(texts, alerts, true, true, &sheet);
    sheet.open();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &sheet; }));
    const auto press = [](QWidget *target, int key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(target, &down);
        QApplication::sendEvent(target, &up);
    };
    std::vector<bool> changes;
    QObject::connect(&toggle, &MountReadOnlyToggle::readOnlyChanged,
                     [&](bool readOnly) { changes.push_back(readOnly); });
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        toggle.box()->click();
        QMessageBox *box = openBox(sheet);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->parentWidget(), &sheet);
        // The window manager gives the focus back to the window that the
        // box is transient for.
        ASSERT_NE(box->windowHandle(), nullptr);
        EXPECT_EQ(box->windowHandle()->transientParent(), sheet.windowHandle());
        EXPECT_EQ(box->defaultButton()->text(), "Cancel");
        ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == box; }));
        press(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : box,
              Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return !box->isVisible(); }));
        EXPECT_TRUE(toggle.readOnly());
        EXPECT_TRUE(toggle.box()->isChecked());
    }
    EXPECT_TRUE(changes.empty());
    // Nothing is left over the sheet: it takes Escape.
    sheet.activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &sheet; }));
    EXPECT_EQ(QApplication::activeModalWidget(), &sheet);
    press(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : &sheet,
          Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !sheet.isVisible(); }));
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
}

// A box leaves its title room in the desktop's title bar, beside the
// window's icon and its three buttons: it was as wide as the title in its
// own text, and the bar cut it to "Operatio… ot Finish".
TEST(DesktopAlertsTest, ABoxIsWideEnoughForItsTitleInTheTitleBar) {
    QWidget window;
    window.show();
    DesktopAlerts alerts(&window);
    const struct {
        const char *title;
        const char *message;
        bool question;
    } cases[] = {
        {"Operation Could Not Finish",
         "There is not enough space for the complete decrypted image. Nothing was exported; free "
         "some space or choose another folder.",
         false},
        {"Library Could Not Be Saved", "The disk is full.", false},
        {"Enable Experimental Writes?", "Crash recovery is not qualified.", true},
    };
    QFont bold = QApplication::font("QMdiSubWindowTitleBar");
    bold.setBold(true);
    const QFontMetrics titleBar(bold);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        if (c.question) {
            alerts.ask(
                c.title, c.message, {"Enable Writes", "Cancel"}, 1, [](int) {}, nullptr);
        } else {
            alerts.inform(c.title, c.message);
        }
        QMessageBox *box = openBox(window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), c.title);
        EXPECT_GE(box->width(),
                  titleBar.horizontalAdvance(QString::fromUtf8(c.title)) + 6 * titleBar.height());
        box->reject();
        QCoreApplication::processEvents();
    }
}

}  // namespace
}  // namespace quorlin::views
