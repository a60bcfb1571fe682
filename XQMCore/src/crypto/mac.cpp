// HMAC-SHA256 tags and their constant-time comparison.
#include "xqm/mac.h"

#include "platform/crypto.h"
#include "platform/errors.h"

#include <new>

// Makes HMAC-SHA256 tags over two buffers, passed on as ordered parts, either straight from a
// 32-byte key or through a key object that is created once, used for any number of tags and then
// freed. A buffer may be null only if its length is 0.
int xqm_mac(const uint8_t key32[32], const void *first, size_t first_length, const void *second,
            size_t second_length, uint8_t out32[32]) {
    if (key32 == nullptr || out32 == nullptr || (first == nullptr && first_length != 0) ||
        (second == nullptr && second_length != 0)) {
        return -XQM_EINVAL;
    }
    const bv_bytes parts[] = {{first, first_length}, {second, second_length}};
    return bv_hmac_sha256(key32, 32, parts, 2, out32) == 0 ? 0 : -XQM_EIO;
}

struct xqm_mac_key {
    bv_hmac_sha256_key *keyed;
};

int xqm_mac_key_create(const uint8_t key32[32], xqm_mac_key **out) {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (key32 == nullptr) {
        return -XQM_EINVAL;
    }
    auto *key = new (std::nothrow) xqm_mac_key{nullptr};
    if (key == nullptr) {
        return -XQM_ENOMEM;
    }
    // Only the wrapper exists if this fails, so deleting it is enough, and the caller's pointer is
    // still null.
    const int rc = bv_hmac_sha256_key_create(key32, 32, &key->keyed);
    if (rc != 0) {
        delete key;
        // Out-of-memory and invalid-argument codes pass through unchanged; other failures become
        // -XQM_EIO.
        return rc == -XQM_ENOMEM || rc == -XQM_EINVAL ? rc : -XQM_EIO;
    }
    *out = key;
    return 0;
}

int xqm_mac_keyed(xqm_mac_key *key, const void *first, size_t first_length, const void *second,
                  size_t second_length, uint8_t out32[32]) {
    if (key == nullptr || out32 == nullptr || (first == nullptr && first_length != 0) ||
        (second == nullptr && second_length != 0)) {
        return -XQM_EINVAL;
    }
    const bv_bytes parts[] = {{first, first_length}, {second, second_length}};
    return bv_hmac_sha256_keyed(key->keyed, parts, 2, out32) == 0 ? 0 : -XQM_EIO;
}

void xqm_mac_key_free(xqm_mac_key *key) {
    if (key == nullptr) {
        return;
    }
    // The platform key goes first, since the wrapper holds the only pointer to it here.
    bv_hmac_sha256_key_free(key->keyed);
    delete key;
}

// A null tag counts as unequal.
int xqm_tag_equal(const uint8_t a[32], const uint8_t b[32]) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    return bv_equal_constant_time(a, b, 32);
}
