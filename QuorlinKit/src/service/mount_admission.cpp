// Admitting a mount: the ticket, the network admission wait that keeps the
// service answering, the checks every mount passes before anything is
// started, remembering credentials, and the mounts after sign-in.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "kit_files.h"
#include "kit_system.h"
#include "quorlin/backend_availability.h"
#include "quorlin/library_store.h"
#include "quorlin/saved_credentials.h"
#include "quorlin/service/mount_service.h"
#include "runtime/runtime.h"
#include "service_internal.h"

namespace quorlin {

namespace {

// The low byte of the credential request's little-endian kind: 3 is a
// portable-keyfile request.
constexpr std::uint8_t kKeyfileRequestKind = 3;
constexpr std::size_t kLocalCredentialLimit = 8192;
constexpr std::size_t kNetworkCredentialLimit = 12844;

std::string lastComponent(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void MountService::performMount(const MountRequest &request, const SecretBytes &credentials,
                                int client) {
    if (request.network) {
        NetworkAdmission admission;
        admission.client = client;
        admission.maintenance = now();
        admission.deadline = now() + kAdmissionSeconds;
        admission_ = admission;
    }
    // The admission ends with this call, whatever its outcome.
    struct AdmissionEnd {
        std::optional<NetworkAdmission> &admission;
        ~AdmissionEnd() { admission.reset(); }
    } admissionEnd{admission_};

    if (request.version < 5) {
        mountAndRemember(request, credentials);
        return;
    }
    if (!serviceInfo_ || request.serviceInstance != serviceInfo_->instance) {
        throw EngineFailure("mountRequestExpired",
                            "The mount service changed. Refresh the sessions before starting a "
                            "new mount; this request was not repeated.");
    }
    replay_.perform(
        request, now(),
        [this](const Uuid &id) {
            const auto found = sessions_.find(id);
            return found != sessions_.end() && found->second.mounted();
        },
        [&] { return mountAndRemember(request, credentials); });
}

void MountService::serviceAdmission() {
    if (!admission_) {
        return;
    }
    std::uint8_t byte = 0;
    const ssize_t peeked = recv(admission_->client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        throw EngineFailure("cancelled",
                            "The network connection was cancelled. Any unfinished mount is kept "
                            "for recovery.");
    }
    if (!(now() < admission_->deadline)) {
        throw EngineFailure("networkTimeout",
                            "The network connection did not finish within two minutes. Any "
                            "unfinished mount is kept for recovery.");
    }
    pollfd ready{controlSocket_, POLLIN, 0};
    if (controlSocket_ >= 0 && poll(&ready, 1, 0) > 0) {
        detail::UniqueFd connection(xqm_socket_accept(controlSocket_));
        if (connection) {
            handle(connection.get());
        }
    }
    const double clock = now();
    if (clock < admission_->maintenance) {
        return;
    }
    admission_->maintenance = clock + kMaintenanceSeconds;
    maintenance();
}

Uuid MountService::mountAndRemember(const MountRequest &request, const SecretBytes &credentials) {
    const bool remember = request.remember.value_or(false);
    if (remember && !request.entryID) {
        throw EngineFailure("protocol", "Saving credentials requires a library entry.");
    }
    const bool loginMount = request.preferences && request.preferences->mountOnLogin;
    if (!credentials.empty() && credentials.data()[0] == kKeyfileRequestKind &&
        (remember || loginMount)) {
        throw EngineFailure("keyfileRequired",
                            "Portable keyfile mounts need both credentials each time.");
    }
    const MountSession session = mount(request, credentials);

    if (remember && !credentials.empty()) {
        SavedMountCredentials saved;
        saved.frame = SecretBytes::copyOf(credentials.bytes());
        saved.partition = request.partition;
        saved.device = session.sourceDevice;
        saved.inode = session.sourceInode;
        saved.partitionOrder = 1;
        const std::string name =
            session.network ? lastComponent(session.network->path) : lastComponent(session.path);
        try {
            SavedCredentials::save(saved, *request.entryID, name);
        } catch (const std::exception &failure) {
            loginIssues_[request.entryID->text()] = ControlProtocol::replyError(failure).message();
            return session.id;
        }
    }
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

MountSession MountService::mount(const MountRequest &request, const SecretBytes &credentials) {
    if (!registryWarnings_.empty()) {
        throw EngineFailure("registry",
                            "Resolve the damaged session records before mounting another "
                            "container. Existing sessions remain available.");
    }
    request.preferences.value_or(MountPreferences{}).validate();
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
    // Here the mount goes on: the source and the engine's verification of
    // the container, the backend, the session record and the worker. This
    // build has no mount workers and filesystem processes, so the request
    // stops here, before the container is touched and before anything is
    // recorded.
    throw EngineFailure("installation",
                        "A filesystem helper is missing. Reopen a complete Brimvale build.");
}

void MountService::mountAtLogin(std::uint32_t loginSession) {
    const std::string login = LoginAttempts::currentLogin(loginSession);
    const std::string recordPath = service::join(directory_, "login.json");
    LoginAttempts record;
    record.login = login;
    struct stat status {};
    if (lstat(recordPath.c_str(), &status) == 0) {
        const Bytes bytes = readBounded(recordPath);
        LoginAttempts stored = LoginAttempts::fromJson(json::parse(
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size())));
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
    const std::vector<LibraryEntry> entries = LibraryStore(directoryOf(directory_)).load();
    for (LibraryEntry entry : entries) {
        if (entry.network || !entry.preferences || !entry.preferences->mountOnLogin) {
            continue;
        }
        if (!record.attempted.insert(entry.id).second) {
            continue;
        }
        writeRecord();
        const std::string path = entry.resolve();
        const bool mounted = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto &item) {
            return item.second.path == path;
        });
        if (mounted) {
            continue;
        }
        const std::string key = entry.id.text();
        try {
            SavedMountCredentials saved = SavedCredentials::load(entry.id);
            struct stat file {};
            if (lstat(path.c_str(), &file) != 0 || file.st_dev != saved.device ||
                file.st_ino != saved.inode) {
                throw EngineFailure("source",
                                    "The saved container is missing or was replaced. Locate it "
                                    "and mount manually.");
            }
            if (saved.partition && saved.partitionOrder != std::optional<std::int64_t>(1)) {
                throw EngineFailure("partition",
                                    "The saved partition used an older numbering order. Mount "
                                    "manually and save the password again to confirm the data "
                                    "volume.");
            }
            MountRequest request;
            request.version = 3;
            request.operationID = service::randomUuid();
            request.action = "mount";
            request.path = path;
            request.partition = saved.partition;
            request.preferences = entry.preferences;
            mount(request, saved.frame);
            record.issues.erase(key);
        } catch (const std::exception &failure) {
            record.issues[key] =
                entry.name() + ": " + ControlProtocol::replyError(failure).message();
        }
        writeRecord();
    }
    loginIssues_ = record.issues;
}

void MountService::cleanup(MountSession) {
    // Teardown proves the identity of the recorded worker, filesystem
    // process and mounts before it changes anything; until this build can
    // prove them, every session is kept as it is.
    throw EngineFailure("identity",
                        "The attachment identity cannot be confirmed. The session was kept for "
                        "recovery.");
}

}  // namespace quorlin
