// What a password leaves in the process's memory once the app has let go of
// it: the clipboard's copy is wiped when the clipboard releases it, and the
// entries a sheet clears keep no copy, in plain text or shown. Searched in
// the whole process, freed memory included.
#include <QtCore/QCoreApplication>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "quorlin/secret_bytes.h"
#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/password_views.h"
#include "testsupport/memory_scan.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

using testsupport::MemoryNeedle;

// A password of 24 random letters and digits, as a QString on the heap, with
// the needles of its UTF-16 and UTF-8 forms; nothing else of it is kept.
struct Secret {
    QString text;
    std::unique_ptr<MemoryNeedle> utf16;
    std::unique_ptr<MemoryNeedle> utf8;
};

Secret makeSecret() {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    SecretBytes bytes(24);
    for (std::uint8_t &byte : bytes.bytes()) {
        byte = static_cast<std::uint8_t>(kAlphabet[random() % (sizeof kAlphabet - 1)]);
    }
    Secret secret;
    secret.text = QString::fromLatin1(reinterpret_cast<const char *>(bytes.data()),
                                      static_cast<qsizetype>(bytes.size()));
    secret.utf16 = std::make_unique<MemoryNeedle>(MemoryNeedle::utf16OfAscii(bytes.bytes()));
    secret.utf8 = std::make_unique<MemoryNeedle>(bytes.bytes());
    bytes.reset();
    return secret;
}

// Overwrites a text this test owns alone (a shared one is copied first).
void wipeOwn(QString &text) {
    QChar *chars = text.data();
    secureZero(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text = QString();
}

class SecretMemory : public SheetTest {};

TEST_F(SecretMemory, TheClipboardsCopyIsWipedWhenTheClipboardLetsGo) {
    DesktopClipboard clipboard;
    Secret secret = makeSecret();
    ASSERT_EQ(secret.utf16->countInProcess(), 1u) << "the search finds the text";
    const std::uint64_t token = clipboard.copySecret(secret.text);
    wipeOwn(secret.text);
    EXPECT_EQ(secret.utf16->countInProcess(), 0u) << "held as UTF-8 in secret memory only";
    EXPECT_EQ(secret.utf8->countInProcess(), 1u);

    clipboard.clearIfUnchanged(token);
    EXPECT_EQ(secret.utf16->countInProcess(), 0u);
    EXPECT_EQ(secret.utf8->countInProcess(), 0u);
}

TEST_F(SecretMemory, ClearedEntriesKeepNoCopy) {
    DesktopClipboard clipboard;
    Secret secret = makeSecret();
    auto *editor = new PasswordEditor(model_.localizer(), kit_, clipboard, clock_, 4096);
    editor->show();
    // Typed into both entries, shown in plain text, copied.
    editor->passwordField()->setText(secret.text);
    editor->confirmationEntry()->insert(secret.text);
    wipeOwn(secret.text);
    editor->passwordField()->setReveal(true);
    editor->findChild<QPushButton *>(QStringLiteral("copyButton"))->click();
    EXPECT_GE(secret.utf16->countInProcess(), 1u);

    // The sheet closes: it clears its entries and goes; a minute later the
    // clipboard is cleared.
    editor->clear();
    delete editor;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    clipboard.clearIfUnchanged(1);
    EXPECT_EQ(secret.utf16->countInProcess(), 0u);
    EXPECT_EQ(secret.utf8->countInProcess(), 0u);
}

TEST_F(SecretMemory, HidingARevealedPasswordKeepsNoCopyOfWhatWasShown) {
    RecordingClipboard clipboard;
    Secret secret = makeSecret();
    auto *editor = new PasswordEditor(model_.localizer(), kit_, clipboard, clock_, 4096);
    editor->show();
    editor->passwordField()->setText(secret.text);
    wipeOwn(secret.text);
    editor->passwordField()->setReveal(true);
    EXPECT_EQ(secret.utf16->countInProcess(), 2u) << "the entry's text and the copy it shows";
    editor->passwordField()->setReveal(false);
    EXPECT_EQ(secret.utf16->countInProcess(), 1u) << "the entry's text only";
    editor->clear();
    delete editor;
    EXPECT_EQ(secret.utf16->countInProcess(), 0u);
}

}  // namespace
}  // namespace quorlin::views
