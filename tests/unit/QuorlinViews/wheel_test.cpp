// The mouse wheel over the sheets' and the preferences box's combo boxes and
// spin boxes: unfocused, a notch changes nothing and goes on to the scrolling
// form; focused, it steps the control as usual.
#include <QtGui/QWheelEvent>
#include <QtWidgets/QAbstractSpinBox>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include "quorlin_views/create_sheet.h"
#include "quorlin_views/device_picker.h"
#include "quorlin_views/mount_preferences_view.h"
#include "quorlin_views/password_views.h"
#include "quorlin_views/unlock_sheet.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// One notch of the wheel over the middle of `control`, up or down; true when
// the control took it.
bool wheel(QWidget *control, int notches) {
    const QPointF at(control->width() / 2.0, control->height() / 2.0);
    QWheelEvent event(at, control->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(control, &event);
    return event.isAccepted();
}

QString state(QWidget *control) {
    if (auto *combo = qobject_cast<QComboBox *>(control)) {
        return QString::number(combo->currentIndex());
    }
    return static_cast<QAbstractSpinBox *>(control)->text();
}

// Every combo box and spin box under `root` that is enabled.
QList<QWidget *> controls(QWidget *root) {
    QList<QWidget *> found;
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if ((qobject_cast<QComboBox *>(widget) != nullptr ||
             qobject_cast<QAbstractSpinBox *>(widget) != nullptr) &&
            widget->isEnabled()) {
            found.append(widget);
        }
    }
    return found;
}

// Wheels over each control of `root` in both directions; none may change or
// take the wheel.
void expectWheelPassesOver(QWidget *root, int atLeast) {
    const QList<QWidget *> all = controls(root);
    EXPECT_GE(all.size(), atLeast);
    for (QWidget *control : all) {
        SCOPED_TRACE(control->objectName().toStdString());
        ASSERT_FALSE(control->hasFocus());
        EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus);
        const QString before = state(control);
        EXPECT_FALSE(wheel(control, -1)) << "left to the scrolling form";
        EXPECT_FALSE(wheel(control, 1));
        EXPECT_EQ(state(control), before);
    }
}

class WheelTest : public SheetTest {};

TEST_F(WheelTest, UnfocusedControlsOfEverySheetIgnoreTheWheel) {
    {
        SCOPED_TRACE("creation sheet");
        const app::CreationRequest request{Uuid::random(), temp_.file("new.xqm"), std::nullopt};
        model_.setCreationRequest(request);
        CreateSheet sheet(context(), request);
        sheet.open();
        ASSERT_TRUE(waitFor([&] { return sheet.options().has_value(); }));
        // The generator's length shows once the cipher's limit is known.
        child<QToolButton>(&sheet, "generatorToggle")->click();
        sheet.setFocus();
        // Filesystem, cipher, compression and the generator's length.
        expectWheelPassesOver(&sheet, 4);
    }
    {
        SCOPED_TRACE("re-encryption at the same path");
        const app::UnlockRequest request{Uuid::random(), localEntry(temp_.file("a.xqm")),
                                         app::UnlockAction::replace, std::nullopt};
        model_.setUnlockRequest(request);
        UnlockSheet sheet(context(), request);
        sheet.open();
        ASSERT_TRUE(waitFor([&] { return child<QComboBox>(&sheet, "cipherPicker")->count() > 1; }));
        EXPECT_EQ(child<QComboBox>(&sheet, "compressionPicker")->currentData().toString(),
                  QString());
        sheet.setFocus();
        expectWheelPassesOver(&sheet, 2);
        EXPECT_EQ(child<QComboBox>(&sheet, "compressionPicker")->currentData().toString(),
                  QString())
            << "still keeps the current setting";
    }
    {
        SCOPED_TRACE("conversion");
        const app::UnlockRequest request{Uuid::random(), localEntry(temp_.file("b.xqm")),
                                         app::UnlockAction::convert, temp_.file("b copy.xqm")};
        model_.setUnlockRequest(request);
        UnlockSheet sheet(context(), request);
        sheet.open();
        ASSERT_TRUE(waitFor([&] { return child<QComboBox>(&sheet, "cipherPicker")->count() > 1; }));
        sheet.setFocus();
        // The new copy's cipher among them.
        expectWheelPassesOver(&sheet, 3);
    }
    {
        SCOPED_TRACE("device picker");
        kit_.devices = std::vector<ImagingDevice>{{"/dev/sdb", "USB Stick", 11, 16000000000ULL},
                                                  {"/dev/sdc", "SD Card", 12, 32000000000ULL}};
        DevicePicker picker(model_, kit_);
        picker.open();
        ASSERT_TRUE(waitFor([&] { return !picker.loading(); }));
        picker.setFocus();
        expectWheelPassesOver(&picker, 1);
        EXPECT_EQ(picker.selection(), 11u);
    }
    {
        SCOPED_TRACE("mount preferences");
        MountPreferencesView box(model_, alerts_, localEntry(temp_.file("c.xqm")));
        box.show();
        expectWheelPassesOver(&box, 1);
    }
    for (const ModelCall &call : model_.calls) {
        ADD_FAILURE() << "the wheel called the model: " << call.method;
    }
}

TEST_F(WheelTest, AFocusedControlTakesTheWheel) {
    MountPreferencesView box(model_, alerts_, localEntry(temp_.file("c.xqm")));
    box.show();
    box.activateWindow();
    auto *idle = child<QComboBox>(&box, "idle");
    idle->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return idle->hasFocus(); }));
    EXPECT_TRUE(wheel(idle, -1));
    // The next choice, "5 minutes", handed to the model.
    ASSERT_EQ(model_.calls.size(), 1u);
    EXPECT_EQ(model_.calls.front().method, "setMountPreferences");
    ASSERT_TRUE(model_.calls.front().preferences.has_value());
    EXPECT_EQ(model_.calls.front().preferences->idleSeconds, std::optional<std::int64_t>(300));
}

}  // namespace
}  // namespace quorlin::views
