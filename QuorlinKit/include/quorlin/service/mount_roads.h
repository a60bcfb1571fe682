// The three roads a session's mount takes, one object each, chosen per
// session from its kind's row (quorlin/mount_backend.h): the direct road (a
// worker with its own filesystem process), the disk image (the read-only
// worker serving disk.raw, and a guest driver) and the writable disk image
// (the writable worker, a read-write guest and the guard). Each starts a
// session from its first record to "mounted", says whether a mounted session
// still serves its volume, and tears a session down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/process_info.h"
#include "quorlin/control_protocol.h"
#include "quorlin/mount_session.h"
#include "quorlin/secret_bytes.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"

namespace quorlin {

// What one look at the process table and at one mount table tells of a
// mounted session: it serves its volume; it has failed (a process of it
// ended or was replaced, or the volume there is not the one it recorded); a
// process of it is stopped, and its requests wait until it is continued,
// which harms nothing; or the look could not tell (a process could not be
// looked up), which proves nothing.
enum class SessionHealth { serving, failed, paused, unknown };

// What a road's start is given besides the session.
struct MountService::RoadStart {
    const MountRequest &request;
    const SecretBytes &credentials;
    // The name chosen for the session's volume.
    const std::string &volumeName;
    // Keeps a network admission answering; does nothing for a local mount.
    std::function<void()> servicing;
};

class MountService::Road {
  public:
    explicit Road(MountService &service) : service_(service) {}
    Road(const Road &) = delete;
    Road &operator=(const Road &) = delete;
    virtual ~Road() = default;

    // From the record saved in "starting" to "mounted": the worker, then the
    // road's own steps, the session saved at each phase and its idle clock
    // started. A failure leaves the session as far as it got, for cleanUp.
    virtual void start(MountSession &session, const RoadStart &start) = 0;
    // Whether a mounted session still serves its volume: its processes run
    // as recorded and `volume` (the mount at its guestPath, or null) is the
    // one it recorded.
    virtual SessionHealth health(const MountSession &session,
                                 const MountedFilesystem *volume) const = 0;
    // Tears the session down and removes it; `waiting` allows the bounded
    // waits for its processes, otherwise every wait is a single check.
    virtual void cleanUp(MountSession session, bool waiting) = 0;

  protected:
    // The worker and the filesystem process it named still run as recorded
    // (paused while one of them is stopped) and `volume` is the session's
    // recorded volume.
    SessionHealth serving(const MountSession &session, const MountedFilesystem *volume) const;

    MountService &service_;
};

class MountService::DirectRoad final : public MountService::Road {
  public:
    using Road::Road;
    void start(MountSession &session, const RoadStart &start) override;
    SessionHealth health(const MountSession &session,
                         const MountedFilesystem *volume) const override;
    void cleanUp(MountSession session, bool waiting) override;

  private:
    // Unmounts the session's volume where it is still mounted: normally
    // while its worker and filesystem process run as recorded, lazily when
    // the process that served it has ended; refuses a paused worker, a
    // filesystem process still finishing and a volume of another identity.
    // `facts` are the container's, as recorded or as the worker reported.
    void unmountVolume(MountSession &session, const std::optional<ContainerInfo> &facts);
    // Whether the session's filesystem process, with its volume no longer
    // mounted here, serves nothing but copies of the mount that other mount
    // namespaces hold: it and its worker still run as recorded, and it
    // answers for its volume with no transfer in flight.
    bool servesOnlyCopies(const MountSession &session) const;
};

// The guest volume is the request's partition number among the data volumes
// found in disk.raw, mounted read-only by its driver at `guestPath`.
class MountService::DiskImageRoad final : public MountService::Road {
  public:
    using Road::Road;
    void start(MountSession &session, const RoadStart &start) override;
    SessionHealth health(const MountSession &session,
                         const MountedFilesystem *volume) const override;
    // Refused while the worker or the guest driver is stopped. The guest
    // volume unmounted (detached lazily when in use and its driver has
    // ended), then disk.raw's volume (detached lazily when the guest's
    // driver still serves copies of its volume in other mount namespaces),
    // the worker given its time to end (then SIGTERM), the guest directory
    // and the session removed.
    void cleanUp(MountSession session, bool waiting) override;

    // What the guest driver serving the session's volume tells of its use:
    // every request a program makes of the volume, including those that the
    // driver's and the kernel's caches answer without a read of disk.raw,
    // and no free-space question. Brimvale's own drivers keep an activity
    // record ("guest.sock" in the session directory, checked to come from the
    // driver found); the system's APFS driver keeps none, and its I/O counts
    // (bv_process_io) are given instead, which the idle check compares with
    // bv_fuse_only_free_space_asked.
    struct GuestUse {
        std::optional<xqm_activity_status> record;
        std::optional<bv_process_io> io;
    };
    // None when no driver of this user serves the session's guest directory,
    // it is stopped, or it cannot be asked.
    std::optional<GuestUse> guestUse(const MountSession &session) const;

    // Whether a session that still serves `volume` (its worker running, the
    // guest volume mounted read-only as recorded) has lost the process of
    // its guest driver: the volume is still listed, but every request to it
    // fails.
    bool guestEnded(const MountSession &session, const MountedFilesystem *volume) const;
};

// The guest is mounted read-write in the session's private directory "apfs"
// and shown at `guestPath` by the guard.
class MountService::WritableImageRoad final : public MountService::Road {
  public:
    using Road::Road;
    void start(MountSession &session, const RoadStart &start) override;
    SessionHealth health(const MountSession &session,
                         const MountedFilesystem *volume) const override;
    // The guard stopped, the guest volume unmounted (the detach), SIGUSR1 to
    // a worker whose session is kept inside the container, disk.raw's volume
    // unmounted, the worker's end awaited (never signalled), the write
    // session completed or kept, the private directories and the session
    // removed.
    void cleanUp(MountSession session, bool waiting) override;

    // Starts the guard over the private mount and proves its volume.
    void startGuard(MountSession &session);
    // Whether the session's guard is still the recorded running process.
    bool guardAlive(const MountSession &session) const;
    // Unmounts the guard's volume and waits for the guard: true when no
    // guard was recorded or it ended with a clean "unmounted" line.
    bool stopGuard(MountSession &session, bool waiting);
    // Once worker and guard have ended: completes the container's write
    // session marked beside it, or keeps it (phase "writeFailed").
    void completeWrite(MountSession &session, bool dismissing);
};

}  // namespace quorlin
