// The mount table snapshot and the local-storage test of a container path.
#include "quorlin/service/mounted_filesystem.h"

#include <new>

#include "platform/errors.h"
#include "platform/mounts.h"
#include "quorlin/engine_failure.h"
#include "quorlin/service/mount_service.h"
#include "utf8_text.h"

namespace quorlin {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Runs once per mount entry, with snapshot's vector arriving as the untyped context. Running out
// of memory becomes an error code, so that exception does not unwind through the table reader.
int collect(const bv_mount_entry *entry, void *context) {
    auto *mounts = static_cast<std::vector<MountedFilesystem> *>(context);
    try {
        mounts->push_back({detail::lossyUtf8(entry->path), detail::lossyUtf8(entry->source),
                           entry->readonly, entry->local});
    } catch (const std::bad_alloc &) {
        return -XQM_ENOMEM;
    }
    return 0;
}

// Whether the mount point covers the path: equal to it, or a whole-component
// prefix of it (so /media/Data does not cover /media/Database).
bool covers(std::string_view mountPoint, std::string_view path) {
    if (mountPoint == path) {
        return true;
    }
    // back() below needs a non-empty string.
    if (mountPoint.empty()) {
        return false;
    }
    // A mount point such as "/" already ends at a component boundary; looking for another slash
    // after it would reject "/media".
    if (mountPoint.back() == '/') {
        return startsWith(path, mountPoint);
    }
    // The size test comes first so that the index stays in range. For /media/Data and
    // /media/Database, index 11 holds 'b', so the result is false.
    return path.size() > mountPoint.size() && startsWith(path, mountPoint) &&
           path[mountPoint.size()] == '/';
}

}  // namespace

// Drops "/private" only before a whole tmp or var component: /private/tmp/x becomes /tmp/x, while
// /private/variable stays unchanged.
std::string normalizedMountPath(std::string_view path) {
    for (std::string_view top : {"/private/tmp", "/private/var"}) {
        if (path == top ||
            (startsWith(path, top) && path.size() > top.size() && path[top.size()] == '/')) {
            return std::string(path.substr(std::string_view("/private").size()));
        }
    }
    return std::string(path);
}

std::vector<MountedFilesystem> MountedFilesystem::snapshot() {
    std::vector<MountedFilesystem> mounts;
    if (bv_mount_table_read(collect, &mounts) != 0) {
        throw EngineFailure("mounts", "Cannot enumerate mounted filesystems.");
    }
    return mounts;
}

// The longest covering mount point decides: with "/" local and "/mnt/nas" not, /mnt/nas/a is
// matched at lengths 1 and 8 and gives false. A path that no entry covers counts as local.
bool MountedFilesystem::isLocalSource(std::string_view path,
                                      const std::vector<MountedFilesystem> &mounts) {
    const std::string wanted = MountService::normalizedPath(std::string(path));
    const MountedFilesystem *best = nullptr;
    std::size_t bestLength = 0;
    for (const MountedFilesystem &mount : mounts) {
        const std::string point = MountService::normalizedPath(mount.path);
        if (covers(point, wanted) && (best == nullptr || point.size() > bestLength)) {
            best = &mount;
            bestLength = point.size();
        }
    }
    return best == nullptr || best->local;
}

}  // namespace quorlin
