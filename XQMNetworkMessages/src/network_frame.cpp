// Reader of the "BVN1" network credential frame: magic, three little-endian
// 32-bit lengths, then the SMB user, domain and password, none holding a zero.
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "xqm/network_messages.h"

namespace {

constexpr int kInvalid = -22;  // the project's EINVAL
constexpr unsigned char kMagic[4] = {'B', 'V', 'N', '1'};

uint32_t load_le32(const unsigned char *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Reads one field of `length` bytes into `field` and terminates it; a zero byte
// inside the field is refused.
bool read_field(bv_network_frame_source source, void *context, char *field, uint32_t length) {
    if (length > 0 && source(context, field, length) != 0) {
        return false;
    }
    if (std::memchr(field, 0, length) != nullptr) {
        return false;
    }
    field[length] = '\0';
    return true;
}

int read_frame(bv_network_frame_source source, void *context, bv_network_credentials *out) {
    unsigned char header[16];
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

int read_descriptor(void *context, void *buffer, size_t length) {
    const int fd = *static_cast<const int *>(context);
    auto *bytes = static_cast<unsigned char *>(buffer);
    while (length > 0) {
        const ssize_t got = ::read(fd, bytes, length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return -1;
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace

int bv_network_frame_read_from(bv_network_frame_source source, void *context,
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

int bv_network_frame_read(int fd, bv_network_credentials *credentials) {
    if (fd < 0) {
        return kInvalid;
    }
    return bv_network_frame_read_from(read_descriptor, &fd, credentials);
}
