// The app's main window: a sidebar of filters beside the container table,
// the inspector column, the toolbar with the search field, the import
// progress, the recent operations panel and the status bar, the File and
// Container menus, and the sheets and alert the model asks for.
#pragma once

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtGui/QWindow>
#include <QtWidgets/QMainWindow>

#include <functional>
#include <map>
#include <optional>

#include "quorlin_app/app_model.h"
#include "quorlin_app/ports.h"
#include "quorlin_window/shell_ports.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace quorlin::window {

class ContainerInspector;
class LibraryFilterModel;
class LibraryTableModel;
class LibraryTableView;

// The ports the window works through. The model commands and the file
// manager are required: the inspector's and the table's menus reach them.
// Without sheets, shell or alerts the window shows no sheets, its Settings
// and Quit items do nothing, and notices are not shown.
struct WindowServices {
    SheetPresenter *sheets = nullptr;
    ModelCommands *commands = nullptr;
    ShellActions *shell = nullptr;
    app::FileManager *files = nullptr;
    app::Alerts *alerts = nullptr;
};

class LibraryWindow final : public QMainWindow {
    Q_OBJECT

  public:
    // The default size of a new window.
    static constexpr int kDefaultWidth = 1120;
    static constexpr int kDefaultHeight = 710;

    LibraryWindow(app::AppModel &model, const WindowServices &services, QWidget *parent = nullptr);
    ~LibraryWindow() override;

    // Brings the window up to date with the model now, every row included;
    // changes of the model otherwise do so on the next turn of the event
    // loop.
    void refreshNow();

    // Files handed to the window from outside (a second launch, the file
    // manager): all are added in one call, however many there are.
    void openUrls(const QList<QUrl> &urls);
    // A drop of `urls` on the detail column: all are added in one call.
    // False for an empty drop.
    bool dropUrls(const QList<QUrl> &urls);

    // The context menu of the table for the entry `id` (empty for none).
    void fillContextMenu(QMenu &menu, const std::optional<Uuid> &id);
    // The double-click (or Return) on the row of `id`: mounts, opens the
    // mounted volume, or for a container whose file is missing locates it.
    void primaryAction(const Uuid &id);

    // The menus and the toolbar, for the shell and the tests.
    QMenu *fileMenu() const { return fileMenu_; }
    QMenu *containerMenu() const { return containerMenu_; }
    // The mounted volumes and "Unmount All and Quit", as the tray menu has
    // them; shown only where no tray icon reaches them.
    QMenu *volumesMenu() const { return volumesMenu_; }
    QAction *refreshAction() const { return refresh_; }
    QAction *operationsAction() const { return operationsToggle_; }
    QAction *inspectorAction() const { return inspectorToggle_; }
    bool inspectorPresented() const { return inspectorPresented_; }
    LibraryTableView *table() const { return table_; }
    // The rows of the library and those the table shows (filtered, sorted).
    LibraryTableModel *rows() const { return rows_; }
    LibraryFilterModel *shownRows() const { return shown_; }
    QListWidget *sidebar() const { return sidebar_; }
    QLineEdit *searchField() const { return search_; }
    QStackedWidget *content() const { return content_; }
    QWidget *detailColumn() const { return detail_; }
    QWidget *operationsPanel() const { return operationsPanel_; }
    QWidget *importPanel() const { return importPanel_; }
    QWidget *setupBanner() const { return banner_; }
    QLabel *statusCount() const { return statusCount_; }
    // The right-hand item of the status bar.
    QPushButton *statusItem() const { return statusItem_; }
    ContainerInspector *inspector() const { return inspector_; }
    QLabel *detailTitle() const { return detailTitle_; }

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

  private:
    void buildMenus();
    void refreshVolumesMenu();
    void buildToolbar();
    QWidget *buildSidebar();
    QWidget *buildDetail();
    void scheduleRefresh();
    // The refresh the model's changes schedule: the rows only when what they
    // are drawn from changed.
    void refresh();
    void refreshTable();
    // Selects the model's selection in the table, when it is listed there.
    void selectInTable();
    void refreshActions();
    void refreshFooters();
    void refreshSheets();
    void refreshNotice();
    void refreshInspector();
    void selectionChangedInModel();
    // Keeps the window, its frame included, within the free area of its
    // screen: no larger than that area allows (down to its least size),
    // and, once on the screen (`placed`), moved into it.
    void keepWithinScreen(bool placed);
    void refreshSelected();
    QAction *menuAction(QMenu *menu, const char *title, const QKeySequence &shortcut,
                        std::function<void()> action);

    app::AppModel &model_;
    WindowServices services_;
    bool refreshPending_ = false;
    bool rebuilding_ = false;
    bool constructing_ = false;
    bool rowsStale_ = true;
    bool inspectorPresented_ = false;
    std::optional<Uuid> lastSelection_;
    bool firstShown_ = false;
    // The native window whose first exposure fits the window to its screen
    // again, with the desktop's frame known.
    QPointer<QWindow> firstExposure_;
    // The sheets shown now, with the request each was shown for.
    std::map<SheetPresenter::Sheet, std::optional<Uuid>> presented_;

    QMenu *fileMenu_ = nullptr;
    QMenu *containerMenu_ = nullptr;
    QMenu *volumesMenu_ = nullptr;
    std::map<std::string, QAction *> actions_;
    QAction *refresh_ = nullptr;
    QAction *operationsToggle_ = nullptr;
    QAction *inspectorToggle_ = nullptr;
    QAction *newContainer_ = nullptr;
    QAction *addNetwork_ = nullptr;
    QListWidget *sidebar_ = nullptr;
    QLineEdit *search_ = nullptr;
    QWidget *detail_ = nullptr;
    QLabel *detailTitle_ = nullptr;
    QWidget *banner_ = nullptr;
    QLabel *bannerText_ = nullptr;
    QStackedWidget *content_ = nullptr;
    QWidget *emptyPage_ = nullptr;
    QPushButton *emptyNewContainer_ = nullptr;
    QWidget *noResultsPage_ = nullptr;
    QLabel *noResultsText_ = nullptr;
    LibraryTableView *table_ = nullptr;
    LibraryTableModel *rows_ = nullptr;
    LibraryFilterModel *shown_ = nullptr;
    QWidget *importPanel_ = nullptr;
    QVBoxLayout *importRows_ = nullptr;
    QWidget *operationsPanel_ = nullptr;
    QVBoxLayout *operationRows_ = nullptr;
    QLabel *statusCount_ = nullptr;
    QPushButton *statusItem_ = nullptr;
    ContainerInspector *inspector_ = nullptr;
};

// One row of the recent operations panel: the outcome's mark, the name,
// the detail and, for a record with an output file, "Show" (reveals it).
QWidget *operationRow(const app::AppModel &model, const app::OperationRecord &record,
                      app::FileManager *files);

// The menu item titles of the Container menu that follow the selection.
QString unmountTitle(const app::AppModel &model);

}  // namespace quorlin::window
