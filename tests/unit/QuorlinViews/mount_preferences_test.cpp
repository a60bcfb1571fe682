// The mount preferences box and the read-only toggle: the states the box
// shows for each entry and the complete preferences each change hands to the
// model.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include "quorlin_views/mount_preferences_view.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// Checks what a MountPreferencesView shows for a library entry and what it saves when the user
// changes something. A test builds a view with box(), works its widgets by object name and reads
// the result with lastSaved(), which looks at the model's last recorded call. preferences() makes
// both the starting values and the expected ones, and most saves are compared as a whole, so a
// field lost on the way shows up. Sessions and activities set on the model reach the open view at
// once, while changed preferences are given to it with setEntry().
MountPreferences preferences(bool readOnly, std::optional<std::int64_t> idle = std::nullopt,
                             bool login = false, std::optional<std::string> label = {}) {
    return MountPreferences{readOnly, idle, login, std::move(label)};
}

class MountPreferencesTest : public SheetTest {
  protected:
    // The entry is taken by value and moved into the view, so a test can go on using its own copy.
    std::unique_ptr<MountPreferencesView> box(LibraryEntry entry) {
        auto view = std::make_unique<MountPreferencesView>(model_, alerts_, std::move(entry));
        view->show();
        return view;
    }
    // The preferences of the last call, which must be a save.
    MountPreferences lastSaved() {
        EXPECT_FALSE(model_.calls.empty());
        EXPECT_EQ(model_.calls.back().method, "setMountPreferences");
        // A call recorded without preferences gives default ones, so the comparison in the test
        // runs instead of value() throwing.
        return model_.calls.back().preferences.value_or(MountPreferences{});
    }
    // Finds the row by its data, not its text: seconds for a preset, 0 for no time limit, -1 for a
    // custom time. The signal is emitted by hand because setCurrentIndex() does not emit
    // activated.
    void pick(QComboBox *picker, int tag) {
        const int index = picker->findData(tag);
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }
};

TEST_F(MountPreferencesTest, BoxStatesByEntry) {
    const ContainerInfo writable =
        makeInfo({{"experimentalWriteSupported", true}, {"experimentalWriteBackend", "ext4"}});
    // Differs from the writable one in the backend only, so any difference in the notes comes from
    // that.
    const ContainerInfo apfs =
        makeInfo({{"experimentalWriteSupported", true}, {"experimentalWriteBackend", "apfs"}});
    // A write session that did not finish: mounts stay read-only until a
    // repaired copy, as the credentials sheet holds them.
    const ContainerInfo unfinished = makeInfo({{"experimentalWriteSupported", true},
                                               {"experimentalWriteBackend", "ext4"},
                                               {"recoveryRequired", true},
                                               {"writeRecoveryRequired", true}});
    // Each row pairs an entry with all the states expected of the box, so a new rule can be tested
    // by adding a row. The values follow the order of the members.
    const struct {
        const char *name;
        LibraryEntry entry;
        // In these rows mounting at login is enabled exactly when read-only is checked. The
        // read-only box itself can be changed only where the container's info reports write
        // support and asks for no recovery.
        bool readOnlyChecked, readOnlyEnabled, loginShown, loginEnabled, networkNote;
        bool commaNote, ext4Note, apfsNote, attributesNote;
        // The data of the row chosen in the list. A saved time that matches no preset, such as
        // 7200, selects the custom row, -1.
        int idleTag;
        bool customRow;
        // Whole minutes, the rest cut off: 7200 seconds give 120, and 90 give 1. With no time
        // saved the field holds 15. It is filled even while its row is hidden.
        QString duration;
    } cases[] = {
        {"no preferences", localEntry("/c/Photos.xqm"), true, false, true, true, false, false,
         false, false, false, 0, false, "15"},
        {"writes on ext4", localEntry("/c/a.xqm", writable, preferences(false)), false, true, true,
         false, false, true, true, false, false, 0, false, "15"},
        {"writes on apfs", localEntry("/c/a.xqm", apfs, preferences(false)), false, true, true,
         false, false, true, false, true, true, 0, false, "15"},
        {"read-only, writable", localEntry("/c/a.xqm", writable, preferences(true, 3600, true)),
         true, true, true, true, false, false, false, false, false, 3600, false, "60"},
        {"two hours", localEntry("/c/a.xqm", std::nullopt, preferences(true, 7200)), true, false,
         true, true, false, false, false, false, false, -1, true, "120"},
        {"ninety seconds", localEntry("/c/a.xqm", std::nullopt, preferences(true, 90)), true, false,
         true, true, false, false, false, false, false, -1, true, "1"},
        {"network", networkEntry(), true, false, false, true, true, false, false, false, false, 0,
         false, "15"},
        {"read-only until repaired", localEntry("/c/a.xqm", unfinished, preferences(true)), true,
         false, true, true, false, false, false, false, false, 0, false, "15"},
    };
    for (const auto &c : cases) {
        // All rows share the same checks, so a failure would not tell which entry it belongs to
        // without the name.
        SCOPED_TRACE(c.name);
        auto view = box(c.entry);
        auto *readOnly = child<QCheckBox>(view.get(), "readOnly");
        EXPECT_EQ(readOnly->isChecked(), c.readOnlyChecked);
        EXPECT_EQ(readOnly->isEnabled(), c.readOnlyEnabled);
        auto *login = child<QCheckBox>(view.get(), "mountOnLogin");
        EXPECT_EQ(shown(login), c.loginShown);
        EXPECT_EQ(login->isEnabled(), c.loginEnabled);
        // Forgetting credentials is offered for the same entries as mounting at login, so one
        // column serves both. The network entry has neither.
        EXPECT_EQ(shown(child<QPushButton>(view.get(), "forget")), c.loginShown);
        EXPECT_EQ(shown(child<QLabel>(view.get(), "networkNote")), c.networkNote);
        EXPECT_EQ(shown(child<QLabel>(view.get(), "commaNote")), c.commaNote);
        // Both notes go with writes being on, so they share a column.
        EXPECT_EQ(shown(child<QLabel>(view.get(), "hiddenFilesNote")), c.commaNote);
        EXPECT_EQ(shown(child<QLabel>(view.get(), "ext4Note")), c.ext4Note);
        // Only the beginning is compared; the text after the line break may change without
        // breaking the test.
        if (c.ext4Note) {
            EXPECT_TRUE(child<QLabel>(view.get(), "ext4Note")
                            ->text()
                            .startsWith("ext4 writes are experimental and do not use its "
                                        "journal. An interrupted write session requires a "
                                        "filesystem check with e2fsck.\n"));
        }
        EXPECT_EQ(shown(child<QLabel>(view.get(), "apfsNote")), c.apfsNote);
        EXPECT_EQ(shown(child<QLabel>(view.get(), "attributesNote")), c.attributesNote);
        EXPECT_EQ(child<QComboBox>(view.get(), "idle")->currentData().toInt(), c.idleTag);
        EXPECT_EQ(shown(child<QLineEdit>(view.get(), "duration")), c.customRow);
        // Read for hidden fields too, since this is the value the user meets first on choosing a
        // custom time.
        EXPECT_EQ(child<QLineEdit>(view.get(), "duration")->text(), c.duration);
        EXPECT_TRUE(child<QLabel>(view.get(), "writeNote")
                        ->text()
                        .startsWith(c.networkNote ? "Network writes" : "Experimental writes"));
        if (!c.networkNote) {
            // The guests written here: APFS mounts read-only.
            EXPECT_EQ(child<QLabel>(view.get(), "writeNote")->text().toStdString(),
                      "Experimental writes support exFAT, ext4, and NTFS containers created by "
                      "Brimvale. Check credentials to detect support. Changes apply on the next "
                      "mount.");
        }
    }
    auto view = box(localEntry("/c/Photos.xqm"));
    // With no label saved, the hint is the file's name without folder and extension: /c/Photos.xqm
    // gives Photos.
    EXPECT_EQ(child<QLineEdit>(view.get(), "label")->placeholderText(), "Photos");
}

TEST_F(MountPreferencesTest, LabelIsSavedTrimmed) {
    // The idle time of 900 seconds is there to be kept: a save that sent only the label would lose
    // it and fail the comparison below.
    auto view = box(localEntry("/c/a.xqm", std::nullopt, preferences(true, 900, false, "Saved")));
    auto *label = child<QLineEdit>(view.get(), "label");
    auto *save = child<QPushButton>(view.get(), "saveLabel");
    EXPECT_EQ(label->text(), "Saved");
    EXPECT_FALSE(save->isEnabled());
    // Trimmed, this equals the saved label, so there is nothing to save and the button stays off.
    label->setText("  Saved \n");
    EXPECT_FALSE(save->isEnabled());
    const struct {
        const char *typed;
        std::optional<std::string> saved;
    } cases[] = {{"  Photos  ", "Photos"}, {"   ", std::nullopt}};
    // Spaces alone trim to nothing, which is saved as no label at all, not as an empty one.
    for (const auto &c : cases) {
        label->setText(c.typed);
        ASSERT_TRUE(save->isEnabled());
        save->click();
        EXPECT_EQ(lastSaved(), preferences(true, 900, false, c.saved));
    }
    // Without saved preferences, the defaults plus the change.
    auto fresh = box(localEntry("/c/b.xqm"));
    child<QLineEdit>(fresh.get(), "label")->setText("New");
    child<QPushButton>(fresh.get(), "saveLabel")->click();
    EXPECT_EQ(lastSaved(), preferences(true, std::nullopt, false, "New"));
}

TEST_F(MountPreferencesTest, InactivityPresetsAndCustomMinutes) {
    auto view = box(localEntry("/c/a.xqm", std::nullopt, preferences(true, 900)));
    auto *idle = child<QComboBox>(view.get(), "idle");
    pick(idle, 3600);
    EXPECT_EQ(lastSaved().idleSeconds, 3600);
    // Taken before the custom row is chosen, so that a save made by that choice would show as a
    // higher count.
    const std::size_t saves = model_.calls.size();
    pick(idle, -1);
    EXPECT_EQ(model_.calls.size(), saves);  // choosing "Custom…" saves nothing
    EXPECT_TRUE(view->custom());
    auto *duration = child<QLineEdit>(view.get(), "duration");
    auto *apply = child<QPushButton>(view.get(), "apply");
    EXPECT_TRUE(shown(duration));
    // Whole minutes from 1 to 525600 are accepted, and the save holds seconds: 525600 * 60 =
    // 31536000, which is 365 days. A leading plus sign passes, so "+5" gives 300. Zero, one minute
    // too many, fractions, letters and an empty field are refused.
    const struct {
        const char *minutes;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"0", std::nullopt},   {"525601", std::nullopt}, {"ab", std::nullopt}, {"", std::nullopt},
        {"1.5", std::nullopt}, {"525600", 31536000},     {"+5", 300},          {"1", 60},
    };
    for (const auto &c : cases) {
        duration->setText(c.minutes);
        // For a refused text the button is off, so nothing is clicked and the last save stays that
        // of an earlier step.
        EXPECT_EQ(apply->isEnabled(), c.seconds.has_value()) << c.minutes;
        if (c.seconds) {
            apply->click();
            EXPECT_EQ(lastSaved().idleSeconds, c.seconds) << c.minutes;
            // Applying a time leaves the custom row open, so another value can be typed at once.
            EXPECT_TRUE(view->custom());
        }
    }
    pick(idle, 0);
    // The tag 0 is saved as no value, not as zero seconds.
    EXPECT_EQ(lastSaved().idleSeconds, std::nullopt);
    EXPECT_FALSE(shown(duration));
}

TEST_F(MountPreferencesTest, WritesAreTurnedOnOnlyAfterConfirmation) {
    const ContainerInfo writable = makeInfo({{"experimentalWriteSupported", true}});
    // Mounting at login starts switched on, so the save below can show that enabling writes
    // switches it off.
    auto view = box(localEntry("/c/a.xqm", writable, preferences(true, std::nullopt, true)));
    auto *readOnly = child<QCheckBox>(view.get(), "readOnly");

    // The answer is the index of a button and must be set before the click, because the alert is
    // asked and answered during it.
    alerts_.answer = 0;  // Cancel
    readOnly->click();
    ASSERT_EQ(alerts_.titles.size(), 1u);
    EXPECT_EQ(alerts_.titles.back(), "Enable Experimental Writes?");
    // The first button is the default one: Return keeps the mount read-only.
    EXPECT_EQ(alerts_.buttons.back(), (QStringList{"Cancel", "Enable Writes"}));
    // click() has already flipped the box when the question comes, so a cancelled change must
    // check it again.
    EXPECT_TRUE(readOnly->isChecked());
    EXPECT_TRUE(model_.calls.empty());

    alerts_.answer = 1;  // Enable Writes
    readOnly->click();
    // Login goes from true to false in the same save, because a writable mount does not go
    // together with mounting at login.
    EXPECT_EQ(lastSaved(), preferences(false, std::nullopt, false));

    // The inspector passes the saved entry back: sign-in is then off and
    // disabled.
    view->setEntry(localEntry("/c/a.xqm", writable, preferences(false)));
    auto *login = child<QCheckBox>(view.get(), "mountOnLogin");
    EXPECT_FALSE(login->isChecked());
    EXPECT_FALSE(login->isEnabled());

    // Without write support, read-only can be switched on but not off.
    MountReadOnlyToggle unsupported(model_.localizer(), alerts_, false, false);
    EXPECT_TRUE(unsupported.box()->isEnabled());
    // Turning read-only on needs no support for writes. Once on, the box locks, as the way back
    // would be to writes.
    unsupported.box()->click();
    EXPECT_TRUE(unsupported.readOnly());
    EXPECT_FALSE(unsupported.box()->isEnabled());
}

TEST_F(MountPreferencesTest, SessionNamesAndBusyStates) {
    LibraryEntry entry = localEntry("/c/a.xqm", std::nullopt, preferences(false));
    // A copy is passed, since the entry's path and id are needed below.
    auto view = box(entry);
    EXPECT_FALSE(shown(child<QLabel>(view.get(), "mountName")));
    MountSession session;
    session.id = Uuid::random();
    // The session has a random id of its own, so the path is what ties it to the entry.
    session.path = entry.path;
    session.guestPath = "/run/user/0/Brimvale/a";
    session.phase = MountPhase::mounted;
    session.filesystemBackend = "exfat";
    session.finderName = "PHOTOS";
    session.preferences = preferences(false);
    session.idleMessage = "The volume stayed mounted because it is busy.";
    model_.setSessions({session});
    EXPECT_TRUE(shown(child<QLabel>(view.get(), "mountName")));
    EXPECT_EQ(child<QLabel>(view.get(), "mountName")->text(), "PHOTOS");
    // The same name twice is shown once.
    EXPECT_FALSE(shown(child<QLabel>(view.get(), "finderName")));
    EXPECT_TRUE(shown(child<QLabel>(view.get(), "idleMessage")));
    // Without a backend the mount name changes from PHOTOS to a. The two names now differ, so the
    // second label appears.
    session.filesystemBackend.reset();
    model_.setSessions({session});
    EXPECT_EQ(child<QLabel>(view.get(), "mountName")->text(), "a");
    EXPECT_TRUE(shown(child<QLabel>(view.get(), "finderName")));

    EXPECT_TRUE(view->isEnabled());
    // Either an activity under this entry's id or the flag for unmounting everything disables the
    // view. Each is ended before the other is set, so that both are seen to work alone.
    model_.setActivity({.id = entry.id, .title = "Mounting"});
    EXPECT_FALSE(view->isEnabled());
    model_.endActivity(entry.id);
    EXPECT_TRUE(view->isEnabled());
    model_.setUnmountingAllFlag(true);
    EXPECT_FALSE(view->isEnabled());
    model_.setUnmountingAllFlag(false);

    // Must come after the flag is cleared: click() does nothing on a disabled button.
    child<QPushButton>(view.get(), "forget")->click();
    EXPECT_EQ(model_.calls.back().method, "forgetCredentials");
    EXPECT_EQ(model_.calls.back().entryPath, entry.path);
}

}  // namespace
}  // namespace quorlin::views
