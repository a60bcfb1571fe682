// Checks shared by every implementation and user of the block I/O table, and
// the table over a local file.
#include "xqm/block_io.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <unistd.h>

// Validates block I/O tables and ranges, and implements the table over a file descriptor. The
// table's context points at the caller's descriptor variable, which each operation reads afresh.
// In builds with test options, reads, writes and flushes are also reported to a recorder, but only
// after they succeed.
int xqm_block_io_check(const xqm_block_io *io) {
    if (io == nullptr || io->read == nullptr || io->write == nullptr || io->size == nullptr ||
        io->flush == nullptr || io->health == nullptr) {
        return -XQM_EINVAL;
    }
    return 0;
}

// Subtracting from the limit avoids the wrap that offset + length could suffer. At offset
// 0x7fffffffffffffff a length of 0 passes, while a length of 1 exceeds the remaining 0 and fails.
int xqm_block_io_check_range(uint64_t offset, uint64_t length) {
    constexpr uint64_t kLimit = UINT64_C(0x7fffffffffffffff);
    if (offset > kLimit || length > kLimit - offset) {
        return -XQM_EINVAL;
    }
    return 0;
}

namespace {

#ifdef BV_TEST_ONLY_OPTIONS
// The recorder of this process (see xqm_file_io_test_record).
xqm_file_io_recorder test_recorder{};
#endif

int file_descriptor(void *context) {
    return *static_cast<const int *>(context);
}

int file_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    const int rc =
        xqm_pread_all(file_descriptor(context), buffer, static_cast<size_t>(length), offset);
#ifdef BV_TEST_ONLY_OPTIONS
    if (rc == 0 && test_recorder.read != nullptr)
        test_recorder.read(test_recorder.context, file_descriptor(context), length, offset);
#endif
    return rc;
}

int file_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    const int rc =
        xqm_pwrite_all(file_descriptor(context), buffer, static_cast<size_t>(length), offset);
#ifdef BV_TEST_ONLY_OPTIONS
    if (rc == 0 && test_recorder.write != nullptr)
        test_recorder.write(test_recorder.context, file_descriptor(context), buffer, length,
                            offset);
#endif
    return rc;
}

// The end of the descriptor, which is also the size of a block device.
int file_size(void *context, uint64_t *length) {
    // This moves the descriptor's file position; reads and writes pass their own offset instead.
    const off_t end = lseek(file_descriptor(context), 0, SEEK_END);
    if (end < 0) {
        return -bv_last_error();
    }
    *length = static_cast<uint64_t>(end);
    return 0;
}

int file_flush(void *context) {
    if (xqm_platform_sync(file_descriptor(context)) != 0)
        return -bv_last_error();
#ifdef BV_TEST_ONLY_OPTIONS
    if (test_recorder.flush != nullptr)
        test_recorder.flush(test_recorder.context, file_descriptor(context), false);
#endif
    return 0;
}

// Not part of the table: callers reach it through xqm_file_io_flush_data. The recorder's true
// marks a data-only flush.
int file_flush_data(void *context) {
    if (xqm_platform_sync_data(file_descriptor(context)) != 0)
        return -bv_last_error();
#ifdef BV_TEST_ONLY_OPTIONS
    if (test_recorder.flush != nullptr)
        test_recorder.flush(test_recorder.context, file_descriptor(context), true);
#endif
    return 0;
}

int file_health(void *) {
    return 0;
}

}  // namespace

void xqm_file_io_init(xqm_block_io *table, const int *descriptor) {
    // The pointer is kept, not the number, so the variable must outlive the table. The file
    // functions only read through it.
    table->context = const_cast<int *>(descriptor);
    table->read = file_read;
    table->write = file_write;
    table->size = file_size;
    table->flush = file_flush;
    table->health = file_health;
}

#ifdef BV_TEST_ONLY_OPTIONS
void xqm_file_io_test_record(const xqm_file_io_recorder *recorder) {
    // The recorder is copied; null clears it and stops recording.
    test_recorder = recorder != nullptr ? *recorder : xqm_file_io_recorder{};
}
#endif

int xqm_file_io_descriptor(const xqm_block_io *table) {
    // The write function identifies a file table; any other table gives -1.
    return table != nullptr && table->write == file_write && table->context != nullptr
               ? file_descriptor(table->context)
               : -1;
}

int xqm_file_io_flush_data(const xqm_block_io *table) {
    // A file table whose descriptor variable is negative is refused here too.
    if (xqm_file_io_descriptor(table) < 0)
        return -XQM_EINVAL;
    return file_flush_data(table->context);
}
