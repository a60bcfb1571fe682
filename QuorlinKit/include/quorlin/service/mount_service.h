// The per-user mount service: one object per runtime directory that owns the
// session registry on disk, serves the control socket one connection at a
// time, and admits mounts by ticket.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorlin/control_protocol.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/mount_session.h"
#include "quorlin/runtime_protection.h"
#include "quorlin/secret_bytes.h"
#include "quorlin/service/finder_volumes.h"
#include "quorlin/service/mount_replay.h"
#include "quorlin/service/mounted_filesystem.h"
#include "quorlin/service_build.h"
#include "runtime/activity.h"

namespace quorlin {

enum class SessionHealth;  // quorlin/service/mount_roads.h

// What a service may be given instead of its defaults (tests do).
struct MountServiceOptions {
    // Replaces the continuous clock, in seconds.
    std::function<double()> clock;
    // The folder of the service's own build, where the mount worker and
    // every sibling program are looked up; the running executable's folder
    // when empty.
    std::string programs;
    // Replaces the uptime clock (stops during sleep), in seconds.
    std::function<double()> uptime;
};

// Single-threaded: every member runs on the thread that called run().
// Clocks are continuous-clock seconds (xqm_continuous_seconds).
class MountService {
  public:
    static constexpr std::size_t kSessionLimit = 16;
    static constexpr std::size_t kWarningLimit = 8;
    static constexpr std::size_t kRecordLimit = 65536;
    static constexpr int kPollMilliseconds = 3000;
    static constexpr double kAdmissionSeconds = 120;
    static constexpr double kMaintenanceSeconds = 3;
    // The sidebar helper writes and flushes two small files; on a busy
    // machine its start and flushes can take seconds, and a helper cut off
    // then would report a sidebar failure that never happened.
    static constexpr double kFinderSeconds = 30;
    static constexpr double kFinderRetrySeconds = 30;

    // The network mount being admitted: the connection its "mount" came on,
    // its deadline, the next maintenance and, once chosen, its session.
    struct NetworkAdmission {
        int client = -1;
        double deadline = 0;
        double maintenance = 0;
        std::optional<Uuid> sessionID;
    };

    // `directory` is the runtime directory: made absolute against the
    // working directory, normalised and, where it exists, with links
    // resolved. The default worker, and the folder where every sibling
    // program is looked up, is "quorlin-mount-worker" beside the running
    // executable.
    explicit MountService(const std::string &directory, MountServiceOptions options = {});
    MountService(const MountService &) = delete;
    MountService &operator=(const MountService &) = delete;
    ~MountService();

    // Start-up checks, the service lock, the pid file, the control socket,
    // the registry, then the poll loop until an accepted "shutdown" or a
    // failing poll. Returns normally also when another instance holds the
    // lock. Start-up failures are thrown as EngineFailure.
    void run();

    // -- Session registry ---------------------------------------------------

    // Writes "session.json" of the session atomically, then registers it.
    void save(const MountSession &session);
    // The one step that moves a session to another phase: sets it and saves
    // the record.
    void advance(MountSession &session, MountPhase phase);
    // Rebuilds the registry from the runtime directory; damaged records
    // become warnings. Throws only when the directory cannot be listed.
    void load();
    // A small record file of the user, not followed through a link, at
    // most 65536 bytes. Throws "registry".
    static Bytes readBounded(const std::string &path);
    // Creates the directory (and its parents) when missing, then requires a
    // real directory of the effective user with mode 0700 ("permissions").
    static void privateDirectory(const std::string &path);
    // Deletes the session's known files and its directory, then forgets
    // it. Keeps everything when the directory holds anything else.
    void removeSession(const MountSession &session);
    // A session whose record is sound but whose mount point lies under
    // another of the user's mount roots, one this service does not use (an
    // earlier build's, or that of another login's temporary directory): it
    // is listed with what it is, refuses new mounts and is dismissed by an
    // unmount, but never served (no reconciliation, idle check or sidebar).
    const std::map<Uuid, MountSession> &stranded() const { return stranded_; }
    bool networkLocationInUse(const NetworkSource &source) const;
    bool networkVolumeInUse(const std::string &volumeID) const;

    // A path under "/private/tmp" or "/private/var" without "/private".
    static std::string normalizedPath(const std::string &path);

    // -- Control requests ---------------------------------------------------

    // Reads one request from a connected socket, acts on it and sends the
    // one reply. Throws nothing; an unreadable request gets no reply.
    void handle(int connection);
    // Whether the service may be stopped: no admission, no session and no
    // session directory (loaded or not). Throws when the runtime directory
    // cannot be listed.
    bool canRestart() const;

    // -- Mounting -----------------------------------------------------------

    // A "mount" request with its credentials, by ticket from version 5 on.
    void performMount(const MountRequest &request, const SecretBytes &credentials, int client);
    // Called while a network mount waits: notices a client that went away
    // ("cancelled") and the deadline ("networkTimeout"), handles at most one
    // queued connection, and runs maintenance at most every 3 seconds.
    void serviceAdmission();

    // -- State, for the program's entry and for tests -----------------------

    // The session bus the program adopted at its start: when the address
    // that the starting client handed over was refused, every reply's
    // warnings say so, why, and what the service does without it.
    void noteSessionBus(const RuntimeProtection::SessionBusAdoption &adoption);

    const std::string &directory() const { return directory_; }
    const std::string &worker() const { return worker_; }
    const std::string &mountRoot() const { return mountRoot_; }
    const std::map<Uuid, MountSession> &sessions() const { return sessions_; }
    const std::vector<std::string> &registryWarnings() const { return registryWarnings_; }
    const std::optional<MountServiceInfo> &serviceInfo() const { return serviceInfo_; }
    const MountReplay &replay() const { return replay_; }
    const std::optional<std::string> &finderWarning() const { return finderWarning_; }
    const std::optional<std::string> &sessionBusWarning() const { return sessionBusWarning_; }
    bool stopping() const { return stopping_; }

  private:
    // The tests of the admission wait set up an admission directly.
    friend struct MountServiceTestAccess;

    // A worker or guard this instance started: reaped once it has ended.
    class WorkerChild;

    // One pass of each maintenance step, in this order.
    void maintenance();
    void reconcile();
    // The pass over `mounts`, the mount table read at its start.
    void reconcile(const std::vector<MountedFilesystem> &mounts);
    void checkIdle();
    // Starts the sidebar helper when the volumes to list have changed since
    // its last successful run; a failure leaves a warning and a retry after
    // 30 seconds of uptime.
    void syncFinderVolumes();
    // Reaps every worker and guard of this instance that has ended, whatever
    // the state of its session: a child that ends is never left a zombie
    // until its session's teardown. Runs with each maintenance pass and
    // after each handled connection.
    void reapChildren();

    std::string sessionDirectory(const Uuid &id) const;
    // Writes "session.json" of the session atomically without registering
    // it.
    void writeRecord(const MountSession &session) const;
    // removeSession()'s files and directory; a record it had deleted already
    // is written back when the directory stays, registered again only when
    // `registered`.
    void removeSessionFiles(const MountSession &session, bool registered);
    // The mount roots of the user's other temporary directories: where a
    // record's mount point makes its session stranded.
    std::vector<std::string> otherMountRoots() const;
    // A stranded session as replies list it: kept for recovery, with a text
    // that says what it is and how to dismiss it.
    static MountSession strandedListing(const MountSession &session);
    // Unmounts what a stranded session left mounted where it can prove the
    // volume the user's own, waits for its worker, and removes its record.
    // Throws, keeping the record, when a volume stays.
    void dismissStranded(const MountSession &session);
    // Refuses a mount while a stranded session is kept, saying how to
    // dismiss it.
    void refuseWhileStranded() const;
    std::vector<std::string> replyWarnings() const;
    MountReply reply(const Uuid &operationID) const;
    // The action of a checked request; the ticket of a "prepare-mount".
    std::optional<Uuid> dispatch(MountRequest &request, const SecretBytes &credentials,
                                 int connection);
    // Tears a session down through its road and removes it; `waiting`
    // allows the bounded waits for its processes, otherwise every wait is a
    // single check.
    void cleanup(MountSession session, bool waiting = true);
    // Whether the session's worker is still the recorded running process.
    bool alive(const MountSession &session) const;
    // Whether `children` knows the session's worker and it has ended.
    bool workerEnded(const Uuid &id) const;
    // The session's activity record from its own serving process, or none;
    // a writable disk-image session's from its guard unless `raw` asks for
    // its worker's own.
    std::optional<xqm_activity_status> activity(const MountSession &session,
                                                bool raw = false) const;
    // What the session's road and a fresh mount table tell of it now
    // (quorlin/service/mount_roads.h); unknown when the table cannot be read.
    SessionHealth health(const MountSession &session) const;
    // What a mounted session says when a process that served its volume has
    // ended while the volume is still at its guestPath in `mounts` (the
    // recorded one): the filesystem process or guest driver, else the
    // worker; null when none has, or the volume is not there.
    const char *endedServer(const MountSession &session,
                            const std::vector<MountedFilesystem> &mounts) const;

    // -- The roads of a session (quorlin/service/mount_roads.h) --
    class Road;
    class DirectRoad;
    class DiskImageRoad;
    class WritableImageRoad;
    struct RoadStart;
    // The road of the session's kind; null for a kind this build does not
    // know.
    Road *road(const MountSession &session) const;
    // The start every road shares: the worker of the session's kind with the
    // credentials on its input, the wait for its volume, the volume's
    // privacy and the worker's result recorded in `info`.
    void startWorker(MountSession &session, const RoadStart &start);
    // The worker's command line after its program.
    static std::vector<std::string> workerArguments(const MountSession &session,
                                                    const MountRequest &request,
                                                    const std::string &directory,
                                                    const std::string &volumeName);

    // -- The steps of a mount --
    // What admission learns of a mount's source.
    struct MountSource;
    // Refuses a mount that the registry, the request or the installation
    // does not allow, before anything is looked at.
    void requireAdmissible(const MountRequest &request, const SecretBytes &credentials) const;
    // The local container (resolved, on local storage, without a session) or
    // the network location (valid, without a session).
    MountSource resolveSource(const MountRequest &request) const;
    // The engine's verification of the source with the credentials, for a
    // use that only reads when `readOnly` (a local container file cut short
    // then verifies as far as it is held); refuses a container that needs
    // recovery (but for an unfinished write session alone, which only a
    // writable mount refuses) or a network container without its own
    // identity.
    void verify(MountSource &source, const SecretBytes &credentials, bool readOnly,
                const std::function<void()> &servicing);
    // The kind of mount for the verified container and the requested
    // access, its programs present; refuses writing to a container with an
    // unfinished write session.
    const MountBackend &chooseBackend(const MountRequest &request, const MountSource &source) const;
    // The session's volume name, directories and first record, saved in
    // phase "starting".
    MountSession createSession(const MountRequest &request, const MountSource &source,
                               const MountBackend &backend, std::string &volumeName);
    // After a failed start: stops a network worker that never mounted and
    // tears the session down; when that fails too, keeps the session with
    // both texts and throws "recovery".
    void undoFailedMount(const MountSession &session, const std::exception &failure);

    // Whether the last line of a file of the session directory is an
    // "unmounted" event with error 0.
    static bool completedEvent(const std::string &directory, const std::string &name);
    // The first (or last) non-empty line of a file of the session directory.
    static Bytes workerEvent(const std::string &directory, bool last, const std::string &name);
    // The error a worker that stopped or never mounted left behind.
    static EngineFailure workerError(const std::string &directory);
    void applyPreferences(const MountRequest &request);
    Uuid mountAndRemember(const MountRequest &request, const SecretBytes &credentials);
    MountSession mount(const MountRequest &request, const SecretBytes &credentials);
    void mountAtLogin(std::uint32_t session);

    double now() const;
    double uptime() const;
    // The folder of the worker, where every sibling program is looked up.
    std::string programsFolder() const;

    std::function<double()> clock_;
    std::function<double()> uptime_;
    std::string directory_;
    std::string worker_;
    std::string mountRoot_;
    std::map<Uuid, MountSession> sessions_;
    std::map<Uuid, IdleDeadline> idle_;
    std::vector<std::string> registryWarnings_;
    std::map<Uuid, MountSession> stranded_;
    std::map<std::string, std::string> loginIssues_;
    std::optional<MountServiceInfo> serviceInfo_;
    bool stopping_ = false;
    std::optional<FinderVolumes> finderVolumes_;
    double finderRetryAfter_ = 0;
    std::optional<std::string> finderWarning_;
    std::optional<std::string> sessionBusWarning_;
    MountReplay replay_;
    int controlSocket_ = -1;
    std::optional<NetworkAdmission> admission_;
    std::map<Uuid, double> cleanupRetry_;
    std::map<Uuid, std::shared_ptr<WorkerChild>> children_;
    std::map<Uuid, std::shared_ptr<WorkerChild>> guards_;
    std::unique_ptr<DirectRoad> directRoad_;
    std::unique_ptr<DiskImageRoad> diskImageRoad_;
    std::unique_ptr<WritableImageRoad> writableImageRoad_;
};

}  // namespace quorlin
