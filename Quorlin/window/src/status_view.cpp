// Status badges and activity progress rows.
#include "quorlin_window/status_view.h"

#include <QtGui/QIcon>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <string_view>
#include <utility>

#include "quorlin/mount_messages.h"

namespace quorlin::window {

// Turns what the model knows about a library entry into what the window shows for it. The lookups
// find the selected entry, its mount sessions and its running activity, and statusBadge reduces
// such facts to a single badge. StatusView draws that badge, while ActivityProgress draws a bar
// with a title and, where allowed, a cancel button. The lookups return copies, so a result
// outlives later changes in the model. Fixed badge titles stay in English until StatusView
// translates them; an activity's title is shown as it comes.
std::optional<LibraryEntry> selectedEntry(const app::AppModel &model) {
    if (!model.selection()) {
        return std::nullopt;
    }
    for (const LibraryEntry &entry : model.entries()) {
        if (entry.id == *model.selection()) {
            return entry;
        }
    }
    return std::nullopt;
}

// Sessions are matched by the file's path, not by the entry's id. If several share the path, the
// first in the model's order is returned; sessionsOf gives them all.
std::optional<MountSession> sessionOf(const app::AppModel &model, const LibraryEntry &entry) {
    for (const MountSession &session : model.mountSessions()) {
        if (session.path == entry.path) {
            return session;
        }
    }
    return std::nullopt;
}

std::vector<MountSession> sessionsOf(const app::AppModel &model, const LibraryEntry &entry) {
    std::vector<MountSession> sessions;
    for (const MountSession &session : model.mountSessions()) {
        if (session.path == entry.path) {
            sessions.push_back(session);
        }
    }
    return sessions;
}

// Activities are keyed by the entry's id, unlike sessions, so this is a direct lookup.
std::optional<app::Activity> activityOf(const app::AppModel &model, const LibraryEntry &entry) {
    const auto found = model.activities().find(entry.id);
    if (found == model.activities().end()) {
        return std::nullopt;
    }
    return found->second;
}

const char *sessionCleanupTitle(const MountSession &session) {
    return sessionCleanupTitle(session.phase);
}

// Every phase other than a failed write or a working mount gets the retry title, including any
// phase added later.
const char *sessionCleanupTitle(MountPhase phase) {
    if (phase == MountPhase::writeFailed) {
        return MountText::dismissWriteErrorTitle;
    }
    if (phase == MountPhase::mounted) {
        return MountText::unmountTitle;
    }
    return MountText::retryCleanupTitle;
}

QString text(const app::AppModel &model, const char *english) {
    return model.localizer().text(english);
}

// The first case that applies wins, so the order of the tests is the order of importance. A
// mounted entry whose file is missing still shows as mounted, and a running activity hides
// everything else.
Badge statusBadge(const LibraryEntry &entry, const std::optional<app::Activity> &activity,
                  const std::optional<MountSession> &session, bool missing) {
    if (activity) {
        return Badge{true, activity->title, "", BadgeColor::secondary};
    }
    if (session) {
        if (session->phase == MountPhase::mounted) {
            return Badge{false,
                         session->writable() ? QStringLiteral("Mounted read-write")
                                             : QStringLiteral("Mounted read-only"),
                         "drive-harddisk", BadgeColor::green};
        }
        // Any session that is not in the mounted phase ends up here, whatever the entry itself
        // records.
        return Badge{false, QStringLiteral("Recovery needed"), "dialog-warning",
                     BadgeColor::orange};
    }
    if (missing) {
        return Badge{false, QStringLiteral("File missing"), "dialog-warning", BadgeColor::orange};
    }
    // Tested before the errors, so an entry with both a needed recovery and a last error shows
    // "Recovery needed".
    if (entry.info && entry.info->recoveryRequired()) {
        return Badge{false, QStringLiteral("Recovery needed"), "dialog-warning",
                     BadgeColor::orange};
    }
    if (entry.lastError || entry.fullVerificationFailure) {
        return Badge{false, QStringLiteral("Needs attention"), "dialog-information",
                     BadgeColor::orange};
    }
    // An entry without info counts as unchecked. The last return therefore needs verified info, no
    // recorded error and no pending recovery.
    if (!entry.info || !entry.info->verified()) {
        return Badge{false, QStringLiteral("Not checked"), "changes-prevent",
                     BadgeColor::secondary};
    }
    return Badge{false, QStringLiteral("Checked"), "security-high", BadgeColor::green};
}

QColor badgeColor(BadgeColor color, const QPalette &palette) {
    switch (color) {
        case BadgeColor::green:
            return QColor(0x1e, 0x8e, 0x3e);
        case BadgeColor::orange:
            return QColor(0xc9, 0x5f, 0x00);
        case BadgeColor::secondary:
            // Leaves the switch for the palette's muted text colour, which follows the desktop's
            // theme, unlike the two fixed colours.
            break;
    }
    return palette.color(QPalette::PlaceholderText);
}

// Lists each fixed title that statusBadge can return, so a title added or reworded there must be
// changed here too. Activity titles are not included, as they vary.
const std::vector<const char *> &badgeTitles() {
    static const std::vector<const char *> titles = {
        "Mounted read-write", "Mounted read-only", "Recovery needed", "File missing",
        "Needs attention",    "Not checked",       "Checked"};
    return titles;
}

namespace {

// The style's icon for each freedesktop name the window uses.
QStyle::StandardPixmap standardFallback(std::string_view name) {
    static const std::pair<std::string_view, QStyle::StandardPixmap> fallbacks[] = {
        {"drive-harddisk", QStyle::SP_DriveHDIcon},
        {"media-optical", QStyle::SP_DriveCDIcon},
        {"network-server", QStyle::SP_DriveNetIcon},
        {"dialog-information", QStyle::SP_MessageBoxInformation},
        {"dialog-warning", QStyle::SP_MessageBoxWarning},
        {"dialog-error", QStyle::SP_MessageBoxCritical},
        {"document-open", QStyle::SP_DialogOpenButton},
        {"list-add", QStyle::SP_FileIcon},
        {"list-remove", QStyle::SP_TrashIcon},
        {"view-refresh", QStyle::SP_BrowserReload},
        {"view-list-details", QStyle::SP_FileDialogDetailedView},
        {"view-right-pane", QStyle::SP_FileDialogInfoView},
        {"view-more", QStyle::SP_ToolBarVerticalExtensionButton},
        {"changes-prevent", QStyle::SP_MessageBoxQuestion},
        {"security-high", QStyle::SP_DialogApplyButton},
        {"starred", QStyle::SP_DialogYesButton},
    };
    for (const auto &[known, pixmap] : fallbacks) {
        // string_view compares the characters, so the name need not be the same pointer as in the
        // table.
        if (known == name) {
            return pixmap;
        }
    }
    // An unlisted name still gets a usable icon instead of an empty one.
    return QStyle::SP_FileIcon;
}

}  // namespace

// Needs a running QApplication, because its style supplies the icon when the theme has none by
// that name.
QIcon themeIcon(const char *name) {
    // Where the desktop names no icon theme (a bare X server), the theme
    // that most desktops install stands in.
    static const bool fallback = [] {
        // Runs once, on the first call, and leaves a fallback theme that is already set untouched.
        if (QIcon::fallbackThemeName().isEmpty()) {
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        }
        return true;
    }();
    (void)fallback;
    return QIcon::fromTheme(QString::fromLatin1(name),
                            QApplication::style()->standardIcon(standardFallback(name)));
}

StatusView::StatusView(const app::AppModel &model, const Badge &badge, QWidget *parent)
    : QWidget(parent), label_(new QLabel(this)) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    if (badge.activity) {
        // A busy indicator: a bar without a range.
        auto *busy = new QProgressBar(this);
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(28, 8);
        layout->addWidget(busy);
        // Shown as it is, while the other branch passes the title through the localizer.
        label_->setText(badge.title);
    } else {
        const QIcon icon = themeIcon(badge.icon);
        // Without an icon the label stands alone, with no empty image taking up space before it.
        if (!icon.isNull()) {
            auto *image = new QLabel(this);
            image->setPixmap(icon.pixmap(14, 14));
            layout->addWidget(image);
        }
        label_->setText(model.localizer().text(badge.title));
        QPalette palette = label_->palette();
        // The palette is a copy, so the colour takes effect only with setPalette. Only the text
        // colour differs from the inherited palette.
        palette.setColor(QPalette::WindowText, badgeColor(badge.color, palette));
        label_->setPalette(palette);
    }
    layout->addWidget(label_);
    // The stretch takes the spare width and keeps the indicator and text together at the leading
    // edge.
    layout->addStretch(1);
}

// Returns the text as displayed, so a fixed title comes back translated and may differ from the
// badge's own.
QString StatusView::title() const {
    return label_->text();
}

ActivityProgress::ActivityProgress(const app::AppModel &model, const app::Activity &activity,
                                   std::function<void()> cancel, QWidget *parent)
    : QWidget(parent), bar_(new QProgressBar(this)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    bar_->setTextVisible(false);
    if (activity.fraction) {
        bar_->setRange(0, 1000);
        // The bar counts in thousandths, and adding 0.5 rounds to the nearest: 0.2567 gives 257.2,
        // cut to 257.
        bar_->setValue(static_cast<int>(*activity.fraction * 1000.0 + 0.5));
    } else {
        // With no known fraction, an empty range makes the bar a busy indicator.
        bar_->setRange(0, 0);
    }
    layout->addWidget(bar_);
    auto *row = new QHBoxLayout;
    auto *title = new QLabel(activity.title, this);
    title->setWordWrap(true);
    QFont caption = title->font();
    // The title is set a tenth smaller than the normal font: 10 points become 9.
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    title->setFont(caption);
    row->addWidget(title, 1);
    if (activity.cancellable) {
        cancel_ = new QPushButton(model.localizer().text("Cancel"), this);
        // The callback is moved into the connection and lives as long as the button does. It may
        // be empty, in which case a click does nothing; otherwise each click calls it again, so it
        // must bear repeated calls.
        connect(cancel_, &QPushButton::clicked, this, [cancel = std::move(cancel)] {
            if (cancel) {
                cancel();
            }
        });
        row->addWidget(cancel_);
    }
    layout->addLayout(row);
}

}  // namespace quorlin::window
