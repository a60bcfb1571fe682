// Fuzz target: arbitrary bytes as a credential request, fed through a pipe to
// each reader (without a new secret, with one, and the import worker's).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "engine/credential_request.h"
#include "xqm/secret.h"

namespace {

// A pipe holds 64 KiB without a reader; every valid request is far shorter.
constexpr size_t kMaxInput = 60000;

void feed(const uint8_t *data, size_t size, int reader) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fds[1]);

    xqm_secret_buffer current(BV_PASSWORD_BUFFER_SIZE);
    xqm_secret_buffer system_key(BV_SYSTEM_KEY_BUFFER_SIZE);
    xqm_secret_buffer next(BV_PASSWORD_BUFFER_SIZE);
    xqm_secret_buffer keyfiles(2 * BV_KEYFILE_SECRET_SIZE);
    if (current.valid() && system_key.valid() && next.valid() && keyfiles.valid()) {
        auto *current_text = reinterpret_cast<char *>(current.data());
        auto *system_key_text = reinterpret_cast<char *>(system_key.data());
        auto *next_text = reinterpret_cast<char *>(next.data());
        uint32_t algorithm = 0;
        uint8_t keyfile = 0;
        uint8_t new_keyfile = 0;
        int result = 0;
        if (reader == 2) {
            result = bv_veracrypt_credentials(fds[0], current_text, BV_PASSWORD_BUFFER_SIZE,
                                              system_key_text, next_text);
        } else {
            result = bv_credentials(fds[0], current_text, BV_PASSWORD_BUFFER_SIZE, system_key_text,
                                    &algorithm, reader == 1 ? next_text : nullptr, keyfiles.data(),
                                    keyfiles.data() + 32, &keyfile, &new_keyfile);
        }
        if (result == 0) {
            // An accepted request leaves terminated texts within their buffers.
            if (std::memchr(current_text, 0, BV_PASSWORD_BUFFER_SIZE) == nullptr ||
                std::memchr(system_key_text, 0, BV_SYSTEM_KEY_BUFFER_SIZE) == nullptr ||
                std::memchr(next_text, 0, BV_PASSWORD_BUFFER_SIZE) == nullptr) {
                __builtin_trap();
            }
        }
    }
    close(fds[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) {
        return 0;
    }
    for (int reader = 0; reader < 3; ++reader) {
        feed(data, size, reader);
    }
    return 0;
}
