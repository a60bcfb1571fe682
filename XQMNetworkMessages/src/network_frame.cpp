// Writer and reader of the "BVN1" network credential frame: magic, three
// little-endian 32-bit lengths, then the SMB user, domain and password, none
// holding a zero.
#include <string.h>
#include <cstring>

#include "wire_bytes.h"
#include "xqm/network_messages.h"

using bv_wire::kInvalid;
using bv_wire::load_le32;
using bv_wire::store_le32;

namespace {

constexpr unsigned char kMagic[4] = {'B', 'V', 'N', '1'};
constexpr size_t kHeaderSize = 16;

// Reads one field of `length` bytes into `field` and terminates it; a zero byte
// inside the field is refused.
bool read_field(bv_wire_source source, void *context, char *field, uint32_t length) {
    if (length > 0 && source(context, field, length) != 0) {
        return false;
    }
    if (std::memchr(field, 0, length) != nullptr) {
        return false;
    }
    field[length] = '\0';
    return true;
}

int read_frame(bv_wire_source source, void *context, bv_network_credentials *out) {
    unsigned char header[kHeaderSize];
    if (source(context, header, sizeof header) != 0 ||
        std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        return kInvalid;
    }
    const uint32_t user_length = load_le32(header + 4);
    const uint32_t domain_length = load_le32(header + 8);
    const uint32_t password_length = load_le32(header + 12);
    // Each length is checked before its field is read, so a refused frame
    // consumes no more than it must.
    if (user_length < 1 || user_length > BV_NETWORK_USER_MAX ||
        !read_field(source, context, out->user, user_length)) {
        return kInvalid;
    }
    if (domain_length > BV_NETWORK_DOMAIN_MAX ||
        !read_field(source, context, out->domain, domain_length)) {
        return kInvalid;
    }
    if (password_length < 1 || password_length > BV_NETWORK_PASSWORD_MAX ||
        !read_field(source, context, out->password, password_length)) {
        return kInvalid;
    }
    return 0;
}

unsigned char *put(unsigned char *out, const char *text, uint32_t length) {
    if (length != 0) {
        std::memcpy(out, text, length);
    }
    return out + length;
}

}  // namespace

size_t bv_network_frame_size(const bv_network_account *account) {
    return kHeaderSize + account->user_length + account->domain_length + account->password_length;
}

size_t bv_network_frame_write(const bv_network_account *account, void *out, size_t size) {
    const size_t needed = bv_network_frame_size(account);
    if (out == nullptr || size < needed) {
        return 0;
    }
    auto *p = static_cast<unsigned char *>(out);
    p = put(p, reinterpret_cast<const char *>(kMagic), sizeof kMagic);
    p = store_le32(p, account->user_length);
    p = store_le32(p, account->domain_length);
    p = store_le32(p, account->password_length);
    p = put(p, account->user, account->user_length);
    p = put(p, account->domain, account->domain_length);
    put(p, account->password, account->password_length);
    return needed;
}

int bv_network_frame_read_from(bv_wire_source source, void *context,
                               bv_network_credentials *credentials) {
    if (source == nullptr || credentials == nullptr) {
        return kInvalid;
    }
    const int result = read_frame(source, context, credentials);
    if (result != 0) {
        // Whatever part of the secret arrived is not left behind.
        explicit_bzero(credentials, sizeof *credentials);
    }
    return result;
}
