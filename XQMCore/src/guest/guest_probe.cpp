// Guest filesystem type, clean state and write backend of a decrypted image,
// and the test for unfinished conversion files beside a container.
#include "xqm/guest_probe.h"

#include "fs_signature_internal.h"
#include "platform/errors.h"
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

bool is_extended_type(uint8_t type) {
    return type == 5 || type == 15 || type == 133;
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
    for (int i = 0; i < 128; ++i) {
        const uint64_t offset = sector_offset(record);
        if (!inside(reader, offset, kSector) || !read_exact(reader, sector, kSector, offset)) {
            return -XQM_EIO;
        }
        if (!has_boot_signature(sector)) {
            break;
        }
        const uint8_t type = sector[450];
        const uint64_t relative = bv_load_le32(sector + 454);
        if (type != 0 && relative != 0) {
            const int volume = state_at(reader, sector_offset(relative + record));
            if (is_failure(volume)) {
                return volume;
            }
            state = combine(state, volume);
        }
        const uint64_t next = bv_load_le32(sector + 470);
        if (!is_extended_type(sector[466]) || next == 0) {
            break;
        }
        record = next + start;
    }
    return state == BV_GUEST_NOTHING ? BV_GUEST_CLEAN : state;
}

// The volumes named by a GPT behind a protective MBR entry.
int gpt_state(const bv_guest_reader *reader) {
    if (reader->size < 604) {
        return -XQM_EIO;
    }
    uint8_t header[92];
    if (!read_exact(reader, header, sizeof header, kSector)) {
        return -XQM_EIO;
    }
    if (!bytes_equal(header, "EFI PART", 8)) {
        return BV_GUEST_CLEAN;
    }
    const uint64_t entry_size = bv_load_le32(header + 84);
    const uint32_t entries = bv_load_le32(header + 80);
    if (entry_size < 128 || entries > 1024) {
        return -XQM_EINVAL;
    }
    int state = BV_GUEST_CLEAN;
    const uint64_t array = sector_offset(bv_load_le64(header + 72) & kLow56);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t offset =
            array > UINT64_MAX - i * entry_size ? UINT64_MAX : array + i * entry_size;
        uint8_t entry[128];
        if (!inside(reader, offset, sizeof entry) ||
            !read_exact(reader, entry, sizeof entry, offset)) {
            return -XQM_EIO;
        }
        bool used = false;
        for (int j = 0; j < 16; ++j) {
            used = used || entry[j] != 0;
        }
        if (!used) {
            continue;
        }
        const int volume = state_at(reader, sector_offset(bv_load_le64(entry + 32) & kLow56));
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
    if (!has_boot_signature(sector)) {
        return BV_GUEST_CLEAN;
    }
    int state = BV_GUEST_CLEAN;
    for (int i = 0; i < 4; ++i) {
        const uint8_t *entry = sector + 446 + 16 * i;
        const uint8_t type = entry[4];
        const uint64_t start = bv_load_le32(entry + 8);
        int volume;
        if (type == 238) {
            volume = gpt_state(reader);
        } else if (type == 0 || start == 0) {
            continue;
        } else if (is_extended_type(type)) {
            volume = extended_state(reader, start);
        } else {
            volume = state_at(reader, start * kSector);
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
