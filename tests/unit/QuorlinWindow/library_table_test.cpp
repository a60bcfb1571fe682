// The container table of the library window: a library of 100,000
// containers, rows that change in place, the keyboard and the mouse as users
// press them, containers whose file has gone, and what the rows and the
// window show.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QTranslator>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolBar>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "quorlin_views/desktop_alerts.h"
#include "quorlin_window/inspector.h"
#include "quorlin_window/status_view.h"
#include "window_support.h"

namespace quorlin::window {
namespace {

using Table = WindowTest;

QStringList shownNames(const LibraryWindow &window, int limit = 1000) {
    QStringList names;
    const QAbstractItemModel *rows = tableOf(window)->model();
    for (int row = 0; row < rows->rowCount() && row < limit; ++row) {
        names.append(rows->index(row, 0).data(Qt::AccessibleTextRole).toString());
    }
    return names;
}

QString statusOf(const LibraryWindow &window, const QString &name) {
    return shownRow(window, name, 2).data(Qt::AccessibleTextRole).toString();
}

// The point at the middle of a row's name, in the viewport.
QPoint pointAt(const LibraryWindow &window, const QString &name) {
    const QModelIndex index = shownRow(window, name);
    EXPECT_TRUE(index.isValid()) << name.toStdString();
    return tableOf(window)->visualRect(index).center();
}

// The menu a key or a click opened; null when none is open.
QMenu *openMenu() {
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

void closeMenu() {
    if (QMenu *menu = openMenu()) {
        menu->close();
    }
    QCoreApplication::processEvents();
}

// A right click as a desktop delivers it: the press, then the context menu
// request at the same place, then the release.
void rightClick(QTableView *table, const QPoint &at) {
    QTest::mousePress(table->viewport(), Qt::RightButton, {}, at);
    if (openMenu() == nullptr) {
        QContextMenuEvent request(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
        QApplication::sendEvent(table->viewport(), &request);
    }
    QTest::mouseRelease(table->viewport(), Qt::RightButton, {}, at);
}

// The poll's first answer (no sessions) is in: the sessions a test sets
// then stay.
void stopPolling(app::AppModel &model, app::FakeClock &clock) {
    ASSERT_TRUE(app::waitFor([&] { return clock.pending() == 1; }));
    model.stopSessionPolling();
}

void showActive(QWidget &window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Writes a library of `count` entries named "Disk <n>.xqm" in `folder`
// (the files themselves are not there): every thousandth a favourite, every
// 997th with an error, so that each filter has its share.
void writeLargeLibrary(const std::string &file, const std::string &folder, int count) {
    std::string text = R"({"version":1,"entries":[)";
    text.reserve(static_cast<std::size_t>(count) * 130);
    for (int index = 0; index < count; ++index) {
        if (index > 0) {
            text += ',';
        }
        text += R"({"added":0,"favorite":)";
        text += index % 1000 == 0 ? "true" : "false";
        if (index % 997 == 0) {
            text += R"(,"lastError":"The container could not be read.")";
        }
        text += R"(,"id":")" + Uuid::random().text() + R"(","path":")" + folder + "/Disk " +
                std::to_string(index) + R"(.xqm"})";
    }
    text += "]}";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The library of a heavy user: the window starts, lists, scrolls, filters
// and searches without building a widget per row. The time it takes is the
// benchmark's to measure (bv-bench-library), adding a file included; here
// only the test's own time limit stands (under the sanitizers most of it
// goes to reading the 9 MB library).
TEST_F(Table, AHundredThousandContainersStartScrollAndFilter) {
    constexpr int kCount = 100000;
    mkdir(libraryDir().c_str(), 0700);
    writeLargeLibrary(libraryFile(), "/nowhere", kCount);
    makeModel();
    ASSERT_EQ(model_->entries().size(), static_cast<std::size_t>(kCount));
    window_ = std::make_unique<LibraryWindow>(*model_, services());
    LibraryWindow &window = *window_;
    window.show();
    QCoreApplication::processEvents();
    QTableView *table = tableOf(window);
    EXPECT_EQ(window.content()->currentWidget(), table);
    ASSERT_EQ(table->model()->rowCount(), kCount);
    EXPECT_EQ(shownNames(window, 3), (QStringList{"Disk 0.xqm", "Disk 1.xqm", "Disk 2.xqm"}));
    EXPECT_EQ(window.statusCount()->text(), QStringLiteral("100,000 containers"));

    // Scrolled to the end and back, every row painted as it passes.
    table->scrollToBottom();
    table->viewport()->repaint();
    EXPECT_EQ(table->verticalScrollBar()->value(), table->verticalScrollBar()->maximum());
    EXPECT_EQ(table->rowAt(table->viewport()->height() - 1), kCount - 1);
    table->verticalScrollBar()->setValue(table->verticalScrollBar()->maximum() / 2);
    table->viewport()->repaint();
    table->scrollToTop();
    table->viewport()->repaint();

    // The filters and the search.
    window.sidebar()->setCurrentRow(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(table->model()->rowCount(), kCount / 1000);
    window.sidebar()->setCurrentRow(2);
    QCoreApplication::processEvents();
    EXPECT_EQ(table->model()->rowCount(), (kCount + 996) / 997);
    window.sidebar()->setCurrentRow(0);
    window.searchField()->setText(QStringLiteral("disk 9999"));
    emit window.searchField()->textEdited(window.searchField()->text());
    QCoreApplication::processEvents();
    EXPECT_EQ(shownNames(window),
              (QStringList{"Disk 9999.xqm", "Disk 99990.xqm", "Disk 99991.xqm", "Disk 99992.xqm",
                           "Disk 99993.xqm", "Disk 99994.xqm", "Disk 99995.xqm", "Disk 99996.xqm",
                           "Disk 99997.xqm", "Disk 99998.xqm", "Disk 99999.xqm"}));
    window.searchField()->clear();
    emit window.searchField()->textEdited(QString());
    QCoreApplication::processEvents();
    EXPECT_EQ(table->model()->rowCount(), kCount);

    // A row selected in the model is shown, where its name sorts.
    model_->setSelection(model_->entries()[50000].id);
    QCoreApplication::processEvents();
    const QModelIndex selected = shownRow(window, QStringLiteral("Disk 50000.xqm"));
    ASSERT_TRUE(selected.isValid());
    EXPECT_TRUE(table->selectionModel()->isRowSelected(selected.row(), {}));
    EXPECT_TRUE(table->viewport()->rect().intersects(table->visualRect(selected)));

    // None of the listed files exists: the look at the files marks each row.
    ASSERT_TRUE(app::waitFor(
        [&] { return statusOf(window, QStringLiteral("Disk 77777.xqm")) == "File missing"; }));
    table->viewport()->repaint();
    window.hide();
}

// A change of one entry changes its row; the others stay as they are, and so
// does the selection.
TEST_F(Table, RowsChangeInPlace) {
    const LibraryEntry a = entryFor("A.xqm", Json::object());
    const LibraryEntry b = entryFor("B.xqm");
    LibraryWindow &window = windowWith({a, b});
    QAbstractItemModel *rows = tableOf(window)->model();
    QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
    QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
    select(b);

    model_->toggleFavorite(a);
    window.refreshNow();
    setActivity(app::Activity{a.id, QStringLiteral("Checking Credentials")});
    EXPECT_EQ(statusOf(window, "A.xqm"), "Checking Credentials");
    setSessions({app::makeSession(a.path)});
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(changed.count(), 2);
    EXPECT_EQ(shownNames(window), (QStringList{"A.xqm", "B.xqm"}));
    EXPECT_TRUE(tableOf(window)->selectionModel()->isRowSelected(1, {}));

    window.openUrls({fileUrl(makeFile("C.xqm"))});
    window.refreshNow();
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(shownNames(window), (QStringList{"A.xqm", "B.xqm", "C.xqm"}));
    model_->remove(current(b));
    window.refreshNow();
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(shownNames(window), (QStringList{"A.xqm", "C.xqm"}));
    ASSERT_TRUE(app::waitFor([&] { return model_->activities().size() == 1; }));
}

// Many files handed over at once (a second launch, the file manager) are
// added in one call: the library is saved once and the table changes once.
TEST_F(Table, AHandOverOfManyFilesIsAddedAndSavedOnce) {
    LibraryWindow &window = windowWith({entryFor("Old.xqm")});
    QList<QUrl> urls;
    for (int index = 0; index < 20; ++index) {
        // Files that are not there: none is inspected, each is listed.
        urls.append(fileUrl(temp_.file("Handed " + std::to_string(index) + ".xqm")));
    }
    int entrySignals = 0;
    QObject::connect(model_.get(), &app::AppModel::entriesChanged, [&] { ++entrySignals; });
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, libraryDir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    QSignalSpy inserted(tableOf(window)->model(), &QAbstractItemModel::rowsInserted);

    window.openUrls(urls);
    window.refreshNow();
    app::AppModelTestAccess::waitForSaves(*model_);
    int saves = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t length; (length = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char *at = buffer; at < buffer + length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            if (event->len > 0 && std::string(event->name) == "library.json") {
                ++saves;
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(entrySignals, 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(tableOf(window)->model()->rowCount(), 21);
    EXPECT_EQ(store().load().size(), 21u);
}

TEST_F(Table, KeyboardOnTheTable) {
    LibraryEntry a = entryFor("A.xqm", Json::object());
    LibraryEntry b = entryFor("B.xqm", Json::object());
    LibraryWindow &window = windowWith({a, b});
    stopPolling(*model_, clock_);
    MountSession first = app::makeSession(a.path);
    first.guestPath = "/run/user/0/Brimvale/A";
    MountSession second = app::makeSession(b.path);
    second.guestPath = "/run/user/0/Brimvale/B";
    setSessions({first, second});
    showActive(window);
    QTableView *table = tableOf(window);
    table->setFocus();
    select(b);

    // Return does the row's double-click action: a mounted volume opens.
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"open /run/user/0/Brimvale/B"});
    QTest::keyClick(table, Qt::Key_Up);
    EXPECT_EQ(model_->selection(), a.id) << "the arrows move the selection";
    QTest::keyClick(table, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(fileManager_.calls, (std::vector<std::string>{"open /run/user/0/Brimvale/B",
                                                            "open /run/user/0/Brimvale/A"}));

    // The Menu key and Shift+F10 open the selected row's menu.
    for (const auto &[key, modifiers] :
         {std::pair{Qt::Key_Menu, Qt::KeyboardModifiers()},
          std::pair{Qt::Key_F10, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        SCOPED_TRACE(key);
        commands_.calls.clear();
        QTest::keyClick(table, key, modifiers);
        QMenu *menu = openMenu();
        ASSERT_NE(menu, nullptr);
        item(*menu, QStringLiteral("Unmount"))->trigger();
        closeMenu();
        EXPECT_EQ(commands_.calls, std::vector<std::string>{"unmount A.xqm"});
    }

    // Tab leaves the table for the next control instead of walking its cells.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), table);
    EXPECT_EQ(model_->selection(), a.id);
    window.hide();
}

// A double click or a right click on a row that is not selected yet selects
// it and acts on it the first time, with the window's updates in between as
// the event loop runs them between the clicks of a real double click.
TEST_F(Table, ClicksOnARowNotYetSelected) {
    LibraryEntry a = entryFor("A.xqm", Json::object());
    LibraryEntry b = entryFor("B.xqm", Json::object());
    LibraryEntry c = entryFor("C.xqm", Json::object());
    LibraryWindow &window = windowWith({a, b, c});
    stopPolling(*model_, clock_);
    std::vector<MountSession> sessions;
    for (const LibraryEntry &entry : {a, b, c}) {
        MountSession session = app::makeSession(entry.path);
        session.guestPath = "/run/user/0/Brimvale/" + entry.name();
        sessions.push_back(session);
    }
    setSessions(sessions);
    showActive(window);
    QTableView *table = tableOf(window);
    select(a);

    const QPoint atB = pointAt(window, "B.xqm");
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, atB);
    QCoreApplication::processEvents();
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, atB);
    QCoreApplication::processEvents();
    EXPECT_EQ(model_->selection(), b.id);
    EXPECT_EQ(fileManager_.calls, std::vector<std::string>{"open /run/user/0/Brimvale/B.xqm"});

    rightClick(table, pointAt(window, "C.xqm"));
    EXPECT_EQ(model_->selection(), c.id) << "the right click selects its row";
    QMenu *menu = openMenu();
    ASSERT_NE(menu, nullptr);
    item(*menu, QStringLiteral("Unmount"))->trigger();
    closeMenu();
    EXPECT_EQ(commands_.calls, std::vector<std::string>{"unmount C.xqm"});
    window.hide();
}

// A deleted container is noticed when the window is shown, when its row is
// selected, refreshed or polled: its row says so, Mount is off, and Locate…
// is offered.
TEST_F(Table, MissingContainerFile) {
    LibraryEntry kept = entryFor("Kept.xqm", Json::object());
    LibraryEntry gone = entryFor("Gone.xqm", Json::object());
    LibraryWindow &window = windowWith({kept, gone});
    ASSERT_EQ(unlink(gone.path.c_str()), 0);

    // Shown: every file is looked for.
    window.show();
    ASSERT_TRUE(app::waitFor([&] {
        window.refreshNow();
        return statusOf(window, "Gone.xqm") == "File missing";
    }));
    EXPECT_EQ(statusOf(window, "Kept.xqm"), "Checked");
    select(gone);
    EXPECT_EQ(describe(*window.containerMenu())[0], "(off) Mount…");
    QMenu context;
    window.fillContextMenu(context, gone.id);
    EXPECT_EQ(describe(context).mid(0, 2), (QStringList{"Locate…", "(off) Mount…"}));
    QPushButton *locate = nullptr;
    for (QPushButton *button : window.inspector()->findChildren<QPushButton *>()) {
        if (button->text() == "Locate…" && button->isVisibleTo(window.inspector())) {
            locate = button;
        }
    }
    ASSERT_NE(locate, nullptr);
    EXPECT_TRUE(locate->isEnabled());
    const auto *inspectorStatus =
        window.inspector()->findChild<StatusView *>(QStringLiteral("inspectorStatus"));
    ASSERT_NE(inspectorStatus, nullptr);
    EXPECT_EQ(inspectorStatus->title(), "File missing");

    // Back again: selecting it looks at once.
    std::ofstream(gone.path).close();
    select(kept);
    select(gone);
    EXPECT_EQ(statusOf(window, "Gone.xqm"), "Checked");
    EXPECT_EQ(describe(*window.containerMenu())[0], "Mount…");

    // Gone again: Refresh says so instead of running the engine on nothing.
    ASSERT_EQ(unlink(gone.path.c_str()), 0);
    window.refreshAction()->trigger();
    window.refreshNow();
    EXPECT_EQ(statusOf(window, "Gone.xqm"), "File missing");
    EXPECT_TRUE(model_->activities().empty());
    EXPECT_TRUE(model_->operations().empty());

    // The poll looks at every file.
    ASSERT_EQ(unlink(kept.path.c_str()), 0);
    ASSERT_TRUE(app::waitFor([&] { return clock_.pending() == 1; }));
    clock_.fireAll();
    ASSERT_TRUE(app::waitFor([&] {
        window.refreshNow();
        return statusOf(window, "Kept.xqm") == "File missing";
    }));

    // A double click on a missing container locates it.
    window.primaryAction(gone.id);
    ASSERT_EQ(files_.panels.size(), 1u);
    EXPECT_EQ(files_.panels[0].title, "Locate Container");
    files_.open({fileUrl(makeFile("Found.xqm"))});
    window.refreshNow();
    EXPECT_EQ(statusOf(window, "Found.xqm"), "Inspecting");
    ASSERT_TRUE(app::waitFor([&] { return model_->activities().empty(); }));
    window.hide();
}

// The rows show the badge in its colour, the star in orange and the
// filesystem line in the secondary colour; the window shows icons where the
// icon theme lacks them; the Status column fits its texts; the counts read
// as English does.
TEST_F(Table, WhatTheWindowShows) {
    LibraryEntry checked = entryFor("Checked.xqm", Json::object());
    checked.favorite = true;
    const LibraryEntry unchecked = entryFor("Unchecked.xqm");
    store().save({checked, unchecked});
    QTranslator translator;
    ASSERT_TRUE(app::loadTranslations(translator, QLocale(QLocale::German), QString()));
    const app::Localizer english(&translator, QLocale(QLocale::English, QLocale::UnitedStates));
    makeModel(&english);
    window_ = std::make_unique<LibraryWindow>(*model_, services());
    LibraryWindow &window = *window_;
    window.refreshNow();
    EXPECT_EQ(window.statusCount()->text(), QStringLiteral("2 containers"));

    // Drawn with text in pure red and secondary text in pure blue on white,
    // so that the smoothing of glyph edges never makes one look like the
    // other: each look is found by its hue in the part of the cell that
    // holds text (the icons stay out of it).
    QTableView *table = tableOf(window);
    QPalette palette = table->palette();
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::AlternateBase}) {
        palette.setColor(role, Qt::white);
    }
    palette.setColor(QPalette::Text, Qt::red);
    palette.setColor(QPalette::PlaceholderText, Qt::blue);
    table->setPalette(palette);
    model_->setSelection(std::nullopt);
    window.refreshNow();
    window.resize(1400, 700);
    window.show();
    QCoreApplication::processEvents();
    const QImage shot = table->viewport()->grab().toImage();
    const double scale = static_cast<double>(shot.width()) / table->viewport()->width();
    // Whether the text part of a cell has a pixel that `hue` accepts.
    auto drawnIn = [&](const QString &name, int column, auto hue) {
        QRect cell = table->visualRect(shownRow(window, name, column));
        cell.setLeft(cell.left() + (column == 0 ? 6 + 24 + 10 : 6 + 14 + 5));
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                const QColor pixel =
                    shot.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
                if (hue(pixel)) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto green = [](const QColor &c) {
        return c.green() > c.red() + 40 && c.green() > c.blue() + 40;
    };
    const auto orange = [](const QColor &c) {
        return c.red() > 150 && c.green() > c.blue() + 40 && c.green() < c.red() - 40;
    };
    const auto blue = [](const QColor &c) {
        return c.blue() > c.red() + 60 && c.blue() > c.green() + 60;
    };
    EXPECT_TRUE(drawnIn("Checked.xqm", 2, green)) << "the Checked badge is green";
    EXPECT_TRUE(drawnIn("Checked.xqm", 0, orange)) << "the favourite star is orange";
    EXPECT_TRUE(drawnIn("Checked.xqm", 0, blue)) << "the filesystem line is secondary";
    EXPECT_TRUE(drawnIn("Unchecked.xqm", 2, blue)) << "Not checked is secondary";
    EXPECT_FALSE(drawnIn("Unchecked.xqm", 0, orange)) << "no star without a favourite";

    // The Status column fits its longest badge and a running activity's
    // title beside the busy mark.
    const QFontMetrics metrics = table->fontMetrics();
    setActivity(app::Activity{checked.id, QStringLiteral("Checking Credentials")});
    EXPECT_EQ(statusOf(window, "Checked.xqm"), "Checking Credentials");
    EXPECT_GE(table->columnWidth(2), metrics.horizontalAdvance("Checking Credentials") + 28 + 12);
    EXPECT_GE(table->columnWidth(2), metrics.horizontalAdvance("Mounted read-write") + 14 + 12);

    // One container is one, and an empty library's page reads right.
    model_->remove(current(unchecked));
    window.refreshNow();
    EXPECT_EQ(window.statusCount()->text(), QStringLiteral("1 container"));
    app::AppModelTestAccess::removeActivity(*model_, checked.id);
    model_->remove(current(checked));
    window.refreshNow();
    ASSERT_EQ(window.content()->currentWidget()->objectName(), QStringLiteral("emptyLibrary"));
    QStringList texts;
    for (const QLabel *label : window.content()->currentWidget()->findChildren<QLabel *>()) {
        texts.append(label->text());
    }
    EXPECT_TRUE(texts.contains(
        "Open an XQM container to mount it and browse its files in the file manager."))
        << texts.join(" | ").toStdString();
    window.hide();
}

// Where the icon theme has none of the names the window uses (Debian's
// adwaita lacks most), the window shows the style's standard icons, as the
// sheets do.
TEST_F(Table, IconsWithoutAnIconTheme) {
    const QStringList paths = QIcon::themeSearchPaths();
    const QStringList fallbackPaths = QIcon::fallbackSearchPaths();
    const QString theme = QIcon::themeName();
    const QString fallback = QIcon::fallbackThemeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(temp_.file("no-icons"))});
    QIcon::setFallbackSearchPaths({});
    QIcon::setThemeName(QStringLiteral("none"));
    QIcon::setFallbackThemeName(QStringLiteral("none"));
    LibraryWindow &window = windowWith({entryFor("A.xqm", Json::object())});
    QStringList bare;
    for (QAction *action : window.findChild<QToolBar *>()->actions()) {
        if (!action->isSeparator() && action->text().size() > 0 && action->icon().isNull()) {
            bare.append(action->text());
        }
    }
    for (int row = 0; row < window.sidebar()->count(); ++row) {
        if (window.sidebar()->item(row)->icon().isNull()) {
            bare.append(window.sidebar()->item(row)->text());
        }
    }
    for (int column : {0, 2}) {
        const QModelIndex index = shownRow(window, "A.xqm", column);
        if (qvariant_cast<QIcon>(index.data(Qt::DecorationRole)).isNull()) {
            bare.append(QStringLiteral("row column %1").arg(column));
        }
    }
    EXPECT_TRUE(bare.isEmpty()) << bare.join(" | ").toStdString();
    window_.reset();
    QIcon::setThemeSearchPaths(paths);
    QIcon::setFallbackSearchPaths(fallbackPaths);
    QIcon::setThemeName(theme);
    QIcon::setFallbackThemeName(fallback);
}

// The alert of a library that could not be opened waits until the window
// exists, and shows over it.
TEST_F(Table, TheLibraryAlertShowsOverTheWindow) {
    mkdir(libraryDir().c_str(), 0700);
    app::writeFile(libraryFile(), R"({"version":2,"entries":[]})");
    makeModel();
    views::DesktopAlerts alerts;
    WindowServices services = this->services();
    services.alerts = &alerts;
    window_ = std::make_unique<LibraryWindow>(*model_, services);
    EXPECT_TRUE(model_->notice().has_value()) << "not shown before the window exists";
    // What the shell does next: the alerts get their window, which shows.
    alerts.setWindow(window_.get());
    window_->show();
    ASSERT_TRUE(app::waitFor([&] { return !model_->notice().has_value(); }));
    QMessageBox *box = window_->findChild<QMessageBox *>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Library Could Not Be Opened");
    EXPECT_TRUE(box->isVisible());
    box->close();
    window_->hide();
}

}  // namespace
}  // namespace quorlin::window
