// The reader of the binary credential request that carries every password,
// keyfile payload and system key to the engine, the import worker and the
// mount workers (one request per stream, unsigned 32-bit little-endian fields).
//
// Layout: kind, algorithm, first length, system-key length, for kinds 2 and 4
// the second length; then the current password or keyfile payload, the system
// key (kinds 1 and 2), the new password or keyfile payload (kinds 2 and 4);
// then end of input. Kinds: 1 password, 2 password and new password, 3 keyfile
// payload, 4 keyfile payload and new keyfile payload.
//
// The caller owns every output buffer and keeps them in the container core's
// secret memory (xqm_secret_alloc); whatever a failed read left in them is the
// caller's to wipe. A reader never says which rule was broken.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes of the buffers the readers fill.
constexpr size_t BV_CREDENTIAL_SECRET_SIZE = 4097;    // up to 4096 bytes and a zero
constexpr size_t BV_CREDENTIAL_SYSTEM_KEY_SIZE = 15;  // 14 digits and a zero
constexpr size_t BV_CREDENTIAL_KEYFILE_SECRET_SIZE = 32;
constexpr size_t BV_CREDENTIAL_MAX_PAYLOAD = 4133;  // the largest keyfile payload
constexpr uint32_t BV_CREDENTIAL_ALGORITHM_AUTOMATIC = 255;

// Reads exactly `count` bytes from `fd` (EINTR repeated, partial reads
// continued). 0, or -1 on end of input or a read error. A count of 0 reads nothing.
int bv_read_exact(int fd, void *buffer, size_t count);

// Reads a keyfile payload of `length` bytes from `fd` into a scratch buffer in
// secret memory and decodes it (xqm_keyfile_decode) into `password` (at least
// 4097 bytes; zero-terminated) and the 32-byte `secret`. 0; -XQM_EINVAL for a
// length above 4133 or a short read; otherwise the decoder's result. The
// scratch buffer is wiped on every path.
int bv_read_keyfile_payload(int fd, uint32_t length, char *password, uint8_t *secret);

// Reads one whole request from `fd`.
//   current, size:  the current secret (a zero-terminated password, or the
//                   password decoded from the current keyfile payload); size
//                   must be at least 4097 and bounds a password's length
//                   (length < size).
//   system_key:     15 bytes: the 14-digit text and a zero, or empty. Not
//                   checked for hexadecimal form here.
//   algorithm:      the request's cipher id (255 automatic).
//   new_secret:     NULL for readers that take kinds 1 and 3; otherwise a
//                   buffer of `size` bytes zeroed by its owner, for kinds 2 and 4.
//   current_keyfile, new_keyfile: the 32-byte keyfile secrets decoded from the
//                   payloads.
//   keyfile:        1 when the current credentials are a keyfile payload.
//   new_keyfile_given: 1 for kind 4.
// 0 when a valid request was read up to its end of input; -1 or -XQM_EINVAL
// on any fault (an extra byte after the request is a fault).
int bv_credentials(int fd, char *current, size_t size, char *system_key, uint32_t *algorithm,
                   char *new_secret, uint8_t *current_keyfile, uint8_t *new_keyfile,
                   uint8_t *keyfile, uint8_t *new_keyfile_given);

// The import worker's reader: a kind-2 request with algorithm 255 and no
// keyfile. 0, else -XQM_EINVAL.
int bv_veracrypt_credentials(int fd, char *current, size_t size, char *system_key,
                             char *new_secret);
