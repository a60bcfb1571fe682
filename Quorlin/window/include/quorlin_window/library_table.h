// The container table of the library window as Qt builds large lists: a
// table model with one row per library entry (in library order), updated row
// by row from the app model, a sort-filter proxy for the sidebar filter, the
// search and the order by name, a delegate that paints each row, and the
// view that takes the keyboard as Linux desktops do.
#pragma once

#include <QtCore/QAbstractTableModel>
#include <QtCore/QCollator>
#include <QtCore/QCollatorSortKey>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QString>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QTableView>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorlin/json.h"
#include "quorlin/mount_session.h"
#include "quorlin_app/app_model.h"
#include "quorlin_window/status_view.h"

namespace quorlin::window {

// The columns of the table, in order.
enum LibraryColumn { kNameColumn = 0, kSizeColumn = 1, kStatusColumn = 2, kColumnCount = 3 };

// What the rows give besides the display text of each column.
enum LibraryRole {
    // The entry's id as its upper-case text.
    kEntryIdRole = Qt::UserRole + 1,
    // The filesystem line under the name: the filesystem of a verified
    // check; empty otherwise.
    kSubtitleRole,
    kFavoriteRole,
    // The entry's container is a disc image.
    kDiscRole,
    // The status badge's colour (a QColor; none for the view's secondary
    // colour) and its freedesktop icon name.
    kBadgeColorRole,
    kBadgeIconRole,
    // The status shows a running activity rather than a badge.
    kActivityRole,
    // The container file was not there at the last look.
    kMissingRole,
};

// One entry as the table shows it.
struct LibraryRow {
    Uuid id;
    // What the row is drawn from.
    std::string path;
    std::optional<std::string> networkPath;
    bool favorite = false;
    bool hasInfo = false;
    bool verified = false;
    bool recoveryRequired = false;
    bool disc = false;
    std::uint64_t size = 0;
    std::string filesystem;
    bool hasError = false;
    bool missing = false;
    std::optional<MountPhase> phase;
    bool writable = false;
    std::optional<QString> activity;
    // What is drawn, and what the filter and the order read.
    QString name;
    QString searchName;
    std::optional<QCollatorSortKey> sortKey;
    QString sizeText;
    Badge badge;
    bool attention = false;
};

// The rows of the app model's entries, in library order. sync() brings them
// up to date: appended and removed entries become inserted and removed rows,
// changed ones changed rows; nothing is built again that did not change.
class LibraryTableModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    explicit LibraryTableModel(const app::AppModel &model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    void sync();
    const LibraryRow &row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    // The row of the entry `id`; -1 when it has none.
    int rowOf(const Uuid &id) const;
    // The widest status text shown now, at least that of every badge.
    int statusWidth(const QFontMetrics &metrics) const;

  private:
    LibraryRow makeRow(const LibraryEntry &entry, const app::Activity *activity,
                       const MountSession *session, bool missing) const;
    void reset();

    const app::AppModel &model_;
    // The order of names, as the app model lists its visible entries.
    QCollator collator_;
    std::vector<LibraryRow> rows_;
};

// The rows that pass the sidebar filter and the search, by name in the
// user's locale (runs of digits by value), library order among equal names.
class LibraryFilterModel final : public QSortFilterProxyModel {
    Q_OBJECT

  public:
    explicit LibraryFilterModel(LibraryTableModel &rows, QObject *parent = nullptr);

    // Filters again only when the filter or the search changed.
    void setCriteria(app::LibraryFilter filter, const QString &search, const QLocale &locale);

  protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

  private:
    LibraryTableModel &rows_;
    app::LibraryFilter filter_ = app::LibraryFilter::all;
    QString search_;
};

// Paints a row: the disc or drive icon, the name and its filesystem line and
// the favourite star; the size; the status badge in its colour with its
// icon, or the running activity's title beside a busy mark.
class LibraryRowDelegate final : public QStyledItemDelegate {
    Q_OBJECT

  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The height of every row: the name, the filesystem line and padding.
    static int rowHeight(const QFont &font);
};

// The table's view: Tab leaves it, Return does the row's primary action, the
// Menu key and Shift+F10 open the current row's context menu, and a right
// click selects its row before the menu opens.
class LibraryTableView final : public QTableView {
    Q_OBJECT

  public:
    using QTableView::QTableView;

    // The entry of the current row; none without one.
    std::optional<Uuid> currentId() const;
    // The entry of the row at `position` of the viewport.
    std::optional<Uuid> idAt(const QPoint &position) const;

  signals:
    // The row's primary action, by Return or a double click.
    void primaryRequested(const Uuid &id);
    // The context menu of the entry `id` (none: no row) at `globalPosition`.
    void menuRequested(const std::optional<Uuid> &id, const QPoint &globalPosition);

  protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

  private:
    void openMenuForCurrentRow();
};

}  // namespace quorlin::window
