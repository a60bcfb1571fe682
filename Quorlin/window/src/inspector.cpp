// The container inspector: its widgets are made once per entry and follow
// every change of the model in place.
#include "quorlin_window/inspector.h"

#include <sys/stat.h>

#include <QtCore/QDateTime>
#include <QtCore/QUrl>
#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <memory>
#include <string_view>
#include <vector>

#include "quorlin/mount_messages.h"
#include "quorlin_window/container_actions.h"
#include "quorlin_window/status_view.h"

namespace quorlin::window {
namespace {

// Shrinks the label's own font to nine tenths, so 10 points become 9. A caller that colours the
// text itself passes false for `secondary`; the others get the palette's placeholder colour.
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

// Works on a copy of the label's palette and replaces only the role that QLabel draws its text
// with, so the other roles stay as they were.
void colour(QLabel *label, BadgeColor color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, badgeColor(color, palette));
    label->setPalette(palette);
}

// A selectable orange line of the container's troubles.
QLabel *warningLine(const char *name, QWidget *parent) {
    // The label starts without text; update() fills it and decides whether it is visible.
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    colour(label, BadgeColor::orange);
    return label;
}

// A fact: its title in the caption font above its selectable value.
struct Detail {
    // Both widgets belong to the Qt parent of the row. The struct only points at them, so copying
    // it copies no widget.
    QWidget *row = nullptr;
    QLabel *value = nullptr;

    // An absent value hides the whole row and leaves the old text in the hidden label; an empty
    // string still shows the row. The text is written only when it differs, because setting it
    // again would drop what the user has selected with the mouse.
    void show(const std::optional<QString> &text) const {
        row->setVisible(text.has_value());
        if (text && value->text() != *text) {
            value->setText(*text);
        }
    }
};

// The value label stays empty until Detail::show() is called, and the row is the widget a caller
// adds to its layout and names.
Detail detail(const QString &title, QWidget *parent) {
    Detail made;
    made.row = new QWidget(parent);
    auto *layout = new QVBoxLayout(made.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    layout->addWidget(captionLabel(title, made.row));
    made.value = new QLabel(made.row);
    made.value->setObjectName(QStringLiteral("detailValue"));
    made.value->setWordWrap(true);
    made.value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(made.value);
    return made;
}

// Takes a widget that is being replaced out of sight; it may be the sender of
// the signal that led here.
void retire(QWidget *widget) {
    if (widget != nullptr) {
        // Hidden at once because deleteLater() waits for the event loop: without this the old
        // widget could be seen beside its replacement until then.
        widget->hide();
        widget->deleteLater();
    }
}

// Sets a label's text only when it differs, so that a selection in it stays.
void setText(QLabel *label, const QString &text) {
    if (label->text() != text) {
        label->setText(text);
    }
}

// The icons are compared as text: they are C string pointers, and == on those would compare
// addresses, so equal names stored in two places would count as a change.
bool sameBadge(const Badge &a, const Badge &b) {
    return a.activity == b.activity && a.title == b.title && std::string_view(a.icon) == b.icon &&
           a.color == b.color;
}

// What the primary button does for the entry's session.
enum class Primary { mount, open, cleanup };

constexpr const char *kReplacedNote =
    "This volume serves the file that was at this path before another file replaced it.";

// For each of several sessions of one path, whether it serves a file that
// another file has since replaced at the path: the file there now is not the
// one it was mounted from. With one session, for a network container, or
// when the path cannot be looked at, none is said to.
std::vector<bool> replacedFiles(const LibraryEntry &entry,
                                const std::vector<MountSession> &sessions) {
    std::vector<bool> replaced(sessions.size(), false);
    struct stat now {};
    // The tests run from left to right, so the file system is asked only for a local container
    // with at least two sessions. Each early return still gives one false per session, which lets
    // callers index the result like `sessions`.
    if (sessions.size() < 2 || entry.network || ::stat(entry.path.c_str(), &now) != 0) {
        return replaced;
    }
    for (std::size_t index = 0; index < sessions.size(); ++index) {
        const MountSession &session = sessions[index];
        // Either number differing is enough, since an inode number identifies a file only within
        // its device. If the path now holds inode 57 and two sessions on that same device were
        // mounted from inodes 41 and 57, the result is true, false.
        replaced[index] =
            !session.network && (session.sourceDevice != static_cast<std::uint64_t>(now.st_dev) ||
                                 session.sourceInode != static_cast<std::uint64_t>(now.st_ino));
    }
    return replaced;
}

// Whether the keyboard focus is in `widget` (null: no).
bool holdsFocus(const QWidget *widget) {
    // isAncestorOf() does not count the widget itself, hence the separate comparison for a widget
    // that has the focus directly.
    const QWidget *focused = QApplication::focusWidget();
    return widget != nullptr && focused != nullptr &&
           (focused == widget || widget->isAncestorOf(focused));
}

}  // namespace

// What the inspector shows of a session after the entry's first: while it
// stays the same, its widgets stay.
struct ContainerInspector::OtherSession {
    // The buttons of the row capture this id, so they act on this one session even when the order
    // of the sessions changes.
    Uuid id;
    MountPhase phase = MountPhase::starting;
    std::string guestPath;
    std::optional<std::string> message;
    bool replaced = false;
    // An activity of the entry hides the session's buttons.
    bool busy = false;

    // Compares all the fields, and update() rebuilds the rows only when the lists differ. Whatever
    // a row displays therefore has to be a field here, or a change in it would leave the old row
    // standing.
    bool operator==(const OtherSession &) const = default;
};

// The widgets of one entry's page.
struct ContainerInspector::Page {
    // show() compares this with the entry it is given: the same id updates the page in place,
    // another one builds a new page.
    Uuid id;
    // The snapshot shown last; the buttons act on it.
    LibraryEntry entry;
    // The scroll area's content, and the parent of the widgets that update() makes later.
    QWidget *widget = nullptr;

    QLabel *icon = nullptr;
    // Unset until the first update, so the first comparison with true or false always differs and
    // the icon gets set for either kind.
    std::optional<bool> cd;
    QVBoxLayout *names = nullptr;
    StatusView *status = nullptr;
    // The badge that `status` was made from; a new StatusView is made only when the next one
    // differs.
    Badge badge;

    QWidget *actions = nullptr;
    QPushButton *primary = nullptr;
    // Set by each update and read at the click, so that one connection serves the button in all
    // its roles.
    Primary primaryAction = Primary::mount;
    QPushButton *unmount = nullptr;
    QToolButton *more = nullptr;
    QMenu *menu = nullptr;
    // An empty layout that keeps the place above the actions for a progress row that comes and
    // goes.
    QVBoxLayout *progressSlot = nullptr;
    ActivityProgress *progress = nullptr;
    // What `progress` was made from. Its title and whether it can be cancelled decide if the next
    // update may reuse the row.
    std::optional<app::Activity> shownActivity;
    // The focus left the actions or the progress for the inspector itself
    // while neither had a control to take it.
    bool focusParked = false;
    Detail mountPoint;
    QLabel *replacedNote = nullptr;
    QLabel *sessionMessage = nullptr;
    // The session the actions act on: the entry's first.
    std::optional<Uuid> session;
    // The entry's other sessions, each with its own actions.
    QVBoxLayout *othersSlot = nullptr;
    // Null while the entry has at most one session.
    QWidget *others = nullptr;
    std::vector<OtherSession> shownOthers;

    QLabel *damage = nullptr;
    QLabel *lastError = nullptr;
    QLabel *recoveryNote = nullptr;

    QGroupBox *details = nullptr;
    Detail size;
    Detail storageUsed;
    Detail compression;
    Detail cipher;
    QLabel *cipherNotice = nullptr;
    Detail filesystem;
    Detail lastChecked;

    // Null when there is no sheet presenter or when it supplies no box; update() then skips this
    // part.
    QWidget *preferences = nullptr;

    QLabel *path = nullptr;
    QWidget *localButtons = nullptr;
    QPushButton *locate = nullptr;
    Detail identity;
    QLabel *identityNote = nullptr;

    QPushButton *favorite = nullptr;
    QToolButton *remove = nullptr;
};

// Looks the session up at the time of the call, and takes only the entry's first one. If that is
// gone or in another phase than mounted, nothing is opened.
void openMountedVolume(const app::AppModel &model, const LibraryEntry &entry,
                       app::FileManager &files) {
    const auto session = sessionOf(model, entry);
    if (session && session->phase == MountPhase::mounted) {
        files.openFolder(QUrl::fromLocalFile(QString::fromStdString(session->guestPath)));
    }
}

// Goes by the session's id instead of the entry's path, since several sessions may share a path.
// An id that is no longer listed, or whose session is not mounted now, opens nothing.
void openSessionVolume(const app::AppModel &model, const Uuid &session, app::FileManager &files) {
    for (const MountSession &current : model.mountSessions()) {
        if (current.id == session && current.phase == MountPhase::mounted) {
            files.openFolder(QUrl::fromLocalFile(QString::fromStdString(current.guestPath)));
        }
    }
}

// Does nothing for a network container or for a path the model refuses; only after both tests is a
// file URL made from the entry.
void revealContainer(app::AppModel &model, const LibraryEntry &entry, app::FileManager &files) {
    if (entry.network || model.refusedPathNotUtf8(entry)) {
        return;
    }
    files.reveal(app::fileUrl(entry.url()));
}

// With horizontal scrolling off, the content has to fit the width of 280 to 360 pixels, which is
// why the longer labels wrap. The closing show() finds no widget yet and puts the placeholder in,
// so the area has content from the start.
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

ContainerInspector::~ContainerInspector() = default;

void ContainerInspector::show(const std::optional<LibraryEntry> &entry) {
    if (!entry) {
        // The placeholder is made when a page is open or when nothing has been set yet. Further
        // calls without an entry find it in place and change nothing.
        if (page_ || widget() == nullptr) {
            showEmpty();
        }
        return;
    }
    // build() makes the widgets but leaves what depends on the state to update(), so a new page
    // always passes through both before control returns to the event loop.
    if (!page_ || page_->id != entry->id) {
        build(*entry);
    }
    update(*entry);
}

// Takes the old content out before setting the new one, because setWidget() deletes on the spot
// the widget it replaces. Once taken, the old content no longer belongs to the scroll area and has
// to be deleted here.
void ContainerInspector::replacePage(QWidget *page) {
    // The old page may hold the sender of the signal that led here.
    if (QWidget *old = takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    setWidget(page);
}

void ContainerInspector::showEmpty() {
    // Drops only the inspector's share of the page. The click handlers of the old buttons hold
    // their own shares until those buttons are deleted.
    page_.reset();
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->addStretch(1);
    auto *title = new QLabel(text(model_, "Select a Container"), content);
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    // A fifth larger than the normal font: 10 points become 12.
    font.setPointSizeF(font.pointSizeF() * 1.2);
    title->setFont(font);
    layout->addWidget(title);
    auto *note =
        captionLabel(text(model_, "Its details and available actions appear here."), content);
    note->setAlignment(Qt::AlignCenter);
    layout->addWidget(note);
    layout->addStretch(1);
    replacePage(content);
}

// Lays out the whole page for one entry and connects its buttons once. The handlers read the
// page's current fields at the click, so later updates need no new connections. Rows that may not
// apply are created all the same; update() hides them.
void ContainerInspector::build(const LibraryEntry &entry) {
    page_.reset();
    // The page's buttons hold it for as long as they live.
    auto page = std::make_shared<Page>();
    page->id = entry.id;
    page->entry = entry;
    auto *content = new QWidget;
    page->widget = content;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(18);
    // A short name for the handlers below. Capturing it by value copies the shared pointer, not
    // the reference, so each handler keeps the page alive by itself.
    const std::shared_ptr<Page> &p = page;
    // The handlers capture plain pointers to the model and the services, which therefore have to
    // outlive the page's buttons.
    app::AppModel *model = &model_;
    ModelCommands *commands = services_.commands;
    app::FileManager *files = services_.files;

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    p->icon = new QLabel(content);
    p->icon->setFixedSize(36, 38);
    p->icon->setAlignment(Qt::AlignCenter);
    header->addWidget(p->icon, 0, Qt::AlignTop);
    p->names = new QVBoxLayout;
    p->names->setSpacing(5);
    auto *name = new QLabel(content);
    name->setObjectName(QStringLiteral("inspectorName"));
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    name->setWordWrap(true);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    name->setText(QString::fromStdString(entry.name()));
    p->names->addWidget(name);
    header->addLayout(p->names, 1);
    layout->addLayout(header);

    // 2. The running activity, or the actions.
    p->progressSlot = new QVBoxLayout;
    p->progressSlot->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(p->progressSlot);
    p->actions = new QWidget(content);
    auto *actions = new QHBoxLayout(p->actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(8);
    p->primary = new QPushButton(p->actions);
    p->primary->setObjectName(QStringLiteral("primaryAction"));
    p->primary->setDefault(true);
    p->primary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The role is looked up at the click. Mounting goes to the model as a request, opening looks
    // the session up again, and cleanup uses the same unmount command as the button beside it,
    // with the id of the entry's first session.
    connect(p->primary, &QPushButton::clicked, this, [p, model, commands, files] {
        switch (p->primaryAction) {
            case Primary::mount:
                model->request(app::UnlockAction::mount, p->entry);
                break;
            case Primary::open:
                openMountedVolume(*model, p->entry, *files);
                break;
            case Primary::cleanup:
                if (p->session) {
                    commands->unmount(p->entry, *p->session);
                }
                break;
        }
    });
    actions->addWidget(p->primary, 1);
    p->unmount = new QPushButton(text(model_, "Unmount"), p->actions);
    p->unmount->setObjectName(QStringLiteral("unmount"));
    connect(p->unmount, &QPushButton::clicked, this, [p, commands] {
        // The id comes from the latest update; without a session there is nothing to end and the
        // click does nothing.
        if (p->session) {
            commands->unmount(p->entry, *p->session);
        }
    });
    actions->addWidget(p->unmount);
    // Opens its menu itself: the button shows no menu arrow.
    p->more = new QToolButton(p->actions);
    p->more->setObjectName(QStringLiteral("moreActions"));
    p->more->setText(QStringLiteral("…"));
    p->more->setIcon(themeIcon("view-more"));
    p->more->setToolTip(text(model_, "More Actions"));
    p->more->setAccessibleName(text(model_, "More Actions"));
    p->more->setAutoRaise(true);
    p->more->setFixedSize(28, 28);
    p->menu = new QMenu(p->more);
    p->menu->setObjectName(QStringLiteral("moreActionsMenu"));
    // Opens the menu just below the button's lower left corner, already at the press. A menu that
    // is still open is left where it is.
    connect(p->more, &QToolButton::pressed, this, [p] {
        if (!p->menu->isVisible()) {
            p->menu->popup(p->more->mapToGlobal(QPoint(0, p->more->height())));
        }
    });
    actions->addWidget(p->more);
    layout->addWidget(p->actions);
    p->mountPoint = detail(text(model_, "Mounted At"), content);
    p->mountPoint.row->setObjectName(QStringLiteral("mountPoint"));
    layout->addWidget(p->mountPoint.row);
    p->replacedNote = captionLabel(text(model_, kReplacedNote), content);
    p->replacedNote->setObjectName(QStringLiteral("replacedNote"));
    layout->addWidget(p->replacedNote);
    // Made without the secondary colour, since the next lines give it the orange of a warning.
    p->sessionMessage = captionLabel(QString(), content, false);
    p->sessionMessage->setObjectName(QStringLiteral("sessionMessage"));
    colour(p->sessionMessage, BadgeColor::orange);
    layout->addWidget(p->sessionMessage);
    // Like the progress slot, an empty layout that holds the place for rows made later, here
    // directly below the first session's lines.
    p->othersSlot = new QVBoxLayout;
    p->othersSlot->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(p->othersSlot);

    // 3. What a full verification found, and the last error.
    p->damage = warningLine("fullVerificationFailure", content);
    layout->addWidget(p->damage);
    p->lastError = warningLine("lastError", content);
    layout->addWidget(p->lastError);

    // 4. Recovery note.
    p->recoveryNote = new QLabel(content);
    p->recoveryNote->setObjectName(QStringLiteral("recoveryNote"));
    p->recoveryNote->setWordWrap(true);
    colour(p->recoveryNote, BadgeColor::orange);
    layout->addWidget(p->recoveryNote);

    // 5. Facts of the last check.
    p->details = new QGroupBox(text(model_, "Container Details"), content);
    p->details->setObjectName(QStringLiteral("containerDetails"));
    auto *facts = new QVBoxLayout(p->details);
    facts->setSpacing(12);
    facts->setContentsMargins(6, 6, 6, 6);
    // The object name is the English title, not the translated one, so a row can be found by the
    // same name in every language. The calls below also fix the order of the facts on the page.
    auto addFact = [&](Detail &fact, const char *title) {
        fact = detail(text(model_, title), p->details);
        fact.row->setObjectName(QString::fromUtf8(title));
        facts->addWidget(fact.row);
    };
    addFact(p->size, "Size");
    addFact(p->storageUsed, "Storage Used");
    addFact(p->compression, "Compression");
    addFact(p->cipher, "Encryption Algorithm");
    // Added between two facts so that the notice sits directly under the algorithm it is about.
    p->cipherNotice = captionLabel(QString(), p->details);
    p->cipherNotice->setObjectName(QStringLiteral("cipherNotice"));
    facts->addWidget(p->cipherNotice);
    addFact(p->filesystem, "Filesystem");
    addFact(p->lastChecked, "Last Checked");
    layout->addWidget(p->details);

    // 6. Mount preferences.
    if (services_.sheets != nullptr) {
        p->preferences = services_.sheets->mountPreferences(model_, entry, content);
        if (p->preferences != nullptr) {
            layout->addWidget(p->preferences);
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
    p->path = captionLabel(QString(), content);
    p->path->setObjectName(QStringLiteral("location"));
    p->path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    location->addWidget(p->path);
    // Both buttons share one parent widget, so that update() can hide them together for a network
    // container.
    p->localButtons = new QWidget(content);
    auto *buttons = new QHBoxLayout(p->localButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    auto *reveal = new QPushButton(text(model_, "Show in File Manager"), p->localButtons);
    connect(reveal, &QPushButton::clicked, this,
            [p, model, files] { revealContainer(*model, p->entry, *files); });
    buttons->addWidget(reveal);
    p->locate = new QPushButton(text(model_, "Locate…"), p->localButtons);
    connect(p->locate, &QPushButton::clicked, this, [p, model] { model->locate(p->entry); });
    buttons->addWidget(p->locate);
    buttons->addStretch(1);
    location->addWidget(p->localButtons);
    p->identity = detail(text(model_, "Container Identity"), content);
    location->addWidget(p->identity.row);
    // Its text is fixed; update() shows it only together with the identity above.
    p->identityNote = captionLabel(
        text(model_,
             "A different identity is refused. To accept a replacement, remove this location "
             "and add it again after confirming the source."),
        content);
    location->addWidget(p->identityNote);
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
    // Made without a text, which depends on whether the entry is a favourite now and is set by
    // update().
    p->favorite = new QPushButton(content);
    p->favorite->setObjectName(QStringLiteral("favoriteButton"));
    connect(p->favorite, &QPushButton::clicked, this,
            [p, model] { model->toggleFavorite(p->entry); });
    bottom->addWidget(p->favorite);
    bottom->addStretch(1);
    p->remove = new QToolButton(content);
    p->remove->setObjectName(QStringLiteral("removeButton"));
    p->remove->setIcon(themeIcon("list-remove"));
    p->remove->setText(QStringLiteral("−"));
    p->remove->setToolTip(text(model_, "Remove from Library"));
    p->remove->setAccessibleName(text(model_, "Remove from Library"));
    connect(p->remove, &QToolButton::clicked, this, [p, model] { model->remove(p->entry); });
    bottom->addWidget(p->remove);
    layout->addLayout(bottom);
    layout->addStretch(1);

    // From here the inspector shares the page with its buttons' handlers. The widgets still lack
    // their current values: show() calls update() right after this.
    page_ = page;
    replacePage(content);
}

// Brings the open page in line with the model. It needs a page built for this very entry, which
// show() ensures. Widgets are changed in place where possible and replaced only when what they
// show differs, so that focus, selected text and scroll position outlast a model change.
void ContainerInspector::update(const LibraryEntry &entry) {
    Page &p = *page_;
    p.entry = entry;
    // A control that is hidden or disabled while it has the focus passes it to
    // the next control down the page, and the scroll area scrolls there: an
    // update in place leaves the page where the user had it.
    const int scrolled = verticalScrollBar()->value();
    const auto activity = activityOf(model_, entry);
    const std::vector<MountSession> sessions = sessionsOf(model_, entry);
    // The first session in the service's order drives the badge, the main buttons and the lines
    // below them; the remaining ones get rows of their own further down.
    const std::optional<MountSession> session =
        sessions.empty() ? std::nullopt : std::optional<MountSession>(sessions.front());
    p.session = session ? std::optional<Uuid>(session->id) : std::nullopt;
    // Has one element per session in the same order, so `replaced[i]` belongs to `sessions[i]`.
    const std::vector<bool> replaced = replacedFiles(entry, sessions);
    const std::optional<ContainerInfo> &info = entry.info;

    // 1. Header.
    const bool cd = info && info->isCD();
    if (p.cd != cd) {
        p.cd = cd;
        // Cleared first, so that the picture of the other kind does not stay when no icon is found
        // for the new one.
        p.icon->clear();
        const QIcon themed = themeIcon(cd ? "media-optical" : "drive-harddisk");
        if (!themed.isNull()) {
            p.icon->setPixmap(themed.pixmap(28, 28));
        }
    }
    const Badge badge = statusBadge(entry, activity, session, model_.isMissing(entry.id));
    if (p.status == nullptr || !sameBadge(badge, p.badge)) {
        // On the first update there is no status yet, which retire() accepts. The new one goes to
        // the end of the layout, below the name.
        retire(p.status);
        p.status = new StatusView(model_, badge, p.widget);
        p.status->setObjectName(QStringLiteral("inspectorStatus"));
        p.names->addWidget(p.status);
        p.badge = badge;
    }

    // 2. The running activity, or the actions. The focus in either goes to
    // the control that takes their place (after a mount, the button that
    // opens the volume), kept meanwhile by the inspector itself.
    const bool actionFocus =
        holdsFocus(p.actions) || holdsFocus(p.progress) || (p.focusParked && hasFocus());
    // Has to come before anything below hides, disables or retires the control that has the focus.
    // The third case above picks up a focus that an earlier update left here, but only if the user
    // has not moved it elsewhere since.
    if (actionFocus) {
        setFocus(Qt::OtherFocusReason);
    }
    if (activity) {
        // The fraction is left out of the comparison on purpose: it changes while the activity
        // runs, and a new row for each step would replace the cancel button under the user's
        // pointer.
        const bool same = p.progress != nullptr && p.shownActivity &&
                          p.shownActivity->title == activity->title &&
                          p.shownActivity->cancellable == activity->cancellable;
        if (!same) {
            retire(p.progress);
            // The callback holds the entry's id and the model, not the page, and asks the model to
            // cancel whatever runs under that id at the click.
            p.progress = new ActivityProgress(
                model_, *activity, [model = &model_, id = entry.id] { model->cancel(id); },
                p.widget);
            p.progress->setObjectName(QStringLiteral("inspectorProgress"));
            p.progressSlot->addWidget(p.progress);
        } else if (activity->fraction) {
            // The range is set again because the activity may have had no fraction before. The
            // fraction is rounded to thousandths: 0.3337 gives 333.7, plus 0.5 is 334.2, cut to
            // 334.
            p.progress->bar()->setRange(0, 1000);
            p.progress->bar()->setValue(static_cast<int>(*activity->fraction * 1000.0 + 0.5));
        } else {
            // A range from 0 to 0 makes QProgressBar show a busy indicator, for an activity that
            // reports no fraction.
            p.progress->bar()->setRange(0, 0);
        }
        p.shownActivity = activity;
    } else if (p.progress != nullptr) {
        retire(p.progress);
        // retire() only schedules the deletion and leaves the pointer as it is. Without this line
        // the next update would go on using a widget that is gone.
        p.progress = nullptr;
        p.shownActivity.reset();
    }
    // The actions and the progress row take turns: one is shown exactly while the other is not.
    p.actions->setVisible(!activity);
    // Three cases: no session offers mounting, a mounted one offers opening, and any other phase
    // offers ending the session. Only mounting can be disabled, as it depends on what the model
    // allows.
    if (!session) {
        p.primaryAction = Primary::mount;
        p.primary->setText(text(model_, "Mount…"));
        p.primary->setEnabled(model_.canOperate(entry, app::UnlockAction::mount));
    } else if (session->phase == MountPhase::mounted) {
        p.primaryAction = Primary::open;
        p.primary->setText(text(model_, "Open in File Manager"));
        p.primary->setEnabled(true);
    } else {
        // A failed write gets the wording that dismisses its error, any other phase here the one
        // that retries the clean-up; the click sends the same command for both.
        p.primaryAction = Primary::cleanup;
        p.primary->setText(text(model_, session->phase == MountPhase::writeFailed
                                            ? MountText::dismissWriteErrorTitle
                                            : MountText::retryCleanupTitle));
        p.primary->setEnabled(true);
    }
    // Shown only beside the opening button. In the other phases the primary button ends the
    // session itself.
    p.unmount->setVisible(session && session->phase == MountPhase::mounted);
    if (actionFocus) {
        QWidget *heir = nullptr;
        // isHidden() asks whether the widget itself was hidden, while isVisible() would also be
        // false when the whole window is not shown. The primary button comes first, then Unmount,
        // then the menu button: with no session and mounting not allowed, the first is disabled
        // and the second hidden, so the menu button gets the focus.
        if (!p.actions->isHidden()) {
            heir = p.primary->isEnabled()   ? p.primary
                   : !p.unmount->isHidden() ? static_cast<QWidget *>(p.unmount)
                                            : p.more;
        } else if (p.progress != nullptr && p.progress->cancelButton() != nullptr) {
            heir = p.progress->cancelButton();
        }
        if (heir != nullptr) {
            heir->setFocus(Qt::OtherFocusReason);
        }
        // An activity that cannot be cancelled offers no control, so the focus stays on the
        // inspector and this becomes true. When the activity ends, the next update finds the focus
        // still here and hands it to one of the actions.
        p.focusParked = heir == nullptr;
    }
    // Refilled on each update, because the items' enabled state and some of their titles are fixed
    // when the menu is filled.
    refreshMenu(entry);
    // Where the volume can be opened, while it is mounted.
    const bool mounted = !activity && session && session->phase == MountPhase::mounted;
    p.mountPoint.show(mounted ? std::optional<QString>(QString::fromStdString(session->guestPath))
                              : std::nullopt);
    // The order of the tests matters: front() needs a non-empty list, and `session` is set only
    // when there is one.
    p.replacedNote->setVisible(!activity && session && replaced.front());
    const bool message = !activity && session && session->message;
    p.sessionMessage->setVisible(message);
    if (message) {
        setText(p.sessionMessage,
                model_.localizer().diagnostic(QString::fromStdString(*session->message)));
    }
    std::vector<OtherSession> others;
    // Starts at 1, since the first session already has the main buttons. With three sessions, the
    // rows are made from elements 1 and 2 of both lists.
    for (std::size_t index = 1; index < sessions.size(); ++index) {
        const MountSession &other = sessions[index];
        // An activity belongs to the entry, so `busy` is the same in each row; its start or end
        // changes the list and thereby rebuilds the rows.
        others.push_back(OtherSession{other.id, other.phase, other.guestPath, other.message,
                                      replaced[index], activity.has_value()});
    }
    // The rows are not edited one by one: any difference replaces the whole box, and equal lists
    // leave it alone together with its focus and selected text.
    if (others != p.shownOthers) {
        retire(p.others);
        p.others = others.empty() ? nullptr : otherSessions(others);
        if (p.others != nullptr) {
            p.othersSlot->addWidget(p.others);
            // A widget made under a parent that is already visible starts out hidden.
            p.others->show();
        }
        // Moved only now, after otherSessions() has read the list.
        p.shownOthers = std::move(others);
    }

    // 3. What a full verification found stays until one passes; the last
    // error shows beside it when it says something else.
    p.damage->setVisible(entry.fullVerificationFailure.has_value());
    if (entry.fullVerificationFailure) {
        setText(p.damage, model_.localizer().diagnostic(
                              QString::fromStdString(*entry.fullVerificationFailure)));
    }
    const bool lastError =
        entry.lastError.has_value() && entry.lastError != entry.fullVerificationFailure;
    // When both texts are equal, only the verification's line is shown, so the same message does
    // not appear twice.
    p.lastError->setVisible(lastError);
    if (lastError) {
        setText(p.lastError,
                model_.localizer().diagnostic(QString::fromStdString(*entry.lastError)));
    }

    // 4. Recovery note.
    const bool recovery = info && info->recoveryRequired();
    p.recoveryNote->setVisible(recovery);
    if (recovery) {
        // The first match decides. An available recovery copy wins even if a write recovery is
        // required as well; with neither flag set, the note is the one about an unfinished
        // conversion. `info` is known to be set here, since `recovery` includes that test.
        const char *note =
            info->recoveryCopyAvailable.value_or(false) ? MountText::damagedCheckpoint
            : info->writeRecoveryRequired.value_or(false)
                ? "A write session ended before cleanup finished. Mount it read-only to copy "
                  "its files, or use Check and Repair Copy, then check its files before "
                  "removing the original."
                : "An unfinished conversion was detected. Keep the container and its recovery "
                  "files together. Checking and export are blocked.";
        setText(p.recoveryNote, text(model_, note));
    }

    // 5. Facts of the last check.
    p.details->setVisible(info.has_value());
    if (info) {
        const app::Localizer &texts = model_.localizer();
        p.size.show(texts.byteCount(info->size()));
        p.storageUsed.show(info->allocatedSize
                               ? std::optional<QString>(texts.byteCount(*info->allocatedSize))
                               : std::nullopt);
        // Any value other than "fast" reads as "Off"; an absent one hides the row instead.
        p.compression.show(info->compression
                               ? std::optional<QString>(text(
                                     model_, *info->compression == "fast" ? "Fast (LZ4)" : "Off"))
                               : std::nullopt);
        const QString cipher = QString::fromStdString(info->cipher());
        p.cipher.show(cipher);
        // Without a presenter a default notice is used, so the lines below need no second case. An
        // empty text hides the label.
        const SheetPresenter::CipherNotice notice = services_.sheets != nullptr
                                                        ? services_.sheets->cipherNotice(cipher)
                                                        : SheetPresenter::CipherNotice{};
        p.cipherNotice->setVisible(!notice.text.isEmpty());
        setText(p.cipherNotice, notice.text);
        // Set each time, because the same label serves a warning at one update and a plain remark
        // at another.
        colour(p.cipherNotice, notice.warning ? BadgeColor::orange : BadgeColor::secondary);
        // The filesystem is shown only once the info counts as verified; until then the row is
        // hidden.
        p.filesystem.show(info->verified()
                              ? std::optional<QString>(QString::fromStdString(info->filesystem()))
                              : std::nullopt);
        std::optional<QString> checked;
        // The stored seconds are turned into local time and written in the short format of the
        // model's locale. An entry without a check leaves `checked` unset, which hides the row.
        if (entry.lastChecked) {
            const QDateTime when = QDateTime::fromSecsSinceEpoch(
                static_cast<qint64>(entry.lastChecked->unixSeconds()));
            checked = texts.locale().toString(when, QLocale::ShortFormat);
        }
        p.lastChecked.show(checked);
    }

    // 6. Mount preferences: the box keeps its editing state for this entry.
    if (p.preferences != nullptr) {
        // Needs no test of the presenter: the box exists only if the presenter made it in build().
        services_.sheets->updateMountPreferences(p.preferences, entry);
    }

    // 7. Location.
    setText(p.path, QString::fromStdString(entry.path));
    // Hides both buttons for a network container, which has no local file to show or locate.
    p.localButtons->setVisible(!entry.network);
    // The location may not change while an activity runs or a session exists; the button for
    // removing the entry follows the same rule below.
    p.locate->setEnabled(!activity && !session);
    // Only a network container whose volume id is known has an identity to show; the note about a
    // different one appears and goes with it.
    const bool identity = entry.network && entry.network->volumeID;
    p.identity.show(identity
                        ? std::optional<QString>(QString::fromStdString(*entry.network->volumeID))
                        : std::nullopt);
    p.identityNote->setVisible(identity);

    // 10. Favourite and remove.
    p.favorite->setText(text(model_, entry.favorite ? "Remove Favorite" : "Add Favorite"));
    p.remove->setEnabled(!activity && !session);
    // Comes last, after the changes that may have moved the page. If the page has become shorter,
    // the scroll bar limits the value to its new maximum.
    verticalScrollBar()->setValue(scrolled);
}

// Builds one row per session from the list alone and returns the box without adding it to a
// layout, which is left to update(). The rows are not changed afterwards. It needs an open page,
// as the box is made a child of that page's widget.
QWidget *ContainerInspector::otherSessions(const std::vector<OtherSession> &sessions) {
    auto *box = new QWidget(page_->widget);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // A copy, not a reference, for the handlers below: they keep this page even after the
    // inspector has moved on to another entry.
    const std::shared_ptr<Page> p = page_;
    const app::AppModel *model = &model_;
    ModelCommands *commands = services_.commands;
    app::FileManager *files = services_.files;
    for (const OtherSession &session : sessions) {
        auto *row = new QWidget(box);
        row->setObjectName(QStringLiteral("otherSession"));
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(6);
        const bool mounted = session.phase == MountPhase::mounted;
        Detail where = detail(text(model_, "Mounted At"), row);
        where.row->setObjectName(QStringLiteral("mountPoint"));
        where.show(mounted ? std::optional<QString>(QString::fromStdString(session.guestPath))
                           : std::nullopt);
        rowLayout->addWidget(where.row);
        if (session.replaced) {
            QLabel *note = captionLabel(text(model_, kReplacedNote), row);
            note->setObjectName(QStringLiteral("replacedNote"));
            rowLayout->addWidget(note);
        }
        // While an activity runs, the message and the buttons are both left out, as the main
        // actions are; the mount point and the note stay.
        if (session.message && !session.busy) {
            QLabel *message = captionLabel(
                model_.localizer().diagnostic(QString::fromStdString(*session.message)), row,
                false);
            message->setObjectName(QStringLiteral("sessionMessage"));
            colour(message, BadgeColor::orange);
            rowLayout->addWidget(message);
        }
        if (!session.busy) {
            auto *buttons = new QHBoxLayout;
            buttons->setSpacing(8);
            auto *open = new QPushButton(text(model_, "Open in File Manager"), row);
            // Disabled rather than left out, so the row keeps its layout in the phases in which
            // there is no volume to open.
            open->setEnabled(mounted);
            // Captures only the id. The session is looked up again at the click, so the volume
            // opened is the one it has at that moment.
            connect(open, &QPushButton::clicked, this,
                    [model, files, id = session.id] { openSessionVolume(*model, id, *files); });
            buttons->addWidget(open);
            // The title follows the phase alone; a change of phase alters the list and so brings a
            // new button.
            auto *end = new QPushButton(text(model_, sessionCleanupTitle(session.phase)), row);
            end->setObjectName(QStringLiteral("unmountSession"));
            // The id is fixed for this row, while the entry is read from the page at the click and
            // is therefore the snapshot shown last.
            connect(end, &QPushButton::clicked, this,
                    [p, commands, id = session.id] { commands->unmount(p->entry, id); });
            buttons->addWidget(end);
            buttons->addStretch(1);
            rowLayout->addLayout(buttons);
        }
        layout->addWidget(row);
    }
    return box;
}

// Takes all the items out and lets addContainerFileActions() add them anew, while the QMenu itself
// stays, so a menu the user has open does not close.
void ContainerInspector::refreshMenu(const LibraryEntry &entry) {
    Page &p = *page_;
    // An open menu keeps its highlighted item across the refresh.
    const QList<QAction *> old = p.menu->actions();
    // Gives -1 for a closed menu and also for an open one without a highlighted item, as the null
    // action is not in the list.
    const int active = p.menu->isVisible() ? old.indexOf(p.menu->activeAction()) : -1;
    for (QAction *action : old) {
        // Taken out at once although the deletion comes later; otherwise the old items would still
        // be listed among the fresh ones below.
        p.menu->removeAction(action);
        // An item may be the sender of the signal that led here.
        action->deleteLater();
    }
    addContainerFileActions(*p.menu, model_, entry, *services_.commands);
    const QList<QAction *> fresh = p.menu->actions();
    // The highlight is carried over by position, which is only meaningful if the number of items,
    // separators included, is unchanged. A local container without keyfile or network profile has
    // 8; if "Recover Replacement" joins them there are 9, the positions no longer match, and the
    // highlight is dropped.
    if (active >= 0 && active < fresh.size() && fresh.size() == old.size()) {
        p.menu->setActiveAction(fresh[active]);
    }
}

}  // namespace quorlin::window
