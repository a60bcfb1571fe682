// Message authentication of the container core: the HMAC-SHA256 tag over
// headers, index nodes and chunks, and its constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>

// HMAC-SHA256 under a 32-byte key over first || second; either may be empty
// (its pointer may then be NULL). 0; -XQM_EINVAL for a missing key, output or
// non-empty buffer; -XQM_EIO on a library failure (out wiped).
int xqm_mac(const uint8_t key32[32], const void *first, size_t first_length, const void *second,
            size_t second_length, uint8_t out32[32]);

// The same tags under one 32-byte key prepared once, for callers that tag many
// objects under the same key. create: 0, -XQM_EINVAL, -XQM_ENOMEM or -XQM_EIO;
// free accepts NULL.
struct xqm_mac_key;
int xqm_mac_key_create(const uint8_t key32[32], xqm_mac_key **out);
int xqm_mac_keyed(xqm_mac_key *key, const void *first, size_t first_length, const void *second,
                  size_t second_length, uint8_t out32[32]);
void xqm_mac_key_free(xqm_mac_key *key);

// 1 when the two 32-byte tags are equal, compared in constant time; else 0
// (also for NULL).
int xqm_tag_equal(const uint8_t a[32], const uint8_t b[32]);
