// Which actions each library entry offers now, and the two entry points that
// turn a chosen action into a pending sheet: the credentials sheet (after a
// save panel for the actions that write a file) and the creation sheet.
#include <sys/stat.h>

#include <QtCore/QPointer>
#include <QtCore/QStringDecoder>

#include <cerrno>

#include "quorlin/engine_failure.h"
#include "quorlin_app/app_model.h"

namespace quorlin::app {
namespace {

// The engine's own sentence for a path it refuses: its arguments and the
// service's requests carry the path as text, which holds UTF-8 only.
constexpr const char *kPathNotUtf8 =
    "File paths must be valid UTF-8. Rename the file or folder and try again.";

bool isTrue(const std::optional<bool> &flag) {
    return flag.value_or(false);
}

// The name without its extension: "Photos.xqm" gives "Photos"; a leading dot
// starts no extension.
QString withoutExtension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

QString folderOf(const std::string &path) {
    const QString text = QString::fromStdString(path);
    const qsizetype slash = text.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : text.left(slash);
}

bool isUtf8(const std::string &path) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] const QString decoded = decoder.decode(QByteArrayView(path));
    return !decoder.hasError();
}

// The desktop's GTK file dialog, as Qt passes its answer on, names a folder
// whose name is not UTF-8 with U+FFFD in place of each byte that is not, so
// that no folder is found under the path it gives: its true name is lost.
bool lostFolderName(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos ||
        path.substr(0, slash).find("\xEF\xBF\xBD") == std::string::npos) {
        return false;
    }
    struct stat status {};
    return stat(path.substr(0, slash).c_str(), &status) != 0 && errno == ENOENT;
}

}  // namespace

bool AppModel::hasActivity(const Uuid &id) const {
    return activities_.contains(id);
}

bool AppModel::isMounted(const std::string &path) const {
    for (const MountSession &session : mountSessions_) {
        if (session.path == path) {
            return true;
        }
    }
    return false;
}

LibraryEntry *AppModel::find(const Uuid &id) {
    for (LibraryEntry &entry : entries_) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

bool AppModel::isAvailable(const LibraryEntry &entry, bool transient) const {
    if (unmountingAll_ || restartingService_ || hasActivity(entry.id) || isMounted(entry.path)) {
        return false;
    }
    if (transient) {
        return true;
    }
    // A removed or re-located entry is no longer the one the caller saw.
    for (const LibraryEntry &current : entries_) {
        if (current.id == entry.id && current.path == entry.path) {
            return true;
        }
    }
    return false;
}

bool AppModel::canOperate(const LibraryEntry &entry, UnlockAction action) const {
    if (entry.network) {
        return isAvailable(entry, false) &&
               (action == UnlockAction::mount || action == UnlockAction::verify ||
                action == UnlockAction::verifyFull || action == UnlockAction::repair);
    }
    const auto engineOperation = operation(action);
    if (!engineOperation) {
        // A container whose write session did not finish mounts read-only.
        return isAvailable(entry, false) && !isMissing(entry.id) &&
               (!(entry.info && entry.info->recoveryRequired()) ||
                readOnlyUntilRepaired(entry.info));
    }
    return canOperate(entry, *engineOperation);
}

bool AppModel::canOperate(const LibraryEntry &entry, EngineOperation engineOperation) const {
    if (engineOperation == EngineOperation::importVeracrypt) {
        return libraryWritable_ && !entry.network && isAvailable(entry, true);
    }
    // A container whose file is gone offers nothing until it is located.
    if (entry.network || !isAvailable(entry, false) || isMissing(entry.id)) {
        return false;
    }
    const auto &info = entry.info;
    switch (engineOperation) {
        case EngineOperation::inspect:
            return true;
        case EngineOperation::repair:
            if (!info) {
                return true;
            }
            if (info->plaintext() || info->isCD()) {
                return false;
            }
            if (isTrue(info->recoveryCopyAvailable) && !isTrue(info->keyfileRequired)) {
                return false;
            }
            if (!info->recoveryRequired()) {
                return true;
            }
            return isTrue(info->writeRecoveryRequired) ||
                   (isTrue(info->keyfileRequired) && isTrue(info->recoveryCopyAvailable));
        case EngineOperation::exportImage:
            // The image at the last committed state, as a read-only mount
            // shows it.
            return !info || !info->recoveryRequired() || isTrue(info->recoveryCopyAvailable) ||
                   readOnlyUntilRepaired(info);
        default:
            return !info || !info->recoveryRequired() || isTrue(info->recoveryCopyAvailable);
    }
}

bool AppModel::canOperateOnSelection() const {
    for (const LibraryEntry &entry : entries_) {
        if (selection_ && entry.id == *selection_) {
            return canOperate(entry, UnlockAction::mount);
        }
    }
    return false;
}

bool AppModel::canRecoverReplacement(const LibraryEntry &entry) const {
    return !entry.network && isAvailable(entry, false) && entry.info &&
           entry.info->recoveryRequired() && !isTrue(entry.info->recoveryCopyAvailable) &&
           !isTrue(entry.info->writeRecoveryRequired);
}

bool AppModel::refusedPathNotUtf8(const LibraryEntry &entry) {
    if (entry.network || isUtf8(entry.path)) {
        return false;
    }
    setNotice(makeNotice("Operation Could Not Finish", localizer_->text(kPathNotUtf8)));
    return true;
}

std::optional<QString> AppModel::outputRefusal(
    const std::string &output, const std::function<void(const std::string &)> &check) const {
    if (!isUtf8(output) || lostFolderName(output)) {
        return localizer_->text(kPathNotUtf8);
    }
    try {
        check(output);
    } catch (const EngineFailure &failure) {
        return QString::fromStdString(failure.message());
    }
    return std::nullopt;
}

bool AppModel::canCreate() const {
    return libraryWritable_ && !unmountingAll_ && !restartingService_ && !showDevicePicker_ &&
           !creationRequest_ && !unlockRequest_;
}

void AppModel::request(UnlockAction action, const LibraryEntry &entry) {
    if (!canOperate(entry, action)) {
        return;
    }
    // Every action names the container to the engine or the service, which
    // take its path as UTF-8 text only: refused before any panel or sheet.
    if (refusedPathNotUtf8(entry)) {
        return;
    }
    switch (action) {
        case UnlockAction::mount: {
            setBackend(BackendAvailability::current(backendRoot_));
            if (const auto issue = backend_.setupIssue()) {
                setNotice(makeNotice(
                    "Mounting Setup",
                    localizer_->text(QString::fromStdString(*issue)) + "\n\n" +
                        localizer_->text(
                            "Open Settings for installation instructions, then check again.")));
                return;
            }
            break;
        }
        case UnlockAction::rekey:
        case UnlockAction::replace:
            if (entry.info && entry.info->plaintext()) {
                return;
            }
            break;
        default:
            break;
    }
    if (action == UnlockAction::exportImage || createsCopy(action)) {
        askForOutput(action, entry);
        return;
    }
    setUnlockRequest(UnlockRequest{Uuid::random(), entry, action, std::nullopt});
}

void AppModel::askForOutput(UnlockAction action, const LibraryEntry &entry) {
    FilePanel panel;
    panel.title = localizer_->text(sheetTitle(action));
    panel.prompt = localizer_->text("Continue");
    if (createsCopy(action) && !entry.network) {
        panel.directory = folderOf(entry.url());
    }
    panel.proposedName =
        withoutExtension(QString::fromStdString(entry.name())) + outputSuffix(action).value_or("");
    if (action == UnlockAction::repair) {
        panel.message = localizer_->text(
            "Repair checks a private temporary image and saves a new encrypted container. The "
            "original stays unchanged. Allow space for both images.");
    } else if (createsCopy(action)) {
        panel.message = localizer_->text(
            "Choose a new filename in a private local folder. The original will be kept. Allow "
            "enough free space for a second full container.");
    } else {
        panel.message =
            localizer_->text("Choose a new filename. The image will contain unencrypted data.");
    }
    // The panel may stay open while the library, the operations and the
    // sessions change: the rule is checked again once a file is chosen.
    QPointer<AppModel> model(this);
    files_->chooseFileToSave(panel, [model, action, entry](std::optional<QUrl> chosen) {
        if (model.isNull() || !chosen || !chosen->isLocalFile() ||
            !model->canOperate(entry, action)) {
            return;
        }
        // What the engine would refuse of the output is refused before the
        // credentials sheet asks for a password, as the tool does.
        const std::string output = localPath(*chosen);
        const auto refusal = model->outputRefusal(output, [action](const std::string &path) {
            if (const auto engineOperation = operation(action)) {
                EngineClient::checkOutput(*engineOperation, path);
            }
        });
        if (refusal) {
            model->setNotice(model->makeNotice("Operation Could Not Finish", *refusal));
            return;
        }
        model->setUnlockRequest(UnlockRequest{Uuid::random(), entry, action, output});
    });
}

void AppModel::askAgain(UnlockRequest request) {
    if (unlockRequest_) {
        if (unlockRequest_->entry.id != request.entry.id ||
            unlockRequest_->action != request.action) {
            return;
        }
        request.id = unlockRequest_->id;
    } else if (creationRequest_ || showDevicePicker_ || showNetworkPicker_) {
        return;
    }
    // The sheet shows the container as the library holds it now.
    if (const LibraryEntry *current = find(request.entry.id);
        current != nullptr && current->path == request.entry.path) {
        request.entry = *current;
    }
    if (!canOperate(request.entry, request.action)) {
        return;
    }
    setUnlockRequest(std::move(request));
}

void AppModel::askAgainAfter(const std::exception_ptr &error, std::optional<UnlockRequest> again,
                             const QString &why) {
    if (!again || !error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        if (failure.code() != "credentials") {
            return;
        }
    } catch (...) {
        return;
    }
    again->message = why;
    askAgain(std::move(*again));
}

void AppModel::chooseNewContainer(std::optional<ImagingDevice> sourceDevice) {
    if (!canCreate()) {
        return;
    }
    FilePanel panel;
    panel.title = localizer_->text("New Container");
    panel.prompt = localizer_->text("Continue");
    panel.proposedName = localizer_->text("Untitled") + ".xqm";
    panel.extensions = QStringList{QStringLiteral("xqm")};
    panel.message = localizer_->text(
        "Choose a new file in a private local folder. Existing files will never be replaced.");
    QPointer<AppModel> model(this);
    files_->chooseFileToSave(panel, [model, sourceDevice](std::optional<QUrl> chosen) {
        if (model.isNull() || !chosen || !chosen->isLocalFile() || !model->canCreate()) {
            return;
        }
        const std::string output = localPath(*chosen);
        if (const auto refusal = model->outputRefusal(output, EngineClient::checkCreationOutput)) {
            model->setNotice(model->makeNotice("Creation Could Not Finish", *refusal));
            return;
        }
        model->setCreationRequest(CreationRequest{Uuid::random(), output, sourceDevice});
    });
}

}  // namespace quorlin::app
