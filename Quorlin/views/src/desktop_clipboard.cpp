// The desktop's clipboard for a copied password.
#include "quorlin_views/desktop_clipboard.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <string_view>
#include <vector>

#include "quorlin/secret_bytes.h"

namespace quorlin::views {

namespace {

// The output buffer of libxcb's connection, XCB_QUEUE_BUFFER_SIZE in its
// xcbint.h: 16 KiB.
constexpr int kX11OutputBufferBytes = 16384;
// The X11 NoOperation request with no data is 4 bytes long.
constexpr int kNoOperationBytes = 4;

// An answer to another program's request for the clipboard goes out as a
// ChangeProperty request holding the password, and libxcb copies every
// request into the output buffer of the app's X11 connection, where it stays
// once sent: only later requests overwrite it, from the buffer's start after
// each flush. An idle app keeps the password there long after the clipboard
// is cleared. This sends what is queued, then fills the whole buffer with
// NoOperation requests, which the X server reads and ignores, and sends
// them. Nothing to do without an X11 connection (offscreen, Wayland), nor
// once the application is going away.
void overwriteX11Output() {
    if (qGuiApp == nullptr || QCoreApplication::closingDown()) {
        return;
    }
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        return;
    }
    xcb_flush(connection);
    for (int filled = 0; filled < kX11OutputBufferBytes; filled += kNoOperationBytes) {
        xcb_no_operation(connection);
    }
    xcb_flush(connection);
}

// The copied password as the clipboard holds it: its UTF-8 bytes in locked
// memory, wiped when the clipboard lets go of the data (a newer copy, a
// clear, the app's end). Each request is answered with a text or bytes of
// their own, which Qt hands on (to the X server for another program, to a
// reader in this app) and then frees without a wipe; this object keeps a
// reference to each answer and wipes it once nobody else holds it: at the
// next turn of the event loop, when the answer to another program has been
// sent, and when the clipboard lets go of the data. An answer that a reader
// in this app still holds then stays that reader's, untouched.
class SecretMimeData final : public QMimeData {
  public:
    explicit SecretMimeData(const QString &text) : text_(secretUtf8(text)) {}
    ~SecretMimeData() override { wipeAnswers(); }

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
        answered_ = true;
        scheduleWipe();
        if (type.id() == QMetaType::QString) {
            return textAnswers_.emplace_back(QString::fromUtf8(bytes, size));
        }
        return byteAnswers_.emplace_back(bytes, size);
    }

  private:
    void scheduleWipe() const {
        if (wipeScheduled_) {
            return;
        }
        wipeScheduled_ = true;
        auto *self = const_cast<SecretMimeData *>(this);
        QTimer::singleShot(0, self, [self] {
            self->wipeScheduled_ = false;
            self->wipeAnswers();
        });
    }

    // Wipes the answers that nobody else holds any more (writing to one
    // that is still shared would change the holder's copy), and the X11
    // output buffer the answers to other programs went through.
    void wipeAnswers() const {
        std::erase_if(byteAnswers_, [](QByteArray &answer) {
            if (!answer.isDetached()) {
                return false;
            }
            secureZero(answer.data(), static_cast<std::size_t>(answer.size()));
            return true;
        });
        std::erase_if(textAnswers_, [](QString &answer) {
            if (!answer.isDetached()) {
                return false;
            }
            secureZero(answer.data(), static_cast<std::size_t>(answer.size()) * sizeof(QChar));
            return true;
        });
        if (answered_) {
            answered_ = false;
            overwriteX11Output();
        }
    }

    static SecretBytes secretUtf8(const QString &text) {
        QByteArray utf8 = text.toUtf8();
        SecretBytes bytes = SecretBytes::copyOf(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
        secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
        return bytes;
    }

    SecretBytes text_;
    mutable std::vector<QByteArray> byteAnswers_;
    mutable std::vector<QString> textAnswers_;
    mutable bool answered_ = false;
    mutable bool wipeScheduled_ = false;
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
