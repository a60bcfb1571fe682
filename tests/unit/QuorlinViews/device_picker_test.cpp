// The removable device picker: listing, selection, failures and handing the
// device on.
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "quorlin_views/device_picker.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// Runs a DevicePicker against the kit and model that the fixture provides. Each test fills
// kit_.devices, starts a listing with open() or refresh(), waits until loading() turns false and
// then reads widgets found by their object names. A filled vector stands for devices found, an
// empty one for none, and a reset optional for a listing that failed. What the picker hands on is
// read from the model's recorded calls and its chosenDevice.
const ImagingDevice kStick{"/dev/sdb", "USB Stick", 11, 16000000000ULL};
// The size lies above INT64_MAX, so its row text tests the cap. The id differs from the stick's,
// so selection() tells which row is chosen.
const ImagingDevice kCard{"/dev/sdc", "SD Card", 12, UINT64_MAX};

class DevicePickerTest : public SheetTest {};

TEST_F(DevicePickerTest, ListsSelectsTheFirstAndRefreshSelectsItAgain) {
    kit_.devices = std::vector<ImagingDevice>{kStick, kCard};
    DevicePicker picker(model_, kit_);
    auto *refresh = child<QPushButton>(&picker, "refresh");
    auto *proceed = child<QPushButton>(&picker, "confirm");
    // The picker counts as loading from its construction on, so the wait after open() cannot pass
    // before a listing has ended.
    EXPECT_TRUE(picker.loading());
    EXPECT_FALSE(refresh->isEnabled());
    EXPECT_FALSE(proceed->isEnabled());
    picker.open();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    auto *box = child<QComboBox>(&picker, "devicePicker");
    ASSERT_EQ(box->count(), 2);
    // A row reads name, size and path, parted by middle dots.
    EXPECT_EQ(box->itemText(0), QStringLiteral("USB Stick \u00B7 ") +
                                    model_.localizer().byteCount(kStick.size) +
                                    QStringLiteral(" \u00B7 /dev/sdb"));
    // A size beyond the signed 64-bit range shows as its largest value.
    EXPECT_TRUE(box->itemText(1).contains(
        model_.localizer().byteCount(static_cast<std::uint64_t>(INT64_MAX))));
    EXPECT_EQ(picker.selection(), 11u);
    EXPECT_TRUE(proceed->isEnabled());

    box->setCurrentIndex(1);
    // Qt emits activated only for a user's choice, not for setCurrentIndex(), so the test emits it
    // by hand to act as the user.
    emit box->activated(1);
    EXPECT_EQ(picker.selection(), 12u);
    refresh->click();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    // A new listing drops the choice of the card (12) and goes back to the first row (11).
    EXPECT_EQ(picker.selection(), 11u);

    // The card is picked again because the refresh moved the selection. Confirming the first row
    // would not show that the user's choice counts.
    box->setCurrentIndex(1);
    emit box->activated(1);
    proceed->click();
    EXPECT_FALSE(picker.isVisible());
    EXPECT_FALSE(model_.showDevicePicker);
    // The model is asked only once the sheet has closed.
    EXPECT_TRUE(model_.calls.empty());
    // The call comes later, from the event loop, so it has to be awaited after the click.
    ASSERT_TRUE(waitFor([&] { return !model_.calls.empty(); }));
    EXPECT_EQ(model_.calls.front().method, "chooseNewContainer");
    EXPECT_EQ(model_.chosenDevice, kCard);
}

TEST_F(DevicePickerTest, EmptyAndFailedListings) {
    kit_.devices = std::vector<ImagingDevice>{kStick};
    DevicePicker picker(model_, kit_);
    picker.open();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    auto *empty = child<QLabel>(&picker, "empty");
    auto *error = child<QLabel>(&picker, "error");
    auto *proceed = child<QPushButton>(&picker, "confirm");

    kit_.devices = std::vector<ImagingDevice>{};
    picker.refresh();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    EXPECT_TRUE(shown(empty));
    EXPECT_FALSE(shown(error));
    EXPECT_FALSE(proceed->isEnabled());

    // A good listing in between gives the failure something to clear. Right after the empty
    // listing, devices() would be empty anyway.
    kit_.devices = std::vector<ImagingDevice>{kStick};
    picker.refresh();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    // An optional without a value makes the listing fail, unlike the empty vector above, which is
    // a listing that found nothing.
    kit_.devices.reset();
    picker.refresh();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    // The earlier list is gone, so no stale device can be chosen.
    EXPECT_TRUE(picker.devices().empty());
    // A failure shows both labels, while an empty listing shows only the first.
    EXPECT_TRUE(shown(empty));
    EXPECT_TRUE(shown(error));
    EXPECT_EQ(error->property("tone").toString(), "warning");
    EXPECT_EQ(error->text(), "The removable devices could not be listed.");
    EXPECT_FALSE(proceed->isEnabled());

    child<QPushButton>(&picker, "cancel")->click();
    EXPECT_FALSE(picker.isVisible());
    EXPECT_TRUE(model_.calls.empty());
}

// The picker's title "Source Device" shows with the picker only: not while
// listing, not for an empty list, not after a failure.
TEST_F(DevicePickerTest, SourceDeviceTitleOnlyWithThePicker) {
    kit_.devices = std::vector<ImagingDevice>{kStick};
    DevicePicker picker(model_, kit_);
    // The label is sought by its text, and a hidden one does not count: it may exist in the picker
    // all the time.
    const auto titleShown = [&] {
        for (QLabel *label : picker.findChildren<QLabel *>()) {
            if (label->text() == QStringLiteral("Source Device") && shown(label)) {
                return true;
            }
        }
        return false;
    };
    picker.open();
    // The listing must still be running here, or the next check would not test the loading state.
    ASSERT_TRUE(picker.loading());
    EXPECT_FALSE(titleShown()) << "while listing";
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    EXPECT_TRUE(titleShown()) << "with a device to choose";

    kit_.devices = std::vector<ImagingDevice>{};
    picker.refresh();
    // Checked before the wait, while the device of the earlier listing might still keep the title
    // up.
    EXPECT_FALSE(titleShown()) << "while listing again";
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    EXPECT_FALSE(titleShown()) << "with no device";

    kit_.devices.reset();
    picker.refresh();
    ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
    EXPECT_FALSE(titleShown()) << "after a failure";
    picker.reject();
}

}  // namespace
}  // namespace quorlin::views
