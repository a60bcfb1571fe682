// Fuzz target of the "BVN1" network credential frame reader: arbitrary bytes
// must give 0 or -22, never read past the input, and a success must hold
// terminated fields within their limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "xqm/network_messages.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
};

int take(void *context, void *buffer, size_t length) {
    auto *input = static_cast<Input *>(context);
    if (length > input->size) {
        return -1;
    }
    std::memcpy(buffer, input->data, length);
    input->data += length;
    input->size -= length;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input input{data, size};
    bv_network_credentials out;
    const int result = bv_network_frame_read_from(take, &input, &out);
    if (result != 0 && result != -22) {
        std::abort();
    }
    if (result == 0) {
        const size_t user = strnlen(out.user, sizeof out.user);
        const size_t domain = strnlen(out.domain, sizeof out.domain);
        const size_t password = strnlen(out.password, sizeof out.password);
        if (user == 0 || user > BV_NETWORK_USER_MAX || domain > BV_NETWORK_DOMAIN_MAX ||
            password == 0 || password > BV_NETWORK_PASSWORD_MAX ||
            size - input.size != 16 + user + domain + password) {
            std::abort();
        }
    }
    return 0;
}
