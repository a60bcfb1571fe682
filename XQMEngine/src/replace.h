// Replacement of a container by a re-encrypted copy at the same path, behind a
// journal and a kept backup, and the recovery of an interrupted replacement.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct xqm_container;

// Phased progress writer of the engine (phased_progress and its kin).
typedef void (*replace_progress_writer)(const char *phase, uint64_t done, uint64_t total,
                                        int32_t *state);

// File fingerprint: device (8, signed), inode (8), size (8), SHA-256 of the content (32).
inline constexpr size_t REPLACE_FINGERPRINT_SIZE = 56;
// Journal record: magic "QXQMREP\0", version, size, container name, backup name,
// source and replacement fingerprints, SHA-256 of the first 640 bytes.
inline constexpr size_t REPLACE_JOURNAL_SIZE = 672;
inline constexpr size_t REPLACE_NAME_SIZE = 256;
inline constexpr size_t REPLACE_PATH_SIZE = 1024;
inline constexpr char REPLACE_JOURNAL_SUFFIX[] = ".quorlin-journal";

// Offsets in the journal record.
inline constexpr size_t REPLACE_JOURNAL_CONTAINER_NAME = 16;
inline constexpr size_t REPLACE_JOURNAL_BACKUP_NAME = 272;
inline constexpr size_t REPLACE_JOURNAL_SOURCE = 528;
inline constexpr size_t REPLACE_JOURNAL_REPLACEMENT = 584;
inline constexpr size_t REPLACE_JOURNAL_DIGEST = 640;

// Opens the directory of `path` (which must be private) and forms the container
// name and the journal name. The directory's descriptor, or -63 (path too
// long), -22 (no name, or a name of 240 bytes or more), minus errno, or the
// refusal of xqm_private_directory.
int open_parent(const char *path, char container_name[REPLACE_NAME_SIZE],
                char journal_name[REPLACE_NAME_SIZE]);

// Fingerprints a private single-link regular file. `status`, `cancellation`
// and `progress` may be null. 0, -22 (not a private single-link regular file),
// -89 (cancelled), -5 (short read), -70 (changed while read), minus errno.
int fingerprint(int descriptor, uint8_t out[REPLACE_FINGERPRINT_SIZE], struct stat *status,
                const volatile int *cancellation, const char *phase,
                replace_progress_writer progress, int32_t *progress_state);

// 1 when `name` in `directory` is a regular file and the same file (device and
// inode) as `descriptor`, else 0.
int named_inode(int directory, const char *name, int descriptor);

// Completes a replacement whose journal is published: checks both files against
// the record, exchanges their names when not yet done, removes the journal.
// With status records (a replace run) the files must still match them; without
// (recovery) they are fingerprinted afresh. 0, -70, minus errno, or a
// fingerprint failure. `journal_kept` may be null.
int finish(int directory, const char *journal_name, const uint8_t record[REPLACE_JOURNAL_SIZE],
           int container_file, int backup_file, int journal_file,
           const struct stat *container_status, const struct stat *backup_status,
           uint8_t *journal_kept);

// Second half of a replacement, once the new container exists under the
// backup name recorded in `record` (whose container name, backup name and
// source fingerprint are filled): fingerprints both files, publishes the
// journal (from `journal_work_name` to `journal_name`) and exchanges the names.
// `container_file` is the locked original. Before the journal is published a
// failure removes the new file and the journal work file; afterwards nothing is
// removed. 0 or a negative code as replace_container.
int replacement_commit(int directory, int container_file, uint8_t record[REPLACE_JOURNAL_SIZE],
                       const char *journal_name, const char *journal_work_name,
                       uint8_t *journal_kept, const volatile int *cancellation,
                       replace_progress_writer progress, int32_t *progress_state);

// Re-encrypts the open, unlocked `container` under `new_password` (cipher 255
// keeps the current one; chunk size and compression as xqm_convert_new) and
// puts the new container at its path, keeping the original under the backup
// name whose path goes into `backup_path` (REPLACE_PATH_SIZE bytes; empty until
// it is formed). `journal_kept` is 1 while a published journal remains on disk.
// 0 when complete, else a negative code (the copy's value, -16, -17, -22, -63,
// -70, -89, -5, minus errno). The handle's cancellation flag is set to
// `cancellation` when it has none, so that the copy stops with it too.
int replace_container(xqm_container *container, const char *new_password, uint32_t cipher,
                      uint32_t chunk_size, uint32_t compression, char *backup_path,
                      size_t backup_path_size, uint8_t *journal_kept,
                      const volatile int *cancellation, replace_progress_writer progress,
                      int32_t *progress_state);

// Completes an interrupted replacement of the container at `path` (resolved)
// from its journal alone and writes the backup's path into `backup_path`.
// 0 when complete; -16 locked by another process; -22 a journal that fails its
// checks; -63; -70 files that no longer match the journal; minus errno.
int recover_replacement(const char *path, char *backup_path, size_t backup_path_size);

// A random UUID in lower-case text (36 characters and a terminator): 0 or a
// negative code.
int replacement_uuid(char out[37]);

// "%.*s/%s": the directory part of `path` and `name`, into `out`. 0, -22 (no
// "/" in the path) or -63 (does not fit; `out` is then empty).
int replacement_backup_path(const char *path, const char *name, char *out, size_t size);

#ifdef BV_TEST_ONLY_OPTIONS
// Test-only pause point: called with the on-disk state a replacement has just
// reached (2 new file written, 2 again once the journal work file is written
// and flushed, 3 journal published, 4 names exchanged, 5 journal removed), so
// that a test can stop the process there.
extern void (*replace_test_pause)(int state);
#endif
