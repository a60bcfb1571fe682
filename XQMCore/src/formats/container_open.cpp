// Opening a container (by path under an flock lock, or over a block I/O
// table), recognising its format, and closing and syncing the handle.
#include "compressed_internal.h"
#include "container_internal.h"
#include "diagnostics_internal.h"
#include "format_ops.h"
#include "guest/fs_signature_internal.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "xqm/block_io.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/salted.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

namespace {

// Attempts 0 to 4 run in open_mode_with_hook. When the fifth ends in another retry, the loop gives
// up with XQM_EAGAIN.
constexpr int kOpenAttempts = 5;
// 16 blocks of 2048 bytes, the place of the first volume descriptor in an ISO 9660 image.
constexpr uint64_t kIsoDescriptorOffset = 32768;

const char *display_path(const xqm_container *container) {
    return container != nullptr && container->path != nullptr ? container->path : "container";
}

// Waits 10 ms. nanosleep writes the time left back into `pause`, so a signal resumes the wait
// instead of restarting it.
void sleep_between_attempts() {
    timespec pause{0, 10 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Sets the format and takes `sector` as the plaintext sector 0 without a header.
void take_sector0(xqm_container *container, uint32_t format, const uint8_t *sector) {
    container->format = format;
    std::memcpy(container->sector0, sector, XQM_SECTOR_SIZE);
    container->sector0_valid = true;
    container->header_present = false;
}

// Judges sector 0 as stored, before any decryption. Plausible content alone is not enough here:
// the boot signature must be there too, while a blank sector or an APFS superblock passes without
// it.
bool clear_sector0(const xqm_container *container) {
    const uint8_t *raw = container->raw_sector0;
    return bv_all_zero(raw, XQM_SECTOR_SIZE) || apfs_superblock(raw, container->sector_count) ||
           (has_boot_signature(raw) && sector0_plausible(raw, container->sector_count, false));
}

// The cipher nibble of a legacy range word (bits 56..59 of the u64 at 256).
uint32_t header_nibble(const uint8_t *sector) {
    // The u64 is little-endian, so bits 56..63 are byte 256 + 7 = 263 and the mask keeps the lower
    // four. A byte of 0x2F gives 15.
    return sector[263] & 0x0F;
}

// Only these two ciphers are taken from the header as the one in use. For the rest the handle
// starts on automatic, while named_cipher still keeps what the header said.
uint32_t in_use_from_nibble(uint32_t nibble) {
    return nibble == XQM_CIPHER_SSE1 || nibble == XQM_CIPHER_XOR ? nibble : XQM_CIPHER_AUTOMATIC;
}

// Does not close the descriptor: xqm_close does that itself, and during an open the bv_unique_fd
// still owns it. Null is accepted, which fail_open relies on when the allocation failed.
void free_handle(xqm_container *container) {
    if (container == nullptr) {
        return;
    }
    std::free(container->path);
    container->path = nullptr;
    xqm_compressed_close(container->compressed);
    container->compressed = nullptr;
    xqm_aes_free(container->cipher.aes);
    container->cipher.aes = nullptr;
    xqm_cipher_wipe(&container->cipher.legacy);
    xqm_secret_free(container, sizeof(xqm_container));
}

// Fails an open in progress: the handle is wiped (its descriptor closes with
// its owner).
int fail_open(xqm_container *container, int result) {
    free_handle(container);
    return result;
}

// A decrypted sector 0 whose header names the cipher becomes the handle's
// sector-0 copy, with the header present.
void take_header_sector0(xqm_container *container, uint32_t format, const uint8_t *sector,
                         bool disc) {
    container->format = format;
    container->named_cipher = header_nibble(sector);
    container->cipher.id = in_use_from_nibble(container->named_cipher);
    std::memcpy(container->sector0, sector, XQM_SECTOR_SIZE);
    container->sector0_valid = true;
    container->header_present = true;
    container->disc = disc;
}

// The legacy sector-0 family: formats 1, 2, 4, 6 and 3 by what sector 0 holds.
void detect_legacy(xqm_container *container, const uint8_t (*gammas)[XQM_SSE2_GAMMA_SIZE],
                   int candidates, bool disc, uint8_t *scratch) {
    // First pass: only a short stretch from offset 256 is decrypted, so format1_header_ok sees the
    // rest of the sector, boot signature included, as stored. Each key starts from a fresh copy
    // because decryption works in place.
    for (int k = 0; k < candidates; ++k) {
        std::memcpy(container->cipher.gamma, gammas[k], XQM_SSE2_GAMMA_SIZE);
        std::memcpy(scratch, container->raw_sector0, XQM_SECTOR_SIZE);
        crDecryptSSE2(scratch + 256, 4, container->cipher.gamma);
        if (format1_header_ok(scratch)) {
            take_header_sector0(container, XQM_FORMAT_MODERN, scratch, disc);
            return;
        }
    }
    // The loop leaves the last key it tried in the handle. Going back to the first keeps the
    // loaded system key there when nothing matched.
    if (candidates > 0) {
        std::memcpy(container->cipher.gamma, gammas[0], XQM_SSE2_GAMMA_SIZE);
    }
    // Tested before the whole-sector pass, so a sector that already reads as plaintext is not
    // decrypted with a candidate key.
    if (clear_sector0(container)) {
        take_sector0(container, XQM_FORMAT_CLEAR, container->raw_sector0);
        container->disc = disc;
        return;
    }
    // Second pass: the whole sector is decrypted, boot signature included. The intermediate
    // signatures are tested first, because such a sector may also look plausible and would then be
    // taken as having no header, losing the cipher its header names.
    for (int k = 0; k < candidates; ++k) {
        std::memcpy(container->cipher.gamma, gammas[k], XQM_SSE2_GAMMA_SIZE);
        std::memcpy(scratch, container->raw_sector0, XQM_SECTOR_SIZE);
        crDecryptSectorSSE2(scratch, container->cipher.gamma);
        if (has_intermediate_signatures(scratch)) {
            take_header_sector0(container, XQM_FORMAT_INTERMEDIATE, scratch, disc);
            return;
        }
        if (sector0_plausible(scratch, container->sector_count, true)) {
            take_sector0(container, XQM_FORMAT_NO_HEADER, scratch);
            container->disc = disc;
            return;
        }
    }
    if (candidates > 0) {
        std::memcpy(container->cipher.gamma, gammas[0], XQM_SSE2_GAMMA_SIZE);
    }
    if (disc) {
        // A CD image keeps sector 0 in clear.
        container->disc = true;
        take_sector0(container, XQM_FORMAT_CLEAR, container->raw_sector0);
        return;
    }
    // The fallback when nothing matched, not a positive finding. No plaintext of sector 0 is known
    // at this point, so the copy is marked invalid.
    container->format = XQM_FORMAT_LEGACY;
    container->sector0_valid = false;
}

// The backup of an unencrypted guest filesystem's first records, in clear
// where the filesystem keeps it: NTFS's backup boot sector in the volume's
// last sector, the ext backup superblock at the start of the second block
// group (for each block size). A compressed container keeps only encrypted
// chunks, index nodes and bitmaps there, never these. A place that cannot be
// read shows nothing.
uint32_t plain_guest_backup(const xqm_container *container, uint64_t length) {
    // 1024 bytes hold a whole ext superblock; the NTFS test uses only the first sector of the
    // buffer.
    xqm_wiped_array<1024> bytes;
    for (const uint64_t sector_size : {uint64_t{512}, uint64_t{4096}}) {
        // At least two sectors are needed, which also keeps the subtraction below from wrapping on
        // a tiny file.
        if (length < 2 * sector_size) {
            continue;
        }
        // Rounds down to whole sectors. With 512-byte sectors a length of 1048676 has 2048 of them
        // and 100 spare bytes, so the last one starts at 2047 * 512 = 1048064.
        const uint64_t last = (length / sector_size - 1) * sector_size;
        const uint8_t *boot = bytes.bytes;
        // The sector size at offset 11 must be the one being tried. The sector total at offset 40
        // does not count the backup sector itself, so it has to be below the number of sectors in
        // the file.
        if (storage_read(container, bytes.bytes, XQM_SECTOR_SIZE, last) == 0 &&
            check_fs_signature(boot, nullptr, 0) && bytes_equal(boot + 3, "NTFS    ", 8) &&
            bv_load_le16(boot + 11) == sector_size &&
            bv_load_le64(boot + 40) < length / sector_size) {
            return XQM_PLAIN_BACKUP_NTFS_BOOT;
        }
    }
    // Block size, and the block where the second group starts.
    constexpr std::pair<uint64_t, uint64_t> kExtGroupOne[] = {
        {1024, 8193}, {2048, 16384}, {4096, 32768}};
    // With 1024-byte blocks the first group starts at block 1, hence 8193 and not 8192. The
    // offsets tried are 8389632, 33554432 and 134217728.
    for (const auto &[block_size, block] : kExtGroupOne) {
        const uint64_t at = block_size * block;
        if (at + sizeof bytes.bytes > length) {
            continue;
        }
        const uint8_t *sb = bytes.bytes;
        // Offset 24 holds the block size as a shift of 1024, so 2 means 4096 and must agree with
        // the table entry. Offset 90 is the group number of this copy: 1 marks the backup, where
        // the primary superblock has 0.
        if (storage_read(container, bytes.bytes, sizeof bytes.bytes, at) == 0 &&
            is_ext_superblock(sb, length / XQM_SECTOR_SIZE, true) &&
            (uint64_t{1024} << bv_load_le32(sb + 24)) == block_size && bv_load_le16(sb + 90) == 1) {
            return XQM_PLAIN_BACKUP_EXT_SUPERBLOCK;
        }
    }
    return XQM_PLAIN_BACKUP_NONE;
}

// Whether a header slot starts with a compressed container's magic of which
// most bytes remain.
bool damaged_magic(const uint8_t *slot) {
    // Counts the bytes that match in their own positions, so a magic that has moved by a byte does
    // not pass. Five matches are enough.
    int same = 0;
    for (size_t i = 0; i < sizeof cmp::kMagic; ++i) {
        same += slot[i] == cmp::kMagic[i] ? 1 : 0;
    }
    return same >= 5;
}

// Whether a probe that found no usable header slot met what is left of a
// damaged container's header: any slot whose magic is intact, unless a slot
// names a revision newer than this build's, which a newer build may open. A
// file shorter than one slot keeps too little to tell.
bool compressed_slots_damaged(const xqm_container *container, int probe, uint64_t length) {
    // Other probe errors, such as a failed read, say nothing about the header and are left for
    // open_context to return.
    if ((probe != -XQM_EINVAL && probe != -XQM_ENOTSUP) || length < cmp::kSlotSize) {
        return false;
    }
    // Twelve bytes are the magic and the revision after it. The second slot is looked at only if
    // the file reaches that far, and a slot that is unreadable or lacks the full magic is passed
    // over, so it cannot change the result.
    for (uint64_t at = 0; at + 12 <= length && at < 2 * cmp::kSlotSize; at += cmp::kSlotSize) {
        uint8_t head[12];
        if (storage_read(container, head, sizeof head, at) != 0 ||
            std::memcmp(head, cmp::kMagic, sizeof cmp::kMagic) != 0) {
            continue;
        }
        // Below the oldest revision is damage; above the newest, a newer build's.
        const uint32_t revision = bv_load_le32(head + 8);
        if (revision >= 3 && cmp::revision_info(revision) == nullptr) {
            return false;
        }
    }
    return true;
}

// Whether the places of a compressed container's two header slots hold what
// is left of its header: a magic of which most bytes remain, or both blank
// in a file that keeps no unencrypted guest's backup (plain_guest_backup). A
// file that ends within slot B after such a magic in a whole slot A is a
// container cut short inside its header.
int compressed_header_lost(xqm_container *container, uint64_t length) {
    // The findings go into these three fields and the return value reports only a failed read. A
    // file shorter than one slot leaves all three cleared.
    container->header_lost = false;
    container->header_cut = false;
    container->plain_backup = XQM_PLAIN_BACKUP_NONE;
    if (length < 2 * cmp::kSlotSize) {
        if (length >= cmp::kSlotSize) {
            uint8_t magic[sizeof cmp::kMagic];
            const int rc = storage_read(container, magic, sizeof magic, 0);
            if (rc != 0) {
                return rc;
            }
            container->header_cut = damaged_magic(magic);
        }
        return 0;
    }
    xqm_wiped_array<2 * cmp::kSlotSize> slots;
    const int rc = storage_read(container, slots.bytes, sizeof slots.bytes, 0);
    if (rc != 0) {
        return rc;
    }
    // Either slot is enough, so damage that wiped one of them completely still leaves the header
    // recognisable by the other.
    if (damaged_magic(slots.bytes) || damaged_magic(slots.bytes + cmp::kSlotSize)) {
        container->header_lost = true;
        return 0;
    }
    // Other data without a magic is no sign of a lost header, so the format found by detect_legacy
    // stands alone.
    if (!bv_all_zero(slots.bytes, sizeof slots.bytes)) {
        return 0;
    }
    // Blank slots are ambiguous: a guest disk can start with zeros as well. A backup found
    // elsewhere settles it for the guest and is recorded, and only its absence marks the header as
    // lost.
    container->plain_backup = plain_guest_backup(container, length);
    container->header_lost = container->plain_backup == XQM_PLAIN_BACKUP_NONE;
    return 0;
}

}  // namespace

// Takes apart two little-endian words. A range of 0x0200000000000800 gives nibble 2, reserved 0
// and start 2048. Bits 60..63 of the range and bit 63 of the end are not tested, and a start equal
// to the end is accepted. The signature at 284 belongs to the header, the boot signature to the
// sector.
bool format1_header_ok(const uint8_t *sector) {
    const uint64_t range = bv_load_le64(sector + 256);
    const uint64_t end = bv_load_le64(sector + 264);
    const uint64_t reserved = (range >> 48) & 0xFF;
    const uint64_t nibble = (range >> 56) & 0x0F;
    const uint64_t start48 = range & 0xFFFFFFFFFFFFull;
    const uint64_t end48 = end & 0xFFFFFFFFFFFFull;
    const uint64_t end_reserved = (end >> 48) & 0x7FFF;
    return sector[284] == 0x55 && sector[285] == 0xAA && has_boot_signature(sector) &&
           reserved == 0 && (nibble <= 8 || nibble == 15) && start48 <= end48 && end_reserved == 0;
}

// Unlike format1_header_ok this tests no range or cipher fields. It expects a sector decrypted as
// a whole, so both signatures come out of the decryption.
bool has_intermediate_signatures(const uint8_t *sector) {
    return sector[494] == 0x55 && sector[495] == 0xAA && has_boot_signature(sector);
}

// `allow_zero` is true for decrypted sectors, where all zeros is a good sign that the key fits.
// clear_sector0 passes false because it tests for a blank sector itself. The sector count lets the
// partition table and APFS tests weigh their contents against the size of the image.
bool sector0_plausible(const uint8_t *sector, uint64_t sector_count, bool allow_zero) {
    return (allow_zero && bv_all_zero(sector, XQM_SECTOR_SIZE)) ||
           check_fs_signature(sector, nullptr, 0) || bios_parameter_block(sector) ||
           mbr_plausible(sector, sector_count) || apfs_superblock(sector, sector_count);
}

// The first error wins and later ones are dropped. Either sign is accepted and the value is stored
// positive, so -5 and 5 both become 5.
void keep_sticky(xqm_container *container, int error) {
    if (container->sticky_error == 0 && error != 0) {
        container->sticky_error = static_cast<uint32_t>(error < 0 ? -error : error);
    }
}

// Unlike keep_sticky this replaces the previous value. A zero is stored as XQM_EIO, so a failed
// read is never recorded as no error.
void keep_read_error(xqm_container *container, int error) {
    container->read_error =
        static_cast<uint32_t>(error < 0 ? -error : (error > 0 ? error : XQM_EIO));
}

// Ownership passes to the handle only on success: each failure goes through fail_open while
// `descriptor` still owns the file. The order of probing matters: compressed first, then the
// salted trailer, and the legacy formats last, since their fallback accepts whatever is left.
int open_context(bv_unique_fd descriptor, const char *path, bool read_only,
                 bool allow_no_system_key, xqm_container **out, const xqm_block_io *storage) {
    auto *container = static_cast<xqm_container *>(xqm_secret_alloc(sizeof(xqm_container)));
    if (container == nullptr) {
        return fail_open(nullptr, -XQM_ENOMEM);
    }
    // Borrowed until the open succeeds; the caller's owner closes it otherwise.
    container->descriptor = descriptor.get();
    // Gets the address of the handle's descriptor field, so the field must be set before the first
    // storage call, which is the size query below.
    xqm_file_io_init(&container->file_io, &container->descriptor);
    container->storage = storage != nullptr ? storage : &container->file_io;
    uint64_t length = 0;
    const int sized = container->storage->size(container->storage->context, &length);
    if (sized != 0) {
        return fail_open(container, sized);
    }
    if (length < XQM_SECTOR_SIZE) {
        return fail_open(container, -XQM_EINVAL);
    }
    struct stat info {};
    if (fstat(descriptor.get(), &info) != 0) {
        return fail_open(container, -bv_last_error());
    }
    container->memory_locked = xqm_secret_memory_locked() != 0;
    container->cipher.legacy.id = XQM_CIPHER_AUTOMATIC;
    if (path != nullptr) {
        container->path = strdup(path);
        if (container->path == nullptr) {
            return fail_open(container, -XQM_ENOMEM);
        }
    }
    // Provisional values, replaced below by the virtual size of a compressed container or by the
    // size without the trailer of a salted one. A partial sector at the end is not counted.
    container->image_size = length;
    container->sector_count = length / XQM_SECTOR_SIZE;
    container->read_only = read_only;
    container->cipher.id = XQM_CIPHER_AUTOMATIC;
    container->named_cipher = XQM_CIPHER_AUTOMATIC;

    // Compressed containers are looked for in the recorded size, which a
    // block device does not have (0).
    uint64_t virtual_size = 0;
    uint32_t cipher = XQM_CIPHER_AUTOMATIC;
    const int probe = cmp_probe_local(container->storage, static_cast<uint64_t>(info.st_size),
                                      &container->compressed, &virtual_size, &cipher);
    // Header slots that are all damaged, with a magic left, open as what is
    // left of a lost header (xqm_container_header_lost), not as no container.
    const bool slots_damaged =
        probe < 0 &&
        compressed_slots_damaged(container, probe, static_cast<uint64_t>(info.st_size));
    // Clearing the pointer makes free_handle and the tests below treat the handle as having no
    // compressed container.
    if (probe < 0) {
        container->compressed = nullptr;
        if (!slots_damaged) {
            return fail_open(container, probe);
        }
    }
    if (probe == 1) {
        container->image_size = virtual_size;
        container->sector_count = virtual_size / XQM_SECTOR_SIZE;
        container->named_cipher = cipher;
        // Returns before the system key check further down, which is what lets such a container
        // open with no key loaded. It has to be a regular file on local storage.
        if (xqm_compressed_keyfile_hint(container->compressed) != 0) {
            // Keyfile-protected: sector 0 is not read and no system key is needed.
            if (!S_ISREG(info.st_mode)) {
                return fail_open(container, -XQM_EINVAL);
            }
            if (xqm_platform_local_storage(descriptor.get()) != 0) {
                return fail_open(container, -XQM_EREMOTE);
            }
            container->format = XQM_FORMAT_COMPRESSED;
            container->ops = &compressed_format_ops;
            container->system_key_deferred = true;
            descriptor.release();
            *out = container;
            return 0;
        }
    } else {
        container->compressed = nullptr;
    }

    const int rc = storage_read(container, container->raw_sector0, XQM_SECTOR_SIZE, 0);
    if (rc != 0) {
        return fail_open(container, rc);
    }

    bool salted = false;
    // Needs at least one sector in front of the trailer, which also keeps the offset of the read
    // from wrapping.
    if (container->compressed == nullptr && length >= XQM_SECTOR_SIZE + XQM_TRAILER_SIZE) {
        const int trc = storage_read(container, container->salted_trailer, XQM_TRAILER_SIZE,
                                     length - XQM_TRAILER_SIZE);
        if (trc != 0) {
            return fail_open(container, trc);
        }
        if (xqm_salted_header_matches(container->salted_trailer) != 0) {
            // Once the trailer is recognised, a failed check ends the open. Falling through to the
            // legacy formats would count the trailer as part of the image.
            const int check = xqm_salted_header_check(container->salted_trailer, length);
            if (check != 0) {
                return fail_open(container, check);
            }
            salted = true;
            container->image_size = length - XQM_TRAILER_SIZE;
            container->sector_count = container->image_size / XQM_SECTOR_SIZE;
        } else {
            // These bytes are then just the end of the image, so they are not kept in the handle.
            secure_memzero(container->salted_trailer, XQM_TRAILER_SIZE);
        }
    }

    const bool have_key = xqm_system_key_loaded() != 0;
    if (!have_key && !allow_no_system_key) {
        return fail_open(container, -XQM_ENOENT);
    }

    // One buffer for a working sector followed by two gammas, so that decrypted data and key
    // material stay in secret memory and off the stack.
    xqm_secret_buffer scratch(XQM_SECTOR_SIZE + 2 * XQM_SSE2_GAMMA_SIZE);
    if (!scratch.valid()) {
        return fail_open(container, -XQM_ENOMEM);
    }
    uint8_t *sector = scratch.data();
    auto *gammas =
        reinterpret_cast<uint8_t(*)[XQM_SSE2_GAMMA_SIZE]>(scratch.data() + XQM_SECTOR_SIZE);

    bool disc = false;
    // The descriptor must lie inside the image: with 512-byte sectors it is sector 64, so at least
    // 65 are needed. A failed read is not an error here and leaves `disc` false.
    if (container->compressed == nullptr && !salted &&
        container->sector_count > kIsoDescriptorOffset / XQM_SECTOR_SIZE) {
        if (storage_read(container, sector, XQM_SECTOR_SIZE, kIsoDescriptorOffset) == 0) {
            disc = iso_descriptor(sector);
        }
    }

    // 0 without a key, 1 when the built-in key is the loaded one, 2 when another key is loaded and
    // the built-in one is tried after it. With 0, detect_legacy can only find a clear sector 0 or
    // fall back.
    int candidates = 0;
    if (have_key) {
        xqm_system_key_gamma(gammas[0]);
        candidates = 1;
        if (xqm_system_key_is_builtin() == 0) {
            xqm_builtin_system_key_gamma(gammas[1]);
            candidates = 2;
        }
        std::memcpy(container->cipher.gamma, gammas[0], XQM_SSE2_GAMMA_SIZE);
    }

    if (container->compressed != nullptr) {
        container->format = XQM_FORMAT_COMPRESSED;
        container->ops = &compressed_format_ops;
        secure_memzero(container->raw_sector0, XQM_SECTOR_SIZE);
    } else if (salted) {
        container->format = XQM_FORMAT_SALTED;
        container->ops = &salted_format_ops;
        container->named_cipher = xqm_salted_header_algorithm(container->salted_trailer);
        // Decrypts straight into the handle's copy, refreshed for each key. If no key gives a
        // plausible sector the open still succeeds, with sector0_valid false and the wrong
        // decryption wiped.
        for (int k = 0; k < candidates; ++k) {
            std::memcpy(container->sector0, container->raw_sector0, XQM_SECTOR_SIZE);
            crDecryptSectorSSE2(container->sector0, gammas[k]);
            if (sector0_plausible(container->sector0, container->sector_count, true)) {
                std::memcpy(container->cipher.gamma, gammas[k], XQM_SSE2_GAMMA_SIZE);
                container->sector0_valid = true;
                break;
            }
        }
        if (!container->sector0_valid) {
            secure_memzero(container->sector0, XQM_SECTOR_SIZE);
        }
    } else {
        container->ops = &legacy_format_ops;
        detect_legacy(container, gammas, candidates, disc, sector);
        // Only these two results can hide a lost compressed header, since the others rest on a
        // successful decryption. A disc image is left out as already explained by its descriptor.
        if ((container->format == XQM_FORMAT_CLEAR || container->format == XQM_FORMAT_LEGACY) &&
            !container->disc) {
            const int lrc = compressed_header_lost(container, length);
            if (lrc != 0) {
                return fail_open(container, lrc);
            }
        }
        // A header that was cut short is reported as that alone, so it takes precedence over the
        // lost one.
        if (slots_damaged && !container->header_cut) {
            container->header_lost = true;
        }
    }

    // No failure can follow, so from here xqm_close has to close the descriptor.
    descriptor.release();
    *out = container;
    return 0;
}

// Each pass opens the path, locks the file and then checks that the path still leads to it. A
// `continue` closes the descriptor through its owner, which also drops the lock.
int open_mode_with_hook(const char *path, int mode, xqm_container **out, xqm_open_race_fn hook,
                        void *user) {
    if (path == nullptr || out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    // Declared outside the loop, so once an exclusive open has fallen back to read-only, later
    // attempts stay read-only and take a shared lock.
    bool read_only = mode != XQM_OPEN_EXCLUSIVE;
    for (int attempt = 0;; ++attempt) {
        if (attempt == kOpenAttempts) {
            xqm_diagnostic("Error: '%s' keeps being replaced while opening it.\n", path);
            return -XQM_EAGAIN;
        }
        if (attempt > 0) {
            sleep_between_attempts();
        }
        // O_NONBLOCK keeps open from hanging on a FIFO before its type is known. It is cleared
        // again once the type has been checked.
        int flags = O_CLOEXEC | O_NONBLOCK;
        bool saw_block_device = false;
        if (mode != XQM_OPEN_UNLOCKED) {
            struct stat before {};
            if (stat(path, &before) == 0 && S_ISBLK(before.st_mode)) {
                saw_block_device = true;
                // On Linux, O_EXCL without O_CREAT makes the open of a block device fail with
                // EBUSY while the system is using it, for example when it is mounted.
                flags |= O_EXCL;
            }
        }
        bv_unique_fd descriptor(open(path, flags | (read_only ? O_RDONLY : O_RDWR)));
        if (!descriptor && !read_only &&
            (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
            read_only = true;
            descriptor.reset(open(path, flags | O_RDONLY));
        }
        if (!descriptor) {
            const int error = bv_last_error();
            // A file being replaced can be missing for a moment, so attempts 0 to 3 try again and
            // only the last one reports it.
            if (error == XQM_ENOENT && attempt < kOpenAttempts - 1) {
                continue;
            }
            return -error;
        }
        struct stat opened {};
        if (fstat(descriptor.get(), &opened) != 0) {
            const int error = bv_last_error();
            return -error;
        }
        if (!S_ISREG(opened.st_mode) && !S_ISBLK(opened.st_mode)) {
            xqm_diagnostic("Error: '%s' is neither a regular file nor a block device.\n", path);
            return -XQM_EINVAL;
        }
        const int fl = fcntl(descriptor.get(), F_GETFL);
        if (fl < 0 || fcntl(descriptor.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
            const int error = bv_last_error();
            return -error;
        }
        if (mode == XQM_OPEN_UNLOCKED) {
            return open_context(std::move(descriptor), path, read_only, false, out);
        }
        // The path became a block device after the stat, so it was opened without O_EXCL. The next
        // attempt sees the device and adds the flag.
        if (!saw_block_device && S_ISBLK(opened.st_mode)) {
            continue;
        }
        // Runs between the open and the lock, the gap in which a replaced path must be caught by
        // the check below.
        if (hook != nullptr) {
            hook(path, user);
        }
        const int lock_rc = flock(descriptor.get(), (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB);
        // Saved at once because later calls may overwrite errno. A lock held elsewhere is not
        // final yet: it may be on a file the path no longer names.
        const int lock_errno = errno;
        if (lock_rc != 0 && lock_errno != EWOULDBLOCK) {
            const int error = bv_error_from_errno(lock_errno);
            xqm_diagnostic("Error: cannot lock '%s' (%s); refusing to open it without a lock.\n",
                           path, bv_strerror(error));
            return -error;
        }
        // Whether the path still names the file that was opened and locked.
        struct stat now_fd {};
        struct stat now_path {};
        // Device and inode together identify the file, and a failing stat counts as replaced. A
        // lock on the old file would not keep out others who open the new one by its path.
        const bool replaced = fstat(descriptor.get(), &now_fd) != 0 || stat(path, &now_path) != 0 ||
                              now_fd.st_dev != now_path.st_dev || now_fd.st_ino != now_path.st_ino;
        if (lock_rc == 0) {
            if (replaced) {
                continue;
            }
            // The path can still lead to an unlinked file, for example through /proc/self/fd.
            // Reading it is allowed, writing is refused.
            if (now_fd.st_nlink == 0 && !read_only) {
                xqm_diagnostic("Error: '%s' is a deleted file; changes to it would be lost.\n",
                               path);
                return -XQM_ESTALE;
            }
            return open_context(std::move(descriptor), path, read_only, false, out);
        }
        if (replaced || now_fd.st_nlink == 0) {
            continue;
        }
        return -XQM_EBUSY;
    }
}

int xqm_open_mode(const char *path, int mode, xqm_container **out) {
    return open_mode_with_hook(path, mode, out, nullptr, nullptr);
}

// Opens only compressed containers and needs a loaded system key from the start. The handle keeps
// the `io` pointer itself, so the table must outlive it.
int xqm_open_block_io(const xqm_block_io *io, bool read_only, xqm_container **out) {
    if (out == nullptr) {
        return -XQM_EINVAL;
    }
    *out = nullptr;
    if (io == nullptr || xqm_block_io_check(io) != 0) {
        return -XQM_EINVAL;
    }
    if (xqm_system_key_loaded() == 0) {
        return -XQM_ENOENT;
    }
    auto *container = static_cast<xqm_container *>(xqm_secret_alloc(sizeof(xqm_container)));
    if (container == nullptr) {
        return -XQM_ENOMEM;
    }
    container->descriptor = -1;
    container->read_only = read_only;
    container->memory_locked = xqm_secret_memory_locked() != 0;
    container->cipher.id = XQM_CIPHER_AUTOMATIC;
    container->named_cipher = XQM_CIPHER_AUTOMATIC;
    container->cipher.legacy.id = XQM_CIPHER_AUTOMATIC;
    uint64_t size = 0;
    uint32_t cipher = XQM_CIPHER_AUTOMATIC;
    const int probe = xqm_compressed_probe_io(io, &container->compressed, &size, &cipher);
    if (probe == 1) {
        container->storage = io;
        container->network = io;
        container->format = XQM_FORMAT_COMPRESSED;
        container->ops = &compressed_format_ops;
        container->image_size = size;
        container->sector_count = size / XQM_SECTOR_SIZE;
        container->named_cipher = cipher;
        xqm_system_key_gamma(container->cipher.gamma);
        *out = container;
        return 0;
    }
    container->compressed = nullptr;
    // A failure of the storage itself explains a failed probe better than the probe's own result,
    // so it is returned first. Otherwise XQM_EINVAL becomes XQM_EILSEQ, and both nothing found and
    // XQM_ENOTSUP become XQM_EPROTONOSUPPORT.
    const int health = io->health(io->context);
    free_handle(container);
    if (health != 0) {
        return health;
    }
    if (probe == -XQM_EINVAL) {
        return -XQM_EILSEQ;
    }
    if (probe < 0 && probe != -XQM_ENOTSUP) {
        return probe;
    }
    return -XQM_EPROTONOSUPPORT;
}

int xqm_sync(xqm_container *container) {
    // A handle over a block I/O table has descriptor -1, so it is accepted by its `network` field.
    if (container == nullptr || (container->descriptor < 0 && container->network == nullptr)) {
        return -XQM_EINVAL;
    }
    return container->ops->sync(container);
}

// The handle is freed even when this returns an error, so it must not be used or closed again. The
// result is the last chance to learn that written data did not arrive.
int xqm_close(xqm_container *container) {
    if (container == nullptr) {
        return 0;
    }
    int rc = 0;
    if (container->network != nullptr) {
        // An earlier sticky error also leads to a sync, so that the format's sync gets to report
        // it. An unwritten handle only asks the storage for its health.
        if (container->written || container->sticky_error != 0) {
            rc = xqm_sync(container);
        } else {
            rc = container->network->health(container->network->context);
        }
        if (rc == 0 && container->compressed != nullptr) {
            rc = xqm_compressed_write_error(container->compressed);
        }
    } else if (container->descriptor >= 0) {
        if (container->written || container->sticky_error != 0) {
            rc = xqm_sync(container);
        }
        // An error from close counts only after writes, and an earlier sync error is kept in
        // preference to it.
        if (close(container->descriptor) != 0 && rc == 0 && container->written &&
            !container->read_only) {
            rc = -bv_last_error();
        }
        if (rc != 0) {
            xqm_diagnostic("Error: flushing '%s' failed: %s\n", display_path(container),
                           bv_strerror(rc));
        }
        container->descriptor = -1;
    }
    // Comes after the diagnostic, which still needs the path.
    free_handle(container);
    return rc;
}

// Built from whole sectors, so it can be below image_size: with 512-byte sectors 1000100 bytes
// give 1953 * 512 = 999936. Null gives 0.
uint64_t xqm_image_size(const xqm_container *container) {
    return container != nullptr ? container->sector_count * XQM_SECTOR_SIZE : 0;
}

// Returns string literals, which the caller must not free. An unknown value gets a text too, so
// the result is never null.
const char *xqm_format_get_name(uint32_t format) {
    switch (format) {
        case XQM_FORMAT_MODERN:
            return "Quorlin Modern (ctRangeFDD, 32-byte SSE2 header)";
        case XQM_FORMAT_INTERMEDIATE:
            return "Quorlin Intermediate (ctRangeFDDOld, 512-byte system key)";
        case XQM_FORMAT_LEGACY:
            return "Legacy XQMCrypt (ctRangeFDDOld, user-key encrypted header)";
        case XQM_FORMAT_NO_HEADER:
            return "Quorlin (no header, sector 0 under the system key)";
        case XQM_FORMAT_SALTED:
            return "Quorlin salted";
        case XQM_FORMAT_CLEAR:
            return "Quorlin (sector 0 in clear)";
        case XQM_FORMAT_COMPRESSED:
            return "Quorlin compressed";
        default:
            return "Unknown Format";
    }
}
