// Lookups in the table of the kinds of mount.
#include "quorlin/mount_backend.h"

namespace quorlin {

std::span<const MountBackend> mountBackends() {
    return kMountBackends;
}

const MountBackend *mountBackend(const std::optional<std::string> &name) {
    for (const MountBackend &row : kMountBackends) {
        // An absent name matches the row whose name is null, and a given name skips that row:
        // comparing a string with a null pointer is undefined.
        if (name ? row.name != nullptr && *name == row.name : row.name == nullptr) {
            return &row;
        }
    }
    return nullptr;
}

const MountBackend &mountBackend(MountBackendKind kind) {
    for (const MountBackend &row : kMountBackends) {
        if (row.kind == kind) {
            return row;
        }
    }
    // A kind without a row gets the first one, so the order of the table matters and it must not
    // be empty.
    return kMountBackends.front();
}

const MountBackend *directReader(const std::optional<std::string> &filesystemType,
                                 const std::string &filesystem) {
    for (const MountBackend &row : kMountBackends) {
        if (!row.readsDirectly) {
            continue;
        }
        // The legacy name counts only when no type is given. A row that reads directly needs a
        // filesystemType, as it is compared without a null test.
        if (filesystemType
                ? *filesystemType == row.filesystemType
                : row.legacyFilesystem != nullptr && filesystem == row.legacyFilesystem) {
            return &row;
        }
    }
    return nullptr;
}

const MountBackend *servingFilesystem(const std::optional<std::string> &filesystemType) {
    for (const MountBackend &row : kMountBackends) {
        // Unlike in mountBackend(), an absent type matches no row.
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
