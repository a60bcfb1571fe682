// The encoder of the binary credential request that carries every password,
// portable-keyfile payload and system key to the engine and the mount
// workers, and the validators used before anything is encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorlin/engine_failure.h"
#include "quorlin/secret_bytes.h"

namespace quorlin {

// Texts are taken as their exact UTF-8 bytes; every number of the block is
// unsigned 32-bit little-endian. Every encoder validates all of its inputs
// before it builds anything and returns the block in locked memory that is
// zeroed when it is released; the caller keeps it only as long as it needs it.
class CredentialRequest {
  public:
    CredentialRequest() = delete;

    static constexpr std::uint32_t kAutomaticAlgorithm = 255;
    static constexpr std::size_t kPasswordLimit = 4096;
    static constexpr std::size_t kKeyfileSize = 32;
    // AES-256-XTS: the only cipher of portable keyfiles and network containers.
    static constexpr std::uint32_t kKeyfileAlgorithm = 9;
    // The longest SMB password of a network frame.
    static constexpr std::size_t kNetworkPasswordLimit = 8192;

    // Not empty, at most `limit` bytes, no zero byte.
    static bool validPassword(std::string_view password, std::int64_t limit);
    // Byte-for-byte equality (no Unicode normalisation).
    static bool passwordsMatch(std::string_view a, std::string_view b);
    // Empty, or exactly 14 ASCII hexadecimal digits in either case.
    static bool validSystemKey(std::string_view systemKey);

    // Kind 1: algorithm, password, system key (empty for none).
    static SecretBytes encode(std::string_view password, std::string_view systemKey,
                              std::uint32_t algorithm);
    // Kind 2: the current credentials and a confirmed new password.
    static SecretBytes encodeRekey(std::string_view password, std::string_view newPassword,
                                   std::string_view confirmation, std::string_view systemKey,
                                   std::uint32_t algorithm);
    // Kind 3 (current keyfile only) or 4 (with a new keyfile and password).
    // Without a current keyfile, the password must be empty and a new keyfile
    // given: the request of a new keyfile container.
    static SecretBytes encodeKeyfile(std::string_view password,
                                     std::optional<std::span<const std::uint8_t>> keyfile,
                                     std::optional<std::string_view> newPassword,
                                     std::optional<std::span<const std::uint8_t>> newKeyfile,
                                     std::uint32_t algorithm);
    // The network credential frame "BVN1" (SMB user, domain, SMB password)
    // followed by a kind-1 request with cipher 9.
    static SecretBytes encodeNetwork(std::string_view user, std::string_view domain,
                                     std::string_view networkPassword, std::string_view password,
                                     std::string_view systemKey);
};

}  // namespace quorlin
