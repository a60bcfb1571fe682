// Random bytes of the container core from the platform generator.
#include "xqm/random.h"

#include "platform/errors.h"
#include "platform/random.h"

int xqm_random_bytes(void *buffer, size_t length) {
    if (length >= (size_t{1} << 31) || (buffer == nullptr && length != 0)) {
        return -XQM_EINVAL;
    }
    return bv_random_bytes(buffer, length) == 0 ? 0 : -XQM_EIO;
}
