// The control protocol between the clients and the per-user mount service:
// one request and one reply per connection on `control.sock`, as JSON in
// socket frames, with a second frame for the credentials of a mount.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/engine_failure.h"
#include "quorlin/json.h"
#include "quorlin/mount_preferences.h"
#include "quorlin/mount_session.h"
#include "quorlin/network_source.h"
#include "quorlin/secret_bytes.h"
#include "quorlin/service_build.h"

namespace quorlin {

// 14 fields; `version`, `operationID` and `action` are required.
struct MountRequest {
    std::int64_t version = 0;
    Uuid operationID;
    std::string action;
    std::optional<std::string> path;
    std::optional<Uuid> sessionID;
    // The credential request of a mount at versions 1 to 7 only. The clients
    // of this system never send it; a service that receives it wipes it
    // with wipeCredentials() once the request is handled.
    std::optional<Bytes> credentials;
    std::optional<std::int64_t> partition;
    std::optional<MountPreferences> preferences;
    std::optional<Uuid> entryID;
    std::optional<bool> remember;
    std::optional<std::uint32_t> loginSession;
    std::optional<Uuid> serviceInstance;
    std::optional<Uuid> mountTicket;
    std::optional<NetworkSource> network;

    static MountRequest fromJson(const Json &value);
    Json toJson() const;
    // Field by field, credentials by their bytes.
    bool operator==(const MountRequest &) const = default;

    // The form a mount ticket is matched in: action "mount", without
    // credentials, ticket and service instance.
    MountRequest normalized() const;
    // Overwrites the credential bytes with zeros and drops them.
    void wipeCredentials() noexcept;
};

// 7 fields; `version`, `operationID` and `sessions` are required.
struct MountReply {
    std::int64_t version = 1;
    Uuid operationID;
    std::vector<MountSession> sessions;
    std::optional<EngineFailure> error;
    std::optional<std::vector<std::string>> warnings;
    std::optional<MountServiceInfo> service;
    std::optional<Uuid> mountTicket;

    static MountReply fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const MountReply &) const = default;
};

// What a client makes of a reply, for the tool's JSON output: all four keys
// are always written.
struct MountStatus {
    std::vector<MountSession> sessions;
    std::vector<std::string> warnings;
    bool serviceUpdateAvailable = false;
    bool canRestartService = false;

    Json toJson() const;
    bool operator==(const MountStatus &) const = default;
};

class ControlProtocol {
  public:
    ControlProtocol() = delete;

    static constexpr std::int64_t kNewestVersion = 10;
    static constexpr std::int64_t kReplyVersion = 1;
    static constexpr std::size_t kFrameLimit = 65536;
    static constexpr std::size_t kMaxWarnings = 8;
    static constexpr std::size_t kTextLimit = 512;
    // Frame 2: 16 to 4149 bytes at version 8 (the largest keyfile credential
    // request), 16 to 12844 at versions 9 and 10 (the largest network
    // credential frame: 16-byte head, 255 + 255 + 8192 bytes of SMB account
    // and password, and a 4126-byte password request).
    static constexpr std::size_t kCredentialFrameMin = 16;
    static constexpr std::size_t kCredentialFrameMax = 4149;
    static constexpr std::size_t kNetworkCredentialFrameMax = 12844;

    // The version rules the service applies to every request, in order:
    // the version (1 to 10, "unsupportedProtocol") and the network rule
    // ("protocol", then the source's own validation).
    static void checkVersion(const MountRequest &request);
    // The rules that follow the network-admission check: no `credentials`
    // from version 8 on ("credentials"), a known action and "prepare-mount"
    // from version 5 ("unsupportedProtocol").
    static void checkFields(const MountRequest &request);
    // Frame 2 of a "mount" at version 8 or higher: its length must lie in
    // the bounds of the request's version ("credentials").
    static void checkCredentialFrame(std::int64_t version, std::size_t length);

    // The reply as the service sends it: sessions sorted by container path
    // (stable; canonically equivalent paths compare equal), their `message`
    // and `idleMessage` cut to 512 characters (grapheme clusters),
    // at most 8 warnings of at most 512 characters each.
    static MountReply limited(MountReply reply);
    // The failure a reply carries for any error: an EngineFailure as it is,
    // anything else as "mount" with its description.
    static EngineFailure replyError(const std::exception &failure);
    // Compact JSON of limited(reply); when that exceeds 65536 bytes, the
    // reply without sessions and warnings and with the "responseLimit"
    // error instead.
    static std::string encodeReply(const MountReply &reply);

    // The client's checks of a decoded reply: version 1 and the request's
    // operation id ("protocol"), an older service's refusal turned into
    // "serviceUpgrade" from request version 2 on, any other error thrown.
    // Returns the reply when it carries no error.
    static const MountReply &checkReply(const MountRequest &request, const MountReply &reply);

    // Frame payloads: 1 to 65536 bytes ("protocol" otherwise), then the
    // record's decoding ("decode").
    static MountRequest decodeRequest(std::span<const std::uint8_t> frame);
    static MountReply decodeReply(std::span<const std::uint8_t> frame);
    // Compact JSON of a request; "protocol" when it would not fit a frame.
    static std::string encodeRequest(const MountRequest &request);

    // One socket frame each way (4-byte big-endian length, 1 to 65536
    // bytes). A send that fails is "transport" ("could not be delivered");
    // a receive that gets no frame (end of input, time-out, a length of 0
    // or above 65536) is "transport" ("did not reply").
    static void sendFrame(int socket, std::span<const std::uint8_t> payload);
    static Bytes receiveFrame(int socket);
    // Frame 2 on the service side: received into locked memory; the
    // receive buffer is wiped before it is released.
    static SecretBytes receiveSecretFrame(int socket);
};

}  // namespace quorlin
