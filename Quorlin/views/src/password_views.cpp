/*
 * Provides two password widgets: a single entry whose text can be shown or hidden, and an editor
 * for a new password with confirmation, strength estimate, generator and copy button. In the
 * editor, an edit of the new password drops the old estimate and raises a generation counter;
 * after a pause the estimate runs in the background, and its result is kept only if the counter
 * has not moved since. The byte limit steers both the generator controls and the too-long warning.
 * Changes to these inputs end in showState(), which redraws the dependent widgets from the stored
 * fields.
 */
#include "quorlin_views/password_views.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>

#include "background.h"
#include "quorlin/engine_failure.h"
#include "quorlin_views/sheet_kit.h"
#include "quorlin_views/sheet_rules.h"
#include "view_style.h"

namespace quorlin::views {

namespace {

// The pause in typing after which the strength is estimated.
constexpr std::chrono::milliseconds kEstimatePause{250};
// How long a copied password stays on the clipboard.
constexpr std::chrono::seconds kClipboardLifetime{60};

}  // namespace

PasswordField::PasswordField(const app::Localizer &localizer, const QString &title,
                             bool initiallyFocused, QWidget *parent)
    : QWidget(parent), localizer_(localizer), initiallyFocused_(initiallyFocused) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    entry_ = makeSecretEntry(title, this);
    entry_->setObjectName("passwordEntry");
    button_ = new QToolButton(this);
    button_->setObjectName("revealButton");
    layout->addWidget(entry_, 1);
    layout->addWidget(button_);
    setReveal(false);
    connect(entry_, &QLineEdit::textChanged, this, &PasswordField::textChanged);
    connect(button_, &QToolButton::clicked, this, [this] { setReveal(!reveal_); });
}

QString PasswordField::text() const {
    return entry_->text();
}

void PasswordField::setText(const QString &text) {
    setSecretText(entry_, text);
}

// Brings echo mode, hints, icon, label and tooltip in line with the requested state. This part
// runs even when the state stays the same, because the constructor relies on it for the first
// setup; only forgetting the shown text, moving the focus and emitting the signal depend on a real
// change.
void PasswordField::setReveal(bool reveal) {
    const bool changed = reveal != reveal_;
    reveal_ = reveal;
    if (changed && !reveal) {
        // The plain text shown until now is given up unwiped otherwise.
        forgetShownText(entry_);
    }
    entry_->setEchoMode(reveal ? QLineEdit::Normal : QLineEdit::Password);
    // The hints stay whatever the echo mode: a revealed password is still one.
    markSensitive(entry_);
    button_->setIcon(reveal ? themedIcon("view-hidden", QStyle::SP_DialogCloseButton)
                            : themedIcon("view-visible", QStyle::SP_FileDialogContentsView));
    const QString label = localizer_.text(reveal ? "Hide Password" : "Show Password");
    button_->setAccessibleName(label);
    button_->setToolTip(label);
    if (changed) {
        // A click on the button can take the focus, so it is handed back to the entry once the
        // event loop runs again. With the entry as context, the call is dropped if the entry is
        // destroyed first.
        QTimer::singleShot(0, entry_, [entry = entry_] { entry->setFocus(Qt::OtherFocusReason); });
        emit revealChanged(reveal);
    }
}

void PasswordField::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Initial focus is given on the first show only; when the widget is hidden and shown again,
    // the focus is left alone.
    if (initiallyFocused_ && !shown_) {
        QTimer::singleShot(0, entry_, [entry = entry_] { entry->setFocus(Qt::OtherFocusReason); });
    }
    shown_ = true;
}

// The kit, clipboard and clock are kept by reference, so they must outlive the editor. The limit
// counts UTF-8 bytes; without one, the generator section asks for the current password to be
// checked instead of offering its controls.
PasswordEditor::PasswordEditor(const app::Localizer &localizer, SheetKit &kit,
                               app::Clipboard &clipboard, app::Clock &clock,
                               std::optional<std::int64_t> limit, QWidget *parent)
    : QWidget(parent),
      localizer_(localizer),
      kit_(kit),
      clipboard_(clipboard),
      clock_(clock),
      limit_(limit) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    layout->addWidget(makeHeading(localizer.text("New Password"), this));
    auto *row = new QHBoxLayout;
    password_ = new PasswordField(localizer, localizer.text("New Password"), false, this);
    password_->setObjectName("newPassword");
    copy_ = new QPushButton(localizer.text("Copy"), this);
    copy_->setObjectName("copyButton");
    copy_->setToolTip(localizer.text("Copy the new password to the clipboard"));
    row->addWidget(password_, 1);
    row->addWidget(copy_);
    layout->addLayout(row);

    layout->addWidget(makeHeading(localizer.text("Confirm New Password"), this));
    confirmation_ = makeSecretEntry(localizer.text("Confirm New Password"), this);
    confirmation_->setObjectName("confirmation");
    layout->addWidget(confirmation_);

    strengthLine_ = makeText(QString(), Tone::primary, true, this);
    strengthLine_->setObjectName("strength");
    QFont medium = strengthLine_->font();
    medium.setWeight(QFont::Medium);
    strengthLine_->setFont(medium);
    hint_ = makeText(QString(), Tone::secondary, true, this);
    hint_->setObjectName("strengthHint");
    layout->addWidget(strengthLine_);
    layout->addWidget(hint_);

    generatorToggle_ = new QToolButton(this);
    generatorToggle_->setObjectName("generatorToggle");
    generatorToggle_->setText(localizer.text("Generate Password"));
    generatorToggle_->setCheckable(true);
    generatorToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    generatorToggle_->setArrowType(Qt::RightArrow);
    generatorToggle_->setAutoRaise(true);
    layout->addWidget(generatorToggle_);
    generator_ = new QWidget(this);
    generator_->setObjectName("generator");
    auto *generatorLayout = new QVBoxLayout(generator_);
    noLimit_ = makeText(localizer.text("Check the current password before generating a new one."),
                        Tone::primary, true, generator_);
    noLimit_->setObjectName("generatorNoLimit");
    generatorLayout->addWidget(noLimit_);
    generatorControls_ = new QWidget(generator_);
    auto *controls = new QVBoxLayout(generatorControls_);
    controls->setContentsMargins(0, 0, 0, 0);
    limitText_ = makeText(QString(), Tone::primary, true, generatorControls_);
    limitText_->setObjectName("generatorLimit");
    controls->addWidget(limitText_);
    auto *lengthRow = new QHBoxLayout;
    lengthText_ = new QLabel(generatorControls_);
    length_ = new QSpinBox(generatorControls_);
    length_->setObjectName("generatorLength");
    length_->setAccessibleName(localizer.text("Length"));
    takeWheelOnlyWithFocus(length_);
    lengthRow->addWidget(lengthText_, 1);
    lengthRow->addWidget(length_);
    controls->addLayout(lengthRow);
    symbols_ = new QCheckBox(localizer.text("Include symbols"), generatorControls_);
    symbols_->setObjectName("generatorSymbols");
    symbols_->setChecked(true);
    controls->addWidget(symbols_);
    generate_ = new QPushButton(localizer.text("Generate"), generatorControls_);
    generate_->setObjectName("generateButton");
    controls->addWidget(generate_);
    generatorLayout->addWidget(generatorControls_);
    errorLabel_ = makeText(QString(), Tone::warning, true, generator_);
    errorLabel_->setObjectName("generatorError");
    generatorLayout->addWidget(errorLabel_);
    generator_->setVisible(false);
    layout->addWidget(generator_);

    tooLong_ = makeText(localizer.text("The new password is too long."), Tone::warning, true, this);
    tooLong_->setObjectName("tooLong");
    layout->addWidget(tooLong_);

    connect(generatorToggle_, &QToolButton::toggled, this, [this](bool open) {
        generatorToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        generator_->setVisible(open);
    });
    connect(password_, &PasswordField::textChanged, this, &PasswordEditor::passwordEdited);
    connect(confirmation_, &QLineEdit::textChanged, this, &PasswordEditor::changed);
    connect(length_, &QSpinBox::valueChanged, this, [this] { showState(); });
    connect(generate_, &QPushButton::clicked, this, &PasswordEditor::generate);
    connect(copy_, &QPushButton::clicked, this, &PasswordEditor::copy);

    // Must come last: it sets the spin box range and calls showState(), which touches widgets
    // created throughout this constructor.
    applyLimit();
}

QString PasswordEditor::password() const {
    return password_->text();
}

QString PasswordEditor::confirmation() const {
    return confirmation_->text();
}

void PasswordEditor::clear() {
    wipeSecretEntry(password_->entry());
    wipeSecretEntry(confirmation_);
}

int PasswordEditor::length() const {
    return length_->value();
}

// An unchanged limit returns early because applyLimit() resets the length, which would discard the
// value the user had picked.
void PasswordEditor::setLimit(std::optional<std::int64_t> limit) {
    if (limit == limit_) {
        return;
    }
    limit_ = limit;
    applyLimit();
}

void PasswordEditor::applyLimit() {
    // A limit of 16 gives the range 1 to 16, and a limit of 500 gives 1 to 128. With no limit, or
    // one below 1, the generator's own maximum is used while the controls are hidden.
    length_->setRange(1, limit_ && *limit_ >= 1 ? generatorMaximum(*limit_)
                                                : static_cast<int>(PasswordGenerator::kMaxLength));
    // The suggested length is at most 24, so a limit of 500 starts at 24 and a limit of 16 at 16.
    // The range has to be set first, since a spin box clamps a value to the range it has at that
    // moment.
    length_->setValue(generatorLength(limit_));
    showState();
}

void PasswordEditor::passwordEdited() {
    strength_.reset();
    // If the counter stands at 4, two quick keystrokes make it 5 and then 6; the timer holding 5
    // finds 6 and gives up, and only the one holding 6 estimates. It also rises when the text
    // becomes empty, which cancels an estimate still pending.
    const std::uint64_t generation = ++generation_;
    if (!password_->text().isEmpty()) {
        clock_.after(kEstimatePause, this, [this, generation] { estimateAfterPause(generation); });
    }
    showState();
    emit changed();
}

void PasswordEditor::estimateAfterPause(std::uint64_t generation) {
    if (generation != generation_) {
        return;
    }
    // Sharing the secret lets copies of the task refer to the same bytes, which live until the
    // last copy is gone. The task captures the kit and not the editor's widgets, so the kit must
    // stay alive until the estimate has finished.
    auto secret = std::make_shared<SecretBytes>(secretText(password_->entry()));
    SheetKit *kit = &kit_;
    runInBackground<std::optional<PasswordStrength>>(
        this, [kit, secret] { return kit->estimate(secret->view()); },
        [this, generation](Outcome<std::optional<PasswordStrength>> outcome) {
            // An estimate for a text edited since is dropped.
            if (generation != generation_ || !outcome.value) {
                return;
            }
            // The result is itself optional: an estimate may finish without a strength, in which
            // case the line goes on reading as unavailable.
            strength_ = *outcome.value;
            showState();
        });
}

// Fills both entries with the same generated password. When the kit throws an EngineFailure, the
// entries keep their text and the message is stored for the error label; the next success removes
// it.
void PasswordEditor::generate() {
    try {
        SecretBytes generated =
            kit_.generatePassword(length_->value(), limit_.value_or(0), symbols_->isChecked());
        QString text = QString::fromUtf8(reinterpret_cast<const char *>(generated.data()),
                                         static_cast<qsizetype>(generated.size()));
        // Hidden before the new text goes in, so that a generated password does not appear in
        // plain because the previous one was revealed.
        password_->setReveal(false);
        password_->setText(text);
        setSecretText(confirmation_, text);
        zeroOwnText(text);
        error_.reset();
    } catch (const EngineFailure &failure) {
        error_ = QString::fromStdString(failure.message());
    }
    showState();
}

void PasswordEditor::copy() {
    if (password_->text().isEmpty()) {
        return;
    }
    const std::uint64_t token = clipboard_.copySecret(password_->text());
    // The clear may run after the editor is gone, so the callback captures the clipboard itself
    // and not this.
    app::Clipboard *clipboard = &clipboard_;
    // The clear outlives the editor: the application is its context.
    clock_.after(std::chrono::duration_cast<std::chrono::milliseconds>(kClipboardLifetime),
                 QCoreApplication::instance(),
                 [clipboard, token] { clipboard->clearIfUnchanged(token); });
}

void PasswordEditor::showState() {
    const QString password = password_->text();
    copy_->setEnabled(!password.isEmpty());
    strengthLine_->setVisible(!password.isEmpty());
    if (strength_ && strength_->label()) {
        strengthLine_->setText(
            localizer_.text("Password strength") + QStringLiteral(": ") +
            localizer_.text(QString::fromUtf8(strength_->label()->data(),
                                              static_cast<qsizetype>(strength_->label()->size()))));
        hint_->setText(localizer_.text(QString::fromStdString(strength_->hint)));
        hint_->setVisible(!password.isEmpty());
    } else {
        strengthLine_->setText(localizer_.text("Password strength unavailable"));
        hint_->setVisible(false);
    }
    // A limit below 1 leaves no room for a generated password, so the generator treats it as
    // missing, whereas the too-long check below still applies it.
    const bool hasLimit = limit_ && *limit_ >= 1;
    noLimit_->setVisible(!hasLimit);
    generatorControls_->setVisible(hasLimit);
    if (hasLimit) {
        limitText_->setText(localizer_.text("Password limit: %1 UTF-8 bytes.")
                                .arg(static_cast<qlonglong>(*limit_)));
        lengthText_->setText(localizer_.text("Length: %1 characters").arg(length_->value()));
    }
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_ ? localizer_.diagnostic(*error_) : QString());
    // Bytes are compared, not characters: "pässword" has 8 characters but takes 9 UTF-8 bytes, so
    // it is too long for a limit of 8.
    tooLong_->setVisible(limit_ && utf8Length(password) > *limit_);
}

}  // namespace quorlin::views
