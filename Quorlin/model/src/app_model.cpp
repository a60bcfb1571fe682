// The model's construction, its published state and the saving of the
// library.
#include "quorlin_app/app_model.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "kit_queue.h"
#include "library_saver.h"
#include "quorlin/engine_failure.h"

namespace quorlin::app {

// One session poll. `stopped` ends it; while its status request is out,
// `inFlight` is set and `ended` waits for the answer.
struct PollState {
    bool stopped = false;
    bool inFlight = false;
    std::function<void()> ended;
};

namespace {

// Engine jobs run side by side up to this count; more wait for a thread.
constexpr int kEngineThreads = 4;
// Service exchanges are short, but a mount may wait for its worker and a
// network mount for its admission: several run at once, with room left for
// the poll.
constexpr int kServiceThreads = 8;

QString errorText(const std::exception &error) {
    return QString::fromUtf8(error.what());
}

}  // namespace

AppModel::AppModel(const AppModelSetup &setup, QObject *parent)
    : QObject(parent),
      backend_(BackendAvailability::current(setup.backendRoot)),
      backendRoot_(setup.backendRoot),
      engine_(setup.engineExecutable ? std::optional<std::filesystem::path>(*setup.engineExecutable)
                                     : std::nullopt),
      files_(setup.files),
      fileManager_(setup.fileManager),
      clock_(setup.clock),
      localizer_(setup.localizer),
      kit_(std::make_unique<KitQueue>(this, kEngineThreads)),
      serviceCalls_(std::make_unique<KitQueue>(this, kServiceThreads)) {
    try {
        store_.emplace(setup.libraryDirectory);
        mounts_ =
            std::make_shared<MountClient>(store_->directory() + "/run", setup.serviceExecutable);
        // A write's failure is told on the model's thread. The saver ends
        // before the model does, so it never posts to a model that is gone.
        saver_ = std::make_unique<LibrarySaver>(
            [store = *store_](const std::string &text) { store.write(text); },
            [this](std::exception_ptr error) {
                QMetaObject::invokeMethod(
                    this,
                    [this, error] {
                        setNotice(makeNotice("Library Could Not Be Saved", describe(error)));
                    },
                    Qt::QueuedConnection);
            });
    } catch (const std::exception &error) {
        // No home folder: there is no library to read or write, and no
        // service directory to poll.
        libraryUnavailable(error);
        return;
    }
    load();
    loadReplacementRecords();
    startSessionPolling();
}

AppModel::~AppModel() = default;

void AppModel::load() {
    std::vector<LibraryEntry> loaded;
    try {
        loaded = store_->load();
    } catch (const std::exception &error) {
        // The file stays as it is: nothing is written over it for the rest
        // of this run, so a damaged or newer library is never lost.
        libraryUnavailable(error);
        return;
    }
    LibraryEntry::resolveAll(loaded);
    // Two entries may name one file once their paths are resolved, or carry
    // one id: the first keeps it. Nothing is saved here.
    std::unordered_set<Uuid, UuidHash> ids;
    std::unordered_set<std::string_view> paths;
    ids.reserve(loaded.size());
    paths.reserve(loaded.size());
    std::vector<bool> keep(loaded.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        keep[i] = !ids.contains(loaded[i].id) && !paths.contains(loaded[i].path);
        if (keep[i]) {
            ids.insert(loaded[i].id);
            paths.insert(loaded[i].path);
        }
    }
    // Room to grow: the first files added then do not move the whole
    // library to new memory.
    std::vector<LibraryEntry> kept;
    kept.reserve(loaded.size() + loaded.size() / 2 + 16);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (keep[i]) {
            kept.push_back(std::move(loaded[i]));
        }
    }
    entries_ = std::move(kept);
}

void AppModel::libraryUnavailable(const std::exception &error) {
    libraryWritable_ = false;
    notice_ = makeNotice(
        "Library Could Not Be Opened",
        errorText(error) + "\n\n" + localizer_->text("Your library file has been left unchanged."));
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
    // A selected container shows whether its file is still there.
    if (selection_) {
        checkFile(*selection_);
    }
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
        saver_->save(LibraryStore::encode(entries_));
    } catch (const std::exception &error) {
        setNotice(makeNotice("Library Could Not Be Saved", errorText(error)));
    }
}

void AppModel::waitForSaves() {
    if (saver_) {
        saver_->wait();
    }
}

void AppModel::startSessionPolling() {
    sessionPolling_ = std::make_shared<PollState>();
    pollSessions(sessionPolling_);
}

void AppModel::stopSessionPolling(std::function<void()> ended) {
    const std::shared_ptr<PollState> poll = sessionPolling_;
    if (!poll) {
        if (ended) {
            ended();
        }
        return;
    }
    poll->stopped = true;
    if (!ended) {
        return;
    }
    if (poll->inFlight) {
        poll->ended = std::move(ended);
    } else {
        ended();
    }
}

// One turn of the poll: the next request goes out 5 seconds after this one's
// answer, not every 5 seconds from the start.
void AppModel::pollSessions(std::shared_ptr<PollState> poll) {
    if (poll->stopped) {
        return;
    }
    poll->inFlight = true;
    checkFiles();
    refreshSessions([this, poll] {
        poll->inFlight = false;
        if (poll->stopped) {
            if (poll->ended) {
                const auto ended = std::move(poll->ended);
                poll->ended = nullptr;
                ended();
            }
            return;
        }
        watchReplacements();
        clock_->after(std::chrono::seconds(5), this, [this, poll] { pollSessions(poll); });
    });
}

void AppModel::refreshSessions(std::function<void()> done) {
    refreshStatus([done](bool) {
        if (done) {
            done();
        }
    });
}

void AppModel::refreshStatus(std::function<void(bool applied)> done) {
    // Once the service was stopped for quitting, a status request would
    // start it again.
    if (restartingService_ || quitting_ || !mounts_) {
        done(false);
        return;
    }
    const std::shared_ptr<const MountClient> mounts = mounts_;
    serviceCalls_->run<MountStatus>(
        [mounts] { return mounts->status(); },
        [this, done, asked = sessionsSet_](Outcome<MountStatus> outcome) {
            // A restart that began meanwhile makes the
            // answer stale.
            const bool applied = !restartingService_ && !quitting_ && outcome.value.has_value();
            if (applied) {
                applyStatus(*outcome.value, asked == sessionsSet_);
            } else if (!restartingService_ && !quitting_) {
                failStatus(outcome.error);
            }
            done(applied);
        });
}

void AppModel::applyStatus(const MountStatus &status, bool sessionsCurrent) {
    // An operation's answer that came meanwhile holds the newer list; the
    // next poll brings what changed since.
    if (sessionsCurrent && mountSessions_ != status.sessions) {
        const std::vector<MountSession> previous = std::exchange(mountSessions_, status.sessions);
        emit mountSessionsChanged();
        rereadStorage(previous);
    }
    if (serviceUpdateAvailable_ != status.serviceUpdateAvailable) {
        serviceUpdateAvailable_ = status.serviceUpdateAvailable;
        emit serviceUpdateAvailableChanged();
    }
    if (canRestartService_ != status.canRestartService) {
        canRestartService_ = status.canRestartService;
        emit canRestartServiceChanged();
    }
    // Containers mounted elsewhere (by the command-line tool, or after
    // sign-in) join the library.
    bool added = false;
    for (const MountSession &session : mountSessions_) {
        const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const auto &entry) {
            return entry.path == session.path;
        });
        if (known) {
            continue;
        }
        LibraryEntry entry = session.network ? LibraryEntry::forNetwork(*session.network)
                                             : LibraryEntry::forFile(session.path);
        entry.info = session.info;
        entries_.push_back(std::move(entry));
        added = true;
    }
    if (added) {
        emit entriesChanged();
        persist();
    }
    noteFailedWrites();
    std::optional<QString> warnings;
    if (!status.warnings.empty()) {
        QStringList lines;
        for (const std::string &warning : status.warnings) {
            lines.push_back(QString::fromStdString(warning));
        }
        warnings = lines.join(u'\n');
        noteKeyringText(*warnings);
    }
    if (mountServiceError_ != warnings) {
        mountServiceError_ = warnings;
        emit mountServiceErrorChanged();
    }
}

void AppModel::failStatus(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        mountServiceError_ = errorText(failure);
    } catch (...) {
        mountServiceError_ = localizer_->text("The mount service did not answer.");
    }
    emit mountServiceErrorChanged();
    canRestartService_ = false;
    emit canRestartServiceChanged();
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
