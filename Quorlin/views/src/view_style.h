// What the sheets share in look and in the handling of typed secrets: caption
// and warning texts, the sheet frame and its scrolling form, themed icons
// with fallbacks, and the sensitive-input settings of password entries.
#pragma once

#include <QtCore/QString>
#include <QtGui/QIcon>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <exception>
#include <string>

#include "quorlin/secret_bytes.h"

namespace quorlin::views {

// How a text is shown. The tone is also kept as the label's "tone" property.
enum class Tone { primary, secondary, warning };

// A word-wrapped label in `tone`; captions use the small font.
QLabel *makeText(const QString &text, Tone tone = Tone::primary, bool caption = false,
                 QWidget *parent = nullptr);
void setTone(QLabel *label, Tone tone);
// A label of medium weight.
QLabel *makeHeading(const QString &text, QWidget *parent = nullptr);
// The sheet's title row: an icon and the title in a large semibold font.
QWidget *makeTitle(const QIcon &icon, const QString &text, QWidget *parent = nullptr);

// The freedesktop icon `name`, or the style's `fallback` when the theme has
// none.
QIcon themedIcon(const char *name, QStyle::StandardPixmap fallback);

// A password entry: concealed, marked sensitive for input methods (no
// prediction, no automatic capitals), with `title` as placeholder and
// accessible name. Revealed or not, nothing of it reaches the X selection or
// the clipboard through the entry itself.
QLineEdit *makeSecretEntry(const QString &title, QWidget *parent = nullptr);
void markSensitive(QLineEdit *entry);

// Empties a password entry after overwriting, in place, the text it holds
// and the text it shows: the line edit itself frees both unwiped, and the
// freed memory keeps them until it is reused.
void wipeSecretEntry(QLineEdit *entry);
// Puts `text` into a password entry as typing would, into the entry's own
// buffer (the earlier text wiped): the entry never shares the caller's copy,
// which the caller wipes, nor gives up a buffer later when it grows or its
// echo mode changes.
void setSecretText(QLineEdit *entry, const QString &text);
// Overwrites a text that is the caller's alone, then empties it.
void zeroOwnText(QString &text);

// Overwrites the text an entry shows, in place, before it shows another
// (its echo mode changes); the text itself stays.
void forgetShownText(QLineEdit *entry);

// The UTF-8 bytes of an entry's text in secret memory; the temporary copy
// made on the way is overwritten.
SecretBytes secretText(const QLineEdit *entry);
SecretBytes secretText(const QString &text);

// The description of a failure that a sheet shows: an EngineFailure's
// message, or what any other exception says.
QString failureText(const std::exception_ptr &error);

// Makes a combo box or spin box inside a scrolling form take the mouse wheel
// only while it has the keyboard focus: the wheel no longer gives it the
// focus, and over it unfocused the wheel goes on to the form, which scrolls.
// A notch of the wheel never changes a setting the user did not pick.
void takeWheelOnlyWithFocus(QWidget *control);

// A sheet's outer column: margins of 26 and the given spacing; the sheet is
// 540 wide.
QVBoxLayout *makeSheetLayout(QWidget *sheet, int spacing);

// The scrolling form of a sheet: as tall as the form needs, up to the area's
// maximum height and to what the screen leaves, and the sheet grows or
// shrinks with it when the form's height changes (a section opened or
// closed, a note shown). A plain scroll area keeps the size the sheet first
// had, of at most 24 lines, so that an opened section showed in a sliver.
// The form is assumed to span the sheet's width, within its margins.
class SheetForm final : public QScrollArea {
  public:
    // The form is the area's widget (setWidget), resized to its width.
    explicit SheetForm(QWidget *parent = nullptr);

    QSize sizeHint() const override;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

  private:
    // The height the form needs at the width it has (or will have).
    int formHeight() const;
    // Sizes the sheet so that the area shows the form as sizeHint() says,
    // within the screen, when the form's height changed since the last fit.
    void fitSheet(bool always);

    int fitted_ = -1;
    bool fitQueued_ = false;
};

}  // namespace quorlin::views
