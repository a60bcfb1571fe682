/*
 * Lists removable devices in a sheet and hands the chosen one to the model, which makes the new
 * container. The first show starts a background listing; its outcome sets the devices, the
 * selection and the error, and showState draws the widgets from those fields. An outcome counts
 * only while listing_ still points to the cancellation object it was started with, so a newer
 * listing or a closed sheet drops it. Confirming closes the sheet first and queues the model's
 * next step after that.
 */
#include "quorlin_views/device_picker.h"

#include <QtCore/QMetaObject>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <exception>

#include "background.h"
#include "quorlin/engine_failure.h"
#include "quorlin_views/sheet_rules.h"
#include "view_style.h"

namespace quorlin::views {

DevicePicker::DevicePicker(SheetModel &model, SheetKit &kit, QWidget *parent)
    : SheetDialog(parent), model_(model), kit_(kit) {
    const app::Localizer &texts = model_.localizer();
    setWindowTitle(texts.text("Image Removable Device"));
    auto *layout = makeSheetLayout(this, 16);
    layout->addWidget(makeTitle(themedIcon("drive-removable-media", QStyle::SP_DriveHDIcon),
                                texts.text("Image Removable Device"), this));
    layout->addWidget(makeText(texts.text("Choose a removable device to capture into a new "
                                          "encrypted container. Its volumes will be unmounted; "
                                          "the device is read-only during capture."),
                               Tone::primary, false, this));
    progress_ = new QProgressBar(this);
    // A range from 0 to 0 makes Qt draw a busy bar, as the listing reports no progress.
    progress_->setRange(0, 0);
    layout->addWidget(progress_);
    auto *form = new QFormLayout;
    picker_ = new QComboBox(this);
    picker_->setObjectName("devicePicker");
    picker_->setAccessibleName(texts.text("Source Device"));
    takeWheelOnlyWithFocus(picker_);
    // The title shows with the picker only.
    pickerTitle_ = new QLabel(texts.text("Source Device"), this);
    pickerTitle_->setObjectName("pickerTitle");
    form->addRow(pickerTitle_, picker_);
    layout->addLayout(form);
    empty_ =
        makeText(texts.text("No eligible removable devices found."), Tone::secondary, false, this);
    empty_->setObjectName("empty");
    layout->addWidget(empty_);
    errorText_ = makeText(QString(), Tone::warning, false, this);
    errorText_->setObjectName("error");
    layout->addWidget(errorText_);

    auto *buttons = new QHBoxLayout;
    refresh_ = new QPushButton(texts.text("Refresh"), this);
    refresh_->setObjectName("refresh");
    refresh_->setAutoDefault(false);
    auto *cancel = new QPushButton(texts.text("Cancel"), this);
    cancel->setObjectName("cancel");
    cancel->setAutoDefault(false);
    continue_ = new QPushButton(texts.text("Continue"), this);
    continue_->setObjectName("confirm");
    continue_->setDefault(true);
    buttons->addWidget(refresh_);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(continue_);
    layout->addLayout(buttons);

    // The activated signal comes from the user's choice only. The clear and setCurrentIndex calls
    // in showState do not raise it, so this handler can have the box refilled without calling
    // itself again.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        selection_ = picker_->itemData(index).toULongLong();
        showState();
    });
    connect(refresh_, &QPushButton::clicked, this, &DevicePicker::refresh);
    connect(cancel, &QPushButton::clicked, this, &DevicePicker::reject);
    connect(continue_, &QPushButton::clicked, this, &DevicePicker::continueWithSelection);
    showState();
}

void DevicePicker::showEvent(QShowEvent *event) {
    SheetDialog::showEvent(event);
    // A widget can be shown more than once; only the first show starts a listing by itself, later
    // ones wait for the Refresh button.
    if (!listed_) {
        listed_ = true;
        refresh();
    }
}

void DevicePicker::refresh() {
    loading_ = true;
    showState();
    auto cancellation = std::make_shared<Cancellation>();
    listing_ = cancellation;
    // The task captures the kit and the cancellation but not the dialog, so the kit has to outlive
    // the task even when the sheet goes first.
    SheetKit *kit = &kit_;
    runInBackground<std::vector<ImagingDevice>>(
        this, [kit, cancellation] { return kit->imagingDevices(cancellation.get()); },
        [this, cancellation](Outcome<std::vector<ImagingDevice>> outcome) {
            // Pointers are compared, not contents. If the sheet disappears during a listing,
            // listing_ is null, differs from the captured object, and the late outcome changes
            // nothing.
            if (listing_ != cancellation) {
                return;
            }
            listing_.reset();
            if (outcome.value) {
                devices_ = std::move(*outcome.value);
                selection_.reset();
                if (!devices_.empty()) {
                    // The first device is preselected, so Continue is available at once. A refresh
                    // therefore drops an earlier choice, even if that device is still listed.
                    selection_ = devices_.front().identity;
                }
                error_.reset();
            } else {
                // After a failure no device of an earlier listing stays selectable, which also
                // turns Continue off.
                devices_.clear();
                selection_.reset();
                error_ = failureText(outcome.error);
            }
            loading_ = false;
            showState();
        });
}

void DevicePicker::continueWithSelection() {
    if (!selection_ || loading_) {
        return;
    }
    // A copy, since the queued call below runs when devices_ may be gone with the sheet.
    std::optional<ImagingDevice> device;
    for (const auto &candidate : devices_) {
        if (candidate.identity == *selection_) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        return;
    }
    model_.setShowDevicePicker(false);
    accept();
    // After the sheet has closed: the model then shows its save panel.
    SheetModel *model = &model_;
    // The model is the context object: Qt drops the queued call if the model is destroyed first.
    // Nothing of the dialog is captured.
    QMetaObject::invokeMethod(
        model, [model, device] { model->chooseNewContainer(device); }, Qt::QueuedConnection);
}

void DevicePicker::disappeared() {
    // Cancelling asks the task to stop; the reset makes its outcome be ignored if it still
    // arrives.
    if (listing_) {
        listing_->cancel();
        listing_.reset();
    }
    model_.setShowDevicePicker(false);
}

// Draws everything from loading_, devices_, selection_ and error_. The box is emptied and refilled
// each time, so selection_ holds the choice and the box's index never does.
void DevicePicker::showState() {
    const app::Localizer &texts = model_.localizer();
    progress_->setVisible(loading_);
    picker_->setVisible(!loading_ && !devices_.empty());
    pickerTitle_->setVisible(!loading_ && !devices_.empty());
    empty_->setVisible(!loading_ && devices_.empty());
    picker_->clear();
    for (const auto &device : devices_) {
        picker_->addItem(deviceDescription(device, texts, true),
                         QVariant::fromValue<qulonglong>(device.identity));
    }
    // The identity is stored and searched as qulonglong on both sides. A selection that is not in
    // the list gives -1 from findData, which shows no entry.
    picker_->setCurrentIndex(
        selection_ ? picker_->findData(QVariant::fromValue<qulonglong>(*selection_)) : -1);
    errorText_->setVisible(error_.has_value());
    errorText_->setText(error_ ? texts.diagnostic(*error_) : QString());
    refresh_->setEnabled(!loading_);
    continue_->setEnabled(!loading_ && selection_.has_value());
}

}  // namespace quorlin::views
