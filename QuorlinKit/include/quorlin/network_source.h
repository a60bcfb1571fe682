// A container file on an SMB share: server, share, path inside the share and,
// once known, the container's volume identity; and the network engine verbs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/json.h"

namespace quorlin {

struct NetworkSource {
    std::string server;  // ASCII host name or IPv4 address, optionally ":" port
    std::string share;
    std::string path;                     // components separated by "/", no leading "/"
    std::optional<std::string> volumeID;  // 32 lower-case hexadecimal digits

    // Throws EngineFailure "networkSource" unless the location is usable.
    void validate() const;
    // server, share, path: the positional arguments of the network verbs.
    std::vector<std::string> arguments() const;
    // ["--volume-id=" + volumeID] when it is known, else empty.
    std::vector<std::string> identityArgument() const;
    // The last path component: the container's display name.
    std::string name() const;
    // "smb://" server "/" share "/" path.
    std::string displayPath() const;

    static NetworkSource fromJson(const Json &value);
    Json toJson() const;
    void writeFields(json::ObjectWriter &w) const;
    bool operator==(const NetworkSource &) const = default;
};

enum class NetworkOperation { verify, verifyFull, recover };

// "verify-network", "verify-network-full", "recover-network".
std::string_view rawValue(NetworkOperation operation);
std::optional<NetworkOperation> networkOperationFromRaw(std::string_view text);

}  // namespace quorlin
