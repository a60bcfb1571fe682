#include "quorlin_views/desktop_alerts.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <memory>

namespace quorlin::views {

namespace {

QMessageBox *makeBox(QWidget *window, QMessageBox::Icon icon, const QString &title,
                     const QString &message) {
    auto *box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    return box;
}

}  // namespace

DesktopAlerts::DesktopAlerts(QWidget *window) : window_(window) {}

void DesktopAlerts::inform(const QString &title, const QString &message) {
    QMessageBox *box = makeBox(window_, QMessageBox::Warning, title, message);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
}

void DesktopAlerts::ask(const QString &title, const QString &message, const QStringList &buttons,
                        int escapeButton, std::function<void(int)> done) {
    QMessageBox *box = makeBox(window_, QMessageBox::Question, title, message);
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
