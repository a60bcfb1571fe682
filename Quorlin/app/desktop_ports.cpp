// The desktop's real ports.
#include "desktop_ports.h"

#include <sys/stat.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtGui/QDesktopServices>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>

#include <algorithm>
#include <vector>

#include "quorlin_views/create_sheet.h"
#include "quorlin_views/desktop_alerts.h"
#include "quorlin_views/device_picker.h"
#include "quorlin_views/mount_preferences_view.h"
#include "quorlin_views/network_sheet.h"
#include "quorlin_views/sheet_rules.h"
#include "quorlin_views/unlock_sheet.h"

#if BV_HAVE_QTDBUS
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#endif

namespace quorlin::desktop {
namespace {

// Puts Qt dialogs, the desktop's file manager and the views' sheets behind the app's port
// interfaces. The dialogs and sheets open without blocking and delete themselves on close, so
// answers come back later through callbacks or the model. File panels share setUp(), which must
// run before open(). Revealing a file first asks the file manager over D-Bus and falls back to the
// same opener process that openFolder() uses, and a failed open ends in one alert through
// notOpened(). ViewSheets keeps weak pointers to its dialogs, because a dialog can vanish before
// it is dismissed.
QString nameFilter(const app::FilePanel &panel) {
    if (panel.extensions.isEmpty()) {
        return {};
    }
    // Extensions come without their dot: "txt" and "bin" give "*.txt *.bin", which Qt takes as one
    // filter with two patterns.
    QStringList patterns;
    for (const QString &extension : panel.extensions) {
        patterns.append(QStringLiteral("*.") + extension);
    }
    return patterns.join(u' ');
}

// Shows the panel's message above the dialog's own rows. The desktop's
// native file dialogs have no place for one: a panel with a message is the
// dialog of Qt's own widgets.
void showMessage(QFileDialog &dialog, const QString &text) {
    // Must come before layout() is read: the grid belongs to Qt's own widgets, which a native
    // dialog does not use.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    auto *grid = qobject_cast<QGridLayout *>(dialog.layout());
    // With another kind of layout the panel still works, only without its message.
    if (grid == nullptr) {
        return;
    }
    auto *message = new QLabel(text, &dialog);
    message->setObjectName(QStringLiteral("panelMessage"));
    message->setWordWrap(true);
    // A grid takes no new first row: its items move down one.
    struct Placed {
        QLayoutItem *item;
        int row, column, rows, columns;
    };
    std::vector<Placed> placed;
    // Each takeAt(0) shifts the remaining items down an index, so index 0 is the next item until
    // the grid is empty. The position has to be read before the item is taken, since the grid
    // forgets it then.
    while (grid->count() > 0) {
        Placed next{};
        grid->getItemPosition(0, &next.row, &next.column, &next.rows, &next.columns);
        next.item = grid->takeAt(0);
        placed.push_back(next);
    }
    const int columns = std::max(1, grid->columnCount());
    grid->addWidget(message, 0, 0, 1, columns);
    for (const Placed &item : placed) {
        // Hands the item back to the grid, which owns it again. An item from row 0 lands in row 1,
        // below the message, with its column and spans unchanged.
        grid->addItem(item.item, item.row + 1, item.column, item.rows, item.columns);
    }
}

// A save panel that refuses a name that is taken itself, with one alert
// over the panel, which stays open for another name. The app never writes
// over a file (the engine publishes without replacing, a keyfile is made
// anew), so the panel never asks whether to replace one: Qt's question, and
// a Yes that the app then refused with the panel gone.
class SavePanel final : public QFileDialog {
  public:
    SavePanel(QWidget *window, const app::FilePanel &panel, const app::Localizer &localizer)
        : QFileDialog(window, panel.title, panel.directory), localizer_(localizer) {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::DontConfirmOverwrite, true);
        // The desktop's own dialogs answer without this panel's refusal.
        setOption(QFileDialog::DontUseNativeDialog, true);
    }

    // Runs when the user confirms a name. Returning without calling the base class leaves the
    // panel open; calling it closes the panel with a result or enters the chosen folder.
    void accept() override {
        const QStringList chosen = selectedFiles();
        if (!chosen.isEmpty()) {
            // The name in the file system's own encoding, as stat() and lstat() need it.
            const QByteArray path = QFile::encodeName(chosen.first());
            struct stat status {};
            // A folder is opened by the panel itself.
            const bool folder = stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
            // lstat() does not follow links, so a link whose target is gone also counts as a taken
            // name: stat() fails on it, lstat() succeeds. A link to a folder was already
            // recognised by stat() and is opened like the folder.
            if (!folder && lstat(path.constData(), &status) == 0) {
                QMessageBox *box = views::alertBox(
                    this, QMessageBox::Warning, localizer_.text("File Already Exists"),
                    localizer_.text("\u201c%1\u201d already exists. Choose a new filename.")
                        .arg(QFileInfo(chosen.first()).fileName()));
                box->setStandardButtons(QMessageBox::Ok);
                box->open();
                return;
            }
        }
        QFileDialog::accept();
    }

  private:
    const app::Localizer &localizer_;
};

// Applies what open and save panels share. The dialog belongs to itself from here on and is
// deleted once closed, so callers must not keep its pointer past the answer.
void setUp(QFileDialog &dialog, const app::FilePanel &panel, QWidget *window) {
    dialog.setAttribute(Qt::WA_DeleteOnClose);
    // Without a window there is nothing to be modal to, so the panel blocks the whole app instead.
    dialog.setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    if (!panel.message.isEmpty()) {
        showMessage(dialog, panel.message);
    }
    if (!panel.prompt.isEmpty()) {
        dialog.setLabelText(QFileDialog::Accept, panel.prompt);
    }
    const QString filter = nameFilter(panel);
    if (!filter.isEmpty()) {
        dialog.setNameFilter(filter);
    }
}

QFileDialog *makeDialog(const app::FilePanel &panel, QWidget *window) {
    auto *dialog = new QFileDialog(window, panel.title, panel.directory);
    setUp(*dialog, panel, window);
    return dialog;
}

}  // namespace

// Returns at once; `done` gets the chosen URLs later, or an empty list when the user cancels.
void DialogFileChooser::chooseFilesToOpen(const app::FilePanel &panel,
                                          std::function<void(QList<QUrl>)> done) {
    QFileDialog *dialog = makeDialog(panel, window_);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(panel.multipleFiles ? QFileDialog::ExistingFiles
                                            : QFileDialog::ExistingFile);
    // Shared with the handler so that `done` runs at most once, even if the dialog reports its end
    // again.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, answered](int result) {
        if (*answered) {
            return;
        }
        *answered = true;
        done(result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>{});
    });
    dialog->open();
}

// Like chooseFilesToOpen(), but `done` gets one URL or none. A name that is already taken never
// gets here as accepted, because SavePanel::accept() keeps the panel open.
void DialogFileChooser::chooseFileToSave(const app::FilePanel &panel,
                                         std::function<void(std::optional<QUrl>)> done) {
    QFileDialog *dialog = new SavePanel(window_, panel, localizer_);
    setUp(*dialog, panel, window_);
    if (!panel.proposedName.isEmpty()) {
        dialog->selectFile(panel.proposedName);
    }
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, answered](int result) {
        if (*answered) {
            return;
        }
        *answered = true;
        const QList<QUrl> chosen = dialog->selectedUrls();
        // An accepted panel with no selection counts as cancelled, so first() is never called on
        // an empty list.
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            done(chosen.first());
        } else {
            done(std::nullopt);
        }
    });
    dialog->open();
}

void DesktopFileManager::openFolder(const QUrl &folder) {
    open(folder);
}

DesktopFileManager::~DesktopFileManager() {
    // The opener may be waiting for the file manager it started, which
    // stays open: only the opener ends, and nothing is told any more.
    for (QProcess *process : openers_.findChildren<QProcess *>()) {
        // Must come before the kill: waitForFinished() can emit finished(), whose handler would
        // report a failure through notOpened() during destruction.
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            // Waits at most one second for each opener, so that the process is reaped before
            // `openers_` deletes it.
            process->waitForFinished(1000);
        }
    }
}

// Starts the opener and returns; the outcome arrives in one of the two handlers below. Only the
// fallback without xdg-open knows its result at once.
void DesktopFileManager::open(const QUrl &folder) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(folder)) {
            notOpened(folder);
        }
        return;
    }
    // Qt would only start xdg-open and count that as opened; its exit
    // status tells whether a program took the folder (3: none was found).
    auto *process = new QProcess(&openers_);
    process->setProgram(opener);
    // The encoded URL is plain ASCII (a space becomes %20), so the Latin-1 conversion loses
    // nothing.
    process->setArguments({QString::fromLatin1(folder.toEncoded())});
    // Nothing reads the opener's streams. The null device spares pipes, which a file manager
    // started by the opener would otherwise inherit.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Counted before start(), since a start that fails may be reported from within that call and
    // the handler takes one off.
    ++running_;
    QObject::connect(process, &QProcess::finished, process,
                     [this, process, folder](int status, QProcess::ExitStatus exit) {
                         --running_;
                         process->deleteLater();
                         // A crash counts as a failure whatever its status; after a normal exit
                         // only 0 means the folder was opened.
                         if (exit != QProcess::NormalExit || status != 0) {
                             notOpened(folder);
                         }
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [this, process, folder](QProcess::ProcessError error) {
                         // Other errors, such as a crash, are followed by finished(), which does
                         // the counting. A process that failed to start never emits finished(), so
                         // this handler has to do it; together they take off exactly one for each
                         // opener.
                         if (error != QProcess::FailedToStart) {
                             return;
                         }
                         --running_;
                         process->deleteLater();
                         notOpened(folder);
                     });
    process->start();
}

void DesktopFileManager::notOpened(const QUrl &folder) {
    alerts_.inform(localizer_.text("Folder Could Not Be Opened"),
                   localizer_
                       .text("No file manager opened %1. Install a file manager, or open "
                             "the folder in one.")
                       .arg(folder.toLocalFile()));
}

void DesktopFileManager::reveal(const QUrl &file) {
#if BV_HAVE_QTDBUS
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{file.toString()} << QString();
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected() &&
        session.call(call, QDBus::Block, 3000).type() == QDBusMessage::ReplyMessage) {
        return;
    }
#endif
    // Without a file manager on the session bus: open the folder that holds
    // the file.
    open(QUrl::fromLocalFile(QFileInfo(file.toLocalFile()).absolutePath()));
}

ViewSheets::~ViewSheets() {
    for (auto &[sheet, dialog] : shown_) {
        // The pointer is null when a closed sheet has already deleted itself, and deleting null
        // does nothing.
        delete dialog.data();
    }
}

void ViewSheets::present(Sheet sheet, app::AppModel &model, QWidget *window) {
    // Keeps at most one dialog for each kind of sheet: an earlier one is closed before its
    // replacement is made.
    dismiss(sheet);
    QDialog *dialog = nullptr;
    switch (sheet) {
        case Sheet::unlock:
            // These two sheets are built from a pending request; if the model has none, nothing is
            // shown.
            if (model.unlockRequest()) {
                dialog = new views::UnlockSheet(context_, *model.unlockRequest(), window);
            }
            break;
        case Sheet::creation:
            if (model.creationRequest()) {
                dialog = new views::CreateSheet(context_, *model.creationRequest(), window);
            }
            break;
        case Sheet::devicePicker:
            dialog = new views::DevicePicker(*context_.model, *context_.kit, window);
            break;
        case Sheet::networkPicker:
            dialog = new views::NetworkSheet(*context_.model, window);
            break;
    }
    if (dialog == nullptr) {
        return;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    shown_[sheet] = dialog;
    dialog->open();
}

void ViewSheets::dismiss(Sheet sheet) {
    const auto found = shown_.find(sheet);
    if (found == shown_.end()) {
        return;
    }
    // The pointer is copied and the entry erased before close(), because closing can change the
    // model and lead back here; a nested call then finds no entry and returns.
    QPointer<QDialog> dialog = found->second;
    shown_.erase(found);
    if (dialog) {
        dialog->close();
    }
}

QWidget *ViewSheets::mountPreferences(app::AppModel &, const LibraryEntry &entry, QWidget *parent) {
    return new views::MountPreferencesView(*context_.model, alerts_, entry, parent);
}

void ViewSheets::updateMountPreferences(QWidget *box, const LibraryEntry &entry) {
    // A box that is not the preferences view is left alone.
    if (auto *view = qobject_cast<views::MountPreferencesView *>(box)) {
        view->setEntry(entry);
    }
}

window::SheetPresenter::CipherNotice ViewSheets::cipherNotice(const QString &cipher) {
    const auto notice = views::cipherNotice(cipher.toStdString());
    if (!notice) {
        return {};
    }
    return CipherNotice{model_.localizer().text(notice->text), notice->warning};
}

// Tries the theme first, then draws one pixmap for each size, so that small icons are not scaled
// down from a large one.
QIcon applicationIcon() {
    QIcon themed = QIcon::fromTheme(QStringLiteral("quorlin-app"));
    if (!themed.isNull()) {
        return themed;
    }
    QIcon drawn;
    for (int size : {16, 22, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        // A new pixmap's contents are undefined, so the area around the shapes has to be cleared.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The shapes are laid out on a 64 by 64 grid and scaled: at size 16 a unit is 0.25, which
        // makes the 56 by 36 body 14 by 9 pixels.
        const qreal unit = size / 64.0;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x2b, 0x57, 0x9a));
        painter.drawRoundedRect(QRectF(4 * unit, 14 * unit, 56 * unit, 36 * unit), 8 * unit,
                                8 * unit);
        painter.setBrush(QColor(0xe8, 0xee, 0xf7));
        painter.drawRoundedRect(QRectF(10 * unit, 36 * unit, 30 * unit, 6 * unit), 3 * unit,
                                3 * unit);
        painter.setBrush(QColor(0x5c, 0xd6, 0x8a));
        painter.drawEllipse(QPointF(50 * unit, 39 * unit), 3.5 * unit, 3.5 * unit);
        // Ends painting before the pixmap is copied into the icon; a pixmap should not be shared
        // while a painter is active on it.
        painter.end();
        drawn.addPixmap(pixmap);
    }
    return drawn;
}

}  // namespace quorlin::desktop
