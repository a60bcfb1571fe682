// The open-container handle: opening a container file, block device or block
// I/O table, recognising its format, unlocking it with credentials, and
// reading and writing its plaintext image sector by sector.
//
// Results are 0 (or a non-negative count) on success and a negative project
// error code (platform/errors.h) on failure. The few diagnostics of the core
// are lines beginning "Error: " handed to the program's sink (xqm/diagnostics.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct xqm_block_io;
struct xqm_compressed;

// Format identifiers (xqm_format_get_name gives the display name).
enum xqm_format : uint32_t {
    XQM_FORMAT_MODERN = 1,        // 32-byte header in sector 0 under the system key
    XQM_FORMAT_INTERMEDIATE = 2,  // whole sector 0 under the system key, with a header
    XQM_FORMAT_LEGACY = 3,        // sector 0 under the user's key
    XQM_FORMAT_NO_HEADER = 4,     // whole sector 0 under the system key, no header
    XQM_FORMAT_SALTED = 5,        // salted trailer in the last 4096 bytes
    XQM_FORMAT_CLEAR = 6,         // sector 0 in clear, or a CD image
    XQM_FORMAT_COMPRESSED = 7,    // compressed-container header
};

// Open modes of xqm_open_mode.
enum xqm_open_mode_value : int {
    XQM_OPEN_UNLOCKED = 0,   // read-only, no lock: the caller holds its own guarantee
    XQM_OPEN_SHARED = 1,     // read-only under a shared lock
    XQM_OPEN_EXCLUSIVE = 2,  // read-write under an exclusive lock, else read-only and shared
};

constexpr size_t XQM_SECTOR_SIZE = 512;
constexpr size_t XQM_TRAILER_SIZE = 4096;

// The open-container handle. Code outside the core holds it by pointer and
// reads and sets it through the accessors below.
struct xqm_container;

// Opening and closing ----------------------------------------------------------

// Opens a container file or block device in mode 0, 1 or 2 and recognises its
// format. 0 with the handle in *out; -XQM_EINVAL for a missing path or out;
// -XQM_EAGAIN when the path keeps being replaced; -XQM_EBUSY when another
// process holds a conflicting lock; -XQM_ESTALE for a writable open of a
// deleted file; -XQM_ENOENT without a system key; the errors of the salted
// trailer and the compressed header.
int xqm_open_mode(const char *path, int mode, xqm_container **out);

// Opens a compressed container through a block I/O table (which must outlive
// the handle). 0 with the handle; -XQM_EINVAL, -XQM_ENOENT, -XQM_ENOMEM, the
// table's health, -XQM_EILSEQ (no valid compressed header) or
// -XQM_EPROTONOSUPPORT (not a compressed container of a usable kind).
int xqm_open_block_io(const xqm_block_io *io, bool read_only, xqm_container **out);

// Makes written data durable, closes the descriptor and wipes and frees the
// handle, whatever the result: 0 or the first durability failure. Null gives 0.
int xqm_close(xqm_container *container);

// Makes written data durable: 0 or a negative code (which then sticks).
int xqm_sync(xqm_container *container);

// sector_count × 512; 0 for null.
uint64_t xqm_image_size(const xqm_container *container);

// The display name of a format; "Unknown Format" for any other value.
const char *xqm_format_get_name(uint32_t format);

// Facts of an open handle ---------------------------------------------------------
//
// Readers outside the core use these instead of the handle's fields. None of
// them accepts null.

// The container file or device; -1 over block I/O and after close.
int xqm_container_descriptor(const xqm_container *container);

// True for a container file or block device, false over a block I/O table.
bool xqm_container_local(const xqm_container *container);

// The path given at open; null over block I/O.
const char *xqm_container_path(const xqm_container *container);

// Bytes of plaintext image as the format records them (xqm_image_size rounds
// down to whole sectors).
uint64_t xqm_container_image_size(const xqm_container *container);

// The compressed-container state of format 7, null for every other format.
xqm_compressed *xqm_container_compressed(const xqm_container *container);

// Opened read-only (asked for, or an exclusive open that fell back).
bool xqm_container_read_only(const xqm_container *container);

// One of enum xqm_format.
uint32_t xqm_container_format(const xqm_container *container);

// The cipher in use: 255 while locked, 254 unencrypted, else 1, 8, 9 or 10.
uint32_t xqm_container_cipher_in_use(const xqm_container *container);

// The cipher the container's metadata names; 255 when it names none.
uint32_t xqm_container_named_cipher(const xqm_container *container);

// Unlocked by credentials or as a plaintext image.
bool xqm_container_unlocked(const xqm_container *container);

// Sector 0 may not be written and copies refuse the handle.
bool xqm_container_sector0_unconfirmed(const xqm_container *container);

// An ISO 9660 descriptor sits at byte 32768.
bool xqm_container_disc(const xqm_container *container);

// Nothing identifies the file but what is left of a compressed container's
// header: the places of its two header slots (its first 8 KiB) are blank,
// hold a damaged header magic, or hold headers that are all damaged past an
// intact magic (but for a newer build's revision), and no legacy header,
// salted trailer or CD descriptor was found (nor, for blank places, an
// unencrypted guest's backup: xqm_container_plain_backup). It opens with
// sector 0 in clear or a user-key header, as a legacy container would, but no
// encrypted legacy container begins with
// 16 blank sectors: unless it is a plain image that the structure probe
// recognises (xqm_try_plaintext), it is most likely a compressed container
// whose header slots were destroyed.
bool xqm_container_header_lost(const xqm_container *container);

// The file ends within the places of the two header slots (its first 8 KiB),
// after the magic of a compressed container's header, of which most bytes
// remain: a container cut short, whose data went with the cut.
bool xqm_container_header_cut(const xqm_container *container);

// What a file whose first 8 KiB are blank, as a compressed container's are
// once both header slots are lost, keeps in clear of an unencrypted guest
// filesystem: the backup of its first records where that filesystem keeps
// it. Such a file is a plain image whose first records are damaged, not a
// lost container (xqm_container_header_lost is false for it).
enum xqm_plain_backup : uint32_t {
    XQM_PLAIN_BACKUP_NONE = 0,
    XQM_PLAIN_BACKUP_NTFS_BOOT = 1,       // NTFS backup boot sector, the volume's last sector
    XQM_PLAIN_BACKUP_EXT_SUPERBLOCK = 2,  // ext backup superblock of the second block group
};
uint32_t xqm_container_plain_backup(const xqm_container *container);

// For a reader that goes on past damage (an export that writes damaged data as
// zeros): a later unlock of a compressed container whose header authenticates
// succeeds although the records every reader starts with fail authentication.
// A damaged sector-0 record leaves the handle without sector 0
// (xqm_container_sector0_damaged): the guest checks and the copies refuse it,
// and reads of the image's first 512 bytes fail with -XQM_EILSEQ. Damaged
// root nodes of a checkpoint's trees leave every chunk below a damaged index
// root failing with -XQM_EILSEQ, and the container cannot be written through
// the handle (xqm_compressed_allow_damaged_roots). An unlock that does not
// go on past damage and fails on a damaged sector-0 record says so as well
// (xqm_container_sector0_damaged), for its failure's text.
void xqm_container_read_past_damage(xqm_container *container);
bool xqm_container_sector0_damaged(const xqm_container *container);

// The last full verification (xqm_verify_full) of the handle read and
// authenticated all of the image's data, whatever it found after that.
bool xqm_container_data_verified(const xqm_container *container);

// Positive code of the last read failure; 0 when none.
uint32_t xqm_container_read_error(const xqm_container *container);

// Positive code of the first write or sync failure; 0 when none.
uint32_t xqm_container_sticky_error(const xqm_container *container);

// Records a failure (negative or positive code; 0 ignored) as the sticky
// error unless one is kept already: later syncs and closes then report it.
void xqm_container_set_sticky_error(xqm_container *container, int error);

// The cancellation flag long operations poll (XQM_ECANCELED once it is
// non-zero); null when none. The flag must outlive its use by the handle.
const volatile int *xqm_container_cancellation(const xqm_container *container);
void xqm_container_set_cancellation(xqm_container *container, const volatile int *flag);

// Credentials ------------------------------------------------------------------

// Unlocks with a password (zero-terminated bytes) and, for a keyfile-protected
// compressed container, its 32-byte keyfile secret. cipher is 1, 8, 9, 10, or
// 255 for the one the container names. 0 or a negative code; a failed unlock
// leaves the handle locked. The legacy formats 1, 2, 4 and 6 cannot prove a
// password: without proof they unlock with unverified_unlock set.
int xqm_set_credentials_with_keyfile(xqm_container *container, const char *password,
                                     const uint8_t *keyfile_secret, uint32_t cipher);

// xqm_set_credentials_with_keyfile without a keyfile secret.
int xqm_set_credentials(xqm_container *container, const char *password, uint32_t cipher);

// 0 when the image is not encrypted at all (the handle is then unlocked with
// cipher 254); otherwise the handle is left as it was and the result is the
// negative read error, or -XQM_EACCES.
int xqm_try_plaintext(xqm_container *container);

// Runs `reader` over a handle that xqm_try_plaintext did not confirm as an
// unencrypted image (sector 0 in clear, or a user-key header), reading it as
// one all the same: every sector as it is stored, sector 0 only where the
// open found it in clear and not blank (else its reads fail with
// -XQM_EACCES, as a damaged one's would), and no write. For telling an unencrypted guest whose
// first records are damaged from an encrypted container, by what its image keeps in clear. The
// handle is as it was afterwards. The reader's result, or -XQM_EACCES for any other format.
int xqm_read_unconfirmed_plaintext(xqm_container *container, int (*reader)(xqm_container *, void *),
                                   void *user);

// Probes the unlocked image for a recognised structure and writes the report
// line into text (may be null): 0 recognised (clears unverified_unlock); 1 no
// valid sector 0; 2 not unlocked, or nothing recognised ("No recognized
// filesystem or partition signatures found"); 3 null handle, or nothing
// recognised and a read failed ("reading the container failed: <reason>").
int xqm_verify_credentials(xqm_container *container, char *text, size_t size);

// The byte forms a password is tried in: as given, then as Windows-1251 and as
// CP866 when it is strict UTF-8 that those code pages can express; duplicates
// dropped. Held in secret memory.
struct xqm_password_form_list;

// The list, or null when memory is short (or the password is null).
xqm_password_form_list *xqm_password_forms(const char *password);
// Number of forms (1 to 3), and form i with its length (zero-terminated).
size_t xqm_password_form_count(const xqm_password_form_list *forms);
const char *xqm_password_form(const xqm_password_form_list *forms, size_t index, size_t *length);
// Wipes and frees the list; null ignored.
void xqm_free_password_forms(xqm_password_form_list *forms);

// Sector I/O ------------------------------------------------------------------------

// Reads up to length bytes at offset: the count read, clipped to the image end
// (0 at or beyond it), or a negative code.
int64_t xqm_read_bytes(xqm_container *container, void *buffer, size_t length, uint64_t offset);

// Writes up to length bytes at offset: the count written, clipped to the image
// end, or a negative code (-XQM_ENOSPC for a non-empty write at or beyond the
// end).
int64_t xqm_write_bytes(xqm_container *container, const void *data, size_t length, uint64_t offset);

// One 512-byte sector: 0 or a negative code (-XQM_EFAULT beyond the image).
int xqm_read_sector(xqm_container *container, uint64_t sector, void *buffer);
int xqm_write_sector(xqm_container *container, uint64_t sector, const void *data);

// Prepares a writable unlocked handle for a run of writes (a write session of
// a compressed container): 0 or a negative code.
int xqm_batch_writes(xqm_container *container);

// Decodes the reads of an unlocked compressed container on threads of their
// own, a window ahead of a reader that goes on where its last read ended, as
// the writes of a run already do (xqm_batch_writes); reads return what they
// would without. 0 once the threads run (or ran already); -XQM_ENOTSUP for
// another format, a network container or a machine of two processors or
// fewer; -XQM_EINVAL while locked; -XQM_ENOMEM. Closing stops them.
int xqm_read_ahead(xqm_container *container);

// Ends the write session of a compressed container: 0 or a negative code.
int xqm_finish(xqm_container *container);
