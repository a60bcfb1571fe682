// The window's File and Container menus, the container actions menu, the
// table's context menu and the tray menu: titles, shortcuts, enabled states
// and what an item asks of the model.
#include <QtGui/QKeySequence>
#include <QtWidgets/QMenu>

#include <gtest/gtest.h>

#include <initializer_list>

#include "quorlin_window/container_actions.h"
#include "quorlin_window/tray_menu.h"
#include "window_support.h"

namespace quorlin::window {
namespace {

using Menus = WindowTest;

// Turns literals into the form that describe() is compared with: each is decoded as UTF-8, so that
// "…" and "·" match the menu's own text, and the order is kept. Because whole lists are compared,
// an item that is added, moved, renamed or switched off fails the test. In the expected lists
// "(off) " stands before a disabled item and "-" divides the groups.
QStringList list(std::initializer_list<const char *> items) {
    QStringList out;
    for (const char *entry : items) {
        out.append(QString::fromUtf8(entry));
    }
    return out;
}

// Finds an item by its exact text, ellipsis included, looking through the File menu before the
// Container menu. On a miss it records a failure and returns null, so a caller has to test the
// pointer before using it. Some titles change with the selection ("Unmount" can read "Retry
// Cleanup"), so the lookup suits a window whose titles are known, such as one with nothing
// selected.
QAction *anyItem(LibraryWindow &window, const char *title) {
    for (QMenu *menu : {window.fileMenu(), window.containerMenu()}) {
        for (QAction *action : menu->actions()) {
            if (action->text() == QString::fromUtf8(title)) {
                return action;
            }
        }
    }
    // ADD_FAILURE lets the function go on to its return; a fatal ASSERT would not compile in a
    // function that returns a value.
    ADD_FAILURE() << "no item " << title;
    return nullptr;
}

// An empty library leaves nothing to select, which gives both menus their plain titles. The two
// list comparisons fix order and enabled state; the table after them covers the shortcuts, which
// the described lists do not show.
TEST_F(Menus, TitlesAndShortcuts) {
    LibraryWindow &window = windowWith({});
    EXPECT_EQ(describe(*window.fileMenu()),
              list({"New Container…", "Image Removable Device…", "Open Containers…",
                    "Import from VeraCrypt…", "Add Network Container…", "-", "Settings…", "-",
                    "Quit Brimvale"}));
    EXPECT_EQ(describe(*window.containerMenu()),
              list({"(off) Mount…", "(off) Unmount", "-", "(off) Check Credentials…",
                    "(off) Change Password…", "(off) Convert Copy…",
                    "(off) Re-encrypt at Same Path…", "(off) Recover Replacement",
                    "(off) Export Decrypted Image…", "-", "(off) Show in File Manager"}))
        << "with nothing selected every Container item is disabled";
    // Each titled item of the two lists above has a row here, seven from File and nine from
    // Container. The loop walks this table and not the menus, so a new menu item needs its row
    // added by hand.
    const std::pair<const char *, const char *> shortcuts[] = {
        {"New Container…", "Ctrl+N"},
        {"Image Removable Device…", ""},
        {"Open Containers…", "Ctrl+O"},
        {"Import from VeraCrypt…", ""},
        {"Add Network Container…", ""},
        {"Settings…", "Ctrl+,"},
        {"Quit Brimvale", "Ctrl+Q"},
        {"Mount…", "Ctrl+Shift+M"},
        {"Unmount", "Ctrl+Shift+U"},
        {"Check Credentials…", "Ctrl+K"},
        {"Change Password…", ""},
        {"Convert Copy…", ""},
        {"Re-encrypt at Same Path…", ""},
        {"Recover Replacement", ""},
        {"Export Decrypted Image…", "Ctrl+Shift+E"},
        {"Show in File Manager", ""},
    };
    for (const auto &[title, keys] : shortcuts) {
        SCOPED_TRACE(title);
        // A missing title has already been reported by anyItem(), so the loop only skips the
        // dereference and goes on to check the other rows.
        if (QAction *action = anyItem(window, title)) {
            EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromUtf8(keys)));
        }
    }
}

// Each row opens a window on one entry, gives it a session if the row has a phase, selects it and
// compares the whole Container menu. The first rows vary the check result without a session; the
// last three keep an empty check result and vary the session, so their differences from "a checked
// container" come from the session alone.
TEST_F(Menus, ContainerMenuFollowsTheSelection) {
    struct Row {
        const char *what;
        // What the last check found. Json::object() is a result with no flag set, the base case
        // from which the other rows differ.
        Json info;
        bool network;
        const char *phase;  // null: no session
        QStringList items;
    };
    // Read each row against the first. keyfileRequired switches off only the same-path
    // re-encryption. recoveryRequired with recoveryCopyAvailable blocks Mount and turns "Change
    // Password…" into "Create Recovery Copy…", while recoveryRequired alone leaves just "Recover
    // Replacement" and "Show in File Manager". With a session, the second item carries the phase:
    // "Unmount", "Dismiss Write Error" or "Retry Cleanup".
    const Row rows[] = {
        {"a checked container", Json::object(), false, nullptr,
         list({"Mount…", "(off) Unmount", "-", "Check Credentials…", "Change Password…",
               "Convert Copy…", "Re-encrypt at Same Path…", "(off) Recover Replacement",
               "Export Decrypted Image…", "-", "Show in File Manager"})},
        {"an unencrypted image",
         {{"plaintext", true}},
         false,
         nullptr,
         list({"Mount…", "(off) Unmount", "-", "Check Credentials…", "(off) Change Password…",
               "Convert Copy…", "(off) Re-encrypt at Same Path…", "(off) Recover Replacement",
               "Export Decrypted Image…", "-", "Show in File Manager"})},
        // The same-path copy cannot be given a replacement keyfile, so a
        // container that needs one is not offered it here either.
        {"a keyfile container",
         {{"keyfileRequired", true}},
         false,
         nullptr,
         list({"Mount…", "(off) Unmount", "-", "Check Credentials…", "Change Password…",
               "Convert Copy…", "(off) Re-encrypt at Same Path…", "(off) Recover Replacement",
               "Export Decrypted Image…", "-", "Show in File Manager"})},
        {"a recovery copy",
         {{"recoveryRequired", true}, {"recoveryCopyAvailable", true}},
         false,
         nullptr,
         list({"(off) Mount…", "(off) Unmount", "-", "Check Credentials…", "Create Recovery Copy…",
               "Convert Copy…", "Re-encrypt at Same Path…", "(off) Recover Replacement",
               "Export Decrypted Image…", "-", "Show in File Manager"})},
        {"an unfinished replacement",
         {{"recoveryRequired", true}},
         false,
         nullptr,
         list({"(off) Mount…", "(off) Unmount", "-", "(off) Check Credentials…",
               "(off) Change Password…", "(off) Convert Copy…", "(off) Re-encrypt at Same Path…",
               "Recover Replacement", "(off) Export Decrypted Image…", "-",
               "Show in File Manager"})},
        {"mounted", Json::object(), false, "mounted",
         list({"(off) Mount…", "Unmount", "-", "(off) Check Credentials…", "(off) Change Password…",
               "(off) Convert Copy…", "(off) Re-encrypt at Same Path…", "(off) Recover Replacement",
               "(off) Export Decrypted Image…", "-", "Show in File Manager"})},
        {"a failed write", Json::object(), false, "writeFailed",
         list({"(off) Mount…", "Dismiss Write Error", "-", "(off) Check Credentials…",
               "(off) Change Password…", "(off) Convert Copy…", "(off) Re-encrypt at Same Path…",
               "(off) Recover Replacement", "(off) Export Decrypted Image…", "-",
               "Show in File Manager"})},
        {"a session still starting", Json::object(), false, "starting",
         list({"(off) Mount…", "Retry Cleanup", "-", "(off) Check Credentials…",
               "(off) Change Password…", "(off) Convert Copy…", "(off) Re-encrypt at Same Path…",
               "(off) Recover Replacement", "(off) Export Decrypted Image…", "-",
               "Show in File Manager"})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const LibraryEntry entry = entryFor("disk.xqm", row.info);
        LibraryWindow &window = windowWith({entry});
        // The session belongs to the entry through its path, so it is made from entry.path and not
        // from a name typed again. A null phase has to skip this step, as it means that no session
        // exists.
        if (row.phase != nullptr) {
            setSessions({app::makeSession(entry.path, row.phase)});
        }
        // The Container menu describes the selected entry. Without this call every row would show
        // the all-disabled list of TitlesAndShortcuts.
        select(entry);
        EXPECT_EQ(describe(*window.containerMenu()), row.items);
    }
}

// Two separate locks: what a network entry takes away from the menus while it is selected, and
// what a running unmount-all takes away from the File menu.
TEST_F(Menus, NetworkSelectionAndCreationLocks) {
    const NetworkSource source{"nas.local", "vault", "disk.xqm", std::nullopt};
    const LibraryEntry network = LibraryEntry::forNetwork(source);
    LibraryWindow &window = windowWith({network});
    select(network);
    // The same item is enabled in every row of the table above, where the entries are local files.
    EXPECT_FALSE(item(*window.containerMenu(), "Show in File Manager")->isEnabled());
    EXPECT_FALSE(window.refreshAction()->isEnabled()) << "a network entry without a session";

    // While an unmount-all runs, only Open Containers… stays enabled.
    app::AppModelTestAccess::setUnmountingAll(*model_, true);
    // The flag was set through the test access, so the window is told to refresh at once and the
    // comparison does not depend on when the change would otherwise reach the menus.
    window.refreshNow();
    // The four items that create or add a container are off. Settings and Quit are not part of the
    // lock and stay enabled.
    EXPECT_EQ(describe(*window.fileMenu()),
              list({"(off) New Container…", "(off) Image Removable Device…", "Open Containers…",
                    "(off) Import from VeraCrypt…", "(off) Add Network Container…", "-",
                    "Settings…", "-", "Quit Brimvale"}));
}

// The items report to different places, and each is checked where it ends: a credentials check
// becomes a request in the model, Unmount reaches commands_, revealing a file reaches
// fileManager_, and Quit and Settings reach shell_. The expectations directly follow the triggers
// because the effects are due before trigger() returns.
TEST_F(Menus, ContainerMenuItemsAskTheModel) {
    const LibraryEntry entry = entryFor("disk.xqm", Json::object());
    LibraryWindow &window = windowWith({entry});
    select(entry);
    item(*window.containerMenu(), "Check Credentials…")->trigger();
    // A fatal check, as the next two lines dereference the optional.
    ASSERT_TRUE(model_->unlockRequest());
    // The request carries its purpose as well as its entry, so both are compared: a request for
    // the right container with another action would be a wrong one.
    EXPECT_EQ(model_->unlockRequest()->action, app::UnlockAction::verify);
    EXPECT_EQ(model_->unlockRequest()->entry.id, entry.id);
    // Drops the request, so that the Unmount step below starts with none pending.
    model_->setUnlockRequest(std::nullopt);

    // Unmount is enabled only once the entry has a session. Triggering a disabled action does
    // nothing, so without this line no call would be recorded.
    setSessions({app::makeSession(entry.path, "mounted")});
    item(*window.containerMenu(), "Unmount")->trigger();
    item(*window.containerMenu(), "Show in File Manager")->trigger();
    // Comparing the whole vector shows that the unmount was asked exactly once and that the reveal
    // did not come through the commands as well.
    EXPECT_EQ(commands_.calls, std::vector<std::string>{"unmount disk.xqm"});
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"reveal " + entry.path});

    item(*window.fileMenu(), "Add Network Container…")->trigger();
    EXPECT_TRUE(model_->showNetworkPicker());
    // The shell of the fixture only records the request, so the test can go on after Quit and
    // trigger Settings. The recorded order is the order of the triggers.
    item(*window.fileMenu(), "Quit Brimvale")->trigger();
    item(*window.fileMenu(), "Settings…")->trigger();
    EXPECT_EQ(shell_.calls, (std::vector<std::string>{"quit", "settings"}));
}

// Checks addContainerFileActions() on a bare menu, without the window's own items around it.
// Unlike the Container menu, which keeps a fixed set of items and disables them, this list also
// leaves items out: "Recover Replacement" appears only for the unfinished replacement, and "Verify
// All Data…" only for some kinds.
TEST_F(Menus, ContainerActionsPerKindOfEntry) {
    struct Row {
        const char *what;
        // nullptr makes a null Json, which stands for an entry that was never checked. That
        // differs from an empty object, a check that found nothing special.
        Json info;
        // Makes the loop give the entry a network source on top of its check result.
        bool network;
        QStringList items;
    };
    // The first row carries flags that would disable most actions of a local file, yet a network
    // entry gets its own three items, all enabled. Among the local rows, keyfileRequired and
    // networkProfile both add "Verify All Data…" after the last separator, but only
    // keyfileRequired switches off the same-path re-encryption.
    const Row rows[] = {
        {"a network entry, whatever its check says",
         {{"plaintext", true}, {"recoveryRequired", true}},
         true,
         list({"Quick Network Check…", "Verify All Data…", "Recover Local Copy…"})},
        {"never checked", nullptr, false,
         list({"Check Credentials…", "Change Password…", "-", "Check and Repair Copy…",
               "Convert Copy…", "Re-encrypt at Same Path…", "Export Decrypted Image…", "-"})},
        {"an unencrypted image",
         {{"plaintext", true}},
         false,
         list({"Check Credentials…", "(off) Change Password…", "-", "(off) Check and Repair Copy…",
               "Convert Copy…", "(off) Re-encrypt at Same Path…", "Export Decrypted Image…", "-"})},
        {"a keyfile container",
         {{"keyfileRequired", true}},
         false,
         list({"Check Credentials…", "Change Password…", "-", "Check and Repair Copy…",
               "Convert Copy…", "(off) Re-encrypt at Same Path…", "Export Decrypted Image…", "-",
               "Verify All Data…"})},
        {"a recovery copy",
         {{"recoveryRequired", true}, {"recoveryCopyAvailable", true}},
         false,
         list({"Check Credentials…", "Create Recovery Copy…", "-", "(off) Check and Repair Copy…",
               "Convert Copy…", "Re-encrypt at Same Path…", "Export Decrypted Image…", "-"})},
        {"an unfinished replacement",
         {{"recoveryRequired", true}},
         false,
         list({"(off) Check Credentials…", "(off) Change Password…", "-",
               "(off) Check and Repair Copy…", "(off) Convert Copy…",
               "(off) Re-encrypt at Same Path…", "(off) Export Decrypted Image…",
               "Recover Replacement", "-"})},
        {"a network profile",
         {{"networkProfile", true}},
         false,
         list({"Check Credentials…", "Change Password…", "-", "Check and Repair Copy…",
               "Convert Copy…", "Re-encrypt at Same Path…", "Export Decrypted Image…", "-",
               "Verify All Data…"})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LibraryEntry entry = entryFor("disk.xqm", row.info);
        // The source is added after entryFor() has stored the check result, so the entry has both
        // and the row can show which of them decides.
        if (row.network) {
            entry.network = NetworkSource{"nas.local", "vault", "disk.xqm", std::nullopt};
        }
        windowWith({entry});
        // A new menu for each row, so that the comparison sees the items of one entry only.
        QMenu menu;
        addContainerFileActions(menu, *model_, current(entry), commands_);
        EXPECT_EQ(describe(menu), row.items);
    }
}

// Recovery needs no further question: the command is recorded as soon as trigger() returns, where
// "Check Credentials…" first leaves an unlock request in the model.
TEST_F(Menus, RecoverReplacementStartsAtOnce) {
    // recoveryRequired has to stand alone here. With recoveryCopyAvailable beside it the menu has
    // no "Recover Replacement" item to trigger.
    const LibraryEntry entry = entryFor("disk.xqm", {{"recoveryRequired", true}});
    windowWith({entry});
    QMenu menu;
    addContainerFileActions(menu, *model_, current(entry), commands_);
    item(menu, "Recover Replacement")->trigger();
    EXPECT_EQ(commands_.calls, std::vector<std::string>{"recover disk.xqm"});
}

// Checks the two ends of the context menu, the session items at the top and the library items at
// the bottom. The part between them is left to ContainerActionsPerKindOfEntry.
TEST_F(Menus, ContextMenuPerSession) {
    struct Row {
        const char *phase;  // null: no session
        const char *first;
        const char *second;  // null: one item
    };
    const Row rows[] = {
        {nullptr, "Mount…", nullptr},
        {"mounted", "Open in File Manager", "Unmount"},
        {"starting", "(off) Open in File Manager", "Retry Cleanup"},
        {"writeFailed", "(off) Open in File Manager", "Dismiss Write Error"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.phase != nullptr ? row.phase : "no session");
        const LibraryEntry entry = entryFor("disk.xqm", Json::object());
        LibraryWindow &window = windowWith({entry});
        if (row.phase != nullptr) {
            setSessions({app::makeSession(entry.path, row.phase)});
        }
        QMenu menu;
        window.fillContextMenu(menu, entry.id);
        QStringList items = describe(menu);
        // Guards the at() calls below, which must not go past the end. With the smallest size
        // allowed, 6, the tail of four begins at index 2, the highest index read from the top.
        ASSERT_GE(items.size(), 6);
        EXPECT_EQ(items.at(0).toStdString(), row.first);
        // The index of the first separator. A mounted entry has "Open in File Manager" at 0 and
        // "Unmount" at 1, so the separator is at 2; without a session "Mount…" stands alone and it
        // is at 1.
        const int next = row.second != nullptr ? 2 : 1;
        if (row.second != nullptr) {
            EXPECT_EQ(items.at(1).toStdString(), row.second);
        }
        EXPECT_EQ(items.at(next), QStringLiteral("-"));
        // Only the last four items are compared, so the length of the middle part does not matter
        // here: of 12 items, mid(8) leaves indexes 8 to 11.
        EXPECT_EQ(items.mid(items.size() - 4),
                  list({"-", "Add Favorite", "Show in File Manager", "Remove from Library"}));
    }
}

// The favourite flag turns "Add Favorite" into "Remove Favorite", and the network source removes
// "Show in File Manager", so the tail is one item shorter than in the test above.
TEST_F(Menus, ContextMenuOfANetworkEntryOrNone) {
    LibraryEntry entry = entryFor("disk.xqm");
    entry.favorite = true;
    entry.network = NetworkSource{"nas.local", "vault", "disk.xqm", std::nullopt};
    LibraryWindow &window = windowWith({entry});
    QMenu menu;
    window.fillContextMenu(menu, entry.id);
    EXPECT_EQ(describe(menu).mid(describe(menu).size() - 3),
              list({"-", "Remove Favorite", "Remove from Library"}));
    QMenu none;
    // No entry at all, then an id that the library does not hold. Both calls fill the same menu,
    // so the one check at the end covers the two cases.
    window.fillContextMenu(none, std::nullopt);
    window.fillContextMenu(none, Uuid::random());
    EXPECT_TRUE(none.actions().isEmpty());
}

// The primary action depends on the phase of the session. While it is "starting" the action must
// do nothing; once it is "mounted" the action opens the volume. The second setSessions() puts the
// mounted session in place of the starting one.
TEST_F(Menus, DoubleClickMountsOrOpens) {
    const LibraryEntry entry = entryFor("disk.xqm", Json::object());
    LibraryWindow &window = windowWith({entry});
    setSessions({app::makeSession(entry.path, "starting")});
    window.primaryAction(entry.id);
    EXPECT_TRUE(fileManager_.calls.empty()) << "a session not mounted: nothing";
    setSessions({app::makeSession(entry.path, "mounted")});
    window.primaryAction(entry.id);
    // What is opened is the mounted volume's directory, not the container file, which is what
    // "reveal" is given in ContainerMenuItemsAskTheModel.
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"open /run/user/0/Brimvale/volume"});
}

// Only a model is made, no window: the tray menu is built from the model and the three services.
// With no entries and no sessions, the recent and session groups vanish together with their
// separators.
TEST_F(Menus, TrayMenuOfAnEmptyLibrary) {
    makeModel();
    QMenu menu;
    buildTrayMenu(menu, *model_, TrayServices{&shell_, &commands_, &fileManager_});
    EXPECT_EQ(describe(menu), list({"Show Brimvale", "New Container…", "Open Containers…", "-",
                                    "Settings…", "Quit Brimvale"}));
    item(menu, "Quit Brimvale")->trigger();
    item(menu, "Settings…")->trigger();
    item(menu, "Show Brimvale")->trigger();
    EXPECT_EQ(shell_.calls, (std::vector<std::string>{"quit", "settings", "showLibrary"}));
}

// Eight entries and three sessions show that the two groups of the menu are independent: the
// recent list is cut to five, while the session list is not limited to recent entries, or even to
// the library.
TEST_F(Menus, TrayMenuListsFiveRecentContainersAndTheSessions) {
    std::vector<LibraryEntry> entries;
    for (int index = 1; index <= 8; ++index) {
        LibraryEntry entry = entryFor("Disk " + std::to_string(index) + ".xqm");
        // Later numbers are opened later: Disk 8 gets 800 and Disk 1 gets 100. Newest first, the
        // five kept are Disk 8 down to Disk 4 (400), and Disk 3 (300) is the first one dropped.
        entry.lastOpened = Date{static_cast<double>(index) * 100.0};
        entries.push_back(entry);
    }
    windowWith(entries);
    // entries counts from 0, so entries[7] is Disk 8, which is also among the recent ones, and
    // entries[0] below is Disk 1, which is not.
    MountSession mounted = app::makeSession(entries[7].path, "mounted");
    MountSession starting = app::makeSession(entries[0].path, "starting");
    // Mounted from the command-line tool: not in the library.
    MountSession stranger = app::makeSession(temp_.file("other.xqm"), "mounted");
    setSessions({mounted, starting, stranger});
    QMenu menu;
    buildTrayMenu(menu, *model_, TrayServices{&shell_, &commands_, &fileManager_});
    // The session items follow the order given to setSessions(). The starting session has its open
    // item disabled and offers "Retry Cleanup"; the one outside the library can be opened but has
    // no "Unmount" of its own.
    EXPECT_EQ(describe(menu),
              list({"Show Brimvale", "New Container…", "Open Containers…", "-", "Disk 8.xqm",
                    "Disk 7.xqm", "Disk 6.xqm", "Disk 5.xqm", "Disk 4.xqm", "-",
                    "Disk 8.xqm · Open in File Manager", "Disk 8.xqm · Unmount",
                    "(off) Disk 1.xqm · Open in File Manager", "Disk 1.xqm · Retry Cleanup",
                    "other.xqm · Open in File Manager", "Unmount All and Quit", "-", "Settings…",
                    "Quit Brimvale"}));

    item(menu, "Disk 1.xqm · Retry Cleanup")->trigger();
    EXPECT_EQ(model_->selection(), entries[0].id) << "the container is selected first";
    // "Retry Cleanup" is the unmount command under another title, so the recorded call is the same
    // as for "Unmount".
    EXPECT_EQ(commands_.calls, std::vector<std::string>{"unmount Disk 1.xqm"});
    item(menu, "Disk 8.xqm · Open in File Manager")->trigger();
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"open /run/user/0/Brimvale/volume"});
    item(menu, "Unmount All and Quit")->trigger();
    EXPECT_EQ(commands_.calls.back(), "unmountAll");

    // Not while an activity runs or an unmount-all is under way.
    app::AppModelTestAccess::setActivity(*model_, app::Activity{entries[2].id, "Checking"});
    // The menu is built again after each change of state, and item() looks its actions up anew, so
    // no action from an earlier build is used.
    buildTrayMenu(menu, *model_, TrayServices{&shell_, &commands_, &fileManager_});
    EXPECT_FALSE(item(menu, "Unmount All and Quit")->isEnabled());
    // The activity is cancelled before the flag is set, so that the second check is about the
    // unmount-all and not about the activity.
    model_->cancel(entries[2].id);
    app::AppModelTestAccess::setUnmountingAll(*model_, true);
    buildTrayMenu(menu, *model_, TrayServices{&shell_, &commands_, &fileManager_});
    EXPECT_FALSE(item(menu, "Unmount All and Quit")->isEnabled());
    EXPECT_FALSE(item(menu, "New Container…")->isEnabled());
}

// Without a tray icon (the offscreen platform has none, as GNOME without
// extensions), the window's Volumes menu holds what the tray menu would:
// each mounted volume and "Unmount All and Quit".
TEST_F(Menus, VolumesMenuWhereNoTrayIconExists) {
    const LibraryEntry entry = entryFor("Disk.xqm");
    // keepsRunning is how the shell tells the window whether a tray icon exists. It is set before
    // the window is made, so that the first menu already follows it.
    shell_.keepsRunning = false;
    LibraryWindow &window = windowWith({entry});
    // This reference is used until the end of the test, so a refresh has to refill this same QMenu
    // and not put another in its place.
    QMenu &volumes = *window.volumesMenu();
    EXPECT_TRUE(window.volumesMenu()->menuAction()->isVisible());
    // With nothing mounted the menu holds one disabled line, so opening it still shows something.
    EXPECT_EQ(describe(volumes), list({"(off) No Mounted Volumes"}));

    MountSession mounted = app::makeSession(entry.path, "mounted");
    MountSession stranger = app::makeSession(temp_.file("other.xqm"), "mounted");
    setSessions({mounted, stranger});
    window.refreshNow();
    // The same items as the session group of the tray menu: a volume from outside the library can
    // be opened but not unmounted singly.
    EXPECT_EQ(describe(volumes),
              list({"Disk.xqm · Open in File Manager", "Disk.xqm · Unmount",
                    "other.xqm · Open in File Manager", "Unmount All and Quit"}));
    item(volumes, "Disk.xqm · Open in File Manager")->trigger();
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"open /run/user/0/Brimvale/volume"});
    item(volumes, "Disk.xqm · Unmount")->trigger();
    item(volumes, "Unmount All and Quit")->trigger();
    EXPECT_EQ(commands_.calls, (std::vector<std::string>{"unmount Disk.xqm", "unmountAll"}));
    app::AppModelTestAccess::setUnmountingAll(*model_, true);
    window.refreshNow();
    EXPECT_FALSE(item(volumes, "Unmount All and Quit")->isEnabled());

    // With a tray icon the menu is not shown: the tray menu has the items.
    shell_.keepsRunning = true;
    window.refreshNow();
    // A QMenu in a menu bar is shown or hidden through its menuAction(), so that is the visibility
    // to check, not that of the menu itself.
    EXPECT_FALSE(window.volumesMenu()->menuAction()->isVisible());
}

}  // namespace
}  // namespace quorlin::window
