// The mount service's view of what is mounted: a fresh snapshot of the
// system's mount table whenever it needs one, and whether a path lies on
// local storage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlin {

// One entry of the mount table.
struct MountedFilesystem {
    std::string path;    // the mount point
    std::string source;  // what is mounted, e.g. a device node
    bool readonly = false;
    bool local = false;

    bool operator==(const MountedFilesystem &) const = default;

    // Every current mount in the order of the system's table, names decoded
    // as UTF-8 with ill-formed bytes replaced. Throws "mounts".
    static std::vector<MountedFilesystem> snapshot();

    // Whether `path` lies on local storage: the `local` flag of the mount
    // that covers it with the longest mount point (the first of equals), or
    // true when no mount covers it. Both sides are normalised first
    // (MountService::normalizedPath).
    static bool isLocalSource(std::string_view path, const std::vector<MountedFilesystem> &mounts);
};

}  // namespace quorlin
