// Fuzz target of the portable-keyfile payload decoder and the strict UTF-8
// test: arbitrary bytes give 0 or -22, a success holds exactly the password and
// secret the payload carries, and the decoder never reads past the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xqm/kdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly size bytes, so that ASan sees any read past the end.
    std::vector<uint8_t> input(data, data + size);
    std::vector<char> password(XQM_PASSWORD_MAX + 1);
    uint8_t secret[32];
    int rc = xqm_keyfile_decode(input.data(), input.size(), password.data(), secret);
    if (rc != 0 && rc != -22) {
        std::abort();
    }
    if (rc == 0) {
        const size_t length = size - 37;
        if (size < XQM_KEYFILE_PAYLOAD_MIN || size > XQM_KEYFILE_PAYLOAD_MAX || input[0] != 1 ||
            std::strlen(password.data()) != length ||
            std::memcmp(password.data(), input.data() + 5, length) != 0 ||
            std::memcmp(secret, input.data() + 5 + length, 32) != 0 ||
            xqm_valid_utf8(password.data(), length) != 1) {
            std::abort();
        }
    }
    int valid = xqm_valid_utf8(input.data(), input.size());
    if (valid != 0 && valid != 1) {
        std::abort();
    }
    return 0;
}
