// The descriptor side of the wire contract: the engine, the import worker and
// the mount workers read their credential request (and a network verb's "BVN1"
// frame before it) from standard input through these readers, which feed the
// pure readers of XQMNetworkMessages and decode what only the container core
// can judge (a new password's UTF-8 form, portable-keyfile payloads).
//
// The caller owns every output buffer and keeps them in the container core's
// secret memory (xqm_secret_alloc); whatever a failed read left in them is the
// caller's to wipe. A reader never says which rule was broken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xqm/credential_request.h"
#include "xqm/network_messages.h"

// Reads exactly `count` bytes from `fd` (EINTR repeated, partial reads
// continued). 0, or -1 on end of input or a read error. A count of 0 reads nothing.
int bv_read_exact(int fd, void *buffer, size_t count);

// The wire readers' source over a descriptor; the context points to the int
// descriptor.
int bv_descriptor_source(void *context, void *buffer, size_t length);

// Reads a keyfile payload of `length` bytes from `fd` into a scratch buffer in
// secret memory and decodes it (xqm_keyfile_decode) into `password` (at least
// BV_PASSWORD_BUFFER_SIZE bytes; zero-terminated) and the 32-byte `secret`.
// 0; -XQM_EINVAL for a length above BV_KEYFILE_PAYLOAD_MAX or a short read;
// otherwise the decoder's result. The scratch buffer is wiped on every path.
int bv_read_keyfile_payload(int fd, uint32_t length, char *password, uint8_t *secret);

// Reads one whole request from `fd`.
//   current, size:  the current secret (a zero-terminated password, or the
//                   password decoded from the current keyfile payload); size
//                   must be at least BV_PASSWORD_BUFFER_SIZE. A password is at
//                   most BV_PASSWORD_MAX bytes whatever the size.
//   system_key:     BV_SYSTEM_KEY_BUFFER_SIZE bytes: the 14-digit text and a
//                   zero, or empty. Not checked for hexadecimal form here.
//   algorithm:      the request's cipher id (BV_CIPHER_AUTOMATIC or a data cipher).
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

// The import worker's reader: a kind-2 request with BV_CIPHER_AUTOMATIC and no
// keyfile. 0, else -XQM_EINVAL.
int bv_veracrypt_credentials(int fd, char *current, size_t size, char *system_key,
                             char *new_secret);

// Reads one "BVN1" frame from a descriptor, leaving the credential request that
// follows it unread. 0, or -22 for any fault.
int bv_network_frame_read(int fd, bv_network_credentials *credentials);
