/*
 * Offers combo boxes for choosing a cipher and a compression setting, with a short notice under
 * the cipher list. Each picker stores the chosen value in its own field and keeps the same value
 * as item data in the list, so selecting by program means looking up the item by its data. A
 * choice made by the user travels the other way, from item data to the field and then out as a
 * signal. Replacing the cipher list rebuilds the items but keeps the stored algorithm.
 */
#include "quorlin_views/pickers.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QVBoxLayout>

#include "quorlin_views/sheet_rules.h"
#include "view_style.h"

namespace quorlin::views {

namespace {

// A labelled picker row; the combo box carries the title as accessible name.
QComboBox *addPicker(QVBoxLayout *layout, const QString &title, const char *name) {
    auto *form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    // Created without a parent: it gets one when the form joins a layout that is already installed
    // on a widget, as both callers' layouts are.
    auto *picker = new QComboBox;
    picker->setObjectName(QString::fromLatin1(name));
    picker->setAccessibleName(title);
    takeWheelOnlyWithFocus(picker);
    form->addRow(title, picker);
    layout->addLayout(form);
    return picker;
}

}  // namespace

CipherDescription::CipherDescription(const app::Localizer &localizer, const std::string &cipher,
                                     QWidget *parent)
    : QLabel(parent), localizer_(localizer) {
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    setFont(small);
    setCipher(cipher);
}

// A cipher without a notice, including an empty name, hides the label so that it takes no space in
// the layout.
void CipherDescription::setCipher(const std::string &cipher) {
    const auto notice = cipherNotice(cipher);
    if (!notice) {
        clear();
        setVisible(false);
        return;
    }
    setText(localizer_.text(notice->text));
    setTone(this, notice->warning ? Tone::warning : Tone::secondary);
    setVisible(true);
}

CipherPicker::CipherPicker(const app::Localizer &localizer, std::uint32_t algorithm,
                           std::vector<CreationCipher> ciphers, bool automatic, QWidget *parent)
    : QWidget(parent),
      localizer_(localizer),
      algorithm_(algorithm),
      ciphers_(std::move(ciphers)),
      automatic_(automatic) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    picker_ = addPicker(layout, localizer_.text("Encryption Algorithm"), "cipherPicker");
    description_ = new CipherDescription(localizer_, std::string(), this);
    description_->setObjectName("cipherDescription");
    layout->addWidget(description_);
    rebuild();
    // The activated signal comes from user choices only, so setAlgorithm() and setCiphers() can
    // move the selection without emitting algorithmChanged.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        algorithm_ = picker_->itemData(index).toUInt();
        showSelection();
        emit algorithmChanged(algorithm_);
    });
}

void CipherPicker::setAlgorithm(std::uint32_t algorithm) {
    algorithm_ = algorithm;
    showSelection();
}

void CipherPicker::setCiphers(std::vector<CreationCipher> ciphers) {
    ciphers_ = std::move(ciphers);
    rebuild();
}

void CipherPicker::rebuild() {
    picker_->clear();
    if (automatic_) {
        // Item data is stored as unsigned here and in the loop below, the same type that
        // showSelection() searches for.
        picker_->addItem(localizer_.text("Automatic"), QVariant::fromValue(255u));
    }
    for (const auto &cipher : ciphers_) {
        picker_->addItem(QString::fromStdString(cipher.cipher),
                         QVariant::fromValue(static_cast<unsigned>(cipher.algorithm)));
    }
    showSelection();
}

void CipherPicker::showSelection() {
    // findData() returns -1 when the list has no such algorithm, for example after setCiphers()
    // removed it. The box then shows no selection, while algorithm_ keeps its value and can match
    // again after a later rebuild.
    picker_->setCurrentIndex(
        picker_->findData(QVariant::fromValue(static_cast<unsigned>(algorithm_))));
    // Stays empty when no listed cipher matches, which hides the description.
    std::string name;
    for (const auto &cipher : ciphers_) {
        if (cipher.algorithm == algorithm_) {
            name = cipher.cipher;
            break;
        }
    }
    description_->setCipher(name);
}

CompressionPicker::CompressionPicker(const app::Localizer &localizer, const std::string &selection,
                                     bool copying, QWidget *parent)
    : QWidget(parent), selection_(selection) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    picker_ = addPicker(layout, localizer.text("Compression"), "compressionPicker");
    if (copying) {
        picker_->addItem(localizer.text("Keep Current Setting"), QString());
    }
    picker_->addItem(localizer.text("Off"), QStringLiteral("off"));
    picker_->addItem(localizer.text("Fast (LZ4)"), QStringLiteral("fast"));
    auto *hint = makeText(localizer.text("Fast compression can save disk space. Storage grows as "
                                         "you add data; keep free space on the disk containing "
                                         "this file."),
                          Tone::secondary, true, this);
    hint->setObjectName("compressionHint");
    layout->addWidget(hint);
    // Needs the items added above, since it finds the selection by their data; an unknown value
    // leaves the box without a current item.
    setSelection(selection);
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        selection_ = picker_->itemData(index).toString().toStdString();
        emit selectionChanged(selection_);
    });
}

void CompressionPicker::setSelection(const std::string &selection) {
    selection_ = selection;
    picker_->setCurrentIndex(picker_->findData(QString::fromStdString(selection)));
}

}  // namespace quorlin::views
