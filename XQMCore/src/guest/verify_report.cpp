// The structure probe over a decrypted image and the report line it writes.
#include "xqm/verify_report.h"

#include "fs_signature_internal.h"
#include "platform/errors.h"
#include "xqm/partition_table.h"
#include "xqm/secret.h"

#include <cstdarg>
#include <cstdio>
#include <initializer_list>

namespace {

// Looks for a recognisable structure in a decrypted image, from the whole image down to its
// partitions and a few fixed sectors, and writes one line of text for the first match. Reads go
// through the callback in the probe context, which also keeps the first read error, so that a miss
// can be told from a failed read once the probe is over. In import mode a boot sector needs
// further structures to back it up, and the probe stops before the weaker evidence that other
// callers accept. Within the probe, 0 means found and 2 means nothing found.
constexpr size_t kSector = 512;
constexpr size_t kDescriptionSize = 256;
constexpr size_t kGptEntryBufferSize = 16384;
// A GPT confirms a volume only with 1 to 128 entries of 128 bytes: the array
// fits the buffer above.
constexpr uint32_t kGptEntriesMax = 128;
constexpr char kNothingFound[] = "No recognized filesystem or partition signatures found";

void found(char *text, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

void found(char *text, size_t size, const char *format, ...) {
    // Without a text buffer this does nothing, so a probe without a report still runs the same
    // checks. The arguments must not point into `text`, since vsnprintf forbids overlap; callers
    // therefore build an inner description in a local buffer.
    if (text == nullptr || size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, size, format, args);
    va_end(args);
}

// Reads through the callback; a failure is remembered as the first error (a
// callback that breaks its contract with a positive value counts as EIO).
bool read_at(xqm_probe_context *context, void *buffer, size_t length, uint64_t offset) {
    const int rc = context->read(context->user, buffer, length, offset);
    if (rc == 0) {
        return true;
    }
    if (context->first_error == 0) {
        context->first_error = rc < 0 ? rc : -XQM_EIO;
    }
    return false;
}

bool read_sector(xqm_probe_context *context, uint8_t *buffer, uint64_t lba) {
    // An LBA past the end is an ordinary miss and leaves first_error alone, so a bogus pointer in
    // a boot sector is not reported as a failed read.
    if (lba >= context->sector_count) {
        return false;
    }
    return read_at(context, buffer, kSector, lba * kSector);
}

// The APFS object checksum: Fletcher-64 over 32-bit little-endian words with
// both sums modulo 2^32 - 1 (Apple File System Reference, "Object Checksum").
struct ApfsChecksum {
    uint64_t sum1 = 0;
    uint64_t sum2 = 0;
    // Data may come in pieces, as both sums carry over, but each piece has to be a multiple of 4
    // bytes: a shorter tail is dropped.
    void add(const uint8_t *data, size_t length) {
        constexpr uint64_t kMod = 0xFFFFFFFFu;
        for (size_t i = 0; i + 4 <= length; i += 4) {
            sum1 = (sum1 + bv_load_le32(data + i)) % kMod;
            sum2 = (sum2 + sum1) % kMod;
        }
    }
    uint64_t value() const {
        constexpr uint64_t kMod = 0xFFFFFFFFu;
        // The check words are chosen so that adding them after the data brings both sums to 0
        // modulo 2^32 - 1. A single data word of 1 leaves both sums at 1, so check1 is 0xFFFFFFFD
        // and check2 is 1.
        const uint64_t check1 = kMod - ((sum1 + sum2) % kMod);
        const uint64_t check2 = kMod - ((sum1 + check1) % kMod);
        return (check2 << 32) | check1;
    }
};

// An APFS container superblock at `lba` whose object checksum is right.
bool apfs_at(xqm_probe_context *context, uint64_t lba, const uint8_t *sector) {
    const uint64_t n = context->sector_count;
    if (lba >= n || !apfs_superblock(sector, n - lba)) {
        return false;
    }
    // The checksum covers the whole container block, not just the sector passed in: a block size
    // of 4096 means 8 sectors are read.
    const uint32_t sectors = bv_load_le32(sector + 36) / kSector;
    ApfsChecksum checksum;
    xqm_wiped_array<kSector> buffer;
    for (uint32_t i = 0; i < sectors; ++i) {
        if (!read_sector(context, buffer.bytes, lba + i)) {
            return false;
        }
        // The stored checksum (the first 8 bytes) is not part of its input.
        const size_t skip = i == 0 ? 8 : 0;
        checksum.add(buffer.bytes + skip, kSector - skip);
    }
    return checksum.value() == bv_load_le64(sector);
}

// A copy of a boot sector at `lba` carrying `text` (8 bytes) at `position`.
bool boot_copy_at(xqm_probe_context *context, uint64_t lba, uint8_t *buffer, size_t position,
                  const char *text) {
    // LBA 0 is the boot sector itself, and finding its text there again would confirm nothing. A
    // backup field of 0 ends here too.
    if (lba == 0 || lba >= context->sector_count) {
        return false;
    }
    if (!read_sector(context, buffer, lba)) {
        return false;
    }
    return bytes_equal(buffer + position, text, 8) && has_boot_signature(buffer);
}

// Judges a record by the first 32 bytes of its header, so one sector is enough even for a record
// of 4096 bytes.
bool is_mft_record(const uint8_t *record) {
    if (!bytes_equal(record, "FILE", 4)) {
        return false;
    }
    const uint32_t allocated = bv_load_le32(record + 28);
    if (allocated != 1024 && allocated != 4096) {
        return false;
    }
    const uint32_t count = bv_load_le16(record + 6);
    // The update sequence array holds one check value plus one saved value per 512 bytes: 3 for a
    // record of 1024 bytes, 9 for one of 4096.
    if (count != allocated / 512 + 1) {
        return false;
    }
    const uint32_t usa_offset = bv_load_le16(record + 4);
    if (usa_offset % 2 != 0 || usa_offset < 40 || usa_offset > 48) {
        return false;
    }
    const uint32_t first_attribute = bv_load_le16(record + 20);
    // Attributes are aligned to 8 and follow the update sequence array. With the array at 48 and a
    // count of 3 it ends at 54, so the first attribute can start at 56.
    if (first_attribute % 8 != 0 || first_attribute >= allocated ||
        first_attribute < usa_offset + 2 * count) {
        return false;
    }
    const uint32_t used = bv_load_le32(record + 24);
    return used >= first_attribute && used <= allocated && bv_load_le16(record + 22) <= 15;
}

bool fat_dirent_plausible(const uint8_t *entry) {
    // A first byte of 0 ends a FAT directory. The other 31 bytes must be 0 here as well, because
    // random data starts with a 0 once in 256 entries.
    if (entry[0] == 0) {
        for (int i = 1; i < 32; ++i) {
            if (entry[i] != 0) {
                return false;
            }
        }
        return true;
    }
    const uint8_t attribute = entry[11];
    if (attribute >= 64) {
        return false;
    }
    // 0x0F marks a piece of a long name, which is mostly UTF-16 text. Only its type byte and its
    // cluster field, both 0 by the format, can be tested.
    if (attribute == 0x0F) {
        return entry[12] == 0 && entry[26] == 0 && entry[27] == 0;
    }
    // The high cluster word is 0 on FAT12 and FAT16, the types whose root directory is checked
    // with this. Byte 12 may carry only the two lowercase flags, 0x08 and 0x10.
    if (entry[20] != 0 || entry[21] != 0 || (entry[12] & ~0x18) != 0) {
        return false;
    }
    // The volume bit without the directory bit makes the entry a label, the one kind that may hold
    // lowercase letters here.
    const bool label = (attribute & 0x18) == 0x08;
    static constexpr char kForbidden[] = "\"*+,./:;<=>?[\\]|";
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = entry[i];
        // 0xE5 marks a deleted entry, and 0x05 stands for a name that really begins with 0xE5.
        // Without this case 0x05 would fail the control character test.
        if (i == 0 && (c == 0x05 || c == 0xE5)) {
            continue;
        }
        if (c < 0x20 || (!label && c >= 'a' && c <= 'z')) {
            return false;
        }
        for (const char *f = kForbidden; *f != '\0'; ++f) {
            if (c == static_cast<uint8_t>(*f)) {
                return false;
            }
        }
    }
    return true;
}

// Deep check of an exFAT or NTFS boot sector at `lba` over `span` sectors.
bool import_boot_at(xqm_probe_context *context, uint64_t lba, uint64_t span, const uint8_t *boot) {
    const uint64_t n = context->sector_count;
    if (!has_boot_signature(boot)) {
        return false;
    }
    xqm_wiped_array<kSector> other;
    if (bytes_equal(boot + 3, "EXFAT   ", 8)) {
        const unsigned shift = boot[108];
        const unsigned cluster_shift = boot[109];
        const unsigned fats = boot[110];
        // Both values are exponents, checked before anything is shifted by them. The limit of 25 -
        // shift keeps a cluster within 2^25 bytes, so sectors of 4096 bytes (shift 12) allow a
        // cluster_shift of at most 13.
        if (shift < 9 || shift > 12 || cluster_shift > 25 - shift || (fats != 1 && fats != 2)) {
            return false;
        }
        const uint64_t volume_length = bv_load_le64(boot + 72);
        const uint64_t fat_offset = bv_load_le32(boot + 80);
        const uint64_t fat_length = bv_load_le32(boot + 84);
        const uint64_t heap_offset = bv_load_le32(boot + 88);
        const uint64_t clusters = bv_load_le32(boot + 92);
        const uint64_t root = bv_load_le32(boot + 96);
        // The parts must follow each other: 24 boot sectors, the FATs, the cluster heap, the end
        // of the volume. Volume fields count the volume's own sectors, so `span` is converted from
        // 512-byte ones by shift - 9. Clusters are numbered from 2: with 1000 clusters the root
        // may be 2 to 1001, and the FAT needs 1002 entries of 4 bytes, 4008 in all, which is 8
        // sectors of 512.
        if (volume_length > (span >> (shift - 9)) || fat_offset <= 23 || fat_length == 0 ||
            clusters == 0 || heap_offset < fats * fat_length + fat_offset ||
            volume_length < (clusters << cluster_shift) + heap_offset || root < 2 ||
            root > clusters + 1 || (fat_length << shift) < (clusters + 2) * 4) {
            return false;
        }
        // The backup boot region starts at the volume's sector 12; with sectors of 4096 bytes that
        // is 12 << 3 = 96 sectors of 512 after `lba`.
        const uint64_t backup = lba + (uint64_t{12} << (shift - 9));
        if (backup >= n || !read_sector(context, other.bytes, backup)) {
            return false;
        }
        // Bytes 106 and 107, the volume flags, are left out of the comparison: they change while a
        // volume is in use, and the backup need not follow.
        return has_boot_signature(other.bytes) && std::memcmp(other.bytes + 3, boot + 3, 8) == 0 &&
               std::memcmp(other.bytes + 64, boot + 64, 42) == 0 &&
               std::memcmp(other.bytes + 108, boot + 108, 3) == 0;
    }
    if (bytes_equal(boot + 3, "NTFS    ", 8)) {
        const uint64_t bytes_per_sector = bv_load_le16(boot + 11);
        if (bytes_per_sector != 512 && bytes_per_sector != 1024 && bytes_per_sector != 2048 &&
            bytes_per_sector != 4096) {
            return false;
        }
        const uint64_t scale = bytes_per_sector / 512;
        const uint64_t total = bv_load_le64(boot + 40);
        // Dividing `span` instead of multiplying `total` keeps a huge value from the disk from
        // wrapping.
        if (total <= 1 || total > span / scale) {
            return false;
        }
        // Cluster sizes above 128 sectors are stored as a negative power of two.
        const uint8_t raw = boot[13];
        // For example 0xF8 is 248 and gives 1 << 8 = 256 sectors. Values from 129 to 243 are
        // neither encoded sizes nor powers of two, so they fail below.
        const uint64_t cluster = raw >= 244 ? uint64_t{1} << (256 - raw) : raw;
        const uint64_t mft = bv_load_le64(boot + 48);
        const uint64_t mirror = bv_load_le64(boot + 56);
        if (!is_power_of_two(cluster) || mft == 0 || (total - 1) / cluster < mft ||
            (total - 1) / cluster < mirror) {
            return false;
        }
        // The backup boot sector lies right behind the sectors that `total` counts, if the span
        // leaves room: a total of 999 in a span of 1000 puts it at lba + 999. A failed read ends
        // the check, while a sector that does not match leaves the decision to the MFT record.
        if (total < span / scale && lba + total * scale < n) {
            if (!read_sector(context, other.bytes, lba + total * scale)) {
                return false;
            }
            if (has_boot_signature(other.bytes) &&
                std::memcmp(other.bytes + 3, boot + 3, 81) == 0) {
                return true;
            }
        }
        // The bound on `mft` above keeps cluster * mft below `total`, so this product stays within
        // `span` and cannot wrap.
        const uint64_t record = lba + cluster * scale * mft;
        if (record >= n || !read_sector(context, other.bytes, record)) {
            return false;
        }
        return is_mft_record(other.bytes);
    }
    return false;
}

// Deep check of a FAT12/16/32 volume at `lba` over `span` sectors; writes
// "FAT<bits> filesystem" as the description.
bool fat_at(xqm_probe_context *context, uint64_t lba, uint64_t span, const uint8_t *boot,
            char *text, size_t size) {
    // Has to come first: the divisions by sector and cluster size below have no zero check of
    // their own.
    if (!bios_parameter_block(boot)) {
        return false;
    }
    const uint64_t bytes_per_sector = bv_load_le16(boot + 11);
    const uint64_t scale = bytes_per_sector / 512;
    const uint64_t cluster = boot[13];
    const uint64_t reserved = bv_load_le16(boot + 14);
    const uint64_t fats = boot[16];
    const uint64_t root_entries = bv_load_le16(boot + 17);
    const uint64_t fat_size16 = bv_load_le16(boot + 22);
    const uint64_t fat_size = fat_size16 != 0 ? fat_size16 : bv_load_le32(boot + 36);
    const uint64_t total16 = bv_load_le16(boot + 19);
    const uint64_t total = total16 != 0 ? total16 : bv_load_le32(boot + 32);
    if (fat_size == 0) {
        return false;
    }
    // The root directory is rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors
    // of 512. With 1 reserved sector and two FATs of 200, the data starts at 400 + 1 + 32 = 433.
    const uint64_t first_data =
        fats * fat_size + reserved + (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
    if (first_data >= total || total > span / scale) {
        return false;
    }
    const bool fat32 = fat_size16 == 0;
    // FAT32 has neither a 16-bit FAT size nor a fixed root directory, while FAT12 and FAT16 have
    // both, so the two signs must agree. At least one whole cluster must also remain.
    if (fat32 != (root_entries == 0) || total - first_data < cluster) {
        return false;
    }
    const uint64_t clusters = (total - first_data) / cluster;
    // The FAT type follows from the cluster count, and the field layout has to match it: 65524
    // clusters is the most FAT16 can have, and 65525 is the least for FAT32.
    if (fat32 ? clusters < 65525 : clusters >= 65525) {
        return false;
    }
    const unsigned bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    // Compared in bits because a FAT12 entry is not a whole number of bytes. 2000 clusters need
    // 2002 * 12 = 24024 bits, so 6 sectors of 512 (24576 bits) are enough and 5 are not.
    if (bytes_per_sector * fat_size * 8 < (clusters + 2) * bits) {
        return false;
    }
    xqm_wiped_array<kSector> buffer;
    if (!read_sector(context, buffer.bytes, lba + reserved * scale)) {
        return false;
    }
    // The first FAT entry repeats the media byte of the boot sector, filled up with ones: media
    // 0xF8 gives F8 FF FF.
    if (buffer.bytes[0] != boot[21] || buffer.bytes[1] != 0xFF || buffer.bytes[2] != 0xFF) {
        return false;
    }
    // Written before the remaining checks, so `text` can hold a description although the result is
    // false. Callers use it only after true.
    found(text, size, "FAT%u filesystem", bits);
    // Byte 3 is the high half of the second FAT16 entry. Its top two bits are the clean-shutdown
    // and disk-error flags and may be 0, so only the lower six must be set.
    if (bits == 16 && (buffer.bytes[3] & 0x3F) != 0x3F) {
        return false;
    }
    if (!fat32) {
        // On FAT12 and FAT16 the root directory follows the last FAT directly.
        if (!read_sector(context, buffer.bytes, lba + scale * (fat_size * fats + reserved))) {
            return false;
        }
        for (int i = 0; i < 16; ++i) {
            const uint8_t *entry = buffer.bytes + 32 * i;
            // Nothing behind the end marker is looked at, so an empty root directory passes.
            if (entry[0] == 0) {
                return true;
            }
            if (entry[0] != 0xE5 && !fat_dirent_plausible(entry)) {
                return false;
            }
        }
        return true;
    }
    const uint64_t root_cluster = bv_load_le32(boot + 44);
    if (root_cluster < 2 || root_cluster > clusters + 1) {
        return false;
    }
    const uint64_t backup = bv_load_le16(boot + 50);
    // A backup boot sector that does not match is not fatal, as the FSInfo sector below gives a
    // second chance. A failed read is, though. Both sectors must lie in the reserved area, in
    // front of the first FAT.
    if (backup != 0 && backup < reserved) {
        if (!read_sector(context, buffer.bytes, lba + backup * scale)) {
            return false;
        }
        if (has_boot_signature(buffer.bytes) &&
            std::memcmp(buffer.bytes + 11, boot + 11, 79) == 0) {
            return true;
        }
    }
    const uint64_t fsinfo = bv_load_le16(boot + 48);
    if (fsinfo == 0 || fsinfo >= reserved) {
        return false;
    }
    if (!read_sector(context, buffer.bytes, lba + fsinfo * scale)) {
        return false;
    }
    return bytes_equal(buffer.bytes, "RRaA", 4) && bytes_equal(buffer.bytes + 484, "rrAa", 4) &&
           has_boot_signature(buffer.bytes);
}

// The import-mode confirmation of a recognised boot sector.
bool deep_check(xqm_probe_context *context, uint64_t lba, uint64_t span, const uint8_t *boot,
                char *text, size_t size) {
    // The OEM name picks the family: a sector that names exFAT or NTFS is not tried as FAT when
    // its check fails.
    if (bytes_equal(boot + 3, "EXFAT   ", 8) || bytes_equal(boot + 3, "NTFS    ", 8)) {
        return import_boot_at(context, lba, span, boot);
    }
    return fat_at(context, lba, span, boot, text, size);
}

// A volume at `lba` spanning `span` sectors; its description goes to `text`.
bool fs_at(xqm_probe_context *context, uint64_t lba, uint64_t span, char *text, size_t size) {
    const uint64_t n = context->sector_count;
    // Rejects empty and overlong spans, so that callers can pass partition table values as they
    // are; an extended record with a length of 0 ends up here.
    if (lba >= n || span == 0 || span > n - lba) {
        return false;
    }
    xqm_wiped_array<kSector> sector;
    if (read_sector(context, sector.bytes, lba)) {
        if (check_fs_signature(sector.bytes, text, size)) {
            if (!context->import_mode) {
                return true;
            }
            // The signature's description stands; the deep check only confirms.
            char unused[kDescriptionSize];
            if (deep_check(context, lba, span, sector.bytes, unused, sizeof unused)) {
                return true;
            }
        } else {
            // Without a recognised signature, an import or format 7 still accepts a plausible
            // parameter block, provided the deep check confirms it.
            if ((context->import_mode || context->format == 7) &&
                bios_parameter_block(sector.bytes) &&
                deep_check(context, lba, span, sector.bytes, text, size)) {
                return true;
            }
            // apfs_at measures the container against the rest of the image. An import first
            // measures it against the partition's own span, so a container that runs over the
            // partition's end is refused.
            if (!context->import_mode || apfs_superblock(sector.bytes, span)) {
                if (apfs_at(context, lba, sector.bytes)) {
                    found(text, size, "APFS container superblock verified");
                    return true;
                }
            }
        }
    }
    // An ext superblock lies 1024 bytes into its volume, hence sector 2. It is also tried when the
    // first sector could not be read or its signature was not confirmed.
    if (span > 2 && lba + 2 < n && read_sector(context, sector.bytes, lba + 2) &&
        is_ext_superblock(sector.bytes, span, context->import_mode)) {
        found(text, size, "Linux Ext2/3/4 superblock");
        return true;
    }
    return false;
}

// The GPT behind a protective MBR entry, checked by its CRCs (UEFI 2.10,
// 5.3.2), then its entries in order; the first confirmed volume wins.
bool gpt_check(xqm_probe_context *context, char *text, size_t size) {
    const uint64_t n = context->sector_count;
    if (n < 2) {
        return false;
    }
    xqm_wiped_array<kSector> sector;
    xqm_gpt_header header;
    if (!read_sector(context, sector.bytes, 1) ||
        !xqm_gpt_header_decode(sector.bytes, kSector, &header)) {
        return false;
    }
    const uint32_t entries = header.entry_count;
    const uint64_t array = header.entries_lba;
    const uint64_t first_usable = header.first_usable_lba;
    const uint64_t last_usable = header.last_usable_lba;
    const uint64_t backup = header.alternate_lba;
    // Demands the order on the disk: header, entry array, usable area, backup header, all inside
    // the image. The subtraction below depends on it, as first_usable - array would wrap if the
    // array came later.
    if (!xqm_gpt_header_standard(&header) || entries < 1 || entries > kGptEntriesMax ||
        header.entry_size != XQM_GPT_ENTRY_MIN || array <= 1 || first_usable <= array ||
        last_usable < first_usable || backup <= last_usable || backup >= n ||
        !header.header_crc_valid) {
        return false;
    }
    const uint64_t array_bytes = uint64_t{entries} * XQM_GPT_ENTRY_MIN;
    // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes or 32 sectors, so an
    // array at LBA 2 needs a first usable LBA of at least 34.
    if (first_usable - array < (array_bytes + kSector - 1) / kSector) {
        return false;
    }
    xqm_wiped_array<kGptEntryBufferSize> table;
    // Reads whole sectors, while the CRC covers just the entries: 5 entries are 640 bytes, read as
    // 1024. The limit on the entry count keeps the length within `table`.
    const size_t read_length = static_cast<size_t>((array_bytes + 511) / kSector * kSector);
    if (!read_at(context, table.bytes, read_length, array * kSector) ||
        !xqm_gpt_entries_crc_valid(&header, table.bytes, read_length)) {
        return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        xqm_gpt_entry entry;
        xqm_gpt_entry_decode(table.bytes + XQM_GPT_ENTRY_MIN * i, &entry);
        const uint64_t first = entry.first_lba;
        const uint64_t last = entry.last_lba;
        // An unused or misplaced entry is skipped and does not fail the table. The order tests
        // also keep last - first + 1 from wrapping.
        if (!entry.used || first < first_usable || first > last || last > last_usable) {
            continue;
        }
        char description[kDescriptionSize];
        if (fs_at(context, first, last - first + 1, description, sizeof description)) {
            found(text, size, "GPT: %s", description);
            return true;
        }
    }
    return false;
}

// The chain of extended boot records of MBR entry `index` at `start`.
bool extended_chain(xqm_probe_context *context, int index, uint64_t start, uint64_t span,
                    char *text, size_t size) {
    const uint64_t n = context->sector_count;
    xqm_wiped_array<kSector> record;
    uint64_t lba = start;
    // Visited records are not remembered, so this limit is what ends a chain whose links form a
    // loop.
    for (int i = 0; i < XQM_EBR_CHAIN_MAX; ++i) {
        xqm_ebr ebr;
        if (!read_sector(context, record.bytes, lba) ||
            !xqm_ebr_decode(record.bytes, lba, start, &ebr)) {
            return false;
        }
        const uint64_t logical = ebr.logical_lba;
        const uint64_t length = ebr.logical.sectors;
        // The logical volume has to start inside the extended partition in both modes, but only an
        // import requires its end there too. Otherwise the stored length is ignored and the volume
        // is taken to reach the end of the image.
        const bool inside = logical >= start && logical - start < span &&
                            (!context->import_mode || length <= span - (logical - start));
        if (inside && logical < n) {
            const uint64_t volume_span = context->import_mode ? length : n - logical;
            char description[128];
            if (fs_at(context, logical, volume_span, description, sizeof description)) {
                char line[256];
                std::snprintf(line, sizeof line, "Logical partition @ LBA %llu: %s",
                              static_cast<unsigned long long>(logical), description);
                found(text, size, "MBR Partition %d (extended): %s", index, line);
                return true;
            }
        }
        // Links count from `start`, so an offset below `span` keeps the next record inside the
        // extended partition.
        if (!ebr.has_next || ebr.next_offset >= span) {
            return false;
        }
        lba = ebr.next_lba;
    }
    return false;
}

// Accepts a primary descriptor only if the volume fits the image and its root directory fits the
// volume. A block of 2048 bytes is 4 sectors, so an image of 1000 sectors holds at most 250
// blocks.
bool iso_primary_fits(const uint8_t *d, uint64_t n) {
    const uint64_t block = bv_load_le16(d + 128);
    if (block != 512 && block != 1024 && block != 2048) {
        return false;
    }
    const uint64_t blocks = bv_load_le32(d + 80);
    const uint64_t root_extent = bv_load_le32(d + 158);
    const uint64_t root_size = bv_load_le32(d + 166);
    // The root directory record is at byte 156: its length comes first and its flags at 181, where
    // 0x02 marks a directory. Testing root_extent < blocks first keeps the subtraction from
    // wrapping.
    return d[0] == 1 && blocks <= n / (block / 512) && d[156] >= 34 && (d[181] & 0x02) != 0 &&
           root_size != 0 && root_extent < blocks && (blocks - root_extent) * block >= root_size;
}

bool superfloppy_ntfs(xqm_probe_context *context, const uint8_t *s0, uint8_t *buffer, char *text,
                      size_t size) {
    const uint64_t n = context->sector_count;
    const uint64_t total = bv_load_le64(s0 + 40);
    // Places for the backup boot sector: where the volume's own sector count puts it, one sector
    // earlier, then the last two sectors of the image. A count that is off by one or does not fit
    // the image can thus still lead to it. Places may repeat, at the cost of a second read: a
    // total of 1000 in an image of 1001 sectors gives 1000, 999, 1000, 999.
    uint64_t candidates[4];
    int count = 0;
    if (total != 0 && total < n) {
        candidates[count++] = total;
    }
    if (total >= 2 && total - 1 < n) {
        candidates[count++] = total - 1;
    }
    if (n >= 2) {
        candidates[count++] = n - 1;
    }
    if (n > 2) {
        candidates[count++] = n - 2;
    }
    for (int i = 0; i < count; ++i) {
        if (read_sector(context, buffer, candidates[i]) && bytes_equal(buffer + 3, "NTFS    ", 8) &&
            has_boot_signature(buffer)) {
            found(text, size, "Superfloppy NTFS Backup Boot Sector verified @ LBA %llu",
                  static_cast<unsigned long long>(candidates[i]));
            return true;
        }
    }
    const uint64_t cluster = s0[13];
    // Also guards the division by `cluster` in the loop below.
    if (cluster == 0) {
        return false;
    }
    const struct {
        const char *name;
        uint64_t number;
    } records[] = {{"$MFT", bv_load_le64(s0 + 48)}, {"$MFTMirr", bv_load_le64(s0 + 56)}};
    for (const auto &r : records) {
        // The fields are cluster numbers from the disk. Testing by division first keeps the
        // product from wrapping to a small LBA that would pass.
        if (r.number == 0 || r.number > UINT64_MAX / cluster || r.number * cluster >= n) {
            continue;
        }
        const uint64_t lba = r.number * cluster;
        if (read_sector(context, buffer, lba) && is_mft_record(buffer)) {
            found(text, size, "Superfloppy NTFS %s Record verified @ LBA %llu", r.name,
                  static_cast<unsigned long long>(lba));
            return true;
        }
    }
    return false;
}

// Goes by the type text and does not count clusters as fat_at does. As it accepts only sectors of
// 512 bytes, the volume's sector numbers serve as LBAs without scaling.
bool superfloppy_fat16(xqm_probe_context *context, const uint8_t *s0, uint8_t *buffer) {
    const bool fat16 = bytes_equal(s0 + 54, "FAT16   ", 8);
    if (!fat16 && !bytes_equal(s0 + 54, "FAT12   ", 8)) {
        return false;
    }
    const uint64_t reserved = bv_load_le16(s0 + 14);
    const uint64_t fats = s0[16];
    const uint64_t fat_size = bv_load_le16(s0 + 22);
    // At least 16 root entries are required, as that fills the one directory sector read below.
    if (!has_boot_signature(s0) || bv_load_le16(s0 + 11) != 512 || reserved == 0 || fats == 0 ||
        fat_size == 0 || bv_load_le16(s0 + 17) < 16 ||
        reserved + fats * fat_size >= context->sector_count) {
        return false;
    }
    if (!read_sector(context, buffer, reserved) || buffer[0] != s0[21] || buffer[1] != 0xFF ||
        buffer[2] != 0xFF || (fat16 && (buffer[3] & 0x3F) != 0x3F)) {
        return false;
    }
    if (!read_sector(context, buffer, reserved + fats * fat_size)) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        // Unlike fat_at, this does not stop at the end marker: all 16 entries must pass, the
        // unused ones by being entirely zero.
        if (!fat_dirent_plausible(buffer + 32 * i)) {
            return false;
        }
    }
    return true;
}

// Volumes on the whole image without a partition table (step 5 of probe()).
bool superfloppy(xqm_probe_context *context, uint8_t *buffer, char *text, size_t size) {
    const uint8_t *s0 = context->sector0;
    if (has_boot_signature(s0)) {
        // A volume that names NTFS but is not confirmed falls through to the other checks and does
        // not end the function.
        if (bytes_equal(s0 + 3, "NTFS    ", 8) &&
            superfloppy_ntfs(context, s0, buffer, text, size)) {
            return true;
        }
        if (bytes_equal(s0 + 82, "FAT32   ", 8)) {
            const unsigned backup = bv_load_le16(s0 + 50);
            if (boot_copy_at(context, backup, buffer, 82, "FAT32   ")) {
                found(text, size, "Superfloppy FAT32 Backup Boot Sector verified @ LBA %u", backup);
                return true;
            }
        }
        // The main boot region of exFAT takes 12 sectors, so with sectors of 512 bytes its backup
        // starts at LBA 12.
        if (bytes_equal(s0 + 3, "EXFAT   ", 8) &&
            boot_copy_at(context, 12, buffer, 3, "EXFAT   ")) {
            found(text, size, "Superfloppy exFAT Backup Boot Sector verified @ LBA 12");
            return true;
        }
    }
    if (superfloppy_fat16(context, s0, buffer)) {
        found(text, size, "Superfloppy FAT12/16 FAT and root directory verified");
        return true;
    }
    // Format 7 gets the same deep checks as an import, over the whole image.
    if (context->format == 7) {
        const uint64_t n = context->sector_count;
        if (import_boot_at(context, 0, n, s0)) {
            // import_boot_at accepts only these two names, so a volume that is not NTFS is exFAT.
            found(text, size, "%s filesystem",
                  bytes_equal(s0 + 3, "NTFS    ", 8) ? "NTFS" : "exFAT");
            return true;
        }
        char description[kDescriptionSize];
        // Goes to a local buffer because fat_at can write a description and still fail; `text` is
        // then left alone.
        if (fat_at(context, 0, n, s0, description, sizeof description)) {
            found(text, size, "%s", description);
            return true;
        }
    }
    return false;
}

// The partition table of sector 0 (step 7 of probe()). 0 found, 2 the probe
// ends without a result, 1 continue with the next steps.
int partition_table(xqm_probe_context *context, char *text, size_t size) {
    const uint64_t n = context->sector_count;
    xqm_mbr_slot slots[XQM_MBR_SLOTS];
    if (!xqm_mbr_decode(context->sector0, slots)) {
        return 1;
    }
    bool listed = false;
    for (int i = 1; i <= XQM_MBR_SLOTS; ++i) {
        const uint8_t type = slots[i - 1].type;
        const uint32_t start = slots[i - 1].first_lba;
        const uint64_t length = slots[i - 1].sectors;
        // In an import the GPT decides from here: if it confirms no volume, the probe ends and the
        // remaining slots are not tried. Outside import mode a protective slot is handled like any
        // other.
        if (context->import_mode && type == XQM_MBR_PROTECTIVE && start == 1) {
            return gpt_check(context, text, size) ? 0 : 2;
        }
        if (type == 0 || start == 0) {
            continue;
        }
        // Set before the range tests, so that a slot pointing outside the image still counts as a
        // sign of a real table.
        listed = true;
        if (start >= n) {
            continue;
        }
        // Outside import mode the stored length is ignored, so a slot with a wrong length can
        // still lead to its volume. An import takes the length as it stands and skips a slot that
        // is empty or overruns the image.
        const uint64_t span = context->import_mode ? length : n - start;
        if (span == 0 || span > n - start) {
            continue;
        }
        char description[kDescriptionSize];
        if (fs_at(context, start, span, description, sizeof description)) {
            found(text, size, "MBR Partition %d @ LBA %u: %s", i, static_cast<unsigned>(start),
                  description);
            return 0;
        }
        // An extended partition begins with a boot record and not with a volume, so its chain is
        // followed once the direct look has failed.
        if (xqm_mbr_type_extended(type) && extended_chain(context, i, start, span, text, size)) {
            return 0;
        }
    }
    // An import must not be confirmed by chance data behind a real table.
    return context->import_mode && listed ? 2 : 1;
}

// The steps run from strong evidence to weak, and the first match ends the probe, so moving one
// changes what is reported. `scratch` is reused from step to step and holds nothing across them.
int probe(xqm_probe_context *context, char *text, size_t size, uint8_t *scratch) {
    const uint8_t *s0 = context->sector0;
    const uint64_t n = context->sector_count;
    const bool import = context->import_mode;
    char description[kDescriptionSize];

    // 1. APFS on the whole image decides alone.
    if (bytes_equal(s0 + 32, "NXSB", 4)) {
        if (apfs_at(context, 0, s0)) {
            found(text, size, "APFS container superblock checksum verified");
            return 0;
        }
        // A container magic with a wrong checksum ends the probe, so no later step can accept the
        // image on weaker grounds.
        return 2;
    }
    // 2. A CD image: an ISO 9660 volume descriptor at 32 KiB (ECMA-119 6.2.1).
    if (n > 64 && read_at(context, scratch, kSector, 32768) && iso_descriptor(scratch) &&
        (!import || iso_primary_fits(scratch, n))) {
        if (context->disc_flag != nullptr) {
            *context->disc_flag = 1;
        }
        found(text, size, "ISO 9660 volume descriptor @ 32 KiB (a CD image)");
        return 0;
    }
    // 3. A volume on the whole image of a container whose header is elsewhere.
    if (context->format == 3 && check_fs_signature(s0, description, sizeof description)) {
        found(text, size, "Superfloppy Volume @ LBA 0: %s", description);
        return 0;
    }
    if (import) {
        // 4. A foreign volume must fill the whole image.
        if (fs_at(context, 0, n, description, sizeof description)) {
            found(text, size, "Filesystem @ LBA 0: %s", description);
            return 0;
        }
    } else if (context->format >= 1 && context->format <= 7 && context->format != 3) {
        // 5. Volumes without a partition table, confirmed by a second structure.
        if (superfloppy(context, scratch, text, size)) {
            return 0;
        }
    }
    // 7. The partition table.
    const int table = partition_table(context, text, size);
    if (table != 1) {
        return table;
    }
    // 8. Volumes at the usual places.
    for (const uint32_t lba : {63u, 128u, 2048u, 1u}) {
        if (n <= lba) {
            continue;
        }
        if (fs_at(context, lba, n - lba, description, sizeof description)) {
            found(text, size, "Partition/VBR @ LBA %u: %s", lba, description);
            return 0;
        }
        if (!import && lba != 1) {
            read_sector(context, scratch, lba);  // only so that a read failure is remembered
        }
    }
    // What follows shows sensible data but no complete volume, which is not enough for an import.
    if (import) {
        return 2;
    }
    // 9. Structures in the first sectors, then a blank sector.
    if (n >= 2 && read_sector(context, scratch, 1)) {
        xqm_gpt_header header;
        // The header's form is enough here: neither its CRC nor its entries are looked at.
        if (xqm_gpt_header_decode(scratch, kSector, &header) && xqm_gpt_header_standard(&header)) {
            found(text, size, "GPT header verified @ LBA 1");
            return 0;
        }
        if (bytes_equal(scratch, "RRaA", 4) && bytes_equal(scratch + 484, "rrAa", 4) &&
            has_boot_signature(scratch)) {
            found(text, size, "FAT32 FSInfo sector verified @ LBA 1");
            return 0;
        }
    }
    if (n >= 3 && read_sector(context, scratch, 2) && is_ext_superblock(scratch, 0, false)) {
        found(text, size, "Linux Ext2/3/4 Superblock verified @ LBA 2");
        return 0;
    }
    if (context->zero_block_proof && n >= 2 && read_sector(context, scratch, 1)) {
        size_t zeros = 0;
        for (size_t i = 0; i < kSector; ++i) {
            zeros += scratch[i] == 0;
        }
        // Allows 512 - 486 = 26 bytes that are not zero. A sector decrypted with a wrong key looks
        // random and holds about 512 / 256 = 2 zero bytes, so it does not get here by chance.
        if (zeros >= 486) {
            found(text, size, "Decrypted clean zero-block @ LBA 1 (unallocated)");
            return 0;
        }
    }
    // Leaves a line in `text` for the miss too; xqm_verify_image replaces it when a read has
    // failed.
    found(text, size, "%s", kNothingFound);
    return 2;
}

}  // namespace

int verify_checks(xqm_probe_context *context, char *text, size_t size, uint8_t *scratch) {
    const int rc = probe(context, text, size, scratch);
    // Wiped on both outcomes, as it holds decrypted sectors. The buffer must therefore have the
    // full XQM_PROBE_SCRATCH_SIZE bytes.
    secure_memzero(scratch, XQM_PROBE_SCRATCH_SIZE);
    return rc;
}

int xqm_verify_image(xqm_probe_context *context, char *text, size_t size) {
    xqm_wiped_array<XQM_PROBE_SCRATCH_SIZE> scratch;
    if (verify_checks(context, text, size, scratch.bytes) == 0) {
        return 0;
    }
    // A read error matters only when nothing was found, so a match after a failed read still gives
    // 0. The context must come in with first_error at 0, or an old error turns a plain miss into
    // 3.
    if (context->first_error != 0) {
        found(text, size, "reading the container failed: %s", bv_strerror(context->first_error));
        return 3;
    }
    return 2;
}

int xqm_probe_import_guest(uint64_t size, xqm_probe_read_fn read, void *user, uint8_t *report) {
    // Only whole sectors are accepted, as the probe addresses the image by sector number.
    if (size == 0 || size % kSector != 0 || read == nullptr) {
        return -XQM_EINVAL;
    }
    if (report != nullptr) {
        std::memset(report, 0, XQM_IMPORT_REPORT_SIZE);
    }
    xqm_wiped_array<kSector> sector0;
    // Read directly and not through read_at, because the context needs sector 0 before the probe
    // starts. A failure here is returned at once.
    const int rc = read(user, sector0.bytes, kSector, 0);
    if (rc != 0) {
        return rc < 0 ? rc : -XQM_EIO;
    }
    xqm_probe_context context{};
    // The context only borrows this buffer, which has to live until the probe returns.
    context.sector0 = sector0.bytes;
    context.sector_count = size / kSector;
    context.read = read;
    context.user = user;
    context.format = 0;
    // The last byte of the report is the CD image flag, so the text gets one byte less. With the
    // report zeroed above, the text is empty if no step writes one.
    context.disc_flag = report != nullptr ? report + XQM_IMPORT_REPORT_SIZE - 1 : nullptr;
    context.zero_block_proof = false;
    context.import_mode = true;
    xqm_wiped_array<XQM_PROBE_SCRATCH_SIZE> scratch;
    char *text = reinterpret_cast<char *>(report);
    if (verify_checks(&context, text, report != nullptr ? XQM_IMPORT_REPORT_SIZE - 1 : 0,
                      scratch.bytes) == 0) {
        return 0;
    }
    // A read error goes before the plain miss, so that an unreadable container is not taken for
    // one without a known volume.
    return context.first_error != 0 ? context.first_error : -XQM_ENOTSUP;
}
