// The settings pane.
#include "quorlin_window/settings_pane.h"

#include <QtCore/QUrl>
#include <QtGui/QKeyEvent>
#include <QtGui/QScreen>
#include <QtGui/QShowEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "quorlin/app_version.h"
#include "quorlin/backend_availability.h"
#include "quorlin/engine_failure.h"
#include "quorlin_window/status_view.h"

namespace quorlin::window {
namespace {

// Builds the settings window once and keeps it in step with the model, the autostart entry and the
// installed FUSE. The constructor lays out the sections and wires the buttons; refresh then
// derives the changing labels, checks and enabled states from current state. Model signals lead to
// refresh, while showing the window leads to reread, which looks up the backend anew first.
// Handlers change the services or the model and let refresh show the outcome, so a widget is not
// trusted to hold the truth itself.
constexpr const char *kMakerSite = "https://brimvale.org";
constexpr const char *kDataSafetyPage = "https://brimvale.org/data-safety";
constexpr const char *kFuseSite = "https://github.com/libfuse/libfuse";

// Secondary text: dimmed with the palette's placeholder colour and, as a caption, set at nine
// tenths of the font size, so 10 points become 9. Pass false to keep the normal size.
QLabel *note(const QString &value, QWidget *parent, bool caption = true) {
    auto *label = new QLabel(value, parent);
    label->setWordWrap(true);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
    }
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

// Made without text. refresh supplies the message and shows the label only while there is one.
QLabel *orange(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, badgeColor(BadgeColor::orange, palette));
    label->setPalette(palette);
    return label;
}

QLabel *link(const QString &title, const QString &address, QWidget *parent) {
    auto *label = new QLabel(parent);
    // Both values are escaped because the label renders HTML. The two-argument arg fills both
    // places in one pass, so an address containing %2F is not mistaken for the second place, as it
    // could be with chained calls.
    label->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(address.toHtmlEscaped(), title.toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    return label;
}

}  // namespace

// Widgets that change later are kept as members for refresh; the others keep the text they get
// here. Parents own the widgets, so nothing is deleted by hand.
SettingsPane::SettingsPane(app::AppModel &model, const SettingsServices &services, QWidget *parent)
    : QWidget(parent), model_(model), services_(services) {
    setWindowTitle(text(model_, "Settings"));
    setObjectName(QStringLiteral("settings"));
    resize(540, 560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll_ = scroll;
    // The content follows the width of the scroll area, which lets the wrapped labels reflow when
    // the window is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *content = new QWidget(scroll);
    auto *layout = new QVBoxLayout(content);
    layout->setSpacing(14);

    // 1. The maker's site.
    layout->addWidget(
        link(QString::fromLatin1(kMakerSite), QString::fromLatin1(kMakerSite), content));

    // 2. Startup.
    auto *startup = new QGroupBox(text(model_, "Startup"), content);
    auto *startupLayout = new QVBoxLayout(startup);
    launch_ = new QCheckBox(text(model_, "Launch at Login"), startup);
    startupLayout->addWidget(launch_);
    startupLayout->addWidget(note(text(model_,
                                       "Only containers with Mount after sign-in enabled "
                                       "are mounted. Each is tried once using credentials "
                                       "you saved in the keyring."),
                                  startup));
    loginError_ = orange(startup);
    loginError_->setObjectName(QStringLiteral("loginError"));
    startupLayout->addWidget(loginError_);
    // clicked comes from the user's action and not from setChecked. With toggled, refresh setting
    // the box would run this handler and write the entry again.
    connect(launch_, &QCheckBox::clicked, this, [this](bool on) {
        if (services_.login == nullptr) {
            return;
        }
        try {
            services_.login->setEnabled(on);
            // Reached only when the change succeeded. After a failure the message stays, through
            // any number of refreshes, until a later change works.
            loginErrorText_.reset();
        } catch (const EngineFailure &failure) {
            loginErrorText_ = QString::fromStdString(failure.message());
        }
        // Reads the entry back from disk, so a box whose change failed returns to the real state.
        refresh();
    });
    layout->addWidget(startup);

    // 3. This build.
    auto *build = new QGroupBox(text(model_, "This Build"), content);
    auto *buildLayout = new QVBoxLayout(build);
    auto *rows = new QFormLayout;
    const AppVersion &current = AppVersion::current();
    QString versionText = text(model_, "%@ (build %@)");
    // Each round fills the first placeholder still left, so the version must come before the
    // build: 2.1 and 40 give "2.1 (build 40)". A translation with fewer placeholders is left as it
    // is.
    for (const std::string &part : {current.version(), current.build()}) {
        const qsizetype at = versionText.indexOf(QStringLiteral("%@"));
        if (at >= 0) {
            versionText.replace(at, 2, QString::fromStdString(part));
        }
    }
    version_ = new QLabel(versionText, build);
    version_->setObjectName(QStringLiteral("version"));
    rows->addRow(text(model_, "Version"), version_);
    rows->addRow(
        text(model_, "Edition"),
        new QLabel(text(model_, AppEdition::current() == AppEdition::pro ? "Pro" : "Basic"),
                   build));
    buildLayout->addLayout(rows);
    buildLayout->addWidget(
        note(text(model_,
                  "Mount containers, browse them in the file manager, and unmount them when "
                  "finished."),
             build, false));
    quitForUpdate_ = new QPushButton(text(model_, "Quit for Update"), build);
    // Passes true where the Restart Mount Service button passes false. services_.commands must be
    // set by the time either is clicked.
    connect(quitForUpdate_, &QPushButton::clicked, this,
            [this] { services_.commands->restartMountService(true); });
    buildLayout->addWidget(quitForUpdate_, 0, Qt::AlignLeft);
    buildLayout->addWidget(note(text(model_,
                                     "Unmount all containers and finish recovery first. "
                                     "This also stops the idle mount service."),
                                build));
    layout->addWidget(build);

    // 4. The storage backend.
    auto *backend = new QGroupBox(text(model_, "Storage Backend"), content);
    auto *backendLayout = new QVBoxLayout(backend);
    // Groups the message and the restart button so that refresh can show or hide them together.
    updateNotice_ = new QWidget(backend);
    auto *updateLayout = new QVBoxLayout(updateNotice_);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    updateText_ = new QLabel(updateNotice_);
    updateText_->setObjectName(QStringLiteral("updateText"));
    updateText_->setWordWrap(true);
    updateLayout->addWidget(updateText_);
    restart_ = new QPushButton(text(model_, "Restart Mount Service"), updateNotice_);
    connect(restart_, &QPushButton::clicked, this,
            [this] { services_.commands->restartMountService(false); });
    updateLayout->addWidget(restart_, 0, Qt::AlignLeft);
    backendLayout->addWidget(updateNotice_);
    auto *fuseRow = new QFormLayout;
    backendVersion_ = new QLabel(backend);
    backendVersion_->setObjectName(QStringLiteral("fuseVersion"));
    fuseRow->addRow(text(model_, "FUSE"), backendVersion_);
    backendLayout->addLayout(fuseRow);
    setupIssue_ = orange(backend);
    setupIssue_->setObjectName(QStringLiteral("setupIssue"));
    backendLayout->addWidget(setupIssue_);
    // The minimum version is passed with its length, so nothing relies on a terminating zero.
    backendLayout->addWidget(new QLabel(
        text(model_, "Mounting requires FUSE %@ or newer.")
            .replace(QStringLiteral("%@"),
                     QString::fromLatin1(
                         BackendAvailability::minimumVersion.data(),
                         static_cast<qsizetype>(BackendAvailability::minimumVersion.size()))),
        backend));
    backendLayout->addWidget(note(text(model_,
                                       "Install the fuse3 package with your system's "
                                       "package manager. Availability is checked again "
                                       "when you mount a container."),
                                  backend));
    auto *backendButtons = new QHBoxLayout;
    backendButtons->addWidget(
        link(text(model_, "FUSE project"), QString::fromLatin1(kFuseSite), backend));
    backendButtons->addStretch(1);
    auto *again = new QPushButton(text(model_, "Check Again"), backend);
    // Only the model is updated here; the labels follow through backendChanged, which is connected
    // to refresh below.
    connect(again, &QPushButton::clicked, this,
            [this] { model_.setBackend(BackendAvailability::current()); });
    backendButtons->addWidget(again);
    backendLayout->addLayout(backendButtons);
    layout->addWidget(backend);

    // 5. Privacy.
    auto *privacy = new QGroupBox(text(model_, "Privacy"), content);
    auto *privacyLayout = new QVBoxLayout(privacy);
    auto *saved = new QLabel(text(model_,
                                  "Passwords are saved only when you select Remember in "
                                  "the keyring. Container references, preferences, and "
                                  "the last check result stay on this computer."),
                             privacy);
    saved->setWordWrap(true);
    privacyLayout->addWidget(saved);
    auto *plaintext = new QLabel(
        text(model_, "A decrypted export contains plaintext. Keep it somewhere you trust."),
        privacy);
    plaintext->setWordWrap(true);
    privacyLayout->addWidget(plaintext);
    layout->addWidget(privacy);

    // 6. Important information.
    auto *important = new QGroupBox(text(model_, "Important Information"), content);
    auto *importantLayout = new QVBoxLayout(important);
    auto *backups = new QLabel(text(model_,
                                    "Files can be lost or corrupted. Keep independent, "
                                    "verified backups and store your passwords safely."),
                               important);
    backups->setWordWrap(true);
    importantLayout->addWidget(backups);
    const QString destination = services_.dataSafetyFile.isEmpty()
                                    ? QString::fromLatin1(kDataSafetyPage)
                                    : QUrl::fromLocalFile(services_.dataSafetyFile).toString();
    auto *safety = link(text(model_, "Important Information, Data Safety and Liability (English)"),
                        destination, important);
    safety->setObjectName(QStringLiteral("dataSafety"));
    importantLayout->addWidget(safety);
    layout->addWidget(important);
    layout->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    // The list needs signals of one and the same member pointer type; one with other parameters
    // has to be connected separately. A full refresh answers each of them, so no signal needs its
    // own update code.
    for (auto signal :
         {&app::AppModel::canRestartServiceChanged, &app::AppModel::restartingServiceChanged,
          &app::AppModel::activitiesChanged, &app::AppModel::mountSessionsChanged,
          &app::AppModel::serviceUpdateAvailableChanged, &app::AppModel::keyringUnreachableChanged,
          &app::AppModel::backendChanged}) {
        connect(&model_, signal, this, [this] { refresh(); });
    }
    // The first fill, possible only now that every widget refresh touches exists.
    refresh();
}

void SettingsPane::showEvent(QShowEvent *event) {
    // Sent before the desktop maps the window: placed now, it opens there,
    // and at its top, however far it was scrolled when it was closed (the
    // window is kept for the next opening).
    if (!event->spontaneous()) {
        placeOverWindow();
        scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->minimum());
    }
    QWidget::showEvent(event);
    // Done for both kinds of event, so FUSE installed or an autostart entry changed while the
    // window was hidden shows up.
    reread();
}

// Escape closes the window, as it closes a dialog: the settings take effect
// as they change, so there is nothing to keep or discard.
void SettingsPane::keyPressEvent(QKeyEvent *event) {
    if (event->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Centres the pane over the library window and keeps it within the usable area of that window's
// screen. Without a window or a screen the position is left alone.
void SettingsPane::placeOverWindow() {
    const QWidget *window = services_.window;
    QScreen *screen = window != nullptr ? window->screen() : this->screen();
    if (window == nullptr || screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    // The desktop's frame, as the library window has it.
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    // This window has no frame to measure before it is mapped, so the other window's is borrowed.
    // A title bar 30 pixels high gives a top margin of 30; an undecorated window gives zeros.
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                         outer.right() - inner.right(), outer.bottom() - inner.bottom());
    const QSize fits(area.width() - frame.left() - frame.right(),
                     area.height() - frame.top() - frame.bottom());
    // Only ever asks for a smaller size. With an area 500 high and a title bar of 30, a height of
    // 560 becomes 470, while a pane that already fits keeps its size.
    resize(size().boundedTo(fits));
    // From here on the rectangle includes the frame, so the title bar is counted when it is
    // centred and clamped.
    QRect placed(QPoint(), size().grownBy(frame));
    placed.moveCenter(outer.center());
    // right() is the last pixel inside, hence the + 1: an area from 0 to 1919 and a width of 540
    // allow a left edge up to 1380. The max keeps the upper bound from dropping below the lower
    // one, which std::clamp requires; a pane too wide for the area then aligns with its left edge.
    placed.moveLeft(std::clamp(placed.left(), area.left(),
                               std::max(area.left(), area.right() + 1 - placed.width())));
    // The same for the height. If the pane cannot fit, its top edge wins, so the title bar stays
    // within the area.
    placed.moveTop(std::clamp(placed.top(), area.top(),
                              std::max(area.top(), area.bottom() + 1 - placed.height())));
    // A window's position is that of its frame.
    move(placed.topLeft());
}

// Looks the backend up again, where refresh alone shows what the model last held. The explicit
// refresh is still needed, because a change of the autostart file raises no model signal.
void SettingsPane::reread() {
    model_.setBackend(BackendAvailability::current());
    refresh();
}

// Changes widgets only and never the model, so it can be connected to the model's signals without
// setting them off again. It may run at any time and any number of times.
void SettingsPane::refresh() {
    // Reads the entry file on each call. Without a login service the box is unchecked and
    // disabled.
    launch_->setChecked(services_.login != nullptr && services_.login->enabled());
    launch_->setEnabled(services_.login != nullptr);
    loginError_->setVisible(loginErrorText_.has_value());
    if (loginErrorText_) {
        loginError_->setText(model_.localizer().diagnostic(*loginErrorText_));
    }
    // Idle means that the service can be restarted, no restart is in progress and no activity is
    // running. Quitting for an update also needs every container unmounted, a test the restart
    // button below does not add.
    const bool idle =
        model_.canRestartService() && !model_.restartingService() && model_.activities().empty();
    quitForUpdate_->setEnabled(idle && model_.mountSessions().empty());
    // A service that cannot reach the keyring is offered the same restart:
    // the app's own start hands it the session's bus.
    updateNotice_->setVisible(model_.serviceUpdateAvailable() || model_.keyringUnreachable());
    // When both conditions hold, the update message wins. With neither, the keyring text is set
    // but stays hidden along with its group.
    updateText_->setText(text(model_, model_.serviceUpdateAvailable()
                                          ? "A mount service update is available. Unmount all "
                                            "containers and finish recovery before restarting it."
                                          : "The mount service cannot reach your session's "
                                            "keyring. Unmount all containers and finish recovery "
                                            "before restarting it."));
    restart_->setEnabled(idle);
    const BackendAvailability &backend = model_.backend();
    backendVersion_->setText(backend.version ? QString::fromStdString(*backend.version)
                                             : text(model_, "Not installed"));
    const auto issue = backend.setupIssue();
    // An issue that has been resolved hides the label; its old text stays in place unseen until
    // the next issue replaces it.
    setupIssue_->setVisible(issue.has_value());
    if (issue) {
        setupIssue_->setText(model_.localizer().text(QString::fromStdString(*issue)));
    }
}

}  // namespace quorlin::window
