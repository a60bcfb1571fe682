// Containers on SMB shares: their place in the library, the engine's network
// checks and the recovery of a local copy, and their mounts. The SMB account
// is asked for each time and never kept.
#include <exception>
#include <utility>

#include "kit_queue.h"
#include "quorlin_app/app_model.h"

namespace quorlin::app {

// Adds a share at most once, judged by its display path: a known one is opened, a new one is
// appended, selected and saved. Whatever validate() throws passes to the caller before the list is
// touched.
void AppModel::addNetwork(const NetworkSource &source) {
    source.validate();
    if (!libraryWritable_) {
        return;
    }
    const std::string location = source.displayPath();
    for (const LibraryEntry &entry : entries_) {
        if (entry.network && entry.network->displayPath() == location) {
            // The copy matters because `entry` refers into entries_, and the call must not depend
            // on that element staying in place.
            openRecent(LibraryEntry(entry));
            return;
        }
    }
    LibraryEntry entry = LibraryEntry::forNetwork(source);
    // Read before the move below, which leaves `entry` unfit for use.
    const Uuid id = entry.id;
    entries_.push_back(std::move(entry));
    emit entriesChanged();
    setSelection(id);
    // A filter or search left active could hide the entry just selected.
    setFilter(LibraryFilter::all);
    setSearch(QString());
    persist();
}

// Prepares the engine job from the credentials, then hands it to runPrepared. `password` and
// `systemKey` are views, so the caller's buffers must stay alive during this call.
void AppModel::performNetwork(const LibraryEntry &entry, NetworkOperation operation,
                              std::optional<std::string> output, const NetworkLogin &login,
                              std::string_view password, std::string_view systemKey) {
    if (!entry.network || !isAvailable(entry, false)) {
        return;
    }
    NetworkOperationArguments arguments;
    arguments.operation = operation;
    arguments.source = *entry.network;
    if (output) {
        arguments.output = *output;
    }
    arguments.user = login.user;
    arguments.domain = login.domain;
    arguments.networkPassword = login.password.view();
    arguments.password = password;
    arguments.systemKey = systemKey;
    arguments.phase = phaseReporter(entry.id);
    arguments.progress = progressReporter(entry.id);
    // Optional, so that the job can be built inside the try block yet outlive it; a failed
    // preparation ends in a notice and starts nothing.
    std::optional<PreparedEngineOperation> prepared;
    try {
        prepared.emplace(engine_.prepareNetwork(arguments));
    } catch (const std::exception &error) {
        setNotice(makeNotice("Operation Could Not Finish", QString::fromUtf8(error.what())));
        return;
    }
    // The job is titled and recorded as the engine operation it matches; a
    // recovery writes a repaired local copy.
    EngineOperation recorded = EngineOperation::verify;
    // For example, recover sets both values to repair, so the job's record and a renewed
    // credentials request agree.
    UnlockAction action = UnlockAction::verify;
    switch (operation) {
        case NetworkOperation::verify:
            recorded = EngineOperation::verify;
            action = UnlockAction::verify;
            break;
        case NetworkOperation::verifyFull:
            recorded = EngineOperation::verifyFull;
            action = UnlockAction::verifyFull;
            break;
        case NetworkOperation::recover:
            recorded = EngineOperation::repair;
            action = UnlockAction::repair;
            break;
    }
    // The credentials sheet asks again when the container refuses them.
    UnlockRequest again{Uuid::random(), entry, action, output, std::nullopt, UnlockChoices{}};
    // `output` may be moved only now, since `again` has already taken its own copy for a second
    // attempt.
    runPrepared(std::move(*prepared), entry, recorded, std::move(output), false,
                std::make_shared<ActivityTask>(), std::move(again));
}

void AppModel::mountNetwork(const LibraryEntry &entry, const NetworkLogin &login,
                            std::string_view password, std::string_view systemKey,
                            std::optional<std::int64_t> partition, bool readOnly) {
    // Without a mount service, mounts_ is null and the request is dropped silently.
    if (!entry.network || !isAvailable(entry, false) || !mounts_) {
        return;
    }
    // A network container is never mounted after sign-in: its SMB account is
    // not kept.
    MountPreferences preferences;
    // Access mode comes from this request, not from the saved preferences: an entry saved with
    // idleSeconds 600 and mountOnLogin true passes on 600, but false for the login mount.
    preferences.readOnly = readOnly;
    if (entry.preferences) {
        preferences.idleSeconds = entry.preferences->idleSeconds;
        preferences.volumeLabel = entry.preferences->volumeLabel;
    }
    preferences.mountOnLogin = false;
    std::optional<PreparedMountOperation> prepared;
    try {
        prepared.emplace(mounts_->prepareMount(*entry.network, login.user, login.domain,
                                               login.password.view(), password, systemKey,
                                               partition, preferences));
    } catch (const std::exception &error) {
        setNotice(makeNotice("Operation Could Not Finish", QString::fromUtf8(error.what())));
        return;
    }
    // Only the partition and access mode go into the repeat request; no login or password is put
    // there.
    UnlockChoices choices;
    choices.partition = partition;
    choices.readOnly = readOnly;
    // The lambda owns the prepared mount, so it holds no reference to this function's locals and
    // can run after they are gone.
    updateMount(
        entry, true, true, false,
        [job = std::move(*prepared)](Cancellation *cancellation) { return job.run(cancellation); },
        UnlockRequest{Uuid::random(), entry, UnlockAction::mount, std::nullopt, std::nullopt,
                      choices});
}

}  // namespace quorlin::app
