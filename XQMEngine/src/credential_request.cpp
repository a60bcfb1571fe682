// The credential request reader of the engine, the import worker and the mount workers.
#include "engine/credential_request.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/secret.h"

namespace {

constexpr size_t kHeaderSize = 16;
constexpr uint32_t kKindPassword = 1;
constexpr uint32_t kKindRekey = 2;
constexpr uint32_t kKindKeyfile = 3;
constexpr uint32_t kKindNewKeyfile = 4;
constexpr uint32_t kSystemKeyLength = 14;
// The layout's bound on a password, whatever room the caller's buffer has.
constexpr uint32_t kMaxPassword = 4096;

uint32_t load32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool has_zero(const char *bytes, size_t length) {
    return std::memchr(bytes, 0, length) != nullptr;
}

// One more read after the request: the writer must have closed the stream.
bool at_end_of_input(int fd) {
    uint8_t extra = 0;
    ssize_t got = 0;
    do {
        got = read(fd, &extra, 1);
    } while (got < 0 && errno == EINTR);
    secure_memzero(&extra, sizeof extra);
    return got == 0;
}

int read_password_kinds(int fd, uint32_t kind, uint32_t first, uint32_t system_key_length,
                        uint32_t second, char *current, char *system_key, char *new_secret) {
    if (bv_read_exact(fd, current, first) != 0 || has_zero(current, first)) {
        return -1;
    }
    current[first] = '\0';
    if (bv_read_exact(fd, system_key, system_key_length) != 0 ||
        has_zero(system_key, system_key_length)) {
        return -1;
    }
    system_key[system_key_length] = '\0';
    if (kind == kKindRekey) {
        if (bv_read_exact(fd, new_secret, second) != 0 || has_zero(new_secret, second) ||
            xqm_valid_utf8(reinterpret_cast<const uint8_t *>(new_secret), second) != 1) {
            return -1;
        }
        new_secret[second] = '\0';
    }
    return at_end_of_input(fd) ? 0 : -1;
}

int read_keyfile_kinds(int fd, uint32_t kind, uint32_t first, uint32_t system_key_length,
                       uint32_t second, char *current, char *new_secret, uint8_t *current_keyfile,
                       uint8_t *new_keyfile, uint8_t *keyfile, uint8_t *new_keyfile_given) {
    if (system_key_length != 0 || (kind == kKindKeyfile && first == 0)) {
        return -XQM_EINVAL;
    }
    if (first != 0 && bv_read_keyfile_payload(fd, first, current, current_keyfile) != 0) {
        return -XQM_EINVAL;
    }
    if (kind == kKindNewKeyfile &&
        bv_read_keyfile_payload(fd, second, new_secret, new_keyfile) != 0) {
        return -XQM_EINVAL;
    }
    *keyfile = first != 0 ? 1 : 0;
    *new_keyfile_given = kind == kKindNewKeyfile ? 1 : 0;
    return at_end_of_input(fd) ? 0 : -XQM_EINVAL;
}

}  // namespace

int bv_read_exact(int fd, void *buffer, size_t count) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, bytes + done, count - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

int bv_read_keyfile_payload(int fd, uint32_t length, char *password, uint8_t *secret) {
    if (length > BV_CREDENTIAL_MAX_PAYLOAD) {
        return -XQM_EINVAL;
    }
    xqm_secret_buffer scratch(BV_CREDENTIAL_MAX_PAYLOAD);
    if (scratch.data() == nullptr) {
        return -XQM_ENOMEM;
    }
    if (bv_read_exact(fd, scratch.data(), length) != 0) {
        return -XQM_EINVAL;
    }
    return xqm_keyfile_decode(scratch.data(), length, password, secret);
}

int bv_credentials(int fd, char *current, size_t size, char *system_key, uint32_t *algorithm,
                   char *new_secret, uint8_t *current_keyfile, uint8_t *new_keyfile,
                   uint8_t *keyfile, uint8_t *new_keyfile_given) {
    if (current == nullptr || size < BV_CREDENTIAL_SECRET_SIZE || system_key == nullptr ||
        algorithm == nullptr || current_keyfile == nullptr || new_keyfile == nullptr ||
        keyfile == nullptr || new_keyfile_given == nullptr) {
        return -XQM_EINVAL;
    }
    current[0] = '\0';
    system_key[0] = '\0';
    *keyfile = 0;
    *new_keyfile_given = 0;

    uint8_t header[kHeaderSize];
    if (bv_read_exact(fd, header, sizeof header) != 0) {
        return -1;
    }
    const uint32_t kind = load32(header);
    const uint32_t first = load32(header + 8);
    const uint32_t system_key_length = load32(header + 12);
    const bool wants_new = new_secret != nullptr;
    if (wants_new ? (kind != kKindRekey && kind != kKindNewKeyfile)
                  : (kind != kKindPassword && kind != kKindKeyfile)) {
        return -XQM_EINVAL;
    }
    *algorithm = load32(header + 4);
    const bool password_kind = kind == kKindPassword || kind == kKindRekey;
    if ((password_kind && (first >= size || first > kMaxPassword)) ||
        (system_key_length != 0 && system_key_length != kSystemKeyLength) ||
        (*algorithm != BV_CREDENTIAL_ALGORITHM_AUTOMATIC &&
         xqm_cipher_supported(*algorithm) != 1)) {
        return -XQM_EINVAL;
    }
    uint32_t second = 0;
    if (wants_new) {
        uint8_t field[4];
        if (bv_read_exact(fd, field, sizeof field) != 0) {
            return -1;
        }
        second = load32(field);
        if (second == 0 || (kind == kKindRekey && (second >= size || second > kMaxPassword))) {
            return -XQM_EINVAL;
        }
    }
    if (password_kind) {
        return read_password_kinds(fd, kind, first, system_key_length, second, current, system_key,
                                   new_secret);
    }
    return read_keyfile_kinds(fd, kind, first, system_key_length, second, current, new_secret,
                              current_keyfile, new_keyfile, keyfile, new_keyfile_given);
}

int bv_veracrypt_credentials(int fd, char *current, size_t size, char *system_key,
                             char *new_secret) {
    if (new_secret == nullptr) {
        return -XQM_EINVAL;
    }
    xqm_secret_buffer keyfile_secrets(2 * BV_CREDENTIAL_KEYFILE_SECRET_SIZE);
    if (keyfile_secrets.data() == nullptr) {
        return -XQM_EINVAL;
    }
    uint32_t algorithm = BV_CREDENTIAL_ALGORITHM_AUTOMATIC;
    uint8_t keyfile = 0;
    uint8_t new_keyfile_given = 0;
    const int result = bv_credentials(
        fd, current, size, system_key, &algorithm, new_secret, keyfile_secrets.data(),
        keyfile_secrets.data() + BV_CREDENTIAL_KEYFILE_SECRET_SIZE, &keyfile, &new_keyfile_given);
    if (result != 0 || keyfile != 0 || new_keyfile_given != 0 ||
        algorithm != BV_CREDENTIAL_ALGORITHM_AUTOMATIC) {
        return -XQM_EINVAL;
    }
    return 0;
}
