// The one-line status badge of a container and the progress row of one
// running activity, and the lookups every view of the window shares: the
// selected entry, an entry's session and its running activity.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "quorlin/library_store.h"
#include "quorlin/mount_session.h"
#include "quorlin_app/app_model.h"
#include "quorlin_app/app_records.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorlin::window {

// The first entry whose id is the selection; none without one.
std::optional<LibraryEntry> selectedEntry(const app::AppModel &model);
// The first session whose path equals the entry's path exactly.
std::optional<MountSession> sessionOf(const app::AppModel &model, const LibraryEntry &entry);
// Every session whose path equals the entry's path, in the service's order:
// a container replaced while it was mounted (another file moved to its name)
// and mounted again has several.
std::vector<MountSession> sessionsOf(const app::AppModel &model, const LibraryEntry &entry);
// The activity running under the entry's id.
std::optional<app::Activity> activityOf(const app::AppModel &model, const LibraryEntry &entry);
// The English title of the action that ends a session: "Unmount", or
// dismissing its write error, or retrying its clean-up.
const char *sessionCleanupTitle(const MountSession &session);
const char *sessionCleanupTitle(MountPhase phase);
// The English text looked up in the model's localization.
QString text(const app::AppModel &model, const char *english);

enum class BadgeColor { green, orange, secondary };

// The form a status takes; `activity` shows the activity's title beside a
// busy indicator, every other form is a badge.
struct Badge {
    bool activity = false;
    // The activity's title, or the badge's English title.
    QString title;
    // The freedesktop icon name.
    const char *icon = "";
    BadgeColor color = BadgeColor::secondary;
};

// The first rule that applies: the activity, the session's phase, a
// container file that is `missing`, a recovery, a last error or damage that
// a full verification found, an unverified or absent check, else "Checked".
Badge statusBadge(const LibraryEntry &entry, const std::optional<app::Activity> &activity,
                  const std::optional<MountSession> &session, bool missing = false);
// Every badge title (English), for sizing the column that shows them.
const std::vector<const char *> &badgeTitles();

// The colour a badge is drawn in.
QColor badgeColor(BadgeColor color, const QPalette &palette);
// The icon theme's icon of the given freedesktop name, or where the theme
// has none (a desktop without a theme, or one that lacks the name) the
// style's standard icon of the same meaning.
QIcon themeIcon(const char *name);

class StatusView final : public QWidget {
    Q_OBJECT

  public:
    StatusView(const app::AppModel &model, const Badge &badge, QWidget *parent = nullptr);

    // The text shown (the localized title).
    QString title() const;

  private:
    QLabel *label_;
};

class ActivityProgress final : public QWidget {
    Q_OBJECT

  public:
    ActivityProgress(const app::AppModel &model, const app::Activity &activity,
                     std::function<void()> cancel, QWidget *parent = nullptr);

    QProgressBar *bar() const { return bar_; }
    // Null while the activity cannot be cancelled.
    QPushButton *cancelButton() const { return cancel_; }

  private:
    QProgressBar *bar_;
    QPushButton *cancel_ = nullptr;
};

}  // namespace quorlin::window
