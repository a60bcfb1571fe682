// Validation, engine arguments and JSON form of SMB container locations.
#include "quorlin/network_source.h"

#include <arpa/inet.h>

#include "platform/text.h"
#include "xqm/volume_id_argument.h"

namespace quorlin {

namespace {

const char kNetworkSourceMessage[] =
    "Enter an ASCII hostname or IPv4 address, an optional port from 1 to 65535, a share and a "
    "relative container path without credentials, traversal or alternate streams.";

// Plain comparisons keep the test independent of the locale and well defined for negative char
// values, unlike isdigit.
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and empty text gives one empty piece. The
// validators rely on this to notice stray separators. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool validPort(std::string_view port) {
    if (port.empty()) {
        return false;
    }
    unsigned long value = 0;
    for (char c : port) {
        if (!isAsciiDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Testing inside the loop stops a long run of digits before the value can overflow:
        // "70000" fails at its fifth digit, and so does anything longer that starts the same way.
        if (value > 65535) {
            return false;
        }
    }
    return value >= 1;
}

bool validHost(std::string_view host) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(host);
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
        // Leading zeros could be read as octal by other parsers.
        for (std::string_view part : split(host, '.')) {
            if (part.size() >= 2 && part[0] == '0') {
                return false;
            }
        }
        return true;
    }
    if (host.empty() || host.size() > 253) {
        return false;
    }
    bool hasOther = false;
    for (char c : host) {
        if (!isAsciiDigit(c) && c != '.') {
            hasOther = true;
        }
    }
    if (!hasOther) {
        return false;
    }
    for (std::string_view label : split(host, '.')) {
        // An empty label comes from a doubled, leading or trailing dot, so "nas." is refused;
        // testing it first also keeps front() and back() valid.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
    }
    return true;
}

bool validServer(std::string_view server) {
    if (server.empty() || server.size() > 255) {
        return false;
    }
    for (char c : server) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '-' && c != '.' && c != ':') {
            return false;
        }
    }
    const auto pieces = split(server, ':');
    if (pieces.size() > 2) {
        return false;  // so IPv6 addresses are refused
    }
    // "nas:445" splits into host and port. "nas:" leaves an empty second piece, which validPort
    // refuses, so a colon requires a port.
    if (pieces.size() == 2 && !validPort(pieces[1])) {
        return false;
    }
    return validHost(pieces[0]);
}

// No "\", ":", nor any control or format scalar (and well-formed UTF-8).
bool plainText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        const int32_t scalar = bv_text_scalar_at(text, i, &length);
        if (scalar < 0 || scalar == '\\' || scalar == ':' ||
            bv_text_is_control_or_format(static_cast<uint32_t>(scalar))) {
            return false;
        }
        i += length;
    }
    return true;
}

// Exactly 32 lowercase hexadecimal digits; uppercase is refused, leaving one spelling for each ID.
bool validVolumeID(std::string_view id) {
    if (id.size() != 32) {
        return false;
    }
    for (char c : id) {
        if (!isAsciiDigit(c) && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Each step keeps an earlier failure, and all failures end in the same message, so the caller
// cannot tell which part was wrong.
void NetworkSource::validate() const {
    bool ok = validServer(server);
    ok = ok && !share.empty() && share.size() <= 255 && share != "." && share != "..";
    ok = ok && !path.empty() && path.size() <= 4096;
    if (ok) {
        // Requiring every piece to be a real name refuses "/a", "a/", "a//b" and "a/../b" alike,
        // so the path stays relative to the share.
        for (std::string_view piece : split(path, '/')) {
            if (piece.empty() || piece == "." || piece == "..") {
                ok = false;
            }
        }
    }
    ok = ok && plainText(share) && plainText(path);
    // plainText lets slashes through because paths need them, so the share gets its own test.
    ok = ok && share.find('/') == std::string::npos;
    ok = ok && (!volumeID || validVolumeID(*volumeID));
    if (!ok) {
        throw EngineFailure("networkSource", kNetworkSourceMessage);
    }
}

// The receiver can tell these apart only by position, so the order is part of the contract.
std::vector<std::string> NetworkSource::arguments() const {
    return {server, share, path};
}

// No ID gives an empty list rather than an empty argument, so the result can be appended as it is.
std::vector<std::string> NetworkSource::identityArgument() const {
    if (!volumeID) {
        return {};
    }
    return {kVolumeIdArgumentPrefix + *volumeID};
}

std::string NetworkSource::name() const {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins the parts without escaping. MountSession::validRecordVersion compares a stored path with
// this text, so a change of format would make existing network records invalid.
std::string NetworkSource::displayPath() const {
    return "smb://" + server + "/" + share + "/" + path;
}

// Does not validate; a decoded location may still break the rules until validate is called.
NetworkSource NetworkSource::fromJson(const Json &value) {
    json::ObjectReader r(value);
    NetworkSource source;
    source.server = r.required<std::string>("server");
    source.share = r.required<std::string>("share");
    source.path = r.required<std::string>("path");
    source.volumeID = r.optional<std::string>("volumeID");
    return source;
}

Json NetworkSource::toJson() const {
    json::ObjectWriter w;
    writeFields(w);
    return w.take();
}

void NetworkSource::writeFields(json::ObjectWriter &w) const {
    w.required("server", server);
    w.required("share", share);
    w.required("path", path);
    w.optional("volumeID", volumeID);
}

std::string_view rawValue(NetworkOperation operation) {
    switch (operation) {
        case NetworkOperation::verify:
            return "verify-network";
        case NetworkOperation::verifyFull:
            return "verify-network-full";
        case NetworkOperation::recover:
            return "recover-network";
    }
    // Reached only by a value outside the enumeration, since each listed case returns.
    return "verify-network";
}

// Searches through rawValue so the two directions cannot disagree. A new operation must be added
// to this list as well, or its text would not be recognised.
std::optional<NetworkOperation> networkOperationFromRaw(std::string_view text) {
    for (NetworkOperation op :
         {NetworkOperation::verify, NetworkOperation::verifyFull, NetworkOperation::recover}) {
        if (rawValue(op) == text) {
            return op;
        }
    }
    return std::nullopt;
}

}  // namespace quorlin
