// Sector I/O of an unlocked container: the entry points, which hand over to the
// format family's table, and the plain sector I/O that the legacy and salted
// families share (the treatment each format gives sector 0, batched writes).
#include "container_internal.h"
#include "format_ops.h"
#include "guest/fs_signature_internal.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"
#include "xqm/secret.h"
#include "xqm/system_key.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Checks sector and byte requests against the handle's range, and writes also against its
// read-only state and sticky error, then passes them to the operations table in ops. The two
// tables at the end share the plain paths, where sector 0 is read from the plaintext copy in the
// handle and other sectors go through storage and the data cipher. Byte ranges are split into
// partial sectors, which go back through the sector entry points, and aligned runs, which reach
// storage in bulk. A failed encryption or storage write becomes sticky, and later writes return
// that code.
constexpr uint64_t kBatchSectors = 2048;  // 1 MiB per write call

// Errors are kept in the handle as positive codes but returned as negative ones.
int negative(uint32_t error) {
    return -static_cast<int>(error);
}

// The boot checksum sector of an exFAT main boot region is presented as the
// checksum of the boot region as the guest sees it (sector 0 with a hidden
// legacy header differs from sector 0 as stored). The checksum follows the
// exFAT specification (Microsoft, "exFAT file system specification", 3.4).
int exfat_show_boot_checksum(xqm_container *container, uint64_t number, uint8_t *sector) {
    // Sector 11 is the lowest that can hold the checksum, so smaller numbers leave early. The file
    // system name is looked up in the plaintext copy of sector 0, which must therefore be valid.
    if (number < 11 || !container->sector0_valid ||
        !bytes_equal(container->sector0 + 3, "EXFAT   ", 8)) {
        return 0;
    }
    // Byte 108 is the base-2 logarithm of the guest's sector size; exFAT allows 9 to 12, that is
    // 512 to 4096 bytes.
    const unsigned shift = container->sector0[108];
    if (shift < 9 || shift > 12) {
        return 0;
    }
    // The checksum fills guest sector 11. With a shift of 9 that is sector 11 alone; with 12 a
    // guest sector spans 8 of ours, so sectors 88 to 95 qualify.
    const uint64_t per_guest_sector = uint64_t{1} << (shift - 9);
    if (number < 11 * per_guest_sector || number >= 12 * per_guest_sector) {
        return 0;
    }
    // A checksum sector repeats one 32-bit value throughout. Other content is passed on as it is
    // stored, so that a sector which is no checksum is not replaced by one.
    const uint32_t first = bv_load_le32(sector);
    for (size_t i = 4; i < XQM_SECTOR_SIZE; i += 4) {
        if (bv_load_le32(sector + i) != first) {
            return 0;
        }
    }
    uint32_t checksum = 0;
    xqm_wiped_array<XQM_SECTOR_SIZE> region;
    for (uint64_t s = 0; s < 11 * per_guest_sector; ++s) {
        // This read can come back into this function, but the sectors summed all lie below the
        // checksum sector, so the inner call returns at the range test and the recursion ends
        // there.
        const int rc = xqm_read_sector(container, s, region.bytes);
        if (rc != 0) {
            return rc;
        }
        for (size_t i = 0; i < XQM_SECTOR_SIZE; ++i) {
            // exFAT leaves the volume flags (106 and 107) and the percent in use (112) out of the
            // sum, since they change while the volume is mounted.
            if (s == 0 && (i == 106 || i == 107 || i == 112)) {
                continue;
            }
            // Rotates right by one bit, then adds the byte modulo 2^32: a checksum of 1 followed
            // by a zero byte gives 0x80000000.
            checksum = ((checksum & 1) != 0 ? 0x80000000u : 0u) + (checksum >> 1) + region.bytes[i];
        }
    }
    for (size_t i = 0; i < XQM_SECTOR_SIZE; i += 4) {
        sector[i] = static_cast<uint8_t>(checksum);
        sector[i + 1] = static_cast<uint8_t>(checksum >> 8);
        sector[i + 2] = static_cast<uint8_t>(checksum >> 16);
        sector[i + 3] = static_cast<uint8_t>(checksum >> 24);
    }
    return 0;
}

// Reads of sector 0 hide a format-2 or format-3 header (bytes 486..495).
void hide_sector0_header(const xqm_container *container, uint8_t *sector) {
    if (container->format == XQM_FORMAT_INTERMEDIATE ||
        (container->format == XQM_FORMAT_LEGACY && container->header_present)) {
        std::memset(sector + 486, 0, 10);
    }
}

// Writes of sector 0 keep the legacy header of formats 1, 2 and 3 unchanged.
void keep_sector0_header(const xqm_container *container, uint8_t *sector) {
    // The header bytes come from the handle's plaintext copy, because reads may have shown them to
    // the caller as zeros; writing those zeros back would destroy the header.
    const uint8_t *current = container->sector0;
    if (container->format == XQM_FORMAT_MODERN) {
        std::memcpy(sector + 256, current + 256, 30);  // range, end, kept fields, signature
    } else if (container->format == XQM_FORMAT_INTERMEDIATE ||
               (container->format == XQM_FORMAT_LEGACY && container->header_present)) {
        std::memcpy(sector + 256, current + 256, 20);
        std::memcpy(sector + 486, current + 486, 10);
    } else {
        // Without a header the caller's sector stands as given, including its last two bytes.
        return;
    }
    sector[510] = current[510];
    sector[511] = current[511];
}

// The stored form of sector 0 for the headerless formats 4, 5 and 6, chosen so
// that the next open recognises the same format: 0 with `stored` and the
// (possibly changed) format, or -1.
int headerless_sector0(const xqm_container *container, const uint8_t *plain, uint8_t *stored,
                       uint32_t *format) {
    const uint64_t count = container->sector_count;
    if (container->format == XQM_FORMAT_SALTED) {
        // A blank sector is accepted here, but one that is not plausible is refused before
        // anything reaches storage.
        if (!sector0_plausible(plain, count, true) || xqm_system_key_loaded() == 0) {
            return -XQM_EPERM;
        }
        std::memcpy(stored, plain, XQM_SECTOR_SIZE);
        crEncryptSectorSSE2(stored, container->cipher.gamma);
        *format = XQM_FORMAT_SALTED;
        return 0;
    }
    xqm_wiped_array<XQM_SECTOR_SIZE> probe;
    std::memcpy(probe.bytes, plain, XQM_SECTOR_SIZE);
    // Tries the plaintext as the next open would: if bytes 256 to 287 decrypt to a valid format-1
    // header, storing the sector in the clear would make the container look like format 1.
    crDecryptSSE2(probe.bytes + 256, 4, container->cipher.gamma);
    const bool looks_format1 = format1_header_ok(probe.bytes);
    const bool may_be_clear =
        has_boot_signature(plain) && sector0_plausible(plain, count, false) && !looks_format1;
    // The encrypted form is tried first. A container whose sector 0 is in the clear may take it
    // only with the built-in system key.
    if (sector0_plausible(plain, count, true) &&
        (container->format == XQM_FORMAT_NO_HEADER || xqm_system_key_is_builtin() != 0)) {
        std::memcpy(probe.bytes, plain, XQM_SECTOR_SIZE);
        crEncryptSectorSSE2(probe.bytes, container->cipher.gamma);
        // Encrypted bytes that happen to end in a boot signature, or are all zero, would be
        // mistaken for something else. A clear container also stays clear when it can. A blank
        // sector cannot be stored clear, as may_be_clear excludes it, so it is encrypted and the
        // format changes.
        if (!has_boot_signature(probe.bytes) && !bv_all_zero(probe.bytes, XQM_SECTOR_SIZE) &&
            (!may_be_clear || container->format == XQM_FORMAT_NO_HEADER)) {
            std::memcpy(stored, probe.bytes, XQM_SECTOR_SIZE);
            *format = XQM_FORMAT_NO_HEADER;
            return 0;
        }
    }
    if (may_be_clear) {
        std::memcpy(stored, plain, XQM_SECTOR_SIZE);
        *format = XQM_FORMAT_CLEAR;
        return 0;
    }
    return -XQM_EPERM;
}

// Builds the stored form in a separate buffer and updates the handle's two copies and its format
// only after storage accepts it, so a refused sector leaves the handle as it was.
int write_sector0(xqm_container *container, const uint8_t *data) {
    if (container->sector0_unconfirmed) {
        return -XQM_EPERM;
    }
    xqm_wiped_array<XQM_SECTOR_SIZE> plain;
    xqm_wiped_array<XQM_SECTOR_SIZE> stored;
    std::memcpy(plain.bytes, data, XQM_SECTOR_SIZE);
    // Must come before encryption, since the kept header bytes are plaintext.
    keep_sector0_header(container, plain.bytes);
    uint32_t format = container->format;
    std::memcpy(stored.bytes, plain.bytes, XQM_SECTOR_SIZE);
    switch (container->format) {
        case XQM_FORMAT_MODERN:
            // Only bytes 256 to 287 are encrypted in this format; the rest of the sector is stored
            // as plaintext.
            crEncryptSSE2(stored.bytes + 256, 4, container->cipher.gamma);
            break;
        case XQM_FORMAT_INTERMEDIATE:
            crEncryptSectorSSE2(stored.bytes, container->cipher.gamma);
            break;
        case XQM_FORMAT_LEGACY: {
            // This case uses the data cipher, which needs the user's key; the other cases encrypt
            // with gamma and do not test for an unlock.
            if (!container->unlocked) {
                return -XQM_EACCES;
            }
            const int rc = sector_cipher_apply(&container->cipher, stored.bytes, 0, nullptr, 1);
            if (rc != 0) {
                keep_sticky(container, rc);
                return rc;
            }
            break;
        }
        default: {
            const int rc = headerless_sector0(container, plain.bytes, stored.bytes, &format);
            if (rc != 0) {
                return rc;
            }
            break;
        }
    }
    const int rc = storage_write(container, stored.bytes, XQM_SECTOR_SIZE, 0);
    // Set even when the write fails, because part of the sector may have reached storage.
    container->written = true;
    if (rc != 0) {
        keep_sticky(container, rc);
        // After a failed write the stored content is unknown, so the copy no longer counts and
        // plain reads of sector 0 return -XQM_EACCES.
        container->sector0_valid = false;
        return rc;
    }
    container->format = format;
    std::memcpy(container->sector0, plain.bytes, XQM_SECTOR_SIZE);
    std::memcpy(container->raw_sector0, stored.bytes, XQM_SECTOR_SIZE);
    container->sector0_valid = true;
    return 0;
}

// One batch of whole sectors at a sector-aligned position past sector 0.
int write_batch(xqm_container *container, const uint8_t *data, uint64_t sectors,
                uint64_t position) {
    const size_t length = static_cast<size_t>(sectors * XQM_SECTOR_SIZE);
    // The cipher works in place and the caller's data is const, so the batch is encrypted in a
    // copy. Failing to allocate it touches nothing and is not made sticky.
    auto *buffer = new (std::nothrow) uint8_t[length];
    if (buffer == nullptr) {
        return -XQM_ENOMEM;
    }
    std::memcpy(buffer, data, length);
    int rc = 0;
    const uint64_t first = position / XQM_SECTOR_SIZE;
    for (uint64_t i = 0; i < sectors && rc == 0; ++i) {
        // Each sector is encrypted under its own number in the image, so first + i must match the
        // place where it will be stored.
        rc = sector_cipher_apply(&container->cipher, buffer + i * XQM_SECTOR_SIZE, first + i,
                                 nullptr, 1);
    }
    if (rc == 0) {
        rc = storage_write(container, buffer, length, position);
        container->written = true;
    }
    if (rc != 0) {
        keep_sticky(container, rc);
    }
    // If the cipher fails midway, the rest of the buffer is still plaintext, so it is wiped before
    // being freed.
    secure_memzero(buffer, length);
    delete[] buffer;
    return rc;
}

}  // namespace

int xqm_read_sector(xqm_container *container, uint64_t sector, void *buffer) {
    if (container == nullptr || buffer == nullptr) {
        return -XQM_EINVAL;
    }
    if (sector >= container->sector_count) {
        return -XQM_EFAULT;
    }
    return container->ops->read_sector(container, sector, static_cast<uint8_t *>(buffer));
}

// Returns the number of bytes read, which is smaller than asked when the range crosses the end,
// and 0 from the end onwards. With 1000 sectors the end is 512000, so 4096 bytes at 511000 become
// 1000.
int64_t xqm_read_bytes(xqm_container *container, void *buffer, size_t length, uint64_t offset) {
    if (container == nullptr || buffer == nullptr) {
        return -XQM_EINVAL;
    }
    const uint64_t end = container->sector_count * XQM_SECTOR_SIZE;
    if (offset >= end) {
        return 0;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
    return container->ops->read_bytes(container, static_cast<uint8_t *>(buffer), length, offset);
}

int xqm_write_sector(xqm_container *container, uint64_t sector, const void *data) {
    if (container == nullptr || data == nullptr) {
        return -XQM_EINVAL;
    }
    if (container->read_only) {
        return -XQM_EROFS;
    }
    // Tested before the range, so after one failure even an out-of-range write reports the first
    // error.
    if (container->sticky_error != 0) {
        return negative(container->sticky_error);
    }
    if (sector >= container->sector_count) {
        return -XQM_EFAULT;
    }
    return container->ops->write_sector(container, sector, static_cast<const uint8_t *>(data));
}

int64_t xqm_write_bytes(xqm_container *container, const void *data, size_t length,
                        uint64_t offset) {
    if (container == nullptr || data == nullptr) {
        return -XQM_EINVAL;
    }
    if (container->read_only) {
        return -XQM_EROFS;
    }
    if (container->sticky_error != 0) {
        return negative(container->sticky_error);
    }
    const uint64_t end = container->sector_count * XQM_SECTOR_SIZE;
    if (offset >= end) {
        // Starting at or past the end is an error unless nothing is to be written. A range that
        // merely crosses the end is shortened, so callers must compare the returned count with the
        // length they gave.
        return length != 0 ? -XQM_ENOSPC : 0;
    }
    length = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
    return container->ops->write_bytes(container, static_cast<const uint8_t *>(data), length,
                                       offset);
}

int xqm_batch_writes(xqm_container *container) {
    // A network container has no descriptor, so a negative one means a closed handle only when
    // there is no transport table either.
    if (container == nullptr || (container->descriptor < 0 && container->network == nullptr)) {
        return -XQM_EINVAL;
    }
    if (container->read_only) {
        return -XQM_EROFS;
    }
    if (!container->unlocked) {
        return -XQM_EACCES;
    }
    if (container->sticky_error != 0) {
        return negative(container->sticky_error);
    }
    return container->ops->batch_writes(container);
}

int xqm_finish(xqm_container *container) {
    if (container == nullptr) {
        return -XQM_EINVAL;
    }
    if (container->sticky_error != 0) {
        return negative(container->sticky_error);
    }
    return container->ops->finish(container);
}

// The plain sector I/O of the legacy and salted families ------------------------

namespace {

int plain_read_sector(xqm_container *container, uint64_t sector, uint8_t *out) {
    if (sector == 0) {
        // Sector 0 can be read before the unlock wherever its copy is already valid.
        if (!container->sector0_valid) {
            return -XQM_EACCES;
        }
        std::memcpy(out, container->sector0, XQM_SECTOR_SIZE);
        // Works on the caller's buffer, so the handle's copy keeps the real header for later
        // writes.
        hide_sector0_header(container, out);
        return 0;
    }
    if (!container->unlocked) {
        return -XQM_EACCES;
    }
    int rc = storage_read(container, out, XQM_SECTOR_SIZE, sector * XQM_SECTOR_SIZE);
    if (rc != 0) {
        keep_read_error(container, rc);
        return rc < 0 ? rc : -XQM_EIO;
    }
    rc = sector_cipher_apply(&container->cipher, out, sector, nullptr, 0);
    if (rc != 0) {
        keep_read_error(container, rc);
        // A failed decryption may leave partly processed data, which must not reach the caller.
        secure_memzero(out, XQM_SECTOR_SIZE);
        return rc;
    }
    return exfat_show_boot_checksum(container, sector, out);
}

// Returns the full length or a negative code, not a partial count. Example: 2000 bytes at offset
// 700 take 324 bytes from sector 1, then 3 whole sectors (1536 bytes) at 1024, then 140 bytes at
// 2560.
int64_t plain_read_bytes(xqm_container *container, uint8_t *out, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        const size_t remaining = length - done;
        // Sector 0 takes this path even when whole, because its content comes from the handle's
        // copy with the header hidden.
        if (position < XQM_SECTOR_SIZE || position % XQM_SECTOR_SIZE != 0 ||
            remaining < XQM_SECTOR_SIZE) {
            xqm_wiped_array<XQM_SECTOR_SIZE> sector;
            const int rc = xqm_read_sector(container, position / XQM_SECTOR_SIZE, sector.bytes);
            if (rc != 0) {
                return rc;
            }
            const size_t within = position % XQM_SECTOR_SIZE;
            const size_t piece = std::min(remaining, XQM_SECTOR_SIZE - within);
            std::memcpy(out + done, sector.bytes + within, piece);
            done += piece;
            continue;
        }
        if (!container->unlocked) {
            return -XQM_EACCES;
        }
        const size_t sectors = remaining / XQM_SECTOR_SIZE;
        const size_t bulk = sectors * XQM_SECTOR_SIZE;
        // Reads the whole run straight into the caller's buffer, then decrypts it there sector by
        // sector.
        int rc = storage_read(container, out + done, bulk, position);
        const uint64_t first = position / XQM_SECTOR_SIZE;
        for (size_t i = 0; i < sectors && rc == 0; ++i) {
            uint8_t *sector = out + done + i * XQM_SECTOR_SIZE;
            rc = sector_cipher_apply(&container->cipher, sector, first + i, nullptr, 0);
            if (rc == 0) {
                rc = exfat_show_boot_checksum(container, first + i, sector);
            }
        }
        if (rc != 0) {
            keep_read_error(container, rc);
            // Clears the whole run, since it may mix decrypted and still encrypted sectors; pieces
            // finished in earlier rounds stay in the buffer.
            secure_memzero(out + done, bulk);
            return rc;
        }
        done += bulk;
    }
    return static_cast<int64_t>(length);
}

int plain_write_sector(xqm_container *container, uint64_t sector, const uint8_t *in) {
    if (sector == 0) {
        // No unlock test here: write_sector0 decides that by format.
        return write_sector0(container, in);
    }
    if (!container->unlocked) {
        return -XQM_EACCES;
    }
    xqm_wiped_array<XQM_SECTOR_SIZE> copy;
    std::memcpy(copy.bytes, in, XQM_SECTOR_SIZE);
    int rc = sector_cipher_apply(&container->cipher, copy.bytes, sector, nullptr, 1);
    if (rc == 0) {
        rc = storage_write(container, copy.bytes, XQM_SECTOR_SIZE, sector * XQM_SECTOR_SIZE);
        container->written = true;
    }
    if (rc != 0) {
        keep_sticky(container, rc);
    }
    return rc;
}

int64_t plain_write_bytes(xqm_container *container, const uint8_t *in, size_t length,
                          uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        const size_t remaining = length - done;
        if (position >= XQM_SECTOR_SIZE && position % XQM_SECTOR_SIZE == 0 &&
            remaining >= XQM_SECTOR_SIZE) {
            if (!container->unlocked) {
                return -XQM_EACCES;
            }
            // The cap bounds the buffer that write_batch allocates: an aligned 3 MiB write past
            // sector 0 becomes three batches.
            const uint64_t sectors = std::min<uint64_t>(remaining / XQM_SECTOR_SIZE, kBatchSectors);
            const int rc = write_batch(container, in + done, sectors, position);
            if (rc != 0) {
                return rc;
            }
            done += static_cast<size_t>(sectors * XQM_SECTOR_SIZE);
            continue;
        }
        const uint64_t number = position / XQM_SECTOR_SIZE;
        const size_t within = position % XQM_SECTOR_SIZE;
        const size_t piece = std::min(remaining, XQM_SECTOR_SIZE - within);
        int rc;
        // Only sector 0 gets here whole, as other whole sectors were taken by the batch path
        // above.
        if (piece == XQM_SECTOR_SIZE) {
            rc = xqm_write_sector(container, number, in + done);
        } else {
            xqm_wiped_array<XQM_SECTOR_SIZE> sector;
            // A partial sector is read, patched and written back whole, because encryption covers
            // entire sectors. A failed read ends the write without making the error sticky.
            // Earlier pieces remain written.
            rc = xqm_read_sector(container, number, sector.bytes);
            if (rc == 0) {
                std::memcpy(sector.bytes + within, in + done, piece);
                rc = xqm_write_sector(container, number, sector.bytes);
            }
        }
        if (rc != 0) {
            return rc;
        }
        done += piece;
    }
    return static_cast<int64_t>(length);
}

int plain_sync(xqm_container *container) {
    if (!container->read_only) {
        // A read-only handle is not flushed. The result is then taken from the sticky error, so an
        // earlier write failure is still reported when this flush succeeds.
        keep_sticky(container, container->storage->flush(container->storage->context));
    }
    return container->sticky_error != 0 ? negative(container->sticky_error) : 0;
}

// Plain writes need no session.
int plain_no_session(xqm_container *) {
    return 0;
}

}  // namespace

// The entries are positional and must follow the member order of format_ops. The two tables differ
// only in their unlock function.
const format_ops legacy_format_ops = {
    legacy_unlock,     plain_read_sector, plain_read_bytes, plain_write_sector,
    plain_write_bytes, plain_sync,        plain_no_session, plain_no_session,
};

const format_ops salted_format_ops = {
    salted_unlock,     plain_read_sector, plain_read_bytes, plain_write_sector,
    plain_write_bytes, plain_sync,        plain_no_session, plain_no_session,
};
