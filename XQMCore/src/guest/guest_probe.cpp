// Guest filesystem type, clean state and write backend of a decrypted image,
// and the test for unfinished conversion files beside a container.
#include "xqm/guest_probe.h"

#include "fs_signature_internal.h"
#include "platform/errors.h"
#include "xqm/partition_table.h"
#include "xqm/publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kLow56 = (uint64_t{1} << 56) - 1;
constexpr uint32_t kGptEntriesMax = 1024;

// Whether [offset, offset + length) lies inside the image.
bool inside(const bv_guest_reader *reader, uint64_t offset, uint64_t length) {
    return offset <= reader->size && length <= reader->size - offset;
}

bool read_exact(const bv_guest_reader *reader, void *buffer, uint64_t length, uint64_t offset) {
    return reader->read(reader->handle, buffer, length, offset) == static_cast<int64_t>(length);
}

// The byte offset of a sector number, or UINT64_MAX when it overflows (which
// every caller then finds outside the image).
uint64_t sector_offset(uint64_t sector) {
    return sector > UINT64_MAX / kSector ? UINT64_MAX : sector * kSector;
}

// Needs repair outranks journal recovery, which outranks clean (and nothing).
int combine(int a, int b) {
    if (a == BV_GUEST_NEEDS_REPAIR || b == BV_GUEST_NEEDS_REPAIR) {
        return BV_GUEST_NEEDS_REPAIR;
    }
    return std::max(a, b);
}

// A failure that ends the walk; "nothing recognised" does not.
bool is_failure(int state) {
    return state < 0 && state != BV_GUEST_NOTHING;
}

// The logical volumes of an extended partition at sector `start`.
int extended_state(const bv_guest_reader *reader, uint64_t start) {
    int state = BV_GUEST_NOTHING;
    uint64_t record = start;
    uint8_t sector[kSector];
    for (int i = 0; i < XQM_EBR_CHAIN_MAX; ++i) {
        const uint64_t offset = sector_offset(record);
        if (!inside(reader, offset, kSector) || !read_exact(reader, sector, kSector, offset)) {
            return -XQM_EIO;
        }
        xqm_ebr ebr;
        if (!xqm_ebr_decode(sector, record, start, &ebr)) {
            break;
        }
        if (ebr.logical.type != 0 && ebr.logical.first_lba != 0) {
            const int volume = state_at(reader, sector_offset(ebr.logical_lba));
            if (is_failure(volume)) {
                return volume;
            }
            state = combine(state, volume);
        }
        if (!ebr.has_next) {
            break;
        }
        record = ebr.next_lba;
    }
    return state == BV_GUEST_NOTHING ? BV_GUEST_CLEAN : state;
}

// The volumes named by a GPT behind a protective MBR entry. Neither CRC is
// checked: a damaged table still leads to the volumes it names.
int gpt_state(const bv_guest_reader *reader) {
    if (reader->size < kSector + XQM_GPT_HEADER_MIN) {
        return -XQM_EIO;
    }
    uint8_t bytes[XQM_GPT_HEADER_MIN];
    if (!read_exact(reader, bytes, sizeof bytes, kSector)) {
        return -XQM_EIO;
    }
    xqm_gpt_header header;
    if (!xqm_gpt_header_decode(bytes, sizeof bytes, &header)) {
        return BV_GUEST_CLEAN;
    }
    const uint64_t entry_size = header.entry_size;
    if (entry_size < XQM_GPT_ENTRY_MIN || header.entry_count > kGptEntriesMax) {
        return -XQM_EINVAL;
    }
    int state = BV_GUEST_CLEAN;
    const uint64_t array = sector_offset(header.entries_lba & kLow56);
    for (uint32_t i = 0; i < header.entry_count; ++i) {
        const uint64_t offset =
            array > UINT64_MAX - i * entry_size ? UINT64_MAX : array + i * entry_size;
        uint8_t bytes_of_entry[XQM_GPT_ENTRY_MIN];
        if (!inside(reader, offset, sizeof bytes_of_entry) ||
            !read_exact(reader, bytes_of_entry, sizeof bytes_of_entry, offset)) {
            return -XQM_EIO;
        }
        xqm_gpt_entry entry;
        xqm_gpt_entry_decode(bytes_of_entry, &entry);
        if (!entry.used) {
            continue;
        }
        const int volume = state_at(reader, sector_offset(entry.first_lba & kLow56));
        if (is_failure(volume)) {
            return volume;
        }
        state = combine(state, volume);
    }
    return state;
}

}  // namespace

const char *bv_guest_type(const bv_guest_reader *reader) {
    uint8_t sector[kSector];
    if (reader->size < kSector || !read_exact(reader, sector, kSector, 0)) {
        return nullptr;
    }
    if (bytes_equal(sector + 3, "NTFS    ", 8)) {
        return "ntfs";
    }
    if (bytes_equal(sector + 3, "EXFAT   ", 8)) {
        return "exfat";
    }
    if (bytes_equal(sector + 32, "NXSB", 4)) {
        return "apfs";
    }
    if (bytes_equal(sector + 82, "FAT32   ", 8) || bytes_equal(sector + 54, "FAT16   ", 8) ||
        bytes_equal(sector + 54, "FAT12   ", 8)) {
        return "fat";
    }
    if (reader->size < 1128) {
        return "other";
    }
    uint8_t sb[104];
    if (!read_exact(reader, sb, sizeof sb, 1024)) {
        return nullptr;
    }
    if (sb[56] != 0x53 || sb[57] != 0xEF) {
        return "other";
    }
    // Extents (incompatible 0x40) with metadata checksums (read-only
    // compatible 0x400) is what the ext4 write backend serves.
    return (sb[96] & 0x40) != 0 && (sb[101] & 0x04) != 0 ? "ext4" : "ext";
}

int bv_exfat_upcase_damaged(const bv_guest_reader *reader) {
    uint8_t boot[kSector];
    if (reader->size < kSector || !read_exact(reader, boot, kSector, 0)) {
        return -XQM_EIO;
    }
    if (!bytes_equal(boot + 3, "EXFAT   ", 8)) {
        return 0;
    }
    // The boot sector's fields (Microsoft exFAT file system, 3.1).
    const uint32_t sector_shift = boot[108];
    const uint32_t cluster_shift = boot[109];
    if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25) {
        return 0;
    }
    const uint64_t sector = uint64_t{1} << sector_shift;
    const uint64_t cluster = sector << cluster_shift;
    const uint64_t fat = bv_load_le32(boot + 80) * sector;
    const uint64_t heap = bv_load_le32(boot + 88) * sector;
    const uint64_t clusters = bv_load_le32(boot + 92);
    // The root folder's clusters by the FAT, entry by entry, up to the
    // up-case table's entry or the folder's end; a chain that runs on past
    // the heap's clusters ends the walk.
    uint32_t at = bv_load_le32(boot + 96);
    uint8_t entry[32];
    for (uint64_t walked = 0; at >= 2 && at - 2 < clusters && walked < clusters; ++walked) {
        const uint64_t start = heap + (at - 2) * cluster;
        for (uint64_t offset = 0; offset < cluster; offset += sizeof entry) {
            if (!inside(reader, start + offset, sizeof entry) ||
                !read_exact(reader, entry, sizeof entry, start + offset)) {
                return -XQM_EIO;
            }
            if (entry[0] == 0) {
                return 0;
            }
            if (entry[0] != 0x82) {
                continue;
            }
            // The table lies in clusters in a row, as every formatter
            // writes it and libexfat reads it.
            const uint32_t first = bv_load_le32(entry + 20);
            const uint64_t size = bv_load_le64(entry + 24);
            if (first < 2 || first - 2 >= clusters || size == 0 || size > 2 * 65536) {
                return 1;
            }
            const uint64_t table = heap + (first - 2) * cluster;
            uint8_t bytes[4096];
            uint32_t sum = 0;
            for (uint64_t done = 0; done < size;) {
                const uint64_t length = std::min<uint64_t>(sizeof bytes, size - done);
                if (!inside(reader, table + done, length) ||
                    !read_exact(reader, bytes, length, table + done)) {
                    return -XQM_EIO;
                }
                for (uint64_t i = 0; i < length; ++i) {
                    sum = ((sum & 1u) != 0 ? 0x80000000u : 0u) + (sum >> 1) + bytes[i];
                }
                done += length;
            }
            return sum == bv_load_le32(entry + 4) ? 0 : 1;
        }
        const uint64_t link = fat + uint64_t{at} * 4;
        uint8_t next[4];
        if (!inside(reader, link, sizeof next) || !read_exact(reader, next, sizeof next, link)) {
            return -XQM_EIO;
        }
        at = bv_load_le32(next);
    }
    return 0;
}

int state_at(const bv_guest_reader *reader, uint64_t offset) {
    if (!inside(reader, offset, kSector)) {
        return BV_GUEST_NOTHING;
    }
    uint8_t sector[kSector];
    if (!read_exact(reader, sector, kSector, offset)) {
        return -XQM_EIO;
    }
    if (bytes_equal(sector + 3, "EXFAT   ", 8)) {
        // VolumeFlags bit 1 is VolumeDirty (Microsoft exFAT file system, 3.1.13).
        return (bv_load_le16(sector + 106) & 0x2) != 0 ? BV_GUEST_NEEDS_REPAIR : BV_GUEST_CLEAN;
    }
    if (bytes_equal(sector + 3, "NTFS    ", 8) || bytes_equal(sector + 82, "FAT32   ", 8) ||
        bytes_equal(sector + 54, "FAT1", 4)) {
        return BV_GUEST_CLEAN;
    }
    if (!inside(reader, offset, 1260)) {
        return BV_GUEST_NOTHING;
    }
    uint8_t sb[236];
    if (!read_exact(reader, sb, sizeof sb, offset + 1024)) {
        return -XQM_EIO;
    }
    if (sb[56] != 0x53 || sb[57] != 0xEF) {
        return BV_GUEST_NOTHING;
    }
    if ((sb[96] & 0x04) != 0) {  // incompatible "needs recovery": replay the journal
        return BV_GUEST_JOURNAL_RECOVERY;
    }
    // Not cleanly unmounted without errors, or an orphan file present.
    if ((bv_load_le16(sb + 58) & 0x3) != 1 || (sb[102] & 0x01) != 0) {
        return BV_GUEST_NEEDS_REPAIR;
    }
    return bv_load_le32(sb + 232) != 0 ? BV_GUEST_NEEDS_REPAIR : BV_GUEST_CLEAN;
}

int bv_guest_state(const bv_guest_reader *reader) {
    const int whole = state_at(reader, 0);
    if (whole != BV_GUEST_NOTHING) {
        return whole;
    }
    uint8_t sector[kSector];
    if (reader->size < kSector || !read_exact(reader, sector, kSector, 0)) {
        return -XQM_EIO;
    }
    xqm_mbr_slot slots[XQM_MBR_SLOTS];
    if (!xqm_mbr_decode(sector, slots)) {
        return BV_GUEST_CLEAN;
    }
    int state = BV_GUEST_CLEAN;
    for (const xqm_mbr_slot &slot : slots) {
        int volume;
        if (slot.type == XQM_MBR_PROTECTIVE) {
            volume = gpt_state(reader);
        } else if (slot.type == 0 || slot.first_lba == 0) {
            continue;
        } else if (xqm_mbr_type_extended(slot.type)) {
            volume = extended_state(reader, slot.first_lba);
        } else {
            volume = state_at(reader, slot.first_lba * kSector);
            if (volume == BV_GUEST_NOTHING) {
                volume = BV_GUEST_CLEAN;
            }
        }
        if (volume < 0) {
            return volume;
        }
        state = combine(state, volume);
    }
    return state;
}

const char *bv_write_backend_for(const bv_write_facts *facts, const bv_guest_reader *reader) {
    if ((facts->format != 4 && facts->format != 5 && facts->format != 7) ||
        !facts->cipher_supported || facts->sector0_unconfirmed || facts->compressed_degraded) {
        return nullptr;
    }
    const char *type = bv_guest_type(reader);
    if (type == nullptr) {
        return nullptr;
    }
    if (std::strcmp(type, "ext4") == 0 || std::strcmp(type, "exfat") == 0 ||
        std::strcmp(type, "ntfs") == 0) {
        return type;
    }
    // No APFS writer exists on this platform: an APFS guest is served read-only.
    return nullptr;
}

int recovery_marker(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (xqm_temporary_output_name(slash != nullptr ? slash + 1 : path)) {
        return 1;
    }
    for (const char *suffix : {".idx", ".quorlin-journal"}) {
        char name[1056];
        const int length = std::snprintf(name, sizeof name, "%s%s", path, suffix);
        if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
            return -1;
        }
        struct stat st;
        if (lstat(name, &st) == 0) {
            return 1;
        }
        if (errno != ENOENT) {
            return -1;
        }
    }
    return 0;
}
