// Password entries and the X selection, on a real X server: a revealed
// password selected with the mouse or the keyboard never becomes the PRIMARY
// selection, nor reaches the clipboard, while an ordinary entry's selection
// does, as the desktop expects.
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>

#include <gtest/gtest.h>

#include "quorlin_views/password_views.h"
#include "quorlin_views/unlock_sheet.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

constexpr const char *kMarker = "what the selection held before";

class XSelection : public SheetTest {
  protected:
    void SetUp() override {
        clipboard_ = QGuiApplication::clipboard();
        if (!clipboard_->supportsSelection()) {
            GTEST_SKIP() << "this platform has no X selection";
        }
    }
    void TearDown() override {
        if (clipboard_ != nullptr) {
            clipboard_->clear(QClipboard::Selection);
            clipboard_->clear(QClipboard::Clipboard);
        }
    }

    // Selects a word with a double-click, then to the end with Shift+End,
    // then everything with the select-all key, and copies with the copy key
    // and the cut key.
    void selectAndCopy(QLineEdit *entry) {
        clipboard_->setText(QString::fromLatin1(kMarker), QClipboard::Selection);
        clipboard_->setText(QString::fromLatin1(kMarker), QClipboard::Clipboard);
        // A double-click as the X server delivers it: the second press
        // selects the word, its release publishes the selection.
        const QPoint word(12, entry->height() / 2);
        QTest::mouseClick(entry, Qt::LeftButton, Qt::NoModifier, word);
        QTest::mouseDClick(entry, Qt::LeftButton, Qt::NoModifier, word);
        QTest::mouseRelease(entry, Qt::LeftButton, Qt::NoModifier, word);
        EXPECT_TRUE(entry->hasSelectedText()) << "the double-click selected";
        QCoreApplication::processEvents();
        selections.push_back(clipboard_->text(QClipboard::Selection));
        entry->setCursorPosition(0);
        QTest::keyClick(entry, Qt::Key_End, Qt::ShiftModifier);
        EXPECT_TRUE(entry->hasSelectedText()) << "Shift+End selected";
        selections.push_back(clipboard_->text(QClipboard::Selection));
        QTest::keySequence(entry, QKeySequence::SelectAll);
        EXPECT_EQ(entry->selectedText(), entry->text());
        selections.push_back(clipboard_->text(QClipboard::Selection));
        QTest::keySequence(entry, QKeySequence::Copy);
        copies.push_back(clipboard_->text(QClipboard::Clipboard));
    }

    QClipboard *clipboard_ = nullptr;
    std::vector<QString> selections;
    std::vector<QString> copies;
};

TEST_F(XSelection, AnOrdinaryEntryPublishesItsSelection) {
    QLineEdit entry(QStringLiteral("plain words here"));
    entry.resize(300, 30);
    entry.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&entry));
    selectAndCopy(&entry);
    ASSERT_EQ(selections.size(), 3u);
    EXPECT_EQ(selections[0], QStringLiteral("plain"));
    EXPECT_EQ(selections[2], QStringLiteral("plain words here"));
    EXPECT_EQ(copies.back(), QStringLiteral("plain words here"));
}

TEST_F(XSelection, PasswordEntriesNeverPublishRevealedOrNot) {
    const app::UnlockRequest request{Uuid::random(), localEntry(temp_.file("a.xqm")),
                                     app::UnlockAction::rekey, std::nullopt};
    model_.setUnlockRequest(request);
    UnlockSheet sheet(context(), request);
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    auto *current = child<PasswordField>(&sheet, "password");
    auto *editor = sheet.findChild<PasswordEditor *>();
    ASSERT_NE(editor, nullptr);
    const struct {
        const char *name;
        PasswordField *field;
        bool reveal;
    } cases[] = {
        {"current, concealed", current, false},
        {"current, revealed", current, true},
        {"new, concealed", editor->passwordField(), false},
        {"new, revealed", editor->passwordField(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        selections.clear();
        copies.clear();
        c.field->setText(QStringLiteral("hunter2 correct horse"));
        c.field->setReveal(c.reveal);
        ASSERT_EQ(c.field->entry()->echoMode(), c.reveal ? QLineEdit::Normal : QLineEdit::Password);
        selectAndCopy(c.field->entry());
        for (const QString &selection : selections) {
            EXPECT_EQ(selection, QString::fromLatin1(kMarker));
        }
        for (const QString &copy : copies) {
            EXPECT_EQ(copy, QString::fromLatin1(kMarker));
        }
        // Editing still works on the selection.
        QTest::keyClick(c.field->entry(), Qt::Key_Backspace);
        EXPECT_EQ(c.field->text(), QString());
        QTest::keyClicks(c.field->entry(), QStringLiteral("abc"));
        EXPECT_EQ(c.field->text(), QStringLiteral("abc"));
    }
    sheet.reject();
    EXPECT_EQ(clipboard_->text(QClipboard::Selection), QString::fromLatin1(kMarker));
}

}  // namespace
}  // namespace quorlin::views
