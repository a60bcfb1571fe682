// The credential request and network frame readers over a descriptor, for the
// engine, the import worker and the mount workers.
#include "engine/credential_request.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "xqm/crypto.h"
#include "xqm/kdf.h"
#include "xqm/secret.h"

// The wire's numbers and the container core's are one set.
static_assert(BV_PASSWORD_MAX == XQM_PASSWORD_MAX);
static_assert(BV_KEYFILE_PAYLOAD_MAX == XQM_KEYFILE_PAYLOAD_MAX);
static_assert(BV_KEYFILE_SECRET_SIZE == XQM_KEYFILE_SECRET_LENGTH);
// The cipher number read from the wire goes out through *algorithm with no translation, so the two
// sets have to agree value by value.
static_assert(BV_CIPHER_AES_XTS == XQM_CIPHER_AES_XTS && BV_CIPHER_SSE1 == XQM_CIPHER_SSE1 &&
              BV_CIPHER_XOR == XQM_CIPHER_XOR && BV_CIPHER_XCHACHA20 == XQM_CIPHER_XCHACHA20 &&
              BV_CIPHER_AUTOMATIC == XQM_CIPHER_AUTOMATIC);

// Loops because read may hand over fewer bytes than asked, as pipes and sockets do. It gives 0
// only when all `count` bytes arrived, and -1 for an error and an early end of input alike; the
// bytes read up to then stay in the buffer. A count of 0 succeeds without touching the descriptor.
int bv_read_exact(int fd, void *buffer, size_t count) {
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = read(fd, bytes + done, count - done);
        // A signal that interrupts the read before a byte has moved is no failure: the same piece
        // is asked for again.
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

// The read callback that the request and frame readers below are given, with `context` pointing to
// the descriptor's int. It gives 0 when all of `length` arrived, 1 when the input ended before the
// first byte, and -1 for an error or an end partway.
int bv_descriptor_source(void *context, void *buffer, size_t length) {
    const int fd = *static_cast<const int *>(context);
    if (length == 0) {
        return 0;
    }
    // The first read tells an end of input from a short one.
    auto *bytes = static_cast<uint8_t *>(buffer);
    ssize_t got = 0;
    do {
        got = read(fd, bytes, length);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return 1;
    }
    if (got < 0) {
        return -1;
    }
    // With a length of 10 and 4 bytes got, the other 6 are read to bytes + 4. An end of input here
    // is -1 and not 1, since the piece had begun.
    return bv_read_exact(fd, bytes + got, length - static_cast<size_t>(got));
}

int bv_read_keyfile_payload(int fd, uint32_t length, char *password, uint8_t *secret) {
    // The scratch buffer has this fixed size whatever `length` says, so the check must come before
    // the read. A refused length leaves the descriptor where it was.
    if (length > BV_KEYFILE_PAYLOAD_MAX) {
        return -XQM_EINVAL;
    }
    xqm_secret_buffer scratch(BV_KEYFILE_PAYLOAD_MAX);
    if (scratch.data() == nullptr) {
        return -XQM_ENOMEM;
    }
    if (bv_read_exact(fd, scratch.data(), length) != 0) {
        return -XQM_EINVAL;
    }
    return xqm_keyfile_decode(scratch.data(), length, password, secret);
}

// Reads one request, then finishes it by its kind: a rekey has its new secret checked as UTF-8, a
// password needs nothing more, and the remaining kinds have their payloads decoded. Both keyfile
// flags are cleared first and set only after each decoding has succeeded, so a request that fails
// leaves them 0.
int bv_credentials(int fd, char *current, size_t size, char *system_key, uint32_t *algorithm,
                   char *new_secret, uint8_t *current_keyfile, uint8_t *new_keyfile,
                   uint8_t *keyfile, uint8_t *new_keyfile_given) {
    if (current == nullptr || size < BV_PASSWORD_BUFFER_SIZE || system_key == nullptr ||
        algorithm == nullptr || current_keyfile == nullptr || new_keyfile == nullptr ||
        keyfile == nullptr || new_keyfile_given == nullptr) {
        return -XQM_EINVAL;
    }
    *keyfile = 0;
    *new_keyfile_given = 0;
    // Keyfile payloads arrive raw; the core decodes them below.
    xqm_secret_buffer payloads(2 * BV_KEYFILE_PAYLOAD_MAX);
    if (!payloads.valid()) {
        return -XQM_ENOMEM;
    }
    // One buffer serves both payloads: the current one fills the first half, the next one starts
    // at BV_KEYFILE_PAYLOAD_MAX.
    const bv_credential_fields fields{current, system_key, new_secret, payloads.data(),
                                      payloads.data() + BV_KEYFILE_PAYLOAD_MAX};
    bv_credential_request request{};
    if (bv_credential_request_read(bv_descriptor_source, &fd, &fields, &request) != 0) {
        return -XQM_EINVAL;
    }
    *algorithm = request.algorithm;
    if (request.kind == BV_CREDENTIAL_REKEY) {
        return xqm_valid_utf8(new_secret, request.second_length) == 1 ? 0 : -XQM_EINVAL;
    }
    if (request.kind == BV_CREDENTIAL_PASSWORD) {
        return 0;
    }
    // A first length of 0 means that no current keyfile came: decoding is skipped, current_keyfile
    // is left as it was and *keyfile stays 0.
    if (request.first_length != 0 &&
        xqm_keyfile_decode(fields.current_payload, request.first_length, current,
                           current_keyfile) != 0) {
        return -XQM_EINVAL;
    }
    if (request.kind == BV_CREDENTIAL_NEW_KEYFILE &&
        xqm_keyfile_decode(fields.next_payload, request.second_length, new_secret, new_keyfile) !=
            0) {
        return -XQM_EINVAL;
    }
    *keyfile = request.first_length != 0 ? 1 : 0;
    *new_keyfile_given = request.kind == BV_CREDENTIAL_NEW_KEYFILE ? 1 : 0;
    return 0;
}

// Runs bv_credentials with keyfile buffers of its own, then refuses whatever brought a keyfile or
// chose a cipher. Each failure is -XQM_EINVAL, lack of memory included, and a refused request may
// already have written to the caller's buffers.
int bv_veracrypt_credentials(int fd, char *current, size_t size, char *system_key,
                             char *new_secret) {
    if (new_secret == nullptr) {
        return -XQM_EINVAL;
    }
    xqm_secret_buffer keyfile_secrets(2 * BV_KEYFILE_SECRET_SIZE);
    if (keyfile_secrets.data() == nullptr) {
        return -XQM_EINVAL;
    }
    uint32_t algorithm = BV_CIPHER_AUTOMATIC;
    uint8_t keyfile = 0;
    uint8_t new_keyfile_given = 0;
    const int result = bv_credentials(
        fd, current, size, system_key, &algorithm, new_secret, keyfile_secrets.data(),
        keyfile_secrets.data() + BV_KEYFILE_SECRET_SIZE, &keyfile, &new_keyfile_given);
    // Both flags are tested because a new keyfile can come without a current one, which leaves
    // `keyfile` at 0.
    if (result != 0 || keyfile != 0 || new_keyfile_given != 0 || algorithm != BV_CIPHER_AUTOMATIC) {
        return -XQM_EINVAL;
    }
    return 0;
}

int bv_network_frame_read(int fd, bv_network_credentials *credentials) {
    if (fd < 0) {
        return -XQM_EINVAL;
    }
    return bv_network_frame_read_from(bv_descriptor_source, &fd, credentials);
}
