#include "quorlin_views/desktop_clipboard.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

namespace quorlin::views {

DesktopClipboard::DesktopClipboard(QObject *parent) : QObject(parent) {
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &DesktopClipboard::clearOwnCopy);
    // Anything copied after the password replaces it for good: the copy is
    // forgotten at once, before the address of its data could be reused.
    QClipboard *clipboard = QGuiApplication::clipboard();
    connect(clipboard, &QClipboard::dataChanged, this, [this, clipboard] {
        if (clipboard->mimeData(QClipboard::Clipboard) != copied_) {
            copied_ = nullptr;
        }
    });
}

DesktopClipboard::~DesktopClipboard() {
    clearOwnCopy();
}

std::uint64_t DesktopClipboard::copySecret(const QString &secret) {
    auto *data = new QMimeData;
    data->setText(secret);
    data->setData(QString::fromLatin1(kPasswordHintType), QByteArray(kPasswordHintValue));
    // The clipboard takes the data over.
    copied_ = data;
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    return ++token_;
}

void DesktopClipboard::clearIfUnchanged(std::uint64_t token) {
    if (token == token_) {
        clearOwnCopy();
    }
}

bool DesktopClipboard::holdsCopy() const {
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Another program taking the clipboard over replaces the data shown here
    // (and is announced, which forgets the copy), so the data still being
    // ours tells that the app owns the clipboard with the password on it.
    return copied_ != nullptr && clipboard->mimeData(QClipboard::Clipboard) == copied_;
}

void DesktopClipboard::clearOwnCopy() {
    if (holdsCopy()) {
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    }
    copied_ = nullptr;
}

}  // namespace quorlin::views
