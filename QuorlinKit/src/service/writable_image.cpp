// The writable disk-image road of a session: disk.raw served read-write by the
// writable disk-image worker, its guest mounted read-write in the session's
// private directory "apfs", the guard that shows that directory at the user's
// mount point and fails every write once the worker fails, and the teardown
// that stops the guard, unmounts the guest, confirms the detach to the worker
// with SIGUSR1 and completes (or keeps) the container's write session.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "kit_files.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/xattr.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "quorlin/worker_job.h"
#include "runtime/runtime.h"
#include "service_internal.h"
#include "xqm/write_session_marks.h"

namespace quorlin {

namespace {

// Time limits for the external mount and unmount commands: the guest's mount, its detach, and the
// unmount of the volume the guard shows.
constexpr double kGuestMountSeconds = 30;
constexpr double kDetachSeconds = 30;
constexpr double kUnmountSeconds = 10;
// 150 polls at 100 milliseconds give the guard about 15 seconds to show its volume.
constexpr int kGuardMountPolls = 150;
constexpr auto kGuardPollInterval = std::chrono::milliseconds(100);
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
constexpr int kGuardStopChecks = 100;   // 5 seconds
constexpr int kWorkerGraceChecks = 20;  // 1 second
// A writable worker receives no such signal, but cleanUp() adds these checks to the grace ones to
// get its total wait.
constexpr int kWorkerTermChecks = 40;   // 2 seconds

const char *const kApfsStillMounted = "The APFS filesystem is still mounted. Cleanup has stopped.";
const char *const kStillAttached = "The disk is still attached. Its worker remains running.";
const char *const kPrivateMount = "apfs";
// What follows the failure of a session kept for recovery: by its marks
// beside the container, or inside a container that keeps its sessions.
const char *const kKeptForRecovery =
    "\nCheck or recover the container before writing again. Dismissing this error removes the "
    "session record, not the recovery marker beside the container.";
const char *const kKeptInside =
    "\nThe container may keep an unfinished write session: mount it read-only to copy its files "
    "as they were last saved, or repair it into a verified encrypted copy (brimvale repair) before "
    "writing again. Dismissing this error removes only the session record.";

// The guest drivers that write a volume of this road, by the write backend
// the worker reports. No APFS writer runs on this platform, so the road
// carries nothing in the product; test builds let fuse2fs write an ext4 guest
// where the APFS volume would stand, so that the road can be exercised whole.
std::optional<std::pair<std::string, std::vector<std::string>>> writableDriver(
    const std::optional<std::string> &backend, const std::string &image,
    const std::string &directory) {
#ifdef BV_TEST_ONLY_OPTIONS
    // Only a worker that reports the ext4 write backend gets a driver. The options keep set-id
    // programs, device nodes and executables inside the image from taking effect on the host.
    if (isMountBackend(backend, MountBackendKind::ext4)) {
        return std::pair<std::string, std::vector<std::string>>{
            "/usr/bin/fuse2fs", {image, directory, "-o", "rw,nosuid,nodev,noexec"}};
    }
#else
    (void)backend;
    (void)image;
    (void)directory;
#endif
    // Without a driver, start() ends with writeUnsupported before the private directory is made or
    // anything is mounted on it.
    return std::nullopt;
}

// The recorded process still runs under the recorded start time.
bool sameProcess(std::int64_t pid, std::uint64_t start) {
    // A process id can be used again after its process ends, so the start time must match too. A
    // recorded start of 0 means that the identity was not established and matches nothing.
    return pid >= 1 && start != 0 && xqm_process_start(static_cast<std::int32_t>(pid)) == start;
}

bool stoppedProcess(std::int64_t pid) {
    return xqm_process_stopped(static_cast<std::int32_t>(pid)) != 0;
}

// A mount directory of the session that is the user's own with mode 0700.
bool privateToUser(const std::string &path) {
    // On a mount point stat() answers for the root of the mounted volume, so startGuard() checks
    // what the guard really shows.
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && status.st_uid == geteuid() &&
           (status.st_mode & 07777) == 0700;
}

}  // namespace

// -- Mounting ---------------------------------------------------------------

void MountService::WritableImageRoad::start(MountSession &session, const RoadStart &start) {
    // Builds the session from the inside out: worker, served image, guest in the private
    // directory, then the guard over it. The record is saved along the way so that a later
    // cleanUp() finds the processes and mounts reached so far.
    service_.startWorker(session, start);
    service_.save(session);
    const std::function<void()> &servicing = start.servicing;
    const std::string image = attachServedImage(
        session, 0600,
        [this](MountSession &changed, MountPhase phase) { service_.advance(changed, phase); },
        servicing);

    const std::string directory =
        service::join(service_.sessionDirectory(session.id), kPrivateMount);
    // Without the worker's report there is no backend either, and the road stops below just as it
    // does for one that has no driver.
    const auto driver = writableDriver(
        session.info ? session.info->experimentalWriteBackend : std::nullopt, image, directory);
    if (!driver) {
        throw EngineFailure("writeUnsupported", MountText::writeUnsupported);
    }
    // The folder must be the user's own with mode 0700 before the guest is mounted on it.
    privateDirectory(directory);
    service_.advance(session, MountPhase::mounting);
    MountCommand::recorded(
        driver->first, driver->second, session, kGuestMountSeconds,
        [this](const MountSession &changed) { service_.save(changed); }, servicing);

    // The driver's success is not taken as proof; the mount table is read to see what stands at
    // the directory. The entry points into this snapshot, so the snapshot has to outlive its use.
    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    const MountedFilesystem *guest = mountAt(mounts, directory);
    // The guest must come from this session's image, writable.
    if (guest == nullptr || guest->readonly || guest->source != image) {
        throw EngineFailure("identity", MountText::guestAccessMismatch);
    }
    // The guard proves the backing volume by this source.
    session.nativeDevice = guest->source;
    // Saved before the guard starts: startGuard() needs the source as an argument, and cleanUp()
    // compares it with the mounted guest before detaching.
    service_.save(session);
    servicing();
    startGuard(session);
    servicing();
    session.message.reset();
    service_.advance(session, MountPhase::mounted);
    // Idle counting starts only here, once the volume can be used, so the time spent mounting is
    // not charged to it.
    service_.idle_[session.id] = IdleDeadline{service_.now(), 0};
}

// -- The guard --------------------------------------------------------------

void MountService::WritableImageRoad::startGuard(MountSession &session) {
    const std::string directory = service_.sessionDirectory(session.id);
    const MountBackend *row = mountBackend(session.filesystemBackend);
    // Both optional values are dereferenced below, so a missing source or a backend row without a
    // guard has to stop here.
    if (!session.nativeDevice || row == nullptr || row->guard == nullptr) {
        throw EngineFailure("worker", MountText::apfsNotStarted);
    }
    const std::string program = service::join(service_.programsFolder(), row->guard);
    // The guard takes these by position, so the order matters. The worker is given by process id
    // together with start time, the same pair that sameProcess() compares.
    const std::vector<std::string> arguments = {
        service::join(directory, kPrivateMount),   session.guestPath,
        service::join(directory, "activity.sock"), std::to_string(session.workerPID),
        std::to_string(session.workerStart),       *session.nativeDevice,
        service::join(directory, "guard.sock"),    session.mountName(),
    };

    int pipe[2];
    if (const int rc = bv_pipe(pipe); rc != 0) {
        throw std::system_error(bv_error_to_errno(-rc), std::generic_category(),
                                "Could not make the guard's input");
    }
    // Both ends are owned at once, so a failure further down closes them. A guard already spawned
    // then sees the end of its input without the go byte and does not run.
    detail::UniqueFd inputRead(pipe[0]);
    detail::UniqueFd inputWrite(pipe[1]);
    // O_EXCL demands a new file, so a result left by an earlier guard cannot later be read by
    // completedEvent() as this one's.
    detail::UniqueFd output(open(service::join(directory, "guard.json").c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output) {
        throw EngineFailure("registry", MountText::statusFileUncreated);
    }
    // Saved before the spawn, so a record read back after an interruption shows that a guard may
    // have been started.
    service_.advance(session, MountPhase::guardStarting);

    const bv_child child = spawnServiceChild(program, arguments, inputRead.get(), output.get(), -1);
    // Keeps the child's handle so that running() can tell when it exits; after a service restart
    // there is no entry, and the recorded identity is used instead.
    service_.guards_[session.id] = std::make_shared<WorkerChild>(child);
    // If this process kept its own copy of the read end, a write to a guard that had already
    // exited would still succeed.
    inputRead.reset();
    output.reset();
    // The identity goes into the record before the go byte is sent, so a guard does not begin its
    // work while the record cannot name it.
    session.guardPID = child.pid;
    session.guardStart = xqm_process_start(child.pid);
    if (*session.guardStart == 0) {
        throw EngineFailure("worker", "Cannot establish the APFS worker identity.");
    }
    service_.save(session);

    // The guard runs only on exactly this byte followed by the end of input.
    const std::uint8_t go = '1';
    if (const int rc = bv_fd_write_all(inputWrite.get(), &go, 1); rc != 0) {
        throw std::system_error(bv_error_to_errno(-rc), std::generic_category(),
                                MountText::guardNotStarted);
    }
    // Closed by hand instead of by the destructor, because the guard waits for this end of input
    // and a failed close must be reported.
    if (const int rc = bv_fd_close(inputWrite.release()); rc != 0) {
        throw std::system_error(bv_error_to_errno(-rc), std::generic_category(),
                                MountText::guardNotStarted);
    }

    std::optional<MountedFilesystem> volume;
    // Ends early when the volume appears or the guard exits, so a guard that fails at once does
    // not cost the full wait.
    for (int poll = 0; poll < kGuardMountPolls && service_.guards_[session.id]->running(); ++poll) {
        const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
        if (const MountedFilesystem *entry = mountAt(mounts, session.guestPath)) {
            // Copied, since the snapshot that the entry points into is gone after this turn.
            volume = *entry;
            break;
        }
        std::this_thread::sleep_for(kGuardPollInterval);
    }
    // Asked again after the loop: the guard may have exited or been stopped after its volume
    // appeared, and a read-only volume is no success for a writable session.
    if (!guardAlive(session) || !volume || volume->readonly) {
        throw EngineFailure("worker", MountText::apfsNotStarted);
    }
    // Recorded so that stopGuard() can tell this volume from another one mounted at the same path.
    session.guestDevice = volume->source;
    service_.save(session);
    if (!privateToUser(session.guestPath)) {
        throw EngineFailure("isolation", "The APFS volume is not private to your account.");
    }
}

SessionHealth MountService::WritableImageRoad::health(const MountSession &session,
                                                      const MountedFilesystem *volume) const {
    const auto found = service_.guards_.find(session.id);
    // A child known to have exited, or no recorded guard, means ended without asking the system.
    // Otherwise the recorded id and start time decide, which also works for a guard started before
    // a service restart.
    const service::RecordedProcess guard =
        (found != service_.guards_.end() && !found->second->running()) || !session.guardPID
            ? service::RecordedProcess::ended
            : service::recordedProcess(*session.guardPID, session.guardStart.value_or(0));
    // The worst finding wins. A healthy worker with a stopped guard gives paused, but a failed
    // worker gives failed even when the guard is merely stopped.
    const SessionHealth health = serving(session, volume);
    if (health == SessionHealth::failed || guard == service::RecordedProcess::ended) {
        return SessionHealth::failed;
    }
    if (guard == service::RecordedProcess::unknown) {
        return SessionHealth::unknown;
    }
    return guard == service::RecordedProcess::stopped ? SessionHealth::paused : health;
}

bool MountService::WritableImageRoad::guardAlive(const MountSession &session) const {
    // The child's handle is asked first, since it can rule the guard out without relying on the
    // recorded identity.
    const auto found = service_.guards_.find(session.id);
    if (found != service_.guards_.end() && !found->second->running()) {
        return false;
    }
    if (!session.guardPID || !session.guardStart) {
        return false;
    }
    // A stopped guard counts as not alive, because it cannot answer requests for its volume or
    // take part in the unmount.
    return sameProcess(*session.guardPID, *session.guardStart) &&
           !stoppedProcess(*session.guardPID);
}

// Returns true when the guard reported a clean end or none was recorded, and false when it ended
// without that report. A volume still mounted or a guard still running is an exception, so
// cleanUp() goes no further.
bool MountService::WritableImageRoad::stopGuard(MountSession &session, bool waiting) {
    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    if (const MountedFilesystem *volume = mountAt(mounts, session.guestPath)) {
        // Unmounting needs a guard that can answer, and the volume must have the recorded source.
        // Without a recorded source only the first condition applies.
        if (!guardAlive(session) ||
            (session.guestDevice && *session.guestDevice != volume->source)) {
            throw EngineFailure("backendRecovery",
                                "The APFS worker is stopped or its mount identity changed. Its "
                                "disks were left alone. If the worker exited, restart the computer "
                                "before recovering the container.");
        }
        unmountFuseVolume(
            session.guestPath, {"-u"}, session, kUnmountSeconds,
            [this](const MountSession &changed) { service_.save(changed); }, "unmount",
            MountText::volumeInUse);
    }
    // A new snapshot, as the first one predates the unmount and another volume may lie beneath the
    // one removed.
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        throw EngineFailure("unmount", kApfsStillMounted);
    }
    // Without waiting there is one check and then the exception; with it, 100 checks spaced 50
    // milliseconds apart.
    const int checks = waiting ? kGuardStopChecks : 1;
    for (int check = 0;; ++check) {
        // No guard was ever recorded, so there is nothing to wait for and nothing that could have
        // written through it.
        if (!session.guardPID) {
            return true;
        }
        const auto found = service_.guards_.find(session.id);
        // A different start time under the recorded id means that the guard is gone and its number
        // belongs to another process.
        const bool ended = (found != service_.guards_.end() && !found->second->running()) ||
                           !session.guardStart ||
                           xqm_process_start(*session.guardPID) != *session.guardStart;
        if (ended) {
            // An exit alone is not a clean end: the guard's own report has to say so, and
            // cleanUp() withholds the worker's signal if it does not.
            return completedEvent(service_.sessionDirectory(session.id), "guard.json");
        }
        if (check + 1 >= checks) {
            throw EngineFailure("worker",
                                "The APFS worker is still finishing. Its session was kept; retry "
                                "cleanup after it exits.");
        }
        std::this_thread::sleep_for(kCheckInterval);
    }
}

// -- Completing the write session --------------------------------------------

void MountService::WritableImageRoad::completeWrite(MountSession &session, bool dismissing) {
    const std::string directory = service_.sessionDirectory(session.id);
    // When the record lacks the worker's report, it is read from worker.json; if that fails as
    // well, info stays empty and there is nothing here to complete.
    std::optional<ContainerInfo> info = session.info;
    if (!info) {
        try {
            const Bytes line = workerEvent(directory, false, "worker.json");
            info = ContainerInfo::fromJson(json::parse(
                std::string_view(reinterpret_cast<const char *>(line.data()), line.size())));
        } catch (...) {
        }
    }
    // A session that entered cleanup as writeFailed has already told the user. Returning here
    // leaves its marks alone and lets the record be removed; otherwise the same failure would come
    // back on each attempt.
    if (dismissing || !info) {
        return;
    }
    const bool embedded = info->embeddedWriteSession.value_or(false);
    // Device and inode are needed together to recognize the marker. With neither this pair nor an
    // embedded session, no write session is recorded.
    const bool marked = info->writeMarkerDevice && info->writeMarkerInode;
    if (!embedded && !marked) {
        return;
    }
    // Any failure keeps the marks for the recovery tools and says so.
    const auto keep = [&](const std::string &message) {
        session.message = message + (embedded ? kKeptInside : kKeptForRecovery);
        // Saving this phase is what makes the next cleanUp() a dismissal. The failure is returned,
        // not thrown, so that each use reads as a throw.
        service_.advance(session, MountPhase::writeFailed);
        return EngineFailure("writeFailed", *session.message);
    };
    // The worker must always confirm; the guard only if one was started, since a mount that broke
    // off earlier has no guard.json.
    if (!completedEvent(directory, "worker.json") ||
        (session.guardPID && !completedEvent(directory, "guard.json"))) {
        throw keep("Successful APFS write completion was not confirmed.");
    }
    if (embedded) {
        return;  // the worker finished it inside the container after SIGUSR1
    }

    const std::string markerPath = session.path + kWriteSessionSuffix;
    struct stat container {};
    struct stat marker {};
    // Ties both names to the files recorded earlier. A container replaced by a copy has another
    // inode, so the comparison fails and the marker stays. The marker must also be the user's
    // regular file, with a single link and mode 0600.
    const bool same = lstat(session.path.c_str(), &container) == 0 &&
                      static_cast<std::uint64_t>(container.st_dev) == session.sourceDevice &&
                      static_cast<std::uint64_t>(container.st_ino) == session.sourceInode &&
                      lstat(markerPath.c_str(), &marker) == 0 &&
                      static_cast<std::uint64_t>(marker.st_dev) == *info->writeMarkerDevice &&
                      static_cast<std::uint64_t>(marker.st_ino) == *info->writeMarkerInode &&
                      marker.st_uid == geteuid() && S_ISREG(marker.st_mode) &&
                      marker.st_nlink == 1 && (marker.st_mode & 07777) == 0600;
    if (!same) {
        throw keep("The container or its write recovery marker changed. The marker was retained.");
    }
    const std::string parentPath = service::parentDirectory(session.path);
    const std::string markerName =
        session.path.substr(session.path.rfind('/') + 1) + kWriteSessionSuffix;
    // Holding the directory open makes the check of the marker's name, its removal and the final
    // sync act on one directory, even if the path is renamed meanwhile.
    detail::UniqueFd parent(
        open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) {
        throw keep("Cannot open the container's parent directory.");
    }
    detail::UniqueFd file(open(session.path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    // The exclusive lock proves that no worker or engine has the container
    // open; closing the descriptor releases it. The marker is removed by
    // name only while that name is still the recorded file.
    const bool finished =
        file && fstat(file.get(), &opened) == 0 && opened.st_dev == container.st_dev &&
        opened.st_ino == container.st_ino && flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        bv_xattr_remove(file.get(), kWriteSessionAttribute) == 0 &&
        xqm_platform_sync(file.get()) == 0 &&
        fstatat(parent.get(), markerName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == marker.st_dev && named.st_ino == marker.st_ino &&
        unlinkat(parent.get(), markerName.c_str(), 0) == 0 && xqm_platform_sync(parent.get()) == 0;
    if (!finished) {
        throw keep("Cannot finish the write recovery record.");
    }
}

// True only for a report such as {"event":"unmounted","error":0}. Another event, a missing or
// non-zero error, an unreadable file or broken JSON all count as not completed.
bool MountService::completedEvent(const std::string &directory, const std::string &name) {
    try {
        const Bytes line = workerEvent(directory, true, name);
        const Json event =
            json::parse(std::string_view(reinterpret_cast<const char *>(line.data()), line.size()));
        return event.is_object() && event.contains("event") && event["event"] == "unmounted" &&
               event.contains("error") && event["error"].is_number_integer() &&
               event["error"].get<std::int64_t>() == 0;
    } catch (...) {
        return false;
    }
}

// -- Teardown ---------------------------------------------------------------

void MountService::WritableImageRoad::cleanUp(MountSession session, bool waiting) {
    // Remembered now because the phase is overwritten with detached further down, while
    // completeWrite() must know whether this is a dismissal. The session is a copy, so changes
    // reach the registry only through a save.
    const MountPhase phaseOnEntry = session.phase;
    const auto save_ = [this](const MountSession &changed) { service_.save(changed); };
    // A mount or unmount command still at work could change the mounts under the steps below, so
    // it must be finished before it is dropped from the record.
    if (session.storageCommand) {
        session.storageCommand->requireFinished();
        session.storageCommand.reset();
        service_.save(session);
    }
    const std::string privateMount =
        service::join(service_.sessionDirectory(session.id), kPrivateMount);
    const auto workerRuns = [&] {
        return !service_.workerEnded(session.id) &&
               sameProcess(session.workerPID, session.workerStart);
    };
    const auto paused = [] { return EngineFailure("workerPaused", MountText::workerPaused); };
    // A stopped worker cannot answer for the image beneath the guest, so this is settled before
    // anything is unmounted.
    if (workerRuns() && stoppedProcess(session.workerPID)) {
        throw paused();
    }
    // Teardown runs from the outside in: the guard's volume, then the guest in the private
    // directory, then the worker's FUSE volume, each resting on the next.
    const bool guardStopped = stopGuard(session, waiting);

    // Taken after the guard's volume is gone; the decisions about the FUSE volume and the private
    // guest both rest on this one view.
    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    const bool fuseMounted = mountAt(mounts, session.fusePath) != nullptr;
    bool workerAlive = false;
    if (workerRuns()) {
        // Asked again, as stopGuard() may have waited for seconds and the worker may have been
        // stopped in that time.
        if (stoppedProcess(session.workerPID)) {
            throw paused();
        }
        // The worker may still be about to mount its volume, so removing its directories now would
        // pull them from under it.
        if (!fuseMounted && session.phase == MountPhase::starting) {
            throw EngineFailure("starting",
                                "The mount worker is still starting. Retry cleanup after it "
                                "finishes; it has been left running.");
        }
        workerAlive = true;
    } else if (fuseMounted) {
        throw EngineFailure("backendRecovery",
                            "The mount worker exited while FUSE still has its volume. Restart the "
                            "computer to release the volume; other mounted disks have been left "
                            "alone.");
    }

    // The detach: the guest driver lets go of disk.raw.
    if (const MountedFilesystem *guest = mountAt(mounts, privateMount)) {
        // The detach writes the guest's last data through the FUSE volume to the worker, so both
        // have to be there.
        if (!fuseMounted || !workerAlive) {
            throw EngineFailure("identity", MountText::attachmentUnconfirmed);
        }
        if (session.nativeDevice && *session.nativeDevice != guest->source) {
            throw EngineFailure("identity", "Disk identities changed. No device was detached.");
        }
        try {
            unmountFuseVolume(privateMount, {"-u"}, session, kDetachSeconds, save_, "detach",
                              kStillAttached);
        } catch (const std::exception &failure) {
            // The reason is kept in the record as well. A failure to save it is swallowed so that
            // the caller receives the detach error itself.
            session.message = ControlProtocol::replyError(failure).message();
            try {
                service_.save(session);
            } catch (...) {
            }
            throw;
        }
        // Looks again after a successful unmount, because the image must not be taken from a guest
        // that is still mounted.
        if (mountAt(MountedFilesystem::snapshot(), privateMount) != nullptr) {
            throw EngineFailure("detach", kStillAttached);
        }
    }
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        throw EngineFailure(
            "identity", "The session's guest filesystem is still mounted. Cleanup has stopped.");
    }
    // Reached only when neither the private guest nor the user's volume is mounted, so the
    // recorded phase can be relied on after an interruption.
    service_.advance(session, MountPhase::detached);

    // The signal must come before the unmount, while the worker still serves. If the guard ended
    // without its report, no signal is sent but the volume is still unmounted; completeWrite()
    // then finds guard.json incomplete and keeps the session as writeFailed.
    if (fuseMounted) {
        // Only a cleanly stopped guard proves that nothing wrote after the
        // detach; only then may a session kept inside the container close.
        if (guardStopped && session.info && session.info->embeddedWriteSession.value_or(false) &&
            kill(static_cast<pid_t>(session.workerPID), SIGUSR1) != 0) {
            throw EngineFailure("worker",
                                "The mount worker could not confirm final APFS teardown. The "
                                "container remains marked for recovery.");
        }
        unmountServedImage(session, waiting, save_);
    }
    // Both mount points must be free before the wait for the worker and the removal of the
    // folders.
    const std::vector<MountedFilesystem> after = MountedFilesystem::snapshot();
    if (mountAt(after, session.fusePath) != nullptr ||
        mountAt(after, session.guestPath) != nullptr) {
        throw EngineFailure("unmount", MountText::stillMounted);
    }
    // A writable worker closes the container on its own; it is never
    // signalled to end. It gets the time a read-only worker gets in all, the
    // grace and the wait after the signal it does not receive.
    const auto stillRuns = [&] {
        return !service_.workerEnded(session.id) && session.workerPID >= 1 &&
               session.workerStart != 0 &&
               xqm_process_start(session.workerPID) == session.workerStart;
    };
    // With waiting, 20 + 40 = 60 checks, so at most 59 pauses of 50 milliseconds, just under 3
    // seconds. Without it the loop is skipped and a running worker is reported at once.
    const int checks = waiting ? kWorkerGraceChecks + kWorkerTermChecks : 1;
    for (int check = 1; stillRuns() && check < checks; ++check) {
        std::this_thread::sleep_for(kCheckInterval);
    }
    if (stillRuns()) {
        throw EngineFailure("worker",
                            "The worker has not stopped. The session record was retained.");
    }

    // Runs only after the worker has ended, since it takes an exclusive lock on the container, and
    // before anything is deleted, so that a failure still has its record.
    completeWrite(session, phaseOnEntry == MountPhase::writeFailed);

    // The guard and the worker removed the mount points they made; one that
    // was killed left its own behind.
    if (rmdir(session.guestPath.c_str()) != 0 && errno != ENOENT) {
        // rmdir() removes only an empty directory, so files that someone placed at the mount point
        // are kept and reported. A directory that is already gone is fine, which lets a repeated
        // cleanup pass.
        throw EngineFailure("cleanup",
                            std::string(MountText::guestDirectoryKept) + std::strerror(errno));
    }
    // This folder lies inside the session directory, where removeSessionFiles() would refuse it as
    // an unrecognized name.
    if (rmdir(privateMount.c_str()) != 0 && errno != ENOENT) {
        throw EngineFailure("cleanup", "The private APFS directory is not empty.");
    }
    if (rmdir(session.fusePath.c_str()) != 0 && errno != ENOENT) {
        throw EngineFailure("cleanup",
                            std::string(MountText::guestDirectoryKept) + std::strerror(errno));
    }
    // Comes last, so that a failure in any earlier step leaves the session registered for another
    // attempt.
    service_.removeSession(session);
}

}  // namespace quorlin
