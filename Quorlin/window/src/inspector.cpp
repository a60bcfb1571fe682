// The container inspector.
#include "quorlin_window/inspector.h"

#include <QtCore/QDateTime>
#include <QtCore/QUrl>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <cstdint>
#include <limits>

#include "quorlin/mount_messages.h"
#include "quorlin_window/container_actions.h"
#include "quorlin_window/status_view.h"

namespace quorlin::window {
namespace {

QLabel *captionLabel(const QString &value, QWidget *parent, bool secondary = true) {
    auto *label = new QLabel(value, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    label->setWordWrap(true);
    if (secondary) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
        label->setPalette(palette);
    }
    return label;
}

void colour(QLabel *label, BadgeColor color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, badgeColor(color, palette));
    label->setPalette(palette);
}

QWidget *detail(const QString &title, const QString &value, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addWidget(captionLabel(title, box));
    auto *shown = new QLabel(value, box);
    shown->setObjectName(QStringLiteral("detailValue"));
    shown->setWordWrap(true);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(shown);
    return box;
}

QString byteCount(const app::AppModel &model, std::uint64_t bytes) {
    return model.localizer().byteCount(bytes);
}

}  // namespace

void openMountedVolume(const app::AppModel &model, const LibraryEntry &entry,
                       app::FileManager &files) {
    const auto session = sessionOf(model, entry);
    if (session && session->phase == MountPhase::mounted) {
        files.openFolder(QUrl::fromLocalFile(QString::fromStdString(session->guestPath)));
    }
}

ContainerInspector::ContainerInspector(app::AppModel &model, const InspectorServices &services,
                                       QWidget *parent)
    : QScrollArea(parent), model_(model), services_(services) {
    setWidgetResizable(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMinimumWidth(280);
    setMaximumWidth(360);
    show(std::nullopt);
}

void ContainerInspector::show(const std::optional<LibraryEntry> &entry) {
    auto *content = new QWidget;
    if (entry) {
        build(*entry, content);
    } else {
        buildEmpty(content);
    }
    // The old content may be the sender of the signal that led here.
    if (QWidget *old = takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    setWidget(content);
}

void ContainerInspector::buildEmpty(QWidget *content) {
    auto *layout = new QVBoxLayout(content);
    layout->addStretch(1);
    auto *title = new QLabel(text(model_, "Select a Container"), content);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    title->setFont(font);
    layout->addWidget(title);
    auto *note =
        captionLabel(text(model_, "Its details and available actions appear here."), content);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);
    layout->addStretch(1);
}

void ContainerInspector::build(const LibraryEntry &entry, QWidget *content) {
    const auto activity = activityOf(model_, entry);
    const auto session = sessionOf(model_, entry);
    const std::optional<ContainerInfo> &info = entry.info;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(18);

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    auto *icon = new QLabel(content);
    icon->setFixedSize(36, 38);
    icon->setAlignment(Qt::AlignCenter);
    const QIcon themed = themeIcon(info && info->isCD() ? "media-optical" : "drive-harddisk");
    if (!themed.isNull()) {
        icon->setPixmap(themed.pixmap(28, 28));
    }
    header->addWidget(icon, 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->setSpacing(5);
    auto *name = new QLabel(QString::fromStdString(entry.name()), content);
    name->setObjectName(QStringLiteral("inspectorName"));
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    name->setWordWrap(true);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(name);
    auto *status = new StatusView(model_, statusBadge(entry, activity, session), content);
    status->setObjectName(QStringLiteral("inspectorStatus"));
    names->addWidget(status);
    header->addLayout(names, 1);
    layout->addLayout(header);

    // 2. Actions, or the running activity.
    if (activity) {
        auto *progress = new ActivityProgress(
            model_, *activity, [model = &model_, id = entry.id] { model->cancel(id); }, content);
        progress->setObjectName(QStringLiteral("inspectorProgress"));
        layout->addWidget(progress);
    } else {
        auto *actions = new QHBoxLayout;
        actions->setSpacing(8);
        auto addButton = [&](const char *title, bool prominent, bool enabled, auto action) {
            auto *button = new QPushButton(text(model_, title), content);
            button->setDefault(prominent);
            button->setEnabled(enabled);
            button->setSizePolicy(prominent ? QSizePolicy::Expanding : QSizePolicy::Preferred,
                                  QSizePolicy::Fixed);
            connect(button, &QPushButton::clicked, this, action);
            actions->addWidget(button, prominent ? 1 : 0);
        };
        app::AppModel *model = &model_;
        ModelCommands *commands = services_.commands;
        if (!session) {
            addButton("Mount…", true, model_.canOperate(entry, app::UnlockAction::mount),
                      [model, entry] { model->request(app::UnlockAction::mount, entry); });
        } else if (session->phase == MountPhase::mounted) {
            app::FileManager *files = services_.files;
            addButton("Open in File Manager", true, true,
                      [model, files, entry] { openMountedVolume(*model, entry, *files); });
            addButton("Unmount", false, true, [commands, entry] { commands->unmount(entry); });
        } else {
            addButton(session->phase == MountPhase::writeFailed ? MountText::dismissWriteErrorTitle
                                                                : MountText::retryCleanupTitle,
                      true, true, [commands, entry] { commands->unmount(entry); });
        }
        auto *more = new QToolButton(content);
        more->setObjectName(QStringLiteral("moreActions"));
        more->setText(QStringLiteral("…"));
        more->setIcon(themeIcon("view-more"));
        more->setToolTip(text(model_, "More Actions"));
        more->setAccessibleName(text(model_, "More Actions"));
        more->setPopupMode(QToolButton::InstantPopup);
        more->setFixedSize(28, 28);
        auto *menu = new QMenu(more);
        addContainerFileActions(*menu, model_, entry, *services_.commands);
        more->setMenu(menu);
        actions->addWidget(more);
        layout->addLayout(actions);
        // Where the volume can be opened, while it is mounted.
        if (session && session->phase == MountPhase::mounted) {
            QWidget *point = detail(text(model_, "Mounted At"),
                                    QString::fromStdString(session->guestPath), content);
            point->setObjectName(QStringLiteral("mountPoint"));
            layout->addWidget(point);
        }
        if (session && session->message) {
            auto *message = captionLabel(
                model_.localizer().diagnostic(QString::fromStdString(*session->message)), content,
                false);
            colour(message, BadgeColor::orange);
            layout->addWidget(message);
        }
    }

    // 3. Last error.
    if (entry.lastError) {
        auto *error = new QLabel(
            model_.localizer().diagnostic(QString::fromStdString(*entry.lastError)), content);
        error->setObjectName(QStringLiteral("lastError"));
        error->setWordWrap(true);
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        colour(error, BadgeColor::orange);
        layout->addWidget(error);
    }

    // 4. Recovery note.
    if (info && info->recoveryRequired()) {
        const char *note =
            info->recoveryCopyAvailable.value_or(false) ? MountText::damagedCheckpoint
            : info->writeRecoveryRequired.value_or(false)
                ? "A write session ended before cleanup finished. Use Check and Repair Copy, "
                  "then check its files before removing the original."
                : "An unfinished conversion was detected. Keep the container and its recovery "
                  "files together. Checking and export are blocked.";
        auto *label = new QLabel(text(model_, note), content);
        label->setObjectName(QStringLiteral("recoveryNote"));
        label->setWordWrap(true);
        colour(label, BadgeColor::orange);
        layout->addWidget(label);
    }

    // 5. Facts of the last check.
    if (info) {
        auto *box = new QGroupBox(text(model_, "Container Details"), content);
        box->setObjectName(QStringLiteral("containerDetails"));
        auto *facts = new QVBoxLayout(box);
        facts->setSpacing(12);
        facts->setContentsMargins(6, 6, 6, 6);
        auto addFact = [&](const char *title, const QString &value) {
            QWidget *row = detail(text(model_, title), value, box);
            row->setObjectName(QString::fromUtf8(title));
            facts->addWidget(row);
        };
        addFact("Size", byteCount(model_, info->size()));
        if (info->allocatedSize) {
            addFact("Storage Used", byteCount(model_, *info->allocatedSize));
        }
        if (info->compression) {
            addFact("Compression",
                    text(model_, *info->compression == "fast" ? "Fast (LZ4)" : "Off"));
        }
        addFact("Encryption Algorithm", QString::fromStdString(info->cipher()));
        if (services_.sheets != nullptr) {
            const QString notice =
                services_.sheets->cipherNotice(QString::fromStdString(info->cipher()));
            if (!notice.isEmpty()) {
                facts->addWidget(captionLabel(notice, box));
            }
        }
        if (info->verified()) {
            addFact("Filesystem", QString::fromStdString(info->filesystem()));
        }
        if (entry.lastChecked) {
            const QDateTime when = QDateTime::fromSecsSinceEpoch(
                static_cast<qint64>(entry.lastChecked->unixSeconds()));
            addFact("Last Checked",
                    model_.localizer().locale().toString(when, QLocale::ShortFormat));
        }
        layout->addWidget(box);
    }

    // 6. Mount preferences.
    if (services_.sheets != nullptr) {
        if (QWidget *preferences = services_.sheets->mountPreferences(model_, entry, content)) {
            layout->addWidget(preferences);
        }
    }

    // 7. Location.
    auto *location = new QVBoxLayout;
    location->setSpacing(8);
    auto *locationTitle = new QLabel(text(model_, "Location"), content);
    QFont bold = locationTitle->font();
    bold.setBold(true);
    locationTitle->setFont(bold);
    location->addWidget(locationTitle);
    auto *path = captionLabel(QString::fromStdString(entry.path), content);
    path->setObjectName(QStringLiteral("location"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    location->addWidget(path);
    if (!entry.network) {
        auto *buttons = new QHBoxLayout;
        auto *reveal = new QPushButton(text(model_, "Show in File Manager"), content);
        app::FileManager *files = services_.files;
        connect(reveal, &QPushButton::clicked, this, [files, entry] {
            files->reveal(QUrl::fromLocalFile(QString::fromStdString(entry.url())));
        });
        buttons->addWidget(reveal);
        auto *locate = new QPushButton(text(model_, "Locate…"), content);
        locate->setEnabled(!activity && !session);
        connect(locate, &QPushButton::clicked, this,
                [model = &model_, entry] { model->locate(entry); });
        buttons->addWidget(locate);
        buttons->addStretch(1);
        location->addLayout(buttons);
    } else if (entry.network->volumeID) {
        location->addWidget(detail(text(model_, "Container Identity"),
                                   QString::fromStdString(*entry.network->volumeID), content));
        location->addWidget(captionLabel(
            text(model_,
                 "A different identity is refused. To accept a replacement, remove this "
                 "location and add it again after confirming the source."),
            content));
    }
    layout->addLayout(location);

    // 8, 9. A divider and how mounts behave.
    auto *line = new QFrame(content);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    layout->addWidget(captionLabel(text(model_,
                                        "Mounts open in the file manager. Closing "
                                        "Brimvale keeps them mounted; use Unmount when "
                                        "finished."),
                                   content));

    // 10. Favourite and remove.
    auto *bottom = new QHBoxLayout;
    auto *favorite =
        new QPushButton(text(model_, entry.favorite ? "Remove Favorite" : "Add Favorite"), content);
    favorite->setObjectName(QStringLiteral("favoriteButton"));
    connect(favorite, &QPushButton::clicked, this,
            [model = &model_, entry] { model->toggleFavorite(entry); });
    bottom->addWidget(favorite);
    bottom->addStretch(1);
    auto *remove = new QToolButton(content);
    remove->setObjectName(QStringLiteral("removeButton"));
    remove->setIcon(themeIcon("list-remove"));
    remove->setText(QStringLiteral("−"));
    remove->setToolTip(text(model_, "Remove from Library"));
    remove->setAccessibleName(text(model_, "Remove from Library"));
    remove->setEnabled(!activity && !session);
    connect(remove, &QToolButton::clicked, this,
            [model = &model_, entry] { model->remove(entry); });
    bottom->addWidget(remove);
    layout->addLayout(bottom);
    layout->addStretch(1);
}

}  // namespace quorlin::window
