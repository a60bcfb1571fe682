// The disk-image road of a session: the served disk.raw checked, its guest
// volumes found (the image itself, or the partitions of its MBR or GPT), the
// chosen one mounted read-only by its userspace driver in the session's
// private directory, and the teardown that unmounts the guest, then disk.raw,
// and lets the worker go.
#include <fcntl.h>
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
#include <thread>

#include "kit_files.h"
#include "kit_system.h"
#include "platform/errors.h"
#include "platform/process_info.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "runtime/runtime.h"
#include "service_internal.h"
#include "xqm/image_volumes.h"
#include "xqm/lost_root.h"

namespace quorlin {

namespace {

constexpr double kGuestMountSeconds = 30;
constexpr double kUnmountSeconds = 10;
constexpr auto kWorkerCheckInterval = std::chrono::milliseconds(50);
constexpr int kWorkerGraceChecks = 20;  // 1 second before SIGTERM
// A sanitizer build's exit, on a loaded machine, takes seconds.
constexpr int kWorkerTermChecks = 200;  // 10 seconds after it

const char *const kFusermount = "/usr/bin/fusermount3";
// Where our own guest drivers serve the activity record of a volume's use,
// in the session directory.
const char *const kGuestSocket = "guest.sock";
const char *const kServedImageMounted = "The virtual disk is still mounted. Cleanup has stopped.";
const char *const kApfsDriver = "/usr/bin/fsapfsmount";
// The guest driver of each kind of guest volume (bv_image_volume's `kind`),
// with the filesystem's name as the user reads it. FAT, exFAT and NTFS are
// served by Brimvale's own processes, in their guest mode, found beside the
// service: Debian's fusefat misreads dates, names and labels, exfat-fuse
// always adds "allow_other" and "blkdev" and cannot mount a regular file, and
// ntfs-3g is setuid root and cannot open a file that the user's own FUSE
// volume serves. APFS is served by the system's fsapfsmount.
struct GuestDriver {
    const char *kind;
    const char *program;  // a name beside the service, or the system's path
    const char *filesystem;
    bool own;
};
constexpr std::array<GuestDriver, 4> kGuestDrivers{{
    {"fat", "quorlin-fat-filesystem", "FAT", true},
    {"exfat", "quorlin-exfat-worker-filesystem", "exFAT", true},
    {"ntfs", "quorlin-ntfs-worker-filesystem", "NTFS", true},
    {"apfs", kApfsDriver, "APFS", false},
}};

// What a guest volume is mounted with: read-only, and nothing on it runs or
// counts as a device.
const char *const kGuestOptions = "ro,nosuid,nodev,noexec";

int readImage(void *context, void *buffer, std::size_t length, std::uint64_t offset) {
    const int fd = *static_cast<const int *>(context);
    std::size_t done = 0;
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    while (done < length) {
        const ssize_t n = pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The image's data volumes, read from the served image as the worker reads
// them for its partition files.
std::vector<bv_image_volume> imageVolumes(const std::string &image) {
    detail::UniqueFd fd(open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0) {
        throw EngineFailure("storage", "The virtual image could not be read.");
    }
    int descriptor = fd.get();
    std::array<bv_image_volume, BV_IMAGE_VOLUMES_MAX> volumes{};
    const std::size_t count = bv_image_volumes(
        readImage, &descriptor, static_cast<std::uint64_t>(status.st_size), volumes.data());
    return {volumes.begin(), volumes.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The guest volume's own name (its label), or "" when it has none that can
// be read.
std::string guestVolumeName(const std::string &image, const bv_image_volume &volume) {
    detail::UniqueFd fd(open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0) {
        return {};
    }
    int descriptor = fd.get();
    char name[1024];
    return bv_image_volume_label(readImage, &descriptor, static_cast<std::uint64_t>(status.st_size),
                                 &volume, name, sizeof name) == 0
               ? name
               : std::string();
}

// The guest driver of a volume; every kind bv_image_volumes() finds has one.
const GuestDriver &guestDriver(const bv_image_volume &volume) {
    for (const GuestDriver &driver : kGuestDrivers) {
        if (std::strcmp(volume.kind, driver.kind) == 0) {
            return driver;
        }
    }
    throw EngineFailure("partition", "No supported data filesystem was found.");
}

// What the user reads when a guest driver fails, in place of its standard
// error, a diagnostic that names the program, its library's calls and the
// system's error. The image, the driver and the folder were checked before
// it ran: what it refuses is the volume. A root folder that the image fails
// to read, or holds blank, is named: no checker of exFAT or NTFS rebuilds it,
// so neither the export nor a copy made from one gets further. Otherwise the
// export writes the image also when the container's data is damaged, where a
// repair refuses it.
std::string unservableVolume(const GuestDriver &driver, const std::string &image,
                             const bv_image_volume &volume) {
    const std::string opening =
        std::string("This ") + driver.filesystem + " volume cannot be mounted";
    const bool ntfs = std::strcmp(driver.kind, "ntfs") == 0;
    if (ntfs || std::strcmp(driver.kind, "exfat") == 0) {
        detail::UniqueFd fd(open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        int descriptor = fd.get();
        const bv_volume_root root =
            fd && fstat(fd.get(), &status) == 0
                ? bv_image_volume_root(readImage, &descriptor,
                                       static_cast<std::uint64_t>(status.st_size), &volume)
                : bv_volume_root::intact;
        if (root != bv_volume_root::intact) {
            return bv_lost_root_text(opening, ntfs,
                                     root == bv_volume_root::unreadable ? bv_lost_root::unreadable
                                                                        : bv_lost_root::blank);
        }
    }
    return opening +
           ": its layout is not one Brimvale can serve, or it is damaged. Export its image with "
           "any damaged ranges as zeros (brimvale export --zero-damaged) and check or open that "
           "image with the filesystem's own tools; the container stays unchanged.";
}

// The guest driver's command line for a volume: read-only from `source`
// (disk.raw, or the worker's file of the partition) into `directory`. Our
// own drivers are the ones in `programs`, beside the service, and serve the
// activity record of the volume's use on `activitySocket`.
std::pair<std::string, std::vector<std::string>> driverCommand(const GuestDriver &driver,
                                                               const std::string &source,
                                                               const std::string &directory,
                                                               const std::string &programs,
                                                               const std::string &activitySocket) {
    if (driver.own) {
        return {service::join(programs, driver.program),
                {"guest", source, directory, activitySocket}};
    }
    return {driver.program, {"-X", kGuestOptions, source, directory}};
}

// What bv_process_find looks for: a guest driver serving `directory`; once
// found, whether it is one of ours.
struct GuestSearch {
    const std::string &directory;
    bool own = false;
};

// Whether `arguments` (a command line, each argument ended by a zero byte)
// are those of a guest driver serving the search's directory: one of ours,
// "guest", the image and the directory, then its activity socket; or the
// APFS driver, with the directory as its last argument.
bool servesGuest(const char *arguments, std::size_t length, void *context) {
    GuestSearch &search = *static_cast<GuestSearch *>(context);
    const std::string_view line(arguments, length);
    if (line.empty() || line.back() != '\0') {
        return false;
    }
    std::vector<std::string_view> argv;
    for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = line.find('\0', start);
        argv.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view program = argv.front();
    const std::string_view name = program.substr(program.rfind('/') + 1);
    for (const GuestDriver &driver : kGuestDrivers) {
        if (driver.own && name == driver.program && (argv.size() == 4 || argv.size() == 5) &&
            argv[1] == "guest" && argv[3] == search.directory) {
            search.own = true;
            return true;
        }
        if (!driver.own && program == driver.program && argv.size() > 1 &&
            argv.back() == search.directory) {
            search.own = false;
            return true;
        }
    }
    return false;
}

// The guest driver serving a session's folder, as the process table shows
// it now.
struct GuestLook {
    // running or stopped; ended when no process of this user serves the
    // folder; unknown when the process table cannot be read, which proves
    // nothing.
    service::RecordedProcess state = service::RecordedProcess::unknown;
    std::int32_t pid = 0;
    std::uint64_t start = 0;
    bool own = false;
};

GuestLook lookAtGuest(const std::string &directory) {
    GuestSearch search{directory};
    GuestLook look;
    const int found =
        bv_process_find(static_cast<std::uint32_t>(geteuid()), servesGuest, &search, &look.pid);
    if (found <= 0) {
        look.state =
            found == 0 ? service::RecordedProcess::ended : service::RecordedProcess::unknown;
        return look;
    }
    look.own = search.own;
    bv_process_info info{};
    const int rc = bv_process_query(look.pid, &info);
    if (rc != 0 || info.state == BV_PROCESS_ZOMBIE) {
        look.state = rc == 0 || rc == -XQM_ESRCH ? service::RecordedProcess::ended
                                                 : service::RecordedProcess::unknown;
        return look;
    }
    // The same adjustment as xqm_process_start: 0 stands for "no process".
    look.start = info.start_us == 0 ? 1 : info.start_us;
    look.state = info.state == BV_PROCESS_STOPPED ? service::RecordedProcess::stopped
                                                  : service::RecordedProcess::running;
    return look;
}

// The process that served the guest volume at `directory` has ended: no
// process of this user runs a guest driver there. A process table that
// cannot be read proves nothing.
bool guestDriverGone(const std::string &directory) {
    return lookAtGuest(directory).state == service::RecordedProcess::ended;
}

// Whether a guest driver of this user still serves `directory`; a process
// table that cannot be read shows none.
bool guestDriverRuns(const std::string &directory) {
    const service::RecordedProcess state = lookAtGuest(directory).state;
    return state == service::RecordedProcess::running || state == service::RecordedProcess::stopped;
}

// What a teardown that finds the guest driver stopped says: its requests
// wait until it is continued.
const char *const kGuestPaused =
    "The volume's filesystem process is paused. Resume it before retrying cleanup. The volume "
    "has been left mounted.";

// A second for a guest driver to end once its volume went.
constexpr int kGuestGraceChecks = 20;

// What a session records when its disk.raw was let go because only copies
// of its guest volume in other mount namespaces kept the guest's driver
// serving.
const char *const kCopiesLetGo =
    "The volume stayed in use only by copies in other mount namespaces, made while it was "
    "mounted. Its virtual disk was let go and its worker asked to finish; programs in those "
    "namespaces can no longer use the volume.";

constexpr int kBusyUnmountAttempts = 50;
constexpr auto kBusyInterval = std::chrono::milliseconds(200);

}  // namespace

std::string attachServedImage(MountSession &session, mode_t mode,
                              const std::function<void(MountSession &, MountPhase)> &advance,
                              const std::function<void()> &servicing) {
    const std::string image = service::join(session.fusePath, "disk.raw");
    struct stat status {};
    if (stat(image.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 07777) != mode) {
        throw EngineFailure("isolation", MountText::imageNotPrivate);
    }
    advance(session, MountPhase::attaching);
    servicing();
    // The attachment of this platform is the served file itself, read by
    // the guest driver; its "devices" are the image.
    session.devices = {image};
    session.wholeDisk = image;
    advance(session, MountPhase::attached);
    return image;
}

void unmountFuseVolume(const std::string &path, std::vector<std::string> options,
                       MountSession &session, double timeout,
                       const std::function<void(const MountSession &)> &save, const char *code,
                       const char *inUse) {
    options.push_back(path);
    try {
        MountCommand::recorded(kFusermount, options, session, timeout, save);
    } catch (const EngineFailure &failure) {
        if (failure.code() == "storage" && !session.storageCommand &&
            mountAt(MountedFilesystem::snapshot(), path) != nullptr) {
            throw EngineFailure(code, inUse);
        }
        throw;
    }
}

void unmountServedImage(MountSession &session, bool waiting,
                        const std::function<void(const MountSession &)> &save) {
    const int attempts = waiting ? kBusyUnmountAttempts : 1;
    for (int attempt = 1;; ++attempt) {
        try {
            unmountFuseVolume(session.fusePath, {"-u"}, session, kUnmountSeconds, save, "unmount",
                              kServedImageMounted);
            return;
        } catch (const EngineFailure &) {
            if (attempt >= attempts ||
                mountAt(MountedFilesystem::snapshot(), session.fusePath) == nullptr) {
                throw;
            }
        }
        std::this_thread::sleep_for(kBusyInterval);
    }
}

void MountService::DiskImageRoad::start(MountSession &session, const RoadStart &start) {
    service_.startWorker(session, start);
    service_.save(session);
    const MountRequest &request = start.request;
    const std::function<void()> &servicing = start.servicing;
    const std::string &volumeName = start.volumeName;
    // The image must be the user's alone, readable only.
    const std::string image = attachServedImage(
        session, 0400,
        [this](MountSession &changed, MountPhase phase) { service_.advance(changed, phase); },
        servicing);

    const std::vector<bv_image_volume> volumes = imageVolumes(image);
    const std::int64_t count = static_cast<std::int64_t>(volumes.size());
    const bool chosen =
        request.partition ? (*request.partition >= 1 && *request.partition <= count) : count == 1;
    if (!chosen) {
        throw EngineFailure("partition", count == 0
                                             ? "No supported data filesystem was found."
                                             : MountText::imageVolumeCount + std::to_string(count) +
                                                   " data volumes. Choose a partition number in "
                                                   "Advanced, from 1 to " +
                                                   std::to_string(count) + ".");
    }
    const std::size_t number = request.partition ? static_cast<std::size_t>(*request.partition) : 1;
    const bv_image_volume &volume = volumes[number - 1];
    // A partition is read from the worker's file of it: the guest drivers
    // serve a whole file.
    const std::string source =
        bv_image_partitioned(volumes.data(), volumes.size())
            ? service::join(session.fusePath, "volume-" + std::to_string(number) + ".raw")
            : image;
    if (source != image) {
        struct stat file {};
        if (stat(source.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
            file.st_uid != geteuid() || (file.st_mode & 07777) != 0400 ||
            static_cast<std::uint64_t>(file.st_size) != volume.length) {
            throw EngineFailure("isolation", MountText::imageNotPrivate);
        }
    }
    const GuestDriver &guest = guestDriver(volume);
    const auto [driver, arguments] =
        driverCommand(guest, source, session.guestPath, service_.programsFolder(),
                      service::join(service_.sessionDirectory(session.id), kGuestSocket));
    if (guest.own && !detail::isExecutableFile(driver)) {
        throw EngineFailure("installation", MountText::helperMissing);
    }

    privateDirectory(session.guestPath);
    service_.advance(session, MountPhase::mounting);
    try {
        MountCommand::recorded(
            driver, arguments, session, kGuestMountSeconds,
            [this](const MountSession &changed) { service_.save(changed); }, servicing);
    } catch (const EngineFailure &failure) {
        if (failure.code() != "storage") {
            throw;
        }
        throw EngineFailure("storage", unservableVolume(guest, image, volume));
    }

    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    const MountedFilesystem *mounted = mountAt(mounts, session.guestPath);
    if (mounted == nullptr || !mounted->readonly) {
        throw EngineFailure("identity", MountText::guestAccessMismatch);
    }
    servicing();
    session.guestDevice = mounted->source;
    // The sidebar shows the guest's own name where it has one.
    const std::string guestName = guestVolumeName(image, volume);
    session.finderName = guestName.empty() ? volumeName : guestName;
    session.message.reset();
    service_.advance(session, MountPhase::mounted);
    service_.idle_[session.id] = IdleDeadline{service_.now(), 0};
}

SessionHealth MountService::DiskImageRoad::health(const MountSession &session,
                                                  const MountedFilesystem *volume) const {
    const SessionHealth health = serving(session, volume);
    if (health != SessionHealth::serving) {
        return health;
    }
    if (!volume->readonly) {
        return SessionHealth::failed;
    }
    // The guest driver is the session's filesystem process: stopped, it
    // holds the volume's requests until it is continued. One that has ended
    // is reported by guestEnded.
    switch (lookAtGuest(session.guestPath).state) {
        case service::RecordedProcess::stopped:
            return SessionHealth::paused;
        case service::RecordedProcess::unknown:
            return SessionHealth::unknown;
        default:
            return SessionHealth::serving;
    }
}

std::optional<MountService::DiskImageRoad::GuestUse> MountService::DiskImageRoad::guestUse(
    const MountSession &session) const {
    const GuestLook look = lookAtGuest(session.guestPath);
    if (look.state != service::RecordedProcess::running) {
        return std::nullopt;
    }
    GuestUse use;
    if (look.own) {
        const std::string socket =
            service::join(service_.sessionDirectory(session.id), kGuestSocket);
        xqm_activity_status record{};
        if (xqm_activity_get(socket.c_str(), &record) != 0 || record.pid != look.pid ||
            record.start != look.start || !std::isfinite(record.last_read) ||
            record.last_read <= 0 || record.last_read > xqm_continuous_seconds()) {
            return std::nullopt;
        }
        use.record = record;
        return use;
    }
    bv_process_io io{};
    if (bv_process_io_counts(look.pid, &io) != 0) {
        return std::nullopt;
    }
    use.io = io;
    return use;
}

bool MountService::DiskImageRoad::guestEnded(const MountSession &session,
                                             const MountedFilesystem *volume) const {
    return serving(session, volume) == SessionHealth::serving && volume->readonly &&
           guestDriverGone(session.guestPath);
}

void MountService::DiskImageRoad::cleanUp(MountSession session, bool waiting) {
    // Only an attachment of this road is torn down here: its served image
    // at its own FUSE mount point, never a write session. A record made any
    // other way is kept for the build that made it.
    const std::string image = service::join(session.fusePath, "disk.raw");
    const bool ours = session.phase != MountPhase::writeFailed &&
                      (session.devices.empty() || session.devices == std::vector{image}) &&
                      (!session.wholeDisk || *session.wholeDisk == image);
    if (!ours) {
        throw EngineFailure("identity", MountText::attachmentUnconfirmed);
    }
    // A stopped worker holds every request to its image until it is
    // continued; the session is left as it is, as the direct road leaves
    // one, rather than its volume taken from under the programs that wait.
    if (!service_.workerEnded(session.id) &&
        service::recordedProcess(session.workerPID, session.workerStart) ==
            service::RecordedProcess::stopped) {
        throw EngineFailure("workerPaused", MountText::workerPaused);
    }
    if (lookAtGuest(session.guestPath).state == service::RecordedProcess::stopped) {
        throw EngineFailure("workerPaused", kGuestPaused);
    }
    if (session.storageCommand) {
        session.storageCommand->requireFinished();
        session.storageCommand.reset();
        service_.save(session);
    }
    const auto save_ = [this](const MountSession &changed) { service_.save(changed); };
    // The guest first: it holds disk.raw open.
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        const auto unmount = [&](std::vector<std::string> options) {
            unmountFuseVolume(session.guestPath, std::move(options), session, kUnmountSeconds,
                              save_, "unmount", MountText::volumeInUse);
        };
        try {
            unmount({"-u"});
        } catch (const EngineFailure &) {
            // A guest whose driver has ended fails every request and holds
            // nothing: a volume still in use is detached lazily, its users
            // keeping their dead descriptors until they close them.
            if (session.storageCommand ||
                mountAt(MountedFilesystem::snapshot(), session.guestPath) == nullptr ||
                !guestDriverGone(session.guestPath)) {
                throw;
            }
            unmount({"-u", "-z"});
        }
    }
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        throw EngineFailure("unmount", MountText::stillMounted);
    }
    if (mountAt(MountedFilesystem::snapshot(), session.fusePath) != nullptr) {
        // The kernel keeps a FUSE volume served until the last copy of its
        // mount goes, and a mount namespace made while the volume was mounted
        // (a sandbox's) holds one for as long as it lives. A guest driver
        // still running a second after its volume went from here serves such
        // copies, and holds disk.raw open for them: disk.raw's volume is
        // detached lazily and the worker is asked to finish below. From then
        // on the copies fail every request (the volume is read-only: nothing
        // is lost), and the driver, which this service did not start as a
        // process of its own, ends with the last copy.
        for (int check = 0;
             waiting && check < kGuestGraceChecks && guestDriverRuns(session.guestPath); ++check) {
            std::this_thread::sleep_for(kWorkerCheckInterval);
        }
        if (waiting && !session.storageCommand && guestDriverRuns(session.guestPath)) {
            session.message = kCopiesLetGo;
            service_.save(session);
            unmountFuseVolume(session.fusePath, {"-u", "-z"}, session, kUnmountSeconds, save_,
                              "unmount", kServedImageMounted);
        } else {
            unmountServedImage(session, waiting, save_);
        }
    }
    if (mountAt(MountedFilesystem::snapshot(), session.fusePath) != nullptr) {
        throw EngineFailure("unmount", kServedImageMounted);
    }

    // The read-only worker ends with its volume: a second to do so, then
    // SIGTERM and ten more.
    const auto runs = [&] { return service_.alive(session); };
    const int grace = waiting ? kWorkerGraceChecks : 1;
    for (int check = 0; runs() && check < grace; ++check) {
        std::this_thread::sleep_for(kWorkerCheckInterval);
    }
    if (runs()) {
        service::askToFinish(session.workerPID, session.workerStart);
        for (int check = 0; runs() && check < (waiting ? kWorkerTermChecks : 1); ++check) {
            std::this_thread::sleep_for(kWorkerCheckInterval);
        }
    }
    if (runs()) {
        throw EngineFailure("worker",
                            "The disk-image worker is still finishing. Its session was kept; "
                            "retry cleanup after it exits.");
    }
    // A worker that ended with its volume removed its mount point; one that
    // was killed left it behind.
    for (const std::string &directory : {session.fusePath, session.guestPath}) {
        if (rmdir(directory.c_str()) != 0 && errno != ENOENT) {
            throw EngineFailure(
                "cleanup", std::string("Cannot remove a mount directory: ") + std::strerror(errno));
        }
    }
    service_.advance(session, MountPhase::detached);
    service_.removeSession(session);
}

}  // namespace quorlin
