// Decoding of MBR slots, extended boot records, GPT headers and GPT entries,
// and the CRC-32 that guards a GPT.
#include "xqm/partition_table.h"

#include "platform/bytes.h"

#include <cstring>

namespace {

// Turns raw sector bytes into plain structs by fixed offsets and does no I/O: the caller reads the
// sectors and passes pointers that cover the fields read here. The decoders reject little more
// than a missing signature. Whether the decoded numbers make sense is left to separate predicates,
// so a caller applies those before it follows an LBA. MBR slots and extended boot records share
// one slot decoder, and the GPT header and its entry array share one CRC loop. No state is kept
// between calls.
constexpr size_t kSlotsAt = 446;
constexpr size_t kSlotSize = 16;
constexpr uint32_t kGptHeaderMax = XQM_PARTITION_SECTOR;
constexpr uint32_t kGptRevision1 = 0x00010000;
constexpr size_t kHeaderCrcAt = 16;

// The EFI system partition's type GUID C12A7328-F81F-11D2-BA4B-00A0C93EC93B
// in its on-disk byte order (the first three fields little-endian).
constexpr uint8_t kEfiSystemType[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                        0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

bool has_signature(const uint8_t *sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// Slot 3 ends at 446 + 16 * 4 = 510, right before the signature. A blank slot is told apart from
// one of type 0, which can still hold stray bytes.
xqm_mbr_slot slot_at(const uint8_t *sector, int index) {
    const uint8_t *entry = sector + kSlotsAt + kSlotSize * index;
    return {entry[0], entry[4], bv_load_le32(entry + 8), bv_load_le32(entry + 12),
            bv_all_zero(entry, kSlotSize)};
}

// The CRC register after `length` more bytes, before the final XOR.
uint32_t crc_update(uint32_t crc, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
            // polynomial is mixed in without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc;
}

}  // namespace

bool xqm_partition_inside(uint64_t first_lba, uint64_t sectors, uint64_t disk_sectors) {
    // Subtracting after the bound check avoids the overflow of first_lba + sectors: on a disk of
    // 100 sectors, a start of 90 allows at most 10.
    return sectors != 0 && first_lba < disk_sectors && sectors <= disk_sectors - first_lba;
}

bool xqm_mbr_decode(const uint8_t *sector, xqm_mbr_slot slots[XQM_MBR_SLOTS]) {
    if (!has_signature(sector)) {
        return false;
    }
    for (int i = 0; i < XQM_MBR_SLOTS; ++i) {
        slots[i] = slot_at(sector, i);
    }
    return true;
}

bool xqm_mbr_type_extended(uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

bool xqm_mbr_plausible(const uint8_t *sector, uint64_t disk_sectors) {
    xqm_mbr_slot slots[XQM_MBR_SLOTS];
    if (!xqm_mbr_decode(sector, slots)) {
        return false;
    }
    for (const xqm_mbr_slot &slot : slots) {
        if (slot.status != 0x00 && slot.status != 0x80) {
            return false;
        }
        if (slot.blank) {
            continue;
        }
        if (slot.type == 0 || slot.first_lba == 0 ||
            !xqm_partition_inside(slot.first_lba, slot.sectors, disk_sectors)) {
            return false;
        }
    }
    return true;
}

bool xqm_ebr_decode(const uint8_t *sector, uint64_t record_lba, uint64_t extended_lba,
                    xqm_ebr *out) {
    if (!has_signature(sector)) {
        return false;
    }
    out->logical = slot_at(sector, 0);
    // The two slots count from different bases, the volume from this record and the link from the
    // start of the extended partition. With extended_lba 1000 and record_lba 5000, a first start
    // of 63 gives 5063 and a link of 8000 gives 9000.
    out->logical_lba = record_lba + out->logical.first_lba;
    out->link = slot_at(sector, 1);
    out->next_offset = out->link.first_lba;
    out->next_lba = extended_lba + out->next_offset;
    // A link offset of 0 would lead back to the first record, so it ends the chain.
    out->has_next = xqm_mbr_type_extended(out->link.type) && out->next_offset != 0;
    return true;
}

bool xqm_gpt_header_decode(const uint8_t *bytes, size_t length, xqm_gpt_header *out) {
    if (length < XQM_GPT_HEADER_MIN || std::memcmp(bytes, "EFI PART", 8) != 0) {
        return false;
    }
    out->revision = bv_load_le32(bytes + 8);
    out->header_size = bv_load_le32(bytes + 12);
    out->header_crc = bv_load_le32(bytes + kHeaderCrcAt);
    out->my_lba = bv_load_le64(bytes + 24);
    out->alternate_lba = bv_load_le64(bytes + 32);
    out->first_usable_lba = bv_load_le64(bytes + 40);
    out->last_usable_lba = bv_load_le64(bytes + 48);
    out->entries_lba = bv_load_le64(bytes + 72);
    out->entry_count = bv_load_le32(bytes + 80);
    out->entry_size = bv_load_le32(bytes + 84);
    out->entries_crc = bv_load_le32(bytes + 88);
    out->header_crc_valid = false;
    const uint32_t size = out->header_size;
    // The size comes from the disk, so it is bounded before it decides how many bytes are read.
    // Outside the range the decode still succeeds, with header_crc_valid left false.
    if (size >= XQM_GPT_HEADER_MIN && size <= kGptHeaderMax && size <= length) {
        // The CRC field counts as zero while the CRC is computed.
        static constexpr uint8_t kZero[4] = {};
        uint32_t crc = crc_update(0xFFFFFFFFu, bytes, kHeaderCrcAt);
        crc = crc_update(crc, kZero, sizeof kZero);
        crc = crc_update(crc, bytes + kHeaderCrcAt + 4, size - kHeaderCrcAt - 4);
        out->header_crc_valid = (crc ^ 0xFFFFFFFFu) == out->header_crc;
    }
    return true;
}

// Does not look at header_crc_valid; a caller that needs an intact header tests that as well.
bool xqm_gpt_header_standard(const xqm_gpt_header *header) {
    return header->revision == kGptRevision1 && header->header_size >= XQM_GPT_HEADER_MIN &&
           header->header_size <= kGptHeaderMax && header->my_lba == 1;
}

void xqm_gpt_entry_decode(const uint8_t *entry, xqm_gpt_entry *out) {
    std::memcpy(out->type, entry, sizeof out->type);
    out->first_lba = bv_load_le64(entry + 32);
    out->last_lba = bv_load_le64(entry + 40);
    out->attributes = bv_load_le64(entry + 48);
    out->used = !bv_all_zero(entry, sizeof out->type);
}

bool xqm_gpt_entry_efi_system(const xqm_gpt_entry *entry) {
    return std::memcmp(entry->type, kEfiSystemType, sizeof kEfiSystemType) == 0;
}

// The last LBA is inclusive, so 34 to 40 is 7 sectors. A reversed range gives 0, which
// xqm_partition_inside rejects.
uint64_t xqm_gpt_entry_sectors(const xqm_gpt_entry *entry) {
    // An entry over the whole 64-bit range wraps to 0 as well: no disk holds it.
    return entry->last_lba < entry->first_lba ? 0 : entry->last_lba - entry->first_lba + 1;
}

bool xqm_gpt_entries_crc_valid(const xqm_gpt_header *header, const uint8_t *array, size_t length) {
    // Widened first, as the product of two 32-bit values from the disk can exceed 32 bits.
    const uint64_t bytes = uint64_t{header->entry_count} * header->entry_size;
    return bytes <= length && xqm_crc32(array, static_cast<size_t>(bytes)) == header->entries_crc;
}

uint32_t xqm_crc32(const void *data, size_t length) {
    if (length == 0) {
        return 0;
    }
    return crc_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), length) ^ 0xFFFFFFFFu;
}
