// Credential requests as the engine reads them, built byte by byte for tests
// (little-endian 32-bit fields: kind, algorithm, lengths, then the payloads).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// Kind 1: a password (and an optional 14-digit system key).
std::string password_request(const std::string &password, uint32_t algorithm = 255,
                             const std::string &system_key = "");

// Kind 2: the current and the new password.
std::string rekey_request(const std::string &current, const std::string &new_password,
                          uint32_t algorithm = 255, const std::string &system_key = "");

// The "BVN1" network credential frame that precedes the request of a network
// verb: magic, user, domain and password lengths, then the three fields.
std::string network_frame(const std::string &user, const std::string &domain,
                          const std::string &password);

// The portable-keyfile payload: version 1, password length, password, and
// the 32-byte secret (empty when the secret has another size).
std::string keyfile_payload(const std::string &password, const std::string &secret);

// Kind 3 (a current payload) or kind 4 (a current payload, empty for a new
// container, and a new payload).
std::string keyfile_request(uint32_t kind, const std::string &current_payload,
                            const std::string &new_payload = "", uint32_t algorithm = 255);

}  // namespace testsupport
