// The mount preferences of one library entry, edited in place (mount label,
// read-only or experimental writes, unmounting after inactivity, mounting
// after sign-in, forgetting the saved password), and the "Mount read-only"
// toggle that asks before experimental writes are turned on.
#pragma once

#include <QtWidgets/QGroupBox>
#include <QtWidgets/QWidget>

#include <cstdint>
#include <optional>

#include "quorlin/library_store.h"
#include "quorlin/mount_preferences.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"
#include "quorlin_views/sheet_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorlin::views {

// "Mount read-only". Switching it on takes effect at once; switching it off
// asks first, through the alerts, and only "Enable Writes" turns writes on.
// Without write support read-only cannot be switched off.
class MountReadOnlyToggle final : public QWidget {
    Q_OBJECT

  public:
    // `alerts` must outlive the toggle.
    MountReadOnlyToggle(const app::Localizer &localizer, app::Alerts &alerts, bool readOnly,
                        bool writeSupported, QWidget *parent = nullptr);

    bool readOnly() const { return readOnly_; }
    void setReadOnly(bool readOnly);
    void setWriteSupported(bool writeSupported);
    // True while the question about experimental writes is open.
    bool confirmWrites() const { return confirmWrites_; }
    QCheckBox *box() const { return box_; }

  signals:
    // The user changed the value (after confirming, for writes).
    void readOnlyChanged(bool readOnly);

  private:
    void showState();

    const app::Localizer &localizer_;
    app::Alerts &alerts_;
    bool readOnly_;
    bool writeSupported_;
    bool confirmWrites_ = false;
    QCheckBox *box_;
};

// The "Mount Preferences" box. Every change builds a complete new set of
// preferences from the saved ones and hands it to the model, which saves
// and applies it; the box shows the saved values again once the caller
// passes the updated entry.
class MountPreferencesView final : public QGroupBox {
    Q_OBJECT

  public:
    MountPreferencesView(SheetModel &model, app::Alerts &alerts, LibraryEntry entry,
                         QWidget *parent = nullptr);

    const LibraryEntry &entry() const { return entry_; }
    // Shows `entry`; the editing state is reloaded only when its id differs.
    void setEntry(LibraryEntry entry);

    bool custom() const { return custom_; }

  private:
    void loadEditingState();
    MountPreferences saved() const;
    bool allowsWrites() const;
    void save(const MountPreferences &preferences);
    void pickIdle(int index);
    void showState();

    SheetModel &model_;
    LibraryEntry entry_;
    bool custom_ = false;

    QLineEdit *label_;
    QPushButton *saveLabel_;
    QLabel *commaNote_;
    QLabel *mountNameTitle_;
    QLabel *mountName_;
    QLabel *finderNameTitle_;
    QLabel *finderName_;
    QLabel *finderNote_;
    MountReadOnlyToggle *readOnly_;
    QLabel *writeNote_;
    QLabel *hiddenFilesNote_;
    QLabel *apfsNote_;
    QLabel *attributesNote_;
    QLabel *ext4Note_;
    QComboBox *idle_;
    QWidget *customRow_;
    QLineEdit *duration_;
    QPushButton *apply_;
    QLabel *idleMessage_;
    QLabel *networkNote_;
    QCheckBox *mountOnLogin_;
    QLabel *loginNote_;
    QPushButton *forget_;
};

}  // namespace quorlin::views
