// The model's construction, its published state and the saving of the
// library.
#include "quorlin_app/app_model.h"

#include <exception>
#include <utility>

#include "quorlin/engine_failure.h"

namespace quorlin::app {
namespace {

QString errorText(const std::exception &error) {
    return QString::fromUtf8(error.what());
}

}  // namespace

AppModel::AppModel(const AppModelSetup &setup, QObject *parent)
    : QObject(parent),
      backend_(BackendAvailability::current(setup.backendRoot)),
      backendRoot_(setup.backendRoot),
      files_(setup.files),
      localizer_(setup.localizer) {
    try {
        store_.emplace(setup.libraryDirectory);
        mounts_ = std::make_shared<MountClient>(store_->directory() + "/run");
    } catch (const std::exception &error) {
        // No home folder: there is no library to read or write.
        libraryWritable_ = false;
        notice_ = makeNotice("Library Could Not Be Opened",
                             errorText(error) + "\n\n" +
                                 localizer_->text("Your library file has been left unchanged."));
        return;
    }
    load();
}

AppModel::~AppModel() = default;

void AppModel::load() {
    std::vector<LibraryEntry> loaded;
    try {
        loaded = store_->load();
    } catch (const std::exception &error) {
        // The file stays as it is: nothing is written over it for the rest
        // of this run, so a damaged or newer library is never lost.
        libraryWritable_ = false;
        notice_ = makeNotice("Library Could Not Be Opened",
                             errorText(error) + "\n\n" +
                                 localizer_->text("Your library file has been left unchanged."));
        return;
    }
    for (LibraryEntry &entry : loaded) {
        entry.resolve();
    }
    // Two entries may name one file once their paths are resolved: the
    // first keeps it. Nothing is saved here.
    std::vector<LibraryEntry> kept;
    for (LibraryEntry &entry : loaded) {
        bool seen = false;
        for (const LibraryEntry &earlier : kept) {
            seen = seen || earlier.path == entry.path;
        }
        if (!seen) {
            kept.push_back(std::move(entry));
        }
    }
    entries_ = std::move(kept);
}

UserNotice AppModel::makeNotice(const char *title, const QString &message) const {
    return UserNotice{Uuid::random(), localizer_->text(title), message};
}

void AppModel::setEntries(std::vector<LibraryEntry> entries) {
    entries_ = std::move(entries);
    emit entriesChanged();
}

void AppModel::setSelection(std::optional<Uuid> selection) {
    selection_ = selection;
    emit selectionChanged();
}

void AppModel::setFilter(std::optional<LibraryFilter> filter) {
    filter_ = filter;
    emit filterChanged();
}

void AppModel::setSearch(const QString &search) {
    search_ = search;
    emit searchChanged();
}

void AppModel::setNotice(std::optional<UserNotice> notice) {
    notice_ = std::move(notice);
    emit noticeChanged();
}

void AppModel::setUnlockRequest(std::optional<UnlockRequest> request) {
    unlockRequest_ = std::move(request);
    emit unlockRequestChanged();
}

void AppModel::setCreationRequest(std::optional<CreationRequest> request) {
    creationRequest_ = std::move(request);
    emit creationRequestChanged();
}

void AppModel::setShowDevicePicker(bool show) {
    showDevicePicker_ = show;
    emit showDevicePickerChanged();
}

void AppModel::setShowNetworkPicker(bool show) {
    showNetworkPicker_ = show;
    emit showNetworkPickerChanged();
}

void AppModel::setShowOperations(bool show) {
    showOperations_ = show;
    emit showOperationsChanged();
}

void AppModel::setBackend(BackendAvailability backend) {
    backend_ = std::move(backend);
    emit backendChanged();
}

void AppModel::persist() {
    if (!libraryWritable_ || !store_) {
        return;
    }
    try {
        store_->save(entries_);
    } catch (const std::exception &error) {
        setNotice(makeNotice("Library Could Not Be Saved", errorText(error)));
    }
}

void AppModel::replaceByPath(LibraryEntry entry) {
    std::vector<LibraryEntry> kept;
    for (LibraryEntry &existing : entries_) {
        if (existing.path != entry.path) {
            kept.push_back(std::move(existing));
        }
    }
    kept.push_back(std::move(entry));
    setEntries(std::move(kept));
}

}  // namespace quorlin::app
