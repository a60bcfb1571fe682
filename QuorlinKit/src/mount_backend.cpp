// The table of the kinds of mount.
#include "quorlin/mount_backend.h"

#include <array>
#include <cstring>

namespace quorlin {

namespace {

constexpr std::array<MountBackend, 5> kBackends{{
    // kind, name, road, always writes, writes on request, versions
    {MountBackendKind::diskImage, nullptr, MountRoad::diskImage, false, false, 3, 3},
    {MountBackendKind::exfat, "exfat", MountRoad::direct, true, true, 4, 4},
    {MountBackendKind::ext4, "ext4", MountRoad::direct, false, true, 6, 7},
    {MountBackendKind::ntfs, "ntfs", MountRoad::direct, true, true, 8, 8},
    {MountBackendKind::apfs, "apfs", MountRoad::writableImage, true, true, 5, 5},
}};

}  // namespace

const MountBackend *mountBackend(const std::optional<std::string> &name) {
    for (const MountBackend &row : kBackends) {
        if (name ? row.name != nullptr && *name == row.name : row.name == nullptr) {
            return &row;
        }
    }
    return nullptr;
}

bool isMountBackend(const std::optional<std::string> &name, MountBackendKind kind) {
    const MountBackend *row = mountBackend(name);
    return row != nullptr && row->kind == kind;
}

}  // namespace quorlin
