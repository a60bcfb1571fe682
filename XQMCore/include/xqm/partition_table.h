// Partition tables of a disk image, decoded from bytes the caller has read:
// the MBR (PC partition table) of sector 0, the extended boot records that
// chain an extended partition's logical volumes, and the GPT behind a
// protective MBR entry (UEFI Specification 2.10, chapter 5) with the CRC-32
// of its header and of its entry array. Pure and without I/O: each caller
// reads the sectors its own way and decides what an entry means to it. This
// is the one place that knows where the fields of these tables lie.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    XQM_PARTITION_SECTOR = 512,
    XQM_MBR_SLOTS = 4,
    // The MBR types that stand for a GPT over the whole disk and for an EFI
    // system partition.
    XQM_MBR_PROTECTIVE = 0xEE,
    XQM_MBR_EFI_SYSTEM = 0xEF,
    // An extended partition's chain is followed for at most this many
    // records, so a chain that loops back ends.
    XQM_EBR_CHAIN_MAX = 128,
    // The GPT header's defined fields; a header may be longer, up to a sector.
    XQM_GPT_HEADER_MIN = 92,
    XQM_GPT_ENTRY_MIN = 128,
};

// Whether `sectors` sectors from `first_lba` lie wholly inside a disk of
// `disk_sectors` sectors (false for an empty range and on a zero-sized disk).
bool xqm_partition_inside(uint64_t first_lba, uint64_t sectors, uint64_t disk_sectors);

// One slot of a partition table sector. In sector 0 its start is the disk's
// LBA; in an extended boot record see xqm_ebr.
struct xqm_mbr_slot {
    uint8_t status;      // 0x80 active, 0x00 not; anything else is no slot at all
    uint8_t type;        // 0 for an unused slot
    uint32_t first_lba;  // as stored
    uint32_t sectors;
    bool blank;  // all 16 bytes zero
};

// The four slots of a partition table sector (sector 0 or an extended boot
// record), in slot order: false, with nothing filled, when the sector does
// not end with the 0x55 0xAA signature.
bool xqm_mbr_decode(const uint8_t *sector, xqm_mbr_slot slots[XQM_MBR_SLOTS]);

// The types of an extended partition: CHS (0x05), LBA (0x0F) and Linux (0x85).
bool xqm_mbr_type_extended(uint8_t type);

// A partition table whose four slots are each blank or describe a partition
// that fits in `disk_sectors` sectors, with a status byte of 0x00 or 0x80.
bool xqm_mbr_plausible(const uint8_t *sector, uint64_t disk_sectors);

// One record of an extended partition's chain: its first slot is a logical
// volume counted from the record itself, its second the next record counted
// from the extended partition's start.
struct xqm_ebr {
    xqm_mbr_slot logical;
    uint64_t logical_lba;  // the record's LBA plus the logical slot's start
    xqm_mbr_slot link;
    bool has_next;         // the link is of an extended type and does not start at 0
    uint64_t next_offset;  // the link's start, from the extended partition's start
    uint64_t next_lba;     // the extended partition's start plus `next_offset`
};

// Decodes the record read at `record_lba` of the extended partition that
// starts at `extended_lba`: false without the boot signature.
bool xqm_ebr_decode(const uint8_t *sector, uint64_t record_lba, uint64_t extended_lba,
                    xqm_ebr *out);

// A GPT header as stored at LBA 1 (or at its backup's place).
struct xqm_gpt_header {
    uint32_t revision;  // 0x00010000 for 1.0
    uint32_t header_size;
    uint32_t header_crc;
    uint64_t my_lba;
    uint64_t alternate_lba;
    uint64_t first_usable_lba;
    uint64_t last_usable_lba;
    uint64_t entries_lba;
    uint32_t entry_count;
    uint32_t entry_size;
    uint32_t entries_crc;
    // The header's CRC-32 (over `header_size` bytes, its own field taken as
    // zero) matches; false too when `header_size` is below 92, above 512 or
    // above the bytes given.
    bool header_crc_valid;
};

// Decodes the header at the start of `bytes` (`length` at least 92): false
// when the bytes do not open with "EFI PART".
bool xqm_gpt_header_decode(const uint8_t *bytes, size_t length, xqm_gpt_header *out);

// The header of a revision 1.0 GPT at LBA 1: the revision, a size of 92 to
// 512 bytes and its own LBA 1 (nothing else, the CRC neither).
bool xqm_gpt_header_standard(const xqm_gpt_header *header);

// One entry of the GPT's array.
struct xqm_gpt_entry {
    uint8_t type[16];  // the type GUID in its on-disk byte order
    uint64_t first_lba;
    uint64_t last_lba;  // inclusive
    uint64_t attributes;
    bool used;  // the type GUID is not all zero
};

// Decodes the entry at the start of `entry` (at least 128 bytes).
void xqm_gpt_entry_decode(const uint8_t *entry, xqm_gpt_entry *out);

// Whether the entry is an EFI system partition (C12A7328-F81F-11D2-BA4B-00A0C93EC93B).
bool xqm_gpt_entry_efi_system(const xqm_gpt_entry *entry);

// The sectors an entry spans, 0 when its last LBA lies before its first.
uint64_t xqm_gpt_entry_sectors(const xqm_gpt_entry *entry);

// Whether the entry array (`entry_count` entries of `entry_size` bytes at the
// start of `array`, which holds `length` bytes) matches the header's CRC-32;
// false when fewer bytes are given than the array has.
bool xqm_gpt_entries_crc_valid(const xqm_gpt_header *header, const uint8_t *array, size_t length);

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF); 0 for an empty input.
uint32_t xqm_crc32(const void *data, size_t length);
