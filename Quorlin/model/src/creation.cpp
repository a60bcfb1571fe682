// New containers (blank, or images of a removable device) and the recovery of
// an interrupted replacement, each as an activity with its own end-of-job
// steps.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "kit_queue.h"
#include "quorlin_app/app_model.h"

namespace quorlin::app {

// Takes the sheet's input through three gates (pending request, no unmount or restart under way,
// arguments the engine accepts) before an activity exists. The job then runs on a worker, and
// creationEnded() finishes on the model's thread. Each early return leaves creationRequest_ as it
// was.
void AppModel::create(const CreationRequest &request, std::uint64_t sizeMiB,
                      const std::string &filesystem, const std::string &label,
                      std::string_view password, std::string_view confirmation,
                      std::string_view systemKey, std::uint32_t algorithm,
                      std::optional<BlockCompression> compression,
                      std::optional<std::span<const std::uint8_t>> keyfile) {
    const bool retained = keyfile.has_value();
    // Only the sheet's own, still pending request starts, and only once.
    const bool pending = creationRequest_ && creationRequest_->id == request.id;
    if (!libraryWritable_ || !pending || hasActivity(request.id)) {
        // A submission that is no longer valid ends silently, except when a keyfile came with it:
        // then a notice is shown.
        if (retained) {
            setNotice(makeNotice("Creation Could Not Finish",
                                 keyfileFailure(localizer_->text("Operation cancelled"), true)));
        }
        return;
    }
    // A sheet left open starts no job while all containers are being
    // unmounted or the service is replaced: the app may quit then.
    if (unmountingAll_ || restartingService_) {
        setNotice(makeNotice(
            "Creation Could Not Finish",
            keyfileFailure(localizer_->text("Brimvale is unmounting all containers or restarting "
                                            "the mount service. Create the container once it has "
                                            "finished."),
                           retained)));
        return;
    }
    CreationArguments arguments;
    arguments.output = request.output;
    arguments.sizeMiB = sizeMiB;
    arguments.filesystem = filesystem;
    arguments.label = label;
    arguments.password = password;
    arguments.confirmation = confirmation;
    arguments.systemKey = systemKey;
    arguments.algorithm = algorithm;
    arguments.compression = std::move(compression);
    arguments.sourceDevice = request.sourceDevice;
    arguments.keyfile = keyfile;
    // Both reporters are bound to the request's id, the same id the activity gets below.
    arguments.phase = phaseReporter(request.id);
    arguments.progress = progressReporter(request.id);
    // An optional lets the operation be built inside the try and still be used after it.
    std::optional<PreparedEngineOperation> prepared;
    try {
        // Preparation runs on the calling thread before beginActivity(), so a throw here leaves no
        // activity to end and the sheet's request still pending.
        prepared.emplace(engine_.prepareCreate(arguments));
    } catch (const std::exception &error) {
        setNotice(makeNotice("Creation Could Not Finish",
                             keyfileFailure(QString::fromUtf8(error.what()), retained)));
        return;
    }
    Activity activity;
    // Sharing the request's id is what lets the hasActivity() test above turn away a second
    // submission while the first one runs.
    activity.id = request.id;
    activity.title = localizer_->text("Preparing Filesystem");
    activity.cancellable = true;
    activity.survivesQuit = false;
    const std::shared_ptr<ActivityTask> task = beginActivity(activity);
    // The worker gets the prepared job and a share of the task, which keeps the cancellation alive
    // while it runs. Only the second callback uses the model, because KitQueue calls it on the
    // owner's thread.
    kit_->run<ContainerInfo>(
        [job = std::move(*prepared), task] { return job.run(&task->cancellation); },
        [this, request, retained](Outcome<ContainerInfo> outcome) {
            creationEnded(request, retained, std::move(outcome));
        });
}

void AppModel::creationEnded(const CreationRequest &request, bool retainedKeyfile,
                             Outcome<ContainerInfo> outcome) {
    if (outcome.value) {
        LibraryEntry entry = LibraryEntry::forFile(request.output);
        entry.info = *outcome.value;
        entry.lastChecked = Date::now();
        // The id and name are copied now because the entry is moved away below.
        const Uuid id = entry.id;
        const QString name = QString::fromStdString(entry.name());
        replaceByPath(std::move(entry));
        setSelection(id);
        // Filter and search are reset so that visibleEntries() cannot hide the new entry: a search
        // for "Disk" would leave out "Photos".
        setFilter(LibraryFilter::all);
        setSearch(QString());
        persist();
        record(OperationRecord{Uuid::random(), name,
                               localizer_->text("Container created and verified."), true,
                               Date::now(), request.output});
    } else {
        const QString message =
            isCancellation(outcome.error)
                ? localizer_->text("Container creation cancelled. No existing file was replaced.")
                : describe(outcome.error);
        const QString detail = keyfileFailure(message, retainedKeyfile);
        // A failed creation is recorded under the bare file name, "Photos.xqm" for
        // "/data/Photos.xqm", and without a path, unlike the success record.
        record(OperationRecord{
            Uuid::random(),
            QString::fromStdString(std::filesystem::path(request.output).filename().string()),
            detail, false, Date::now(), std::nullopt});
        setNotice(makeNotice("Creation Could Not Finish", detail));
    }
    setShowOperations(true);
    const std::shared_ptr<ActivityTask> task = takeActivity(request.id);
    // The end of the creation closes its sheet, except after a refusal: the
    // sheet then stays with what the user filled in, to be corrected.
    const bool refused = !outcome.value && !isCancellation(outcome.error);
    // While the request stays set, canCreate() is false and no other creation can be chosen. The
    // same sheet can be submitted again, since its id still matches.
    if (!refused) {
        setCreationRequest(std::nullopt);
    }
    finishTask(task);
}

// The activity runs under the entry's own id, so isAvailable() refuses other operations on this
// container until endActivity().
void AppModel::recoverReplacement(const LibraryEntry &entry) {
    if (!canRecoverReplacement(entry) || refusedPathNotUtf8(entry)) {
        return;
    }
    Activity activity;
    activity.id = entry.id;
    activity.title = localizer_->text("Recovering Replacement");
    activity.cancellable = false;
    activity.survivesQuit = false;
    const std::shared_ptr<ActivityTask> task = beginActivity(activity);
    // The engine and path are copied because work on a worker thread must not reach into the
    // model.
    const EngineClient engine = engine_;
    const std::string file = entry.url();
    kit_->run<ReplacementRecovery>(
        [engine, file, task] { return engine.recoverReplacement(file, &task->cancellation); },
        [this, entry](Outcome<ReplacementRecovery> outcome) {
            if (outcome.value) {
                // The captured entry is only a copy, so the listed one is looked up by id and
                // changed.
                if (LibraryEntry *current = find(entry.id)) {
                    // Filled again by the next inspection.
                    current->info.reset();
                    current->lastError.reset();
                }
                const LibraryEntry backup = LibraryEntry::forFile(outcome.value->backupPath);
                // Compared by path, as add() does, so a backup already in the library is not
                // listed twice.
                const bool listed =
                    std::any_of(entries_.begin(), entries_.end(),
                                [&](const auto &e) { return e.path == backup.path; });
                if (!listed) {
                    entries_.push_back(backup);
                }
                emit entriesChanged();
                setNotice(makeNotice("Original Backup Kept",
                                     QString::fromStdString(outcome.value->backupPath)));
            } else {
                setNotice(makeNotice("Recovery Could Not Finish", describe(outcome.error)));
            }
            // Ended only after the entry is updated, so nothing can start on the container with
            // its old info.
            endActivity(entry.id);
            persist();
        });
}

}  // namespace quorlin::app
