/*
 * Gives sheets a window-modal dialog that refuses to be rejected or closed while busy() holds, and
 * calls disappeared() when the program hides it, but not when the window system does.
 */
#include "quorlin_views/sheet_dialog.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QHideEvent>

namespace quorlin::views {

SheetDialog::SheetDialog(QWidget *parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
}

void SheetDialog::reject() {
    if (!busy()) {
        QDialog::reject();
    }
}

void SheetDialog::closeEvent(QCloseEvent *event) {
    if (busy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void SheetDialog::hideEvent(QHideEvent *event) {
    QDialog::hideEvent(event);
    if (!event->spontaneous()) {
        disappeared();
    }
}

}  // namespace quorlin::views
