// Checks shared by every implementation and user of the block I/O table.
#include "xqm/block_io.h"

#include "platform/errors.h"

int xqm_block_io_check(const xqm_block_io *io) {
    if (io == nullptr || io->read == nullptr || io->write == nullptr || io->size == nullptr ||
        io->flush == nullptr || io->health == nullptr) {
        return -XQM_EINVAL;
    }
    return 0;
}

int xqm_block_io_check_range(uint64_t offset, uint64_t length) {
    constexpr uint64_t kLimit = UINT64_C(0x7fffffffffffffff);
    if (offset > kLimit || length > kLimit - offset) {
        return -XQM_EINVAL;
    }
    return 0;
}
