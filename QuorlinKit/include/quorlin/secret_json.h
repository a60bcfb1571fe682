// Reading and writing the JSON of records that carry a secret without any
// copy of the secret reaching ordinary heap memory: the text lives in locked
// buffers, and only the non-secret members pass through the JSON library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "quorlin/json.h"
#include "quorlin/secret_bytes.h"

namespace quorlin::detail {

// Parses one JSON object from `text` (which may be a secret buffer).
// Members named in `secretKeys` are not copied: their value must be a string
// or null, and the string's decoded bytes are returned in locked memory. All
// other members are copied into `plain` for the usual strict decoding.
// Unknown keys end up in `plain` and are ignored there. A key given twice and
// a syntax error fail like any decode.
struct SecretJsonObject {
    Json plain = Json::object();
    std::map<std::string, SecretBytes> secrets;
};
SecretJsonObject parseSecretObject(std::span<const std::uint8_t> text,
                                   std::span<const std::string_view> secretKeys);

// Standard Base64 (RFC 4648 section 4, with padding) from and into locked
// memory; decoding is strict (no white space) and fails the decode of `key`.
SecretBytes base64EncodeSecret(std::span<const std::uint8_t> bytes);
SecretBytes base64DecodeSecret(std::span<const std::uint8_t> text, std::string_view key);

}  // namespace quorlin::detail
