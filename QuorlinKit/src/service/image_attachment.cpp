// The disk-image road of a session: the served disk.raw checked, its guest
// volumes found (the image itself, or the partitions of its MBR or GPT), the
// chosen one mounted read-only by its userspace driver in the session's
// private directory, and the teardown that unmounts the guest, then disk.raw,
// and lets the worker go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "kit_files.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "runtime/runtime.h"
#include "service_internal.h"

namespace quorlin {

namespace {

constexpr std::size_t kSector = 512;
constexpr double kGuestMountSeconds = 30;
constexpr double kUnmountSeconds = 10;
constexpr auto kWorkerCheckInterval = std::chrono::milliseconds(50);
constexpr int kWorkerGraceChecks = 20;  // 1 second before SIGTERM
constexpr int kWorkerTermChecks = 40;   // 2 seconds after it
constexpr std::size_t kGptEntriesMax = 256;

const char *const kFusermount = "/usr/bin/fusermount3";
const char *const kFatDriver = "/usr/bin/fusefat";
const char *const kApfsDriver = "/usr/bin/fsapfsmount";

// The EFI system partition's type in a GPT (UEFI specification, 5.3.3), in
// its on-disk byte order.
constexpr std::array<std::uint8_t, 16> kEfiSystemType = {
    0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr std::uint8_t kMbrProtective = 0xee;
constexpr std::uint8_t kMbrEfiSystem = 0xef;

// One data volume of the image that a guest driver here can mount.
struct GuestVolume {
    std::string kind;  // "fat" or "apfs"
    std::uint64_t offset = 0;
};

std::uint32_t le32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint64_t le64(const std::uint8_t *bytes) {
    return le32(bytes) | static_cast<std::uint64_t>(le32(bytes + 4)) << 32;
}

bool readAt(int fd, std::uint8_t *buffer, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The guest at `offset`: a FAT boot sector (jump, 0x55AA and a FAT
// filesystem type text) or an APFS container superblock ("NXSB").
std::optional<std::string> guestAt(int fd, std::uint64_t offset) {
    std::array<std::uint8_t, kSector> sector{};
    if (!readAt(fd, sector.data(), sector.size(), offset)) {
        return std::nullopt;
    }
    if (std::memcmp(sector.data() + 32, "NXSB", 4) == 0) {
        return "apfs";
    }
    const bool jump = sector[0] == 0xeb || sector[0] == 0xe9;
    const bool signature = sector[510] == 0x55 && sector[511] == 0xaa;
    const bool fatText = std::memcmp(sector.data() + 82, "FAT32", 5) == 0 ||
                         std::memcmp(sector.data() + 54, "FAT", 3) == 0;
    if (jump && signature && fatText) {
        return "fat";
    }
    return std::nullopt;
}

// The image's data volumes that a driver here mounts, in the order of their
// partition entries: the image itself when it starts with a guest, else the
// partitions of its MBR or, behind a protective MBR, its GPT. EFI system
// partitions are never data volumes.
std::vector<GuestVolume> imageVolumes(const std::string &image) {
    detail::UniqueFd fd(open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw EngineFailure("storage", "The virtual image could not be read.");
    }
    std::vector<GuestVolume> volumes;
    if (const std::optional<std::string> kind = guestAt(fd.get(), 0)) {
        volumes.push_back({*kind, 0});
        return volumes;
    }
    std::array<std::uint8_t, kSector> mbr{};
    if (!readAt(fd.get(), mbr.data(), mbr.size(), 0) || mbr[510] != 0x55 || mbr[511] != 0xaa) {
        return volumes;
    }
    bool gpt = false;
    for (int slot = 0; slot < 4; ++slot) {
        const std::uint8_t *entry = mbr.data() + 446 + 16 * slot;
        const std::uint8_t type = entry[4];
        const std::uint64_t start = le32(entry + 8);
        gpt = gpt || type == kMbrProtective;
        if (type == 0 || type == kMbrProtective || type == kMbrEfiSystem || start == 0) {
            continue;
        }
        if (const std::optional<std::string> kind = guestAt(fd.get(), start * kSector)) {
            volumes.push_back({*kind, start * kSector});
        }
    }
    if (!gpt) {
        return volumes;
    }
    std::array<std::uint8_t, kSector> header{};
    if (!readAt(fd.get(), header.data(), header.size(), kSector) ||
        std::memcmp(header.data(), "EFI PART", 8) != 0) {
        return volumes;
    }
    const std::uint64_t table = le64(header.data() + 72);
    const std::uint32_t count = le32(header.data() + 80);
    const std::uint32_t size = le32(header.data() + 84);
    if (size < 128 || size > 4096 || count > kGptEntriesMax) {
        return volumes;
    }
    std::vector<std::uint8_t> entry(size);
    for (std::uint32_t index = 0; index < count; ++index) {
        if (!readAt(fd.get(), entry.data(), size, table * kSector + std::uint64_t{index} * size)) {
            break;
        }
        const bool unused =
            std::all_of(entry.begin(), entry.begin() + 16, [](std::uint8_t b) { return b == 0; });
        if (unused || std::equal(kEfiSystemType.begin(), kEfiSystemType.end(), entry.begin())) {
            continue;
        }
        const std::uint64_t start = le64(entry.data() + 32);
        if (const std::optional<std::string> kind = guestAt(fd.get(), start * kSector)) {
            volumes.push_back({*kind, start * kSector});
        }
    }
    return volumes;
}

// What a guest volume is mounted with: read-only, and nothing on it runs or
// counts as a device.
const char *const kGuestOptions = "ro,nosuid,nodev,noexec";

// The guest driver's command line for a volume of the image: read-only into
// `directory`. FAT's driver has no offset option, so it takes only a volume
// that starts the image.
std::pair<std::string, std::vector<std::string>> driverCommand(const GuestVolume &volume,
                                                               const std::string &image,
                                                               const std::string &directory) {
    if (volume.kind == "apfs") {
        std::vector<std::string> arguments{"-X", kGuestOptions};
        if (volume.offset != 0) {
            arguments.insert(arguments.end(), {"-o", std::to_string(volume.offset)});
        }
        arguments.insert(arguments.end(), {image, directory});
        return {kApfsDriver, arguments};
    }
    if (volume.offset != 0) {
        throw EngineFailure("partition",
                            "This FAT volume lies inside a partition table, which this build "
                            "cannot mount yet. Export the image and mount its partition "
                            "directly.");
    }
    return {kFatDriver, {"-o", kGuestOptions, image, directory}};
}

}  // namespace

void MountService::attachImage(MountSession &session, const MountRequest &request,
                               const std::function<void()> &servicing,
                               const std::string &volumeName) {
    const std::string image = service::join(session.fusePath, "disk.raw");

    // The image must be the user's alone, readable only.
    struct stat status {};
    if (stat(image.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 07777) != 0400) {
        throw EngineFailure("isolation", "The virtual image is not private to your account.");
    }
    session.phase = MountPhase::attaching;
    save(session);
    servicing();

    // The attachment of this platform is the served file itself, read by
    // the guest driver; its "devices" are the image.
    session.devices = {image};
    session.wholeDisk = image;
    session.phase = MountPhase::attached;
    save(session);

    const std::vector<GuestVolume> volumes = imageVolumes(image);
    const std::int64_t count = static_cast<std::int64_t>(volumes.size());
    const bool chosen =
        request.partition ? (*request.partition >= 1 && *request.partition <= count) : count == 1;
    if (!chosen) {
        throw EngineFailure("partition", count == 0
                                             ? "No supported data filesystem was found."
                                             : "This image contains " + std::to_string(count) +
                                                   " data volumes. Choose a partition number in "
                                                   "Advanced, from 1 to " +
                                                   std::to_string(count) + ".");
    }
    const GuestVolume &volume = volumes[request.partition ? *request.partition - 1 : 0];
    const auto [driver, arguments] = driverCommand(volume, image, session.guestPath);

    privateDirectory(session.guestPath);
    session.phase = MountPhase::mounting;
    save(session);
    MountCommand::recorded(
        driver, arguments, session, kGuestMountSeconds,
        [this](const MountSession &changed) { save(changed); }, servicing);

    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    const MountedFilesystem *guest = mountAt(mounts, session.guestPath);
    if (guest == nullptr || !guest->readonly) {
        throw EngineFailure("identity",
                            "The guest filesystem did not mount at its expected location with the "
                            "requested access mode.");
    }
    servicing();
    session.guestDevice = guest->source;
    session.finderName = volumeName;
    session.phase = MountPhase::mounted;
    session.message.reset();
    save(session);
    idle_[session.id] = IdleDeadline{now(), 0};
}

void MountService::cleanupDiskImage(MountSession session, bool waiting) {
    // Only an attachment of this road is torn down here: its served image
    // at its own FUSE mount point, never a write session. A record made any
    // other way is kept for the build that made it.
    const std::string image = service::join(session.fusePath, "disk.raw");
    const bool ours = session.phase != MountPhase::writeFailed &&
                      (session.devices.empty() || session.devices == std::vector{image}) &&
                      (!session.wholeDisk || *session.wholeDisk == image);
    if (!ours) {
        throw EngineFailure("identity",
                            "The attachment identity cannot be confirmed. The session was kept "
                            "for recovery.");
    }
    if (session.storageCommand) {
        session.storageCommand->requireFinished();
        session.storageCommand.reset();
        save(session);
    }
    const auto save_ = [this](const MountSession &changed) { save(changed); };
    // The guest first: it holds disk.raw open.
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        MountCommand::recorded(kFusermount, {"-u", session.guestPath}, session, kUnmountSeconds,
                               save_, {});
    }
    if (mountAt(MountedFilesystem::snapshot(), session.guestPath) != nullptr) {
        throw EngineFailure("unmount", "The filesystem is still mounted. Cleanup has stopped.");
    }
    if (mountAt(MountedFilesystem::snapshot(), session.fusePath) != nullptr) {
        MountCommand::recorded(kFusermount, {"-u", session.fusePath}, session, kUnmountSeconds,
                               save_, {});
    }
    if (mountAt(MountedFilesystem::snapshot(), session.fusePath) != nullptr) {
        throw EngineFailure("unmount", "The virtual disk is still mounted. Cleanup has stopped.");
    }

    // The read-only worker ends with its volume: a second to do so, then
    // SIGTERM and two more.
    const auto runs = [&] { return alive(session); };
    const int grace = waiting ? kWorkerGraceChecks : 1;
    for (int check = 0; runs() && check < grace; ++check) {
        std::this_thread::sleep_for(kWorkerCheckInterval);
    }
    if (runs()) {
        kill(static_cast<pid_t>(session.workerPID), SIGTERM);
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
    session.phase = MountPhase::detached;
    save(session);
    removeSession(session);
}

}  // namespace quorlin
