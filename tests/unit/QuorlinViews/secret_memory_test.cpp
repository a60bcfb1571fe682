// What a password leaves in the process's memory once the app has let go of
// it: the clipboard's copy is wiped when the clipboard releases it, the
// answers it gives readers are wiped once they are dropped, and the entries
// a sheet clears keep no copy, in plain text or shown. Searched in the whole
// process, freed memory included.
#include <QtCore/QCoreApplication>
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <chrono>

#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/password_views.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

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

TEST_F(SecretMemory, AnswersReadInTheAppAreWipedOnceDropped) {
    DesktopClipboard clipboard;
    Secret secret = makeSecret();
    const std::uint64_t token = clipboard.copySecret(secret.text);
    wipeOwn(secret.text);
    // The bytes and the text, each dropped at once by its reader.
    QClipboard *system = QGuiApplication::clipboard();
    EXPECT_EQ(system->mimeData()->data(QStringLiteral("text/plain")).size(), 24);
    EXPECT_EQ(system->text().size(), 24);
    runEventsFor(std::chrono::milliseconds(50));
    EXPECT_EQ(secret.utf8->countInProcess(), 1u) << "the clipboard's locked copy only\n"
                                                 << describeCopies(secret.utf8->findInProcess());
    EXPECT_EQ(secret.utf16->countInProcess(), 0u) << describeCopies(secret.utf16->findInProcess());

    clipboard.clearIfUnchanged(token);
    EXPECT_EQ(secret.utf8->countInProcess(), 0u);
    EXPECT_EQ(secret.utf16->countInProcess(), 0u);
}

TEST_F(SecretMemory, AReaderInTheAppKeepsItsAnswerIntact) {
    DesktopClipboard clipboard;
    const QString password = QStringLiteral("an answer kept past the clearing");
    const std::uint64_t token = clipboard.copySecret(password);
    QClipboard *system = QGuiApplication::clipboard();
    const QByteArray bytes = system->mimeData()->data(QStringLiteral("text/plain"));
    const QString text = system->text();
    runEventsFor(std::chrono::milliseconds(50));
    clipboard.clearIfUnchanged(token);
    EXPECT_EQ(bytes, password.toUtf8());
    EXPECT_EQ(text, password);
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
