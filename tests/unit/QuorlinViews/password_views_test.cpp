// The password entry, the new-password editor (strength, limit, generator,
// copy) and the desktop clipboard that keeps a copied password only for a
// while.
#include <QtCore/QMimeData>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include "quorlin_views/desktop_clipboard.h"
#include "quorlin_views/password_views.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// Covers the path of a password from typing or generating it to the clipboard. The editor tests
// build a PasswordEditor on the fixture's kit, clipboard and clock; the clock notes each delay and
// runs the waiting work on fireAll(), so no test sits through a real pause. The kit counts the
// strength estimates, and the fixture's clipboard records copies and clears. The last test uses a
// DesktopClipboard on the application's real QClipboard instead.
constexpr Qt::InputMethodHints kSensitive =
    Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase;

class PasswordViews : public SheetTest {
  protected:
    // The limit counts UTF-8 bytes. No value means that no limit is known, which is not the same
    // as a limit of 0.
    std::unique_ptr<PasswordEditor> editor(std::optional<std::int64_t> limit) {
        return std::make_unique<PasswordEditor>(model_.localizer(), kit_, clipboard_, clock_,
                                                limit);
    }
};

TEST_F(PasswordViews, FieldRevealsAndHidesKeepingTheSensitiveHints) {
    PasswordField field(model_.localizer(), "Password", true);
    field.show();
    QLineEdit *entry = field.entry();
    auto *button = child<QToolButton>(&field, "revealButton");
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    // Masking first asks for all three hints and still lets the entry carry others.
    EXPECT_EQ(entry->inputMethodHints() & kSensitive, kSensitive);
    EXPECT_EQ(button->accessibleName(), "Show Password");
    EXPECT_EQ(entry->placeholderText(), "Password");
    EXPECT_TRUE(waitFor([&] { return entry->hasFocus(); }));

    button->click();
    EXPECT_TRUE(field.reveal());
    EXPECT_EQ(entry->echoMode(), QLineEdit::Normal);
    // Qt itself clears these hints when the echo mode becomes Normal, so the field has to set them
    // again after the switch. Otherwise a revealed password could reach the input method's word
    // prediction.
    EXPECT_EQ(entry->inputMethodHints() & kSensitive, kSensitive);
    EXPECT_EQ(button->accessibleName(), "Hide Password");
    // Typing can go on after the switch without another click into the entry.
    EXPECT_TRUE(waitFor([&] { return entry->hasFocus(); }));
    button->click();
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
}

TEST_F(PasswordViews, GeneratorFollowsTheLimit) {
    // The length starts at 24 or the limit, whichever is smaller, but at least 1. The most it can
    // be set to is the limit, up to 128. So 10 gives 10 and 10, 4096 gives 24 and 128, and 0 gives
    // 1 with the controls hidden. The maximum is not checked in rows without controls.
    const struct {
        std::optional<std::int64_t> limit;
        bool controls;
        int length;
        int maximum;
    } cases[] = {
        {std::nullopt, false, 24, 0},
        {10, true, 10, 10},
        {4096, true, 24, 128},
        {0, false, 1, 0},
    };
    for (const auto &c : cases) {
        auto view = editor(c.limit);
        child<QToolButton>(view.get(), "generatorToggle")->click();
        EXPECT_EQ(shown(child<QLabel>(view.get(), "generatorNoLimit")), !c.controls);
        EXPECT_EQ(view->length(), c.length);
        auto *length = child<QSpinBox>(view.get(), "generatorLength");
        // Every row with controls has a limit, which the text below relies on when it reads the
        // optional.
        if (c.controls) {
            EXPECT_EQ(length->minimum(), 1);
            EXPECT_EQ(length->maximum(), c.maximum);
            EXPECT_EQ(child<QLabel>(view.get(), "generatorLimit")->text(),
                      QString("Password limit: %1 UTF-8 bytes.").arg(*c.limit));
        }
    }
    // A limit learnt later moves the length with it.
    auto view = editor(std::nullopt);
    view->setLimit(10);
    EXPECT_EQ(view->length(), 10);
    view->setLimit(std::nullopt);
    // Taking the limit away brings back the 24; the shorter length does not stick.
    EXPECT_EQ(view->length(), 24);
}

TEST_F(PasswordViews, TooLongCountsBytesNotCharacters) {
    auto view = editor(5);
    auto *tooLong = child<QLabel>(view.get(), "tooLong");
    // The limit is 5 and may be reached: five letters fit, six do not. The accented letter takes
    // two bytes, so two of them make 4 and fit, while three make 6 and are too long.
    const struct {
        QString password;
        bool tooLong;
    } cases[] = {
        {"abcde", false},
        {"abcdef", true},
        {QString::fromUtf8("\xc3\xa9\xc3\xa9"), false},
        {QString::fromUtf8("\xc3\xa9\xc3\xa9\xc3\xa9"), true},
    };
    for (const auto &c : cases) {
        view->passwordField()->setText(c.password);
        EXPECT_EQ(shown(tooLong), c.tooLong) << c.password.toStdString();
    }
    auto unlimited = editor(std::nullopt);
    unlimited->passwordField()->setText(QString(5000, 'a'));
    EXPECT_FALSE(shown(child<QLabel>(unlimited.get(), "tooLong")));
}

TEST_F(PasswordViews, StrengthIsEstimatedOnceAfterAPauseInTyping) {
    auto view = editor(4096);
    auto *line = child<QLabel>(view.get(), "strength");
    EXPECT_FALSE(shown(line));
    // Two edits with no pause between them start two timers, and the first one is out of date when
    // it fires.
    view->passwordField()->setText("a");
    view->passwordField()->setText("ab");
    EXPECT_TRUE(shown(line));
    // The line already shows while no estimate exists yet, so it needs a text of its own for that
    // time.
    EXPECT_EQ(line->text(), "Password strength unavailable");
    EXPECT_EQ(clock_.delays.size(), 2u);
    EXPECT_EQ(clock_.delays.back(), std::chrono::milliseconds(250));
    // Runs both waiting timers. The one from the first edit must see that the text has changed
    // since and ask for nothing.
    clock_.fireAll();
    ASSERT_TRUE(waitFor([&] { return view->strength().has_value(); }));
    // Only the pause after the last edit asked the estimator.
    EXPECT_EQ(kit_.estimates.load(), 1);
    EXPECT_TRUE(line->text().startsWith("Password strength: "));
    EXPECT_EQ(line->text(), QString("Password strength: ") +
                                QString::fromUtf8(view->strength()->label()->data()));

    // Emptying the entry also drops the estimate, so that it cannot be taken for that of the next
    // password.
    view->passwordField()->setText("");
    EXPECT_FALSE(shown(line));
    EXPECT_FALSE(view->strength().has_value());
}

TEST_F(PasswordViews, GenerateFillsBothEntriesConcealedAndCopyGoesToTheClipboard) {
    auto view = editor(10);
    auto *copy = child<QPushButton>(view.get(), "copyButton");
    EXPECT_FALSE(copy->isEnabled());
    // Revealed beforehand, so that the check below shows that generating hides the entry again.
    view->passwordField()->setReveal(true);
    // With symbols off, only letters and digits may appear, which the loop below checks for each
    // character.
    child<QCheckBox>(view.get(), "generatorSymbols")->setChecked(false);
    child<QPushButton>(view.get(), "generateButton")->click();
    const QString generated = view->password();
    EXPECT_EQ(generated.size(), 10);
    EXPECT_EQ(view->confirmation(), generated);
    EXPECT_FALSE(view->passwordField()->reveal());
    for (const QChar c : generated) {
        EXPECT_TRUE(c.isLetterOrNumber()) << generated.toStdString();
    }

    ASSERT_TRUE(copy->isEnabled());
    // Emptied so that the delay read below can only come from the copy, not from a strength
    // estimate.
    clock_.delays.clear();
    copy->click();
    ASSERT_EQ(clipboard_.copies.size(), 1u);
    EXPECT_EQ(clipboard_.copies.front(), generated);
    // The copied password is to be cleared after one minute.
    EXPECT_EQ(clock_.delays.back(), std::chrono::milliseconds(60000));
    // The clear outlives the editor.
    view.reset();
    clock_.fireAll();
    // The clear carries the token of the copy it belongs to, here 1 for the first. It runs with
    // the editor already destroyed, so the waiting work must not refer to the editor.
    EXPECT_EQ(clipboard_.cleared, std::vector<std::uint64_t>{1});
}

TEST_F(PasswordViews, DesktopClipboardMarksTheSecretAndClearsOnlyItsOwnCopy) {
    QClipboard *system = QGuiApplication::clipboard();
    {
        // Lives in an inner block, so that its destructor has run before the last check of the
        // test.
        DesktopClipboard clipboard;
        const std::uint64_t first = clipboard.copySecret("s3cret");
        const QMimeData *data = system->mimeData();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->text(), "s3cret");
        // This format asks desktop clipboard managers to keep the text out of their history.
        EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        clipboard.clearIfUnchanged(first);
        EXPECT_EQ(system->text(), "");

        // Something copied since is left alone, even after a later copy's
        // token has gone stale.
        const std::uint64_t second = clipboard.copySecret("again");
        // Set past the DesktopClipboard, as another program would do. The token is still that of
        // its latest copy, so the clipboard has to notice the change itself.
        system->setText("newer");
        clipboard.clearIfUnchanged(second);
        EXPECT_EQ(system->text(), "newer");

        // An old token never clears a newer password.
        const std::uint64_t third = clipboard.copySecret("third");
        // The password now held belongs to the third copy, so the second token must leave it
        // alone.
        clipboard.clearIfUnchanged(second);
        EXPECT_EQ(system->text(), "third");
        (void)third;
        // The application about to quit clears a copy still held.
        ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                              Qt::DirectConnection));
        // The signal was called directly, so the clear is complete when the call returns and needs
        // no event loop.
        EXPECT_EQ(system->text(), "");
        // Copied after the quit signal has gone by, so only the destructor is left to clear it.
        clipboard.copySecret("at exit");
    }
    // The app's clipboard goes away as the app quits: a copy it still holds
    // goes with it.
    EXPECT_EQ(system->text(), "");
}

}  // namespace
}  // namespace quorlin::views
