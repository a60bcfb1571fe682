// The kinds of mount a session can have, one row each: the name that session
// records and the engine's verification carry, the road the service takes to
// mount it, and what its access and record version follow from. Every rule
// that depends on the kind of mount reads this table rather than the name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlin {

enum class MountBackendKind { diskImage, exfat, ext4, ntfs, apfs };

// How the service mounts a session: a worker with its own filesystem
// process, the read-only disk-image worker with a guest driver, or the
// writable disk-image worker behind the APFS guard.
enum class MountRoad { direct, diskImage, writableImage };

struct MountBackend {
    MountBackendKind kind;
    // The session record's `filesystemBackend`; null for the read-only disk
    // image, whose records carry none.
    const char *name;
    MountRoad road;
    // Whether a session writes whatever its preferences say, and whether it
    // writes when its preferences ask for it.
    bool alwaysWrites;
    bool writesOnRequest;
    // The record versions of a read-only and of a writable session.
    std::int64_t readOnlyVersion;
    std::int64_t writableVersion;
};

// The row of a recorded `filesystemBackend` (none: the read-only disk
// image); null for a name this build does not know.
const MountBackend *mountBackend(const std::optional<std::string> &name);

// Whether a recorded `filesystemBackend` is the row of `kind`.
bool isMountBackend(const std::optional<std::string> &name, MountBackendKind kind);

}  // namespace quorlin
