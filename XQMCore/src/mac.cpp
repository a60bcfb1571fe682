// HMAC-SHA256 tags and their constant-time comparison.
#include "xqm/mac.h"

#include "platform/crypto.h"
#include "platform/errors.h"

// A null range is accepted only together with length 0; a null key or output gives -XQM_EINVAL,
// and a failed HMAC call is reported as -XQM_EIO.
int xqm_mac(const uint8_t key32[32], const void *first, size_t first_length, const void *second,
            size_t second_length, uint8_t out32[32]) {
    if (key32 == nullptr || out32 == nullptr || (first == nullptr && first_length != 0) ||
        (second == nullptr && second_length != 0)) {
        return -XQM_EINVAL;
    }
    const bv_bytes parts[] = {{first, first_length}, {second, second_length}};
    return bv_hmac_sha256(key32, 32, parts, 2, out32) == 0 ? 0 : -XQM_EIO;
}

// A null tag gives 0, so even two null pointers do not compare as equal.
int xqm_tag_equal(const uint8_t a[32], const uint8_t b[32]) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    return bv_equal_constant_time(a, b, 32);
}
