// The record the mount service keeps for each session (`session.json`, and
// every control-socket reply), with the rules computed from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/engine_records.h"
#include "quorlin/json.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/network_source.h"

namespace quorlin {

// The lifecycle phases; the service sets them, no other value is produced.
// Records and replies carry each by its name (mountPhaseName).
enum class MountPhase {
    starting,
    attaching,
    attached,
    mounting,
    guardStarting,
    mounted,
    writeFailed,
    detached,
    // A session whose volume reported a failed write, or whose clean-up
    // after a failed mount failed in turn: kept as it is for the user to
    // recover.
    recoveryRequired,
};

// The phase's name in records and replies ("starting", "guardStarting",
// "recoveryRequired"...).
const char *mountPhaseName(MountPhase phase);
// The phase of a recorded name; none for a name no phase has.
std::optional<MountPhase> mountPhaseNamed(std::string_view name);

namespace json {

// A phase is stored by its name; any other text fails the decode.
template <>
struct Codec<MountPhase> {
    static MountPhase decode(const Json &value, std::string_view key);
    static Json encode(MountPhase value) { return mountPhaseName(value); }
};

}  // namespace json

// The storage tool run a session has in flight: the boot it was recorded in
// and the tool's process (0 and 0 until it has started).
struct StorageCommand {
    std::string boot;
    std::int32_t pid = 0;
    std::uint64_t start = 0;

    // All three keys are required.
    static StorageCommand fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const StorageCommand &) const = default;

    // Returns when the recorded tool cannot be running any more: it ran in
    // an earlier boot, or its pid no longer has the recorded start time.
    // Throws "commandRunning" while it still runs, "commandRecovery" when it
    // was recorded in this boot but never identified, and "identity" when
    // the boot cannot be told.
    void requireFinished() const;
};

// A plain value: 26 fields in declaration order, with the defaults of a new
// session. Fields without a default (id, operationID, path, sourceDevice,
// sourceInode, fusePath, guestPath) are set by whoever makes the record.
struct MountSession {
    std::int64_t version = 3;
    Uuid id;
    Uuid operationID;
    std::string path;
    std::uint64_t sourceDevice = 0;
    std::uint64_t sourceInode = 0;
    std::optional<NetworkSource> network;
    std::int32_t workerPID = 0;
    std::uint64_t workerStart = 0;
    std::string fusePath;
    std::string guestPath;
    std::vector<std::string> devices;
    std::optional<std::string> wholeDisk;
    std::optional<std::string> guestDevice;
    MountPhase phase = MountPhase::starting;
    std::optional<std::string> message;
    std::optional<ContainerInfo> info;
    // The installed FUSE version when the session was created.
    std::optional<std::string> backendVersion;
    std::optional<MountPreferences> preferences;
    std::optional<std::string> idleMessage;
    std::optional<std::string> finderName;
    std::optional<std::string> filesystemBackend;
    std::optional<std::int32_t> guardPID;
    std::optional<std::uint64_t> guardStart;
    std::optional<std::string> nativeDevice;
    std::optional<StorageCommand> storageCommand;

    // Every required key (all but the optionals above, "devices" and
    // "phase" included) must be present; unknown keys are ignored.
    static MountSession fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const MountSession &) const = default;

    bool mounted() const;
    // exfat, ntfs and apfs write; ext4 writes when its preferences say so.
    bool writable() const;
    // The version a writer stores: 9 network, 8 ntfs, 7/6 ext4 writing or
    // not, 5 apfs, 4 exfat, 3 otherwise.
    std::int64_t recordVersion() const;
    // Whether a stored record is consistent with its own kind.
    bool validRecordVersion() const;
    // "Dismiss Write Error", "Unmount" or "Retry Cleanup".
    std::string cleanupTitle() const;
    // The container's display name.
    std::string name() const;
    // The name of the mounted volume.
    std::string mountName() const;
};

}  // namespace quorlin
