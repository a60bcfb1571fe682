// Saved mount credentials in the user's keyring, and the record of mounts
// attempted after a graphical sign-in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "quorlin/json.h"
#include "quorlin/secret_bytes.h"

namespace quorlin {

// The secret of one saved item: the credential request that unlocked the
// container and the identity of the container file. Its JSON text, which
// holds the request in Base64, is made and read only in locked memory.
struct SavedMountCredentials {
    SecretBytes frame;
    std::optional<std::int64_t> partition;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // The partition numbering that `partition` follows; the service writes 1.
    std::optional<std::int64_t> partitionOrder;

    // Compact JSON: "frame" (Base64), "device", "inode" required; the
    // optionals only when present.
    SecretBytes encode() const;
    // Fails with code "decode" like every record; unknown keys are ignored.
    static SavedMountCredentials decode(std::span<const std::uint8_t> json);

    bool operator==(const SavedMountCredentials &other) const;
};

// One keyring item per library entry: service "org.quorlin.Quorlin.mount",
// account the entry's upper-case UUID, label "Brimvale: " and the container's
// name. No operation ever prompts: a locked keyring is a "keychain" failure.
class SavedCredentials {
  public:
    SavedCredentials() = delete;

    static constexpr const char *kService = "org.quorlin.Quorlin.mount";
    static constexpr const char *kLabelPrefix = "Brimvale: ";

    // Replaces the item of entry `id` (data and label), or adds it. The JSON
    // text is wiped whether or not storing succeeded.
    static void save(const SavedMountCredentials &credentials, const Uuid &id,
                     const std::string &name);
    // The saved credentials of entry `id`; a missing item fails with
    // "keychain" and its status. The fetched text is wiped once decoded.
    static SavedMountCredentials load(const Uuid &id);
    // Deletes the item of entry `id`; a missing item is no failure.
    static void remove(const Uuid &id);
    // Throws "keychain" naming `status` unless it is 0 (no session bus:
    // MountText::keyringUnreachable). Statuses are the negative error codes
    // of the platform's credential store.
    static void check(int status);
};

// Mounts after sign-in of one graphical login: which library entries were
// tried and what stopped them ("<name>: <error text>" by upper-case UUID).
struct LoginAttempts {
    // Names the caller's own login session.
    static constexpr std::uint32_t kCallerSession = 0xFFFFFFFFu;

    std::string login;
    std::set<Uuid> attempted;
    std::map<std::string, std::string> issues;

    // All three keys are required.
    static LoginAttempts fromJson(const Json &value);
    Json toJson() const;
    bool operator==(const LoginAttempts &) const = default;

    // The number of `session` (or of the caller's own session) when it is a
    // local graphical login; throws "login" otherwise.
    static std::uint32_t graphicalSession(std::uint32_t session);
    // "<boot identifier>:<session number>" of a local graphical login: it
    // changes with every sign-in and every boot. Throws "login" or
    // "identity".
    static std::string currentLogin(std::uint32_t session);
};

}  // namespace quorlin
