// Random bytes from getrandom(2), standing in for arc4random_buf and
// SecRandomCopyBytes.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"
#include "platform/random.h"

int bv_random_bytes(void *buffer, size_t length) noexcept {
    if (buffer == nullptr && length != 0) {
        return -XQM_EINVAL;
    }
    auto *bytes = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < length) {
        // Blocks only until the kernel's pool is first initialised.
        ssize_t got = getrandom(bytes + done, length - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -bv_last_error();
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}
