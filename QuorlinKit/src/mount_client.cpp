// The mount client: connection and on-demand start of the service, one
// exchange per request, the two steps of a mount, the status of a reply, and
// stopping and replacing the service.
#include "quorlin/mount_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "kit_system.h"
#include "platform/errors.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/session_bus.h"
#include "platform/unique_fd.h"
#include "platform/user_dirs.h"
#include "quorlin/console_input.h"
#include "quorlin/credential_request.h"
#include "quorlin/engine_failure.h"
#include "quorlin/library_store.h"
#include "quorlin/mount_messages.h"
#include "quorlin/saved_credentials.h"
#include "quorlin/service/mounted_filesystem.h"
#include "quorlin/service_build.h"
#include "quorlin/worker_job.h"
#include "runtime/runtime.h"
#include "xqm/file_refusals.h"

namespace quorlin {

namespace {

using UniqueFd = bv_unique_fd;

constexpr int kStartWaits = 100;
// A service still starting after kStartWaits polls is waited for while it
// runs, up to two minutes: a busy machine can hold its start-up that long.
constexpr int kStartWaitsWhileRunning = 2400;
constexpr int kStopWaits = 100;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

const char *const kCouldNotStart = "The mount service could not start.";
const char *const kCouldNotStartAtAll =
    "The mount service could not start. Check the installation and runtime directory "
    "permissions.";
const char *const kNotAuthorized =
    "The mount service did not authorize this request. Refresh its status before retrying.";
const char *const kKeyfileRequired = MountText::keyfileRequired;
const char *const kOtherBuildBusy =
    "The running mount service belongs to another Brimvale build and still holds sessions, so it "
    "was not replaced and nothing was mounted. Unmount all containers, restart the mount service "
    "in Brimvale's Settings (or run brimvale restart-service), then mount again. Existing mounts "
    "have been left running.";

// The control socket is missing or refuses connections, and the request may
// not start the service. Never leaves this file.
struct NotRunning {};

MountRequest newRequest(std::int64_t version, const char *action) {
    MountRequest r;
    r.version = version;
    r.operationID = Uuid::random();
    r.action = action;
    return r;
}

std::string resolvedPath(const std::string &path) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(
        std::filesystem::absolute(std::filesystem::path(path), error), error);
    return error ? std::filesystem::path(path).lexically_normal().string() : resolved.string();
}

std::string directoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The service's own start-up checks, made before it is started: a service
// that fails them ends before its socket exists, with its message on the
// null device, and the client could only wait for it in vain. The service
// needs the per-user temporary directory (its mount root and the short
// socket names), and its runtime directory and that directory's parent
// private where they exist already (it creates them otherwise).
// True unless the process table shows no process of this user running
// `service` for `directory`: neither the first process before it detaches
// nor the daemon after (both keep the command line the client gave; a
// script's interpreter comes before it). A table that cannot be read proves
// nothing.
bool serviceMayStillStart(const std::string &service, const std::string &directory) {
    std::string wanted = service;
    for (const std::string &argument : {std::string("--daemon"), directory}) {
        wanted.push_back('\0');
        wanted += argument;
    }
    wanted.push_back('\0');
    int32_t pid = 0;
    const int found = bv_process_find(
        static_cast<std::uint32_t>(geteuid()),
        [](const char *arguments, size_t length, void *context) {
            const auto *expected = static_cast<const std::string *>(context);
            return std::string_view(arguments, length).ends_with(*expected);
        },
        &wanted, &pid);
    return found != 0;
}

void checkServiceFolders(const std::string &runtimeDirectory) {
    char problem[1024];
    char temp[1024];
    if (bv_user_temp_dir_checked(temp, sizeof temp, problem, sizeof problem) != 0) {
        throw EngineFailure("service", problem[0] != '\0'
                                           ? std::string(kCouldNotStart) + " " + problem
                                           : std::string(kCouldNotStartAtAll));
    }
    if (!runtimeDirectory.starts_with('/')) {
        return;  // the daemon takes a relative directory from "/", not from here
    }
    // As the service sees them: with the links of the existing part resolved.
    const std::string resolved = resolvedPath(runtimeDirectory);
    for (const std::string &folder : {directoryOf(resolved), resolved}) {
        const int rc = bv_private_directory_check(folder.c_str(), problem, sizeof problem);
        if (rc != 0 && rc != -XQM_ENOENT) {
            throw EngineFailure("service", std::string(kCouldNotStart) + " " + problem);
        }
    }
}

// Sleeps one poll interval; a cancellation ends the sleep with
// OperationCancelled.
void pause(Cancellation *cancellation) {
    if (cancellation == nullptr) {
        std::this_thread::sleep_for(kPollInterval);
        return;
    }
    std::mutex lock;
    std::condition_variable woken;
    bool cancelled = false;
    const Cancellation::Handler handler(cancellation, [&] {
        std::lock_guard guard(lock);
        cancelled = true;
        woken.notify_all();
    });
    std::unique_lock guard(lock);
    woken.wait_for(guard, kPollInterval, [&] { return cancelled; });
    if (cancelled) {
        throw OperationCancelled();
    }
}

}  // namespace

// The connection of a network mount's exchange, so that a cancelled task can
// shut down its sending direction: the service then sees its client go.
struct MountClient::Cancel {
    std::mutex lock;
    int socket = -1;
    bool cancelled = false;
};

bool MountCredentials::start() {
    std::lock_guard guard(lock_);
    if (started_) {
        return false;
    }
    started_ = true;
    return true;
}

int MountCredentials::send(int socket) {
    std::lock_guard guard(lock_);
    if (bytes_.empty() || bytes_.size() > ControlProtocol::kFrameLimit) {
        return -1;
    }
    return xqm_socket_send(socket, bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
}

void MountCredentials::clear() noexcept {
    std::lock_guard guard(lock_);
    bytes_.wipe();
    bytes_.truncate(0);
}

std::vector<MountSession> PreparedMountOperation::run(Cancellation *cancellation) const {
    if (!credentials_->start()) {
        throw EngineFailure("usage", "This prepared operation has already started.");
    }
    try {
        std::vector<MountSession> sessions = client_->mount(request_, credentials_, cancellation);
        credentials_->clear();
        return sessions;
    } catch (...) {
        credentials_->clear();
        throw;
    }
}

MountClient::MountClient(std::optional<std::string> directory, std::optional<std::string> service) {
    directory_ = directory ? *directory : LibraryStore().directory() + "/run";
    try {
        if (service) {
            service_ = resolvedPath(*service);
            build_ = ServiceBuild::fingerprint(service_);
        } else {
            service_ = resolvedPath(ServiceBuild::bundledService());
        }
    } catch (...) {
        buildError_ = std::current_exception();
    }
}

const std::string &MountClient::build() const {
    if (buildError_) {
        std::rethrow_exception(buildError_);
    }
    // The bundled service's fingerprint is taken once per process, and only
    // by the first request that needs it: a tool run that only lists
    // sessions never reads the programs.
    return build_ ? *build_ : ServiceBuild::bundledFingerprint();
}

void MountClient::startService() const {
    const std::string directory = directory_;
    const char *const argv[] = {service_.c_str(), "--daemon", directory.c_str(), nullptr};
    // A fixed environment: the search path, and the session bus address
    // that this session announces, so that the service reaches the keyring
    // of the user's session for the credentials it saves and reads. It goes
    // over as announced: the service checks it before it connects, and says
    // in its status why it did not take an address it was given.
    const char *bus = bv_session_bus_announced();
    const std::string busVariable =
        bus != nullptr ? std::string("DBUS_SESSION_BUS_ADDRESS=") + bus : std::string();
    const char *const environment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                       busVariable.empty() ? nullptr : busVariable.c_str(),
                                       nullptr};
    bv_spawn_request spawn;
    spawn.program = service_.c_str();
    spawn.argv = argv;
    spawn.envp = environment;
    spawn.directory = nullptr;  // the caller's own, as the service expects
    bv_child child{};
    const int rc = bv_spawn(&spawn, &child);
    if (rc != 0) {
        throw ProcessStartError(service_, -rc);
    }
    // The service detaches by itself and its first process exits at once;
    // it is reaped in the background so that it never lingers as a zombie.
    detail::reapWhenEnded(child);
}

int MountClient::connectOrStart(bool startIfNeeded) const {
    const std::string socket = directory_ + "/control.sock";
    int fd = xqm_socket_connect(socket.c_str());
    if (fd >= 0) {
        return fd;
    }
    const int error = errno;
    if (error != ENOENT && error != ECONNREFUSED) {
        throw EngineFailure("service", std::string(MountText::serviceUnreachable) +
                                           bv_strerror(bv_error_from_errno(error)));
    }
    if (!startIfNeeded) {
        throw NotRunning{};
    }
    checkServiceFolders(directory_);
    startService();
    for (int wait = 0;;) {
        fd = xqm_socket_connect(socket.c_str());
        if (fd >= 0) {
            return fd;
        }
        std::this_thread::sleep_for(kPollInterval);
        ++wait;
        if (wait >= kStartWaits &&
            (wait >= kStartWaitsWhileRunning || !serviceMayStillStart(service_, directory_))) {
            throw EngineFailure("service", kCouldNotStartAtAll);
        }
    }
}

MountReply MountClient::exchange(const MountRequest &request, bool startIfNeeded,
                                 MountCredentials *credentials, Cancel *cancel) const {
    UniqueFd connection(connectOrStart(startIfNeeded));
    std::string encoded;
    // On every way out: the encoded request wiped, the connection
    // unregistered before it is closed.
    struct Cleanup {
        std::string &encoded;
        Cancel *cancel;
        ~Cleanup() {
            secureZero(encoded.data(), encoded.size());
            if (cancel != nullptr) {
                std::lock_guard guard(cancel->lock);
                cancel->socket = -1;
            }
        }
    } cleanup{encoded, cancel};
    if (cancel != nullptr) {
        std::lock_guard guard(cancel->lock);
        if (cancel->cancelled) {
            throw OperationCancelled();
        }
        cancel->socket = connection.get();
    }
    encoded = ControlProtocol::encodeRequest(request);
    ControlProtocol::sendFrame(
        connection.get(),
        std::span(reinterpret_cast<const std::uint8_t *>(encoded.data()), encoded.size()));
    if (credentials != nullptr && credentials->send(connection.get()) != 0) {
        throw EngineFailure("transport", MountText::requestUndelivered);
    }
    const Bytes frame = ControlProtocol::receiveFrame(connection.get());
    MountReply reply = ControlProtocol::decodeReply(frame);
    ControlProtocol::checkReply(request, reply);
    return reply;
}

bool MountClient::otherBuild(const MountServiceInfo &running) const {
    try {
        return running.build != build();
    } catch (const std::exception &) {
        // Without its own fingerprint the client cannot tell; status and
        // restart report why.
        return false;
    }
}

MountStatus MountClient::status(const MountReply &reply) const {
    MountStatus status;
    status.sessions = reply.sessions;
    status.warnings = reply.warnings.value_or(std::vector<std::string>{});
    const std::string &own = build();
    status.serviceUpdateAvailable =
        !reply.service || reply.service->build != own || reply.service->path != service_;
    status.canRestartService = reply.service ? reply.service->canRestart
                                             : status.sessions.empty() && status.warnings.empty();
    return status;
}

std::vector<MountSession> MountClient::sessions() const {
    return exchange(newRequest(1, "list"), true, nullptr, nullptr).sessions;
}

MountStatus MountClient::status() const {
    return status(exchange(newRequest(1, "list"), true, nullptr, nullptr));
}

std::vector<MountSession> MountClient::unmount(const Uuid &session) const {
    MountRequest r = newRequest(1, "unmount");
    r.sessionID = session;
    return exchange(r, true, nullptr, nullptr).sessions;
}

std::vector<MountSession> MountClient::setPreferences(const MountPreferences &preferences,
                                                      const Uuid &session) const {
    preferences.validate();
    MountRequest r = newRequest(2, "preferences");
    r.sessionID = session;
    r.preferences = preferences;
    return exchange(r, true, nullptr, nullptr).sessions;
}

void MountClient::forgetCredentials(const Uuid &entry) const {
    MountRequest r = newRequest(2, "forget");
    r.entryID = entry;
    exchange(r, true, nullptr, nullptr);
}

MountStatus MountClient::mountAtLogin() const {
    const std::uint32_t session = LoginAttempts::graphicalSession(LoginAttempts::kCallerSession);
    MountRequest r = newRequest(3, "login");
    r.loginSession = session;
    return status(exchange(r, true, nullptr, nullptr));
}

void MountClient::stopService(Cancellation *cancellation) const {
    try {
        const MountReply list = exchange(newRequest(1, "list"), false, nullptr, nullptr);
        if (!list.service) {
            throw EngineFailure("serviceUpgrade",
                                "This older mount service cannot restart itself safely. Unmount "
                                "all containers, quit other Brimvale copies, and restart Linux "
                                "before opening this build.");
        }
        MountRequest shutdown = newRequest(4, "shutdown");
        shutdown.serviceInstance = list.service->instance;
        exchange(shutdown, false, nullptr, nullptr);
        // The reply comes before the process ends: wait until its pid no
        // longer has its start time.
        for (int sleeps = 0;;) {
            if (xqm_process_start(list.service->pid) != list.service->start) {
                return;
            }
            pause(cancellation);
            if (++sleeps == kStopWaits) {
                throw EngineFailure("serviceUpgrade",
                                    "The mount service has not finished stopping. Refresh its "
                                    "status before retrying.");
            }
        }
    } catch (const NotRunning &) {
        return;
    }
}

MountStatus MountClient::restartService(Cancellation *cancellation) const {
    const std::string fingerprint = ServiceBuild::fingerprint(service_);
    const std::string &own = build();
    if (fingerprint != own || !detail::isExecutableFile(service_) ||
        !detail::isExecutableFile(directoryOf(service_) + "/quorlin-mount-worker")) {
        throw EngineFailure("installation",
                            "The replacement mount helpers changed or are not executable. Reopen "
                            "a complete Brimvale build before restarting the service.");
    }
    stopService(cancellation);
    MountStatus now = status();
    if (now.serviceUpdateAvailable) {
        throw EngineFailure("serviceUpgrade",
                            "Another Brimvale copy started a different mount service. Quit that "
                            "copy, then retry the service update.");
    }
    return now;
}

void MountClient::checkContainer(const std::string &file) {
    if (file.empty()) {
        throw EngineFailure("source", MountText::selectContainer);
    }
    // The request carries the path as prepareMount() writes it, and the
    // service has the engine verify the resolved path: both as text.
    std::error_code error;
    const std::filesystem::path requested = std::filesystem::absolute(file, error);
    const std::string requestedText = error ? file : requested.lexically_normal().string();
    if (!isUtf8(requestedText)) {
        throw EngineFailure("usage", kPathNotUtf8);
    }
    // The service admits local containers only, judged by the mount table
    // for the path as sent and as resolved.
    const std::vector<MountedFilesystem> mounts = MountedFilesystem::snapshot();
    const auto requireLocal = [&mounts](const std::string &path) {
        if (!MountedFilesystem::isLocalSource(path, mounts)) {
            throw EngineFailure("source", MountText::localStorageOnly);
        }
    };
    requireLocal(requestedText);
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr) {
        throw EngineFailure("source", errno == ENOENT ? bv_missing_file_text(file)
                                                      : std::string(MountText::selectContainer));
    }
    if (!isUtf8(resolved)) {
        throw EngineFailure("usage", kPathNotUtf8);
    }
    requireLocal(resolved);
    struct stat status {};
    if (lstat(resolved, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw EngineFailure("source", MountText::selectContainer);
    }
    // The engine's verification opens it for reading.
    if (faccessat(AT_FDCWD, resolved, R_OK, AT_EACCESS) != 0) {
        throw EngineFailure("io", bv_strerror(bv_last_error()));
    }
}

void MountClient::checkWritableContainer(const std::string &file) {
    char resolved[PATH_MAX];
    struct stat status {};
    if (realpath(file.c_str(), resolved) == nullptr || lstat(resolved, &status) != 0) {
        // checkContainer() names it.
        return;
    }
    // In the worker's order.
    if (faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        throw EngineFailure("writeUnsupported", kContainerReadOnly);
    }
    const bv_writable_file refusal =
        bv_writable_file_check(status.st_uid, geteuid(), status.st_nlink, status.st_mode);
    if (refusal != bv_writable_file::accepted) {
        throw EngineFailure("writeUnsupported", bv_writable_file_text(refusal, file));
    }
    const UniqueFd descriptor(open(resolved, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (descriptor && bv_filesystem_holds_writable_containers(descriptor.get()) == 0) {
        throw EngineFailure("writeUnsupported", kContainerStorageNotWritable);
    }
}

void MountClient::checkAccess(const MountPreferences &preferences,
                              std::optional<std::int64_t> partition) {
    if (!preferences.readOnly && partition) {
        throw EngineFailure("writeUnsupported", MountText::writeWholeVolume);
    }
}

PreparedMountOperation MountClient::prepareMount(
    const std::string &file, std::string_view password, std::string_view systemKey,
    std::uint32_t algorithm, std::optional<std::int64_t> partition,
    const MountPreferences &preferences, std::optional<Uuid> entryID, bool remember,
    std::optional<std::span<const std::uint8_t>> keyfile) const {
    preferences.validate();
    MountRequest r = newRequest(8, "prepare-mount");
    r.path = std::filesystem::absolute(std::filesystem::path(file)).lexically_normal().string();
    r.partition = partition;
    r.preferences = preferences;
    r.entryID = entryID;
    r.remember = remember;
    SecretBytes encoded;
    if (keyfile) {
        if (remember || preferences.mountOnLogin || !systemKey.empty()) {
            throw EngineFailure("keyfileRequired", kKeyfileRequired);
        }
        encoded = CredentialRequest::encodeKeyfile(password, keyfile, std::nullopt, std::nullopt,
                                                   algorithm);
    } else {
        encoded = CredentialRequest::encode(password, systemKey, algorithm);
    }
    return PreparedMountOperation(std::make_shared<const MountClient>(*this), std::move(r),
                                  std::make_shared<MountCredentials>(std::move(encoded)));
}

PreparedMountOperation MountClient::prepareMount(
    const NetworkSource &source, std::string_view user, std::string_view domain,
    std::string_view networkPassword, std::string_view password, std::string_view systemKey,
    std::optional<std::int64_t> partition, const MountPreferences &preferences) const {
    source.validate();
    preferences.validate();
    if (preferences.mountOnLogin) {
        throw EngineFailure("networkLogin", MountText::networkLoginManual);
    }
    MountRequest r = newRequest(10, "prepare-mount");
    r.partition = partition;
    r.preferences = preferences;
    r.network = source;
    SecretBytes encoded =
        CredentialRequest::encodeNetwork(user, domain, networkPassword, password, systemKey);
    return PreparedMountOperation(std::make_shared<const MountClient>(*this), std::move(r),
                                  std::make_shared<MountCredentials>(std::move(encoded)));
}

std::vector<MountSession> MountClient::mount(const MountRequest &prepare,
                                             const std::shared_ptr<MountCredentials> &credentials,
                                             Cancellation *cancellation) const {
    MountReply ticket = exchange(prepare, true, nullptr, nullptr);
    if (!ticket.mountTicket || !ticket.service) {
        throw EngineFailure("protocol", kNotAuthorized);
    }
    if (otherBuild(*ticket.service)) {
        // A service of another build mounts with its own helpers and
        // folders. One without sessions is replaced; one that holds any is
        // left running with them.
        if (!ticket.service->canRestart) {
            throw EngineFailure("serviceUpgrade", kOtherBuildBusy);
        }
        restartService(cancellation);
        ticket = exchange(prepare, true, nullptr, nullptr);
        if (!ticket.mountTicket || !ticket.service) {
            throw EngineFailure("protocol", kNotAuthorized);
        }
    }
    MountRequest ticketed = prepare;
    ticketed.action = "mount";
    ticketed.mountTicket = ticket.mountTicket;
    ticketed.serviceInstance = ticket.service->instance;

    // Only a network mount can be cancelled once it is under way: the
    // service is told by the end of its client's input.
    std::optional<Cancel> cancel;
    std::optional<Cancellation::Handler> handler;
    if (prepare.network) {
        cancel.emplace();
        if (cancellation != nullptr) {
            handler.emplace(cancellation, [&cancel] {
                std::lock_guard guard(cancel->lock);
                cancel->cancelled = true;
                if (cancel->socket != -1) {
                    shutdown(cancel->socket, SHUT_WR);
                }
            });
        }
    }
    Cancel *const cancelPointer = cancel ? &*cancel : nullptr;
    const auto cancelled = [&] {
        if (cancelPointer == nullptr) {
            return false;
        }
        std::lock_guard guard(cancelPointer->lock);
        return cancelPointer->cancelled;
    };
    if (cancelled()) {
        throw OperationCancelled();
    }
    try {
        return exchange(ticketed, true, credentials.get(), cancelPointer).sessions;
    } catch (const EngineFailure &failure) {
        if (failure.code() != "transport") {
            throw;
        }
    }
    if (cancelled()) {
        throw OperationCancelled();
    }
    // Once more, the same request with the same ticket: a service that did
    // receive the first answers with its stored outcome instead of mounting
    // twice. This outcome is final.
    return exchange(ticketed, true, credentials.get(), cancelPointer).sessions;
}

}  // namespace quorlin
