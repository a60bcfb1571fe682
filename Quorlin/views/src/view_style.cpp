#include "view_style.h"

#include <QtCore/QByteArray>
#include <QtCore/QEvent>
#include <QtGui/QFont>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>

#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"

namespace quorlin::views {

namespace {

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
    entry->setEchoMode(QLineEdit::Password);
    markSensitive(entry);
    entry->setPlaceholderText(title);
    entry->setAccessibleName(title);
    return entry;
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

}  // namespace quorlin::views
