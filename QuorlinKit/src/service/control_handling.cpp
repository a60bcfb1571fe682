// One control connection: the request, its version and network rules, the
// action, and the one reply with every session, the warnings and the
// service's identity.
#include <algorithm>
#include <exception>

#include "platform/errors.h"
#include "platform/text_order.h"
#include "quorlin/saved_credentials.h"
#include "quorlin/service/mount_service.h"
#include "runtime/runtime.h"
#include "service_internal.h"

namespace quorlin {

namespace {

// Takes one request from a socket, carries out its action on the service's sessions and sends back
// the resulting state. handle() drives the order: receive, decode, check, reconcile, dispatch,
// wipe the credentials, bring the sidebar up to date, answer. A frame that cannot be received or
// decoded gets no answer, while a std::exception thrown by the checks or the action becomes the
// error inside a normal reply. That reply is built after the action from the service's shared
// state, so a refused request still brings the client the current sessions and warnings.
EngineFailure protocolFailure(const char *message) {
    return EngineFailure("protocol", message);
}

// Overwrites a received frame with zeros when the handling ends, however it
// ends: a request may carry inline credentials.
struct WipedOnExit {
    Bytes &bytes;
    ~WipedOnExit() { secureZero(bytes.data(), bytes.size()); }
};

// Why the session bus address the service was handed was not used.
const char *busRefusal(int refused) {
    // The codes arrive negated, so the cases compare with the negative constants; a code without
    // its own case gets the ownership and folder explanation.
    switch (refused) {
        case -XQM_EINVAL:
            return "it does not name one socket file by a plain absolute path";
        case -XQM_ENOENT:
            return "no socket exists at its path";
        case -XQM_ENAMETOOLONG:
            return "it is too long";
        default:
            return "what it names is not a socket of yours reached, without links, through "
                   "folders that other users cannot change";
    }
}

}  // namespace

// A refused address and an adopted bus can occur together: the given address was rejected but the
// runtime folder's bus serves instead, and the warning then says so. A later call with refused at
// 0 withdraws the warning.
void MountService::noteSessionBus(const RuntimeProtection::SessionBusAdoption &adoption) {
    if (adoption.refused == 0) {
        sessionBusWarning_.reset();
        return;
    }
    sessionBusWarning_ =
        std::string("The mount service did not use the session bus address it was given: ") +
        busRefusal(adoption.refused) + "." +
        (adoption.adopted ? " It uses the bus of your runtime folder instead."
                          : " Without a session bus, saved credentials are unavailable.");
}

std::vector<std::string> MountService::replyWarnings() const {
    std::vector<std::string> warnings = registryWarnings_;
    std::vector<std::string> issues;
    for (const auto &[entry, text] : loginIssues_) {
        issues.push_back(text);
    }
    // Issues are put in order of their text, not of the entries they belong to; equal texts keep
    // the order they were collected in.
    std::stable_sort(issues.begin(), issues.end(), [](const std::string &a, const std::string &b) {
        return bv_text_compare_numeric(a, b) < 0;
    });
    warnings.insert(warnings.end(), issues.begin(), issues.end());
    if (finderWarning_) {
        warnings.push_back(*finderWarning_);
    }
    if (sessionBusWarning_) {
        warnings.push_back(*sessionBusWarning_);
    }
    // The cut takes from the end, so the order above is also a priority: one warning over the
    // limit costs the session bus warning if there is one, and registry warnings are the last to
    // go.
    if (warnings.size() > ControlProtocol::kMaxWarnings) {
        warnings.resize(ControlProtocol::kMaxWarnings);
    }
    return warnings;
}

// Stranded sessions follow the live ones, converted by strandedListing(), so a client can name
// them in an unmount. The error and the mount ticket are left for handle() to fill in.
MountReply MountService::reply(const Uuid &operationID) const {
    MountReply reply;
    reply.version = ControlProtocol::kReplyVersion;
    reply.operationID = operationID;
    for (const auto &[id, session] : sessions_) {
        reply.sessions.push_back(session);
    }
    for (const auto &[id, session] : stranded_) {
        reply.sessions.push_back(strandedListing(session));
    }
    reply.warnings = replyWarnings();
    if (serviceInfo_) {
        MountServiceInfo info = *serviceInfo_;
        try {
            info.canRestart = canRestart();
        } catch (const std::exception &) {
            // A failing check is reported as "cannot restart" instead of costing the client the
            // whole reply.
            info.canRestart = false;
        }
        reply.service = info;
    }
    return reply;
}

void MountService::handle(int connection) {
    Bytes frame;
    try {
        frame = ControlProtocol::receiveFrame(connection);
    } catch (const std::exception &) {
        return;
    }
    // Declared after the frame, so it is destroyed first, while the buffer still exists. It also
    // covers the early return when decoding fails.
    WipedOnExit wipeFrame{frame};
    MountRequest request;
    try {
        request = ControlProtocol::decodeRequest(frame);
    } catch (const std::exception &) {
        return;
    }

    std::optional<EngineFailure> error;
    std::optional<Uuid> ticket;
    SecretBytes credentials;
    try {
        ControlProtocol::checkVersion(request);
        if (admission_) {
            const bool startsMount = request.action == "prepare-mount" ||
                                     request.action == "mount" || request.action == "login";
            // Both identifiers must be present: a request without a session does not match an
            // admission that has none yet. Unmounting a different session therefore passes while a
            // connection is starting.
            const bool aimsAtAdmission = request.sessionID && admission_->sessionID &&
                                         *request.sessionID == *admission_->sessionID;
            if (startsMount || aimsAtAdmission) {
                throw EngineFailure("mountPending",
                                    "A network connection is still starting. Wait for it to "
                                    "finish or cancel that connection. Existing mounts remain "
                                    "available.");
            }
        }
        // Known action, no inline credentials from version 8 on, and
        // "prepare-mount" from version 5 on.
        ControlProtocol::checkFields(request);
        // Secrets are taken only once the checks above have passed. A version 8 mount reads them
        // from a second frame on the same connection; a version 7 mount copies them from the
        // request, if it has any.
        if (request.action == "mount") {
            if (request.version >= 8) {
                credentials = ControlProtocol::receiveSecretFrame(connection);
                ControlProtocol::checkCredentialFrame(request.version, credentials.size());
            } else if (request.credentials) {
                credentials = SecretBytes::copyOf(*request.credentials);
            }
        }
        // Runs before the action, so a failure here becomes the reply's error and the action is
        // not attempted.
        if (request.action != "shutdown") {
            reconcile();
        }
        ticket = dispatch(request, credentials, connection);
    } catch (const std::exception &failure) {
        error = ControlProtocol::replyError(failure);
    }
    // Reached after success and after a caught failure alike, so the secrets are gone before the
    // slower sidebar update and the reply.
    request.wipeCredentials();
    credentials.reset();

    // Must come before reply(): it sets or clears finderWarning_, which replyWarnings() reads. It
    // also runs after a plain "list" or a refused action.
    syncFinderVolumes();

    MountReply answer = reply(request.operationID);
    answer.error = error;
    answer.mountTicket = ticket;
    std::string text;
    try {
        text = ControlProtocol::encodeReply(answer);
    } catch (const std::exception &) {
        return;
    }
    // A reply that cannot be delivered changes nothing: the action stands.
    xqm_socket_send(connection, text.data(), static_cast<std::uint32_t>(text.size()));
}

// Only "prepare-mount" returns a ticket; the other actions return nullopt, and a refusal is thrown
// for handle() to report.
std::optional<Uuid> MountService::dispatch(MountRequest &request, const SecretBytes &credentials,
                                           int connection) {
    const std::string &action = request.action;
    if (action == "list") {
        return std::nullopt;
    }
    if (action == "prepare-mount") {
        return replay_.prepare(request, now());
    }
    if (action == "shutdown") {
        // The client must name the running instance, so a request meant for an earlier service
        // process cannot stop its successor.
        if (request.version < 4 || !serviceInfo_ ||
            request.serviceInstance != serviceInfo_->instance) {
            throw EngineFailure("serviceChanged",
                                "The mount service changed. Refresh its status before restarting "
                                "it.");
        }
        // Evaluated again here, since the canRestart value in an earlier reply may be out of date.
        // An exception from it is reported to the client, unlike in reply().
        if (!canRestart()) {
            throw EngineFailure("serviceBusy",
                                "Unmount all containers and finish session recovery before "
                                "restarting the mount service. Existing sessions have been left "
                                "running.");
        }
        // Only marks the service as stopping; handle() still sends this request's reply.
        stopping_ = true;
        return std::nullopt;
    }
    if (action == "mount") {
        performMount(request, credentials, connection);
        return std::nullopt;
    }
    if (action == "forget") {
        if (!request.entryID) {
            throw protocolFailure("A library entry is required.");
        }
        SavedCredentials::remove(*request.entryID);
        return std::nullopt;
    }
    if (action == "login") {
        if (!request.loginSession) {
            throw protocolFailure("The graphical login session is required.");
        }
        mountAtLogin(*request.loginSession);
        return std::nullopt;
    }
    if (action == "preferences") {
        // A stranded session is refused unless it is also in sessions_. This lookup is what lets
        // applyPreferences() use at() without a check of its own.
        if (!request.sessionID || !sessions_.contains(*request.sessionID) || !request.preferences) {
            throw EngineFailure("session",
                                "Refresh the selected mount before changing its preferences.");
        }
        request.preferences->validate();
        applyPreferences(request);
        return std::nullopt;
    }
    if (action == "unmount") {
        if (!request.sessionID) {
            throw protocolFailure("An unmount request needs a session UUID.");
        }
        if (const auto stranded = stranded_.find(*request.sessionID); stranded != stranded_.end()) {
            dismissStranded(stranded->second);
            return std::nullopt;
        }
        const auto found = sessions_.find(*request.sessionID);
        if (found == sessions_.end()) {
            // An unknown session counts as already unmounted, so a client that repeats an unmount
            // after losing the reply gets no error.
            return std::nullopt;
        }
        cleanup(found->second);
        return std::nullopt;
    }
    throw EngineFailure("unsupportedProtocol", "Unknown mount operation.");
}

// Expects dispatch() to have checked that the session and the preferences are present. The edits
// are made on a copy and handed to save() together.
void MountService::applyPreferences(const MountRequest &request) {
    MountSession session = sessions_.at(*request.sessionID);
    const MountPreferences &wanted = *request.preferences;
    MountPreferences applied;
    // Access follows how the session is mounted; the requested readOnly value is ignored.
    applied.readOnly = !session.writable();
    applied.idleSeconds = wanted.idleSeconds;
    // Kept only for a read-only session that is not a network one. Asking for it on a writable
    // session stores false and raises no error.
    applied.mountOnLogin = !session.writable() && !session.network && wanted.mountOnLogin;
    applied.volumeLabel = wanted.volumeLabel;
    session.preferences = applied;
    session.idleMessage.reset();
    save(session);
    // Idle time is counted afresh from this moment, and only once save() has succeeded.
    idle_[session.id] = IdleDeadline{now(), 0};
}

}  // namespace quorlin
