// The library window.
#include "quorlin_window/library_window.h"

#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QCloseEvent>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QScreen>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <vector>

#include "quorlin/mount_messages.h"
#include "quorlin_window/container_actions.h"
#include "quorlin_window/inspector.h"
#include "quorlin_window/library_table.h"
#include "quorlin_window/status_view.h"
#include "quorlin_window/tray_menu.h"

namespace quorlin::window {
namespace {

using app::UnlockAction;
using Sheet = SheetPresenter::Sheet;

// Each sidebar row keeps the raw value of its filter under this role. refreshTable compares that
// value to find the row to highlight, and the sidebar's handler turns it back into a filter, so
// neither depends on the translated title.
constexpr int kFilterRole = Qt::UserRole + 1;
// The recent operations panel builds at most this many rows, taken from the front of the model's
// list: of 12 records the first 8 appear, of 3 all three.
constexpr int kShownOperations = 8;

// The font comes in by value, so the caller's font keeps its size. Boldness is set either way:
// leaving out the last argument makes a bold font regular. A 10 point font with factor 0.9 comes
// back at 9 points.
QFont scaled(QFont font, double factor, bool bold = false) {
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

// Dims a label by giving its WindowText role, which QLabel paints with, the colour of placeholder
// text. The change stays in this widget's own palette.
void secondary(QWidget *widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

QFrame *divider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Empties a layout before its rows are built anew. takeAt hands over the layout item, which is
// deleted at once. The widget is a separate object and goes through deleteLater, so that a widget
// still handling an event is not destroyed under it; hiding it first makes it disappear without
// waiting for the event loop.
void clearLayout(QVBoxLayout *layout) {
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// All the service reports is that it cannot reach the session's keyring: it
// answers and mounts, only saved passwords are out of reach, and the restart
// in the settings mends it.
bool onlyTheKeyringUnreachable(const app::AppModel &model) {
    if (!model.keyringUnreachable()) {
        return false;
    }
    // Without an error text there is nothing that could contradict the flag, so the flag alone
    // decides.
    if (!model.mountServiceError()) {
        return true;
    }
    const QString keyring = QString::fromUtf8(MountText::keyringUnreachable);
    // The error text may hold several lines, and each one must contain the keyring message. If two
    // lines name the keyring and a third reports something else, the result is false and the
    // status bar shows the general service error instead.
    const QStringList lines = model.mountServiceError()->split(u'\n');
    return std::all_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.contains(keyring); });
}

}  // namespace

// The wording follows the state of the selected entry's session. With no selection or no session
// it falls back to the plain title, so the menu item keeps a label while it is disabled.
QString unmountTitle(const app::AppModel &model) {
    const auto entry = selectedEntry(model);
    const auto session = entry ? sessionOf(model, *entry) : std::nullopt;
    return text(model, session ? sessionCleanupTitle(*session) : "Unmount");
}

// Builds one row of the operations panel from a finished operation. The row has no parent when it
// is returned: the caller must add it to a layout, which gives it one. The file manager may be
// null, in which case the "Show" button does nothing.
QWidget *operationRow(const app::AppModel &model, const app::OperationRecord &record,
                      app::FileManager *files) {
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("operationRow"));
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(9);
    auto *mark = new QLabel(record.succeeded ? QStringLiteral("✔") : QStringLiteral("!"), row);
    mark->setObjectName(QStringLiteral("operationMark"));
    QPalette markPalette = mark->palette();
    // The badge colour goes into the WindowText role because the mark is a text character, not an
    // icon. It is chosen with the label's own palette as input.
    markPalette.setColor(
        QPalette::WindowText,
        badgeColor(record.succeeded ? BadgeColor::green : BadgeColor::orange, markPalette));
    mark->setPalette(markPalette);
    rowLayout->addWidget(mark, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto *name = new QLabel(record.name, row);
    name->setObjectName(QStringLiteral("operationName"));
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    texts->addWidget(name);
    auto *detail = new QLabel(model.localizer().diagnostic(record.detail), row);
    detail->setObjectName(QStringLiteral("operationDetail"));
    detail->setFont(scaled(detail->font(), 0.9));
    detail->setWordWrap(true);
    // The detail can be selected with the mouse, so that a message can be copied out of the panel.
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    secondary(detail);
    texts->addWidget(detail);
    rowLayout->addLayout(texts, 1);
    if (record.output) {
        auto *reveal = new QPushButton(text(model, "Show"), row);
        reveal->setObjectName(QStringLiteral("showOutput"));
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*record.output));
        // The handler holds its own copies of the pointer and the URL. The record is only a
        // reference into a list that the model may change while the row is still on screen.
        QObject::connect(reveal, &QPushButton::clicked, reveal, [files, url] {
            if (files != nullptr) {
                files->reveal(url);
            }
        });
        rowLayout->addWidget(reveal, 0, Qt::AlignTop);
    }
    return row;
}

// Builds the widgets first, then connects the model, then fills everything with one direct
// refresh. The order matters: the refresh methods use the actions, tables and labels made by the
// build methods without testing for null. The window keeps a reference to the model, which
// therefore has to outlive it.
LibraryWindow::LibraryWindow(app::AppModel &model, const WindowServices &services, QWidget *parent)
    : QMainWindow(parent), model_(model), services_(services) {
    setObjectName(QStringLiteral("library"));
    setWindowTitle(text(model_, "Brimvale"));
    buildMenus();
    buildToolbar();

    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(buildSidebar());
    splitter->addWidget(buildDetail());
    inspector_ = new ContainerInspector(
        model_, InspectorServices{services_.commands, services_.files, services_.sheets}, splitter);
    splitter->addWidget(inspector_);
    // With stretch factors 0, 1 and 0 the middle pane takes the extra width when the window grows,
    // while the sidebar and the inspector keep theirs.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setStretchFactor(2, 0);
    // The start widths are 190 for the sidebar and 320 for the inspector, and the middle gets what
    // is left of the default width. The 190 has to lie within the limits of 165 and 220 that
    // buildSidebar sets.
    splitter->setSizes({190, kDefaultWidth - 190 - 320, 320});
    setCentralWidget(splitter);
    setMinimumSize(960, 560);
    resize(kDefaultWidth, kDefaultHeight);

    const auto changed = [this] { scheduleRefresh(); };
    // What the rows are drawn from: only these walk the library's rows.
    const auto rowsChanged = [this] {
        // The mark is set apart from the scheduling because scheduleRefresh returns early when a
        // refresh is already queued. That queued refresh then still sees that the rows have to be
        // synchronised.
        rowsStale_ = true;
        scheduleRefresh();
    };
    // The loop variable has a single type, so the listed signals must share one signature. A
    // signal with other parameters needs a connect of its own.
    for (auto signal : {&app::AppModel::entriesChanged, &app::AppModel::activitiesChanged,
                        &app::AppModel::mountSessionsChanged, &app::AppModel::missingChanged}) {
        connect(&model_, signal, this, rowsChanged);
    }
    // A new selection leaves the rows as they are, so nothing is marked stale. Whether the
    // inspector is open has to be settled before the queued refresh, which reads that state.
    connect(&model_, &app::AppModel::selectionChanged, this, [this] {
        selectionChangedInModel();
        scheduleRefresh();
    });
    for (auto signal :
         {&app::AppModel::filterChanged, &app::AppModel::searchChanged,
          &app::AppModel::noticeChanged, &app::AppModel::unlockRequestChanged,
          &app::AppModel::creationRequestChanged, &app::AppModel::showDevicePickerChanged,
          &app::AppModel::showNetworkPickerChanged, &app::AppModel::operationsChanged,
          &app::AppModel::showOperationsChanged, &app::AppModel::mountServiceErrorChanged,
          &app::AppModel::serviceUpdateAvailableChanged, &app::AppModel::canRestartServiceChanged,
          &app::AppModel::restartingServiceChanged, &app::AppModel::unmountingAllChanged,
          &app::AppModel::backendChanged}) {
        connect(&model_, signal, this, changed);
    }
    // Taken over before any selection signal is handled, so that a signal repeating the loaded
    // selection does not count as a change in selectionChangedInModel.
    lastSelection_ = model_.selection();
    // The alert of a notice the model raised while loading waits for the
    // next turn of the event loop: by then the window exists, and the shell
    // has shown it and given the alerts their window.
    constructing_ = true;
    refreshNow();
    constructing_ = false;
    // While constructing_ was set, refreshNotice returned before it cleared the notice, so the
    // notice still stands in the model and the queued refresh picks it up.
    if (model_.notice()) {
        scheduleRefresh();
    }
}

LibraryWindow::~LibraryWindow() = default;

// Adds an item and files it in actions_ under its untranslated title. refreshActions looks the
// items up by exactly these strings, so a title changed in buildMenus, down to its ellipsis, must
// be changed there too, and two items cannot share one title.
QAction *LibraryWindow::menuAction(QMenu *menu, const char *title, const QKeySequence &shortcut,
                                   std::function<void()> action) {
    QAction *item = menu->addAction(text(model_, title));
    item->setShortcut(shortcut);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    actions_[title] = item;
    return item;
}

// Wires each item to the model, the commands or the shell. No enabled states are set here:
// refreshActions does that later, on every refresh and when the File or Container menu opens.
void LibraryWindow::buildMenus() {
    app::AppModel *model = &model_;
    fileMenu_ = menuBar()->addMenu(text(model_, "&File"));
    menuAction(fileMenu_, "New Container…", QKeySequence(Qt::CTRL | Qt::Key_N),
               [model] { model->chooseNewContainer(std::nullopt); });
    menuAction(fileMenu_, "Image Removable Device…", {},
               [model] { model->setShowDevicePicker(true); });
    menuAction(fileMenu_, "Open Containers…", QKeySequence(Qt::CTRL | Qt::Key_O),
               [model] { model->chooseFiles(); });
    menuAction(fileMenu_, "Import from VeraCrypt…", {}, [model] { model->chooseVeraCrypt(); });
    menuAction(fileMenu_, "Add Network Container…", {},
               [model] { model->setShowNetworkPicker(true); });
    fileMenu_->addSeparator();
    menuAction(fileMenu_, "Settings…", QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] {
        // The shell is optional. Without one the item stays in the menu but has no effect.
        if (services_.shell != nullptr) {
            services_.shell->openSettings();
        }
    });
    fileMenu_->addSeparator();
    menuAction(fileMenu_, "Quit Brimvale", QKeySequence(Qt::CTRL | Qt::Key_Q), [this] {
        if (services_.shell != nullptr) {
            services_.shell->quit();
        }
    });

    containerMenu_ = menuBar()->addMenu(text(model_, "Container"));
    // Each item finds the selected entry again when chosen.
    auto onSelected = [this](auto action) {
        // The returned closure outlives this call, so it takes the action by copy. If the
        // selection is gone when the item or its shortcut is used, nothing happens.
        return [this, action] {
            if (const auto entry = selectedEntry(model_)) {
                action(*entry);
            }
        };
    };
    // Turns an action kind into a menu handler. For "Check Credentials…" the result is a closure
    // that looks up the selected entry when triggered and then calls the model's request with
    // verify and that entry.
    auto request = [this, onSelected](UnlockAction action) {
        return onSelected(
            [this, action](const LibraryEntry &entry) { model_.request(action, entry); });
    };
    menuAction(containerMenu_, "Mount…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M),
               request(UnlockAction::mount));
    menuAction(containerMenu_, "Unmount", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U),
               onSelected([this](const LibraryEntry &entry) {
                   // The session is looked up at the moment of the click. If it ended after the
                   // menu was last refreshed, there is no id to unmount and the click does
                   // nothing.
                   if (const auto session = sessionOf(model_, entry)) {
                       services_.commands->unmount(entry, session->id);
                   }
               }));
    containerMenu_->addSeparator();
    menuAction(containerMenu_, "Check Credentials…", QKeySequence(Qt::CTRL | Qt::Key_K),
               request(UnlockAction::verify));
    menuAction(containerMenu_, "Change Password…", {}, request(UnlockAction::rekey));
    menuAction(containerMenu_, "Convert Copy…", {}, request(UnlockAction::convert));
    menuAction(containerMenu_, "Re-encrypt at Same Path…", {}, request(UnlockAction::replace));
    menuAction(containerMenu_, "Recover Replacement", {},
               onSelected([this](const LibraryEntry &entry) {
                   services_.commands->recoverReplacement(entry);
               }));
    menuAction(containerMenu_, "Export Decrypted Image…",
               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), request(UnlockAction::exportImage));
    containerMenu_->addSeparator();
    menuAction(containerMenu_, "Show in File Manager", {},
               onSelected([this](const LibraryEntry &entry) {
                   revealContainer(model_, entry, *services_.files);
               }));
    // Where no tray icon exists, its mounted volumes and "Unmount All and
    // Quit" are reached here.
    volumesMenu_ = menuBar()->addMenu(text(model_, "Volumes"));
    volumesMenu_->setObjectName(QStringLiteral("volumes"));
    // Enabled states are current whenever a menu opens, even before the
    // pending refresh ran.
    connect(fileMenu_, &QMenu::aboutToShow, this, [this] { refreshActions(); });
    connect(containerMenu_, &QMenu::aboutToShow, this, [this] { refreshActions(); });
    connect(volumesMenu_, &QMenu::aboutToShow, this, [this] { refreshVolumesMenu(); });
}

// Rebuilds the menu from the current sessions. It is offered only when a shell exists and reports
// that closing the window does not keep the program running; otherwise the menu stays hidden and
// its items are left alone.
void LibraryWindow::refreshVolumesMenu() {
    const bool trayless = services_.shell != nullptr && !services_.shell->closeKeepsRunning();
    // A menu's entry in the menu bar is its menuAction. Hiding that action takes the whole menu
    // out of the bar.
    volumesMenu_->menuAction()->setVisible(trayless);
    if (!trayless) {
        return;
    }
    // Clearing deletes the actions the menu owns. This is why refreshActions skips the rebuild
    // while the menu is open.
    volumesMenu_->clear();
    if (model_.mountSessions().empty()) {
        // The disabled line keeps the menu from opening empty and says why there is nothing to
        // choose.
        volumesMenu_->addAction(text(model_, "No Mounted Volumes"))->setEnabled(false);
        return;
    }
    addMountedItems(*volumesMenu_, model_,
                    TrayServices{services_.shell, services_.commands, services_.files});
}

// Builds the toolbar buttons on the same model calls as their menu counterparts. Buttons whose
// enabled state depends on the model or the selection are kept in members for refreshActions;
// "Open" has no such rule and stays local.
void LibraryWindow::buildToolbar() {
    QToolBar *bar = addToolBar(text(model_, "Toolbar"));
    bar->setObjectName(QStringLiteral("toolbar"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    app::AppModel *model = &model_;
    newContainer_ = bar->addAction(themeIcon("list-add"), text(model_, "New Container"));
    newContainer_->setToolTip(text(model_, "New Container…"));
    connect(newContainer_, &QAction::triggered, this,
            [model] { model->chooseNewContainer(std::nullopt); });
    QAction *open = bar->addAction(themeIcon("document-open"), text(model_, "Open"));
    open->setToolTip(text(model_, "Open Containers…"));
    connect(open, &QAction::triggered, this, [model] { model->chooseFiles(); });
    addNetwork_ =
        bar->addAction(themeIcon("network-server"), text(model_, "Add Network Container"));
    connect(addNetwork_, &QAction::triggered, this, [model] { model->setShowNetworkPicker(true); });
    bar->addSeparator();
    refresh_ = bar->addAction(themeIcon("view-refresh"), text(model_, "Refresh"));
    // What "Refresh" does depends on the selected entry. With a session, the sessions are read
    // again. A local container without a session has its file checked and, if it is there, is
    // inspected. A network container without a session matches neither branch, and refreshActions
    // disables the button for it.
    connect(refresh_, &QAction::triggered, this, [this] {
        const auto entry = selectedEntry(model_);
        if (!entry) {
            return;
        }
        if (sessionOf(model_, *entry)) {
            model_.refreshSessions();
        } else if (!entry->network && !model_.checkFile(entry->id)) {
            // A container whose file is gone is only marked as missing: the
            // engine would have nothing to read.
            app::OperationCredentials credentials;
            credentials.algorithm = 255;
            credentials.outputAlgorithm = 9;
            model_.perform(*entry, EngineOperation::inspect, std::nullopt, credentials);
        }
    });
    operationsToggle_ = bar->addAction(themeIcon("view-list-details"), text(model_, "Operations"));
    connect(operationsToggle_, &QAction::triggered, this,
            [model] { model->setShowOperations(!model->showOperations()); });
    inspectorToggle_ = bar->addAction(themeIcon("view-right-pane"), text(model_, "Inspector"));
    // Whether the inspector is open is the window's own state, not the model's. No signal
    // announces the change, so the inspector is refreshed directly.
    connect(inspectorToggle_, &QAction::triggered, this, [this] {
        inspectorPresented_ = !inspectorPresented_;
        refreshInspector();
    });
    // An empty widget that expands takes up the free width and pushes the search field to the far
    // end of the toolbar.
    auto *spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    search_ = new QLineEdit(bar);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(text(model_, "Search containers"));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(260);
    // textEdited reports what the user types but not calls of setText. refreshTable can therefore
    // write the model's search into the field without it coming back here as a new search.
    connect(search_, &QLineEdit::textEdited, this,
            [model](const QString &value) { model->setSearch(value); });
    bar->addWidget(search_);
}

// Builds the filter list and the note beneath it. Both directions of the selection meet here: a
// click sets the model's filter, and refreshTable later moves the highlight to match the model.
QWidget *LibraryWindow::buildSidebar() {
    auto *column = new QWidget(this);
    column->setMinimumWidth(165);
    column->setMaximumWidth(220);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *section = new QLabel(text(model_, "Library"), column);
    section->setContentsMargins(12, 10, 12, 4);
    section->setFont(scaled(section->font(), 0.9, true));
    secondary(section);
    layout->addWidget(section);
    sidebar_ = new QListWidget(column);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setWordWrap(true);
    sidebar_->setSpacing(2);
    sidebar_->setIconSize(QSize(18, 18));
    sidebar_->setStyleSheet(
        QStringLiteral("QListWidget { padding: 0 6px; }"
                       "QListWidget::item { padding: 5px 6px; }"));
    // The icons are matched to the filters by position. The array needs an entry for each filter
    // returned by allLibraryFilters, in the same order, because the index runs along without a
    // bounds check.
    const char *icons[] = {"drive-harddisk", "starred", "dialog-information"};
    std::size_t index = 0;
    for (app::LibraryFilter filter : app::allLibraryFilters()) {
        auto *row = new QListWidgetItem(themeIcon(icons[index++]), text(model_, app::title(filter)),
                                        sidebar_);
        row->setData(kFilterRole, app::rawValue(filter));
    }
    connect(sidebar_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem *current, QListWidgetItem *) {
                // refreshTable moves the current item itself while rebuilding_ is set. Without
                // this test the highlight would be written back to the model as if the user had
                // clicked. The item is null when the highlight is cleared, and then there is no
                // filter to read.
                if (rebuilding_ || current == nullptr) {
                    return;
                }
                model_.setFilter(app::libraryFilterFromRaw(current->data(kFilterRole).toString()));
            });
    layout->addWidget(sidebar_, 1);
    auto *inset = new QWidget(column);
    auto *insetLayout = new QVBoxLayout(inset);
    insetLayout->setContentsMargins(16, 16, 16, 16);
    insetLayout->setSpacing(5);
    auto *local = new QLabel(text(model_, "Local by design"), inset);
    local->setFont(scaled(local->font(), 0.9, true));
    insetLayout->addWidget(local);
    auto *note = new QLabel(text(model_, "Container data is decrypted on this computer."), inset);
    note->setFont(scaled(note->font(), 0.9));
    note->setWordWrap(true);
    secondary(note);
    insetLayout->addWidget(note);
    layout->addWidget(inset);
    return column;
}

// Stacks the middle pane from top to bottom: title, setup banner, main content, import progress,
// recent operations and status bar. Only the content has a stretch factor, so panels that appear
// below it take their height from the table, not from each other.
QWidget *LibraryWindow::buildDetail() {
    detail_ = new QWidget(this);
    detail_->setObjectName(QStringLiteral("detail"));
    detail_->setMinimumWidth(430);
    // Qt delivers drag events only to widgets that accept drops. The window receives them through
    // the event filter installed next, so both lines are needed for dropping files.
    detail_->setAcceptDrops(true);
    detail_->installEventFilter(this);
    auto *layout = new QVBoxLayout(detail_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    detailTitle_ = new QLabel(detail_);
    detailTitle_->setObjectName(QStringLiteral("detailTitle"));
    detailTitle_->setContentsMargins(14, 10, 14, 8);
    detailTitle_->setFont(scaled(detailTitle_->font(), 1.25, true));
    layout->addWidget(detailTitle_);

    // The setup banner.
    banner_ = new QFrame(detail_);
    banner_->setObjectName(QStringLiteral("setupBanner"));
    // Without automatic filling, the Window colour set just below would not be painted behind the
    // banner.
    banner_->setAutoFillBackground(true);
    QPalette bannerPalette = banner_->palette();
    bannerPalette.setColor(QPalette::Window, bannerPalette.color(QPalette::AlternateBase));
    banner_->setPalette(bannerPalette);
    auto *bannerLayout = new QHBoxLayout(banner_);
    bannerText_ = new QLabel(banner_);
    bannerText_->setWordWrap(true);
    bannerLayout->addWidget(bannerText_, 1);
    auto *setup = new QPushButton(text(model_, "Mounting Setup"), banner_);
    connect(setup, &QPushButton::clicked, this, [this] {
        if (services_.shell != nullptr) {
            services_.shell->openSettings();
        }
    });
    bannerLayout->addWidget(setup);
    layout->addWidget(banner_);

    // Shows one of three pages at a time: the empty library, the table or the page without
    // results. refreshTable chooses among them.
    content_ = new QStackedWidget(detail_);
    // An empty library.
    emptyPage_ = new QWidget(content_);
    emptyPage_->setObjectName(QStringLiteral("emptyLibrary"));
    auto *empty = new QVBoxLayout(emptyPage_);
    empty->addStretch(1);
    auto *emptyIcon = new QLabel(emptyPage_);
    emptyIcon->setAlignment(Qt::AlignCenter);
    const QIcon drive = themeIcon("drive-harddisk");
    // An icon theme may lack this icon. The label then stays empty and the texts below it still
    // explain the page.
    if (!drive.isNull()) {
        emptyIcon->setPixmap(drive.pixmap(48, 48));
    }
    empty->addWidget(emptyIcon);
    auto *emptyTitle = new QLabel(text(model_, "Your Containers"), emptyPage_);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyTitle->setFont(scaled(emptyTitle->font(), 1.4, true));
    empty->addWidget(emptyTitle);
    auto *emptyText = new QLabel(
        text(model_, "Open an XQM container to mount it and browse its files in the file manager."),
        emptyPage_);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    secondary(emptyText);
    empty->addWidget(emptyText);
    auto *emptyButtons = new QHBoxLayout;
    emptyButtons->addStretch(1);
    emptyNewContainer_ = new QPushButton(text(model_, "New Container…"), emptyPage_);
    connect(emptyNewContainer_, &QPushButton::clicked, this,
            [this] { model_.chooseNewContainer(std::nullopt); });
    emptyButtons->addWidget(emptyNewContainer_);
    auto *emptyOpen = new QPushButton(text(model_, "Open Containers…"), emptyPage_);
    emptyOpen->setDefault(true);
    connect(emptyOpen, &QPushButton::clicked, this, [this] { model_.chooseFiles(); });
    emptyButtons->addWidget(emptyOpen);
    emptyButtons->addStretch(1);
    empty->addLayout(emptyButtons);
    empty->addStretch(2);
    content_->addWidget(emptyPage_);

    // The container table: rows kept up to date one by one, filtered and
    // sorted by the proxy, painted by the delegate.
    rows_ = new LibraryTableModel(model_, this);
    // The view works on the proxy, so its row numbers are not those of rows_. Code that goes from
    // an entry to a table row has to map through shown_, as selectInTable does.
    shown_ = new LibraryFilterModel(*rows_, this);
    table_ = new LibraryTableView(content_);
    table_->setObjectName(QStringLiteral("containers"));
    table_->setModel(shown_);
    // A view does not take ownership of its delegate, so the delegate is given the table as its
    // parent and is deleted with it.
    table_->setItemDelegate(new LibraryRowDelegate(table_));
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table for the next control, as it does everywhere else.
    table_->setTabKeyNavigation(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setWordWrap(false);
    table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Every row has the same height: nothing is measured row by row.
    QHeaderView *rowsHeader = table_->verticalHeader();
    rowsHeader->hide();
    // The fixed mode and the default size give the rows their common height. The minimum of 1
    // keeps the style's own minimum from getting in the way of a smaller height.
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);
    rowsHeader->setMinimumSectionSize(1);
    rowsHeader->setDefaultSectionSize(LibraryRowDelegate::rowHeight(table_->font()));
    QHeaderView *header = table_->horizontalHeader();
    // The name takes whatever width the other two columns leave. The size column cannot be
    // resized, and the status column can be dragged by the user.
    header->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(kSizeColumn, QHeaderView::Fixed);
    header->setSectionResizeMode(kStatusColumn, QHeaderView::Interactive);
    header->setMinimumSectionSize(85);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionsClickable(false);
    table_->setColumnWidth(kSizeColumn, 85);
    table_->setColumnWidth(kStatusColumn, rows_->statusWidth(table_->fontMetrics()));
    // setModel gives the view a new selection model, so this connection has to come after it; made
    // earlier, it would listen to an object no longer in use.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // While refreshTable runs, selection changes come from filtering or from selectInTable.
        // Passing them on would, for example, erase the model's selection as soon as a search
        // hides the selected row.
        if (rebuilding_) {
            return;
        }
        const QModelIndexList selected = table_->selectionModel()->selectedRows();
        std::optional<Uuid> id;
        if (!selected.isEmpty()) {
            // The id is stored in the row as text and parsed back here. With no row selected the
            // id stays empty, which clears the model's selection.
            id = Uuid::parse(selected.first().data(kEntryIdRole).toString().toStdString());
        }
        if (id != model_.selection()) {
            model_.setSelection(id);
        }
    });
    connect(table_, &LibraryTableView::primaryRequested, this,
            [this](const Uuid &id) { primaryAction(id); });
    connect(table_, &LibraryTableView::menuRequested, this,
            [this](const std::optional<Uuid> &id, const QPoint &at) {
                // popup returns at once, so the menu cannot live on the stack. It deletes itself
                // when it closes.
                auto *menu = new QMenu(this);
                menu->setAttribute(Qt::WA_DeleteOnClose);
                fillContextMenu(*menu, id);
                // With no entry under the pointer, nothing is added. A menu that is not shown does
                // not close either, so its delete-on-close attribute would not take effect and it
                // is deleted by hand.
                if (menu->isEmpty()) {
                    delete menu;
                    return;
                }
                menu->popup(at);
            });
    content_->addWidget(table_);

    // A library whose entries are all filtered out.
    noResultsPage_ = new QWidget(content_);
    noResultsPage_->setObjectName(QStringLiteral("noResults"));
    auto *noResults = new QVBoxLayout(noResultsPage_);
    noResults->addStretch(1);
    noResultsText_ = new QLabel(noResultsPage_);
    noResultsText_->setAlignment(Qt::AlignCenter);
    noResultsText_->setFont(scaled(noResultsText_->font(), 1.3, true));
    noResultsText_->setWordWrap(true);
    noResults->addWidget(noResultsText_);
    auto *hint =
        new QLabel(text(model_, "Check the spelling or try a new search."), noResultsPage_);
    hint->setAlignment(Qt::AlignCenter);
    secondary(hint);
    noResults->addWidget(hint);
    noResults->addStretch(2);
    content_->addWidget(noResultsPage_);
    layout->addWidget(content_, 1);

    // Import progress.
    importPanel_ = new QWidget(detail_);
    importPanel_->setObjectName(QStringLiteral("imports"));
    auto *importLayout = new QVBoxLayout(importPanel_);
    importLayout->setContentsMargins(0, 0, 0, 0);
    importLayout->setSpacing(0);
    importLayout->addWidget(divider(importPanel_));
    auto *importScroll = new QScrollArea(importPanel_);
    importScroll->setWidgetResizable(true);
    importScroll->setFrameShape(QFrame::NoFrame);
    // The height limit makes a long list of imports scroll inside its panel instead of squeezing
    // the table. The operations panel below does the same with a limit of 160.
    importScroll->setMaximumHeight(130);
    auto *importList = new QWidget(importScroll);
    importRows_ = new QVBoxLayout(importList);
    importRows_->setContentsMargins(12, 12, 12, 12);
    importRows_->setSpacing(12);
    importScroll->setWidget(importList);
    importLayout->addWidget(importScroll);
    layout->addWidget(importPanel_);

    // The recent operations panel.
    operationsPanel_ = new QWidget(detail_);
    operationsPanel_->setObjectName(QStringLiteral("operations"));
    auto *operationsLayout = new QVBoxLayout(operationsPanel_);
    operationsLayout->setContentsMargins(0, 0, 0, 0);
    operationsLayout->setSpacing(0);
    operationsLayout->addWidget(divider(operationsPanel_));
    auto *operationsHeader = new QHBoxLayout;
    operationsHeader->setContentsMargins(12, 12, 12, 12);
    auto *operationsTitle = new QLabel(text(model_, "Recent Operations"), operationsPanel_);
    operationsTitle->setFont(scaled(operationsTitle->font(), 1.0, true));
    operationsHeader->addWidget(operationsTitle);
    operationsHeader->addStretch(1);
    auto *hide = new QPushButton(QStringLiteral("✕"), operationsPanel_);
    hide->setObjectName(QStringLiteral("hideOperations"));
    hide->setFlat(true);
    hide->setAccessibleName(text(model_, "Hide Operations"));
    hide->setToolTip(text(model_, "Hide Operations"));
    // The button changes the model rather than the panel. The signal that follows leads to a
    // refresh, and refreshFooters hides the panel.
    connect(hide, &QPushButton::clicked, this, [this] { model_.setShowOperations(false); });
    operationsHeader->addWidget(hide);
    operationsLayout->addLayout(operationsHeader);
    auto *operationsScroll = new QScrollArea(operationsPanel_);
    operationsScroll->setWidgetResizable(true);
    operationsScroll->setFrameShape(QFrame::NoFrame);
    operationsScroll->setMaximumHeight(160);
    auto *operationsList = new QWidget(operationsScroll);
    operationRows_ = new QVBoxLayout(operationsList);
    operationRows_->setContentsMargins(12, 0, 12, 12);
    operationRows_->setSpacing(10);
    operationsScroll->setWidget(operationsList);
    operationsLayout->addWidget(operationsScroll);
    layout->addWidget(operationsPanel_);

    // The status bar.
    auto *bar = new QFrame(detail_);
    bar->setObjectName(QStringLiteral("statusBar"));
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, barPalette.color(QPalette::AlternateBase));
    bar->setPalette(barPalette);
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(14, 9, 14, 9);
    statusCount_ = new QLabel(bar);
    statusCount_->setFont(scaled(statusCount_->font(), 0.9));
    secondary(statusCount_);
    barLayout->addWidget(statusCount_);
    barLayout->addStretch(1);
    statusItem_ = new QPushButton(bar);
    statusItem_->setObjectName(QStringLiteral("serviceStatus"));
    statusItem_->setFlat(true);
    statusItem_->setFont(scaled(statusItem_->font(), 0.9));
    connect(statusItem_, &QPushButton::clicked, this, [this] {
        // Only the update item, and a service that cannot reach the keyring,
        // link to the settings, where the service is restarted.
        const bool update = !model_.mountServiceError() && model_.serviceUpdateAvailable();
        if ((update || model_.keyringUnreachable()) && services_.shell != nullptr) {
            services_.shell->openSettings();
        }
    });
    barLayout->addWidget(statusItem_);
    layout->addWidget(bar);
    return detail_;
}

// Gathers the signals of one turn of the event loop into a single refresh. If an operation changes
// entries, activities and notices at once, the first signal starts the timer and the other two
// return here early. The timer is tied to the window and does not fire after its destruction.
void LibraryWindow::scheduleRefresh() {
    if (refreshPending_) {
        return;
    }
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // refreshNow may have run since the timer was started and cleared the flag. The timer then
        // has nothing left to do.
        if (refreshPending_) {
            refresh();
        }
    });
}

// Refreshes at once, without waiting for the event loop, and has the rows synchronised even if no
// signal marked them stale. A refresh that was already queued is thereby used up.
void LibraryWindow::refreshNow() {
    rowsStale_ = true;
    refresh();
}

void LibraryWindow::refresh() {
    // Cleared before the work starts, so that a change signalled during the refresh, such as the
    // notice being cleared, queues another one instead of being taken for already handled.
    refreshPending_ = false;
    refreshTable();
    refreshActions();
    refreshFooters();
    refreshInspector();
    refreshSheets();
    refreshNotice();
}

// Opens the inspector when an entry is newly selected and closes it when the selection goes away.
// A repeated signal for the same selection is ignored: if the user hid the inspector for one
// entry, it stays hidden until another is selected.
void LibraryWindow::selectionChangedInModel() {
    if (model_.selection() == lastSelection_) {
        return;
    }
    lastSelection_ = model_.selection();
    inspectorPresented_ = selectedEntry(model_).has_value();
}

void LibraryWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // Shown again: containers deleted or put back meanwhile show so.
    model_.checkFiles();
    // The steps below belong to the first showing. When the window is shown again later, it keeps
    // the size, position and inspector state it had.
    if (!firstShown_) {
        firstShown_ = true;
        inspectorPresented_ = selectedEntry(model_).has_value();
        refreshInspector();
        // Sent before the desktop maps the window: it opens within a small
        // screen, as far as its frame is known now, and once mapped, with
        // the frame that the window manager put around it.
        keepWithinScreen(false);
        // The Expose event goes to the native window, not to this widget, so the filter is
        // installed there. eventFilter removes it again after the first exposure.
        if (QWindow *native = windowHandle()) {
            firstExposure_ = native;
            native->installEventFilter(this);
        }
    }
}

// Shrinks the window to the free area of its screen and, when placed is true, also moves it
// inside. Maximised and full-screen windows are left alone, since their geometry is not the
// window's own choice.
void LibraryWindow::keepWithinScreen(bool placed) {
    const QScreen *screen = this->screen();
    if (screen == nullptr || isMaximized() || isFullScreen()) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QRect outer = frameGeometry();
    const QRect inner = geometry();
    // The frame's thickness on each side is the distance between the outer and the inner
    // rectangle. With the outer top at 100 and the inner top at 130, the top margin is 30. As long
    // as the two rectangles are equal, all four margins are 0.
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                         outer.right() - inner.right(), outer.bottom() - inner.bottom());
    // The inner size that fits is the free area less the frame, but not below the minimum size. A
    // free area of 1366 by 728 with margins of 1, 30, 1 and 1 leaves 1364 by 697. On a screen
    // smaller than the minimum of 960 by 560 the window still sticks out.
    const QSize fits = area.size().shrunkBy(frame).expandedTo(minimumSize());
    // Takes the smaller value in each direction, so a window that already fits is not enlarged.
    const QSize bounded = size().boundedTo(fits);
    if (bounded != size()) {
        resize(bounded);
    }
    if (!placed) {
        return;
    }
    // Uses the computed size rather than reading the frame again, because the window system may
    // carry out the resize later.
    QRect within(outer.topLeft(), bounded.grownBy(frame));
    // QRect's right edge is left plus width minus 1, hence the added 1. In an area from 0 to 1365,
    // a window 1300 wide may start at 66 at most. If it is wider than the area, the inner maximum
    // gives the left edge of the area, which also keeps the upper bound from falling below the
    // lower one, as std::clamp requires.
    within.moveLeft(std::clamp(within.left(), area.left(),
                               std::max(area.left(), area.right() + 1 - within.width())));
    // The same for the vertical position. A window too tall for the screen is aligned to the top,
    // so its title bar remains within reach.
    within.moveTop(std::clamp(within.top(), area.top(),
                              std::max(area.top(), area.bottom() + 1 - within.height())));
    // A window's position is that of its frame.
    if (within.topLeft() != outer.topLeft()) {
        move(within.topLeft());
    }
}

// Brings the sidebar, title, search field and table in line with the model. Everything between
// setting and clearing rebuilding_ flows from the model to the widgets, and the handlers of the
// sidebar and the table ignore the changes it causes. An early return added here would have to
// clear the flag as well.
void LibraryWindow::refreshTable() {
    rebuilding_ = true;
    const std::optional<app::LibraryFilter> filter = model_.filter();
    for (int row = 0; row < sidebar_->count(); ++row) {
        QListWidgetItem *item = sidebar_->item(row);
        if (filter && item->data(kFilterRole).toString() == app::rawValue(*filter)) {
            sidebar_->setCurrentItem(item);
        }
    }
    if (!filter) {
        sidebar_->setCurrentItem(nullptr);
    }
    detailTitle_->setText(text(model_, filter ? app::title(*filter) : "All Containers"));
    // setText moves the cursor to the end of the field. Comparing first leaves the cursor alone
    // while the user types in the middle of a search that the model already holds.
    if (search_->text() != model_.search()) {
        search_->setText(model_.search());
    }

    if (rowsStale_) {
        // Cleared before the synchronisation, so that a mark set while it runs is kept for the
        // next refresh.
        rowsStale_ = false;
        rows_->sync();
    }
    // The criteria are applied on each refresh, even when the rows were not synchronised, since a
    // new search or filter does not mark the rows stale. No filter in the model counts as all
    // entries.
    shown_->setCriteria(filter.value_or(app::LibraryFilter::all), model_.search(),
                        model_.localizer().locale());
    // The library itself is tested first. With no entries the proxy has no rows either, and the
    // page without results would wrongly suggest that a search is to blame.
    if (model_.entries().empty()) {
        content_->setCurrentWidget(emptyPage_);
    } else if (shown_->rowCount() == 0) {
        noResultsText_->setText(text(model_, "No Results for “%1”").arg(model_.search()));
        content_->setCurrentWidget(noResultsPage_);
    } else {
        content_->setCurrentWidget(table_);
    }
    emptyNewContainer_->setEnabled(model_.canCreate());
    // The Status column fits its texts, a running activity's included.
    const int statusWidth = rows_->statusWidth(table_->fontMetrics());
    // The column is only ever widened here, so a width the user dragged larger survives the
    // refresh.
    if (table_->columnWidth(kStatusColumn) < statusWidth) {
        table_->setColumnWidth(kStatusColumn, statusWidth);
    }
    // Comes after the rows and the criteria are up to date, because both decide whether the
    // selected entry has a row, and before rebuilding_ is cleared, so that the table's signal is
    // ignored.
    selectInTable();
    rebuilding_ = false;
}

// Carries the model's selection over to the table. An entry hidden by the filter leaves the table
// without a selection while the model keeps its own, so the row is selected again once the filter
// lets it through.
void LibraryWindow::selectInTable() {
    const std::optional<Uuid> &selection = model_.selection();
    const QModelIndexList selected = table_->selectionModel()->selectedRows();
    const std::optional<Uuid> shownSelection =
        selected.isEmpty()
            ? std::nullopt
            : Uuid::parse(selected.first().data(kEntryIdRole).toString().toStdString());
    // If both already agree, nothing is touched. Otherwise each refresh would scroll back to the
    // selected row while the user looks elsewhere in the list.
    if (shownSelection == selection) {
        return;
    }
    // The way to the visible row has two steps: from the id to the row in rows_, then through the
    // proxy. No selection and an unknown id give -1, and a filtered row maps to an invalid index;
    // all three end in the cleared selection below.
    const int source = selection ? rows_->rowOf(*selection) : -1;
    const QModelIndex shown =
        source < 0 ? QModelIndex() : shown_->mapFromSource(rows_->index(source, kNameColumn));
    if (!shown.isValid()) {
        table_->selectionModel()->clearSelection();
        return;
    }
    // Sets the current index along with the selection, so that the arrow keys continue from this
    // row.
    table_->selectionModel()->setCurrentIndex(
        shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_->scrollTo(shown);
}

// Sets the enabled states and changing titles of the menu and toolbar items from the model and the
// selected entry. It runs on each refresh and when the File or Container menu opens, so it should
// do no more than read state.
void LibraryWindow::refreshActions() {
    const auto entry = selectedEntry(model_);
    const auto session = entry ? sessionOf(model_, *entry) : std::nullopt;
    const bool canCreate = model_.canCreate();
    for (const char *title : {"New Container…", "Image Removable Device…", "Import from VeraCrypt…",
                              "Add Network Container…"}) {
        actions_[title]->setEnabled(canCreate);
    }
    newContainer_->setEnabled(canCreate);
    addNetwork_->setEnabled(canCreate);

    // An entry may have no info, in which case both values here are false and the actions are
    // judged by the model alone.
    const bool plaintext = entry && entry->info && entry->info->plaintext();
    const bool copyAvailable =
        entry && entry->info && entry->info->recoveryCopyAvailable.value_or(false);
    // False without a selection. Conditions below that dereference the entry rely on this: the
    // rule for re-encryption must test can before it calls replaceNeedsKeyfile, as the && stops
    // there when no entry is selected.
    auto can = [&](UnlockAction action) { return entry && model_.canOperate(*entry, action); };
    actions_["Mount…"]->setEnabled(model_.canOperateOnSelection());
    actions_["Unmount"]->setText(unmountTitle(model_));
    actions_["Unmount"]->setEnabled(session.has_value());
    actions_["Check Credentials…"]->setEnabled(can(UnlockAction::verify));
    // Only the visible text changes. The item keeps its key in actions_ and still requests rekey
    // when chosen.
    actions_["Change Password…"]->setText(
        text(model_, copyAvailable ? "Create Recovery Copy…" : "Change Password…"));
    actions_["Change Password…"]->setEnabled(can(UnlockAction::rekey) && !plaintext);
    actions_["Convert Copy…"]->setEnabled(can(UnlockAction::convert));
    // A container that needs a keyfile is not re-encrypted in place: the
    // same-path copy cannot be given a replacement keyfile.
    actions_["Re-encrypt at Same Path…"]->setEnabled(can(UnlockAction::replace) && !plaintext &&
                                                     !replaceNeedsKeyfile(*entry));
    actions_["Recover Replacement"]->setEnabled(entry && model_.canRecoverReplacement(*entry));
    actions_["Export Decrypted Image…"]->setEnabled(can(UnlockAction::exportImage));
    actions_["Show in File Manager"]->setEnabled(entry && !entry->network);

    // Off while an activity runs on the entry, and for a network container without a session, for
    // which the button's handler has no branch.
    refresh_->setEnabled(entry && !activityOf(model_, *entry) && !(entry->network && !session));
    inspectorToggle_->setEnabled(entry.has_value());
    // An open menu keeps its items until it closes.
    if (!volumesMenu_->isVisible()) {
        refreshVolumesMenu();
    }
}

// Fills the parts around the table: setup banner, import progress, recent operations and status
// bar. The rows of both lists are thrown away and built again each time, so nothing may keep a
// pointer to one of them between refreshes.
void LibraryWindow::refreshFooters() {
    // The setup banner.
    const auto issue = model_.backend().setupIssue();
    banner_->setVisible(issue.has_value());
    if (issue) {
        bannerText_->setText(model_.localizer().text(QString::fromStdString(*issue)));
    }

    // Import progress, by the upper-case text of the activity ids.
    std::vector<app::Activity> imports;
    for (const auto &[id, activity] : model_.activities()) {
        // Activities without a source name are not imports and do not appear in this panel.
        if (activity.importSourceName) {
            imports.push_back(activity);
        }
    }
    std::stable_sort(imports.begin(), imports.end(),
                     [](const auto &a, const auto &b) { return a.id.text() < b.id.text(); });
    // The old rows have to go first, because the loop below only appends.
    clearLayout(importRows_);
    for (const app::Activity &activity : imports) {
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("importRow"));
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(5);
        auto *name = new QLabel(*activity.importSourceName, row);
        name->setObjectName(QStringLiteral("importName"));
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        rowLayout->addWidget(name);
        // The cancel handler keeps the id and not the activity, which is a copy in a local vector
        // and is gone when this method returns.
        rowLayout->addWidget(new ActivityProgress(
            model_, activity, [model = &model_, id = activity.id] { model->cancel(id); }, row));
        importRows_->addWidget(row);
    }
    importPanel_->setVisible(!imports.empty());

    // Recent operations.
    const std::vector<app::OperationRecord> &records = model_.operations();
    clearLayout(operationRows_);
    const int shown = std::min(static_cast<int>(records.size()), kShownOperations);
    for (int index = 0; index < shown; ++index) {
        operationRows_->addWidget(
            operationRow(model_, records[static_cast<std::size_t>(index)], services_.files));
    }
    // Both conditions must hold: the model's switch for the panel alone does not bring up an empty
    // one.
    operationsPanel_->setVisible(model_.showOperations() && !records.empty());

    // The status bar.
    const int count = static_cast<int>(model_.entries().size());
    // The count is used twice: once to pick the text, then as the number itself. The text still
    // contains %d, which is replaced by the count in the locale's own format, so 1234 reads 1,234
    // in US English.
    statusCount_->setText(
        model_.localizer()
            .text("%d containers", count)
            .replace(QStringLiteral("%d"), model_.localizer().locale().toString(count)));
    // The keyring case can also come with a service error, so it has to be tested before the
    // general one. In the opposite order a service that still answers would be shown as
    // unavailable.
    if (onlyTheKeyringUnreachable(model_)) {
        statusItem_->setText(text(model_, "Keyring unavailable"));
        statusItem_->setIcon(themeIcon("dialog-warning"));
        // The keyring can be out of reach without an error text. The tooltip then falls back to
        // the standard message.
        statusItem_->setToolTip(model_.localizer().diagnostic(
            model_.mountServiceError().value_or(QString::fromUtf8(MountText::keyringUnreachable))));
        statusItem_->setCursor(Qt::PointingHandCursor);
    } else if (model_.mountServiceError()) {
        statusItem_->setText(text(model_, "Mount service unavailable"));
        statusItem_->setIcon(themeIcon("dialog-error"));
        statusItem_->setToolTip(model_.localizer().diagnostic(*model_.mountServiceError()));
        // Here the keyring may be one of several problems. The click handler opens the settings in
        // that case too, and the hand cursor shows it.
        statusItem_->setCursor(model_.keyringUnreachable() ? Qt::PointingHandCursor
                                                           : Qt::ArrowCursor);
    } else if (model_.serviceUpdateAvailable()) {
        statusItem_->setText(text(model_, "Mount service update available"));
        statusItem_->setIcon(themeIcon("view-refresh"));
        // The same button serves all the states, so the tooltip of an earlier error has to be
        // removed.
        statusItem_->setToolTip(QString());
        statusItem_->setCursor(Qt::PointingHandCursor);
    } else {
        statusItem_->setText(text(model_, "Mount Preview"));
        statusItem_->setIcon(themeIcon("dialog-information"));
        statusItem_->setToolTip(QString());
        statusItem_->setCursor(Qt::ArrowCursor);
    }
}

// A hidden inspector is not updated. It gets the current entry when it is opened, because the
// toggle and each refresh come through here.
void LibraryWindow::refreshInspector() {
    inspector_->setVisible(inspectorPresented_);
    if (inspectorPresented_) {
        inspector_->show(selectedEntry(model_));
    }
}

// Compares the sheets the model asks for with those recorded in presented_ and makes up the
// difference. The shown sheets follow the model's state, so a sheet goes away when its request is
// cleared there.
void LibraryWindow::refreshSheets() {
    if (services_.sheets == nullptr) {
        return;
    }
    // The outer optional says whether a sheet is wanted, the inner one which request it is for.
    // The pickers have no request id, so a wanted picker is an outer value holding an empty inner
    // one, and this must not be confused with an empty outer value.
    const std::pair<Sheet, std::optional<std::optional<Uuid>>> wanted[] = {
        {Sheet::unlock, model_.unlockRequest()
                            ? std::optional<std::optional<Uuid>>(model_.unlockRequest()->id)
                            : std::nullopt},
        {Sheet::creation, model_.creationRequest()
                              ? std::optional<std::optional<Uuid>>(model_.creationRequest()->id)
                              : std::nullopt},
        {Sheet::devicePicker,
         model_.showDevicePicker() ? std::make_optional(std::optional<Uuid>()) : std::nullopt},
        {Sheet::networkPicker,
         model_.showNetworkPicker() ? std::make_optional(std::optional<Uuid>()) : std::nullopt},
    };
    for (const auto &[sheet, request] : wanted) {
        const auto shown = presented_.find(sheet);
        if (request) {
            // The sheet is already up for this very request. Presenting it again on each refresh
            // would disturb what the user is doing in it.
            if (shown != presented_.end() && shown->second == *request) {
                continue;
            }
            // The same kind of sheet is wanted for another request: if the unlock sheet is up for
            // one id and the model now holds a second, the first sheet is dismissed before the new
            // one is presented.
            if (shown != presented_.end()) {
                services_.sheets->dismiss(sheet);
            }
            // Recorded before the sheet is presented, so that a refresh set off by the call finds
            // the entry and does not present it twice.
            presented_[sheet] = *request;
            services_.sheets->present(sheet, model_, this);
        } else if (shown != presented_.end()) {
            // Erased before the call for the same reason: if dismissing leads back here, the sheet
            // no longer counts as shown.
            presented_.erase(shown);
            services_.sheets->dismiss(sheet);
        }
    }
}

void LibraryWindow::refreshNotice() {
    // In these cases the notice is left in the model rather than cleared, so it can still be shown
    // by a later refresh.
    if (!model_.notice() || services_.alerts == nullptr || constructing_) {
        return;
    }
    // A copy, because the next statement clears the model's own notice while its texts are still
    // needed for the alert.
    const app::UserNotice notice = *model_.notice();
    // The alert keeps its texts; the property is cleared as it is shown, so
    // that a later notice shows too.
    model_.setNotice(std::nullopt);
    services_.alerts->inform(notice.title, model_.localizer().diagnostic(notice.message));
}

void LibraryWindow::openUrls(const QList<QUrl> &urls) {
    if (!urls.isEmpty()) {
        model_.add(urls);
    }
}

// Tells the event filter whether the drop was taken. A drop without URLs adds nothing and is
// refused.
bool LibraryWindow::dropUrls(const QList<QUrl> &urls) {
    if (urls.isEmpty()) {
        return false;
    }
    model_.add(urls);
    return true;
}

// Fills the menu for the entry under the pointer, found by id and not by the selection. For a
// missing id or an entry no longer in the library the menu stays empty, which the caller takes as
// the sign not to show it.
void LibraryWindow::fillContextMenu(QMenu &menu, const std::optional<Uuid> &id) {
    if (!id) {
        return;
    }
    std::optional<LibraryEntry> found;
    for (const LibraryEntry &entry : model_.entries()) {
        if (entry.id == *id) {
            found = entry;
            break;
        }
    }
    if (!found) {
        return;
    }
    // The handlers below capture this copy. The menu stays open while the event loop runs, and the
    // model's list may change in the meantime, so a reference into it could not be kept.
    const LibraryEntry entry = *found;
    const auto session = sessionOf(model_, entry);
    app::AppModel *model = &model_;
    // A mounted container is not offered "Locate…" even if its file is marked as missing. "Mount…"
    // is still added below it and is enabled by the model's own rule.
    if (!session && model_.isMissing(entry.id)) {
        QAction *locate = menu.addAction(text(model_, "Locate…"));
        locate->setEnabled(!activityOf(model_, entry));
        connect(locate, &QAction::triggered, this, [model, entry] { model->locate(entry); });
    }
    if (!session) {
        QAction *mount = menu.addAction(text(model_, "Mount…"));
        mount->setEnabled(model_.canOperate(entry, UnlockAction::mount));
        connect(mount, &QAction::triggered, this,
                [model, entry] { model->request(UnlockAction::mount, entry); });
    } else {
        QAction *open = menu.addAction(text(model_, "Open in File Manager"));
        // A session can exist without being mounted. Opening is then disabled, while the item
        // below stays available under the title that fits the session's state.
        open->setEnabled(session->phase == MountPhase::mounted);
        app::FileManager *files = services_.files;
        connect(open, &QAction::triggered, this,
                [model, files, entry] { openMountedVolume(*model, entry, *files); });
        QAction *unmount = menu.addAction(text(model_, sessionCleanupTitle(*session)));
        ModelCommands *commands = services_.commands;
        // The id is fixed when the menu is filled, so the command names the session the user saw
        // and not one that may have replaced it.
        connect(unmount, &QAction::triggered, this,
                [commands, entry, id = session->id] { commands->unmount(entry, id); });
    }
    menu.addSeparator();
    addContainerFileActions(menu, model_, entry, *services_.commands);
    menu.addSeparator();
    QAction *favorite =
        menu.addAction(text(model_, entry.favorite ? "Remove Favorite" : "Add Favorite"));
    connect(favorite, &QAction::triggered, this, [model, entry] { model->toggleFavorite(entry); });
    // Network containers get no such item, in line with refreshActions, which disables the menu
    // bar's counterpart for them.
    if (!entry.network) {
        QAction *reveal = menu.addAction(text(model_, "Show in File Manager"));
        app::FileManager *files = services_.files;
        connect(reveal, &QAction::triggered, this,
                [model, files, entry] { revealContainer(*model, entry, *files); });
    }
    QAction *remove = menu.addAction(text(model_, "Remove from Library"));
    connect(remove, &QAction::triggered, this, [model, entry] { model->remove(entry); });
}

// Picks the action for a row's primary request. A local container without a session whose file is
// gone is located; any other without a session is mounted; a mounted one is opened in the file
// manager. With a session in another phase nothing happens.
void LibraryWindow::primaryAction(const Uuid &id) {
    for (const LibraryEntry &entry : model_.entries()) {
        if (entry.id != id) {
            continue;
        }
        const auto session = sessionOf(model_, entry);
        if (!session && !entry.network && model_.checkFile(entry.id)) {
            model_.locate(entry);
        } else if (!session) {
            model_.request(UnlockAction::mount, entry);
        } else if (session->phase == MountPhase::mounted && services_.files != nullptr) {
            openMountedVolume(model_, entry, *services_.files);
        }
        // The calls above may change the model's list, which the loop is walking and the entry
        // refers into. Returning right away means that neither is used again.
        return;
    }
}

// Serves two watched objects: the native window until its first exposure, and the detail pane for
// dropped files. Events not handled here go on to the base class.
bool LibraryWindow::eventFilter(QObject *watched, QEvent *event) {
    // Expose is also sent when a window stops being visible, hence the second test. The filter is
    // then removed, so the window is placed once and the user's later moves are left alone.
    if (watched == firstExposure_ && event->type() == QEvent::Expose &&
        firstExposure_->isExposed()) {
        firstExposure_->removeEventFilter(this);
        firstExposure_.clear();
        // After the events of this exposure, which bring the frame.
        QTimer::singleShot(0, this, [this] { keepWithinScreen(true); });
    }
    if (watched == detail_) {
        if (event->type() == QEvent::DragEnter) {
            auto *drag = static_cast<QDragEnterEvent *>(event);
            if (drag->mimeData()->hasUrls()) {
                // Qt sends the drop only if the entering drag was accepted. A drag without URLs is
                // passed on to the base class instead.
                drag->acceptProposedAction();
                return true;
            }
        } else if (event->type() == QEvent::Drop) {
            auto *drop = static_cast<QDropEvent *>(event);
            if (dropUrls(drop->mimeData()->urls())) {
                drop->acceptProposedAction();
            } else {
                drop->ignore();
            }
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// With a tray, closing goes the normal way and the program runs on. Without one, the event is
// ignored first, so that Qt does not close the window by itself and the shell's quit decides how
// the program ends.
void LibraryWindow::closeEvent(QCloseEvent *event) {
    if (services_.shell != nullptr && !services_.shell->closeKeepsRunning()) {
        // Without a tray, closing the library window is quitting.
        event->ignore();
        services_.shell->quit();
        return;
    }
    QMainWindow::closeEvent(event);
}

}  // namespace quorlin::window
