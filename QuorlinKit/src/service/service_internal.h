// Small helpers shared by the sources of the mount service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit_system.h"
#include "platform/process.h"

#include "quorlin/json.h"
#include "quorlin/mount_backend.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"

namespace quorlin::service {

// A new random (version 4) UUID; throws "service" when the system's random
// source fails.
Uuid randomUuid();

// `directory` + "/" + `name`.
std::string join(const std::string &directory, const std::string &name);

// The directory that holds `path`: everything before its last slash, or "/"
// when that slash is the first character or there is none.
std::string parentDirectory(const std::string &path);

// Where a session of `road` shows its volume: a direct volume is the user's
// at the FUSE mount point; a read-only disk image's guest is mounted in the
// session's private directory; a writable one's is shown by its guard beside
// the FUSE mount point.
inline std::string guestPath(MountRoad road, const std::string &fusePath,
                             const std::string &sessionDirectory, const std::string &volumeName) {
    switch (road) {
        case MountRoad::direct:
            return fusePath;
        case MountRoad::writableImage:
            return fusePath + "-volume";
        case MountRoad::diskImage:
            break;
    }
    return join(sessionDirectory, volumeName);
}

// What the process table says of a process that a session recorded by its pid
// and start time.
enum class RecordedProcess {
    running,
    stopped,
    // No process has the pid any more, it has exited and waits to be reaped,
    // or the pid names a later process (or another user's); also a record
    // that names no process at all.
    ended,
    // The process could not be looked up for any other reason: nothing is
    // proven of it.
    unknown,
};
RecordedProcess recordedProcess(std::int64_t pid, std::uint64_t start);

// Asks the recorded process to finish (SIGTERM) while it is still that
// process, running and not stopped. The request goes through a watch taken
// before the identity is checked, so a later process that reuses the pid is
// never signalled. Whether the request was sent.
bool askToFinish(std::int64_t pid, std::uint64_t start);

// The phase of a session kept after a teardown that failed: "recoveryRequired",
// unless it had not got past "starting" or holds a write failure.
inline MountPhase keptPhase(MountPhase phase) {
    return phase == MountPhase::starting || phase == MountPhase::writeFailed
               ? phase
               : MountPhase::recoveryRequired;
}

}  // namespace quorlin::service

namespace quorlin {

// A child this instance started (a worker or the guard). Asking whether it
// runs reaps it once it has ended, without ever waiting for it. A child still
// unreaped when the object goes (a teardown that found it ended by its process
// entry a moment before it could be reaped, or still finishing) is not
// signalled, only handed to reapWhenEnded.
class MountService::WorkerChild {
  public:
    explicit WorkerChild(bv_child child) : child_(child) {}
    WorkerChild(const WorkerChild &) = delete;
    WorkerChild &operator=(const WorkerChild &) = delete;
    ~WorkerChild() {
        if (running()) {
            detail::reapWhenEnded(child_);
        }
    }

    // Reaps the child once it has ended; false from then on.
    bool running() {
        if (ended_) {
            return false;
        }
        if (bv_child_wait(&child_, 0, nullptr) == 0) {
            ended_ = true;
            bv_child_release(&child_);
        }
        return !ended_;
    }

  private:
    bv_child child_;
    bool ended_ = false;
};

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

// Starts a child of the service (a worker or the guard) with an explicit
// argument vector after `program`, the fixed child environment, "/" as its
// working directory and the given standard streams (-1: none). Throws
// ProcessStartError.
bv_child spawnServiceChild(const std::string &program, const std::vector<std::string> &arguments,
                           int input, int output, int error);

// The served disk.raw of a disk-image session, checked to be the user's own
// regular file with exactly `mode`, then recorded as the session's
// attachment (this platform attaches the served file itself), each step
// through `advance`. Returns its path; throws "isolation".
std::string attachServedImage(MountSession &session, mode_t mode,
                              const std::function<void(MountSession &, MountPhase)> &advance,
                              const std::function<void()> &servicing);

// Unmounts the FUSE volume at `path` with fusermount3 (`options`, then the
// path), recorded in the session (`save` writes each change). fusermount3
// refuses a volume that is in use (a file open on it, a working directory in
// it) with words of its own; that refusal, once the tool has ended and the
// volume is still mounted, is thrown as `code` with `inUse`, this system's
// words for the volume that stays (for the user's volume, that a program uses
// it). A time-out (the tool still recorded as running) and every other
// failure pass unchanged.
void unmountFuseVolume(const std::string &path, std::vector<std::string> options,
                       MountSession &session, double timeout,
                       const std::function<void(const MountSession &)> &save, const char *code,
                       const char *inUse);

// Unmounts the volume that serves disk.raw with fusermount3 -u, recorded in
// the session. A guest driver closes the image only after its own unmount has
// returned, writing its last blocks first, so the volume stays busy for a
// moment: while `waiting` the unmount is tried again every 0.2 seconds for up
// to 10 seconds as long as the volume is still mounted. Throws the last
// failure.
void unmountServedImage(MountSession &session, bool waiting,
                        const std::function<void(const MountSession &)> &save);

}  // namespace quorlin
