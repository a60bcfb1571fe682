// The operations table through which the container core reads and writes a
// container: a compressed container on an SMB share (the transport fills and
// owns the table, which must outlive every handle opened over it) or a local
// file or block device (xqm_file_io_init).
#pragma once

#include <cstdint>

struct xqm_block_io {
    void *context;  // passed first to every operation
    // Fill the whole length or fail: 0 or a negative error code. A length of 0
    // sends nothing and returns the health state.
    int (*read)(void *context, void *buffer, uint64_t length, uint64_t offset);
    // Write the whole length or fail; -XQM_EROFS when the remote file is open
    // read-only. A length of 0 sends nothing and returns the health state.
    int (*write)(void *context, const void *buffer, uint64_t length, uint64_t offset);
    // The remote file's current length.
    int (*size)(void *context, uint64_t *length);
    // Makes written data durable on the server.
    int (*flush)(void *context);
    // The sticky state: 0 while healthy, else the first failure's negative code.
    int (*health)(void *context);
};

// 0 when every operation is present, else -XQM_EINVAL.
int xqm_block_io_check(const xqm_block_io *io);

// 0 when [offset, offset + length) stays below 2^63, else -XQM_EINVAL.
// Transports refuse such a range before anything is sent.
int xqm_block_io_check_range(uint64_t offset, uint64_t length);

// Fills `table` with the operations over a local file or block device, as
// e2fsprogs' unix_io does: whole-range pread and pwrite, the size from the end
// of the descriptor, flush as the platform's full sync, always healthy. The
// descriptor is read from *descriptor at every operation, so that its owner
// may close it and set -1 (operations then fail with -XQM_EBADF); it stays the
// owner's, and *descriptor must outlive the table's use.
void xqm_file_io_init(xqm_block_io *table, const int *descriptor);

// The descriptor under a table that xqm_file_io_init made, else -1.
int xqm_file_io_descriptor(const xqm_block_io *table);

// The flush of a table that xqm_file_io_init made, for a file whose length
// has not changed since its last flush: its data made durable without its
// times (fdatasync). 0 or a negative code; -XQM_EINVAL for another table.
int xqm_file_io_flush_data(const xqm_block_io *table);

#ifdef BV_TEST_ONLY_OPTIONS
// The one seam through which tests watch what a container file receives (test
// builds only; no product code calls it). Every read, write and flush that a
// table made by xqm_file_io_init completes is passed to the recorder (each
// callback may be null), in the order they complete, with the descriptor it
// went to; `data_only` marks a flush of the data without the file's times
// (xqm_file_io_flush_data). NULL stops the recording. Set it while nothing
// reads or writes (a forked child inherits it).
struct xqm_file_io_recorder {
    void *context;
    void (*read)(void *context, int descriptor, uint64_t length, uint64_t offset);
    void (*write)(void *context, int descriptor, const void *buffer, uint64_t length,
                  uint64_t offset);
    void (*flush)(void *context, int descriptor, bool data_only);
};
void xqm_file_io_test_record(const xqm_file_io_recorder *recorder);
#endif
