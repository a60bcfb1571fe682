// Test-side encoding of credential requests.
#include "testsupport/credential_request.h"

namespace testsupport {

namespace {

void put32(std::string &out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

}  // namespace

std::string password_request(const std::string &password, uint32_t algorithm,
                             const std::string &system_key) {
    std::string out;
    put32(out, 1);
    put32(out, algorithm);
    put32(out, static_cast<uint32_t>(password.size()));
    put32(out, static_cast<uint32_t>(system_key.size()));
    return out + password + system_key;
}

std::string rekey_request(const std::string &current, const std::string &new_password,
                          uint32_t algorithm, const std::string &system_key) {
    std::string out;
    put32(out, 2);
    put32(out, algorithm);
    put32(out, static_cast<uint32_t>(current.size()));
    put32(out, static_cast<uint32_t>(system_key.size()));
    put32(out, static_cast<uint32_t>(new_password.size()));
    return out + current + system_key + new_password;
}

std::string network_frame(const std::string &user, const std::string &domain,
                          const std::string &password) {
    std::string out = "BVN1";
    put32(out, static_cast<uint32_t>(user.size()));
    put32(out, static_cast<uint32_t>(domain.size()));
    put32(out, static_cast<uint32_t>(password.size()));
    return out + user + domain + password;
}

std::string keyfile_payload(const std::string &password, const std::string &secret) {
    std::string out(1, '\x01');
    put32(out, static_cast<uint32_t>(password.size()));
    return out + password + secret;
}

std::string keyfile_request(uint32_t kind, const std::string &current_payload,
                            const std::string &new_payload, uint32_t algorithm) {
    std::string out;
    put32(out, kind);
    put32(out, algorithm);
    put32(out, static_cast<uint32_t>(current_payload.size()));
    put32(out, 0);
    if (kind == 4) {
        put32(out, static_cast<uint32_t>(new_payload.size()));
    }
    return out + current_payload + new_payload;
}

}  // namespace testsupport
