// Records, version rules, reply limits, reply checks and framing of the
// control protocol.
#include "quorlin/control_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/text_order.h"
#include "quorlin/mount_messages.h"
#include "runtime/runtime.h"

namespace quorlin {

namespace {

// checkFields accepts exactly these spellings; a new action has to be added here before any
// request can carry it.
const char *const kActions[] = {"list",  "unmount",  "preferences",   "forget",
                                "login", "shutdown", "prepare-mount", "mount"};

EngineFailure protocolFailure(const char *message) {
    return EngineFailure("protocol", message);
}

EngineFailure invalidCredentials() {
    return EngineFailure("credentials", "Invalid credential request.");
}

EngineFailure incompatibleReply() {
    return protocolFailure("The mount service returned an incompatible reply.");
}

// The first `limit` characters (extended grapheme clusters) of UTF-8 text.
std::string cut(const std::string &text, std::size_t limit) {
    // The limit counts characters, not bytes, so no character is split, but the result may be
    // longer in bytes than `limit`. encodeReply therefore still measures the finished text.
    return text.substr(0, bv_text_grapheme_prefix(text, limit));
}

// Shared by the JSON decoders and encodeRequest; an empty frame is refused like an oversized one.
void checkFrameSize(std::size_t size) {
    if (size == 0 || size > ControlProtocol::kFrameLimit) {
        throw protocolFailure("The mount message does not fit one frame.");
    }
}

}  // namespace

// Checks only the shape of the record. Whether the version, the action and the combination of
// fields are allowed is left to checkVersion and checkFields.
MountRequest MountRequest::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    MountRequest q;
    q.version = r.required<std::int64_t>("version");
    q.operationID = r.required<Uuid>("operationID");
    q.action = r.required<std::string>("action");
    q.path = r.optional<std::string>("path");
    q.sessionID = r.optional<Uuid>("sessionID");
    q.credentials = r.optional<Bytes>("credentials");
    q.partition = r.optional<std::int64_t>("partition");
    q.preferences = r.optional<MountPreferences>("preferences");
    q.entryID = r.optional<Uuid>("entryID");
    q.remember = r.optional<bool>("remember");
    q.loginSession = r.optional<std::uint32_t>("loginSession");
    q.serviceInstance = r.optional<Uuid>("serviceInstance");
    q.mountTicket = r.optional<Uuid>("mountTicket");
    q.network = r.optional<NetworkSource>("network");
    return q;
}

Json MountRequest::toJson() const {
    json::ObjectWriter w;
    w.required("version", version);
    w.required("operationID", operationID);
    w.required("action", action);
    w.optional("path", path);
    w.optional("sessionID", sessionID);
    w.optional("credentials", credentials);
    w.optional("partition", partition);
    w.optional("preferences", preferences);
    w.optional("entryID", entryID);
    w.optional("remember", remember);
    w.optional("loginSession", loginSession);
    w.optional("serviceInstance", serviceInstance);
    w.optional("mountTicket", mountTicket);
    w.optional("network", network);
    return w.take();
}

// Reduces a request to what describes the mount itself. Credentials, service instance and mount
// ticket are left out and the action is set to "mount", so a "prepare-mount" and the "mount" that
// follows it come out equal if their other fields agree. A new field that affects the mount must
// be copied here too.
MountRequest MountRequest::normalized() const {
    MountRequest copy;
    copy.version = version;
    copy.operationID = operationID;
    copy.action = "mount";
    copy.path = path;
    copy.sessionID = sessionID;
    copy.partition = partition;
    copy.preferences = preferences;
    copy.entryID = entryID;
    copy.remember = remember;
    copy.loginSession = loginSession;
    copy.network = network;
    return copy;
}

void MountRequest::wipeCredentials() noexcept {
    if (credentials) {
        // The bytes must be zeroed before reset() releases their memory, after which they could no
        // longer be reached.
        secureZero(credentials->data(), credentials->size());
        credentials.reset();
    }
}

MountReply MountReply::fromJson(const Json &value) {
    const json::ObjectReader r(value);
    MountReply reply;
    reply.version = r.required<std::int64_t>("version");
    reply.operationID = r.required<Uuid>("operationID");
    reply.sessions = r.required<std::vector<MountSession>>("sessions");
    reply.error = r.optional<EngineFailure>("error");
    reply.warnings = r.optional<std::vector<std::string>>("warnings");
    reply.service = r.optional<MountServiceInfo>("service");
    reply.mountTicket = r.optional<Uuid>("mountTicket");
    return reply;
}

Json MountReply::toJson() const {
    json::ObjectWriter w;
    w.required("version", version);
    w.required("operationID", operationID);
    w.required("sessions", sessions);
    w.optional("error", error);
    w.optional("warnings", warnings);
    w.optional("service", service);
    w.optional("mountTicket", mountTicket);
    return w.take();
}

Json MountStatus::toJson() const {
    json::ObjectWriter w;
    w.required("sessions", sessions);
    w.required("warnings", warnings);
    w.required("serviceUpdateAvailable", serviceUpdateAvailable);
    w.required("canRestartService", canRestartService);
    return w.take();
}

// Splits requests at version 9: below it a network source is forbidden, from it on one is
// required. A version 8 request with a network source and a version 9 "list" both fail with
// "protocol", whereas a version out of range fails with "unsupportedProtocol".
void ControlProtocol::checkVersion(const MountRequest &request) {
    if (request.version < 1 || request.version > kNewestVersion) {
        throw EngineFailure("unsupportedProtocol", "Unsupported mount protocol version.");
    }
    const bool networkVersion = request.version >= 9;
    bool networkRuleHolds;
    if (!networkVersion) {
        networkRuleHolds = !request.network.has_value();
    } else {
        // An absent `remember` counts as false and absent preferences as no login mounting, so
        // only an explicit true breaks the rule.
        networkRuleHolds = request.network.has_value() && !request.path.has_value() &&
                           (request.action == "prepare-mount" || request.action == "mount") &&
                           !request.remember.value_or(false) &&
                           !(request.preferences && request.preferences->mountOnLogin);
    }
    if (!networkRuleHolds) {
        throw protocolFailure(
            "Network mounts require an explicit connection without saved "
            "credentials or login mounting.");
    }
    // Reached only when the rule above holds, so the source is validated only for a version 9 or
    // newer mount request.
    if (request.network) {
        request.network->validate();
    }
}

// From version 8 on, credentials may not be part of the request record; checkCredentialFrame
// covers the separate frame that carries them. This test comes first, so a request with both
// embedded credentials and an unknown action is answered with "credentials".
void ControlProtocol::checkFields(const MountRequest &request) {
    if (request.version >= 8 && request.credentials) {
        throw invalidCredentials();
    }
    if (std::find(std::begin(kActions), std::end(kActions), request.action) == std::end(kActions)) {
        throw EngineFailure("unsupportedProtocol", "Unknown mount operation.");
    }
    if (request.action == "prepare-mount" && request.version < 5) {
        throw EngineFailure("unsupportedProtocol",
                            "Mount preparation requires protocol version 5.");
    }
}

// Both length bounds are inclusive, and versions below 8 have no credential frame at all. Version
// 9 and later use the network maximum in place of the ordinary one.
void ControlProtocol::checkCredentialFrame(std::int64_t version, std::size_t length) {
    const std::size_t max = version >= 9 ? kNetworkCredentialFrameMax : kCredentialFrameMax;
    if (version < 8 || length < kCredentialFrameMin || length > max) {
        throw invalidCredentials();
    }
}

// Works on its own copy, so the caller's reply keeps its full texts and order. Sessions are sorted
// by path, and the stable sort leaves those with equal paths in their given order.
MountReply ControlProtocol::limited(MountReply reply) {
    std::stable_sort(reply.sessions.begin(), reply.sessions.end(),
                     [](const MountSession &a, const MountSession &b) {
                         return bv_text_compare_canonical(a.path, b.path) < 0;
                     });
    for (MountSession &session : reply.sessions) {
        if (session.message) {
            session.message = cut(*session.message, kTextLimit);
        }
        if (session.idleMessage) {
            session.idleMessage = cut(*session.idleMessage, kTextLimit);
        }
    }
    if (reply.warnings) {
        // Dropping the surplus first means that only the warnings that are kept, the earliest
        // ones, need cutting.
        if (reply.warnings->size() > kMaxWarnings) {
            reply.warnings->resize(kMaxWarnings);
        }
        for (std::string &warning : *reply.warnings) {
            warning = cut(warning, kTextLimit);
        }
    }
    return reply;
}

// An EngineFailure keeps its own code for the client; any other exception is reported under
// "mount" with its text.
EngineFailure ControlProtocol::replyError(const std::exception &failure) {
    if (const auto *engine = dynamic_cast<const EngineFailure *>(&failure)) {
        return *engine;
    }
    return EngineFailure("mount", failure.what());
}

// Trims the reply through limited() and, if it still exceeds one frame, sends a short substitute.
// The substitute drops the sessions, the warnings and any earlier error, but keeps version and
// operationID, without which checkReply would reject it as incompatible.
std::string ControlProtocol::encodeReply(const MountReply &reply) {
    std::string text = json::dump(limited(reply).toJson());
    if (text.size() <= kFrameLimit) {
        return text;
    }
    MountReply fallback;
    fallback.version = reply.version;
    fallback.operationID = reply.operationID;
    fallback.service = reply.service;
    fallback.mountTicket = reply.mountTicket;
    fallback.error = EngineFailure("responseLimit",
                                   "The mount status exceeds the response limit. The operation may "
                                   "have finished; existing sessions were kept.");
    return json::dump(fallback.toJson());
}

// Returns the reply passed in, by reference, so it must outlive the use of the result. The version
// is compared with the fixed reply version, not with that of the request, and the operationID ties
// the answer to its question. A reply that carries an error never returns; it throws.
const MountReply &ControlProtocol::checkReply(const MountRequest &request,
                                              const MountReply &reply) {
    if (reply.version != kReplyVersion || reply.operationID != request.operationID) {
        throw incompatibleReply();
    }
    if (!reply.error) {
        return reply;
    }
    const EngineFailure &error = *reply.error;
    // A refusal may come as "unsupportedProtocol" or as "protocol" with one of three exact texts.
    // Those texts must stay as they are, even if the wording in checkVersion or checkFields
    // changes, or such replies would no longer be recognised.
    const bool olderService =
        error.code() == "unsupportedProtocol" ||
        (error.code() == "protocol" &&
         (error.message() == "Unsupported mount protocol version." ||
          error.message() == "Unknown mount operation." ||
          error.message() == "Mount preparation requires protocol version 5."));
    // A version 1 request gets the service's error unchanged; only from version 2 on is it turned
    // into the advice to restart.
    if (request.version >= 2 && olderService) {
        throw EngineFailure("serviceUpgrade",
                            "The running mount service does not support this operation. Unmount "
                            "all containers before restarting the service with this build. "
                            "Existing mounts have been left running.");
    }
    throw error;
}

// The size is checked before parsing, so an empty or oversized frame fails with "protocol" and
// never reaches the JSON parser.
MountRequest ControlProtocol::decodeRequest(std::span<const std::uint8_t> frame) {
    checkFrameSize(frame.size());
    return MountRequest::fromJson(
        json::parse(std::string_view(reinterpret_cast<const char *>(frame.data()), frame.size())));
}

MountReply ControlProtocol::decodeReply(std::span<const std::uint8_t> frame) {
    checkFrameSize(frame.size());
    return MountReply::fromJson(
        json::parse(std::string_view(reinterpret_cast<const char *>(frame.data()), frame.size())));
}

// Measuring here reports a request that is too large as "protocol"; sendFrame would report the
// same size as a "transport" failure.
std::string ControlProtocol::encodeRequest(const MountRequest &request) {
    std::string text = json::dump(request.toJson());
    checkFrameSize(text.size());
    return text;
}

void ControlProtocol::sendFrame(int socket, std::span<const std::uint8_t> payload) {
    // The limit is tested before the size is narrowed to 32 bits for the call. A payload of
    // unsuitable size and a failed send give the caller the same error.
    if (payload.empty() || payload.size() > kFrameLimit ||
        xqm_socket_send(socket, payload.data(), static_cast<std::uint32_t>(payload.size())) != 0) {
        throw EngineFailure("transport", MountText::requestUndelivered);
    }
}

namespace {

// Owns a buffer of xqm_socket_receive; wiped before it is released.
struct ReceivedFrame {
    // Stays null when nothing was received, and the destructor then does nothing.
    void *data = nullptr;
    std::uint32_t length = 0;
    // `length` must still be the received size at this point, as it decides how many bytes are
    // zeroed before the buffer is freed.
    ~ReceivedFrame() {
        if (data != nullptr) {
            secureZero(data, length);
            std::free(data);
        }
    }
};

}  // namespace

// Copies the payload out before `frame` wipes and frees the received buffer on return. A failure
// does not tell whether the request was carried out, hence the advice in the message.
Bytes ControlProtocol::receiveFrame(int socket) {
    ReceivedFrame frame;
    frame.data = xqm_socket_receive(socket, &frame.length);
    if (frame.data == nullptr) {
        throw EngineFailure("transport",
                            "The mount service did not reply. Refresh the sessions before "
                            "retrying; the operation may have finished.");
    }
    const auto *bytes = static_cast<const std::uint8_t *>(frame.data);
    return Bytes(bytes, bytes + frame.length);
}

// Differs from receiveFrame in handing the payload over as SecretBytes and in reporting a failed
// receive as an invalid credential request. The length is not judged here; that is the task of
// checkCredentialFrame.
SecretBytes ControlProtocol::receiveSecretFrame(int socket) {
    ReceivedFrame frame;
    frame.data = xqm_socket_receive(socket, &frame.length);
    if (frame.data == nullptr) {
        throw invalidCredentials();
    }
    return SecretBytes::copyOf(
        std::span(static_cast<const std::uint8_t *>(frame.data), frame.length));
}

}  // namespace quorlin
