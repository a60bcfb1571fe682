// Sessions stranded under another mount root of the user: records whose mount
// point lies in a temporary directory this service does not use (an earlier
// build kept it elsewhere, or another login had another one). They are listed
// and dismissed, never served: a dismissal touches only the user's own FUSE
// volumes at the paths the record names, in folders that are the user's alone.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fuse_mount_point.h"
#include "platform/mounts.h"
#include "platform/user_dirs.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service/mount_service.h"
#include "service_internal.h"

namespace quorlin {

namespace {

constexpr auto kWorkerCheckInterval = std::chrono::milliseconds(50);
constexpr int kWorkerChecks = 100;
// Volumes mounted over one another at one path: each is unmounted in turn.
constexpr int kStackedVolumes = 4;

const char *const kStrandedListing =
    "This session was left by a mount service that used another mount folder (an earlier "
    "Brimvale build, or another login), which this service cannot serve. Unmount it to dismiss "
    "it: its volume is unmounted where one is left, and its record is removed.";

// The top mount at one path, as the mount table shows it.
struct TopMount {
    std::string path;
    bool found = false;
    bool usersFuse = false;
};

int findTop(const bv_mount_entry *entry, void *context) {
    auto *top = static_cast<TopMount *>(context);
    if (top->path == entry->path) {
        // A later entry at the same point lies over the earlier ones.
        top->found = true;
        top->usersFuse =
            entry->fuse_owner >= 0 && entry->fuse_owner == static_cast<long long>(geteuid());
    }
    return 0;
}

// How the mount table names `path`: the folder that holds it resolved, as
// the kernel shows mount points; the path itself when that folder is gone.
std::string tablePath(const std::string &path) {
    const std::string folder = service::parentDirectory(path);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        return path;
    }
    const std::string leaf = path.substr(path.rfind('/') + 1);
    return std::string(resolved) == "/" ? "/" + leaf : std::string(resolved) + "/" + leaf;
}

std::optional<TopMount> topMount(const std::string &path) {
    TopMount top;
    top.path = tablePath(path);
    if (bv_mount_table_read(findTop, &top) != 0) {
        return std::nullopt;
    }
    return top;
}

bool privateFolder(const std::string &path) {
    return bv_private_directory_check(path.c_str(), nullptr, 0) == 0;
}

}  // namespace

std::vector<std::string> MountService::otherMountRoots() const {
    // Without its own mount root the service cannot tell which are others.
    if (mountRoot_.empty()) {
        return {};
    }
    std::vector<std::string> places;
    const int rc = bv_user_temp_dir_places(
        [](const char *place, void *context) {
            try {
                static_cast<std::vector<std::string> *>(context)->emplace_back(place);
                return 0;
            } catch (const std::bad_alloc &) {
                return -XQM_ENOMEM;
            }
        },
        &places);
    if (rc != 0) {
        throw std::bad_alloc();
    }
    // Each place as written and, where it exists, as the real path that a
    // service of it took for its mount root; the place this service uses is
    // none of them, under whichever name.
    std::vector<std::string> roots;
    for (const std::string &place : places) {
        std::vector<std::string> forms{place + "Brimvale"};
        char resolved[PATH_MAX];
        if (realpath(place.c_str(), resolved) != nullptr) {
            forms.push_back(std::string(resolved) + "/Brimvale");
        }
        if (std::find(forms.begin(), forms.end(), mountRoot_) != forms.end()) {
            continue;
        }
        for (const std::string &root : forms) {
            if (std::find(roots.begin(), roots.end(), root) == roots.end()) {
                roots.push_back(root);
            }
        }
    }
    return roots;
}

MountSession MountService::strandedListing(const MountSession &session) {
    MountSession listed = session;
    // A write failure stays what it is: its own text says how to dismiss it.
    if (listed.phase != MountPhase::writeFailed) {
        listed.phase = MountPhase::recoveryRequired;
        listed.message = kStrandedListing;
    }
    return listed;
}

void MountService::refuseWhileStranded() const {
    if (stranded_.empty()) {
        return;
    }
    const std::string id = stranded_.begin()->first.text();
    throw EngineFailure(
        "registry", "Session " + id +
                        " was left by a mount service that used another mount folder (an "
                        "earlier Brimvale build, or another login), which this service cannot "
                        "serve. Dismiss it before mounting another container: unmount it (Retry "
                        "Cleanup in Brimvale, or brimvale unmount " +
                        id + "). Existing sessions remain available.");
}

void MountService::dismissStranded(const MountSession &session) {
    if (session.storageCommand) {
        session.storageCommand->requireFinished();
    }
    const std::string directory = sessionDirectory(session.id);
    const std::string root = service::parentDirectory(session.fusePath);
    // Only what lies in folders of the user's alone is touched: the session
    // directory, and the other mount root with the temporary directory that
    // holds it. Nobody else can put a volume or a link there.
    const bool sessionOwned = privateFolder(directory);
    const bool rootOwned = privateFolder(service::parentDirectory(root)) && privateFolder(root);
    const auto owned = [&](const std::string &path) {
        const std::string folder = service::parentDirectory(path);
        return folder == directory ? sessionOwned : folder == root && rootOwned;
    };

    // Innermost first: the guest volume (a disk image's, or the guard's),
    // the private guest mount of a writable disk image, then the volume
    // that the worker served.
    std::vector<std::string> paths;
    if (session.guestPath != session.fusePath) {
        paths.push_back(session.guestPath);
    }
    const MountBackend *row = mountBackend(session.filesystemBackend);
    if (row != nullptr && row->road == MountRoad::writableImage) {
        paths.push_back(service::join(directory, "apfs"));
    }
    paths.push_back(session.fusePath);

    std::vector<std::string> unmounted;
    for (const std::string &path : paths) {
        bool cleared = true;
        for (int volume = 0; volume < kStackedVolumes; ++volume) {
            const std::optional<TopMount> top = topMount(path);
            if (!top) {
                throw EngineFailure("mounts", "Cannot enumerate mounted filesystems.");
            }
            if (!top->found) {
                break;
            }
            // Anything but the user's own FUSE volume was never this
            // system's: it is left as it is.
            if (!top->usersFuse) {
                cleared = false;
                break;
            }
            if (!owned(path)) {
                throw EngineFailure(
                    "unmount", "The volume at " + path +
                                   " was left mounted: the folder that holds it is not private "
                                   "to your account, so it cannot be told apart from another "
                                   "account's. Check it, unmount it with fusermount3 -u, then "
                                   "unmount this session again.");
            }
            const int rc = bv_fuse_unmount_unused(path.c_str());
            if (rc == -XQM_EBUSY) {
                throw EngineFailure("unmount", MountText::stillMounted);
            }
            if (rc != 0) {
                const std::optional<TopMount> after = topMount(path);
                if (!after || after->found) {
                    throw EngineFailure("unmount", MountText::stillMounted);
                }
            }
        }
        if (cleared) {
            unmounted.push_back(path);
        }
    }

    // The worker that served the volume closes its container once the
    // volume is gone.
    for (int check = 0;; ++check) {
        const service::RecordedProcess worker =
            service::recordedProcess(session.workerPID, session.workerStart);
        if (worker != service::RecordedProcess::running &&
            worker != service::RecordedProcess::stopped) {
            break;
        }
        if (check + 1 >= kWorkerChecks) {
            throw EngineFailure("worker", MountText::filesystemWorkerFinishing);
        }
        std::this_thread::sleep_for(kWorkerCheckInterval);
    }

    // The empty mount points go; a folder that cannot be removed stays
    // where it is (in the session directory, it keeps the record too).
    for (const std::string &path : unmounted) {
        struct stat status {};
        if (owned(path) && lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            (void)rmdir(path.c_str());
        }
    }
    removeSessionFiles(session, false);
    stranded_.erase(session.id);
}

}  // namespace quorlin
