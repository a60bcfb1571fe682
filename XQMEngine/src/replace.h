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

// Fingerprints a private regular file with at most one link (the new
// container is unnamed while it is checked). `status`, `cancellation` and
// `progress` may be null. 0, -22 (not a private regular file of at most one
// link), -89 (cancelled), -5 (short read), -70 (changed while read), minus
// errno.
int fingerprint(int descriptor, uint8_t out[REPLACE_FINGERPRINT_SIZE], struct stat *status,
                const volatile int *cancellation, const char *phase,
                replace_progress_writer progress, int32_t *progress_state);

// 1 when `name` in `directory` is a regular file and the same file (device and
// inode) as `descriptor`, else 0.
int named_inode(int directory, const char *name, int descriptor);

// The work name: the new container's from the moment it is named until the
// exchange, then the original's until it moves to the backup name.
// ".quorlin-replace-<uuid>.partial", the UUID taken from a backup name
// "<prefix>.original-<uuid>.xqm". 0, or -22 when the backup name does not
// have that form (nothing then uses a work name).
int replacement_work_name(const char *backup_name, char out[REPLACE_NAME_SIZE]);

// What recover_replacement returns when the journal's replacement had not put
// its new container in place: the journal is removed and the container is the
// original, as before the replacement.
inline constexpr int REPLACE_NOT_TAKEN_EFFECT = 1;

// The files of a published replacement, each opened by its name and locked;
// -1 where the name does not exist (the container always exists).
struct replacement_files {
    int container;  // at the container name
    int backup;     // at the backup name
    int work;       // at the work name
    int journal;    // at the journal name
};

// Takes a replacement whose journal is published to its end: the new
// container at the container name, the original at the backup name, no
// journal. With the fingerprints of the run (`known`: the container holds the
// source, the work name the replacement, and `container_status` and
// `work_status` are their states when fingerprinted) the files must still
// match them; without, every file is fingerprinted afresh and the step the
// replacement stopped at is found from their contents. A replacement that
// never named its new container is undone instead: the journal is removed and
// REPLACE_NOT_TAKEN_EFFECT returned. 0, REPLACE_NOT_TAKEN_EFFECT, -70 (the
// files do not match the journal), minus errno, or a fingerprint failure.
// `journal_kept` may be null.
int finish(int directory, const char *journal_name, const uint8_t record[REPLACE_JOURNAL_SIZE],
           const replacement_files &files, const struct stat *container_status,
           const struct stat *work_status, uint8_t *journal_kept);

// Second half of a replacement, once the new container is written and flushed
// in `new_file` (locked; unnamed, or where the filesystem has no unnamed files
// already at the work name): fingerprints both files, publishes the journal
// (unnamed until it is linked at `journal_name`, or from `journal_work_name`),
// names the new container and exchanges the names. `record` holds the
// container name, backup name and source fingerprint; `container_file` is the
// locked original. A failure before the names are exchanged removes the new
// file and the journal again, so that only the original remains; afterwards
// nothing is removed and recover_replacement completes the replacement. 0 or
// a negative code as replace_container.
int replacement_commit(int directory, int container_file, int new_file,
                       uint8_t record[REPLACE_JOURNAL_SIZE], const char *journal_name,
                       const char *journal_work_name, uint8_t *journal_kept,
                       const volatile int *cancellation, replace_progress_writer progress,
                       int32_t *progress_state);

// Re-encrypts the open, unlocked `container` under `new_password` (cipher 255
// keeps the current one; chunk size and compression as xqm_convert_new) and
// puts the new container at its path, keeping the original under the backup
// name whose path goes into `backup_path` (REPLACE_PATH_SIZE bytes; empty until
// it is formed). The new container is written unnamed and never carries the
// backup name. `journal_kept` is 1 while a published journal remains on disk.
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
// 0 when complete; REPLACE_NOT_TAKEN_EFFECT when the replacement had not put
// its new container in place (the journal is removed, the container is the
// original); -2 (ENOENT) when no journal lies beside the container, so there
// is nothing to recover; -16 locked by another process; -22 a journal that
// fails its checks; -63; -70 files that no longer match the journal; minus
// errno.
int recover_replacement(const char *path, char *backup_path, size_t backup_path_size);

// A random UUID in lower-case text (36 characters and a terminator): 0 or a
// negative code.
int replacement_uuid(char out[37]);

// "%.*s/%s": the directory part of `path` and `name`, into `out`. 0, -22 (no
// "/" in the path) or -63 (does not fit; `out` is then empty).
int replacement_backup_path(const char *path, const char *name, char *out, size_t size);

#ifdef BV_TEST_ONLY_OPTIONS
// Test-only pause point: called with the on-disk state a replacement has just
// reached (2 journal written and flushed, not yet published; 3 journal
// published and the new container named; 4 names exchanged, the original still
// at the work name; 5 the original at the backup name; 6 journal removed), so
// that a test can stop the process there.
extern void (*replace_test_pause)(int state);
// Test-only: true makes a replacement create its new container and its
// journal under their work names, as on a filesystem without unnamed files.
extern bool replace_test_named_files;
#endif
