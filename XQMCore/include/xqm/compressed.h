// The compressed container format: probe, unlock, reads, copy-on-write writes
// with transactions and alternating checkpoints, write sessions and creation.
// One xqm_compressed state per open container; one thread drives it.
#pragma once

#include <cstddef>
#include <cstdint>

struct xqm_block_io;
struct xqm_compressed;

// The container handle's sector transform: one 512-byte sector in place, its
// sector number, the chunk's 24-byte nonce (cipher 10) or NULL, direction 0
// decrypt / 1 encrypt. 0 or a negative error code.
typedef int (*xqm_sector_transform)(void *handle, uint8_t *sector, uint64_t sector_number,
                                    const uint8_t *nonce, int direction);

// 1 with a new state (virtual size and cipher of the parameter source slot), 0
// when the file is not a compressed container, -XQM_ENOTSUP when no slot is
// usable and one was unsupported, -XQM_EINVAL when no slot is usable otherwise,
// -XQM_ENOMEM, or the error of a failed stat or read.
int xqm_compressed_probe(int fd, xqm_compressed **state, uint64_t *size, uint32_t *cipher);
// The same over a block I/O table (every operation required: -XQM_EINVAL).
int xqm_compressed_probe_io(const xqm_block_io *io, xqm_compressed **state, uint64_t *size,
                            uint32_t *cipher);

// Authenticates the credentials against both slots and picks the current
// checkpoint. keyfile_secret is 32 bytes or NULL. key_out receives the 64-byte
// data key of the container's cipher.
int xqm_compressed_unlock_with_keyfile(xqm_compressed *state, const char *password,
                                       const uint8_t *keyfile_secret, uint8_t key_out[64],
                                       uint64_t *size, uint32_t *cipher);

// For a reader that goes on past damage (an export that writes damaged data
// as zeros): a later unlock whose credentials authenticate a header succeeds
// although the root node of a checkpoint's index or allocation tree fails
// authentication. Reads never use the allocation tree; below a damaged index
// root every chunk reads as damaged (-XQM_EILSEQ). Such a state only reads:
// writes, begin write and resume for repair refuse it with -XQM_EROFS, as
// they refuse a degraded one, since a write would allocate from records it
// cannot trust or replace what it cannot read. 0, or -XQM_EINVAL for NULL.
int xqm_compressed_allow_damaged_roots(xqm_compressed *state);

// Reads plaintext bytes of the image: 0, or a negative code. Data that fails
// authentication gives -XQM_EILSEQ for that read alone; any other failure
// stops later reads and writes over the network and for local revisions 5,
// 7, 8 and 9.
int xqm_compressed_read(xqm_compressed *state, xqm_sector_transform transform, void *handle,
                        void *destination, size_t length, uint64_t offset);
// The next run of the image at or after `offset` that may hold anything but
// zeros, found in the index without reading chunks: [*start, *end), over the
// stored chunks (sector 0 always counts); both the virtual size when only
// holes are left. 0 or the error of an index read.
int xqm_compressed_data_run(xqm_compressed *state, uint64_t offset, uint64_t *start, uint64_t *end);
// As xqm_compressed_data_run, for a reader that goes on past damage: the
// next stretch at or after `offset` that is either a run of stored chunks
// (*damaged 0) or the chunks below an index node that fails authentication
// (*damaged 1), whichever comes first; a run of stored chunks ends where such
// a node begins. 0 or the error of an index read that is not damage.
int xqm_compressed_run_past_damage(xqm_compressed *state, uint64_t offset, uint64_t *start,
                                   uint64_t *end, int *damaged);
int xqm_compressed_write(xqm_compressed *state, xqm_sector_transform transform, void *handle,
                         const void *source, size_t length, uint64_t offset);

// Decodes the chunks that reads of a local container need on `count` threads
// (at least 2), reading a few MiB ahead of sequential reads (as the
// whole-container copies make them): each authenticates, decrypts and decompresses with its own
// authentication key and the transform handle handles[i], which `release`
// (optional) receives when the threads stop (after a failure here the
// handles stay the caller's). The threads take no signals;
// reads return what a serial read returns, the first failure in image order
// included. The same threads build the whole chunks of batched writes
// (compression, encryption, tags, their writes), which leave the container
// as a serial write does. Replaces an earlier pool; count 0 stops it; close
// and unlock stop it too. 0, -22, -45 over the network, -12.
int xqm_compressed_parallel(xqm_compressed *state, unsigned count, xqm_sector_transform transform,
                            void *const *handles, void (*release)(void *handle));

// Authenticates the records beside the index tree and the chunks that writes
// read: every written node of the allocation trees of both checkpoints (a
// write looks for free node places in both) with the free-run summaries their
// parents keep, and checks that the space both checkpoints' transactions
// released is still marked in use (the next transactions release it). 0,
// -XQM_EILSEQ for a damaged or inconsistent record, -XQM_EINVAL for a locked
// state or an open transaction, or the error of a read.
int xqm_compressed_verify_records(xqm_compressed *state);

// Makes the open transaction a checkpoint; 0 or the (sticky) error.
int xqm_compressed_sync(xqm_compressed *state);
int xqm_compressed_begin_write(xqm_compressed *state);
int xqm_compressed_finish(xqm_compressed *state);
int xqm_compressed_resume_repair(xqm_compressed *state);
int xqm_compressed_batch_writes(xqm_compressed *state);
int xqm_compressed_private_output(xqm_compressed *state);

#ifdef BV_TEST_ONLY_OPTIONS
// A planted fault for the tests that replay power cuts (test builds only; no
// product code calls it): while set, every checkpoint of this process writes
// its header before the objects and nodes it refers to, so that a cut between
// the two leaves a header over missing data. Set it while nothing writes.
void xqm_compressed_test_header_first(bool enabled);
#endif

// Creation on an empty regular file. Revision 7 (ciphers 1, 8, 9, 10), 9
// (AES-256-XTS, Argon2id) and 8 (AES-256-XTS, password and keyfile secret).
int xqm_compressed_create(int fd, uint64_t virtual_size, uint32_t cipher, uint32_t chunk_size,
                          uint32_t compression, const char *password, xqm_compressed **state,
                          uint8_t key_out[64]);
int xqm_compressed_create_argon2id(int fd, uint64_t virtual_size, uint32_t chunk_size,
                                   uint32_t compression, const char *password,
                                   xqm_compressed **state, uint8_t key_out[64]);
int xqm_compressed_create_with_keyfile(int fd, uint64_t virtual_size, uint32_t chunk_size,
                                       uint32_t compression, const char *password,
                                       const uint8_t *keyfile_secret, xqm_compressed **state,
                                       uint8_t key_out[64]);

// Frees the state (NULL allowed); an open transaction is discarded.
void xqm_compressed_close(xqm_compressed *state);

// Queries; those that accept NULL answer 0 for it.
int xqm_compressed_volume_id(const xqm_compressed *state, uint8_t out[16]);
int xqm_compressed_keyfile_hint(const xqm_compressed *state);
int xqm_compressed_password_candidate(const xqm_compressed *state);
int xqm_compressed_degraded(const xqm_compressed *state);
// After unlock: 1 when header slot `slot` (0 = A, 1 = B) is damaged, that is
// neither authenticated nor a sound header for other credentials; else 0.
int xqm_compressed_slot_damaged(const xqm_compressed *state, int slot);
// After an unlock that chose the current checkpoint, also one that failed
// then: 1 when the root node of that checkpoint's index tree failed
// authentication, so that no chunk of the image can be found (a reader that
// goes on past damage finds every one damaged); else 0.
int xqm_compressed_index_damaged(const xqm_compressed *state);
// After an unlock, also one that failed, or a check of the records
// (xqm_compressed_verify_records): which records that locate none of the
// image's data failed authentication, so that the container cannot be
// written while a copy, which writes records of its own, still reads all of
// its data: XQM_RECORDS_ALLOCATION for a node of either checkpoint's
// allocation tree (which tracks the free space), XQM_RECORDS_EARLIER_INDEX
// for the root of the earlier checkpoint's index tree; 0 for none.
enum { XQM_RECORDS_ALLOCATION = 1, XQM_RECORDS_EARLIER_INDEX = 2 };
int xqm_compressed_records_damaged(const xqm_compressed *state);
// 1 when the file ends before the end its header slots record (an
// interrupted copy, a truncated file), with the file's length and the
// recorded end (either may be NULL); else 0. Such a container unlocks only
// for a reader that goes on past damage (xqm_compressed_allow_damaged_roots),
// and then reads what lay past the cut as damaged (-XQM_EILSEQ) and is never
// written.
int xqm_compressed_cut_short(const xqm_compressed *state, uint64_t *length, uint64_t *recorded);
uint32_t xqm_compressed_chunk_size(const xqm_compressed *state);
int xqm_compressed_enabled(const xqm_compressed *state);
uint32_t xqm_compressed_revision(const xqm_compressed *state);
int xqm_compressed_network_profile(const xqm_compressed *state);
int xqm_compressed_embedded_session(const xqm_compressed *state);
int xqm_compressed_repair_session(const xqm_compressed *state);
int xqm_compressed_unclean(const xqm_compressed *state);
int xqm_compressed_write_error(const xqm_compressed *state);

// Space check of the VeraCrypt import: an AES container with 16 KiB chunks for
// image_size bytes fits the filesystem that holds fd (0), else -XQM_ENOSPC.
int xqm_check_import_space(int fd, uint64_t image_size);
