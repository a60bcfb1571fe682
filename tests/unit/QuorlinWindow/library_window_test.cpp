// The library window over a real model: what it shows for the library's
// states, the inspector for each state of an entry, the footers, the sheets
// and the alert the model asks for, and dropped or forwarded files.
#include <QtCore/QMimeData>
#include <QtGui/QDropEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quorlin/control_protocol.h"
#include "quorlin/service_build.h"
#include "quorlin_window/inspector.h"
#include "quorlin_window/library_table.h"
#include "quorlin_window/status_view.h"
#include "window_support.h"

namespace quorlin::window {
namespace {

using Window = WindowTest;

// The texts of the visible labels and buttons under `widget`, in order.
QStringList texts(const QWidget *widget) {
    // Widgets come out parent first, so a group box title precedes the texts inside the box.
    QStringList out;
    for (const QWidget *child : widget->findChildren<QWidget *>()) {
        // isVisibleTo answers whether the child would show if `widget` itself were shown. That
        // lets tests read the texts of windows and rows that were never put on screen, while parts
        // hidden on purpose stay out.
        if (!child->isVisibleTo(widget)) {
            continue;
        }
        if (const auto *label = qobject_cast<const QLabel *>(child)) {
            // Labels without text are dropped, but a button without text still adds an empty
            // string, which matters to tests that compare the whole list.
            if (!label->text().isEmpty()) {
                out.append(label->text());
            }
        } else if (const auto *button = qobject_cast<const QAbstractButton *>(child)) {
            out.append(button->text());
        } else if (const auto *box = qobject_cast<const QGroupBox *>(child)) {
            out.append(box->title());
        }
    }
    return out;
}

// The children named `name` that are shown (rows being replaced are hidden
// until they are deleted).
QList<QWidget *> visible(const QWidget *widget, const char *name) {
    QList<QWidget *> shown;
    for (QWidget *child : widget->findChildren<QWidget *>(QString::fromLatin1(name))) {
        if (child->isVisibleTo(widget)) {
            shown.append(child);
        }
    }
    return shown;
}

// Finds the first shown push button whose text equals `title` exactly, whether it is enabled or
// not. Tool buttons are not push buttons, so they have to be looked up by object name instead. If
// nothing matches, the failure message lists the texts that were there; ADD_FAILURE does not end
// the test, so the function goes on to return null.
QPushButton *button(const QWidget *widget, const QString &title) {
    for (QPushButton *candidate : widget->findChildren<QPushButton *>()) {
        if (candidate->text() == title && candidate->isVisibleTo(widget)) {
            return candidate;
        }
    }
    ADD_FAILURE() << "no button " << title.toStdString() << " among "
                  << texts(widget).join(QStringLiteral(" | ")).toStdString();
    return nullptr;
}

// Reads the names from the table's own model, row by row, so the result carries the order the
// table shows as well as the names. The text comes from the accessible role of the name column,
// not from its display role.
QStringList tableNames(const LibraryWindow &window) {
    QStringList names;
    const QAbstractItemModel *rows = window.table()->model();
    for (int row = 0; row < rows->rowCount(); ++row) {
        names.append(rows->index(row, kNameColumn).data(Qt::AccessibleTextRole).toString());
    }
    return names;
}

TEST_F(Window, ContentPagesFollowTheLibraryFilterAndSearch) {
    LibraryWindow &empty = windowWith({});
    // The search is set while the library is empty, so two pages could apply: the one for no
    // entries and the one for no matches. The first has to win.
    model_->setSearch(QStringLiteral("disk"));
    empty.refreshNow();
    EXPECT_EQ(empty.content()->currentWidget()->objectName(), QStringLiteral("emptyLibrary"))
        << "an empty library shows its page even while a search is set";
    EXPECT_EQ(empty.statusCount()->text(), QStringLiteral("0 containers"));

    // Disk 10 is handed over first and is the only favorite. Comparing the names character by
    // character would give 1, 10, 2, and keeping the given order would start with 10, so the
    // expected 1, 2, 10 can only come from sorting by number. The fourth entry repeats the path of
    // Disk 1, which leaves three rows.
    LibraryEntry favorite = entryFor("Disk 10.xqm");
    favorite.favorite = true;
    LibraryWindow &window = windowWith(
        {favorite, entryFor("Disk 2.xqm"), entryFor("Disk 1.xqm"), entryFor("Disk 1.xqm")});
    EXPECT_EQ(window.content()->currentWidget(), window.table());
    EXPECT_EQ(tableNames(window), (QStringList{"Disk 1.xqm", "Disk 2.xqm", "Disk 10.xqm"}))
        << "digits compare by value; a second file of the same path is not listed twice";
    EXPECT_EQ(window.detailTitle()->text(), QStringLiteral("All Containers"));

    model_->setSearch(QStringLiteral("nothing like it"));
    window.refreshNow();
    EXPECT_EQ(window.content()->currentWidget()->objectName(), QStringLiteral("noResults"));
    EXPECT_EQ(window.statusCount()->text(), QStringLiteral("3 containers"))
        << "the count is the library's, whatever the search";
    // The search has to be cleared before the filter is tried, or the favorites would be narrowed
    // by it as well and the table would stay empty.
    model_->setSearch(QString());

    // The filter is tested in both directions: choosing a sidebar row has to reach the model, and
    // a filter set on the model has to reach the title after a refresh. Row 1 stands for the
    // favorites and row 0 for the whole library.
    window.sidebar()->setCurrentRow(1);
    window.refreshNow();
    EXPECT_EQ(model_->filter(), app::LibraryFilter::favorites);
    EXPECT_EQ(window.detailTitle()->text(), QStringLiteral("Favorites"));
    EXPECT_EQ(tableNames(window), QStringList{"Disk 10.xqm"});
    // Having no filter is a state of its own in the model, distinct from the filter `all`, yet it
    // shows the same title.
    model_->setFilter(std::nullopt);
    window.refreshNow();
    EXPECT_EQ(window.detailTitle()->text(), QStringLiteral("All Containers"));
    window.sidebar()->setCurrentRow(0);
    // Checked without a refresh: the sidebar has to change the model at once, while the window's
    // own texts follow at the next refresh.
    EXPECT_EQ(model_->filter(), app::LibraryFilter::all);

    // Typing in the search field searches.
    window.searchField()->setText(QStringLiteral("10"));
    // setText emits textChanged but not textEdited, which Qt keeps for edits by the user. Emitting
    // it by hand stands in for typing; without it a search tied to textEdited would not run.
    emit window.searchField()->textEdited(QStringLiteral("10"));
    window.refreshNow();
    EXPECT_EQ(tableNames(window), QStringList{"Disk 10.xqm"});
}

TEST_F(Window, InspectorFollowsTheSelection) {
    const LibraryEntry entry = entryFor("disk.xqm", Json::object());
    LibraryWindow &window = windowWith({entry});
    window.show();
    EXPECT_FALSE(window.inspectorPresented());
    EXPECT_FALSE(window.inspectorAction()->isEnabled());
    EXPECT_FALSE(window.refreshAction()->isEnabled());

    // The row is selected in the table here, not through the model, so this covers the way from
    // the view to the model. Further down the test goes the other way.
    window.table()->selectRow(0);
    window.refreshNow();
    EXPECT_EQ(model_->selection(), entry.id) << "the table's selection is the model's";
    EXPECT_TRUE(window.inspectorPresented());
    EXPECT_TRUE(window.inspectorAction()->isEnabled());
    EXPECT_TRUE(window.refreshAction()->isEnabled());

    // Closing the inspector leaves the selection alone, so from here on a selected entry and a
    // closed inspector exist together.
    window.inspectorAction()->trigger();
    EXPECT_FALSE(window.inspectorPresented()) << "the button closes it while the row stays";
    // The refresh without a selection matters: the same entry is picked again afterwards, and it
    // counts as a new selection only because the window has seen none in between.
    model_->setSelection(std::nullopt);
    window.refreshNow();
    select(entry);
    EXPECT_TRUE(window.inspectorPresented()) << "a new selection opens it again";
    model_->setSelection(std::nullopt);
    window.refreshNow();
    EXPECT_FALSE(window.inspectorPresented());
    EXPECT_FALSE(window.inspectorAction()->isEnabled());
    window.hide();
}

TEST_F(Window, InspectorPerState) {
    // One state of an entry and what the inspector has to say about it. The texts are compared as
    // whole strings, so "Off" in `absent` is not confused with a longer text that contains it.
    struct Row {
        const char *what;
        Json info;  // null: never checked
        // The phase of the mount session to set up for the entry; null means there is no session.
        const char *phase;
        // Whether an activity titled "Checking" runs on the entry, which is where that text and
        // the Cancel button in the last row come from.
        bool activity;
        QStringList present;
        QStringList absent;
    };
    // Sizes are shown in units of 1000: an allocatedSize of 4096 is 4.096 kB and reads "4.1 kB".
    // An entry whose info says `verified` is false still reads "Not checked" and shows its
    // container details, but no filesystem. The rows "verified and compressed" and "unverified"
    // check each other: the compression text expected in one is listed as absent in the other.
    const Row rows[] = {
        {"never checked",
         nullptr,
         nullptr,
         false,
         {"Not checked", "Mount…", "Location", "Show in File Manager", "Locate…", "Add Favorite"},
         {"Container Details", "Filesystem"}},
        {"unverified",
         {{"verified", false}, {"compression", "off"}},
         nullptr,
         false,
         {"Not checked", "Container Details", "Size", "1.0 MB", "Compression", "Off",
          "Encryption Algorithm", "AES-256-XTS"},
         {"Filesystem", "Fast (LZ4)"}},
        {"verified and compressed",
         {{"compression", "fast"}, {"allocatedSize", 4096}},
         nullptr,
         false,
         {"Checked", "Storage Used", "4.1 kB", "Fast (LZ4)", "Filesystem", "ext4"},
         {"Off"}},
        {"a damaged checkpoint",
         {{"recoveryRequired", true}, {"recoveryCopyAvailable", true}},
         nullptr,
         false,
         {"Recovery needed",
          "A recovery checkpoint is damaged. Create a verified encrypted copy with Convert Copy "
          "(or brimvale convert) and mount the copy. The original stays unchanged."},
         {}},
        {"mounted",
         Json::object(),
         "mounted",
         false,
         {"Mounted read-only", "Open in File Manager", "Unmount", "Mounted At",
          "/run/user/0/Brimvale/volume"},
         {"Mount…"}},
        {"a failed write",
         Json::object(),
         "writeFailed",
         false,
         {"Recovery needed", "Dismiss Write Error", "The volume stopped accepting writes."},
         {"Open in File Manager", "Unmount", "Mounted At"}},
        {"starting", Json::object(), "starting", false, {"Retry Cleanup"}, {"Mount…"}},
        {"an activity", Json::object(), nullptr, true, {"Checking", "Cancel"}, {"Mount…"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LibraryEntry entry = entryFor("disk.xqm", row.info);
        // A window is set up anew for every row, with the session and activity added before the
        // entry is selected, so the inspector is read in the state the row describes.
        LibraryWindow &window = windowWith({entry});
        if (row.phase != nullptr) {
            MountSession session = app::makeSession(entry.path, row.phase);
            // Both sides would be plain character pointers without the std::string, and == would
            // then compare addresses instead of text. Only this phase gets a message, because its
            // row expects the inspector to repeat it.
            if (std::string(row.phase) == "writeFailed") {
                session.message = "The volume stopped accepting writes.";
            }
            setSessions({session});
        }
        if (row.activity) {
            setActivity(app::Activity{entry.id, QStringLiteral("Checking")});
        }
        select(entry);
        const QStringList shown = texts(window.inspector()->widget());
        for (const QString &text : row.present) {
            EXPECT_TRUE(shown.contains(text)) << text.toStdString() << " missing from "
                                              << shown.join(QStringLiteral(" | ")).toStdString();
        }
        for (const QString &text : row.absent) {
            EXPECT_FALSE(shown.contains(text)) << text.toStdString() << " shown";
        }
        // Locate… and the remove button wait for the session or activity.
        const bool idle = row.phase == nullptr && !row.activity;
        // Locate… stays visible while the entry is busy and is merely disabled, so the lists of
        // texts above cannot tell the difference and the enabled state is checked separately.
        EXPECT_EQ(button(window.inspector()->widget(), QStringLiteral("Locate…"))->isEnabled(),
                  idle);
        // Fetched by object name because button() looks only at push buttons and this is a tool
        // button.
        EXPECT_EQ(window.inspector()
                      ->widget()
                      ->findChild<QToolButton *>(QStringLiteral("removeButton"))
                      ->isEnabled(),
                  idle);
    }
}

TEST_F(Window, InspectorButtonsAskTheModel) {
    LibraryEntry entry = entryFor("disk.xqm", Json::object());
    LibraryWindow &window = windowWith({entry});
    // The Open in File Manager and Unmount buttons need a mounted session, so it is set before the
    // entry is selected.
    setSessions({app::makeSession(entry.path, "mounted")});
    select(entry);
    button(window.inspector()->widget(), QStringLiteral("Open in File Manager"))->click();
    button(window.inspector()->widget(), QStringLiteral("Unmount"))->click();
    button(window.inspector()->widget(), QStringLiteral("Show in File Manager"))->click();
    // The three clicks end up in two recorders: opening the mount point and revealing the
    // container file go to the file manager, in the order clicked, while unmounting goes to the
    // commands. Opening uses the path of the mounted volume and revealing uses the path of the
    // container.
    EXPECT_EQ(fileManager_.calls, (std::vector<std::string>{"open /run/user/0/Brimvale/volume",
                                                            "reveal " + entry.path}));
    EXPECT_EQ(commands_.calls, std::vector<std::string>{"unmount disk.xqm"});

    button(window.inspector()->widget(), QStringLiteral("Add Favorite"))->click();
    window.refreshNow();
    // `entry` is a local copy from before the click, so the changed flag has to be read from the
    // entry as it is now.
    EXPECT_TRUE(current(entry).favorite);
    EXPECT_TRUE(texts(window.inspector()->widget()).contains(QStringLiteral("Remove Favorite")));

    // Opening a volume whose session is no longer mounted does nothing.
    setSessions({app::makeSession(entry.path, "starting")});
    openMountedVolume(*model_, entry, fileManager_);
    // The count is still the two calls from the clicks above, so the function added none.
    EXPECT_EQ(fileManager_.calls.size(), 2u);
}

TEST_F(Window, NetworkEntryInInspector) {
    LibraryEntry entry = entryFor("disk.xqm");
    // The network source is what sets this entry apart from the others: the inspector then shows
    // its last field word for word as the container identity, and leaves out the two buttons that
    // work on a local file.
    entry.network = NetworkSource{"nas.local", "vault", "disk.xqm",
                                  std::string("0123456789abcdef0123456789abcdef")};
    LibraryWindow &window = windowWith({entry});
    select(entry);
    const QStringList shown = texts(window.inspector()->widget());
    EXPECT_TRUE(shown.contains(QStringLiteral("Container Identity")));
    EXPECT_TRUE(shown.contains(QStringLiteral("0123456789abcdef0123456789abcdef")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Show in File Manager")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Locate…")));
}

TEST_F(Window, StatusBarPrecedence) {
    // What the service reports in one poll, and the text the status item has to show for it.
    struct Row {
        bool error;
        bool update;
        const char *shown;
    };
    windowWith({});
    // Waits until one timer is pending on the test clock, then stops the model's own polling, so
    // that the replies checked below come from the explicit poll() of each pass.
    ASSERT_TRUE(app::waitFor([&] { return clock_.pending() == 1; }));
    model_->stopSessionPolling();
    // The first two rows expect the same text, which shows that an error hides an available
    // update. The update text needs an update without an error, and with neither the item falls
    // back to the preview text.
    for (const Row &row :
         {Row{true, true, "Mount service unavailable"},
          Row{true, false, "Mount service unavailable"},
          Row{false, true, "Mount service update available"}, Row{false, false, "Mount Preview"}}) {
        SCOPED_TRACE(row.shown);
        // A warning is the service's error; a service of another build has
        // an update.
        MountServiceInfo info;
        info.instance = Uuid::random();
        info.pid = getpid();
        info.path = serviceProgram();
        // The fingerprint of the service program itself counts as the same build, so a reply
        // carrying it offers no update.
        info.build =
            row.update ? std::string(64, '0') : ServiceBuild::fingerprint(serviceProgram());
        // The script refers to `row` and `info` of this pass instead of copying them, so it must
        // run before the pass ends. The next pass installs its own script before it polls.
        service_->setScript([&](const MountRequest &request) {
            MountReply reply = app::emptyReply(request);
            if (row.error) {
                reply.warnings = std::vector<std::string>{"The mount service stopped."};
            }
            reply.service = info;
            return std::optional(reply);
        });
        // A fatal failure inside a helper returns only from the helper. The wrapper ends the test
        // here too, so the checks below do not run on an old reply.
        ASSERT_NO_FATAL_FAILURE(poll());
        EXPECT_EQ(window_->statusItem()->text().toStdString(), row.shown);
        EXPECT_EQ(window_->statusItem()->toolTip(),
                  row.error ? QStringLiteral("The mount service stopped.") : QString());
        // The recorder keeps calls across passes, so it is emptied right before the click to count
        // that click alone.
        shell_.calls.clear();
        window_->statusItem()->click();
        // Of the four rows only the third, an update without an error, gives 1. With an error and
        // an update together the item shows the error, and clicking it opens nothing.
        EXPECT_EQ(shell_.calls.size(), !row.error && row.update ? 1u : 0u)
            << "only the update item opens the settings";
    }
}

TEST_F(Window, OperationRowsAndTheirOutput) {
    // The rows need a model but no library window, so none is made here.
    makeModel();
    // The two records differ in the fields that shape a row: the success flag picks "!" or "✔",
    // and the optional path at the end decides whether there is a Show button.
    const app::OperationRecord failed{Uuid::random(),
                                      QStringLiteral("copy.xqm"),
                                      QStringLiteral("Operation cancelled\nOriginal kept."),
                                      false,
                                      Date::now(),
                                      std::string("/tmp/copy.xqm")};
    const app::OperationRecord done{Uuid::random(),
                                    QStringLiteral("disk.xqm"),
                                    QStringLiteral("Credentials verified."),
                                    true,
                                    Date::now(),
                                    std::nullopt};
    // The rows are built without a parent widget, so the test owns them and the unique_ptr deletes
    // them.
    std::unique_ptr<QWidget> withOutput(operationRow(*model_, failed, &fileManager_));
    std::unique_ptr<QWidget> without(operationRow(*model_, done, &fileManager_));
    // The whole list is compared, so this also fixes the order within a row: mark, name, message
    // and then the button.
    EXPECT_EQ(texts(withOutput.get()),
              (QStringList{"!", "copy.xqm", "Operation cancelled\nOriginal kept.", "Show"}));
    EXPECT_EQ(texts(without.get()), (QStringList{"✔", "disk.xqm", "Credentials verified."}));
    button(withOutput.get(), QStringLiteral("Show"))->click();
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"reveal /tmp/copy.xqm"});
}

// Refresh inspects a local entry with the engine; each failed inspection of
// an empty file is one record, and the panel lists the newest 8.
TEST_F(Window, RefreshInspectsAndThePanelListsTheNewestEight) {
    const LibraryEntry entry = entryFor("empty.xqm");
    LibraryWindow &window = windowWith({entry});
    select(entry);
    EXPECT_FALSE(window.operationsPanel()->isVisibleTo(&window));
    // Nine rounds make one record more than the panel lists, so the model must hold 9 while the
    // panel shows 8.
    for (int round = 0; round < 9; ++round) {
        ASSERT_TRUE(window.refreshAction()->isEnabled());
        window.refreshAction()->trigger();
        // Refreshing before the wait catches the entry while it is busy. The second refresh, after
        // the wait, lets the action become enabled again, which the next round asserts before it
        // triggers it.
        window.refreshNow();
        EXPECT_FALSE(window.refreshAction()->isEnabled()) << "not while the entry is busy";
        ASSERT_TRUE(app::waitFor([&] { return model_->activities().empty(); }));
        window.refreshNow();
    }
    EXPECT_EQ(model_->operations().size(), 9u);
    EXPECT_TRUE(window.operationsPanel()->isVisibleTo(&window));
    EXPECT_EQ(visible(window.operationsPanel(), "operationRow").size(), 8);
    // Hiding goes through the model's showOperations flag, and the records stay. The panel can
    // therefore come back through the toolbar action with no new operation.
    window.operationsPanel()->findChild<QPushButton *>(QStringLiteral("hideOperations"))->click();
    window.refreshNow();
    EXPECT_FALSE(model_->showOperations());
    EXPECT_FALSE(window.operationsPanel()->isVisibleTo(&window));
    window.operationsAction()->trigger();
    window.refreshNow();
    EXPECT_TRUE(window.operationsPanel()->isVisibleTo(&window));
}

TEST_F(Window, ImportRowsOnlyForImports) {
    const LibraryEntry entry = entryFor("disk.xqm");
    LibraryWindow &window = windowWith({entry});
    // An activity that is not an import is running now, and the import panel has to stay hidden.
    setActivity(app::Activity{entry.id, QStringLiteral("Checking")});
    EXPECT_FALSE(window.importPanel()->isVisibleTo(&window));
    const app::Activity one{Uuid::random(), QStringLiteral("Importing"), 0.25, true,
                            false,          QStringLiteral("one.hc")};
    const app::Activity two{Uuid::random(), QStringLiteral("Importing"), std::nullopt, false,
                            false,          QStringLiteral("two.hc")};
    // Setting the second activity does not replace the first, since they have different ids; both
    // rows are expected below.
    setActivity(one);
    setActivity(two);
    EXPECT_TRUE(window.importPanel()->isVisibleTo(&window));
    QStringList names;
    for (const QWidget *label : visible(window.importPanel(), "importName")) {
        names.append(static_cast<const QLabel *>(label)->text());
    }
    // The ids are random, so which import comes first changes from run to run and the expected
    // order has to be worked out from the ids.
    const bool oneFirst = one.id.text() < two.id.text();
    EXPECT_EQ(names,
              oneFirst ? (QStringList{"one.hc", "two.hc"}) : (QStringList{"two.hc", "one.hc"}))
        << "by the text of their ids";
}

TEST_F(Window, SheetsAndTheAlertFollowTheModel) {
    const LibraryEntry entry = entryFor("disk.xqm", Json::object());
    LibraryWindow &window = windowWith({entry});
    model_->request(app::UnlockAction::verify, entry);
    window.refreshNow();
    // The unlock request is still set here. The call list below holds "present unlock" once, so a
    // sheet that is already up is not presented again by a later refresh.
    model_->setShowNetworkPicker(true);
    window.refreshNow();
    // Both are withdrawn before a single refresh, which then has to dismiss both sheets, unlock
    // first.
    model_->setUnlockRequest(std::nullopt);
    model_->setShowNetworkPicker(false);
    window.refreshNow();
    EXPECT_EQ(sheets_.calls, (std::vector<std::string>{"present unlock", "present networkPicker",
                                                       "dismiss unlock", "dismiss networkPicker"}));

    model_->setNotice(app::UserNotice{Uuid::random(), QStringLiteral("Library Could Not Be Saved"),
                                      QStringLiteral("Operation cancelled")});
    window.refreshNow();
    // Fatal on purpose: the next line reads the first element, which exists only if an alert was
    // shown.
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].title, QStringLiteral("Library Could Not Be Saved"));
    EXPECT_FALSE(model_->notice()) << "showing the alert clears the notice";
}

TEST_F(Window, DroppedFilesAreAddedInOneCallAndForwardedOnesEachAlone) {
    LibraryWindow &window = windowWith({});
    const QString first = QString::fromStdString(makeFile("one.xqm"));
    const QString second = QString::fromStdString(makeFile("two.xqm"));
    // Qt's drag and drop events keep a pointer to the mime data and do not own it, so `data` has
    // to outlive both events.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)});
    window.show();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // A drag enters a widget before it can be dropped there, so the events are sent in that order.
    // sendEvent delivers at once, so whether the event was accepted can be read on the next line.
    QApplication::sendEvent(window.detailColumn(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.detailColumn(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_EQ(model_->entries().size(), 2u);
    // One call adds both, selecting the last of the call.
    EXPECT_EQ(model_->entries()[0].path, first.toStdString());
    // The entries keep the order of the drop, so the second one is the last of the call and ends
    // up selected.
    EXPECT_EQ(model_->selection(), model_->entries()[1].id);
    EXPECT_FALSE(window.dropUrls({})) << "an empty drop is refused";

    const QString third = QString::fromStdString(makeFile("three.xqm"));
    // One local file and one web address are passed, and the library grows from 2 to 3 entries:
    // the address is left out without stopping the file from being added.
    window.openUrls({QUrl::fromLocalFile(third), QUrl(QStringLiteral("https://example.org/x"))});
    ASSERT_EQ(model_->entries().size(), 3u);
    EXPECT_EQ(model_->entries()[2].path, third.toStdString());
    // Lets the activities of the added entries finish before the test ends and its model is taken
    // down.
    ASSERT_TRUE(app::waitFor([&] { return model_->activities().empty(); }));
}

TEST_F(Window, CloseWithoutTrayIsQuitting) {
    LibraryWindow &window = windowWith({});
    window.show();
    shell_.keepsRunning = false;
    // QWidget::close returns false when the close event is ignored. The window therefore stays
    // open and asks the shell to quit instead.
    EXPECT_FALSE(window.close());
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"quit"});
    // When the application goes on running without the window, the close is accepted like any
    // other.
    shell_.keepsRunning = true;
    EXPECT_TRUE(window.close());
}

TEST_F(Window, DefaultAndMinimumSize) {
    LibraryWindow &window = windowWith({});
    // Read before the window is ever shown, so this is the size it gives itself and not one chosen
    // by the window manager.
    EXPECT_EQ(window.size(), QSize(1120, 710));
    EXPECT_EQ(window.minimumSize(), QSize(960, 560));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Brimvale"));
}

}  // namespace
}  // namespace quorlin::window
