// The table of the kinds of mount.
#include "quorlin/mount_backend.h"

#include <array>

namespace quorlin {

namespace {

constexpr const char *kExtSuperblock = "Linux Ext2/3/4 Superblock verified @ LBA 2";

// clang-format off
constexpr std::array<MountBackend, 5> kBackends{{
    // kind, name, worker, filesystem process, guard, road,
    // filesystem type, reads directly, legacy filesystem text,
    // always writes, writes on request, write request version, volume shows access,
    // versions read-only and writable, record preferences
    {MountBackendKind::diskImage, nullptr, "quorlin-mount-worker", false, nullptr, MountRoad::diskImage,
     nullptr, false, nullptr,
     false, false, 0, true,
     3, 3, RecordPreferences::optional},
    {MountBackendKind::exfat, "exfat", "quorlin-exfat-worker", true, nullptr, MountRoad::direct,
     "exfat", false, nullptr,
     true, true, 6, true,
     4, 4, RecordPreferences::optional},
    {MountBackendKind::ext4, "ext4", "quorlin-ext4-worker", true, nullptr, MountRoad::direct,
     "ext", true, kExtSuperblock,
     false, true, 7, false,
     6, 7, RecordPreferences::required},
    {MountBackendKind::ntfs, "ntfs", "quorlin-ntfs-worker", true, nullptr, MountRoad::direct,
     "ntfs", false, nullptr,
     true, true, 7, true,
     8, 8, RecordPreferences::writable},
    {MountBackendKind::apfs, "apfs", "quorlin-apfs-worker", false, "quorlin-apfs-guard", MountRoad::writableImage,
     "apfs", false, nullptr,
     true, true, 7, true,
     5, 5, RecordPreferences::optional},
}};
// clang-format on

}  // namespace

std::span<const MountBackend> mountBackends() {
    return kBackends;
}

const MountBackend *mountBackend(const std::optional<std::string> &name) {
    for (const MountBackend &row : kBackends) {
        if (name ? row.name != nullptr && *name == row.name : row.name == nullptr) {
            return &row;
        }
    }
    return nullptr;
}

const MountBackend &mountBackend(MountBackendKind kind) {
    for (const MountBackend &row : kBackends) {
        if (row.kind == kind) {
            return row;
        }
    }
    return kBackends.front();
}

const MountBackend *directReader(const std::optional<std::string> &filesystemType,
                                 const std::string &filesystem) {
    for (const MountBackend &row : kBackends) {
        if (!row.readsDirectly) {
            continue;
        }
        if (filesystemType
                ? *filesystemType == row.filesystemType
                : row.legacyFilesystem != nullptr && filesystem == row.legacyFilesystem) {
            return &row;
        }
    }
    return nullptr;
}

const MountBackend *servingFilesystem(const std::optional<std::string> &filesystemType) {
    for (const MountBackend &row : kBackends) {
        if (filesystemType && row.filesystemType != nullptr &&
            *filesystemType == row.filesystemType) {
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
