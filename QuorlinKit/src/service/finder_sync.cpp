// Keeping the file manager's sidebar in step with the mounted sessions: the
// service decides what must be listed and runs its own executable as the
// helper that edits the list.
#include <algorithm>
#include <exception>

#include "platform/clock.h"
#include "quorlin/service/finder_volumes.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "service_internal.h"

namespace quorlin {

namespace {}  // namespace

double MountService::uptime() const {
    return uptime_ ? uptime_() : static_cast<double>(bv_uptime_ticks()) / 1e9;
}

void MountService::syncFinderVolumes() {
    try {
        std::vector<MountedFilesystem> mounts;
        try {
            mounts = MountedFilesystem::snapshot();
        } catch (const std::exception &) {
            return;
        }

        // sessions_ is ordered by UUID, whose upper-case text sorts the same.
        FinderVolumes request;
        request.scope = directory_;
        for (const auto &[id, session] : sessions_) {
            // Every mounted volume is listed: a writable one (a backend) and
            // a read-only disk image's guest alike.
            if (!session.guestDevice) {
                continue;
            }
            const std::string guest = normalizedPath(session.guestPath);
            const std::string device = normalizedPath(*session.guestDevice);
            const bool mounted = std::any_of(mounts.begin(), mounts.end(), [&](const auto &m) {
                return normalizedPath(m.path) == guest && normalizedPath(m.source) == device;
            });
            if (mounted) {
                // A disk image's guest shows under its own name.
                request.volumes.push_back(FinderVolumes::Volume{
                    id, session.guestPath, session.finderName.value_or(session.mountName())});
            }
        }
        // Items of sessions that could not be loaded, or cannot be served,
        // must not look stale.
        request.removeStale = registryWarnings_.empty() && stranded_.empty();

        if (finderVolumes_ == request || uptime() < finderRetryAfter_) {
            return;
        }
        try {
            const std::string text = json::dump(request.toJson());
            if (text.size() > FinderVolumes::kRequestLimit) {
                throw EngineFailure("finder", "The file manager's volume request is too large.");
            }
            MountCommand::run(
                service::join(service::parentDirectory(worker_), "quorlin-service"),
                {"--finder-sync"}, kFinderSeconds, true,
                std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
            finderVolumes_ = std::move(request);
            finderRetryAfter_ = 0;
            finderWarning_.reset();
        } catch (...) {
            finderRetryAfter_ = uptime() + kFinderRetrySeconds;
            finderWarning_ =
                "The file manager's sidebar could not be updated. Use Open in File Manager to "
                "access mounted volumes.";
        }
    } catch (...) {
        // Nothing of the sidebar ever fails the service.
    }
}

}  // namespace quorlin
