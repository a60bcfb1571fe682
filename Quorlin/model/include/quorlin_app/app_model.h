// The app's one model object: the container library, the library window's
// selection, filter and search, the alert and the sheet requests, the running
// and finished operations, and the mirror of the mount service's sessions.
// Every view reads its properties and calls its operations; it lives on the
// GUI thread.
#pragma once

#include <QtCore/QCollator>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorlin/backend_availability.h"
#include "quorlin/engine_client.h"
#include "quorlin/engine_records.h"
#include "quorlin/json.h"
#include "quorlin/library_store.h"
#include "quorlin/mount_client.h"
#include "quorlin/mount_session.h"
#include "quorlin/network_source.h"
#include "quorlin/secret_bytes.h"
#include "quorlin_app/app_records.h"
#include "quorlin_app/localization.h"
#include "quorlin_app/ports.h"

namespace quorlin::app {

// What the model is built from besides its own state.
struct AppModelSetup {
    // The library directory; none: the user's application data directory
    // followed by "Quorlin".
    std::optional<std::string> libraryDirectory;
    // The file tree in which the mounting backend is judged ("/" in use).
    std::string backendRoot = "/";
    // Not owned; each must outlive the model.
    FileChooser *files = nullptr;
    // Shows a newly mounted volume; none: it is not shown.
    FileManager *fileManager = nullptr;
    Clock *clock = nullptr;
    const Localizer *localizer = nullptr;
    // The mount service this app starts and expects; none: the one beside
    // the app's programs.
    std::optional<std::string> serviceExecutable;
    // The engine the app's jobs run; none: the one beside the app's programs.
    std::optional<std::string> engineExecutable;
};

// The credentials and choices of one engine operation, as the credentials
// sheet gathers them. The texts and keyfile bytes are only read while the
// operation is prepared; the caller keeps and wipes them.
struct OperationCredentials {
    std::string_view password;
    std::string_view systemKey;
    // The cipher of the current credentials (255: automatic).
    std::uint32_t algorithm = 255;
    std::string_view newPassword;
    std::string_view confirmation;
    std::optional<BlockCompression> compression;
    // The output's cipher (255: keep the current one).
    std::uint32_t outputAlgorithm = 255;
    // The 32-byte contents of the current and of a new portable keyfile.
    std::optional<std::span<const std::uint8_t>> keyfile;
    std::optional<std::span<const std::uint8_t>> newKeyfile;
};

// The SMB account of one network operation, as the credentials sheet
// gathers it. Never stored: it lives for one call, and its password is kept
// in locked memory that is overwritten with zeros when the record goes.
// Movable, not copyable.
struct NetworkLogin {
    NetworkLogin() = default;
    NetworkLogin(std::string account, std::string accountDomain, std::string_view smbPassword)
        : user(std::move(account)),
          domain(std::move(accountDomain)),
          password(SecretBytes::copyOf(smbPassword)) {}

    std::string user;
    // May be empty.
    std::string domain;
    SecretBytes password;
};

// The order of container names in `locale` (en_US for the C locale):
// case-insensitive, with runs of digits compared by value.
QCollator nameCollator(const QLocale &locale);

class KitQueue;
class LibrarySaver;
template <class Result>
struct Outcome;
struct ActivityTask;
struct PollState;

class AppModel final : public QObject {
    Q_OBJECT

  public:
    // Loads the library (a failure becomes `notice`, and nothing is saved
    // for the rest of the model's life) and starts the session poll; never
    // fails. `setup.files`, `setup.clock` and `setup.localizer` are
    // required.
    explicit AppModel(const AppModelSetup &setup, QObject *parent = nullptr);
    // Waits for the kit calls that are running; their outcomes are dropped.
    ~AppModel() override;

    // Published state; each setter emits the property's signal on every
    // assignment, changed or not.
    const std::vector<LibraryEntry> &entries() const { return entries_; }
    const std::optional<Uuid> &selection() const { return selection_; }
    void setSelection(std::optional<Uuid> selection);
    // None behaves as `all`.
    const std::optional<LibraryFilter> &filter() const { return filter_; }
    void setFilter(std::optional<LibraryFilter> filter);
    const QString &search() const { return search_; }
    void setSearch(const QString &search);
    const std::optional<UserNotice> &notice() const { return notice_; }
    void setNotice(std::optional<UserNotice> notice);
    const std::optional<UnlockRequest> &unlockRequest() const { return unlockRequest_; }
    void setUnlockRequest(std::optional<UnlockRequest> request);
    const std::optional<CreationRequest> &creationRequest() const { return creationRequest_; }
    void setCreationRequest(std::optional<CreationRequest> request);
    bool showDevicePicker() const { return showDevicePicker_; }
    void setShowDevicePicker(bool show);
    bool showNetworkPicker() const { return showNetworkPicker_; }
    void setShowNetworkPicker(bool show);
    const std::map<Uuid, Activity> &activities() const { return activities_; }
    // Newest first, at most 30.
    const std::vector<OperationRecord> &operations() const { return operations_; }
    bool showOperations() const { return showOperations_; }
    void setShowOperations(bool show);
    const std::vector<MountSession> &mountSessions() const { return mountSessions_; }
    const std::optional<QString> &mountServiceError() const { return mountServiceError_; }
    bool serviceUpdateAvailable() const { return serviceUpdateAvailable_; }
    bool canRestartService() const { return canRestartService_; }
    bool restartingService() const { return restartingService_; }
    bool unmountingAll() const { return unmountingAll_; }
    // The service answered that it cannot reach the keyring of the user's
    // session (it was started outside it): a restart by this app hands it
    // the session's bus. Cleared by a restart or a saved password removed.
    bool keyringUnreachable() const { return keyringUnreachable_; }
    const BackendAvailability &backend() const { return backend_; }
    void setBackend(BackendAvailability backend);

    // Local entries whose container file was not there at the last look:
    // they offer no mount or engine operation until the file is back or the
    // entry is located elsewhere.
    bool isMissing(const Uuid &id) const { return missing_.contains(id); }
    const std::unordered_set<Uuid, UuidHash> &missingEntries() const { return missing_; }
    // Looks for the file of every local entry again, off the model's thread
    // (the library may be large); `missingChanged` follows a change.
    void checkFiles();
    // Looks for the file of the entry `id` at once; true when it is missing.
    bool checkFile(const Uuid &id);

    // The library directory and file; none when the user has no home.
    const std::optional<LibraryStore> &store() const { return store_; }
    // False once loading the library failed: nothing is saved from then on.
    bool libraryWritable() const { return libraryWritable_; }

    // Saves the whole library when it is writable: its text is made here,
    // and written to the file on a thread of its own (a newer save replaces
    // one not yet begun; the model's end waits for the last). A failure,
    // here or in the write, becomes the notice "Library Could Not Be
    // Saved"; the next save that succeeds writes the change.
    void persist();
    // Appends an entry for a file that an operation produced, after removing
    // every entry with the same path.
    void replaceByPath(LibraryEntry entry);

    // Asks the mount service for its status once and mirrors it: sessions,
    // warnings, the service flags, and a library entry for each mounted
    // container the library lacks. Nothing is asked while the service is
    // being restarted, and an answer that arrives after a restart began is
    // dropped. `done` runs once the answer has been applied or dropped.
    void refreshSessions(std::function<void()> done = nullptr);
    // Ends the session poll: a status request already out still completes,
    // and no further one is sent. `ended` runs once that request (if any)
    // has been answered.
    void stopSessionPolling(std::function<void()> ended = nullptr);

    // The library, as the window and the menu-bar menu offer it.
    void chooseFiles();
    // Adds the local files among `urls`, or reopens those already listed:
    // however many there are, the library is saved once and changes once.
    // New files that would make the library too large to open again are
    // refused with a notice.
    void add(const QList<QUrl> &urls);
    void chooseVeraCrypt();
    void openRecent(const LibraryEntry &entry);
    // At most 5 entries, most recently opened (or added) first.
    std::vector<LibraryEntry> recentEntries() const;
    // The entries that pass the filter and the search, by name in the order
    // of the user's locale with runs of digits compared by value.
    std::vector<LibraryEntry> visibleEntries() const;
    void toggleFavorite(const LibraryEntry &entry);
    void remove(const LibraryEntry &entry);
    void locate(const LibraryEntry &entry);

    // The rules that enable each action; the same rules are checked again
    // when an action starts.
    bool canOperate(const LibraryEntry &entry, UnlockAction action) const;
    bool canOperateOnSelection() const;
    bool canRecoverReplacement(const LibraryEntry &entry) const;
    bool canCreate() const;
    // Opens the credentials sheet for `action` (asking for an output file
    // first where the action writes one); refused actions do nothing.
    void request(UnlockAction action, const LibraryEntry &entry);
    // Asks for the new container's file and opens the creation sheet.
    void chooseNewContainer(std::optional<ImagingDevice> sourceDevice);

    // Runs one engine operation on a library entry as an activity under the
    // entry's id; refusals and failures end in `notice` or the history.
    // `output` is the file a copying operation writes. An operation of the
    // credentials sheet whose credentials are refused opens the sheet again,
    // with the choices made there (not the secrets).
    void perform(const LibraryEntry &entry, EngineOperation operation,
                 std::optional<std::string> output, const OperationCredentials &credentials);
    // Makes a new container (blank, or an image of the request's device) for
    // the pending creation request, as an activity under the request's id;
    // its end clears the request. `keyfile` is the new portable keyfile the
    // creation sheet has already written.
    void create(const CreationRequest &request, std::uint64_t sizeMiB,
                const std::string &filesystem, const std::string &label, std::string_view password,
                std::string_view confirmation, std::string_view systemKey, std::uint32_t algorithm,
                std::optional<BlockCompression> compression,
                std::optional<std::span<const std::uint8_t>> keyfile);
    // Finishes an interrupted replacement, keeping the superseded container
    // as a backup that joins the library.
    void recoverReplacement(const LibraryEntry &entry);

    // Mounts a local entry through the mount service with the entry's
    // stored preferences. `remember` asks the service to keep the
    // credentials for mounting after sign-in (never with a keyfile). Refused
    // credentials, and no password for an encrypted container, open the
    // credentials sheet again (the open one, asked at once, stays).
    void mount(const LibraryEntry &entry, std::string_view password, std::string_view systemKey,
               std::uint32_t algorithm, std::optional<std::int64_t> partition, bool readOnly,
               bool remember, std::optional<std::span<const std::uint8_t>> keyfile);
    // Unmounts the entry's session `session` (a container replaced while
    // it was mounted can have several sessions of its path), or without one
    // the entry's first session.
    void unmount(const LibraryEntry &entry, const std::optional<Uuid> &session = std::nullopt);

    // Stores new mount preferences for an entry; a mounted session follows a
    // changed idle time first. Failures become the notice "Preferences
    // Could Not Be Saved".
    void setMountPreferences(const MountPreferences &preferences, const LibraryEntry &entry);
    // Asks the service to delete the credentials it keeps for the entry.
    void forgetCredentials(const LibraryEntry &entry);
    // Asks the service once to mount the entries marked for mounting after
    // sign-in; `done` runs after the sessions have been refreshed.
    void mountAtLogin(std::function<void()> done = nullptr);

    // Replaces the running service by this app's own, or with `quit` stops
    // it and asks the app to quit (quitRequested); the poll pauses
    // meanwhile, and stays stopped once the service was stopped for quitting.
    void restartMountService(bool quit);
    // Unmounts every session one after the other and asks the app to quit
    // when none is left.
    void unmountAllAndQuit();

    // Puts a network container into the library, or reopens the entry that
    // has its location. Throws the location's EngineFailure "networkSource".
    void addNetwork(const NetworkSource &source);
    // Runs a check of a network container, or the recovery of a local copy
    // into `output`, with the SMB account of `login`.
    void performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                        std::optional<std::string> output, const NetworkLogin &login,
                        std::string_view password, std::string_view systemKey);
    // Mounts a network container; never after sign-in.
    void mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                      std::string_view password, std::string_view systemKey,
                      std::optional<std::int64_t> partition, bool readOnly);

    // Stops the activity when it may still be stopped; its job then ends
    // through its cancellation.
    void cancel(const Uuid &id);
    // Cancels every activity that may be cancelled and calls `done` once
    // every activity running now has ended (the others are left to finish).
    void cancelAndWait(std::function<void()> done);
    // `message`, followed by the keyfile sentence when a new portable keyfile
    // had already been written.
    QString keyfileFailure(const QString &message, bool retained) const;

    // A local entry whose path is not UTF-8 cannot be named to the engine,
    // the service or the file manager: the notice says so, and true is
    // returned. Every action that would name it asks this first.
    bool refusedPathNotUtf8(const LibraryEntry &entry);

    const Localizer &localizer() const { return *localizer_; }

  signals:
    void entriesChanged();
    void selectionChanged();
    void filterChanged();
    void searchChanged();
    void noticeChanged();
    void unlockRequestChanged();
    void creationRequestChanged();
    void showDevicePickerChanged();
    void showNetworkPickerChanged();
    void activitiesChanged();
    void operationsChanged();
    void showOperationsChanged();
    void mountSessionsChanged();
    void mountServiceErrorChanged();
    void serviceUpdateAvailableChanged();
    void canRestartServiceChanged();
    void restartingServiceChanged();
    void unmountingAllChanged();
    void keyringUnreachableChanged();
    void backendChanged();
    void missingChanged();
    // The model asks the app to quit: after Unmount All and Quit, or once
    // the service was stopped for an update.
    void quitRequested();

  private:
    // The tests set the state that later operations (activities, sessions,
    // service restarts) own.
    friend class AppModelTestAccess;

    void setEntries(std::vector<LibraryEntry> entries);
    void load();
    // Returns once the library's writer has written every text handed over.
    void waitForSaves();
    // Starts a new poll: a status request now, then one 5 seconds after each
    // answer, until stopSessionPolling(). An earlier poll is released, not
    // stopped.
    void startSessionPolling();
    void pollSessions(std::shared_ptr<PollState> poll);
    // refreshSessions(), whose `done` is told whether an answer was applied
    // (not dropped, not failed).
    void refreshStatus(std::function<void(bool applied)> done);
    void applyStatus(const MountStatus &status, bool sessionsCurrent);
    void failStatus(const std::exception_ptr &error);
    bool isAvailable(const LibraryEntry &entry, bool transient) const;
    bool canOperate(const LibraryEntry &entry, EngineOperation operation) const;
    bool hasActivity(const Uuid &id) const;
    bool isMounted(const std::string &path) const;
    LibraryEntry *find(const Uuid &id);
    void askForOutput(UnlockAction action, const LibraryEntry &entry);
    // Opens the credentials sheet again for `request`, a refused operation
    // begun there: the sheet that is still open for the same container and
    // action asks again itself (its request keeps its id), and no sheet
    // opens over another one or for an operation no longer offered.
    void askAgain(UnlockRequest request);
    // askAgain() with `why` in the sheet's error line, when `error` says that
    // the credentials of the operation that `again` began were refused.
    void askAgainAfter(const std::exception_ptr &error, std::optional<UnlockRequest> again,
                       const QString &why);
    UserNotice makeNotice(const char *title, const QString &message) const;
    // Records whether the files at the (id, path) pairs were found; `found`
    // holds one flag per pair. For a look at the `whole` library, entries
    // that changed path meanwhile are left and those gone are forgotten.
    void applyFileChecks(const std::vector<std::pair<Uuid, std::string>> &checked,
                         const std::vector<bool> &found, bool whole);
    // No library can be read or written this run: the notice says so, and
    // nothing is saved over the file.
    void libraryUnavailable(const std::exception &error);

    // Activities and engine jobs.
    // `again`: the credentials sheet's request to open again when the job
    // refuses its credentials.
    void runPrepared(PreparedEngineOperation prepared, const LibraryEntry &entry,
                     EngineOperation operation, std::optional<std::string> output,
                     bool retainedKeyfile, const std::shared_ptr<ActivityTask> &task,
                     std::optional<UnlockRequest> again = std::nullopt);
    void jobSucceeded(const LibraryEntry &entry, EngineOperation operation,
                      const std::optional<std::string> &output, const ContainerInfo &info);
    void jobCancelled(const LibraryEntry &entry, EngineOperation operation, bool retainedKeyfile);
    // A full verification that failed on damaged data or records: its
    // sentence stays with the entry (saved by the failure's end).
    void keepDamageFinding(const LibraryEntry &entry, EngineOperation operation,
                           const std::exception_ptr &error);
    // `keepsLastError`: the failure says nothing of the container (the
    // engine was stopped from outside, or the output was refused), and the
    // entry's last error stays as it was.
    void jobFailed(const LibraryEntry &entry, EngineOperation operation, bool retainedKeyfile,
                   const QString &description, bool keepsLastError,
                   const std::optional<ContainerInfo> &inspected);
    void updatePhase(const Uuid &id, const std::string &stage);
    void updateProgress(const Uuid &id, double fraction);
    void record(OperationRecord record);
    void endActivity(const Uuid &id);
    // Adds the activity and its task under `activity.id`.
    std::shared_ptr<ActivityTask> beginActivity(const Activity &activity);
    // Removes the activity and its task; the task's waiters are left to the
    // caller (finishTask).
    std::shared_ptr<ActivityTask> takeActivity(const Uuid &id);
    static void finishTask(const std::shared_ptr<ActivityTask> &task);
    void creationEnded(const CreationRequest &request, bool retainedKeyfile,
                       Outcome<ContainerInfo> outcome);
    // The shared activity of a mount or an unmount: `operation` runs on a
    // worker thread and returns the service's sessions. `remembering`: the
    // service was asked to keep the mount's credentials. `again`: the
    // credentials sheet's request to open again when the mount refuses its
    // credentials.
    void updateMount(const LibraryEntry &entry, bool mounting, bool cancellable, bool remembering,
                     std::function<std::vector<MountSession>(Cancellation *)> operation,
                     std::optional<UnlockRequest> again = std::nullopt);
    void mountEnded(const LibraryEntry &entry, bool mounting, bool remembering,
                    const std::optional<UnlockRequest> &again,
                    Outcome<std::vector<MountSession>> outcome);
    // Whether the service's warnings say that it could not keep a password
    // because it cannot reach the keyring.
    bool passwordRefusedByKeyring() const;
    void setMountSessions(std::vector<MountSession> sessions);
    // What would refuse the new file `output` before any password is asked,
    // as the engine words it: a path that is not UTF-8, then what `check`
    // (the client kit's check of an operation's output) throws.
    std::optional<QString> outputRefusal(
        const std::string &output, const std::function<void(const std::string &)> &check) const;
    // The container files whose sessions among `previous` have ended were
    // written to while mounted: their storage used is read again.
    void rereadStorage(const std::vector<MountSession> &previous);
    // Sessions whose writes the service could not confirm ("writeFailed"):
    // their local entries keep that the container's write session did not
    // finish (keepUnfinishedWrite), and the library is saved.
    void noteFailedWrites();
    // Marks the facts of a local entry (or, where it has none, those of its
    // session, `sessionInfo`) as the engine reports a container whose
    // writable session did not finish: recovery required, for that write
    // session. Writable mounts, the badge and the inspector follow them at
    // once, until the next check reads the container's own facts. False when
    // nothing changed.
    bool keepUnfinishedWrite(LibraryEntry &entry, const std::optional<ContainerInfo> &sessionInfo);
    void setRestartingService(bool value);
    void setUnmountingAll(bool value);
    // Notes whether `text` (a failure or the service's warnings) says that
    // the service cannot reach the keyring.
    void noteKeyringText(const QString &text);
    void setKeyringUnreachable(bool value);
    void unmountNext(std::vector<MountSession> sessions, std::size_t next,
                     std::shared_ptr<QStringList> errors);
    void unmountAllEnded(std::shared_ptr<QStringList> errors);
    // The stage and progress callbacks of a job for the activity `id`: each
    // report becomes a queued call on the model's thread.
    PhaseCallback phaseReporter(const Uuid &id);
    ProgressCallback progressReporter(const Uuid &id);

    // Replacements at the same path that the app may not see end: a record
    // in the library directory for each of its own while it runs, and a
    // look beside the containers at each turn of the session poll.
    struct ReplacementRecord {
        std::string path;
        // When the record was written (its modification time).
        std::int64_t startedNs = 0;
        // A journal was found beside the container (and its facts read).
        bool journalSeen = false;
    };
    QString replacementRecords() const;
    void loadReplacementRecords();
    void replacementStarted(const LibraryEntry &entry);
    // Forgets the record unless a journal is left beside the container.
    void replacementEnded(const Uuid &id);
    void forgetReplacement(const Uuid &id);
    // Shows what became of a recorded replacement once no engine holds the
    // container (its journal, or its backups and the new container), and
    // reads the facts again of an entry waiting for a recovery whose
    // journal went away.
    void watchReplacements();

    std::vector<LibraryEntry> entries_;
    std::optional<Uuid> selection_;
    std::optional<LibraryFilter> filter_ = LibraryFilter::all;
    QString search_;
    std::optional<UserNotice> notice_;
    std::optional<UnlockRequest> unlockRequest_;
    std::optional<CreationRequest> creationRequest_;
    bool showDevicePicker_ = false;
    bool showNetworkPicker_ = false;
    std::map<Uuid, Activity> activities_;
    std::vector<OperationRecord> operations_;
    bool showOperations_ = false;
    std::vector<MountSession> mountSessions_;
    // Counts the session lists that operations' answers set: a status
    // answer asked for before one of them is older than the list it would
    // replace.
    std::uint64_t sessionsSet_ = 0;
    std::optional<QString> mountServiceError_;
    bool serviceUpdateAvailable_ = false;
    bool canRestartService_ = false;
    bool restartingService_ = false;
    bool unmountingAll_ = false;
    bool keyringUnreachable_ = false;
    BackendAvailability backend_;
    std::optional<LibraryStore> store_;
    std::shared_ptr<MountClient> mounts_;
    // The running job of each activity, under the activity's id.
    std::map<Uuid, std::shared_ptr<ActivityTask>> tasks_;
    // The current poll: stopped, and whether its status request is out.
    std::shared_ptr<PollState> sessionPolling_;
    // The recorded replacements, under their entries' ids.
    std::map<Uuid, ReplacementRecord> replacements_;
    // The entries waiting for a replacement's recovery, and whether their
    // journal was there at the last look.
    std::map<Uuid, bool> journals_;
    // The service was stopped for quitting: nothing may start it again.
    bool quitting_ = false;
    bool libraryWritable_ = true;
    std::unordered_set<Uuid, UuidHash> missing_;
    // A look for the files runs off the model's thread; another one was
    // asked for meanwhile.
    bool checkingFiles_ = false;
    bool checkFilesAgain_ = false;

    std::string backendRoot_;
    EngineClient engine_;
    FileChooser *files_;
    FileManager *fileManager_;
    Clock *clock_;
    const Localizer *localizer_;
    // Last, so that they are destroyed first: their destructors wait for the
    // calls that still run. The engine's jobs run on `kit_`; the exchanges
    // with the mount service on `serviceCalls_`, so that a status, a mount or
    // an unmount never waits for a long engine job to end.
    std::unique_ptr<KitQueue> kit_;
    std::unique_ptr<KitQueue> serviceCalls_;
    // Writes the library file off the model's thread; destroyed first, it
    // writes the last change before the model goes.
    std::unique_ptr<LibrarySaver> saver_;
};

}  // namespace quorlin::app
