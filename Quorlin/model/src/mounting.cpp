// Mounting and unmounting through the per-user mount service, the mount
// preferences of library entries, the saved credentials and the mounts after
// sign-in, and the operations on the service as a whole: its restart and
// Unmount All and Quit.
#include <sys/stat.h>

#include <QtCore/QUrl>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "kit_queue.h"
#include "quorlin/engine_failure.h"
#include "quorlin/mount_messages.h"
#include "quorlin_app/app_model.h"

namespace quorlin::app {
namespace {

const MountSession *sessionFor(const std::vector<MountSession> &sessions, const std::string &path) {
    for (const MountSession &session : sessions) {
        if (session.path == path) {
            return &session;
        }
    }
    return nullptr;
}

// Whether a failure of the service says that the container's last writable
// session did not close: an unmount that could not confirm the session's
// writes, or a writable mount refused for the unfinished session it found.
bool leftUnfinishedWrite(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const EngineFailure &failure) {
        return failure.code() == "writeFailed" ||
               (failure.code() == "recovery" &&
                failure.message().find(MountText::unfinishedWriteSession) != std::string::npos);
    } catch (...) {
        return false;
    }
}

}  // namespace

void AppModel::setMountSessions(std::vector<MountSession> sessions) {
    ++sessionsSet_;
    const std::vector<MountSession> previous = std::exchange(mountSessions_, std::move(sessions));
    emit mountSessionsChanged();
    rereadStorage(previous);
    noteFailedWrites();
}

void AppModel::noteFailedWrites() {
    bool changed = false;
    for (const MountSession &session : mountSessions_) {
        if (session.phase != MountPhase::writeFailed) {
            continue;
        }
        for (LibraryEntry &entry : entries_) {
            if (entry.path == session.path) {
                changed = keepUnfinishedWrite(entry, session.info) || changed;
            }
        }
    }
    if (changed) {
        emit entriesChanged();
        persist();
    }
}

bool AppModel::keepUnfinishedWrite(LibraryEntry &entry,
                                   const std::optional<ContainerInfo> &sessionInfo) {
    // The service's teardown is the last to see such a session: the
    // engine's facts of the container say the same only at its next check.
    // Facts that already ask for more recovery are kept as they are.
    const std::optional<ContainerInfo> &known = entry.info ? entry.info : sessionInfo;
    if (entry.network || !known || known->recoveryRequired()) {
        return false;
    }
    Json facts = known->toJson();
    facts["recoveryRequired"] = true;
    facts["writeRecoveryRequired"] = true;
    entry.info = ContainerInfo::fromJson(facts);
    return true;
}

void AppModel::rereadStorage(const std::vector<MountSession> &previous) {
    bool changed = false;
    for (const MountSession &ended : previous) {
        if (ended.network || sessionFor(mountSessions_, ended.path) != nullptr) {
            continue;
        }
        struct stat status {};
        if (::stat(ended.path.c_str(), &status) != 0 || status.st_blocks < 0) {
            continue;
        }
        const auto allocated = static_cast<std::uint64_t>(status.st_blocks) * 512;
        for (LibraryEntry &entry : entries_) {
            if (entry.path == ended.path && !entry.network && entry.info &&
                entry.info->allocatedSize != allocated) {
                entry.info->allocatedSize = allocated;
                changed = true;
            }
        }
    }
    if (changed) {
        emit entriesChanged();
        persist();
    }
}

void AppModel::setRestartingService(bool value) {
    restartingService_ = value;
    emit restartingServiceChanged();
}

void AppModel::setUnmountingAll(bool value) {
    unmountingAll_ = value;
    emit unmountingAllChanged();
}

void AppModel::setKeyringUnreachable(bool value) {
    if (keyringUnreachable_ != value) {
        keyringUnreachable_ = value;
        emit keyringUnreachableChanged();
    }
}

void AppModel::noteKeyringText(const QString &text) {
    if (text.contains(QString::fromUtf8(MountText::keyringUnreachable))) {
        setKeyringUnreachable(true);
    }
}

void AppModel::mount(const LibraryEntry &entry, std::string_view password,
                     std::string_view systemKey, std::uint32_t algorithm,
                     std::optional<std::int64_t> partition, bool readOnly, bool remember,
                     std::optional<std::span<const std::uint8_t>> keyfile) {
    // A container whose write session did not finish mounts read-only only.
    const bool refused = entry.info && entry.info->recoveryRequired() &&
                         !(readOnly && readOnlyUntilRepaired(entry.info));
    if (entry.network || !isAvailable(entry, false) || refused || !mounts_ ||
        refusedPathNotUtf8(entry)) {
        return;
    }
    // The credentials sheet asks again, with what was chosen there, when
    // the container refuses the credentials.
    UnlockChoices choices;
    choices.algorithm = algorithm;
    choices.partition = partition;
    choices.readOnly = readOnly;
    choices.remember = remember;
    UnlockRequest again{Uuid::random(), entry,        UnlockAction::mount,
                        std::nullopt,   std::nullopt, choices};
    // An encrypted container has a password: without one the engine can say
    // only that the credentials could not be checked, and the container is
    // not at fault. The credentials sheet asks for it again.
    if (password.empty() && systemKey.empty() && !keyfile && entry.info &&
        !entry.info->plaintext()) {
        again.message =
            localizer_->text("This container is encrypted. Enter its password to mount it.");
        askAgain(std::move(again));
        return;
    }
    // The stored preferences of the entry as the library holds it now, not
    // of the caller's copy.
    MountPreferences stored;
    stored.readOnly = true;
    stored.mountOnLogin = false;
    if (const LibraryEntry *current = find(entry.id); current && current->preferences) {
        stored = *current->preferences;
    }
    MountPreferences preferences;
    preferences.readOnly = readOnly;
    preferences.idleSeconds = stored.idleSeconds;
    preferences.volumeLabel = stored.volumeLabel;
    // Only a read-only mount without a keyfile can be repeated after
    // sign-in: the service never keeps keyfile credentials.
    preferences.mountOnLogin = stored.mountOnLogin && readOnly && !keyfile;
    const bool remembering = remember && !keyfile;
    std::optional<PreparedMountOperation> prepared;
    try {
        prepared.emplace(mounts_->prepareMount(entry.url(), password, systemKey, algorithm,
                                               partition, preferences, entry.id, remembering,
                                               keyfile));
    } catch (const std::exception &error) {
        setNotice(makeNotice("Operation Could Not Finish", QString::fromUtf8(error.what())));
        return;
    }
    updateMount(
        entry, true, false, remembering,
        [job = std::move(*prepared)](Cancellation *cancellation) { return job.run(cancellation); },
        std::move(again));
}

void AppModel::unmount(const LibraryEntry &entry, const std::optional<Uuid> &chosen) {
    // A service being replaced takes no requests: one could start another.
    if (unmountingAll_ || restartingService_ || hasActivity(entry.id) || !mounts_) {
        return;
    }
    const MountSession *session = sessionFor(mountSessions_, entry.path);
    if (chosen) {
        // The session the user chose, and no other: it may have ended since.
        const auto found = std::find_if(
            mountSessions_.begin(), mountSessions_.end(),
            [&](const MountSession &s) { return s.id == *chosen && s.path == entry.path; });
        session = found != mountSessions_.end() ? &*found : nullptr;
    }
    if (!session) {
        return;
    }
    const std::shared_ptr<const MountClient> mounts = mounts_;
    updateMount(entry, false, false, false,
                [mounts, id = session->id](Cancellation *) { return mounts->unmount(id); });
}

void AppModel::updateMount(const LibraryEntry &entry, bool mounting, bool cancellable,
                           bool remembering,
                           std::function<std::vector<MountSession>(Cancellation *)> operation,
                           std::optional<UnlockRequest> again) {
    Activity activity;
    activity.id = entry.id;
    activity.title = localizer_->text(mounting ? "Mounting" : "Unmounting");
    activity.cancellable = cancellable;
    activity.survivesQuit = !cancellable;
    const std::shared_ptr<ActivityTask> task = beginActivity(activity);
    serviceCalls_->run<std::vector<MountSession>>(
        [operation = std::move(operation), task] { return operation(&task->cancellation); },
        [this, entry, mounting, remembering,
         again = std::move(again)](Outcome<std::vector<MountSession>> outcome) {
            mountEnded(entry, mounting, remembering, again, std::move(outcome));
        });
}

void AppModel::mountEnded(const LibraryEntry &entry, bool mounting, bool remembering,
                          const std::optional<UnlockRequest> &again,
                          Outcome<std::vector<MountSession>> outcome) {
    const bool succeeded = outcome.value.has_value();
    if (outcome.value) {
        setMountSessions(std::move(*outcome.value));
        const MountSession *session = sessionFor(mountSessions_, entry.path);
        if (LibraryEntry *current = find(entry.id)) {
            current->lastError.reset();
            if (mounting && session) {
                // A read-only mount finishes no write session: one the entry
                // knows unfinished still is, whether or not the worker's
                // facts of this mount say so.
                const bool unfinished = readOnlyUntilRepaired(current->info);
                current->info = session->info;
                if (unfinished && !session->writable()) {
                    keepUnfinishedWrite(*current, std::nullopt);
                }
                if (session->network) {
                    current->network = session->network;
                }
                current->lastChecked = Date::now();
                current->lastOpened = Date::now();
                if (session->phase == MountPhase::mounted && fileManager_) {
                    fileManager_->openFolder(
                        QUrl::fromLocalFile(QString::fromStdString(session->guestPath)));
                }
            }
            emit entriesChanged();
        }
        const char *detail = !mounting                          ? "Unmounted"
                             : (session && session->writable()) ? "Mounted read-write"
                                                                : "Mounted read-only";
        record(OperationRecord{Uuid::random(), QString::fromStdString(entry.name()),
                               localizer_->text(detail), true, Date::now(), std::nullopt});
    } else {
        const QString description = describe(outcome.error);
        if (LibraryEntry *current = find(entry.id)) {
            current->lastError = description.toStdString();
            if (leftUnfinishedWrite(outcome.error)) {
                keepUnfinishedWrite(*current, std::nullopt);
            }
            emit entriesChanged();
        }
        setNotice(makeNotice("Operation Could Not Finish", description));
        record(OperationRecord{Uuid::random(), QString::fromStdString(entry.name()), description,
                               false, Date::now(), std::nullopt});
        setShowOperations(true);
    }
    const std::shared_ptr<ActivityTask> task = takeActivity(entry.id);
    // Once the container is free again: the sheet may confirm at once.
    if (!succeeded) {
        askAgainAfter(outcome.error, again, describe(outcome.error));
    }
    persist();
    // The task ends once the mirror of the sessions has been renewed. A
    // password the service could not keep does not fail the mount: the
    // service names the keyring it could not reach among its warnings.
    refreshStatus([this, task, asked = succeeded && remembering](bool applied) {
        if (asked && applied && passwordRefusedByKeyring()) {
            setNotice(makeNotice(
                "Password Not Saved",
                localizer_->text("The container is mounted, but its password was not saved.") +
                    u'\n' + QString::fromUtf8(MountText::keyringUnreachable)));
        }
        finishTask(task);
    });
}

bool AppModel::passwordRefusedByKeyring() const {
    // A password the service failed to keep is its warning alone; the
    // warnings of the mounts after sign-in start with the container's name.
    const QString refusal = QString::fromUtf8(MountText::keyringUnreachable);
    return mountServiceError_ && mountServiceError_->split(u'\n').contains(refusal);
}

void AppModel::setMountPreferences(const MountPreferences &preferences, const LibraryEntry &entry) {
    const bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const auto &e) {
        return e.id == entry.id && e.path == entry.path;
    });
    if (!libraryWritable_ || unmountingAll_ || restartingService_ || hasActivity(entry.id) ||
        !listed || !mounts_) {
        return;
    }
    Activity activity;
    activity.id = entry.id;
    activity.title = localizer_->text("Saving Preferences");
    activity.cancellable = false;
    activity.survivesQuit = false;
    beginActivity(activity);

    const auto fail = [this, id = entry.id](const QString &message) {
        setNotice(makeNotice("Preferences Could Not Be Saved", message));
        endActivity(id);
    };
    const auto store = [this, preferences, entry] {
        for (LibraryEntry &current : entries_) {
            if (current.id == entry.id && current.path == entry.path) {
                current.preferences = preferences;
                emit entriesChanged();
                persist();
                break;
            }
        }
        endActivity(entry.id);
    };
    try {
        preferences.validate();
        if (entry.network && preferences.mountOnLogin) {
            throw EngineFailure("networkLogin", MountText::networkLoginManual);
        }
    } catch (const std::exception &error) {
        fail(localizer_->text(QString::fromUtf8(error.what())));
        return;
    }
    // Only a changed idle time concerns a running session; the label and
    // the sign-in flag are used by the next mount.
    const MountSession *session = sessionFor(mountSessions_, entry.path);
    const std::optional<std::int64_t> running =
        session && session->preferences ? session->preferences->idleSeconds : std::nullopt;
    if (!session || running == preferences.idleSeconds) {
        store();
        return;
    }
    const std::shared_ptr<const MountClient> mounts = mounts_;
    serviceCalls_->run<std::vector<MountSession>>(
        [mounts, preferences, id = session->id] { return mounts->setPreferences(preferences, id); },
        [this, fail, store](Outcome<std::vector<MountSession>> outcome) {
            if (!outcome.value) {
                fail(describe(outcome.error));
                return;
            }
            setMountSessions(std::move(*outcome.value));
            store();
        });
}

void AppModel::forgetCredentials(const LibraryEntry &entry) {
    if (!mounts_) {
        return;
    }
    const std::shared_ptr<const MountClient> mounts = mounts_;
    serviceCalls_->run<bool>(
        [mounts, id = entry.id] {
            mounts->forgetCredentials(id);
            return true;
        },
        [this](Outcome<bool> outcome) {
            if (!outcome.value) {
                const QString description = describe(outcome.error);
                noteKeyringText(description);
                setNotice(makeNotice("Saved Password Could Not Be Removed", description));
            } else {
                setKeyringUnreachable(false);
            }
        });
}

void AppModel::mountAtLogin(std::function<void()> done) {
    if (!mounts_) {
        if (done) {
            done();
        }
        return;
    }
    const std::shared_ptr<const MountClient> mounts = mounts_;
    serviceCalls_->run<MountStatus>(
        [mounts] { return mounts->mountAtLogin(); },
        [this, done](Outcome<MountStatus> outcome) {
            if (outcome.value) {
                setMountSessions(outcome.value->sessions);
                if (!outcome.value->warnings.empty()) {
                    QStringList lines;
                    for (const std::string &warning : outcome.value->warnings) {
                        lines.push_back(QString::fromStdString(warning));
                    }
                    noteKeyringText(lines.join(u'\n'));
                    setNotice(makeNotice("Some Containers Need Attention", lines.join(u'\n')));
                }
            } else {
                noteKeyringText(describe(outcome.error));
                setNotice(makeNotice("Login Mounts Need Attention", describe(outcome.error)));
            }
            refreshSessions(done);
        });
}

void AppModel::restartMountService(bool quit) {
    // Unmount All and a restart never run at once.
    if (restartingService_ || unmountingAll_ || !canRestartService_ || !activities_.empty() ||
        !mounts_ || quitting_) {
        return;
    }
    setRestartingService(true);
    // No status request may run while the service is replaced: the poll is
    // stopped, and its request still out is waited for.
    stopSessionPolling([this, quit] {
        const std::shared_ptr<const MountClient> mounts = mounts_;
        serviceCalls_->run<bool>(
            [mounts, quit] {
                if (quit) {
                    mounts->stopService();
                } else {
                    mounts->restartService();
                }
                return true;
            },
            [this, quit](Outcome<bool> outcome) {
                if (!outcome.value) {
                    setNotice(makeNotice(
                        quit ? "Could Not Prepare for Update" : "Mount Service Could Not Restart",
                        describe(outcome.error)));
                }
                // Once stopped for quitting, the service stays stopped: a
                // poll's status request would start it again.
                quitting_ = quit && outcome.value.has_value();
                if (outcome.value) {
                    // The new service was started by this app, with its bus.
                    setKeyringUnreachable(false);
                }
                setRestartingService(false);
                if (quitting_) {
                    emit quitRequested();
                } else {
                    startSessionPolling();
                }
            });
    });
}

void AppModel::unmountAllAndQuit() {
    if (unmountingAll_ || restartingService_ || !activities_.empty() || !mounts_) {
        return;
    }
    setUnmountingAll(true);
    auto errors = std::make_shared<QStringList>();
    const std::shared_ptr<const MountClient> mounts = mounts_;
    serviceCalls_->run<std::vector<MountSession>>(
        [mounts] { return mounts->sessions(); },
        [this, errors](Outcome<std::vector<MountSession>> listed) {
            if (!listed.value) {
                errors->push_back(describe(listed.error));
                unmountAllEnded(errors);
                return;
            }
            unmountNext(std::move(*listed.value), 0, errors);
        });
}

// The unmounts go strictly one after the other; a failure is noted and the
// next session still tried.
void AppModel::unmountNext(std::vector<MountSession> sessions, std::size_t next,
                           std::shared_ptr<QStringList> errors) {
    const std::shared_ptr<const MountClient> mounts = mounts_;
    if (next >= sessions.size()) {
        serviceCalls_->run<std::vector<MountSession>>(
            [mounts] { return mounts->sessions(); },
            [this, errors](Outcome<std::vector<MountSession>> listed) {
                if (!listed.value) {
                    errors->push_back(describe(listed.error));
                } else {
                    setMountSessions(std::move(*listed.value));
                    if (errors->isEmpty() && mountSessions_.empty()) {
                        emit quitRequested();
                        setUnmountingAll(false);
                        return;
                    }
                }
                unmountAllEnded(errors);
            });
        return;
    }
    const MountSession session = sessions[next];
    serviceCalls_->run<std::vector<MountSession>>(
        [mounts, id = session.id] { return mounts->unmount(id); },
        [this, sessions = std::move(sessions), next, errors,
         session](Outcome<std::vector<MountSession>> outcome) mutable {
            if (outcome.value) {
                setMountSessions(std::move(*outcome.value));
            } else {
                errors->push_back(QString::fromStdString(session.name()) + ": " +
                                  describe(outcome.error));
            }
            unmountNext(std::move(sessions), next + 1, errors);
        });
}

void AppModel::unmountAllEnded(std::shared_ptr<QStringList> errors) {
    setNotice(makeNotice("Operation Could Not Finish",
                         errors->isEmpty() ? localizer_->text("Some containers are still mounted.")
                                           : errors->join(u'\n')));
    setUnmountingAll(false);
}

}  // namespace quorlin::app
