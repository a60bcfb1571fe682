// The desktop's alerts: window-modal boxes over the app's window, answered
// through the callback once, Escape choosing the last button.
#include <QtGui/QFontMetrics>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "quorlin_views/desktop_alerts.h"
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
        alerts.ask("Enable Experimental Writes?", "Crash recovery is not qualified.", buttons,
                   c.escapeButton, [&](int index) { answers.push_back(index); });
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
            alerts.ask(c.title, c.message, {"Enable Writes", "Cancel"}, 1, [](int) {});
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
