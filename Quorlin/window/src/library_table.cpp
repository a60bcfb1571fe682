// The container table: its rows, filter and order, painting and keyboard.
#include "quorlin_window/library_table.h"

#include <QtCore/QCollator>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QStyle>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorlin::window {
namespace {

// Sizes are in pixels. The measuring code (rowHeight, sizeHint, statusWidth) and paint both use
// them, so a changed value reaches both, but the bare gaps such as 5 and 10 in paint have to be
// matched by hand.
constexpr int kPadding = 6;
constexpr int kVerticalPadding = 7;
constexpr int kLineSpacing = 3;
constexpr int kNameIcon = 24;
constexpr int kBadgeIcon = 14;
constexpr int kBusyWidth = 28;
constexpr int kBusyHeight = 8;
constexpr double kSubtitleScale = 0.85;

QFont mediumFont(QFont font) {
    font.setWeight(QFont::Medium);
    return font;
}

// Also used for the favourite star, which therefore scales with the view's font like the second
// line does.
QFont subtitleFont(QFont font) {
    font.setPointSizeF(font.pointSizeF() * kSubtitleScale);
    return font;
}

// An error of the last operation, or damage a full verification found.
bool needsAttention(const LibraryEntry &entry) {
    return entry.lastError || entry.fullVerificationFailure;
}

// The facts of `row` are still those of the entry, its activity, session and
// file.
bool sameFacts(const LibraryRow &row, const LibraryEntry &entry, const app::Activity *activity,
               const MountSession *session, bool missing) {
    // Compares against the copies makeRow stored. A new fact that affects a row has to be added
    // both there and here, or sync will keep showing the old row when only that fact changes.
    const auto &info = entry.info;
    const bool verified = info && info->verified();
    // Presence is compared before content: once these tests pass, the row and the entry either
    // both have a network path and info or both lack them, which makes the dereferences below
    // valid.
    if (row.path != entry.path || row.favorite != entry.favorite ||
        row.hasInfo != info.has_value() || row.hasError != needsAttention(entry) ||
        row.missing != missing || row.verified != verified ||
        row.networkPath.has_value() != entry.network.has_value()) {
        return false;
    }
    if (entry.network && *row.networkPath != entry.network->path) {
        return false;
    }
    // The file system is compared only for verified info because makeRow stores it only then.
    // Comparing it regardless could report a difference on every sync.
    if (info && (row.recoveryRequired != info->recoveryRequired() || row.disc != info->isCD() ||
                 row.size != info->size() || (verified && row.filesystem != info->filesystem()))) {
        return false;
    }
    if (row.phase.has_value() != (session != nullptr) ||
        (session && (*row.phase != session->phase || row.writable != session->writable()))) {
        return false;
    }
    // Only the title of an activity counts. A change in anything else about it does not rebuild
    // the row.
    return row.activity.has_value() == (activity != nullptr) &&
           (activity == nullptr || *row.activity == activity->title);
}

// The columns whose looks differ between two rows of one entry, as a mask of
// bits by column.
unsigned changedColumns(const LibraryRow &before, const LibraryRow &after) {
    // Zero means that sync replaces the row without telling anyone. Whatever the filter or the
    // order reads (name, favourite, attention) must therefore set a bit, since the dataChanged
    // signal is also what makes the proxy look at the row again.
    unsigned mask = 0;
    if (before.name != after.name || before.filesystem != after.filesystem ||
        before.verified != after.verified || before.favorite != after.favorite ||
        before.disc != after.disc || before.attention != after.attention) {
        mask |= 1u << kNameColumn;
    }
    if (before.sizeText != after.sizeText) {
        mask |= 1u << kSizeColumn;
    }
    if (before.badge.title != after.badge.title || before.badge.color != after.badge.color ||
        before.badge.activity != after.badge.activity || before.missing != after.missing ||
        before.attention != after.attention) {
        mask |= 1u << kStatusColumn;
    }
    return mask;
}

}  // namespace

// The collator is made once, from the locale at construction. Sort keys can only be compared with
// keys of the same collator, so all rows take theirs from this one.
LibraryTableModel::LibraryTableModel(const app::AppModel &model, QObject *parent)
    : QAbstractTableModel(parent),
      model_(model),
      collator_(app::nameCollator(model.localizer().locale())) {}

int LibraryTableModel::rowCount(const QModelIndex &parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children. Only the invalid
    // root index has rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LibraryTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant LibraryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        static const char *const titles[] = {"Name", "Size", "Status"};
        // Titles are picked by section number, so their order must follow the column constants and
        // there must be kColumnCount of them.
        return section >= 0 && section < kColumnCount ? text(model_, titles[section]) : QString();
    }
    return {};
}

QVariant LibraryTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const LibraryRow &row = rows_[static_cast<std::size_t>(index.row())];
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            if (column == kNameColumn) {
                return row.name;
            }
            if (column == kSizeColumn) {
                return row.sizeText;
            }
            // An activity's title is shown as it stands, while a badge title is a key that goes
            // through the localizer. statusWidth measures the two kinds in the same way.
            return row.badge.activity ? row.badge.title : model_.localizer().text(row.badge.title);
        case Qt::TextAlignmentRole:
            return static_cast<int>(column == kSizeColumn ? (Qt::AlignRight | Qt::AlignVCenter)
                                                          : (Qt::AlignLeft | Qt::AlignVCenter));
        case Qt::ForegroundRole:
            if (column == kSizeColumn) {
                return QPalette().color(QPalette::PlaceholderText);
            }
            if (column == kStatusColumn && !row.badge.activity) {
                return badgeColor(row.badge.color, QPalette());
            }
            return {};
        case Qt::DecorationRole:
            if (column == kNameColumn) {
                return themeIcon(row.disc ? "media-optical" : "drive-harddisk");
            }
            if (column == kStatusColumn && !row.badge.activity) {
                return themeIcon(row.badge.icon);
            }
            return {};
        case kEntryIdRole:
            // The id travels as text. The view turns it back into a Uuid with Uuid::parse,
            // whichever model sits between them.
            return QString::fromStdString(row.id.text());
        case kSubtitleRole:
            // An empty subtitle makes the delegate centre the name alone in the row.
            return row.verified ? QString::fromStdString(row.filesystem) : QString();
        case kFavoriteRole:
            return row.favorite;
        case kDiscRole:
            return row.disc;
        case kBadgeColorRole:
            // The secondary colour is the view's own.
            return row.badge.color == BadgeColor::secondary
                       ? QColor()
                       : badgeColor(row.badge.color, QPalette());
        case kBadgeIconRole:
            return QString::fromLatin1(row.badge.icon);
        case kActivityRole:
            return row.badge.activity;
        case kMissingRole:
            return row.missing;
        default:
            return {};
    }
}

// A linear search that returns the row in this model, not in the sorted and filtered one; -1 when
// the id is not listed.
int LibraryTableModel::rowOf(const Uuid &id) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].id == id) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Measures every possible badge title plus its icon, then the running activities plus their busy
// bar, and keeps the widest.
int LibraryTableModel::statusWidth(const QFontMetrics &metrics) const {
    int widest = 0;
    for (const char *title : badgeTitles()) {
        widest = std::max(widest,
                          metrics.horizontalAdvance(model_.localizer().text(title)) + kBadgeIcon);
    }
    // Only the few rows with an activity can show a longer text.
    for (const auto &[id, activity] : model_.activities()) {
        widest = std::max(widest, metrics.horizontalAdvance(activity.title) + kBusyWidth);
    }
    // The 5 is the gap paint leaves after the icon or bar, and the 8 is spare room. A title of 46
    // pixels with its 14 pixel icon gives 60, and 60 + 5 + 12 + 8 = 85.
    return widest + 5 + 2 * kPadding + 8;
}

// Builds a complete row from the current facts. A null activity or session means the entry has
// none. Both reset and sync come through here, so a row looks the same whichever of them made it.
LibraryRow LibraryTableModel::makeRow(const LibraryEntry &entry, const app::Activity *activity,
                                      const MountSession *session, bool missing) const {
    LibraryRow row;
    row.id = entry.id;
    row.path = entry.path;
    if (entry.network) {
        row.networkPath = entry.network->path;
    }
    row.favorite = entry.favorite;
    row.hasError = needsAttention(entry);
    row.missing = missing;
    // Without info the size text and the other fields set here keep their defaults.
    if (entry.info) {
        row.hasInfo = true;
        row.verified = entry.info->verified();
        row.recoveryRequired = entry.info->recoveryRequired();
        row.disc = entry.info->isCD();
        row.size = entry.info->size();
        if (row.verified) {
            row.filesystem = entry.info->filesystem();
        }
        row.sizeText = model_.localizer().byteCount(row.size);
    }
    if (session != nullptr) {
        row.phase = session->phase;
        row.writable = session->writable();
    }
    if (activity != nullptr) {
        row.activity = activity->title;
    }
    row.name = QString::fromStdString(entry.name());
    row.searchName = model_.localizer().locale().toLower(row.name);
    // Computed once per row so that sorting compares ready keys instead of collating two names at
    // each comparison.
    row.sortKey = collator_.sortKey(row.name);
    row.badge = statusBadge(entry, activity ? std::optional(*activity) : std::nullopt,
                            session ? std::optional(*session) : std::nullopt, missing);
    // This is what the attention filter tests. Besides errors and a needed recovery, a session in
    // any phase other than mounted counts, so a row may enter or leave that filter as its session
    // moves on.
    row.attention = row.hasError || row.recoveryRequired ||
                    (session != nullptr && session->phase != MountPhase::mounted);
    return row;
}

// Rebuilds everything. Views drop their selection and current row on a model reset, so sync turns
// to this only when it cannot describe the change in smaller steps.
void LibraryTableModel::reset() {
    beginResetModel();
    rows_.clear();
    const auto &entries = model_.entries();
    // Keys and pointers refer into the model's own sessions, so the map must not outlive this
    // call. If two sessions had the same path, emplace would keep the first.
    std::unordered_map<std::string_view, const MountSession *> sessions;
    for (const MountSession &session : model_.mountSessions()) {
        sessions.emplace(session.path, &session);
    }
    rows_.reserve(entries.size());
    for (const LibraryEntry &entry : entries) {
        const auto activity = model_.activities().find(entry.id);
        const auto session = sessions.find(entry.path);
        // Rows follow the order of the entries, so row i belongs to entry i. sync depends on this.
        rows_.push_back(makeRow(
            entry, activity == model_.activities().end() ? nullptr : &activity->second,
            session == sessions.end() ? nullptr : session->second, model_.isMissing(entry.id)));
    }
    endResetModel();
}

// Brings the rows in line with the model through the smallest signals it can, so that views keep
// their selection and scroll position. It works in a fixed order: remove what is gone, refresh
// what stays, append what is new. Each step relies on the indices the previous one left behind.
void LibraryTableModel::sync() {
    const std::vector<LibraryEntry> &entries = model_.entries();
    // Example: rows A B C D E and entries A C E F share a start of 1. B and D are gone, as runs
    // 1-1 and 3-3. Removing them leaves A C E, which lines up with the entries, and F is then
    // appended as row 3.
    std::size_t common = 0;
    while (common < rows_.size() && common < entries.size() &&
           rows_[common].id == entries[common].id) {
        ++common;
    }
    if (common < rows_.size()) {
        // Entries are only ever appended or removed: the rows after the
        // common start that are gone leave, the rest must then line up.
        std::unordered_set<Uuid, app::UuidHash> listed;
        listed.reserve(entries.size() - common);
        for (std::size_t i = common; i < entries.size(); ++i) {
            listed.insert(entries[i].id);
        }
        // Runs of neighbouring rows as first and last index, both inclusive as beginRemoveRows
        // expects, in ascending order.
        std::vector<std::pair<std::size_t, std::size_t>> gone;
        for (std::size_t i = common; i < rows_.size(); ++i) {
            if (listed.contains(rows_[i].id)) {
                continue;
            }
            if (!gone.empty() && gone.back().second + 1 == i) {
                gone.back().second = i;
            } else {
                gone.emplace_back(i, i);
            }
        }
        // Many scattered removals cost each view a pass per run: one reset
        // is cheaper then.
        if (gone.size() > 64) {
            reset();
            return;
        }
        // Goes from the last run to the first: erasing a run shifts only the rows after it, so the
        // indices of the runs still to come stay right.
        for (auto run = gone.rbegin(); run != gone.rend(); ++run) {
            beginRemoveRows(QModelIndex(), static_cast<int>(run->first),
                            static_cast<int>(run->second));
            // The vector must change between the begin and end calls. The + 1 turns the inclusive
            // last index into the exclusive end that erase takes.
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(run->first),
                        rows_.begin() + static_cast<std::ptrdiff_t>(run->second) + 1);
            endRemoveRows();
        }
        // Catches an order that changed after all. With rows A B and entries B A nothing is gone,
        // yet row 0 does not match, so the table is rebuilt.
        for (std::size_t i = common; i < rows_.size(); ++i) {
            if (i >= entries.size() || rows_[i].id != entries[i].id) {
                reset();
                return;
            }
        }
    }

    std::unordered_map<std::string_view, const MountSession *> sessions;
    for (const MountSession &session : model_.mountSessions()) {
        sessions.emplace(session.path, &session);
    }
    const auto &activities = model_.activities();
    // Gives a pointer into the model's activities, or null. The early return spares a hash of the
    // id per row when nothing is running.
    auto activityOf = [&](const Uuid &id) -> const app::Activity * {
        if (activities.empty()) {
            return nullptr;
        }
        const auto found = activities.find(id);
        return found == activities.end() ? nullptr : &found->second;
    };
    auto sessionOf = [&](const std::string &path) -> const MountSession * {
        if (sessions.empty()) {
            return nullptr;
        }
        const auto found = sessions.find(path);
        return found == sessions.end() ? nullptr : found->second;
    };

    // The rows that stay: changed looks become changed rows, told in runs
    // of neighbouring rows that changed in the same columns.
    const std::size_t kept = rows_.size();
    std::size_t runStart = 0;
    unsigned runMask = 0;
    // Announces rows runStart up to but not including end, if the run has any changed column. A
    // signal covers one rectangle, so its columns span from the first set bit to the last: a
    // change in name and status also repaints the size between them.
    auto endRun = [&](std::size_t end) {
        if (runMask == 0) {
            return;
        }
        int first = kColumnCount;
        int last = -1;
        for (int column = 0; column < kColumnCount; ++column) {
            if ((runMask & (1u << column)) != 0) {
                first = std::min(first, column);
                last = std::max(last, column);
            }
        }
        emit dataChanged(index(static_cast<int>(runStart), first),
                         index(static_cast<int>(end) - 1, last));
        runMask = 0;
    };
    // Every remaining row now matches the entry at its own index, so there are at least as many
    // entries as rows and entries[i] is in range.
    for (std::size_t i = 0; i < kept; ++i) {
        const LibraryEntry &entry = entries[i];
        const app::Activity *activity = activityOf(entry.id);
        const MountSession *session = sessionOf(entry.path);
        const bool missing = model_.isMissing(entry.id);
        unsigned mask = 0;
        // makeRow lowers the name, builds a sort key and formats the size, so it runs only when
        // some fact has changed.
        if (!sameFacts(rows_[i], entry, activity, session, missing)) {
            LibraryRow fresh = makeRow(entry, activity, session, missing);
            mask = changedColumns(rows_[i], fresh);
            // Stored even if no column looks different. Otherwise sameFacts would fail again on
            // each later sync and the row would be built anew every time.
            rows_[i] = std::move(fresh);
        }
        // Example: masks 0, N, N, S, 0 for rows 0 to 4. Row 1 starts a run, row 3 ends it and
        // signals rows 1-2, row 4 signals row 3, and the last call below has nothing to tell.
        if (mask != runMask) {
            endRun(i);
            runStart = i;
            runMask = mask;
        }
    }
    // Closes a run that reaches the last row, which no later change of mask would end.
    endRun(kept);

    if (entries.size() > kept) {
        // The new rows are built before the insertion is announced, so that only moves happen
        // between the begin and end calls.
        std::vector<LibraryRow> added;
        added.reserve(entries.size() - kept);
        for (std::size_t i = kept; i < entries.size(); ++i) {
            const LibraryEntry &entry = entries[i];
            added.push_back(makeRow(entry, activityOf(entry.id), sessionOf(entry.path),
                                    model_.isMissing(entry.id)));
        }
        beginInsertRows(QModelIndex(), static_cast<int>(kept),
                        static_cast<int>(entries.size()) - 1);
        std::move(added.begin(), added.end(), std::back_inserter(rows_));
        endInsertRows();
    }
}

LibraryFilterModel::LibraryFilterModel(LibraryTableModel &rows, QObject *parent)
    : QSortFilterProxyModel(parent), rows_(rows) {
    // The source is also kept as rows_, so that filtering and sorting read the LibraryRow directly
    // instead of going through data(). It must outlive this proxy.
    setSourceModel(&rows);
    setDynamicSortFilter(true);
    // Without a sort call the proxy would keep the source order. lessThan ignores the column, so
    // the choice does not alter the order.
    sort(kNameColumn, Qt::AscendingOrder);
}

void LibraryFilterModel::setCriteria(app::LibraryFilter filter, const QString &search,
                                     const QLocale &locale) {
    // Compared in lowered form, so typing "Foo" over "foo" does not rebuild the list.
    const QString lowered = locale.toLower(search);
    if (filter == filter_ && lowered == search_) {
        return;
    }
    filter_ = filter;
    search_ = lowered;
    // Built again whole: one pass over the rows and one sort, where adding
    // back rows one stretch at a time would cost a pass per stretch.
    invalidate();
}

bool LibraryFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const {
    const LibraryRow &row = rows_.row(sourceRow);
    if (filter_ == app::LibraryFilter::favorites && !row.favorite) {
        return false;
    }
    if (filter_ == app::LibraryFilter::attention && !row.attention) {
        return false;
    }
    // Matches anywhere in the name. An empty search lets through whatever the chosen filter
    // accepts.
    return search_.isEmpty() || row.searchName.contains(search_);
}

bool LibraryFilterModel::lessThan(const QModelIndex &left, const QModelIndex &right) const {
    const LibraryRow &a = rows_.row(left.row());
    const LibraryRow &b = rows_.row(right.row());
    // makeRow gives each row a sort key, which is why it can be dereferenced unchecked.
    const int order = a.sortKey->compare(*b.sortKey);
    // Names that collate as equal keep the order of the entries, so the result is the same after
    // each sort.
    return order != 0 ? order < 0 : left.row() < right.row();
}

// Includes the subtitle line whether or not a row has one, which keeps all rows equally high. With
// text heights of 17 and 14 this gives 17 + 14 + 3 + 14 = 48.
int LibraryRowDelegate::rowHeight(const QFont &font) {
    return QFontMetrics(mediumFont(font)).height() + QFontMetrics(subtitleFont(font)).height() +
           kLineSpacing + 2 * kVerticalPadding;
}

QSize LibraryRowDelegate::sizeHint(const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const {
    // Measured in the medium weight, in which the name is painted. A text of 100 pixels asks for
    // 100 + 12 + 54 = 166 in the name column and 100 + 12 + 20 = 132 in the others.
    const QFontMetrics metrics(mediumFont(option.font));
    const int width = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) +
                      2 * kPadding + (index.column() == kNameColumn ? kNameIcon + 30 : 20);
    return {width, rowHeight(option.font)};
}

void LibraryRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const {
    // initStyleOption fills in this copy only, including any foreground colour the model gives.
    // The pens below take their colours from the untouched option.
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget != nullptr ? widget->style() : QApplication::style();
    // The row's background, selection and focus, without the default text.
    panel.text.clear();
    panel.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const bool selected = (option.state & QStyle::State_Selected) != 0;
    // Disabled is tested first, so a disabled view looks disabled even in the active window.
    const QPalette::ColorGroup group =
        (option.state & QStyle::State_Enabled) == 0  ? QPalette::Disabled
        : (option.state & QStyle::State_Active) != 0 ? QPalette::Active
                                                     : QPalette::Inactive;
    const QColor textColor =
        option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondaryColor =
        selected ? textColor : option.palette.color(group, QPalette::PlaceholderText);
    const QRect area = option.rect.adjusted(kPadding, 0, -kPadding, 0);

    // The painter is shared with the cells painted next. Saving it keeps the clip, pen, brush and
    // font set here from carrying over to them.
    painter->save();
    painter->setClipRect(option.rect);
    if (index.column() == kNameColumn) {
        int left = area.left();
        const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        if (!icon.isNull()) {
            icon.paint(painter,
                       QRect(left, area.center().y() - kNameIcon / 2 + 1, kNameIcon, kNameIcon));
        }
        // Moves on even when there is no icon, so that names line up in all rows.
        left += kNameIcon + 10;
        int right = area.right();
        if (index.data(kFavoriteRole).toBool()) {
            const QFont starFont = subtitleFont(option.font);
            const QFontMetrics starMetrics(starFont);
            const QString star = QStringLiteral("★");
            const int width = starMetrics.horizontalAdvance(star);
            painter->setFont(starFont);
            painter->setPen(badgeColor(BadgeColor::orange, option.palette));
            painter->drawText(QRect(right - width, area.top(), width, area.height()),
                              Qt::AlignVCenter | Qt::AlignRight, star);
            // The star takes its space from the name, with a gap of 10, so a long name is
            // shortened before it reaches the star.
            right -= width + 10;
        }
        const QFont nameFont = mediumFont(option.font);
        const QFontMetrics nameMetrics(nameFont);
        const QString subtitle = index.data(kSubtitleRole).toString();
        const QFont lineFont = subtitleFont(option.font);
        const QFontMetrics lineMetrics(lineFont);
        // A very narrow column can put right before left; the text then gets no width rather than
        // a negative one.
        const int width = std::max(0, right - left);
        // Centres the whole block. In a row of 48 with text heights 17 and 14, two lines take 34
        // and start 7 down, which is the vertical padding; a name alone takes 17 and starts 15
        // down.
        const int textHeight =
            nameMetrics.height() + (subtitle.isEmpty() ? 0 : kLineSpacing + lineMetrics.height());
        const int top = area.top() + (area.height() - textHeight) / 2;
        painter->setFont(nameFont);
        painter->setPen(textColor);
        // Shortened in the middle, so the start and the end of the name, such as a file extension,
        // stay readable.
        painter->drawText(
            QRect(left, top, width, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
            nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, width));
        if (!subtitle.isEmpty()) {
            painter->setFont(lineFont);
            painter->setPen(secondaryColor);
            painter->drawText(
                QRect(left, top + nameMetrics.height() + kLineSpacing, width, lineMetrics.height()),
                Qt::AlignLeft | Qt::AlignVCenter,
                lineMetrics.elidedText(subtitle, Qt::ElideRight, width));
        }
    } else if (index.column() == kSizeColumn) {
        painter->setFont(option.font);
        painter->setPen(secondaryColor);
        painter->drawText(area, Qt::AlignRight | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(),
                                                        Qt::ElideLeft, area.width()));
    } else {
        int left = area.left();
        const QString title = index.data(Qt::DisplayRole).toString();
        QColor color = textColor;
        if (index.data(kActivityRole).toBool()) {
            // A busy mark: the running activity has no progress to show here.
            const QRect bar(left, area.center().y() - kBusyHeight / 2, kBusyWidth, kBusyHeight);
            painter->setPen(Qt::NoPen);
            painter->setBrush(option.palette.color(group, QPalette::Mid));
            painter->drawRoundedRect(bar, 3, 3);
            painter->setBrush(option.palette.color(group, QPalette::Highlight));
            // The left half of the bar, 14 of its 28 pixels, is painted over in the highlight
            // colour. It is a fixed picture that does not move.
            painter->drawRoundedRect(bar.adjusted(0, 0, -kBusyWidth / 2, 0), 3, 3);
            left += kBusyWidth + 5;
        } else {
            const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
            if (!icon.isNull()) {
                icon.paint(painter,
                           QRect(left, area.center().y() - kBadgeIcon / 2, kBadgeIcon, kBadgeIcon));
                left += kBadgeIcon + 5;
            }
            // A selected row keeps the highlight's text colour, as a badge colour might not stand
            // out on that background. An invalid colour from the model stands for the secondary
            // one, which depends on the colour group known here.
            if (!selected) {
                const QColor badge = qvariant_cast<QColor>(index.data(kBadgeColorRole));
                color = badge.isValid() ? badge : secondaryColor;
            }
        }
        painter->setFont(option.font);
        painter->setPen(color);
        const int width = std::max(0, area.right() - left);
        painter->drawText(QRect(left, area.top(), width, area.height()),
                          Qt::AlignLeft | Qt::AlignVCenter,
                          option.fontMetrics.elidedText(title, Qt::ElideRight, width));
    }
    painter->restore();
}

// The selected row comes first and the current index is the fallback, as a view can have a current
// cell without a selection. The result is empty if there is neither, or if the id does not parse.
std::optional<Uuid> LibraryTableView::currentId() const {
    QModelIndex row;
    if (selectionModel() != nullptr) {
        const QModelIndexList selected = selectionModel()->selectedRows();
        if (!selected.isEmpty()) {
            row = selected.first();
        }
    }
    if (!row.isValid()) {
        row = currentIndex();
    }
    if (!row.isValid()) {
        return std::nullopt;
    }
    return Uuid::parse(row.data(kEntryIdRole).toString().toStdString());
}

// The position is in viewport coordinates, as indexAt expects.
std::optional<Uuid> LibraryTableView::idAt(const QPoint &position) const {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) {
        return std::nullopt;
    }
    return Uuid::parse(index.data(kEntryIdRole).toString().toStdString());
}

void LibraryTableView::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    // The Enter key of the keypad carries the keypad modifier, which would otherwise fail the test
    // for no modifiers.
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && modifiers == Qt::NoModifier) {
        if (const auto id = currentId()) {
            emit primaryRequested(*id);
        }
        // Accepted even when no row is current, so the key does not travel on to the parent
        // widget.
        event->accept();
        return;
    }
    if ((key == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
        (key == Qt::Key_F10 && modifiers == Qt::ShiftModifier)) {
        // On X11 the Menu key also arrives as a context menu request, which
        // has opened the menu already.
        if (QApplication::activePopupWidget() == nullptr) {
            openMenuForCurrentRow();
        }
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void LibraryTableView::contextMenuEvent(QContextMenuEvent *event) {
    event->accept();
    // A request from the keyboard says nothing useful about the pointer, so the menu goes to the
    // selected row instead of the event's position.
    if (event->reason() == QContextMenuEvent::Keyboard) {
        openMenuForCurrentRow();
        return;
    }
    // The position is the viewport's; the row under it becomes the selected
    // one before its menu opens.
    const QModelIndex index = indexAt(event->pos());
    if (!index.isValid()) {
        return;
    }
    // A click on a row that is already selected leaves the selection and the current cell as they
    // are.
    if (!selectionModel()->isRowSelected(index.row(), index.parent())) {
        setCurrentIndex(index);
    }
    emit menuRequested(Uuid::parse(index.data(kEntryIdRole).toString().toStdString()),
                       event->globalPos());
}

void LibraryTableView::mouseDoubleClickEvent(QMouseEvent *event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    // Other buttons and the empty area below the rows keep the standard behaviour of the table.
    if (event->button() != Qt::LeftButton || !index.isValid()) {
        QTableView::mouseDoubleClickEvent(event);
        return;
    }
    // Selects the row before the signal, so a receiver that asks for currentId gets the row that
    // was clicked.
    if (!selectionModel()->isRowSelected(index.row(), index.parent())) {
        setCurrentIndex(index);
    }
    event->accept();
    if (const auto id = Uuid::parse(index.data(kEntryIdRole).toString().toStdString())) {
        emit primaryRequested(*id);
    }
}

void LibraryTableView::openMenuForCurrentRow() {
    const auto id = currentId();
    if (!id) {
        return;
    }
    // Picks the row by the same rule as currentId, so the menu opens beside the entry whose id is
    // sent. Having an id also means that a selection model exists, since without one currentId
    // finds no row.
    QModelIndex row = currentIndex();
    const QModelIndexList selected = selectionModel()->selectedRows();
    if (!selected.isEmpty()) {
        row = selected.first();
    }
    // Has to come before visualRect, whose result depends on the scroll position; a row out of
    // sight would put the menu outside the table.
    scrollTo(row);
    const QRect rect = visualRect(row.siblingAtColumn(kNameColumn));
    // visualRect is relative to the viewport, so the viewport does the mapping. The menu opens 24
    // pixels into the name cell at half its height.
    emit menuRequested(id, viewport()->mapToGlobal(QPoint(rect.left() + 24, rect.center().y())));
}

}  // namespace quorlin::window
