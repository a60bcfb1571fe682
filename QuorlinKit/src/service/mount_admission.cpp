// Admitting a mount: the ticket, the network admission wait that keeps the
// service answering, the checks every mount passes before anything is
// started, remembering credentials, and the mounts after sign-in.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>

#include "kit_files.h"
#include "kit_system.h"
#include "quorlin/backend_availability.h"
#include "quorlin/library_store.h"
#include "quorlin/mount_backend.h"
#include "quorlin/mount_messages.h"
#include "quorlin/saved_credentials.h"
#include "quorlin/service/mount_command.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "runtime/runtime.h"
#include "service_internal.h"
#include "xqm/event_lines.h"

namespace quorlin {

namespace {

// The low byte of the credential request's little-endian kind: 3 is a
// portable-keyfile request.
constexpr std::uint8_t kKeyfileRequestKind = 3;
// Upper bounds in bytes for the credentials of one request, picked by requireAdmissible according
// to the source. Credentials of 10000 bytes pass for a network container and are refused for a
// local one.
constexpr std::size_t kLocalCredentialLimit = 8192;
constexpr std::size_t kNetworkCredentialLimit = 12844;
constexpr double kLocalVerifySeconds = 30;
constexpr double kNetworkVerifySeconds = 60;

// Why a container is refused for writing. The platform's drivers write
// neither FAT (a guest no kind of mount serves) nor APFS (the writable disk
// image, which no driver here writes), and such a container mounts
// read-only; any other refusal means the container's facts or the client do
// not allow writing.
EngineFailure writeRefusal(const ContainerInfo &verified) {
    // A container without a reported filesystem type matches neither the FAT test nor, through its
    // type, an APFS driver. It then falls to the general refusal at the end unless the reported
    // write backend says otherwise.
    const std::optional<std::string> &type = verified.filesystemType();
    if (type == "fat") {
        return EngineFailure("writeUnsupported",
                             "FAT containers mount read-only on Linux. Mount this container "
                             "read-only.");
    }
    // Two lookups lead to the APFS message: the driver that serves the detected filesystem, and
    // the write backend the engine named. Either may be null, so each is tested before its road is
    // read.
    const MountBackend *serving = servingFilesystem(type);
    const MountBackend *reported = verified.experimentalWriteBackend
                                       ? mountBackend(verified.experimentalWriteBackend)
                                       : nullptr;
    if ((serving != nullptr && serving->road == MountRoad::writableImage) ||
        (reported != nullptr && reported->road == MountRoad::writableImage)) {
        return EngineFailure("writeUnsupported",
                             "APFS containers mount read-only on Linux. Mount this container "
                             "read-only.");
    }
    return EngineFailure("writeUnsupported", MountText::writeUnsupported);
}

// Whether all the recovery a local container needs is for a write session
// that an earlier writable mount never closed (a failed write, a killed
// process, a power cut): the session marks with intact checkpoints, which
// recoveryCopyAvailable false says. Nothing was saved past its last saved
// state and nothing in it is known to be damaged, so it mounts read-only
// there, and only writing waits for a repair. (The engine refuses a network
// container with an unfinished session itself, with its own advice.)
bool unfinishedWriteSession(const std::optional<NetworkSource> &network,
                            const ContainerInfo &verified) {
    // Missing optional facts count as false. With recovery required, writeRecoveryRequired true
    // and recoveryCopyAvailable absent the result is true; if writeRecoveryRequired is absent it
    // is false, and verify then refuses the container as damaged.
    return !network && verified.recoveryRequired() &&
           verified.writeRecoveryRequired.value_or(false) &&
           !verified.recoveryCopyAvailable.value_or(false);
}

}  // namespace

// Runs one mount request from start to end. A network request first gets an admission record,
// which serviceAdmission reads while the mount waits. Requests from version 5 on must name the
// running service instance and go through replay_; older ones mount directly.
void MountService::performMount(const MountRequest &request, const SecretBytes &credentials,
                                int client) {
    if (request.network) {
        NetworkAdmission admission;
        admission.client = client;
        // Maintenance is due at once, so the first serviceAdmission call that gets that far runs
        // it.
        admission.maintenance = now();
        admission.deadline = now() + kAdmissionSeconds;
        admission_ = admission;
    }
    // The admission ends with this call, whatever its outcome.
    struct AdmissionEnd {
        // Holds a reference to the member, so the destructor clears admission_ on a normal return
        // and when a step throws. Without that, a later local mount would find a stale client and
        // deadline.
        std::optional<NetworkAdmission> &admission;
        ~AdmissionEnd() { admission.reset(); }
    } admissionEnd{admission_};

    if (request.version < 5) {
        mountAndRemember(request, credentials);
        return;
    }
    // The instance must match before replay_ is consulted. A service without serviceInfo_ refuses
    // these requests too.
    if (!serviceInfo_ || request.serviceInstance != serviceInfo_->instance) {
        throw EngineFailure("mountRequestExpired",
                            "The mount service changed. Refresh the sessions before starting a "
                            "new mount; this request was not repeated.");
    }
    // replay_ gets the current time, a test of whether a given session is still mounted, and the
    // mount itself, whose result is the new session's ID.
    replay_.perform(
        request, now(),
        [this](const Uuid &id) {
            const auto found = sessions_.find(id);
            return found != sessions_.end() && found->second.mounted();
        },
        [&] { return mountAndRemember(request, credentials); });
}

// One turn of service work during a network mount: look for a cancelled client, check the
// deadline, answer at most one waiting control connection, then run maintenance if due. It throws
// to abandon the mount, so callers must be able to unwind at each point where they call it.
void MountService::serviceAdmission() {
    if (!admission_) {
        return;
    }
    std::uint8_t byte = 0;
    // The peek neither blocks nor consumes data. Zero means the client closed its end, and a
    // positive count means it sent something; both cancel the mount. An open, quiet connection
    // gives EAGAIN or EWOULDBLOCK, and that or an interrupted call lets the wait go on.
    const ssize_t peeked = recv(admission_->client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        throw EngineFailure("cancelled",
                            "The network connection was cancelled. Any unfinished mount is kept "
                            "for recovery.");
    }
    // Reaching the deadline exactly already counts as too late.
    if (!(now() < admission_->deadline)) {
        throw EngineFailure("networkTimeout",
                            "The network connection did not finish within two minutes. Any "
                            "unfinished mount is kept for recovery.");
    }
    // A zero timeout makes this a test, not a wait. Further connections stay queued until the next
    // turn.
    pollfd ready{controlSocket_, POLLIN, 0};
    if (controlSocket_ >= 0 && poll(&ready, 1, 0) > 0) {
        detail::UniqueFd connection(xqm_socket_accept(controlSocket_));
        if (connection) {
            // The request is handled in the middle of the outer mount, so sessions_ can differ
            // after this call. Code that calls servicing has to repeat checks that depend on it,
            // as verify does for the volume identity.
            handle(connection.get());
        }
    }
    // The clock is read again because handling a connection may have taken time.
    const double clock = now();
    if (clock < admission_->maintenance) {
        return;
    }
    // The next due time is set before the work starts, so the interval counts from the start of
    // one run to the start of the next.
    admission_->maintenance = clock + kMaintenanceSeconds;
    maintenance();
}

// Mounts first and stores credentials afterwards, so credentials that did not open the container
// are not saved. Once the mount has succeeded, trouble with saving or with the login record
// becomes a login issue or is passed over, and the session ID is still returned.
Uuid MountService::mountAndRemember(const MountRequest &request, const SecretBytes &credentials) {
    const bool remember = request.remember.value_or(false);
    // Checked before mounting, because the entry ID is the key the credentials are stored under.
    if (remember && !request.entryID) {
        throw EngineFailure("protocol", "Saving credentials requires a library entry.");
    }
    const bool loginMount = request.preferences && request.preferences->mountOnLogin;
    // The empty test must come first, since the kind is read from byte 0. A keyfile request is
    // refused both for remembering and for an entry set to mount at login, before anything has
    // started.
    if (!credentials.empty() && credentials.data()[0] == kKeyfileRequestKind &&
        (remember || loginMount)) {
        throw EngineFailure("keyfileRequired", MountText::keyfileRequired);
    }
    const MountSession session = mount(request, credentials);

    if (remember && !credentials.empty()) {
        SavedMountCredentials saved;
        saved.frame = SecretBytes::copyOf(credentials.bytes());
        saved.partition = request.partition;
        // Device and inode tie the saved credentials to this very file. mountAtLogin compares
        // them, so a different file later placed at the same path is not opened with them.
        saved.device = session.sourceDevice;
        saved.inode = session.sourceInode;
        // Marks the numbering order that mountAtLogin demands before it uses a saved partition
        // number.
        saved.partitionOrder = 1;
        const std::string name = session.network ? detail::lastComponent(session.network->path)
                                                 : detail::lastComponent(session.path);
        try {
            SavedCredentials::save(saved, *request.entryID, name);
        } catch (const std::exception &failure) {
            // The container is mounted by now, so the failure is recorded for the entry instead of
            // thrown. Returning here keeps the code below from erasing the issue just set.
            loginIssues_[request.entryID->text()] = ControlProtocol::replyError(failure).message();
            return session.id;
        }
    }
    // A successful manual mount settles the entry's earlier login issue, whether or not
    // credentials were remembered. It is removed from memory and from login.json; otherwise
    // mountAtLogin could read it back from the file during the same login.
    if (request.entryID) {
        const std::string entry = request.entryID->text();
        loginIssues_.erase(entry);
        const std::string recordPath = service::join(directory_, "login.json");
        LoginAttempts record;
        try {
            const Bytes bytes = readBounded(recordPath);
            record = LoginAttempts::fromJson(json::parse(
                std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())));
        } catch (const std::exception &) {
            // With no readable login record there is nothing to correct, and writing a fresh one
            // here would lose the list of attempted entries.
            return session.id;
        }
        record.issues.erase(entry);
        try {
            const std::string text = json::dump(record.toJson());
            detail::writeAtomically(
                recordPath,
                std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
        } catch (const std::exception &failure) {
            loginIssues_[entry] = ControlProtocol::replyError(failure).message();
        }
    }
    return session.id;
}

// -- The steps of a mount -----------------------------------------------------

struct MountService::MountSource {
    // The container's real path, or the network container's display path.
    std::string path;
    // What the volume name is derived from.
    std::string namingPath;
    // Identity of a local file, used to recognise it under another name. Both stay zero for a
    // network container, which is matched by location and volume ID instead.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<NetworkSource> network;
    // Empty until verify fills it. chooseBackend dereferences it without a test, so verify has to
    // run first.
    std::optional<ContainerInfo> verified;
};

// Checks that need neither the container nor the engine, made before the source is touched. A
// failure here leaves no folder, record or process behind.
void MountService::requireAdmissible(const MountRequest &request,
                                     const SecretBytes &credentials) const {
    if (!registryWarnings_.empty()) {
        throw EngineFailure("registry",
                            "Resolve the damaged session records before mounting another "
                            "container. Existing sessions remain available.");
    }
    refuseWhileStranded();
    request.preferences.value_or(MountPreferences{}).validate();
    // Every recorded session counts, whatever its phase, so one kept for recovery or after a
    // failed write also takes a place.
    if (sessions_.size() >= kSessionLimit) {
        throw EngineFailure("limit",
                            "Unmount or recover an existing session before mounting another "
                            "container.");
    }
    const std::size_t limit = request.network ? kNetworkCredentialLimit : kLocalCredentialLimit;
    if (credentials.empty() || credentials.size() > limit) {
        throw EngineFailure("protocol", "A mount request needs a source and credentials.");
    }
    if (const auto issue = BackendAvailability::current().setupIssue()) {
        throw EngineFailure("backend", *issue);
    }
    if (!detail::isExecutableFile(worker_)) {
        throw EngineFailure("installation",
                            "The mount helper is missing. Reinstall Brimvale before mounting.");
    }
}

// Turns the request into a MountSource. A local file gets its real path, identity and naming path
// here; a network container gets only its validated location, and verify supplies the rest.
MountService::MountSource MountService::resolveSource(const MountRequest &request) const {
    MountSource source;
    if (request.network) {
        source.network = *request.network;
        source.network->validate();
        // Compares by location before the engine connects. The same volume reached through a
        // different location is caught in verify, once its ID is known.
        if (networkLocationInUse(*source.network)) {
            throw EngineFailure("busy", "This network container already has a session.");
        }
        return source;
    }
    if (!request.path) {
        throw EngineFailure("source", MountText::selectContainer);
    }
    // One snapshot serves both checks, so the given path and the resolved one are judged against
    // the same mount table.
    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    const auto requireLocal = [&](const std::string &candidate) {
        if (!MountedFilesystem::isLocalSource(candidate, mounts)) {
            throw EngineFailure("source", MountText::localStorageOnly);
        }
    };
    // The path is checked as given before realpath follows it, and the result is checked again
    // below, because a symbolic link on a local disk can lead to another filesystem.
    requireLocal(*request.path);
    char buffer[PATH_MAX];
    if (realpath(request.path->c_str(), buffer) == nullptr) {
        throw EngineFailure("source", MountText::selectContainer);
    }
    source.path = buffer;
    requireLocal(source.path);
    // The resolved path should no longer end in a link. lstat makes sure: a link put there in the
    // meantime is refused, as are directories and devices.
    struct stat file {};
    if (lstat(source.path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        throw EngineFailure("source", MountText::selectContainer);
    }
    source.device = file.st_dev;
    source.inode = file.st_ino;
    // Matching device and inode finds the same file through a hard link, where the path strings
    // differ.
    for (const auto &[id, session] : sessions_) {
        if (!session.network && session.sourceDevice == source.device &&
            session.sourceInode == source.inode) {
            // A writable session that ended without confirming its writes is
            // kept, with what the user has to know, until it is dismissed.
            if (session.phase == MountPhase::writeFailed) {
                throw EngineFailure("busy",
                                    "This container's writable session ended with an error that "
                                    "is kept until it is dismissed: unmount session " +
                                        id.text() +
                                        " once more to dismiss it, then mount the container "
                                        "again.");
            }
            throw EngineFailure("busy",
                                "This container already has a session, possibly through "
                                "another filename.");
        }
    }
    source.namingPath = source.path;
    return source;
}

// Has the engine open the container with the credentials and report its facts, then completes the
// source from them. On return source.verified is set and path and namingPath are filled for both
// kinds of source. The credentials are handed to the command apart from its argument list.
void MountService::verify(MountSource &source, const SecretBytes &credentials, bool readOnly,
                          const std::function<void()> &servicing) {
    const std::string engine = service::join(programsFolder(), "quorlin-engine");
    const auto decodeInfo = [](const Bytes &output) {
        return ContainerInfo::fromJson(json::parse(
            std::string_view(reinterpret_cast<const char *>(output.data()), output.size())));
    };
    if (!source.network) {
        std::vector<std::string> arguments{"verify", source.path};
        if (readOnly) {
            arguments.emplace_back(BV_READ_ONLY_ARGUMENT);
        }
        // A local check passes no servicing callback; the network branch passes one so that the
        // service keeps answering during its longer limit of 60 seconds.
        source.verified = decodeInfo(MountCommand::run(engine, arguments, kLocalVerifySeconds, true,
                                                       credentials.bytes(), {}, {}));
    } else {
        NetworkSource &network = *source.network;
        std::vector<std::string> arguments{"verify-network"};
        for (const std::string &argument : network.arguments()) {
            arguments.push_back(argument);
        }
        for (const std::string &argument : network.identityArgument()) {
            arguments.push_back(argument);
        }
        source.verified = decodeInfo(MountCommand::run(engine, arguments, kNetworkVerifySeconds,
                                                       true, credentials.bytes(), servicing, {}));
        // One more turn after the engine has finished catches a late cancellation or a passed
        // deadline. It also comes before the in-use test below, so that test sees any session
        // changes made by the request handled here.
        servicing();
        const ContainerInfo &verified = *source.verified;
        // Absent facts refuse the mount: a container that does not report a network profile, or
        // has no volume ID, cannot be told apart from one already in use.
        if (!verified.networkProfile.value_or(false) || !verified.volumeID ||
            networkVolumeInUse(*verified.volumeID)) {
            throw EngineFailure("busy",
                                "This network container already has a session or has no "
                                "authenticated identity.");
        }
        // The ID just verified becomes part of the source, and the completed value is validated
        // again. createSession copies it into the session.
        network.volumeID = verified.volumeID;
        network.validate();
        source.path = network.displayPath();
        source.namingPath = "/" + network.name();
    }

    const ContainerInfo &verified = *source.verified;
    // An unfinished local write session passes here even for a writable request; chooseBackend
    // then refuses the writing and leaves read-only mounting open.
    if (verified.recoveryRequired() && !unfinishedWriteSession(source.network, verified)) {
        throw EngineFailure("recovery", MountText::damagedCheckpoint);
    }
}

// Picks the driver row for the request and confirms its programs are installed. Read-only requests
// start from the default row and switch to a direct reader when one serves the filesystem;
// writable requests must meet every write condition or throw.
const MountBackend &MountService::chooseBackend(const MountRequest &request,
                                                const MountSource &source) const {
    const ContainerInfo &verified = *source.verified;
    const MountPreferences preferences = request.preferences.value_or(MountPreferences{});
    const MountBackend *row = mountBackend(std::nullopt);
    if (!preferences.readOnly) {
        if (unfinishedWriteSession(source.network, verified)) {
            throw EngineFailure("recovery", MountText::unfinishedWriteSession);
        }
        // Writing covers the whole volume, so even partition 1 is refused here, though the direct
        // reader below accepts it.
        if (request.version < 6 || request.partition) {
            throw EngineFailure("writeUnsupported", MountText::writeWholeVolume);
        }
        const std::optional<std::string> &reported = verified.experimentalWriteBackend;
        const MountBackend *written = reported ? mountBackend(reported) : nullptr;
        // The engine must allow writing, its named backend must be known here, and the request
        // must be new enough for it. If a row asks for version 7, a version 6 request is unusable.
        // A null row makes this false, which keeps the next test from dereferencing it.
        const bool usable = verified.experimentalWriteSupported.value_or(false) &&
                            written != nullptr && request.version >= written->writeRequestVersion;
        // No driver on this platform writes FAT (no row) or APFS.
        if (!usable || !written->writesHere()) {
            throw writeRefusal(verified);
        }
        row = written;
    } else if (const MountBackend *reader =
                   directReader(verified.filesystemType(), verified.filesystem())) {
        row = reader;
        // No partition and partition 1 mean the same volume here; partition 2, for example, is
        // refused.
        if (request.partition && *request.partition != 1) {
            throw EngineFailure("partition",
                                "This ext filesystem has one unpartitioned volume. Clear the "
                                "partition number in Advanced.");
        }
    }

    const std::string programs = programsFolder();
    const std::string workerPath = service::join(programs, row->worker);
    // The worker is needed in each case. A row with filesystemProcess also needs a program of the
    // same name ending in -filesystem, and a row with a guard needs that program too. Checking now
    // reports a missing one before any session exists.
    const bool helpersPresent =
        detail::isExecutableFile(workerPath) &&
        (!row->filesystemProcess || detail::isExecutableFile(workerPath + "-filesystem")) &&
        (row->guard == nullptr || detail::isExecutableFile(service::join(programs, row->guard)));
    if (!helpersPresent) {
        throw EngineFailure("installation", MountText::helperMissing);
    }
    return *row;
}

// Builds the session record and its private folders, and returns the chosen name through
// volumeName for the road to use. No driver is started here.
MountSession MountService::createSession(const MountRequest &request, const MountSource &source,
                                         const MountBackend &backend, std::string &volumeName) {
    const MountPreferences preferences = request.preferences.value_or(MountPreferences{});
    const Uuid id = service::randomUuid();
    // Links the waiting network admission to its session before the road starts and servicing runs
    // again.
    if (admission_) {
        admission_->sessionID = id;
    }
    // Names taken by recorded sessions are gathered along with the last component of each current
    // mount point, so the new name is kept apart from mounts made by other programs as well.
    std::vector<std::string> used;
    for (const auto &[key, session] : sessions_) {
        used.push_back(session.mountName());
    }
    for (const MountedFilesystem &mounted : MountedFilesystem::snapshot()) {
        used.push_back(detail::lastComponent(mounted.path));
    }
    // The first call, given no used names, yields the plain label. Commas are replaced before the
    // second call compares it with the used names, so a label such as "a,b" is tested for a clash
    // as "a-b".
    std::string label = MountNaming::unique(source.namingPath, preferences.volumeLabel, {});
    std::replace(label.begin(), label.end(), ',', '-');
    volumeName = MountNaming::unique(source.namingPath, label, used);

    privateDirectory(mountRoot_);
    privateDirectory(sessionDirectory(id));

    MountSession session;
    session.id = id;
    session.operationID = request.operationID;
    session.path = source.path;
    session.sourceDevice = source.device;
    session.sourceInode = source.inode;
    session.network = source.network;
    // Built from the random session ID and not the volume name, so it does not depend on the label
    // the user chose.
    session.fusePath = service::join(mountRoot_, id.text());
    session.guestPath =
        service::guestPath(backend.road, session.fusePath, sessionDirectory(id), volumeName);
    session.info = source.verified;
    session.backendVersion = BackendAvailability::current().version;
    session.preferences = preferences;
    if (backend.name != nullptr) {
        session.filesystemBackend = backend.name;
    }
    session.finderName = volumeName;
    session.version = session.recordVersion();
    // Comes last, so the session enters the starting phase with its fields complete.
    advance(session, MountPhase::starting);
    return session;
}

// Clears up after a road failed to start. If cleanup works it returns and mount rethrows the
// original failure; if not, the session is kept with both messages and a recovery failure is
// thrown in place of the original.
void MountService::undoFailedMount(const MountSession &session, const std::exception &failure) {
    const EngineFailure mountError = ControlProtocol::replyError(failure);
    // A network worker still running is asked to stop, but only if neither of the session's mount
    // points appears in the mount table. Ending it under a live mount would take away the process
    // serving that mount.
    if (session.network && !session.storageCommand && alive(session)) {
        bool mounted = false;
        try {
            for (const MountedFilesystem &entry : MountedFilesystem::snapshot()) {
                const std::string at = normalizedPath(entry.path);
                mounted = mounted || at == normalizedPath(session.fusePath) ||
                          at == normalizedPath(session.guestPath);
            }
        } catch (...) {
            // When the mount table cannot be read the mount is assumed to exist, so the worker is
            // left running and cleanup decides.
            mounted = true;
        }
        if (!mounted) {
            kill(session.workerPID, SIGTERM);
        }
    }
    // The caller's copy may be older than the stored session, whose phase or fields can have moved
    // on during the start. The copy serves only when no stored session is found.
    const auto current = [&] {
        const auto found = sessions_.find(session.id);
        return found != sessions_.end() ? found->second : session;
    };
    try {
        cleanup(current(), true);
    } catch (const std::exception &cleanupFailure) {
        MountSession kept = current();
        const std::string message = mountError.message() + "\nCleanup: " +
                                    ControlProtocol::replyError(cleanupFailure).message();
        kept.message = message;
        // Failing to record the kept phase is ignored, so that the message below, with the mount
        // and cleanup errors, still reaches the client.
        try {
            advance(kept, service::keptPhase(kept.phase));
        } catch (...) {
        }
        throw EngineFailure("recovery", message);
    }
}

// The order matters: admission checks, source, verification, driver, session, start. Each step
// uses what the earlier ones established, and folders and records are created only after the
// container has been verified and a driver chosen.
MountSession MountService::mount(const MountRequest &request, const SecretBytes &credentials) {
    requireAdmissible(request, credentials);
    // Handed to each step that may wait. For a local mount it does nothing; for a network mount it
    // runs serviceAdmission, which can throw out of the step that called it.
    const std::function<void()> servicing = [this, network = request.network.has_value()] {
        if (network) {
            serviceAdmission();
        }
    };
    MountSource source = resolveSource(request);
    verify(source, credentials, request.preferences.value_or(MountPreferences{}).readOnly,
           servicing);
    const MountBackend &backend = chooseBackend(request, source);
    std::string volumeName;
    MountSession session = createSession(request, source, backend, volumeName);
    try {
        road(session)->start(session, RoadStart{request, credentials, volumeName, servicing});
        return session;
    } catch (const std::exception &failure) {
        undoFailedMount(session, failure);
        throw;
    }
}

// Mounts the local library entries marked for login, each tried at most once per login as long as
// login.json keeps its record. Failures inside an entry's mount are stored as issues and the next
// entry goes on.
void MountService::mountAtLogin(std::uint32_t loginSession) {
    const std::string login = LoginAttempts::currentLogin(loginSession);
    const std::string recordPath = service::join(directory_, "login.json");
    LoginAttempts record;
    record.login = login;
    struct stat status {};
    // A missing record starts an empty one. A file that exists but cannot be read or parsed throws
    // out of this method before any mount, so entries are not retried on a guess.
    if (lstat(recordPath.c_str(), &status) == 0) {
        const Bytes bytes = readBounded(recordPath);
        LoginAttempts stored = LoginAttempts::fromJson(json::parse(
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())));
        // A record from another login is dropped whole, which makes every entry eligible again and
        // forgets the old issues.
        if (stored.login == login) {
            record = std::move(stored);
        }
    }
    const auto writeRecord = [&] {
        const std::string text = json::dump(record.toJson());
        detail::writeAtomically(
            recordPath,
            std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    };
    // The library directory holds the runtime directory.
    const std::vector<LibraryEntry> entries =
        LibraryStore(service::parentDirectory(directory_)).load();
    for (LibraryEntry entry : entries) {
        if (entry.network || !entry.preferences || !entry.preferences->mountOnLogin) {
            continue;
        }
        // The insert reports false for an entry already attempted in this login, whether that
        // attempt worked or not.
        if (!record.attempted.insert(entry.id).second) {
            continue;
        }
        // Saved before the attempt, so if the service dies during the mount, the next start in the
        // same login skips this entry instead of repeating it.
        writeRecord();
        const std::string path = entry.resolve();
        // A session with this path in any phase counts, including one kept after a failure. The
        // entry stays marked as attempted.
        const bool mounted = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto &item) {
            return item.second.path == path;
        });
        if (mounted) {
            continue;
        }
        const std::string key = entry.id.text();
        try {
            SavedMountCredentials saved = SavedCredentials::load(entry.id);
            // Both numbers must match those saved at the remembered mount. lstat does not follow
            // links, so a path replaced by a symbolic link fails the comparison too.
            struct stat file {};
            if (lstat(path.c_str(), &file) != 0 || file.st_dev != saved.device ||
                file.st_ino != saved.inode) {
                throw EngineFailure("source",
                                    "The saved container is missing or was replaced. Locate it "
                                    "and mount manually.");
            }
            // Applies only when a partition was saved. Partition 2 with no recorded order is
            // refused, since the number might select a different volume; a saved item without a
            // partition passes.
            if (saved.partition && saved.partitionOrder != std::optional<std::int64_t>(1)) {
                throw EngineFailure("partition",
                                    "The saved partition used an older numbering order. Mount "
                                    "manually and save the password again to confirm the data "
                                    "volume.");
            }
            // Never saved by this service (a remembered mount refuses
            // them), but an item written elsewhere must not start a mount
            // that needs a second credential nobody can give.
            if (!saved.frame.empty() && saved.frame.data()[0] == kKeyfileRequestKind) {
                throw EngineFailure("keyfileRequired", MountText::keyfileRequired);
            }
            MountRequest request;
            // Version 3 is below the 6 that chooseBackend requires for writing, so an entry whose
            // preferences ask for a writable mount ends as a recorded issue.
            request.version = 3;
            request.operationID = service::randomUuid();
            request.action = "mount";
            request.path = path;
            request.partition = saved.partition;
            request.preferences = entry.preferences;
            // Calls mount directly, so the saved credentials are not stored again and neither
            // replay_ nor an admission is involved.
            mount(request, saved.frame);
            record.issues.erase(key);
        } catch (const std::exception &failure) {
            record.issues[key] =
                entry.name() + ": " + ControlProtocol::replyError(failure).message();
        }
        // Written after each entry, so the outcome so far survives if a later entry ends the
        // process.
        writeRecord();
    }
    // Replaces the whole set in memory, including issues carried over from an earlier run in the
    // same login.
    loginIssues_ = record.issues;
}

}  // namespace quorlin
