// Small helpers shared by the sources of the mount service.
#pragma once

#include <string>
#include <vector>

#include "quorlin/json.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"

namespace quorlin::service {

// A new random (version 4) UUID; throws "service" when the system's random
// source fails.
Uuid randomUuid();

// `directory` + "/" + `name`.
std::string join(const std::string &directory, const std::string &name);

}  // namespace quorlin::service

namespace quorlin {

// Whether some entry of `mounts` is mounted at `path` (both normalised).
inline const MountedFilesystem *mountAt(const std::vector<MountedFilesystem> &mounts,
                                        const std::string &path) {
    const std::string wanted = MountService::normalizedPath(path);
    for (const MountedFilesystem &entry : mounts) {
        if (MountService::normalizedPath(entry.path) == wanted) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace quorlin
