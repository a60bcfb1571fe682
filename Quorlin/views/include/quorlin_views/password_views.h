// The entries through which the sheets take passwords: one password with a
// reveal button, and the editor of a new password with its confirmation, a
// strength estimate, a limit warning, a generator and a copy to the
// clipboard that is cleared again after a minute.
#pragma once

#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>

#include "quorlin/password_tools.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

namespace quorlin::views {

class SheetKit;

// One password entry, concealed unless revealed, and the button that reveals
// or hides it; the entry keeps the keyboard focus across the swap.
class PasswordField final : public QWidget {
    Q_OBJECT

  public:
    PasswordField(const app::Localizer &localizer, const QString &title, bool initiallyFocused,
                  QWidget *parent = nullptr);

    QLineEdit *entry() const { return entry_; }
    QString text() const;
    void setText(const QString &text);
    bool reveal() const { return reveal_; }
    void setReveal(bool reveal);

  signals:
    void textChanged();
    void revealChanged(bool reveal);

  protected:
    void showEvent(QShowEvent *event) override;

  private:
    const app::Localizer &localizer_;
    QLineEdit *entry_;
    QToolButton *button_;
    bool reveal_ = false;
    bool initiallyFocused_;
    bool shown_ = false;
};

// The new password, its confirmation and the tools around them. The sheet
// owns the two texts (it reads them from the editor and decides whether they
// match and fit); the editor only warns when the password is over `limit`.
class PasswordEditor final : public QWidget {
    Q_OBJECT

  public:
    // `kit`, `clipboard` and `clock` must outlive the editor; the clipboard
    // and the clock also the minute after a copy.
    PasswordEditor(const app::Localizer &localizer, SheetKit &kit, app::Clipboard &clipboard,
                   app::Clock &clock, std::optional<std::int64_t> limit, QWidget *parent = nullptr);

    PasswordField *passwordField() const { return password_; }
    QLineEdit *confirmationEntry() const { return confirmation_; }
    QString password() const;
    QString confirmation() const;
    // Empties both entries.
    void clear();

    std::optional<std::int64_t> limit() const { return limit_; }
    // The generator's length follows the new limit.
    void setLimit(std::optional<std::int64_t> limit);
    int length() const;
    const std::optional<PasswordStrength> &strength() const { return strength_; }

  signals:
    // The password or the confirmation changed.
    void changed();

  private:
    // The generator's range and length follow the limit.
    void applyLimit();
    void passwordEdited();
    void estimateAfterPause(std::uint64_t generation);
    void generate();
    void copy();
    void showState();

    const app::Localizer &localizer_;
    SheetKit &kit_;
    app::Clipboard &clipboard_;
    app::Clock &clock_;
    std::optional<std::int64_t> limit_;
    std::optional<PasswordStrength> strength_;
    std::optional<QString> error_;
    // Counts the password's edits: a pause that an edit has ended estimates
    // nothing.
    std::uint64_t generation_ = 0;

    PasswordField *password_;
    QPushButton *copy_;
    QLineEdit *confirmation_;
    QLabel *strengthLine_;
    QLabel *hint_;
    QToolButton *generatorToggle_;
    QWidget *generator_;
    QLabel *noLimit_;
    QWidget *generatorControls_;
    QLabel *limitText_;
    QLabel *lengthText_;
    QSpinBox *length_;
    QCheckBox *symbols_;
    QPushButton *generate_;
    QLabel *errorLabel_;
    QLabel *tooLong_;
};

}  // namespace quorlin::views
