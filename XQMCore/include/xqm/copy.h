// Whole-container copies: export, full verification, re-keying, conversion,
// the network profile, the encryption of plain images into new containers,
// network snapshots and the verified import of a foreign volume.
//
// Every new container is written under a temporary name (or into a caller's
// private descriptor), flushed, reopened read-only through the ordinary open
// and unlock path, proved with the structure probe, compared byte for byte
// with its source, and only then published without replacing anything. The
// source is locked exclusively while it is copied and must be unchanged
// afterwards.
//
// Results are 0 or a negative project error code (platform/errors.h). Besides
// the codes of the container handle: -XQM_E2BIG a new password longer than the
// cipher allows; -XQM_EFBIG a salted output too large; -XQM_ESTALE a journal
// marker, an unclean source into a salted output, or a source or output that
// changed meanwhile; -XQM_ECANCELED the cancellation flag was raised (the
// output is then discarded); -XQM_EILSEQ the written output did not reopen,
// unlock, match its profile or compare equal; -XQM_ENOTRECOVERABLE a
// keyfile-protected source of the wrong revision, or degraded.
#pragma once

#include <cstddef>
#include <cstdint>

struct xqm_container;

// Progress of the container-writing copies and snapshots: (phase, bytes done,
// total bytes, user data). Phases: "reencoding" (copying a container),
// "initializing" (encrypting a plain image), "importing" (verified import),
// "copying" (network snapshot), "verifying" (read-back comparison) and
// "publishing" (just before the output is put in place; 0 of 1).
typedef void (*xqm_copy_progress)(const char *phase, uint64_t done, uint64_t total,
                                  void *user_data);
// Progress of an export: (sectors done, total sectors, user data).
typedef void (*xqm_export_progress)(uint64_t done, uint64_t total, void *user_data);
// Progress of a full verification: (bytes done, total bytes, user data).
typedef void (*xqm_verify_progress)(uint64_t done, uint64_t total, void *user_data);

// Reads `length` bytes of plaintext at byte `offset` of an import source: 0 or
// a negative code.
typedef int (*xqm_import_read_fn)(void *user, void *buffer, size_t length, uint64_t offset);

// The phase texts.
inline constexpr char XQM_PHASE_REENCODING[] = "reencoding";
inline constexpr char XQM_PHASE_INITIALIZING[] = "initializing";
inline constexpr char XQM_PHASE_IMPORTING[] = "importing";
inline constexpr char XQM_PHASE_COPYING[] = "copying";
inline constexpr char XQM_PHASE_VERIFYING[] = "verifying";
inline constexpr char XQM_PHASE_PUBLISHING[] = "publishing";

// Chunk sizes of compressed outputs; 0 asks for a salted (not compressed) one
// where an operation allows it.
inline constexpr uint32_t XQM_COPY_CHUNK_SALTED = 0;
// Copies move 256 KiB per read and write; exports 64 KiB (128 sectors).
inline constexpr size_t XQM_COPY_BUFFER_SIZE = 256 * 1024;
inline constexpr size_t XQM_EXPORT_BUFFER_SIZE = 64 * 1024;

// The longest new password in bytes that a copy accepts for the output
// cipher: 4096 for a cipher that may protect a container, else 0.
size_t xqm_rekey_password_limit(uint32_t cipher);

// What an export does with data that fails authentication (a damaged chunk,
// every chunk below a damaged index node, a damaged sector-0 record). Without
// it the export fails with -XQM_EILSEQ. With it that data is left as zeros in
// the output and its ranges of the image (byte offset, length) are handed to
// `range` in image order as the export passes them, adjacent ranges merged;
// they describe the output only when the export succeeds. Every other
// failure, an I/O error of the host included, still fails the export.
struct xqm_damage_zeroing {
    void (*range)(void *user, uint64_t offset, uint64_t length);
    void *user;
};

// Writes the decrypted image of an unlocked container to a new file at
// `output_path` (mode 0600), published only when complete; never replaces an
// existing file (-XQM_EEXIST). The handle's cancellation flag is polled.
int xqm_export_new(xqm_container *source, const char *output_path, xqm_export_progress progress,
                   void *user_data, const xqm_damage_zeroing *zeroing = nullptr);

// Writes the decrypted image of an unlocked container into `output` at the
// same offsets, as the guest sees it. Only what the container stores is read
// and only blocks that hold anything but zeros are written: the rest of
// `output` must already read as zeros (a new file, or space reserved for the
// image), and stays a hole where its filesystem keeps holes. `cancellation`
// (may be null) is polled; progress gets (bytes done, total bytes).
int xqm_export_into(xqm_container *source, int output, const volatile int *cancellation,
                    xqm_verify_progress progress, void *user_data,
                    const xqm_damage_zeroing *zeroing = nullptr);

// Reads and decrypts the whole image of a read-only unlocked container: every
// chunk that a compressed container stores is read and authenticated (with
// the index nodes above it), and what it never stored reads as zeros without
// being read. A local container file must be unchanged afterwards
// (-XQM_ESTALE). Once all of the data has authenticated, the records of a
// compressed container that writes read besides it are checked
// (xqm_compressed_verify_records), and damage there fails the verification
// as damaged data does; xqm_container_data_verified then tells the two
// apart.
int xqm_verify_full(xqm_container *source, xqm_verify_progress progress, void *user_data);

// A copy under a new password with the source's cipher, chunk size and
// compression (a source that is not compressed gives a salted output).
int xqm_rekey_new(xqm_container *source, const char *new_password, const char *output_path,
                  xqm_copy_progress progress, void *user_data);

// A copy under a new password with the source's cipher and the given chunk
// size (4096, 16384 or 65536) and compression (0 off, else on).
int xqm_rekey_compressed(xqm_container *source, const char *new_password, const char *output_path,
                         uint32_t chunk_size, uint32_t compression, xqm_copy_progress progress,
                         void *user_data);

// A copy under a new password and cipher (255 keeps the source's). A chunk size
// of 0 gives a salted output (not allowed for cipher 10: -XQM_EINVAL).
int xqm_convert_new(xqm_container *source, const char *new_password, uint32_t cipher,
                    const char *output_path, uint32_t chunk_size, uint32_t compression,
                    xqm_copy_progress progress, void *user_data);

// xqm_convert_new written in place into the caller's `output` instead of a
// new file at a path: open read-write, an empty private regular file on local
// storage with at most one link (an unnamed file is allowed), not the source.
// The output is flushed but neither named nor closed: the caller publishes it.
int xqm_convert_into(xqm_container *source, const char *new_password, uint32_t cipher, int output,
                     uint32_t chunk_size, uint32_t compression, xqm_copy_progress progress,
                     void *user_data);

// A compressed copy in the network profile: the source's cipher when
// supported, else AES-256-XTS. A degraded or unclean source gives -XQM_ESTALE.
int xqm_prepare_network(xqm_container *source, const char *new_password, const char *output_path,
                        uint32_t chunk_size, uint32_t compression, xqm_copy_progress progress,
                        void *user_data);

// A keyfile-protected AES-256-XTS compressed copy opened by `password` together
// with the 32-byte `keyfile_secret` (required: -XQM_EINVAL).
int xqm_convert_keyfile(xqm_container *source, const char *password, const uint8_t *keyfile_secret,
                        const char *output_path, uint32_t chunk_size, uint32_t compression,
                        xqm_copy_progress progress, void *user_data);

// Encrypts a plain image into a new container. `image` is an unlinked regular
// file owned by the caller, open read-only, with sector 0 in clear; a system
// key must be loaded. Salted output, or compressed with 16 KiB chunks for
// cipher 10. A caller that cancels through a flag passes it: the copy then
// polls it (-XQM_ECANCELED) and leaves the caller's own SIGINT and SIGTERM
// handlers in place.
int xqm_encrypt_new(int image, const char *password, uint32_t cipher, const char *output_path,
                    xqm_copy_progress progress, void *user_data,
                    const volatile int *cancellation = nullptr);

// The same into a compressed container with the given chunk size and
// compression (Argon2id derivation for AES-256-XTS).
int xqm_encrypt_compressed(int image, const char *password, uint32_t cipher,
                           const char *output_path, uint32_t chunk_size, uint32_t compression,
                           xqm_copy_progress progress, void *user_data,
                           const volatile int *cancellation = nullptr);

// The same into a keyfile-protected AES-256-XTS compressed container. With
// `output` (not -1) the container is written in place into that descriptor:
// open read-write, a regular empty private file with at most one link on local storage,
// not the image; it is flushed and closed, never renamed. `cancellation` may be
// null.
int xqm_encrypt_keyfile(int image, const char *password, const uint8_t *keyfile_secret,
                        const char *output_path, int output, uint32_t chunk_size,
                        uint32_t compression, const volatile int *cancellation,
                        xqm_copy_progress progress, void *user_data);

// Encrypts a repaired plain image with the profile of the container it was
// repaired from (`profile`, an open handle): its cipher in use, chunk size and
// compression (16384 and off when it is not compressed), Argon2id when it is of
// revision 9. A keyfile secret must be given exactly when that container is
// keyfile-protected (-XQM_ENOTSUP otherwise); the output is then AES-256-XTS.
int xqm_encrypt_repair_copy(const xqm_container *profile, int image, const char *password,
                            const uint8_t *keyfile_secret, const char *output_path, int output,
                            const volatile int *cancellation, xqm_copy_progress progress,
                            void *user_data);

// Copies the remote file of a network container (read-only, unlocked, of a
// network-profile revision, reached over block I/O) byte for byte into a new
// local file, verified against a second read of the remote file.
int xqm_network_snapshot(xqm_container *source, const char *output_path, xqm_copy_progress progress,
                         void *user_data);

// Encrypts a foreign volume read through `read` into the caller's empty private
// file `output` (AES-256-XTS, revision 9, 16 KiB chunks, compression off); the
// read-back goes through `check`, a read-only descriptor of the same file.
// `source` is the descriptor of the foreign volume (only checked to be a
// regular file that is neither the output nor changed afterwards). The output
// is neither published nor closed: the caller owns it.
int xqm_write_verified_import(int source, uint64_t image_size, xqm_import_read_fn read,
                              void *read_user, int output, int check, const char *password,
                              const volatile int *cancellation, xqm_copy_progress progress,
                              void *user_data);

// Reads `length` bytes of plaintext at byte `offset` of an unlocked container
// exactly as the guest sees it (sector 0 with a legacy header hidden, the exFAT
// boot checksum presented). The whole length or a failure: 0, -XQM_EIO short,
// -XQM_ESTALE when sector 0 on disk is no longer what was opened, or the read's
// error.
int read_copy_chunk(xqm_container *source, void *buffer, size_t length, uint64_t offset);
