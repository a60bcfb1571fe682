#include "quorlin_views/desktop_alerts.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QScreen>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <algorithm>
#include <memory>

namespace quorlin::views {

namespace {

// How wide a box must be: QMessageBox makes it as wide as its first text,
// the title, and wraps the message to that, while the desktop's title bar
// shows the same title beside the window's icon and buttons, and cuts it
// ("Operatio… ot Finish"). The title gets that room (a line's height for
// each of four controls and their margins), and a long message lines of the
// width QMessageBox itself allows a wrapped text: half the screen, at most
// 500.
int boxWidth(const QMessageBox &box, const QString &title, const QString &message) {
    QFont bold = QApplication::font("QMdiSubWindowTitleBar");
    bold.setBold(true);
    const QFontMetrics titleBar(bold);
    const int forTitle = titleBar.horizontalAdvance(title) + 8 * titleBar.height();
    const QFontMetrics text(box.font());
    int longest = 0;
    for (const QString &line : message.split(u'\n')) {
        longest = std::max(longest, text.horizontalAdvance(line));
    }
    const QScreen *screen = box.screen();
    const int screenWidth = screen != nullptr ? screen->availableGeometry().width() : 1024;
    const int forMessage = std::min({longest, screenWidth / 2, 500});
    return std::min(std::max(forTitle, forMessage), screenWidth * 9 / 10);
}

// The window an alert stands over: the topmost dialog open over `window`
// (a sheet, a panel, another alert), else the window itself. A box over the
// window while a sheet is open would hand the focus to the window once it
// is closed, and the sheet would take no more keys.
QWidget *topmostOver(QWidget *window) {
    QWidget *modal = QApplication::activeModalWidget();
    for (QWidget *owner = modal; owner != nullptr && window != nullptr;
         owner = owner->parentWidget()) {
        if (owner == window) {
            return modal;
        }
    }
    return window;
}

}  // namespace

QMessageBox *alertBox(QWidget *window, QMessageBox::Icon icon, const QString &title,
                      const QString &message) {
    auto *box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    // The box sizes itself to its layout's minimum width when shown; a
    // spacer as wide as the box should be sets that minimum. It goes in
    // after the texts and the icon, each of which builds the layout anew.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        grid->addItem(new QSpacerItem(boxWidth(*box, title, message), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

DesktopAlerts::DesktopAlerts(QWidget *window) : window_(window) {}

void DesktopAlerts::inform(const QString &title, const QString &message) {
    QMessageBox *box = alertBox(topmostOver(window_), QMessageBox::Warning, title, message);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
}

void DesktopAlerts::ask(const QString &title, const QString &message, const QStringList &buttons,
                        int escapeButton, std::function<void(int)> done, QObject *asker) {
    // Over the window of the widget that asks: a box over the library window
    // while a sheet asked would hand the focus to the library window once
    // answered, and the sheet would take no more keys.
    auto *askingWidget = qobject_cast<QWidget *>(asker);
    QWidget *over = askingWidget != nullptr ? askingWidget->window() : window_.data();
    QMessageBox *box = alertBox(over, QMessageBox::Question, title, message);
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        const bool escape = i == escapeButton;
        QPushButton *button =
            box->addButton(buttons[i], escape ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        button->setProperty("answer", static_cast<int>(i));
        if (i == 0) {
            box->setDefaultButton(button);
        }
        if (escape) {
            box->setEscapeButton(button);
        }
    }
    // Called once, with the button chosen; Escape and closing the box choose
    // the escape button.
    auto answer = std::make_shared<std::function<void(int)>>(std::move(done));
    const int escape = escapeButton;
    QObject::connect(box, &QMessageBox::finished, box, [box, answer, escape](int) {
        QAbstractButton *clicked = box->clickedButton();
        const int index = clicked != nullptr ? clicked->property("answer").toInt() : escape;
        if (*answer) {
            auto call = std::move(*answer);
            *answer = nullptr;
            call(index);
        }
    });
    box->open();
}

}  // namespace quorlin::views
