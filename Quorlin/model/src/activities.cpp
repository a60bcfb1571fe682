// Running operations: each engine job on a library entry runs as an activity
// under the entry's id, retitled by the engine's stages and advanced by its
// progress until it ends; its outcome updates the library, the history of
// the last 30 operations and the alert.
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "kit_queue.h"
#include "quorlin/cancellation.h"
#include "quorlin/engine_failure.h"
#include "quorlin/worker_job.h"
#include "quorlin_app/app_model.h"

namespace quorlin::app {
namespace {

// Counts successes, failures and cancellations together. With 30 records held, the next one goes
// in at the front and the thirtieth, the oldest, falls off the end.
constexpr std::size_t kHistoryLength = 30;

// English lookup key for the localizer: rewording it here without the same change in the
// translations makes the sentence appear in English.
constexpr const char *kKeyfileSentence =
    "The keyfile remains where you saved it. Choose a new keyfile location if you retry.";

// The engine's stages and the activity titles they give; any other stage
// reads "Finishing".
constexpr std::array<std::pair<const char *, const char *>, 15> kStageTitles = {{
    {"network-copying", "Capturing Remote Container"},
    {"network-verifying", "Checking Remote Capture"},
    {"repair-copying", "Preparing Repair Copy"},
    {"repairing", "Repairing Filesystem"},
    {"repair-verifying", "Checking Filesystem"},
    {"imaging", "Reading Device"},
    {"formatting", "Preparing Filesystem"},
    {"initializing", "Initializing Encrypted Container"},
    {"reencoding", "Re-encoding"},
    {"importing", "Import from VeraCrypt"},
    {"verifying", "Verifying New Container"},
    {"publishing", "Finishing"},
    {"hashing-source", "Checking Files"},
    {"hashing-replacement", "Checking Files"},
    {"hashing-original", "Checking Files"},
}};

// Whether a job's failure is a failure of the file it was to write (its
// folder, its room, its writes), which says nothing about the container.
bool refusesOutput(const std::exception_ptr &error) {
    // Rethrowing is how the type behind an exception_ptr can be examined, so `error` must hold an
    // exception. Anything other than an EngineFailure answers false and is then treated as a
    // failure that concerns the container.
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        return EngineClient::refusesOutput(failure);
    } catch (...) {
        return false;
    }
}

// Gives the title that stands from the start of the job until updatePhase() receives the first
// stage. The operations without a case of their own fall to the default, which tells only
// re-encoding from exporting.
const char *initialTitle(EngineOperation operation) {
    switch (operation) {
        case EngineOperation::inspect:
            return "Inspecting";
        case EngineOperation::verify:
            return "Checking Credentials";
        case EngineOperation::repair:
            return "Preparing Repair Copy";
        case EngineOperation::verifyFull:
            return "Verify All Data";
        case EngineOperation::importVeracrypt:
            return "Import from VeraCrypt";
        default:
            return changesEncryption(operation) ? "Re-encoding" : "Exporting";
    }
}

// Whether a job's failure says that the container's data or its own records
// failed authentication: a finding about the container, not about the
// credentials, the engine or the output.
bool foundDamage(const std::exception_ptr &error) {
    // Exactly two engine codes count as damage. Refused credentials, an interruption or a failed
    // write under other codes must answer false, because keepDamageFinding() stores a positive
    // answer on the entry, where lighter checks do not clear it.
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        return failure.code() == "verification" || failure.code() == "damaged";
    } catch (...) {
        return false;
    }
}

// The credentials sheet's action that starts the operation; none for those
// started elsewhere (an inspection, a network-compatible copy).
std::optional<UnlockAction> sheetAction(EngineOperation operation) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when an operation is added. The return after the switch serves values outside the
    // enumeration.
    switch (operation) {
        case EngineOperation::verify:
            return UnlockAction::verify;
        case EngineOperation::exportImage:
            return UnlockAction::exportImage;
        case EngineOperation::rekey:
            return UnlockAction::rekey;
        case EngineOperation::convert:
            return UnlockAction::convert;
        case EngineOperation::replace:
            return UnlockAction::replace;
        case EngineOperation::repair:
            return UnlockAction::repair;
        case EngineOperation::importVeracrypt:
            return UnlockAction::importVeracrypt;
        case EngineOperation::verifyFull:
            return UnlockAction::verifyFull;
        case EngineOperation::inspect:
        case EngineOperation::prepareNetwork:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// `message` must already be translated, since it is passed through as it is. With a retained
// keyfile the result is the message, a blank line and the keyfile sentence.
QString AppModel::keyfileFailure(const QString &message, bool retained) const {
    return retained ? message + "\n\n" + localizer_->text(kKeyfileSentence) : message;
}

// Starts an operation in steps that can each refuse it: the entry must still be listed,
// canOperate() must agree and the engine must accept the arguments. Until runPrepared() is reached
// no activity exists, so these early returns have nothing to end.
void AppModel::perform(const LibraryEntry &entry, EngineOperation operation,
                       std::optional<std::string> output, const OperationCredentials &credentials) {
    // Noted at the start and handed down to the outcome handlers, which do not receive the
    // credentials. It makes each failure or cancellation text mention the new keyfile that stays
    // on disk.
    const bool retained = credentials.newKeyfile.has_value();
    // An import is exempt because its entry describes a volume outside the library. For the others
    // both id and path must match: an entry that kept its id but now points to another file is
    // refused, so the job cannot run on a path the library no longer holds.
    if (operation != EngineOperation::importVeracrypt) {
        const bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const auto &e) {
            return e.id == entry.id && e.path == entry.path;
        });
        if (!listed) {
            setNotice(makeNotice(
                "Container Changed",
                keyfileFailure(
                    localizer_->text("Select the container again before starting this operation."),
                    retained)));
            return;
        }
    }
    // This refusal is silent unless a new keyfile was chosen; then the user has to be told that
    // the file is still there.
    if (!canOperate(entry, operation)) {
        if (retained) {
            setNotice(makeNotice("Operation Could Not Finish",
                                 keyfileFailure(localizer_->text("Operation cancelled"), true)));
        }
        return;
    }
    EngineOperationArguments arguments;
    arguments.operation = operation;
    arguments.file = entry.url();
    if (output) {
        arguments.output = *output;
    }
    arguments.password = credentials.password;
    arguments.systemKey = credentials.systemKey;
    arguments.algorithm = credentials.algorithm;
    arguments.newPassword = credentials.newPassword;
    arguments.confirmation = credentials.confirmation;
    arguments.compression = credentials.compression;
    arguments.outputAlgorithm = credentials.outputAlgorithm;
    arguments.keyfile = credentials.keyfile;
    arguments.newKeyfile = credentials.newKeyfile;
    // The reporters get the id alone and look the activity up for each report, so they hold no
    // reference into activities_ that could dangle after the job ends.
    arguments.phase = phaseReporter(entry.id);
    arguments.progress = progressReporter(entry.id);
    // Optional because prepare() can throw and the result is needed after the try block. A failure
    // there is shown as an alert alone: it enters neither the history nor the entry's last error.
    std::optional<PreparedEngineOperation> prepared;
    try {
        prepared.emplace(engine_.prepare(arguments));
    } catch (const std::exception &error) {
        setNotice(makeNotice("Operation Could Not Finish",
                             keyfileFailure(QString::fromUtf8(error.what()), retained)));
        return;
    }
    // The credentials sheet asks again, with what was chosen there, when
    // the container refuses the credentials.
    std::optional<UnlockRequest> again;
    // Stays empty for operations that no credentials sheet starts, and is passed on in that state.
    // The secrets are not among the choices kept, so the sheet has to ask for them anew.
    if (const auto action = sheetAction(operation)) {
        UnlockChoices choices;
        choices.algorithm = credentials.algorithm;
        choices.outputAlgorithm = credentials.outputAlgorithm;
        // front() on an empty argument list would be undefined, hence the second test. When there
        // is nothing to take, the choice stays empty, which means the current compression mode.
        if (credentials.compression && !credentials.compression->arguments().empty()) {
            choices.compression = credentials.compression->arguments().front();
        }
        // The request gets an id of its own, apart from the entry's. Its message is still none, as
        // the reason is known only after the job has failed.
        again = UnlockRequest{Uuid::random(), entry, *action, output, std::nullopt, choices};
    }
    // `output` may be moved only now, after the request above has taken its copy.
    runPrepared(std::move(*prepared), entry, operation, std::move(output), retained,
                std::make_shared<ActivityTask>(), std::move(again));
}

PhaseCallback AppModel::phaseReporter(const Uuid &id) {
    // Called on the job's thread while the job runs; the model outlives the
    // job (its destructor waits for the kit's calls).
    AppModel *model = this;
    // The queued connection posts the update to the model's thread, so activities_ is touched
    // there and not on the job's thread. The stage is captured by value because the engine's
    // string may be gone when the update runs.
    return [model, id](const std::string &stage) {
        QMetaObject::invokeMethod(
            model, [model, id, stage] { model->updatePhase(id, stage); }, Qt::QueuedConnection);
    };
}

ProgressCallback AppModel::progressReporter(const Uuid &id) {
    AppModel *model = this;
    // Queued in the same way as the stages, which means a report can still be waiting when the
    // job's activity has been removed. updateProgress() therefore has to accept an unknown id.
    return [model, id](double fraction) {
        QMetaObject::invokeMethod(
            model, [model, id, fraction] { model->updateProgress(id, fraction); },
            Qt::QueuedConnection);
    };
}

void AppModel::updatePhase(const Uuid &id, const std::string &stage) {
    // A queued stage can arrive after the activity was taken away; it must not create a new one.
    const auto activity = activities_.find(id);
    if (activity == activities_.end()) {
        return;
    }
    // The fallback is set first and a match overwrites it: "repairing" gives "Repairing
    // Filesystem", while a stage missing from the table keeps "Finishing". The stage names in the
    // table are distinct, so at most one row matches.
    const char *title = "Finishing";
    for (const auto &[name, stageTitle] : kStageTitles) {
        if (stage == name) {
            title = stageTitle;
        }
    }
    activity->second.title = localizer_->text(title);
    // From publishing on, the output is being put in place: it can no
    // longer be stopped from the app.
    if (stage == "publishing") {
        // No later stage sets this back to true, and cancel() checks it before it signals the job.
        activity->second.cancellable = false;
    }
    emit activitiesChanged();
}

void AppModel::updateProgress(const Uuid &id, double fraction) {
    const auto activity = activities_.find(id);
    if (activity == activities_.end()) {
        return;  // a report that outlived its job
    }
    activity->second.fraction = fraction;
    emit activitiesChanged();
}

void AppModel::record(OperationRecord entry) {
    // Newest first: the order of the list is what lets the resize below drop the oldest record.
    operations_.insert(operations_.begin(), std::move(entry));
    if (operations_.size() > kHistoryLength) {
        operations_.resize(kHistoryLength);
    }
    emit operationsChanged();
}

// Registers an activity together with a new task under the same id and returns the task for the
// caller's job. Whoever calls this must finish it through endActivity(), or takeActivity() and
// finishTask(), or a cancelAndWait() that counted the task would never call back.
std::shared_ptr<ActivityTask> AppModel::beginActivity(const Activity &activity) {
    auto task = std::make_shared<ActivityTask>();
    // Both ends of the activity are in place before anyone hears of it, so
    // that a Cancel right away already reaches the job.
    activities_[activity.id] = activity;
    tasks_[activity.id] = task;
    emit activitiesChanged();
    return task;
}

// Removes the activity and its task but does not run the waiters; they travel with the returned
// task until finishTask() is called. This lets a caller do more work between the two steps. An id
// without a task gives null, which finishTask() accepts.
std::shared_ptr<ActivityTask> AppModel::takeActivity(const Uuid &id) {
    activities_.erase(id);
    emit activitiesChanged();
    const auto task = tasks_.find(id);
    if (task == tasks_.end()) {
        return nullptr;
    }
    std::shared_ptr<ActivityTask> ended = task->second;
    tasks_.erase(task);
    return ended;
}

void AppModel::finishTask(const std::shared_ptr<ActivityTask> &task) {
    if (!task) {
        return;
    }
    // The waiters are moved out before any of them runs, so one that reaches this task again finds
    // an empty list: none is called twice, and the list being walked does not change. The clear()
    // gives the moved-from list a definite empty state.
    const auto waiters = std::move(task->waiters);
    task->waiters.clear();
    for (const auto &waiter : waiters) {
        waiter();
    }
}

void AppModel::endActivity(const Uuid &id) {
    // The inner call goes first, so by the time the waiters run, the operation is gone from both
    // maps.
    finishTask(takeActivity(id));
}

// Only asks the job to stop. The activity stays listed until the job's outcome handler ends it,
// and a job that completes before noticing the request still counts as a success. Unknown ids and
// activities past the point of cancelling are ignored.
void AppModel::cancel(const Uuid &id) {
    const auto activity = activities_.find(id);
    const auto task = tasks_.find(id);
    if (activity != activities_.end() && activity->second.cancellable && task != tasks_.end()) {
        task->second->cancellation.cancel();
    }
}

// Calls `done` once every task present at the time of the call has finished, whether it stopped or
// ran to its end. Tasks that can no longer be cancelled are waited for as well; tasks started
// afterwards are not counted.
void AppModel::cancelAndWait(std::function<void()> done) {
    // A copy of the map, whose shared pointers keep the tasks alive, so that tasks ending
    // meanwhile cannot invalidate the loops below.
    const auto snapshot = tasks_;
    if (snapshot.empty()) {
        done();
        return;
    }
    // Shared by all the waiters. With three tasks it goes 3, 2, 1, 0, and the third task to finish
    // calls `done`.
    auto remaining = std::make_shared<std::size_t>(snapshot.size());
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    for (const auto &[id, task] : snapshot) {
        task->waiters.push_back([remaining, finish] {
            if (--*remaining == 0) {
                (*finish)();
            }
        });
    }
    // A separate loop, so that every waiter is in place before the first cancellation goes out.
    for (const auto &[id, task] : snapshot) {
        cancel(id);
    }
}

// Puts the activity in place, runs the job through the kit and sorts its outcome into success,
// cancellation or failure. Each of these ends in a handler that calls endActivity(), so the
// activity is released on every path.
void AppModel::runPrepared(PreparedEngineOperation prepared, const LibraryEntry &entry,
                           EngineOperation operation, std::optional<std::string> output,
                           bool retainedKeyfile, const std::shared_ptr<ActivityTask> &task,
                           std::optional<UnlockRequest> again) {
    Activity activity;
    activity.id = entry.id;
    activity.title = localizer_->text(initialTitle(operation));
    activity.cancellable = true;
    activity.survivesQuit = false;
    if (operation == EngineOperation::importVeracrypt) {
        activity.importSourceName = QString::fromStdString(entry.name());
    }
    // Paired with replacementEnded() in the outcome handler, which runs before the outcome is
    // examined and so also covers failure and cancellation.
    if (operation == EngineOperation::replace) {
        replacementStarted(entry);
    }
    // Both ends of the activity are in place before anyone hears of it, so
    // that a Cancel right away already reaches the job.
    activities_[entry.id] = activity;
    tasks_[entry.id] = task;
    emit activitiesChanged();

    kit_->run<ContainerInfo>(
        [prepared, task] { return prepared.run(&task->cancellation); },
        [this, entry, operation, output, retainedKeyfile,
         again = std::move(again)](Outcome<ContainerInfo> outcome) {
            if (operation == EngineOperation::replace) {
                replacementEnded(entry.id);
            }
            if (outcome.value) {
                jobSucceeded(entry, operation, output, *outcome.value);
                return;
            }
            // Tested before the failure steps below, so that stopping a job is not stored on the
            // entry as its last error.
            if (isCancellation(outcome.error)) {
                jobCancelled(entry, operation, retainedKeyfile);
                return;
            }
            // Comes before jobFailed(), whose persist() call then covers the finding too.
            keepDamageFinding(entry, operation, outcome.error);
            const QString description = describe(outcome.error);
            // An engine stopped from outside tells nothing about the
            // container, nor does a failure of the file it was to write (it
            // is shown for this operation alone): the entry keeps what it
            // said before.
            const bool keepsLastError =
                isInterruption(outcome.error) || (output && refusesOutput(outcome.error));
            if (operation != EngineOperation::replace) {
                jobFailed(entry, operation, retainedKeyfile, description, keepsLastError,
                          std::nullopt);
                // Follows jobFailed(), so the failed job's activity has ended by the time the
                // sheet may be asked for again.
                askAgainAfter(outcome.error, again, description);
                return;
            }
            // A failed replacement may have left the container in another
            // state: it is inspected afresh before the failure is shown.
            EngineOperationArguments inspection;
            // No credentials are set for this inspection. The replacement's activity stays
            // registered until the inspection returns, since jobFailed() is what ends it.
            inspection.operation = EngineOperation::inspect;
            inspection.file = entry.url();
            // A copy for the job to use, so that its function does not reach into the model from
            // another thread.
            const EngineClient engine = engine_;
            kit_->run<ContainerInfo>(
                [engine, inspection] { return engine.run(inspection); },
                [this, entry, operation, retainedKeyfile, description, keepsLastError,
                 error = outcome.error, again](Outcome<ContainerInfo> inspected) {
                    // The failure reported is the replacement's own. If the inspection fails too,
                    // `inspected.value` is empty and the entry keeps its earlier information.
                    jobFailed(entry, operation, retainedKeyfile, description, keepsLastError,
                              inspected.value);
                    askAgainAfter(error, again, description);
                });
        });
}

void AppModel::jobSucceeded(const LibraryEntry &entry, EngineOperation operation,
                            const std::optional<std::string> &output, const ContainerInfo &info) {
    // An operation that writes a copy says nothing new about its source, so the source's entry is
    // left alone. For the rest, find() may return null, as the entry can have left the library
    // while the job ran.
    if (!createsCopy(operation)) {
        if (LibraryEntry *current = find(entry.id)) {
            current->info = info;
            if (info.volumeID && current->network) {
                current->network->volumeID = info.volumeID;
            }
            if (info.verified()) {
                current->lastChecked = Date::now();
            }
            current->lastError.reset();
            // A lighter check cannot tell that damage found by reading every
            // block is gone: only a full verification that passed, or a
            // replacement that re-encoded and verified every block, can.
            if (operation == EngineOperation::verifyFull || operation == EngineOperation::replace) {
                current->fullVerificationFailure.reset();
            }
            emit entriesChanged();
        }
    }
    // A successful inspection updates the entry quietly; the other operations also enter the
    // history and open its view.
    if (operation != EngineOperation::inspect) {
        QString detail;
        switch (operation) {
            case EngineOperation::repair:
                detail = localizer_->text("Repaired copy checked and saved. Original kept.");
                break;
            case EngineOperation::replace:
                detail = localizer_->text("Replacement verified. Original backup kept.");
                break;
            case EngineOperation::exportImage:
                detail = localizer_->text("Decrypted image saved");
                break;
            case EngineOperation::importVeracrypt:
                detail = localizer_->text("Import from VeraCrypt") + ". " +
                         localizer_->text("All logical data verified.");
                break;
            case EngineOperation::rekey:
                detail = localizer_->text("New password copy verified and saved. Original kept.");
                break;
            // A conversion and a network copy are copies in a new form, not
            // copies under a new password.
            case EngineOperation::convert:
                detail = localizer_->text("Encrypted copy verified and saved. Original kept.");
                break;
            case EngineOperation::prepareNetwork:
                detail =
                    localizer_->text("Network-compatible copy verified and saved. Original kept.");
                break;
            default:
                detail = localizer_->text("Credentials and structure checked");
        }
        // Overrides the text chosen in the switch when the result reports a full verification; an
        // unset value counts as no. Copies are excluded, so they keep the wording that speaks of
        // the new file.
        if (info.fullVerified.value_or(false) && !createsCopy(operation)) {
            detail = localizer_->text("All logical data verified.");
        }
        if (operation == EngineOperation::repair) {
            detail += "\n" + localizer_->text(
                                 "Repair may discard damaged files. Keep the "
                                 "original until you have checked the files in the "
                                 "repaired copy.");
            if (info.filesystemType() == "ntfs") {
                detail += "\n" + localizer_->text(
                                     "NTFS repair is limited. Run Windows chkdsk "
                                     "for a full filesystem check.");
            }
        }
        // The operation itself succeeded and is recorded as such; this extra finding is added to
        // its detail and raised as an alert.
        if (info.metadataError) {
            const QString text = localizer_->text(QString::fromStdString(*info.metadataError));
            detail += "\n" + text;
            setNotice(makeNotice("Some Containers Need Attention", text));
        }
        record(OperationRecord{Uuid::random(), QString::fromStdString(entry.name()), detail, true,
                               Date::now(), output});
        setShowOperations(true);
    }
    // The new file gets an entry of its own, filled from the job's result, so it does not have to
    // be inspected again to show its state.
    if (createsCopy(operation) && output) {
        LibraryEntry copy = LibraryEntry::forFile(*output);
        copy.info = info;
        copy.lastChecked = Date::now();
        // Read before the move below, after which the entry must not be used. The filter is then
        // reset because a narrower one could hide the newly selected copy.
        const Uuid id = copy.id;
        replaceByPath(std::move(copy));
        setSelection(id);
        setFilter(LibraryFilter::all);
    }
    if (info.backupPath) {
        const LibraryEntry backup = LibraryEntry::forFile(*info.backupPath);
        // The comparison is by path, because forFile() has just made a new entry and its id could
        // not be relied on to match a listed one.
        const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const auto &e) { return e.path == *info.backupPath; });
        if (!listed) {
            entries_.push_back(backup);
            emit entriesChanged();
        }
        setNotice(makeNotice("Original Backup Kept", QString::fromStdString(*info.backupPath)));
    }
    endActivity(entry.id);
    persist();
}

void AppModel::jobCancelled(const LibraryEntry &entry, EngineOperation operation,
                            bool retainedKeyfile) {
    // The longer text is for operations that may have been writing a file when they stopped; the
    // others have nothing to warn about.
    const QString text =
        changesEncryption(operation) || createsCopy(operation)
            ? localizer_->text(
                  "Operation cancelled. Original kept. If a new file exists, verify "
                  "it before using it.")
            : localizer_->text("Operation cancelled");
    const QString detail = keyfileFailure(text, retainedKeyfile);
    record(OperationRecord{Uuid::random(), QString::fromStdString(entry.name()), detail, false,
                           Date::now(), std::nullopt});
    // The user asked for the cancellation, so the history is enough, except when a keyfile is left
    // behind and needs an alert.
    if (retainedKeyfile) {
        setNotice(makeNotice("Operation Could Not Finish", detail));
    }
    setShowOperations(true);
    endActivity(entry.id);
    persist();
}

void AppModel::keepDamageFinding(const LibraryEntry &entry, EngineOperation operation,
                                 const std::exception_ptr &error) {
    if (operation != EngineOperation::verifyFull || !foundDamage(error)) {
        return;
    }
    // Kept apart from lastError, which any successful operation that writes no copy resets. This
    // finding lasts until jobSucceeded() sees a full verification or a replacement.
    if (LibraryEntry *current = find(entry.id)) {
        current->fullVerificationFailure = describe(error).toStdString();
    }
}

void AppModel::jobFailed(const LibraryEntry &entry, EngineOperation operation, bool retainedKeyfile,
                         const QString &description, bool keepsLastError,
                         const std::optional<ContainerInfo> &inspected) {
    // Information and last error are updated independently. With a fresh inspection and
    // keepsLastError set, only the information changes; with no inspection and keepsLastError set,
    // the entry is untouched and no signal is sent.
    if (LibraryEntry *current = find(entry.id);
        current != nullptr && (inspected || !keepsLastError)) {
        if (inspected) {
            current->info = inspected;
        }
        if (!keepsLastError) {
            current->lastError = description.toStdString();
        }
        emit entriesChanged();
    }
    const QString detail = keyfileFailure(description, retainedKeyfile);
    record(OperationRecord{Uuid::random(), QString::fromStdString(entry.name()), detail, false,
                           Date::now(), std::nullopt});
    setShowOperations(true);
    // A failed inspection goes to the history without an alert. For copies, the advice about the
    // original is added to the alert alone, so the recorded detail stays short.
    if (operation != EngineOperation::inspect) {
        QString message = detail;
        if (createsCopy(operation)) {
            message += "\n\n" + localizer_->text(
                                    "Original kept. If a new file exists, verify it before using "
                                    "it. Restart from the original after an interruption; do not "
                                    "rename or use a .partial file.");
        }
        setNotice(makeNotice("Operation Could Not Finish", message));
    }
    // Ends the activity after the entry, history and alert are set, so waiters and listeners find
    // the final state.
    endActivity(entry.id);
    persist();
}

}  // namespace quorlin::app
