// The desktop's clipboard for a copied password: marked for clipboard
// managers as a secret not to keep in their history, and cleared while this
// app still owns the clipboard, either on request (a minute after the copy)
// or when the app quits, so that a copied password never outlives the app.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstdint>

#include "quorlin_app/ports.h"

class QMimeData;

namespace quorlin::views {

class DesktopClipboard final : public QObject, public app::Clipboard {
    Q_OBJECT

  public:
    // The MIME type by which clipboard managers recognise a password, and
    // its value.
    static constexpr const char *kPasswordHintType = "x-kde-passwordManagerHint";
    static constexpr const char *kPasswordHintValue = "secret";

    // Needs the GUI application; clears a copy it still owns when the
    // application is about to quit and when it is destroyed.
    explicit DesktopClipboard(QObject *parent = nullptr);
    ~DesktopClipboard() override;

    std::uint64_t copySecret(const QString &secret) override;
    void clearIfUnchanged(std::uint64_t token) override;

  private:
    // True while the clipboard still holds the copy made last.
    bool holdsCopy() const;
    void clearOwnCopy();

    std::uint64_t token_ = 0;
    // The data handed over with the last copy, compared by address only.
    const QMimeData *copied_ = nullptr;
};

}  // namespace quorlin::views
