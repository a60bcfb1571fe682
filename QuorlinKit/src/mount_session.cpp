// The mount session record, its JSON form and the rules computed from it.
#include "quorlin/mount_session.h"

#include <array>
#include <utility>

#include "kit_files.h"
#include "quorlin/engine_failure.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_messages.h"
#include "quorlin/runtime_protection.h"
#include "runtime/runtime.h"

namespace quorlin {

namespace {

// Serves both directions, so a phase written by name can be read back. A new phase needs a row
// here and a larger count; a count above the number of rows would leave null names for
// mountPhaseNamed to compare with.
constexpr std::array<std::pair<MountPhase, const char *>, 9> kPhaseNames{{
    {MountPhase::starting, "starting"},
    {MountPhase::attaching, "attaching"},
    {MountPhase::attached, "attached"},
    {MountPhase::mounting, "mounting"},
    {MountPhase::guardStarting, "guardStarting"},
    {MountPhase::mounted, "mounted"},
    {MountPhase::writeFailed, "writeFailed"},
    {MountPhase::detached, "detached"},
    {MountPhase::recoveryRequired, "recoveryRequired"},
}};

}  // namespace

// A phase without a row gives an empty string, which mountPhaseNamed does not accept.
const char *mountPhaseName(MountPhase phase) {
    for (const auto &[value, name] : kPhaseNames) {
        if (value == phase) {
            return name;
        }
    }
    return "";
}

std::optional<MountPhase> mountPhaseNamed(std::string_view name) {
    for (const auto &[value, known] : kPhaseNames) {
        if (name == known) {
            return value;
        }
    }
    return std::nullopt;
}

// The string codec runs first, so a value of the wrong type is handled there and only unknown
// names reach failDecode. That call must not return, because the phase is dereferenced right after
// it.
MountPhase json::Codec<MountPhase>::decode(const Json &value, std::string_view key) {
    const std::optional<MountPhase> phase =
        mountPhaseNamed(json::Codec<std::string>::decode(value, key));
    if (!phase) {
        failDecode(key, "is not a session phase");
    }
    return *phase;
}

// The three fields identify a process together: a pid can be reused, so the start time and boot
// identifier are needed to tell two holders apart.
StorageCommand StorageCommand::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    StorageCommand command;
    command.boot = r.required<std::string>("boot");
    command.pid = r.required<std::int32_t>("pid");
    command.start = r.required<std::uint64_t>("start");
    return command;
}

Json StorageCommand::toJson() const {
    json::ObjectWriter w;
    w.required("boot", boot);
    w.required("pid", pid);
    w.required("start", start);
    return w.take();
}

// Returns only when the command is known to be over and throws otherwise, so cleanup that calls
// this first does not go on beside a live or unknown command.
void StorageCommand::requireFinished() const {
    if (RuntimeProtection::bootIdentifier() != boot) {
        return;  // a process of an earlier boot cannot be running
    }
    // A pid or start of zero means there is no identity to look up, which leads to the second
    // failure below.
    if (pid > 0 && start != 0) {
        // A different start time means the recorded process has ended, even if its pid now belongs
        // to another one.
        if (xqm_process_start(pid) != start) {
            return;
        }
        throw EngineFailure("commandRunning",
                            "A Linux storage command is still running. Wait for it to finish, "
                            "then retry cleanup. The mount worker has been left running.");
    }
    // Without an identity, waiting and retrying cannot settle the matter; only a changed boot
    // identifier lets the first test pass.
    throw EngineFailure("commandRecovery",
                        "A storage command was interrupted before its identity was recorded. "
                        "Restart Linux before retrying cleanup. The container and mount worker "
                        "have been left alone.");
}

// Reads fields without judging whether they fit together. Callers need validRecordVersion to learn
// whether the version agrees with the rest.
MountSession MountSession::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    MountSession s;
    s.version = r.required<std::int64_t>("version");
    s.id = r.required<Uuid>("id");
    s.operationID = r.required<Uuid>("operationID");
    s.path = r.required<std::string>("path");
    s.sourceDevice = r.required<std::uint64_t>("sourceDevice");
    s.sourceInode = r.required<std::uint64_t>("sourceInode");
    s.network = r.optional<NetworkSource>("network");
    s.workerPID = r.required<std::int32_t>("workerPID");
    s.workerStart = r.required<std::uint64_t>("workerStart");
    s.fusePath = r.required<std::string>("fusePath");
    s.guestPath = r.required<std::string>("guestPath");
    s.devices = r.required<std::vector<std::string>>("devices");
    s.wholeDisk = r.optional<std::string>("wholeDisk");
    s.guestDevice = r.optional<std::string>("guestDevice");
    s.phase = r.required<MountPhase>("phase");
    s.message = r.optional<std::string>("message");
    s.info = r.optional<ContainerInfo>("info");
    s.backendVersion = r.optional<std::string>("backendVersion");
    s.preferences = r.optional<MountPreferences>("preferences");
    s.idleMessage = r.optional<std::string>("idleMessage");
    s.finderName = r.optional<std::string>("finderName");
    s.filesystemBackend = r.optional<std::string>("filesystemBackend");
    s.guardPID = r.optional<std::int32_t>("guardPID");
    s.guardStart = r.optional<std::uint64_t>("guardStart");
    s.nativeDevice = r.optional<std::string>("nativeDevice");
    s.storageCommand = r.optional<StorageCommand>("storageCommand");
    return s;
}

// Keys and the split between required and optional must match fromJson, or a record written here
// could not be read back.
Json MountSession::toJson() const {
    json::ObjectWriter w;
    w.required("version", version);
    w.required("id", id);
    w.required("operationID", operationID);
    w.required("path", path);
    w.required("sourceDevice", sourceDevice);
    w.required("sourceInode", sourceInode);
    w.optional("network", network);
    w.required("workerPID", workerPID);
    w.required("workerStart", workerStart);
    w.required("fusePath", fusePath);
    w.required("guestPath", guestPath);
    w.required("devices", devices);
    w.optional("wholeDisk", wholeDisk);
    w.optional("guestDevice", guestDevice);
    w.required("phase", phase);
    w.optional("message", message);
    w.optional("info", info);
    w.optional("backendVersion", backendVersion);
    w.optional("preferences", preferences);
    w.optional("idleMessage", idleMessage);
    w.optional("finderName", finderName);
    w.optional("filesystemBackend", filesystemBackend);
    w.optional("guardPID", guardPID);
    w.optional("guardStart", guardStart);
    w.optional("nativeDevice", nativeDevice);
    w.optional("storageCommand", storageCommand);
    return w.take();
}

bool MountSession::mounted() const {
    return phase == MountPhase::mounted;
}

// A backend that always writes counts as writable even without preferences. One that writes on
// request needs stored preferences with readOnly off, so missing preferences mean read-only.
bool MountSession::writable() const {
    const MountBackend *row = mountBackend(filesystemBackend);
    if (row == nullptr) {
        return false;
    }
    return row->alwaysWrites || (row->writesOnRequest && preferences && !preferences->readOnly);
}

// The network test comes first because a share record has version 9 whatever its backend;
// otherwise the backend's row and writable() choose the number.
std::int64_t MountSession::recordVersion() const {
    if (network) {
        return 9;
    }
    const MountBackend *row = mountBackend(filesystemBackend);
    if (row == nullptr) {
        return 3;
    }
    return writable() ? row->writableVersion : row->readOnlyVersion;
}

// Compares the stored version with what the other fields imply. Network records are settled
// entirely in their own branch and never reach the backend rules below it.
bool MountSession::validRecordVersion() const {
    const std::optional<std::string> &backend = filesystemBackend;
    const MountBackend *row = mountBackend(backend);
    if (network) {
        // A share has no local device or inode to record, so both must be zero.
        if (version != 9 || sourceDevice != 0 || sourceInode != 0) {
            return false;
        }
        // The location is stored twice, as text and as parts; a record in which they disagree is
        // refused.
        if (path != network->displayPath()) {
            return false;
        }
        // NetworkSource::validate accepts a missing volume ID, but a session record must have one.
        if (!network->volumeID) {
            return false;
        }
        // Turns a refused location into a plain false. Exceptions of other types still reach the
        // caller.
        try {
            network->validate();
        } catch (const EngineFailure &) {
            return false;
        }
        // readOnly and writable() must be opposites. Asking for writes on a backend that cannot
        // write gives false on both sides, so the record is refused.
        if (!preferences || preferences->readOnly == writable() || preferences->mountOnLogin) {
            return false;
        }
        // A share container mounts directly or as a read-only disk image, and
        // read-only only where its filesystem can be.
        if (backend && (row == nullptr || row->road != MountRoad::direct ||
                        (row->alwaysWrites && preferences->readOnly))) {
            return false;
        }
        return true;
    }
    // Without a backend, versions 1 to 3 are all accepted, though recordVersion yields a single
    // number.
    if (!backend) {
        return version >= 1 && version <= 3;
    }
    if (row == nullptr) {
        return false;
    }
    // The row decides how much the preferences matter: not at all, present in either mode, or
    // present with writing requested.
    switch (row->recordPreferences) {
        case RecordPreferences::optional:
            break;
        case RecordPreferences::required:
            if (!preferences) {
                return false;
            }
            break;
        case RecordPreferences::writable:
            if (!preferences || preferences->readOnly) {
                return false;
            }
            break;
    }
    // Catches a mismatch of mode too, such as a writable session carrying its backend's read-only
    // version when the two numbers differ.
    return version == recordVersion();
}

std::string MountSession::cleanupTitle() const {
    if (phase == MountPhase::writeFailed) {
        return MountText::dismissWriteErrorTitle;
    }
    if (phase == MountPhase::mounted) {
        return MountText::unmountTitle;
    }
    // Covers every remaining phase, including the early ones such as starting and attaching.
    return MountText::retryCleanupTitle;
}

std::string MountSession::name() const {
    return network ? detail::lastComponent(network->path) : detail::lastComponent(path);
}

// Writable sessions and direct mounts go by finderName, with a fixed name when it is absent;
// others take the last part of guestPath. The null test matters because writable() is also false
// when there is no row.
std::string MountSession::mountName() const {
    const MountBackend *row = mountBackend(filesystemBackend);
    if (writable() || (row != nullptr && row->road == MountRoad::direct)) {
        return finderName.value_or("Brimvale");
    }
    return detail::lastComponent(guestPath);
}

}  // namespace quorlin
