// The binary credential request that carries every password, keyfile payload
// and system key to the engine, the import worker and the mount workers: its
// writer and its reader, both without I/O (one request per stream, unsigned
// 32-bit little-endian fields).
//
// Layout: kind, algorithm, first length, system-key length, for kinds 2 and 4
// the second length; then the current password or keyfile payload, the system
// key (kinds 1 and 2), the new password or keyfile payload (kinds 2 and 4);
// then end of input. Kinds: 1 password, 2 password and new password, 3 keyfile
// payload, 4 keyfile payload (or none, for a new container) and new keyfile
// payload.
//
// Secrets only ever move between buffers the caller owns: the caller keeps
// them in locked, wiped memory, and wipes whatever a failed read left there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqm/wire_limits.h"

enum bv_credential_kind : uint32_t {
    BV_CREDENTIAL_PASSWORD = 1,
    BV_CREDENTIAL_REKEY = 2,
    BV_CREDENTIAL_KEYFILE = 3,
    BV_CREDENTIAL_NEW_KEYFILE = 4,
};

// Supplies exactly `length` bytes into `buffer`. Returns 0 when it did, 1 when
// the input ended before the first of them, and -1 for anything else (input
// ending part-way, a read error). A length of 0 supplies nothing and returns 0.
typedef int (*bv_wire_source)(void *context, void *buffer, size_t length);

// ---- Writing ----

// One field of a request: the password text, or, with `keyfile` set, the
// keyfile payload built from that password and the 32 keyfile bytes. A field
// without `keyfile` in a keyfile kind is written as the raw payload bytes.
struct bv_credential_field {
    const void *bytes;
    uint32_t length;
    const uint8_t *keyfile;  // BV_KEYFILE_SECRET_SIZE bytes, or null
};

// What a request says. The writer writes what it is given: checking that the
// credentials suit the operation is the caller's policy.
struct bv_credential_request_parts {
    uint32_t kind;
    uint32_t algorithm;
    bv_credential_field current;
    bv_credential_field system_key;  // kinds 1 and 2
    bv_credential_field next;        // kinds 2 and 4
};

// The bytes of one field on the wire.
size_t bv_credential_field_size(const bv_credential_field *field);

// The request's size in bytes.
size_t bv_credential_request_size(const bv_credential_request_parts *parts);

// Writes the request into `out` (exactly bv_credential_request_size bytes):
// the number of bytes written, or 0 when `size` is too small.
size_t bv_credential_request_write(const bv_credential_request_parts *parts, void *out,
                                   size_t size);

// ---- Reading ----

// The header of a request that passed the layout's checks.
struct bv_credential_request {
    uint32_t kind;
    uint32_t algorithm;     // a data cipher or BV_CIPHER_AUTOMATIC
    uint32_t first_length;  // the current password, or the current keyfile payload (0: none)
    uint32_t system_key_length;
    uint32_t second_length;  // kinds 2 and 4
};

// Where the reader puts the fields; every buffer is the caller's.
struct bv_credential_fields {
    char *current;             // BV_PASSWORD_BUFFER_SIZE: kinds 1 and 2, zero-terminated
    char *system_key;          // BV_SYSTEM_KEY_BUFFER_SIZE: zero-terminated, maybe empty
    char *next;                // BV_PASSWORD_BUFFER_SIZE: kind 2; null for readers of kinds 1 and 3
    uint8_t *current_payload;  // BV_KEYFILE_PAYLOAD_MAX: kinds 3 and 4, raw
    uint8_t *next_payload;     // BV_KEYFILE_PAYLOAD_MAX: kind 4, raw
};

// Reads one whole request up to its end of input. A reader with `next` set
// takes kinds 2 and 4, one without takes kinds 1 and 3. Every length is
// checked before its bytes are read: a password of at most BV_PASSWORD_MAX
// bytes and no zero byte, a system key of 0 or BV_SYSTEM_KEY_LENGTH bytes and
// no zero byte, a nonempty new secret, payloads of at most
// BV_KEYFILE_PAYLOAD_MAX bytes, no system key with a keyfile. Not checked here:
// the text of the system key, the UTF-8 form of a new password and the
// payloads' inner layout, which the caller decodes. 0, or -22 for any fault
// (an extra byte after the request is a fault); which rule was broken is not
// said.
int bv_credential_request_read(bv_wire_source source, void *context,
                               const bv_credential_fields *fields, bv_credential_request *request);

// ---- Keyfile payload ----

// Writes a keyfile payload (version, password length, password, secret) into
// `out`: the number of bytes written, or 0 when `size` is too small.
size_t bv_keyfile_payload_write(const char *password, uint32_t length,
                                const uint8_t secret[BV_KEYFILE_SECRET_SIZE], void *out,
                                size_t size);
