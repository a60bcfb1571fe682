/*
 * Shows and edits the mount settings of one library entry. Each edit takes a copy of the entry's
 * saved preferences, changes the fields it is about and passes the whole record to the model; only
 * the two text fields and custom_ hold input that is not saved yet. showState draws the widgets
 * from the entry, the model's sessions and activities, and that input. Read-only has a toggle of
 * its own, which asks before it allows writes and reports a change only once it is settled.
 */
#include "quorlin_views/mount_preferences_view.h"

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <array>
#include <filesystem>

#include "quorlin/mount_backend.h"
#include "quorlin_app/app_records.h"
#include "quorlin_views/sheet_rules.h"
#include "view_style.h"

namespace quorlin::views {

namespace {

// The inactivity presets, in seconds; -1 stands for "Custom…".
constexpr std::array<int, 4> kIdlePresets{300, 900, 1800, 3600};
// The combo box keeps seconds as item data, with 0 for Off, so this tag has to be a number that no
// duration uses.
constexpr int kCustomTag = -1;

}  // namespace

MountReadOnlyToggle::MountReadOnlyToggle(const app::Localizer &localizer, app::Alerts &alerts,
                                         bool readOnly, bool writeSupported, QWidget *parent)
    : QWidget(parent),
      localizer_(localizer),
      alerts_(alerts),
      readOnly_(readOnly),
      writeSupported_(writeSupported) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    box_ = new QCheckBox(localizer.text("Mount read-only"), this);
    box_->setObjectName("readOnly");
    layout->addWidget(box_);
    // readOnly_ holds the settled state and the box only mirrors it. The clicked signal is used
    // since setChecked in showState does not raise it, so drawing the box never opens the
    // question.
    connect(box_, &QCheckBox::clicked, this, [this](bool checked) {
        if (checked) {
            readOnly_ = true;
            showState();
            emit readOnlyChanged(true);
            return;
        }
        // Writes wait for the answer; until then the box stays on.
        showState();
        confirmWrites_ = true;
        // The answer may come after the toggle has been deleted, for instance with its inspector.
        // The QPointer is then null and the answer is dropped.
        QPointer<MountReadOnlyToggle> self(this);
        alerts_.ask(
            localizer_.text("Enable Experimental Writes?"),
            localizer_.text("Normal writes and injected errors have been tested. Crash "
                            "recovery is not qualified: a crash can damage the "
                            "filesystem or require restarting your computer. Keep a "
                            "separate backup. Login mounts stay read-only."),
            // Cancel is the default button: Return keeps the mount
            // read-only, as Escape does.
            {localizer_.text("Cancel"), localizer_.text("Enable Writes")}, 0,
            [self](int button) {
                if (!self) {
                    return;
                }
                self->confirmWrites_ = false;
                // Buttons count from 0: Cancel is 0, Enable Writes is 1. Any other result leaves
                // readOnly_ true and sends no signal.
                if (button == 1) {
                    self->readOnly_ = false;
                    self->showState();
                    emit self->readOnlyChanged(false);
                }
            },
            this);
    });
    showState();
}

// Sets the state from outside without emitting readOnlyChanged. The preferences view calls this
// each time it draws, and a signal here would make it save again.
void MountReadOnlyToggle::setReadOnly(bool readOnly) {
    readOnly_ = readOnly;
    showState();
}

void MountReadOnlyToggle::setWriteSupported(bool writeSupported) {
    writeSupported_ = writeSupported;
    showState();
}

void MountReadOnlyToggle::showState() {
    box_->setChecked(readOnly_);
    // Without write support the box is locked only while it is on. If writes are allowed but not
    // supported, it stays usable, so that the user can go back to read-only.
    box_->setEnabled(writeSupported_ || !readOnly_);
}

// Builds all widgets once; those that depend on the entry are kept as members for showState to
// fill, hide or disable. The model and the alerts are held by reference and must outlive the view.
MountPreferencesView::MountPreferencesView(SheetModel &model, app::Alerts &alerts,
                                           LibraryEntry entry, QWidget *parent)
    : QGroupBox(parent), model_(model), entry_(std::move(entry)) {
    const app::Localizer &texts = model_.localizer();
    setTitle(texts.text("Mount Preferences"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(10);
    // Adds a small secondary text to the column. A null text makes an empty label, whose wording
    // showState sets later because it depends on the entry.
    auto note = [&](const char *text, const char *name) {
        QLabel *label =
            makeText(text != nullptr ? texts.text(text) : QString(), Tone::secondary, true, this);
        label->setObjectName(QString::fromLatin1(name));
        layout->addWidget(label);
        return label;
    };

    note("Mount label", "labelCaption");
    auto *labelRow = new QHBoxLayout;
    label_ = new QLineEdit(this);
    label_->setObjectName("label");
    label_->setAccessibleName(texts.text("Mount label"));
    saveLabel_ = new QPushButton(texts.text("Save"), this);
    saveLabel_->setObjectName("saveLabel");
    labelRow->addWidget(label_, 1);
    labelRow->addWidget(saveLabel_);
    layout->addLayout(labelRow);
    note(
        "Leave blank to use the container filename. Duplicate names get a number. Changes apply "
        "on the next mount.",
        "labelNote");
    commaNote_ = note("Commas in experimental write mount labels appear as hyphens.", "commaNote");
    auto *names = new QFormLayout;
    mountNameTitle_ = makeText(texts.text("Current mount name"), Tone::primary, true, this);
    mountName_ = makeText(QString(), Tone::primary, true, this);
    mountName_->setObjectName("mountName");
    finderNameTitle_ = makeText(texts.text("File manager name"), Tone::primary, true, this);
    finderName_ = makeText(QString(), Tone::primary, true, this);
    finderName_->setObjectName("finderName");
    names->addRow(mountNameTitle_, mountName_);
    names->addRow(finderNameTitle_, finderName_);
    layout->addLayout(names);
    finderNote_ = note(
        "The file manager uses the name stored inside this filesystem. Changing "
        "that name requires writing to the container.",
        "finderNote");
    // Read-only without write support is just the starting state; showState at the end of the
    // constructor sets the entry's own values.
    readOnly_ = new MountReadOnlyToggle(texts, alerts, true, false, this);
    layout->addWidget(readOnly_);
    writeNote_ = note(nullptr, "writeNote");
    hiddenFilesNote_ = note(
        "Hidden files can prevent a folder from being deleted, even when it "
        "looks empty.",
        "hiddenFilesNote");
    apfsNote_ = note(
        "APFS hard-link creation is unavailable with this FUSE backend. Snapshots, "
        "clones, and ACL changes are not supported by this mount.",
        "apfsNote");
    attributesNote_ = note(
        "Removing extended attributes and setting empty values are "
        "unavailable with this FUSE version.",
        "attributesNote");
    ext4Note_ = note(nullptr, "ext4Note");

    auto *idleForm = new QFormLayout;
    idle_ = new QComboBox(this);
    idle_->setObjectName("idle");
    idle_->setAccessibleName(texts.text("Unmount after inactivity"));
    // The box sits in the inspector's scrolling column.
    takeWheelOnlyWithFocus(idle_);
    idle_->addItem(texts.text("Off"), 0);
    for (int seconds : kIdlePresets) {
        // The label shows minutes while the item data keeps seconds: 900 appears as 15 minutes.
        idle_->addItem(texts.text("%1 minutes").arg(seconds / 60), seconds);
    }
    idle_->addItem(texts.text("Custom\u2026"), kCustomTag);
    idleForm->addRow(texts.text("Unmount after inactivity"), idle_);
    layout->addLayout(idleForm);
    customRow_ = new QWidget(this);
    auto *customLayout = new QHBoxLayout(customRow_);
    customLayout->setContentsMargins(0, 0, 0, 0);
    duration_ = new QLineEdit(customRow_);
    duration_->setObjectName("duration");
    duration_->setPlaceholderText(texts.text("Minutes"));
    duration_->setFixedWidth(65);
    apply_ = new QPushButton(texts.text("Apply"), customRow_);
    apply_->setObjectName("apply");
    customLayout->addWidget(duration_);
    customLayout->addWidget(new QLabel(texts.text("minutes"), customRow_));
    customLayout->addWidget(apply_);
    customLayout->addStretch(1);
    layout->addWidget(customRow_);
    note(
        "Counts time without disk activity observed by the worker, including sleep. Background "
        "activity resets the timer; cached reads may not. Busy volumes stay mounted.",
        "idleNote");
    idleMessage_ = makeText(QString(), Tone::warning, true, this);
    idleMessage_->setObjectName("idleMessage");
    layout->addWidget(idleMessage_);
    networkNote_ = note(
        "Network containers must be connected manually. SMB and container "
        "credentials are requested for each connection.",
        "networkNote");
    mountOnLogin_ = new QCheckBox(texts.text("Mount after sign-in"), this);
    mountOnLogin_->setObjectName("mountOnLogin");
    layout->addWidget(mountOnLogin_);
    loginNote_ = note(
        "Enable Launch at Login in Settings, then mount once with Remember in "
        "keyring selected. Missing or locked credentials leave the container "
        "locked.",
        "loginNote");
    forget_ = new QPushButton(texts.text("Forget Saved Password"), this);
    forget_->setObjectName("forget");
    layout->addWidget(forget_, 0, Qt::AlignLeft);

    connect(label_, &QLineEdit::textChanged, this, [this] { showState(); });
    // Surrounding spaces are cut, and a blank text removes the label instead of storing an empty
    // one: " Work " is saved as "Work", and three spaces as no label.
    connect(saveLabel_, &QPushButton::clicked, this, [this] {
        MountPreferences preferences = saved();
        const QString trimmed = label_->text().trimmed();
        preferences.volumeLabel.reset();
        if (!trimmed.isEmpty()) {
            preferences.volumeLabel = trimmed.toStdString();
        }
        save(preferences);
    });
    connect(readOnly_, &MountReadOnlyToggle::readOnlyChanged, this, [this](bool readOnly) {
        MountPreferences preferences = saved();
        preferences.readOnly = readOnly;
        // Mounting at sign-in goes with read-only only. Allowing writes switches it off, and going
        // back to read-only does not switch it on again.
        preferences.mountOnLogin = preferences.mountOnLogin && readOnly;
        save(preferences);
    });
    connect(idle_, &QComboBox::activated, this, &MountPreferencesView::pickIdle);
    connect(duration_, &QLineEdit::textChanged, this, [this] { showState(); });
    connect(apply_, &QPushButton::clicked, this, [this] {
        // Text that parseIdleMinutes does not accept saves nothing. An accepted 20 is stored as
        // 1200 seconds. custom_ is left alone, so the row stays open even when the number equals a
        // preset.
        const auto minutes = parseIdleMinutes(duration_->text().toStdString());
        if (!minutes) {
            return;
        }
        MountPreferences preferences = saved();
        preferences.idleSeconds = *minutes * 60;
        save(preferences);
    });
    connect(mountOnLogin_, &QCheckBox::clicked, this, [this](bool on) {
        MountPreferences preferences = saved();
        preferences.mountOnLogin = on;
        save(preferences);
    });
    connect(forget_, &QPushButton::clicked, this, [this] { model_.forgetCredentials(entry_); });
    // Sessions, activities and the unmounting of all volumes change outside this view, so each of
    // them triggers a redraw. The entry itself comes in through setEntry.
    connect(&model_, &SheetModel::mountSessionsChanged, this, [this] { showState(); });
    connect(&model_, &SheetModel::activitiesChanged, this, [this] { showState(); });
    connect(&model_, &SheetModel::unmountingAllChanged, this, [this] { showState(); });

    // Comes before showState, which reads the text fields and custom_.
    loadEditingState();
    showState();
}

// Takes a new state of the same entry or another entry altogether. The text fields are reloaded
// only when the id differs, so an update of the same entry does not wipe a label being typed.
void MountPreferencesView::setEntry(LibraryEntry entry) {
    // The ids are compared before the move, which replaces the old one.
    const bool other = entry.id != entry_.id;
    entry_ = std::move(entry);
    if (other) {
        loadEditingState();
    }
    showState();
}

// Returns a copy, so a handler can change it freely before it goes to save.
MountPreferences MountPreferencesView::saved() const {
    return entry_.mountPreferences();
}

// An entry without stored preferences counts as read-only.
bool MountPreferencesView::allowsWrites() const {
    return entry_.preferences && !entry_.preferences->readOnly;
}

// Fills the text fields and custom_ from the entry, discarding what was typed. Each setText that
// changes a text runs showState through textChanged, possibly while custom_ still belongs to the
// former entry, so callers must run showState once more afterwards.
void MountPreferencesView::loadEditingState() {
    const MountPreferences preferences = saved();
    label_->setText(QString::fromStdString(preferences.volumeLabel.value_or(std::string())));
    // Offered in the custom row when no time is stored.
    duration_->setText(QStringLiteral("15"));
    custom_ = false;
    if (entry_.preferences && entry_.preferences->idleSeconds) {
        const std::int64_t seconds = *entry_.preferences->idleSeconds;
        // Seconds become whole minutes. A stored 5400 gives "90" and, being no preset, opens the
        // custom row; 900 gives "15" and keeps it closed.
        duration_->setText(QString::number(seconds / 60));
        custom_ =
            std::find(kIdlePresets.begin(), kIdlePresets.end(), seconds) == kIdlePresets.end();
    }
}

void MountPreferencesView::save(const MountPreferences &preferences) {
    model_.setMountPreferences(preferences, entry_);
}

// Off and the presets are saved at once. Custom only opens the row, and the stored time stays as
// it is until Apply.
void MountPreferencesView::pickIdle(int index) {
    const int tag = idle_->itemData(index).toInt();
    custom_ = tag == kCustomTag;
    if (tag != kCustomTag) {
        MountPreferences preferences = saved();
        // Off is stored as no value, not as 0.
        preferences.idleSeconds.reset();
        if (tag != 0) {
            preferences.idleSeconds = tag;
        }
        save(preferences);
    }
    showState();
}

// Runs on each keystroke and each model change, so it must only draw. The setters it calls do not
// raise the signals that lead to save.
void MountPreferencesView::showState() {
    const app::Localizer &texts = model_.localizer();
    const MountPreferences preferences = saved();
    const bool network = entry_.network.has_value();
    const bool writes = allowsWrites();
    const std::optional<std::string> backend =
        entry_.info ? entry_.info->experimentalWriteBackend : std::nullopt;

    // Shows the name without its last extension, as the label used when the field is blank:
    // "work.img" appears as "work".
    label_->setPlaceholderText(
        QString::fromStdString(std::filesystem::path(entry_.name()).stem().string()));
    // Compares what would be saved with what is saved. A field holding only spaces equals a
    // missing label, so Save stays off.
    saveLabel_->setEnabled(label_->text().trimmed() !=
                           QString::fromStdString(preferences.volumeLabel.value_or("")));
    commaNote_->setVisible(writes);

    // Stays null when no session has the entry's path; the lines below test for that before they
    // read from it.
    const MountSession *session = nullptr;
    for (const auto &candidate : model_.mountSessions()) {
        if (candidate.path == entry_.path) {
            session = &candidate;
            break;
        }
    }
    // The second name appears only when the session has one and it differs from the mount name.
    const bool showFinder =
        session != nullptr && session->finderName && *session->finderName != session->mountName();
    mountNameTitle_->setVisible(session != nullptr);
    mountName_->setVisible(session != nullptr);
    mountName_->setText(session != nullptr ? QString::fromStdString(session->mountName())
                                           : QString());
    finderNameTitle_->setVisible(showFinder);
    finderName_->setVisible(showFinder);
    finderNote_->setVisible(showFinder);
    finderName_->setText(showFinder ? QString::fromStdString(*session->finderName) : QString());

    readOnly_->setWriteSupported(app::mountWritesOffered(entry_));
    readOnly_->setReadOnly(preferences.readOnly);
    writeNote_->setText(
        network ? texts.text("Network writes support exFAT, ext4, and NTFS. Run a quick check to "
                             "detect support. Changes apply on the next mount.")
                : texts
                      .text("Experimental writes support %1 containers created by Brimvale. "
                            "Check credentials to detect support. Changes apply on the next "
                            "mount.")
                      .arg(writableFilesystems(texts.locale())));
    hiddenFilesNote_->setVisible(writes);
    // The backend notes depend on two things: writes being allowed for this entry, and the backend
    // found in its info. A read-only entry shows none of them.
    const auto writesAs = [&](MountBackendKind kind) {
        return writes && isMountBackend(backend, kind);
    };
    apfsNote_->setVisible(writesAs(MountBackendKind::apfs));
    attributesNote_->setVisible(writesAs(MountBackendKind::apfs) ||
                                writesAs(MountBackendKind::ntfs));
    ext4Note_->setVisible(writesAs(MountBackendKind::ext4));
    ext4Note_->setText(
        (network ? texts.text("ext4 writes do not use its journal. After an interrupted network "
                              "write, recover a local copy before writing again.")
                 : texts.text("ext4 writes are experimental and do not use its journal. An "
                              "interrupted write session requires a filesystem check with "
                              "e2fsck.")) +
        QLatin1Char('\n') +
        texts.text("File manager copies can fail on ext4. Choose exFAT or NTFS if you copy files "
                   "in the file manager."));

    // custom_ wins over the stored time, so Custom stays chosen while the old value is still
    // saved. Otherwise 1800 finds its preset and no value becomes 0, which finds Off. A time that
    // is no preset gives index -1, an empty choice.
    const int shownTag =
        custom_ ? kCustomTag : static_cast<int>(preferences.idleSeconds.value_or(0));
    idle_->setCurrentIndex(idle_->findData(shownTag));
    customRow_->setVisible(custom_);
    apply_->setEnabled(parseIdleMinutes(duration_->text().toStdString()).has_value());
    const bool idleMessage = session != nullptr && session->idleMessage.has_value();
    idleMessage_->setVisible(idleMessage);
    idleMessage_->setText(
        idleMessage ? texts.diagnostic(QString::fromStdString(*session->idleMessage)) : QString());

    networkNote_->setVisible(network);
    mountOnLogin_->setVisible(!network);
    mountOnLogin_->setChecked(preferences.mountOnLogin);
    // Matches the handler of the read-only toggle: an entry that allows writes cannot be set to
    // mount at sign-in.
    mountOnLogin_->setEnabled(!writes);
    loginNote_->setVisible(!network);
    forget_->setVisible(!network);

    // Disables the whole group while the entry has an activity or all volumes are being unmounted.
    // Qt keeps the enabled state set on each child, so those take effect again afterwards.
    setEnabled(model_.activities().count(entry_.id) == 0 && !model_.unmountingAll());
}

}  // namespace quorlin::views
