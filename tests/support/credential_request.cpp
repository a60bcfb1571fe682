// Test-side encoding of credential requests, through the wire contract's
// writers: they write whatever they are given, so tests can send requests the
// engine must refuse.
#include "testsupport/credential_request.h"

#include "xqm/credential_request.h"
#include "xqm/network_messages.h"

namespace testsupport {

namespace {

// Builds credential requests, network frames and keyfile payloads as byte strings: the wire
// contract supplies the size, then its writer fills a string of that length. Password, rekey and
// keyfile requests share one path, where each text becomes a pointer with a length. These fields
// borrow the caller's strings, which must therefore live until the writer returns. A keyfile
// payload is built first, then passed in as a field of a keyfile request.
bv_credential_field field(const std::string &bytes) {
    return {bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr};
}

std::string write(const bv_credential_request_parts &parts) {
    std::string out(bv_credential_request_size(&parts), '\0');
    bv_credential_request_write(&parts, out.data(), out.size());
    return out;
}

}  // namespace

std::string password_request(const std::string &password, uint32_t algorithm,
                             const std::string &system_key) {
    // The fields go in the order current, system key, new; a plain password request leaves the
    // last one empty.
    return write({BV_CREDENTIAL_PASSWORD, algorithm, field(password), field(system_key), {}});
}

std::string rekey_request(const std::string &current, const std::string &new_password,
                          uint32_t algorithm, const std::string &system_key) {
    return write(
        {BV_CREDENTIAL_REKEY, algorithm, field(current), field(system_key), field(new_password)});
}

std::string network_frame(const std::string &user, const std::string &domain,
                          const std::string &password) {
    // Lengths come from size(), so a zero byte inside a name or password is counted, not taken as
    // its end.
    const bv_network_account account{user.data(),     static_cast<uint32_t>(user.size()),
                                     domain.data(),   static_cast<uint32_t>(domain.size()),
                                     password.data(), static_cast<uint32_t>(password.size())};
    std::string out(bv_network_frame_size(&account), '\0');
    bv_network_frame_write(&account, out.data(), out.size());
    return out;
}

std::string keyfile_payload(const std::string &password, const std::string &secret) {
    std::string out(BV_KEYFILE_PAYLOAD_OVERHEAD + password.size(), '\0');
    // The writer takes the secret as a bare pointer without a length, so a shorter string would be
    // read past its end.
    if (secret.size() != BV_KEYFILE_SECRET_SIZE) {
        return {};
    }
    bv_keyfile_payload_write(password.data(), static_cast<uint32_t>(password.size()),
                             reinterpret_cast<const uint8_t *>(secret.data()), out.data(),
                             out.size());
    return out;
}

// `kind` goes through unchecked, and the system key field stays empty.
std::string keyfile_request(uint32_t kind, const std::string &current_payload,
                            const std::string &new_payload, uint32_t algorithm) {
    // The payloads are raw bytes here: a field without a keyfile is written as is.
    return write({kind, algorithm, field(current_payload), {}, field(new_payload)});
}

}  // namespace testsupport
