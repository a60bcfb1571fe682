// HChaCha20 and XChaCha20 through libsodium.
#include <sodium.h>

#include "platform/crypto.h"
#include "platform/errors.h"

namespace {

// sodium_init selects the vectorised implementations; without it the portable
// ones run. It is idempotent and thread-safe; the result is kept once.
bool sodium_ready() noexcept {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

int bv_hchacha20(const uint8_t key[32], const uint8_t nonce16[16], uint8_t out[32]) noexcept {
    if (key == nullptr || nonce16 == nullptr || out == nullptr) {
        return -XQM_EINVAL;
    }
    if (!sodium_ready() || crypto_core_hchacha20(out, nonce16, key, nullptr) != 0) {
        return -XQM_EIO;
    }
    return 0;
}

int bv_xchacha20_xor(const uint8_t key[32], const uint8_t nonce[24], uint64_t counter,
                     const uint8_t *in, uint8_t *out, size_t length) noexcept {
    if (key == nullptr || nonce == nullptr || ((in == nullptr || out == nullptr) && length != 0)) {
        return -XQM_EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    // libsodium derives the HChaCha20 subkey itself and wipes it afterwards.
    if (!sodium_ready() ||
        crypto_stream_xchacha20_xor_ic(out, in, length, nonce, counter, key) != 0) {
        return -XQM_EIO;
    }
    return 0;
}
