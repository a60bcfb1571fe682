#include "view_style.h"

#include <QtCore/QByteArray>
#include <QtCore/QEvent>
#include <QtGui/QAction>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QFont>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPalette>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>

#include <algorithm>

#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"

namespace quorlin::views {

namespace {

// Room for the text of a password entry, in characters: more than any
// password the sheets take is typed (the generator's longest is 128).
constexpr qsizetype kEntryRoom = 256;

QColor toneColor(Tone tone, const QPalette &palette) {
    switch (tone) {
        case Tone::warning:
            return QColor(0xC8, 0x64, 0x00);
        case Tone::secondary:
            return palette.color(QPalette::PlaceholderText);
        case Tone::primary:
            break;
    }
    return palette.color(QPalette::WindowText);
}

const char *toneName(Tone tone) {
    switch (tone) {
        case Tone::warning:
            return "warning";
        case Tone::secondary:
            return "secondary";
        case Tone::primary:
            break;
    }
    return "primary";
}

// Passes the wheel over an unfocused control on to its parents.
class WheelOnlyWithFocus final : public QObject {
  public:
    explicit WheelOnlyWithFocus(QWidget *control) : QObject(control), control_(control) {}

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == control_ && event->type() == QEvent::Wheel && !control_->hasFocus()) {
            event->ignore();
            return true;
        }
        return false;
    }

  private:
    QWidget *control_;
};

// Keeps a password entry's text out of the X selection (PRIMARY) and out of
// the clipboard while it is shown in plain text: Qt's line edit publishes
// its selection there on every mouse release and every key it handles, and
// copies on the copy, cut and delete-line keys and the context menu's Copy
// and Cut. A concealed entry never does; a revealed one here does neither.
// Selecting, editing and undoing work as before, through the line edit's own
// functions, which publish nothing.
class SecretEntryGuard final : public QObject {
  public:
    explicit SecretEntryGuard(QLineEdit *entry) : QObject(entry), entry_(entry) {}

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != entry_ || entry_->echoMode() != QLineEdit::Normal) {
            return false;
        }
        switch (event->type()) {
            case QEvent::MouseButtonRelease:
                // The left button's release only publishes the selection.
                return static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
            case QEvent::KeyPress:
                return keyPressed(static_cast<QKeyEvent *>(event));
            case QEvent::ContextMenu:
                showMenu(static_cast<QContextMenuEvent *>(event));
                return true;
            default:
                return false;
        }
    }

  private:
    // True when the key was handled here.
    bool keyPressed(QKeyEvent *key) {
        const bool leftToRight = entry_->layoutDirection() == Qt::LeftToRight;
        const bool editable = !entry_->isReadOnly();
        if (key->matches(QKeySequence::Copy)) {
            // Nothing is copied from a password entry.
        } else if (key->matches(QKeySequence::Cut)) {
            if (editable && entry_->hasSelectedText()) {
                entry_->del();
            }
        } else if (key->matches(QKeySequence::DeleteEndOfLine)) {
            if (editable) {
                entry_->end(true);
                entry_->del();
            }
        } else if (key->matches(QKeySequence::DeleteCompleteLine)) {
            if (editable) {
                entry_->selectAll();
                entry_->del();
            }
        } else if (key->matches(QKeySequence::SelectAll)) {
            entry_->selectAll();
        } else if (key->matches(QKeySequence::SelectNextChar)) {
            entry_->cursorForward(true, leftToRight ? 1 : -1);
        } else if (key->matches(QKeySequence::SelectPreviousChar)) {
            entry_->cursorForward(true, leftToRight ? -1 : 1);
        } else if (key->matches(QKeySequence::SelectNextWord)) {
            if (leftToRight) {
                entry_->cursorWordForward(true);
            } else {
                entry_->cursorWordBackward(true);
            }
        } else if (key->matches(QKeySequence::SelectPreviousWord)) {
            if (leftToRight) {
                entry_->cursorWordBackward(true);
            } else {
                entry_->cursorWordForward(true);
            }
        } else if (key->matches(QKeySequence::SelectStartOfLine) ||
                   key->matches(QKeySequence::SelectStartOfBlock)) {
            entry_->home(true);
        } else if (key->matches(QKeySequence::SelectEndOfLine) ||
                   key->matches(QKeySequence::SelectEndOfBlock)) {
            entry_->end(true);
        } else if (key->matches(QKeySequence::Undo)) {
            // Undoing a deletion selects the text it brings back.
            if (editable) {
                entry_->undo();
            }
        } else if (key->matches(QKeySequence::Redo)) {
            if (editable) {
                entry_->redo();
            }
        } else if (!entry_->hasSelectedText()) {
            // Any other key has no selection to publish.
            return false;
        } else if (((key->modifiers() & Qt::ControlModifier) &&
                    (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) ||
                   key->key() == Qt::Key_Direction_L || key->key() == Qt::Key_Direction_R) {
            // The keys that would leave the selection as it is, and publish
            // it: nothing for a password.
        } else {
            // Every other key ends the selection before it publishes.
            return false;
        }
        key->accept();
        return true;
    }

    void showMenu(QContextMenuEvent *event) {
        QMenu *menu = entry_->createStandardContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        for (QAction *action : menu->actions()) {
            const QString name = action->objectName();
            if (name == QLatin1String("edit-copy") || name == QLatin1String("edit-cut")) {
                action->setEnabled(false);
            }
        }
        menu->popup(event->globalPos());
    }

    QLineEdit *entry_;
};

}  // namespace

void takeWheelOnlyWithFocus(QWidget *control) {
    control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(new WheelOnlyWithFocus(control));
}

void setTone(QLabel *label, Tone tone) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, toneColor(tone, QApplication::palette()));
    label->setPalette(palette);
    label->setProperty("tone", QString::fromLatin1(toneName(tone)));
}

QLabel *makeText(const QString &text, Tone tone, bool caption, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
    setTone(label, tone);
    return label;
}

QLabel *makeHeading(const QString &text, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QWidget *makeTitle(const QIcon &icon, const QString &text, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *image = new QLabel(row);
    image->setPixmap(icon.pixmap(28, 28));
    auto *title = new QLabel(text, row);
    title->setObjectName("title");
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    layout->addWidget(image);
    layout->addWidget(title, 1);
    return row;
}

QIcon themedIcon(const char *name, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(name),
                            QApplication::style()->standardIcon(fallback));
}

void markSensitive(QLineEdit *entry) {
    entry->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
}

QLineEdit *makeSecretEntry(const QString &title, QWidget *parent) {
    auto *entry = new QLineEdit(parent);
    entry->installEventFilter(new SecretEntryGuard(entry));
    entry->setEchoMode(QLineEdit::Password);
    // The line edit moves its text to a new buffer, giving up the old one
    // unwiped, as the text grows and whenever the entry turns concealed (it
    // then reserves 30 characters); with room for any password up front it
    // keeps one buffer, which wipeSecretEntry() overwrites.
    entry->setText(QString(kEntryRoom, QLatin1Char(' ')));
    entry->clear();
    markSensitive(entry);
    entry->setPlaceholderText(title);
    entry->setAccessibleName(title);
    return entry;
}

namespace {

// Zeroes the characters of `text` where they are, in the buffer it shares
// with the widget that gave it, and the room after them, where characters
// deleted from the end stay.
void zeroShared(const QString &text) {
    QString::DataPointer &data = const_cast<QString &>(text).data_ptr();
    // A text of the program's own (a literal) is no secret, and read-only.
    if (!text.isEmpty() && data.isMutable()) {
        const auto room = static_cast<std::size_t>(text.size() + data.freeSpaceAtEnd());
        secureZero(const_cast<QChar *>(text.constData()), room * sizeof(QChar));
    }
}

}  // namespace

void setSecretText(QLineEdit *entry, const QString &text) {
    wipeSecretEntry(entry);
    entry->insert(text);
}

void zeroOwnText(QString &text) {
    if (!text.isEmpty()) {
        QChar *chars = text.data();
        secureZero(chars, static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text = QString();
}

void forgetShownText(QLineEdit *entry) {
    // A revealed entry shows a copy of its text of its own; a concealed one
    // shows the echo characters only.
    const QString shown = entry->displayText();
    if (entry->echoMode() == QLineEdit::Normal && shown.constData() != entry->text().constData()) {
        zeroShared(shown);
    }
}

void wipeSecretEntry(QLineEdit *entry) {
    zeroShared(entry->displayText());
    zeroShared(entry->text());
    entry->clear();
}

SecretBytes secretText(const QString &text) {
    QByteArray utf8 = text.toUtf8();
    SecretBytes bytes =
        SecretBytes::copyOf(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return bytes;
}

SecretBytes secretText(const QLineEdit *entry) {
    return secretText(entry->text());
}

QString failureText(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        return QString::fromStdString(failure.message());
    } catch (const std::exception &failure) {
        return QString::fromLocal8Bit(failure.what());
    } catch (...) {
    }
    return QStringLiteral("The operation failed.");
}

QVBoxLayout *makeSheetLayout(QWidget *sheet, int spacing) {
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(26, 26, 26, 26);
    layout->setSpacing(spacing);
    sheet->setFixedWidth(540);
    return layout;
}

SheetForm::SheetForm(QWidget *parent) : QScrollArea(parent) {
    setWidgetResizable(true);
}

int SheetForm::formHeight() const {
    const QWidget *form = widget();
    if (form == nullptr) {
        return 0;
    }
    const auto needs = [form](int width) {
        return form->hasHeightForWidth() ? form->heightForWidth(width) : form->sizeHint().height();
    };
    // Laid out, the area has its width; before, the sheet's fixed width
    // within its margins is what it will get.
    const QWidget *sheet = window();
    const QMargins margins =
        sheet->layout() != nullptr ? sheet->layout()->contentsMargins() : QMargins();
    const int frame = 2 * frameWidth();
    const int inner =
        (isVisible() ? width() : sheet->width() - margins.left() - margins.right()) - frame;
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    if (verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOn) {
        return needs(inner - bar);
    }
    const int height = needs(inner);
    return height + frame <= maximumHeight() ? height : needs(inner - bar);
}

QSize SheetForm::sizeHint() const {
    QSize hint = QScrollArea::sizeHint();
    if (widget() != nullptr) {
        hint.setHeight(std::min(formHeight() + 2 * frameWidth(), maximumHeight()));
    }
    return hint;
}

bool SheetForm::eventFilter(QObject *watched, QEvent *event) {
    // The form asks for a new layout when a row is shown or hidden; its
    // height is known once that layout is done.
    if (watched == widget() && event->type() == QEvent::LayoutRequest && !fitQueued_) {
        fitQueued_ = true;
        QMetaObject::invokeMethod(
            this, [this] { fitSheet(false); }, Qt::QueuedConnection);
    }
    return QScrollArea::eventFilter(watched, event);
}

void SheetForm::showEvent(QShowEvent *event) {
    QScrollArea::showEvent(event);
    // Before the desktop maps the sheet: it opens at the fitting height.
    fitSheet(true);
}

void SheetForm::fitSheet(bool always) {
    fitQueued_ = false;
    if (widget() == nullptr || !isVisible()) {
        return;
    }
    const int needed = formHeight();
    if (!always && needed == fitted_) {
        return;
    }
    fitted_ = needed;
    updateGeometry();
    const int wanted =
        std::max(std::min(needed + 2 * frameWidth(), maximumHeight()), minimumHeight());
    if (wanted == height()) {
        return;
    }
    // The sheet's other rows keep their heights: it grows or shrinks by
    // what the area does, no further than the screen's free area.
    QWidget *sheet = window();
    const QScreen *screen = sheet->screen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const int chrome = sheet->frameGeometry().height() - sheet->height();
    const int tallest = std::max(sheet->minimumHeight(), area.height() - chrome);
    const int height =
        std::clamp(sheet->height() + wanted - this->height(), sheet->minimumHeight(), tallest);
    sheet->resize(sheet->width(), height);
    const QRect placed = sheet->frameGeometry();
    if (placed.bottom() > area.bottom()) {
        sheet->move(sheet->x(), std::max(area.top(), area.bottom() + 1 - placed.height()));
    }
}

}  // namespace quorlin::views
