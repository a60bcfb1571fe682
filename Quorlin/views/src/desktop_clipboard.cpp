// The desktop's clipboard for a copied password.
#include "quorlin_views/desktop_clipboard.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <string_view>

#include "quorlin/secret_bytes.h"

namespace quorlin::views {

namespace {

// The copied password as the clipboard holds it: its UTF-8 bytes in locked
// memory, wiped when the clipboard lets go of the data (a newer copy, a
// clear, the app's end). Each request is answered with a copy of its own,
// which the asker owns; nothing of the text stays in this object's heap.
class SecretMimeData final : public QMimeData {
  public:
    explicit SecretMimeData(const QString &text) : text_(secretUtf8(text)) {}

    QStringList formats() const override {
        return {QStringLiteral("text/plain"),
                QString::fromLatin1(DesktopClipboard::kPasswordHintType)};
    }
    bool hasFormat(const QString &mimeType) const override { return formats().contains(mimeType); }

  protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override {
        if (mimeType == QLatin1String(DesktopClipboard::kPasswordHintType)) {
            return QByteArray(DesktopClipboard::kPasswordHintValue);
        }
        if (mimeType != QLatin1String("text/plain")) {
            return {};
        }
        const auto size = static_cast<qsizetype>(text_.size());
        const auto *bytes = reinterpret_cast<const char *>(text_.data());
        if (type.id() == QMetaType::QString) {
            return QString::fromUtf8(bytes, size);
        }
        return QByteArray(bytes, size);
    }

  private:
    static SecretBytes secretUtf8(const QString &text) {
        QByteArray utf8 = text.toUtf8();
        SecretBytes bytes = SecretBytes::copyOf(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
        return bytes;
    }

    SecretBytes text_;
};

}  // namespace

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
    auto *data = new SecretMimeData(secret);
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
