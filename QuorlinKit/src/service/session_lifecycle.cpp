// A session's life after its record exists: the worker started and its
// volume awaited, the worker's outputs read back, teardown with its identity
// proofs, and the maintenance that reconciles sessions and unmounts idle ones.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "kit_files.h"
#include "platform/errors.h"
#include "platform/fuse_mount_point.h"
#include "platform/mounts.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/process_watch.h"
#include "platform/unique_fd.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "quorlin/worker_job.h"
#include "runtime/runtime.h"
#include "service_internal.h"
#include "utf8_text.h"
#include "xqm/mount_options.h"
#include "xqm/volume_id_argument.h"
#include "xqm/worker_command.h"
#include "xqm/write_session_marks.h"

namespace quorlin {

namespace {

constexpr int kLocalMountPolls = 150;
constexpr int kNetworkMountPolls = 600;
constexpr int kPollMilliseconds = 100;
constexpr auto kPollInterval = std::chrono::milliseconds(kPollMilliseconds);
constexpr auto kWorkerCheckInterval = std::chrono::milliseconds(50);
constexpr int kDirectWorkerChecks = 100;
// A second after its volume went, a filesystem process that still serves
// serves copies of the mount in other mount namespaces.
constexpr int kCopiesGraceChecks = 20;
constexpr double kUnmountSeconds = 10;
constexpr double kCleanupThrottleSeconds = 5;
constexpr std::size_t kLogTail = 4096;

const char *const kMonitoringUnavailable =
    "Inactivity monitoring is unavailable. Automatic unmounting is paused.";
const char *const kCloseUnconfirmed =
    "Closing the remote container was not confirmed. Keep the original and verify any completed "
    "local output before using it.";

std::string text(const Bytes &bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::optional<Json> objectLine(const Bytes &line) {
    try {
        Json value = json::parse(text(line));
        if (value.is_object()) {
            return value;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// The recorded process still runs under the recorded start time and is not
// stopped.
bool sameRunningProcess(std::int64_t pid, std::uint64_t start) {
    return pid >= 1 && start != 0 && xqm_process_start(static_cast<std::int32_t>(pid)) == start &&
           xqm_process_stopped(static_cast<std::int32_t>(pid)) == 0;
}

// The filesystem process named by the worker's result, when it names one,
// is still the recorded running process.
bool filesystemProcessIntact(const MountSession &session) {
    if (!session.info || !session.info->filesystemPID) {
        return true;
    }
    return session.info->filesystemStart &&
           sameRunningProcess(*session.info->filesystemPID, *session.info->filesystemStart);
}

// The recorded process has ended: no process has its pid any more, it has
// exited and waits to be reaped, or its pid now names a later process. A
// process that cannot be looked up for any other reason is not proven gone.
bool processGone(std::int64_t pid, std::uint64_t start) {
    return pid >= 1 && pid <= INT32_MAX && start != 0 &&
           service::recordedProcess(pid, start) == service::RecordedProcess::ended;
}

// The volume at a direct session's mount point is this session's FUSE volume
// and the filesystem process that served it, as the worker named it, has
// ended: the kernel then fails every request to the volume, and only the
// mount itself is left.
bool serverGone(const MountSession &session, const std::optional<ContainerInfo> &facts,
                const MountedFilesystem &volume) {
    return facts && facts->filesystemPID && facts->filesystemStart &&
           volume.source == bv_fuse_source_name(session.guestPath) &&
           processGone(*facts->filesystemPID, *facts->filesystemStart);
}

// What a session records once its filesystem process was asked to finish
// because only copies of its volume in other mount namespaces kept it
// serving.
const char *const kCopiesEnded =
    "The volume stayed in use only by copies in other mount namespaces, made while it was "
    "mounted. Its filesystem process was asked to finish; programs in those namespaces can no "
    "longer use the volume.";

// A session of the writable disk-image road, behind its guard.
bool writableImage(const MountSession &session) {
    const MountBackend *row = mountBackend(session.filesystemBackend);
    return row != nullptr && row->road == MountRoad::writableImage;
}

void removeGuestDirectory(const std::string &path) {
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) {
        return;
    }
    const int error = errno;
    throw EngineFailure("cleanup",
                        std::string(MountText::guestDirectoryKept) + std::strerror(error));
}

// What a mounted session reports of a failure of its serving process, in
// "recoveryRequired": a failed backing write or flush of a local container,
// a write that needed damaged data or a change that the volume's own records
// refused (the causes its filesystem process published; the program itself
// got EIO), a full or failed server of a network container, and a read-only
// session's filesystem process, guest driver or worker that ended.
// The unmount such a session is told to take keeps the write's failure in
// "writeFailed" until a second unmount dismisses it, so the texts that name
// a later mount name both.
const char *const kBackingWriteFailed =
    "A backing write or flush failed. Further writes are blocked. Unmount this volume and check "
    "or recover the container before writing again.";
const char *const kDamagedWriteFailed =
    "A write needed data of the container that failed authentication: that data is damaged. The "
    "write was refused and nothing was saved past the container's last saved state; further "
    "writes are blocked. Unmount this volume and dismiss the error that its unmount keeps "
    "(unmount it once more), then mount it read-only to copy the intact files, or export its "
    "image with the damaged ranges as zeros (brimvale export --zero-damaged) and check that "
    "image with the filesystem's own tools.";
const char *const kRecordsRefusedChange =
    "The filesystem refused a change because its own records in this volume did not allow it; no "
    "backing write failed. Further writes are blocked, and the change may be left half made. "
    "Unmount this volume, then mount it read-only to copy its files, or repair it into a verified "
    "encrypted copy (brimvale repair), whose filesystem the repair checks, before writing again.";
const char *const kServerFull =
    "The SMB server reported full storage. Free space on the server before reconnecting. If a "
    "write was interrupted, keep the original and recover a local copy before writing again.";
const char *const kServerFailed =
    "Network container I/O failed. This session cannot reconnect. Unmount it, then connect "
    "explicitly to check or recover the container. Applications may still hold previously read "
    "data.";
const char *const kGuestEnded =
    "The filesystem process of this volume has ended, so its folder no longer answers. Unmount "
    "the volume; nothing was written to the container.";
const char *const kWorkerEnded =
    "The mount worker of this volume has ended, so its folder no longer answers. Unmount the "
    "volume; nothing was written to the container.";
constexpr std::array<const char *, 7> kReportedFailures{
    kBackingWriteFailed, kDamagedWriteFailed, kRecordsRefusedChange, kServerFull,
    kServerFailed,       kGuestEnded,         kWorkerEnded};

// "recoveryRequired" with the write-failure text of the session's kind.
std::string writeFailureMessage(const MountSession &session, std::int32_t error) {
    if (!session.network) {
        // XQM_EFTYPE: the volume's own records refused a change (the
        // serving runtime's bv_records_refused).
        return error == XQM_EILSEQ   ? kDamagedWriteFailed
               : error == XQM_EFTYPE ? kRecordsRefusedChange
                                     : kBackingWriteFailed;
    }
    return error == ENOSPC ? kServerFull : kServerFailed;
}

// What a teardown that failed after it adds to a reported failure.
const char *const kCleanupSeparator = "\nCleanup: ";

// The failure the session reported first, which its message begins with
// (alone, or followed by why a later teardown failed); none when its message
// says something else.
std::optional<std::string> reportedFailure(const MountSession &session) {
    if (!session.message) {
        return std::nullopt;
    }
    const std::string &message = *session.message;
    for (const char *failure : kReportedFailures) {
        const std::string_view text(failure);
        if (message.starts_with(text) &&
            (message.size() == text.size() ||
             std::string_view(message).substr(text.size()).starts_with(kCleanupSeparator))) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

// "writeFailed" of a local session whose write completion was not
// confirmed: after a write refused by damaged data, or otherwise, where the
// container keeps its unfinished session itself or where marks beside it
// keep it. The record stays until it is dismissed, and a mount of the same
// container waits for that: the texts that name one say so.
const char *const kDamagedWriteUnmounted =
    "The volume is unmounted. A write needed data of the container that failed authentication, "
    "so it was refused and nothing was saved past the container's last saved state. Dismiss "
    "this error (unmount the session again), then mount it read-only to copy the intact files, "
    "or export its image with the damaged ranges as zeros (brimvale export --zero-damaged) and "
    "check that image with the filesystem's own tools. Dismissing this error removes only the "
    "session record.";
const char *const kUnconfirmedInside =
    "The volume is unmounted, but successful write completion was not confirmed, so the "
    "container may keep an unfinished write session: dismiss this error (unmount the session "
    "again), then mount it read-only to copy its files as they were last saved, or repair it "
    "into a verified encrypted copy (brimvale repair) before writing again. Dismissing this "
    "error removes only the session record.";
// The same, when the session's worker ended without its last line (it was
// killed, or crashed): nothing was left to confirm the writes.
const char *const kWorkerEndedInside =
    "The volume is unmounted, but its mount worker ended before it confirmed successful write "
    "completion, so the container may keep an unfinished write session: dismiss this error "
    "(unmount the session again), then mount it read-only to copy its files as they were last "
    "saved, or repair it into a verified encrypted copy (brimvale repair) before writing again. "
    "Dismissing this error removes only the session record.";
const char *const kWorkerEndedBeside =
    "The volume is unmounted, but its mount worker ended before it confirmed successful write "
    "completion. Check or recover the container before writing again. Dismissing this error "
    "removes the session record, not the recovery marker beside the container.";
const char *const kUnconfirmedBeside =
    "The volume is unmounted, but successful write completion was not confirmed. Check or "
    "recover the container before writing again. Dismissing this error removes the session "
    "record, not the recovery marker beside the container.";
const char *const kUnconfirmedNetwork =
    "The volume is unmounted, but the final server acknowledgement was not confirmed. Reconnect "
    "explicitly to check its authenticated state. If interrupted, recover a local copy. "
    "Dismissing this error only removes the local session record.";

// Whether the session's writing ended on data that failed authentication: its
// filesystem process published that cause, now or when the failure was
// recorded.
bool refusedByDamage(const MountSession &session,
                     const std::optional<xqm_activity_status> &activity) {
    return !session.network && ((activity && activity->write_error == XQM_EILSEQ) ||
                                reportedFailure(session) == kDamagedWriteFailed);
}

}  // namespace

service::RecordedProcess service::recordedProcess(std::int64_t pid, std::uint64_t start) {
    if (pid < 1 || pid > INT32_MAX || start == 0) {
        return RecordedProcess::ended;
    }
    bv_process_info info{};
    const int rc = bv_process_query(static_cast<std::int32_t>(pid), &info);
    if (rc == -XQM_ESRCH) {
        return RecordedProcess::ended;
    }
    if (rc != 0) {
        return RecordedProcess::unknown;
    }
    // The same adjustment as xqm_process_start: 0 stands for "no process".
    const std::uint64_t current = info.start_us == 0 ? 1 : info.start_us;
    if (info.state == BV_PROCESS_ZOMBIE || current != start || info.euid != geteuid()) {
        return RecordedProcess::ended;
    }
    return info.state == BV_PROCESS_STOPPED ? RecordedProcess::stopped : RecordedProcess::running;
}

bool service::askToFinish(std::int64_t pid, std::uint64_t start) {
    if (pid < 1 || pid > INT32_MAX) {
        return false;
    }
    const bv_unique_fd watch(bv_process_watch_open(static_cast<int>(pid)));
    return watch && sameRunningProcess(pid, start) &&
           bv_process_watch_signal(watch.get(), SIGTERM) == 0;
}

// -- Worker outputs ----------------------------------------------------------

Bytes MountService::workerEvent(const std::string &directory, bool last, const std::string &name) {
    const Bytes bytes = readBounded(service::join(directory, name));
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == 0x0A) {
            if (i > start) {
                pieces.emplace_back(start, i);
            }
            start = i + 1;
        }
    }
    if (pieces.empty()) {
        return {};
    }
    const auto [from, to] = last ? pieces.back() : pieces.front();
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

EngineFailure MountService::workerError(const std::string &directory) {
    std::optional<Json> lastLine;
    std::optional<Json> firstLine;
    try {
        lastLine = objectLine(workerEvent(directory, true, "worker.json"));
        firstLine = objectLine(workerEvent(directory, false, "worker.json"));
    } catch (...) {
    }
    std::string tail;
    detail::UniqueFd log(
        open(service::join(directory, "worker.log").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (log) {
        const off_t size = lseek(log.get(), 0, SEEK_END);
        const off_t from = size > static_cast<off_t>(kLogTail) ? size - kLogTail : 0;
        std::string bytes(kLogTail, '\0');
        const ssize_t n = size >= 0 ? pread(log.get(), bytes.data(), bytes.size(), from) : -1;
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            tail = detail::trimmedLossyUtf8(bytes);
        }
    }
    if (lastLine && lastLine->contains("closeUnconfirmed") &&
        (*lastLine)["closeUnconfirmed"].is_boolean() &&
        (*lastLine)["closeUnconfirmed"].get<bool>() &&
        tail.find(kCloseUnconfirmed) == std::string::npos) {
        tail += (tail.empty() ? "" : "\n") + std::string(kCloseUnconfirmed);
    }
    if (firstLine && firstLine->contains("message") && (*firstLine)["message"].is_string()) {
        const Json &code = (*firstLine)["code"];
        std::string message = (*firstLine)["message"].get<std::string>();
        if (!tail.empty()) {
            message += "\n" + tail;
        }
        return EngineFailure(code.is_string() ? code.get<std::string>() : "worker", message);
    }
    return EngineFailure("backend", MountText::workerStopped + tail);
}

// -- Mounting ---------------------------------------------------------------

std::vector<std::string> MountService::workerArguments(const MountSession &session,
                                                       const MountRequest &request,
                                                       const std::string &directory,
                                                       const std::string &volumeName) {
    const MountBackend *row = mountBackend(session.filesystemBackend);
    const bool writable = !session.preferences || !session.preferences->readOnly;

    // The worker's command line, encoded from these strings.
    const std::string device = std::to_string(session.sourceDevice);
    const std::string inode = std::to_string(session.sourceInode);
    const std::string activitySocket = service::join(directory, "activity.sock");
    bv_worker_command command;
    if (session.network) {
        command.form = bv_worker_form::mount_network;
        command.server = session.network->server.c_str();
        command.share = session.network->share.c_str();
        command.path = session.network->path.c_str();
        if (session.network->volumeID) {
            command.has_volume_id = true;
            if (!xqm_parse_volume_id_digits(session.network->volumeID->c_str(),
                                            command.volume_id)) {
                throw EngineFailure(
                    "usage", bv_worker_command_error_text(bv_worker_command_error::identity));
            }
        }
    } else {
        command.container = request.path->c_str();
        command.device = device.c_str();
        command.inode = inode.c_str();
    }
    command.mount_point = session.fusePath.c_str();
    command.activity_socket = activitySocket.c_str();
    command.write = row != nullptr && row->toldToWrite() && writable;

    // The options of the filesystem process's mount, which the worker passes
    // on unread: the stored ones as they are, then what this session decides.
    // The disk-image workers serve an image, not a named volume.
    bv_mount_options options;
    if (session.preferences) {
        session.preferences->applyMountOptions(options);
    }
    options.read_only = row == nullptr || !(row->alwaysWrites || command.write);
    options.volume_name = volumeName;
    const std::string mountOptions = bv_mount_options_encode(options);
    if (row != nullptr && row->road == MountRoad::direct) {
        command.mount_options = mountOptions.c_str();
    }
    return bv_worker_command_encode(command);
}

void MountService::startWorker(MountSession &session, const RoadStart &start) {
    const std::string directory = sessionDirectory(session.id);
    const MountBackend *row = mountBackend(session.filesystemBackend);
    if (row == nullptr) {
        throw EngineFailure("installation", MountText::helperMissing);
    }

    int pipe[2];
    if (const int rc = bv_pipe(pipe); rc != 0) {
        throw std::system_error(bv_error_to_errno(-rc), std::generic_category(),
                                "Could not make the worker's input");
    }
    detail::UniqueFd inputRead(pipe[0]);
    detail::UniqueFd inputWrite(pipe[1]);
    const auto createOutput = [&](const char *name) {
        detail::UniqueFd file(open(service::join(directory, name).c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            throw EngineFailure("registry", MountText::statusFileUncreated);
        }
        return file;
    };
    detail::UniqueFd output = createOutput("worker.json");
    detail::UniqueFd log = createOutput("worker.log");
    const bool writable = !session.preferences || !session.preferences->readOnly;

    // A writable mount's worker says nothing that could carry its data.
    const bv_child child =
        spawnServiceChild(service::join(programsFolder(), row->worker),
                          workerArguments(session, start.request, directory, start.volumeName),
                          inputRead.get(), output.get(), writable ? -1 : log.get());
    children_[session.id] = std::make_shared<WorkerChild>(child);
    inputRead.reset();
    output.reset();
    log.reset();

    session.workerPID = child.pid;
    session.workerStart = xqm_process_start(child.pid);
    if (session.workerStart == 0) {
        throw EngineFailure("worker", "Cannot establish the mount worker identity.");
    }
    save(session);
    start.servicing();

    const SecretBytes &credentials = start.credentials;
    if (const int rc = bv_fd_write_all(inputWrite.get(), credentials.data(), credentials.size());
        rc != 0) {
        throw std::system_error(bv_error_to_errno(-rc), std::generic_category(),
                                MountText::credentialsUndelivered);
    }
    if (const int rc = bv_fd_close(inputWrite.release()); rc != 0) {
        throw std::system_error(bv_error_to_errno(-rc), std::generic_category(),
                                MountText::credentialsUndelivered);
    }

    // The wait lasts as long as its polls would (15 or 60 seconds). Between
    // two looks the service sleeps on the mount table's watch, which a new
    // mount ends at once, and looks again at least every poll interval (the
    // worker may end without a mount).
    const int polls = session.network ? kNetworkMountPolls : kLocalMountPolls;
    const auto deadline = std::chrono::steady_clock::now() + polls * kPollInterval;
    bool mounted = false;
    for (bool first = true; !mounted && (first || std::chrono::steady_clock::now() < deadline);
         first = false) {
        start.servicing();
        if (workerEnded(session.id)) {
            throw workerError(directory);
        }
        const bv_unique_fd watch(bv_mount_table_watch());
        mounted = mountAt(MountedFilesystem::snapshot(), session.fusePath) != nullptr;
        if (!mounted && (!watch || bv_mount_table_wait(watch.get(), kPollMilliseconds) < 0)) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    if (!mounted && mountAt(MountedFilesystem::snapshot(), session.fusePath) == nullptr) {
        throw workerError(directory);
    }

    // The mount point must be private to this user: owner and mode 0700.
    struct stat point {};
    start.servicing();
    if (stat(session.fusePath.c_str(), &point) != 0 || point.st_uid != geteuid() ||
        (point.st_mode & 07777) != 0700) {
        throw EngineFailure("isolation", "The virtual disk is not private to your account.");
    }

    const Json result = json::parse(text(workerEvent(directory, false, "worker.json")));
    session.info = ContainerInfo::fromJson(result);
}

MountService::Road *MountService::road(const MountSession &session) const {
    const MountBackend *row = mountBackend(session.filesystemBackend);
    if (row == nullptr) {
        return nullptr;
    }
    switch (row->road) {
        case MountRoad::direct:
            return directRoad_.get();
        case MountRoad::diskImage:
            return diskImageRoad_.get();
        case MountRoad::writableImage:
            return writableImageRoad_.get();
    }
    return nullptr;
}

SessionHealth MountService::Road::serving(const MountSession &session,
                                          const MountedFilesystem *volume) const {
    if (service_.workerEnded(session.id)) {
        return SessionHealth::failed;
    }
    // A stopped process has not failed: the kernel holds its volume's
    // requests until it is continued (a debugger's stop, a terminal's
    // Ctrl-Z, a machine short of memory), and then it serves them.
    bool unknown = false;
    bool stopped = false;
    const auto failed = [&](std::int64_t pid, std::uint64_t start) {
        const service::RecordedProcess state = service::recordedProcess(pid, start);
        unknown = unknown || state == service::RecordedProcess::unknown;
        stopped = stopped || state == service::RecordedProcess::stopped;
        return state == service::RecordedProcess::ended;
    };
    if (failed(session.workerPID, session.workerStart) ||
        (session.info && session.info->filesystemPID &&
         failed(*session.info->filesystemPID, session.info->filesystemStart.value_or(0)))) {
        return SessionHealth::failed;
    }
    if (unknown) {
        return SessionHealth::unknown;
    }
    if (stopped) {
        return SessionHealth::paused;
    }
    return volume != nullptr && session.guestDevice && *session.guestDevice == volume->source
               ? SessionHealth::serving
               : SessionHealth::failed;
}

// -- The direct road ---------------------------------------------------------

void MountService::DirectRoad::start(MountSession &session, const RoadStart &start) {
    service_.startWorker(session, start);
    const MountBackend &row = *mountBackend(session.filesystemBackend);
    const bool writable = !session.preferences || !session.preferences->readOnly;
    const auto guest = [&]() -> std::optional<MountedFilesystem> {
        const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
        const MountedFilesystem *entry = mountAt(mounts, session.guestPath);
        return entry ? std::optional<MountedFilesystem>(*entry) : std::nullopt;
    }();
    const bool accessMatches =
        guest && (!writable || session.info->experimentalWriteSupported.value_or(false)) &&
        (!row.volumeShowsAccess || guest->readonly == !writable);
    if (!accessMatches) {
        throw EngineFailure("filesystem",
                            "The filesystem did not mount with the requested access mode.");
    }
    start.servicing();
    session.guestDevice = guest->source;
    session.finderName = start.volumeName;
    service_.advance(session, MountPhase::mounted);
    service_.idle_[session.id] = IdleDeadline{service_.now(), 0};
}

SessionHealth MountService::DirectRoad::health(const MountSession &session,
                                               const MountedFilesystem *volume) const {
    return serving(session, volume);
}

// -- Teardown ---------------------------------------------------------------

bool MountService::workerEnded(const Uuid &id) const {
    const auto found = children_.find(id);
    return found != children_.end() && !found->second->running();
}

bool MountService::alive(const MountSession &session) const {
    if (workerEnded(session.id)) {
        return false;
    }
    return session.workerPID > 0 && session.workerStart != 0 &&
           xqm_process_start(session.workerPID) == session.workerStart;
}

void MountService::cleanup(MountSession session, bool waiting) {
    Road *const chosen = road(session);
    if (chosen == nullptr) {
        // A backend this build does not know was recorded by another build:
        // its session is kept for that build to recover.
        throw EngineFailure("identity", MountText::attachmentUnconfirmed);
    }
    const Uuid id = session.id;
    chosen->cleanUp(std::move(session), waiting);
    children_.erase(id);
    guards_.erase(id);
}

void MountService::DirectRoad::unmountVolume(MountSession &session,
                                             const std::optional<ContainerInfo> &facts) {
    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    if (const MountedFilesystem *volume = mountAt(mounts, session.guestPath)) {
        const bool sameVolume = !session.guestDevice || *session.guestDevice == volume->source;
        const auto unmount = [&](std::vector<std::string> options) {
            unmountFuseVolume(
                session.guestPath, std::move(options), session, kUnmountSeconds,
                [this](const MountSession &changed) { service_.save(changed); }, "unmount",
                MountText::volumeInUse);
        };
        if (sameVolume && serverGone(session, facts, *volume)) {
            // The process that served this volume has ended, so the kernel
            // fails every request to it and nothing is left to flush:
            // detaching loses nothing, whatever state the worker is in, and
            // leaving it would keep its mount point (and the container's
            // session) blocked until a restart. A volume still in use is
            // detached lazily; its users keep their dead descriptors until
            // they close them. The container's write-session marks are the
            // worker's to keep, and the teardown's write check reports the
            // unfinished session.
            try {
                unmount({"-u"});
            } catch (const EngineFailure &) {
                if (session.storageCommand ||
                    mountAt(MountedFilesystem::snapshot(), session.guestPath) == nullptr) {
                    throw;
                }
                unmount({"-u", "-z"});
            }
        } else {
            if (!service_.workerEnded(session.id) && session.workerPID >= 1 &&
                session.workerStart != 0 &&
                xqm_process_start(session.workerPID) == session.workerStart &&
                xqm_process_stopped(session.workerPID) != 0) {
                throw EngineFailure("workerPaused", MountText::workerPaused);
            }
            const bool workerIntact = !service_.workerEnded(session.id) &&
                                      sameRunningProcess(session.workerPID, session.workerStart);
            if (workerIntact && filesystemProcessIntact(session) && sameVolume) {
                unmount({"-u"});
            } else if (sameVolume && !workerIntact && facts && facts->filesystemPID &&
                       facts->filesystemStart &&
                       sameRunningProcess(*facts->filesystemPID, *facts->filesystemStart)) {
                // A filesystem process whose worker has gone ends by itself
                // once it notices that its storage went away, and unmounts
                // its volume.
                throw EngineFailure("worker", MountText::filesystemWorkerFinishing);
            } else {
                throw EngineFailure("backendRecovery",
                                    "The filesystem worker is stopped or its mount identity "
                                    "changed. The volume was left alone. Resume a stopped "
                                    "process, then retry the unmount.");
            }
        }
    }
}

bool MountService::DirectRoad::servesOnlyCopies(const MountSession &session) const {
    if (!session.info || !session.info->filesystemPID || !session.info->filesystemStart ||
        !sameRunningProcess(session.workerPID, session.workerStart) ||
        mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        return false;
    }
    // Two looks, as the idle check takes them: a transfer in flight at
    // either keeps the process at its work.
    for (int look = 0; look < 2; ++look) {
        const std::optional<xqm_activity_status> record = service_.activity(session);
        if (!record || record->reading != 0) {
            return false;
        }
    }
    return true;
}

void MountService::DirectRoad::cleanUp(MountSession session, bool waiting) {
    if (session.storageCommand) {
        session.storageCommand->requireFinished();
        session.storageCommand.reset();
        service_.save(session);
    }
    const std::string directory = service_.sessionDirectory(session.id);
    // Why writing stopped, asked while the filesystem process still runs.
    const bool damaged = session.writable() && refusedByDamage(session, service_.activity(session));

    // The container's facts: from the record, else from the worker's result
    // line (a service that stopped before recording them).
    std::optional<ContainerInfo> facts = session.info;
    if (!facts) {
        try {
            facts = ContainerInfo::fromJson(
                json::parse(text(workerEvent(directory, false, "worker.json"))));
        } catch (...) {
        }
    }

    unmountVolume(session, facts);
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        throw EngineFailure("unmount", MountText::stillMounted);
    }

    const auto workerRuns = [&] {
        const auto found = service_.children_.find(session.id);
        if (found != service_.children_.end() && !found->second->running()) {
            return false;
        }
        return session.workerPID >= 1 && session.workerStart != 0 &&
               xqm_process_start(session.workerPID) == session.workerStart;
    };
    // The kernel keeps a FUSE volume served until the last copy of its mount
    // goes, and a mount namespace made while the volume was mounted (a
    // sandbox's) holds one for as long as it lives. A filesystem process
    // that serves only such copies is asked to finish, as its worker's exit
    // would ask it: it unmounts, commits and hands its final status to the
    // worker, which closes the container. The wait then starts over.
    int checks = kDirectWorkerChecks;
    for (int check = 0; workerRuns(); ++check) {
        if (!waiting || check + 1 >= checks) {
            throw EngineFailure("worker", MountText::filesystemWorkerFinishing);
        }
        if (check + 1 == kCopiesGraceChecks && servesOnlyCopies(session) &&
            service::askToFinish(*session.info->filesystemPID, *session.info->filesystemStart)) {
            checks = check + 1 + kDirectWorkerChecks;
            // Kept with the record should the worker not end in time; a
            // failed save changes nothing of the teardown.
            session.message = kCopiesEnded;
            try {
                service_.save(session);
            } catch (...) {
            }
        }
        std::this_thread::sleep_for(kWorkerCheckInterval);
    }

    struct stat marker {};
    const bool markedBeside =
        !session.network && lstat((session.path + kWriteSessionSuffix).c_str(), &marker) == 0;
    bool checkWrite = session.writable();
    if (checkWrite && !facts) {
        checkWrite = markedBeside;
    }
    if (checkWrite && session.phase != MountPhase::writeFailed) {
        if (!completedEvent(directory, "worker.json")) {
            // A worker that ended without its "unmounted" line, whatever
            // its error, was killed or crashed.
            bool workerLost = true;
            try {
                const Bytes line = workerEvent(directory, true, "worker.json");
                const Json event = json::parse(
                    std::string_view(reinterpret_cast<const char *>(line.data()), line.size()));
                workerLost =
                    !event.is_object() || !event.contains("event") || event["event"] != "unmounted";
            } catch (...) {
            }
            const char *const message =
                session.network ? kUnconfirmedNetwork
                : damaged       ? kDamagedWriteUnmounted
                : markedBeside  ? (workerLost ? kWorkerEndedBeside : kUnconfirmedBeside)
                                : (workerLost ? kWorkerEndedInside : kUnconfirmedInside);
            session.message = message;
            service_.advance(session, MountPhase::writeFailed);
            throw EngineFailure("writeFailed", message);
        }
    }

    removeGuestDirectory(session.guestPath);
    if (session.phase != MountPhase::writeFailed) {
        service_.advance(session, MountPhase::detached);
    }
    service_.removeSession(session);
}

// -- Maintenance ------------------------------------------------------------

std::optional<xqm_activity_status> MountService::activity(const MountSession &session,
                                                          bool raw) const {
    // A writable disk-image session is judged by its guard, which has seen
    // every request; its worker's own record lies behind it.
    const bool viaGuard = writableImage(session) && !raw;
    if (!alive(session) || !filesystemProcessIntact(session) ||
        (viaGuard && !writableImageRoad_->guardAlive(session))) {
        return std::nullopt;
    }
    const std::string socket =
        service::join(sessionDirectory(session.id), viaGuard ? "guard.sock" : "activity.sock");
    xqm_activity_status record{};
    if (xqm_activity_get(socket.c_str(), &record) != 0) {
        return std::nullopt;
    }
    const bool named = session.info && session.info->filesystemPID;
    const std::int64_t pid = viaGuard ? session.guardPID.value_or(0)
                             : named  ? *session.info->filesystemPID
                                      : session.workerPID;
    const std::uint64_t start = viaGuard ? session.guardStart.value_or(0)
                                : named  ? session.info->filesystemStart.value_or(0)
                                         : session.workerStart;
    if (record.pid != pid || record.start != start) {
        return std::nullopt;
    }
    if (!std::isfinite(record.last_read) || record.last_read <= 0 ||
        record.last_read > xqm_continuous_seconds()) {
        return std::nullopt;
    }
    // A read-only disk image is served by its guest driver as well, which
    // sees every request a program makes of the volume while the worker sees
    // only the reads that reach disk.raw: the driver counts as the session's
    // filesystem process, and its use as the volume's.
    if (road(session) == diskImageRoad_.get()) {
        const std::optional<DiskImageRoad::GuestUse> guest = diskImageRoad_->guestUse(session);
        if (!guest) {
            return std::nullopt;
        }
        if (guest->record) {
            record.last_read = std::max(record.last_read, guest->record->last_read);
            record.reading = record.reading != 0 || guest->record->reading != 0 ? 1 : 0;
        }
    }
    return record;
}

void MountService::reconcile() {
    std::vector<MountedFilesystem> mounts;
    try {
        mounts = MountedFilesystem::snapshot();
    } catch (...) {
        return;
    }
    reconcile(mounts);
}

void MountService::reconcile(const std::vector<MountedFilesystem> &mounts) {
    // A session is torn down only on proof. A process that cannot be looked
    // up proves nothing, and a volume missing from the pass's table, read
    // before any session was looked at, must be missing from a table read
    // now as well: two reads that agree.
    const auto confirmed = [](const auto &judge) {
        try {
            return judge(MountedFilesystem::snapshot());
        } catch (...) {
            return false;
        }
    };
    const std::map<Uuid, MountSession> snapshot = sessions_;
    for (const auto &[id, session] : snapshot) {
        if ((admission_ && admission_->sessionID == id) ||
            session.phase == MountPhase::writeFailed) {
            continue;
        }
        if (session.phase == MountPhase::mounted && (session.writable() || session.network)) {
            const std::optional<xqm_activity_status> record = activity(session);
            std::int32_t error = record ? record->write_error : 0;
            if (error == 0 && writableImage(session)) {
                // A failure the worker reports that has not reached the
                // guard yet.
                const std::optional<xqm_activity_status> behind = activity(session, true);
                error = behind ? behind->write_error : 0;
            }
            if (error != 0) {
                MountSession failed = session;
                failed.message = writeFailureMessage(session, error);
                try {
                    advance(failed, MountPhase::recoveryRequired);
                } catch (...) {
                }
                continue;
            }
        }
        // A read-only volume whose worker, filesystem process or guest driver
        // has ended stays listed while every request to it fails: the session
        // says which ended and keeps the volume until the user unmounts it,
        // as a failed write does. (A writable session's teardown reports the
        // writes it could not confirm.)
        if (session.phase == MountPhase::mounted && !session.storageCommand &&
            !session.writable()) {
            const char *const ended = endedServer(session, mounts);
            if (ended != nullptr && confirmed([&](const std::vector<MountedFilesystem> &table) {
                    return endedServer(session, table) == ended;
                })) {
                MountSession failed = session;
                failed.message = ended;
                try {
                    advance(failed, MountPhase::recoveryRequired);
                } catch (...) {
                }
                continue;
            }
        }
        // A failure whose volume is still mounted waits for the user's
        // unmount. The image roads serve their disk.raw at fusePath, not the
        // user's volume: one that a failed teardown left there is retried by
        // a later pass.
        const bool servesImage = writableImage(session) || road(session) == diskImageRoad_.get();
        const auto volumeGone = [&](const std::vector<MountedFilesystem> &table) {
            return (servesImage || !mountAt(table, session.fusePath)) &&
                   !mountAt(table, session.guestPath);
        };
        if (session.phase == MountPhase::recoveryRequired &&
            (!volumeGone(mounts) || !confirmed(volumeGone))) {
            continue;
        }
        if (session.phase == MountPhase::mounted && !session.storageCommand) {
            const Road *chosen = road(session);
            const auto failed = [&](const std::vector<MountedFilesystem> &table) {
                return chosen == nullptr ||
                       chosen->health(session, mountAt(table, session.guestPath)) ==
                           SessionHealth::failed;
            };
            if (!failed(mounts) || !confirmed(failed)) {
                continue;
            }
        }
        const double clock = now();
        const auto retry = cleanupRetry_.find(id);
        if (retry != cleanupRetry_.end() && clock < retry->second) {
            continue;
        }
        cleanupRetry_[id] = clock + kCleanupThrottleSeconds;
        try {
            cleanup(session, false);
            cleanupRetry_.erase(id);
        } catch (const std::exception &failure) {
            const auto found = sessions_.find(id);
            MountSession kept = found != sessions_.end() ? found->second : session;
            // The failure the session reported stays first: it is what the
            // user has to act on, and what the teardown that follows names.
            const std::string text = ControlProtocol::replyError(failure).message();
            const std::optional<std::string> reported = reportedFailure(kept);
            kept.message = reported ? *reported + kCleanupSeparator + text : text;
            try {
                advance(kept, service::keptPhase(kept.phase));
            } catch (...) {
            }
        }
    }
}

void MountService::checkIdle() {
    const std::map<Uuid, MountSession> snapshot = sessions_;
    for (const auto &[id, session] : snapshot) {
        if (session.phase != MountPhase::mounted || !session.preferences ||
            !session.preferences->idleSeconds) {
            continue;
        }
        const double idleSeconds = static_cast<double>(*session.preferences->idleSeconds);
        const double clock = now();
        IdleDeadline &deadline = idle_.try_emplace(id, IdleDeadline{clock, 0}).first->second;

        // A guest driver that keeps no activity record (the system's APFS
        // driver) is judged by its I/O counts: anything but free-space
        // questions since the last look (or before the first) starts the idle
        // period over. Brimvale's own drivers' records are in activity's. None
        // when it cannot tell.
        const bool imageRoad = road(session) == diskImageRoad_.get();
        const auto guestUsed = [&]() -> std::optional<bool> {
            if (!imageRoad) {
                return false;
            }
            const std::optional<DiskImageRoad::GuestUse> use = diskImageRoad_->guestUse(session);
            if (!use) {
                return std::nullopt;
            }
            if (!use->io) {
                return false;
            }
            const bv_process_io &io = *use->io;
            const std::array<std::uint64_t, 4> counts{io.read_bytes, io.written_bytes, io.reads,
                                                      io.writes};
            const auto &last = deadline.guestIo;
            const bool used =
                !last || !bv_fuse_only_free_space_asked(
                             bv_process_io{(*last)[0], (*last)[1], (*last)[2], (*last)[3]}, io);
            deadline.guestIo = counts;
            return used;
        };

        const std::optional<xqm_activity_status> first = activity(session);
        const std::optional<bool> firstGuestUse = first ? guestUsed() : std::nullopt;
        if (!first || !firstGuestUse) {
            deadline.baseline = clock;
            if (session.idleMessage != std::optional<std::string>(kMonitoringUnavailable)) {
                MountSession changed = session;
                changed.idleMessage = kMonitoringUnavailable;
                try {
                    save(changed);
                } catch (...) {
                }
            }
            continue;
        }
        if (*firstGuestUse) {
            deadline.baseline = clock;
        }
        const double baseline = deadline.baseline;
        const double retryAfter = deadline.retryAfter;
        if (session.idleMessage) {
            MountSession changed = session;
            changed.idleMessage.reset();
            try {
                save(changed);
            } catch (...) {
            }
        }
        const auto idleAt = [&](const xqm_activity_status &record, double at) {
            return record.reading == 0 && std::isfinite(at) && std::isfinite(record.last_read) &&
                   record.last_read > 0 && at >= record.last_read && at >= retryAfter &&
                   at - std::max(baseline, record.last_read) >= idleSeconds;
        };
        if (!idleAt(*first, clock)) {
            continue;
        }
        const std::optional<xqm_activity_status> second = activity(session);
        const double confirmed = now();
        if (!second || !idleAt(*second, confirmed)) {
            continue;
        }
        if (const std::optional<bool> used = guestUsed(); !used || *used) {
            if (used) {
                deadline.baseline = confirmed;
            }
            continue;
        }
        // A stopped process holds the volume's requests until it is
        // continued, and a teardown would refuse it: the unmount waits for
        // it to run again.
        if (health(session) == SessionHealth::paused) {
            continue;
        }
        deadline.retryAfter = clock + idleSeconds;
        try {
            cleanup(sessions_.contains(id) ? sessions_.at(id) : session, true);
        } catch (const std::exception &failure) {
            const auto found = sessions_.find(id);
            MountSession kept = found != sessions_.end() ? found->second : session;
            // A volume that a program holds open (a file, a folder, its
            // working directory) cannot be unmounted: it is in use, and its
            // idle period starts over. Only a teardown that left the session
            // no longer serving its volume has failed.
            if (found != sessions_.end() && kept.phase == MountPhase::mounted &&
                health(kept) == SessionHealth::serving) {
                idle_[id] = IdleDeadline{now(), 0, idle_[id].guestIo};
                continue;
            }
            kept.message = "Automatic unmount: " + ControlProtocol::replyError(failure).message();
            try {
                save(kept);
            } catch (...) {
            }
        }
    }
}

const char *MountService::endedServer(const MountSession &session,
                                      const std::vector<MountedFilesystem> &mounts) const {
    const MountedFilesystem *volume = mountAt(mounts, session.guestPath);
    if (volume == nullptr || (session.guestDevice && *session.guestDevice != volume->source)) {
        return nullptr;
    }
    if (session.info && session.info->filesystemPID &&
        processGone(*session.info->filesystemPID, session.info->filesystemStart.value_or(0))) {
        return kGuestEnded;
    }
    if (workerEnded(session.id) || processGone(session.workerPID, session.workerStart)) {
        return kWorkerEnded;
    }
    return road(session) == diskImageRoad_.get() && diskImageRoad_->guestEnded(session, volume)
               ? kGuestEnded
               : nullptr;
}

SessionHealth MountService::health(const MountSession &session) const {
    const Road *chosen = road(session);
    try {
        return chosen == nullptr ? SessionHealth::failed
                                 : chosen->health(session, mountAt(MountedFilesystem::snapshot(),
                                                                   session.guestPath));
    } catch (...) {
        return SessionHealth::unknown;
    }
}

}  // namespace quorlin
