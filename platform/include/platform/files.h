// File services of the container core: complete positional I/O, device
// flushes, data runs of sparse files, space reservation, exclusive and swapping renames, cache
// control and cloning.
//
// xqm_pread_all and xqm_pwrite_all return 0 or a negative project error code
// (platform/errors.h). The xqm_platform_* functions mirror system calls: they
// return 0 (or a descriptor) on success and -1 with errno set on failure; errno
// then holds a Linux value, which callers translate with bv_last_error().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads exactly `length` bytes at `offset`. EINTR is retried; end of file before
// the length is -XQM_EIO; other failures are the translated errno; length 0 is 0.
int xqm_pread_all(int descriptor, void *buffer, size_t length, uint64_t offset) noexcept;

// Writes exactly `length` bytes at `offset`. EINTR is retried; a write call that
// writes nothing is -XQM_EIO; other failures are the translated errno.
int xqm_pwrite_all(int descriptor, const void *buffer, size_t length, uint64_t offset) noexcept;

// Makes the file's data and metadata durable on the device (fsync, EINTR
// retried), standing in for F_FULLFSYNC.
int xqm_platform_sync(int descriptor) noexcept;

// Makes the file's data durable, with the metadata needed to read it back (its
// length, its blocks) but not its times (fdatasync, EINTR retried): the
// cheaper call where a file is rewritten within its length.
int xqm_platform_sync_data(int descriptor) noexcept;

// Write-back behind a sequential writer: start_writeback starts writing a
// range's dirty pages to the device without waiting (sync_file_range
// SYNC_FILE_RANGE_WRITE); finish_writeback waits until a range's pages are
// written. Neither writes metadata or flushes the device's cache: they spread
// the work of a final xqm_platform_sync over the writing and bound the dirty
// pages, nothing more.
int xqm_platform_start_writeback(int descriptor, uint64_t offset, uint64_t length) noexcept;
int xqm_platform_finish_writeback(int descriptor, uint64_t offset, uint64_t length) noexcept;

// The next stretch of the file that may hold data, at or after `offset` and
// before `end` (SEEK_DATA, then SEEK_HOLE): [*start, *stop), both `end` when
// only holes are left, which read as zeros. Where the filesystem cannot tell
// holes from data, the whole rest is data: callers then read everything. So
// is what lies past the end of a file shorter than `end`, for a read to find
// it missing.
int xqm_platform_data_run(int descriptor, uint64_t offset, uint64_t end, uint64_t *start,
                          uint64_t *stop) noexcept;

// Allocates `length` bytes for the file at once and sets its length to
// `length`, all or nothing: after a failure (ENOSPC part-way, for instance) the
// file has its previous length again. Filesystems without preallocation fail
// with EOPNOTSUPP and callers choose their fallback.
int xqm_platform_reserve(int descriptor, uint64_t length) noexcept;

// An unnamed regular file in `directory` (O_TMPFILE, read-write,
// close-on-exec) with `mode`: nothing is left behind if the process dies before
// it is linked. -1 with EOPNOTSUPP (or EISDIR on older kernels) where the
// filesystem has no unnamed files.
int xqm_platform_tmpfile(int directory, mode_t mode) noexcept;

// Gives the unnamed file `descriptor` the name `name` in `directory` (linkat
// through /proc/self/fd), never replacing anything: EEXIST when the name
// exists, as with the exclusive rename.
int xqm_platform_link_anonymous(int descriptor, int directory, const char *name) noexcept;

// A new open file description of the file behind `descriptor` (through
// /proc/self/fd), opened with `flags`; -1 with errno on failure.
int xqm_platform_reopen(int descriptor, int flags) noexcept;

// Renames `from` to `to` inside `directory` without ever replacing an existing
// `to` (renameat2 RENAME_NOREPLACE): EEXIST when `to` exists, even as a dangling
// symbolic link; EINVAL where the filesystem cannot rename exclusively.
int xqm_platform_rename_exclusive(int directory, const char *from, const char *to) noexcept;

// Exchanges the names `a` and `b` inside `directory` in one atomic step
// (renameat2 RENAME_EXCHANGE); both must exist.
int xqm_platform_rename_swap(int directory, const char *a, const char *b) noexcept;

// Prepares a descriptor for a read-back that must come from the storage and not
// from pages just written (standing in for F_NOCACHE): flushes the file, then
// drops its cached pages. Call xqm_platform_drop_cache during the read-back.
int xqm_platform_nocache(int descriptor) noexcept;

// Drops the cached pages of a range (length 0: to the end of the file).
int xqm_platform_drop_cache(int descriptor, uint64_t offset, uint64_t length) noexcept;

// Creates `name` in `directory` (exclusively, mode 0600, owned by the caller) as
// a copy-on-write clone of the regular file `source` (FICLONE), standing in for
// fclonefileat. Where the filesystem has no reflinks: -1 with EOPNOTSUPP ("cannot
// be cloned"); across filesystems: -1 with EXDEV. Nothing is left behind on failure.
int xqm_platform_clone(int source, int directory, const char *name) noexcept;
