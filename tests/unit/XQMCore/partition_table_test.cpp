// The partition table decoder over small disks built here: a protective MBR
// with its GPT, damaged GPT CRCs, extended chains (one that loops), slots and
// entries past the disk's end, a zero-sized disk and a hybrid MBR.
#include "xqm/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSector = XQM_PARTITION_SECTOR;

using Disk = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Stores the value lowest byte first, as both MBR and GPT do. There is no bounds check, so at + 3
// must lie within the disk.
void put32(Disk &disk, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        disk[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void put64(Disk &disk, uint64_t at, uint64_t value) {
    put32(disk, at, static_cast<uint32_t>(value));
    put32(disk, at + 4, static_cast<uint32_t>(value >> 32));
}

// Slot `slot` (0..3) of the table in sector `lba` (sector 0 or an EBR).
void slot(Disk &disk, uint64_t lba, int slot, uint8_t type, uint32_t first, uint32_t sectors) {
    // The four 16-byte slots start at byte 446 of the sector. Slot 1 of the record at LBA 64 is at
    // 64 * 512 + 446 + 16 = 33230.
    const uint64_t at = lba * kSector + 446 + 16 * slot;
    // The status byte and the CHS fields are left as they are, zero on a fresh disk. `first` is
    // stored as given, so callers must pass it relative to the right base when the sector is an
    // EBR.
    disk[at + 4] = type;
    put32(disk, at + 8, first);
    put32(disk, at + 12, sectors);
    // Any call also signs the sector, so a disk is without a boot signature only if its builder
    // adds no slot there.
    disk[lba * kSector + 510] = 0x55;
    disk[lba * kSector + 511] = 0xaa;
}

constexpr uint8_t kEfiSystem[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                    0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
constexpr uint8_t kBasicData[16] = {0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44,
                                    0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7};

// A protective MBR and a revision 1.0 GPT of 8 entries at LBA 2 (usable
// from LBA 34), an EFI system partition at 34..39 and a data partition at
// 40..`last`, both CRCs right.
void gpt(Disk &disk, uint64_t last = 63) {
    const uint64_t sectors = disk.size() / kSector;
    slot(disk, 0, 0, XQM_MBR_PROTECTIVE, 1, static_cast<uint32_t>(sectors - 1));
    const uint64_t entries = 2 * kSector;
    std::memcpy(&disk[entries], kEfiSystem, 16);
    put64(disk, entries + 32, 34);
    // The last LBA is inclusive: 34 to 39 makes 6 sectors.
    put64(disk, entries + 40, 39);
    std::memcpy(&disk[entries + 128], kBasicData, 16);
    put64(disk, entries + 128 + 32, 40);
    put64(disk, entries + 128 + 40, last);
    const uint64_t h = kSector;
    std::memcpy(&disk[h], "EFI PART", 8);
    put32(disk, h + 8, 0x00010000);
    put32(disk, h + 12, 92);
    put64(disk, h + 24, 1);
    put64(disk, h + 32, sectors - 1);
    put64(disk, h + 40, 34);
    put64(disk, h + 48, sectors - 2);
    put64(disk, h + 72, 2);
    put32(disk, h + 80, 8);
    put32(disk, h + 84, 128);
    // This needs the finished entries, and it must come before the header's own CRC, because the
    // field at offset 88 is among the 92 bytes that one covers.
    put32(disk, h + 88, xqm_crc32(&disk[entries], 8 * 128));
    // The header CRC is defined with its own field taken as zero. That holds here because the disk
    // starts zeroed and the field is written last; a second gpt() on the same disk would hash the
    // old CRC as well.
    put32(disk, h + 16, xqm_crc32(&disk[h], 92));
}

std::string at(uint64_t first, uint64_t sectors) {
    return " at " + std::to_string(first) + "+" + std::to_string(sectors);
}

std::string hex(uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[byte >> 4], kDigits[byte & 15]};
}

const char *inside(uint64_t first, uint64_t sectors, uint64_t disk_sectors) {
    return xqm_partition_inside(first, sectors, disk_sectors) ? "inside" : "outside";
}

// What a reader of the disk learns from its tables, one line per fact, as
// a disk of `disk_sectors` sectors. Repeated lines are counted, not repeated.
Lines tables_of(const Disk &disk, uint64_t disk_sectors) {
    Lines lines;
    unsigned times = 1;
    // Compares with the previous line only, so equal lines that are not adjacent stay separate.
    // The suffix is built from the count before it grows: the second copy turns "a" into "a x2",
    // and the third recognises "a x2" and makes it "a x3".
    auto add = [&lines, &times](const std::string &line) {
        const std::string counted = " x" + std::to_string(times);
        const std::string &last = lines.empty() ? line : lines.back();
        if (!lines.empty() && (last == line || last == line + counted)) {
            lines.back() = line + " x" + std::to_string(++times);
            return;
        }
        times = 1;
        lines.push_back(line);
    };
    xqm_mbr_slot slots[XQM_MBR_SLOTS];
    if (!xqm_mbr_decode(disk.data(), slots)) {
        return {"no table"};
    }
    add(xqm_mbr_plausible(disk.data(), disk_sectors) ? "plausible" : "implausible");
    for (int i = 0; i < XQM_MBR_SLOTS; ++i) {
        const xqm_mbr_slot &s = slots[i];
        if (s.blank) {
            continue;
        }
        add("slot " + std::to_string(i + 1) + " type " + hex(s.type) + at(s.first_lba, s.sectors) +
            " " + inside(s.first_lba, s.sectors, disk_sectors));
        if (xqm_mbr_type_extended(s.type)) {
            uint64_t record = s.first_lba;
            int records = 0;
            for (; records < XQM_EBR_CHAIN_MAX; ++records) {
                xqm_ebr ebr;
                // The bounds test comes first, so the record's address is formed only if the
                // sector exists. Both bases are passed on: a logical volume counts from its own
                // record, a link from the first one, so in the two-volume case the link 32 leads
                // to 64 + 32 = 96 and the start 4 to 96 + 4 = 100.
                if (record >= disk.size() / kSector ||
                    !xqm_ebr_decode(&disk[record * kSector], record, s.first_lba, &ebr)) {
                    break;
                }
                add("logical" + at(ebr.logical_lba, ebr.logical.sectors));
                if (!ebr.has_next) {
                    break;
                }
                record = ebr.next_lba;
            }
            // The count reaches the limit only if the loop never broke off, that is, when the last
            // permitted record still had a link.
            if (records == XQM_EBR_CHAIN_MAX) {
                add("chain cut");
            }
        }
        // The GPT is read while its protective slot is being handled, so its lines appear before
        // those of later slots, as the hybrid case expects.
        if (s.type != XQM_MBR_PROTECTIVE) {
            continue;
        }
        xqm_gpt_header header;
        if (disk.size() < 2 * kSector || !xqm_gpt_header_decode(&disk[kSector], kSector, &header)) {
            add("no gpt");
            continue;
        }
        const uint64_t array = header.entries_lba * kSector;
        // Widened to 64 bits before multiplying, since both factors come from the disk and their
        // product may exceed 32 bits.
        const uint64_t bytes = uint64_t{header.entry_count} * header.entry_size;
        // The first comparison keeps the subtraction from going below zero, and subtracting avoids
        // a sum of array and bytes that could wrap.
        const bool readable = array <= disk.size() && bytes <= disk.size() - array;
        add(std::string("gpt") + (xqm_gpt_header_standard(&header) ? " 1.0" : " odd") +
            (header.header_crc_valid ? " header ok" : " header bad") +
            (readable && xqm_gpt_entries_crc_valid(&header, &disk[array], bytes) ? " entries ok"
                                                                                 : " entries bad"));
        // Entries are listed even when a CRC is wrong, provided the array lies within the disk;
        // the damaged-CRC cases rely on this.
        for (uint32_t e = 0; readable && e < header.entry_count; ++e) {
            xqm_gpt_entry entry;
            xqm_gpt_entry_decode(&disk[array + uint64_t{e} * header.entry_size], &entry);
            if (entry.used) {
                const uint64_t sectors = xqm_gpt_entry_sectors(&entry);
                add("entry " + std::to_string(e) +
                    (xqm_gpt_entry_efi_system(&entry) ? " efi" : " data") +
                    at(entry.first_lba, sectors) + " " +
                    inside(entry.first_lba, sectors, disk_sectors));
            }
        }
    }
    return lines;
}

// One disk and the lines expected from it. `build` receives 128 zeroed sectors and writes just the
// structures the case needs.
struct Case {
    const char *what;
    void (*build)(Disk &disk);
    Lines tables;
    int64_t disk_sectors = -1;  // what the reader takes the disk's size for; -1 its real size
};

const Case kCases[] = {
    {"protective MBR and GPT",
     [](Disk &d) { gpt(d); },
     {"plausible", "slot 1 type ee at 1+127 inside", "gpt 1.0 header ok entries ok",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+24 inside"}},
    {"a GPT header with a wrong CRC",
     [](Disk &d) {
         // The damage has to follow gpt(), which computes the CRCs; made earlier, it would be
         // overwritten or covered by them.
         gpt(d);
         d[kSector + 56] ^= 1;  // the disk GUID, covered by the header CRC
     },
     {"plausible", "slot 1 type ee at 1+127 inside", "gpt 1.0 header bad entries ok",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+24 inside"}},
    {"a GPT entry array with a wrong CRC",
     [](Disk &d) {
         gpt(d);
         d[2 * kSector + 128 + 56] ^= 1;  // a name byte of entry 1
     },
     {"plausible", "slot 1 type ee at 1+127 inside", "gpt 1.0 header ok entries bad",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+24 inside"}},
    {"a header longer than a sector",
     [](Disk &d) {
         gpt(d);
         // The size field lies under the header CRC, so the header is reported both odd and bad.
         // The fields locating the entries are unchanged, and the entries are still listed.
         put32(d, kSector + 12, 513);
     },
     {"plausible", "slot 1 type ee at 1+127 inside", "gpt odd header bad entries ok",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+24 inside"}},
    {"a protective slot without a GPT",
     [](Disk &d) { slot(d, 0, 0, XQM_MBR_PROTECTIVE, 1, 127); },
     {"plausible", "slot 1 type ee at 1+127 inside", "no gpt"}},
    {"an extended chain of two logical volumes",
     [](Disk &d) {
         slot(d, 0, 0, 0x0c, 8, 32);
         slot(d, 0, 1, 0x0f, 64, 64);
         slot(d, 64, 0, 0x07, 2, 16);   // at 66, counted from its record
         slot(d, 64, 1, 0x05, 32, 32);  // the next record at 96, counted from 64
         slot(d, 96, 0, 0x07, 4, 8);    // at 100
     },
     {"plausible", "slot 1 type 0c at 8+32 inside", "slot 2 type 0f at 64+64 inside",
      "logical at 66+16", "logical at 100+8"}},
    {"a chain whose link is not of an extended type ends",
     [](Disk &d) {
         slot(d, 0, 0, 0x85, 64, 64);
         slot(d, 64, 0, 0x83, 1, 16);
         slot(d, 64, 1, 0x83, 32, 32);
         // This record would decode, but the link to it has type 83, so it must not appear in the
         // output.
         slot(d, 96, 0, 0x83, 1, 8);
     },
     {"plausible", "slot 1 type 85 at 64+64 inside", "logical at 65+16"}},
    {"a chain that loops back is cut",
     [](Disk &d) {
         slot(d, 0, 0, 0x05, 64, 64);
         slot(d, 64, 0, 0x83, 1, 16);
         slot(d, 64, 1, 0x05, 32, 32);
         slot(d, 96, 0, 0x83, 1, 8);
         // The link 32 counts from 64 and gives 96 again. Record 64 uses one step and record 96
         // the remaining 127, which is where "x127" comes from.
         slot(d, 96, 1, 0x05, 32, 32);  // itself again
     },
     {"plausible", "slot 1 type 05 at 64+64 inside", "logical at 65+16", "logical at 97+8 x127",
      "chain cut"}},
    {"slots and entries past the disk's end",
     [](Disk &d) {
         // 40 to 200 is 161 sectors, well past the disk's 128.
         gpt(d, 200);
         // Ends at 100 + 29 = 129, one sector too far.
         slot(d, 0, 1, 0x0c, 100, 29);
         // The sum is 4294967303; in 32 bits it would wrap to 7 and seem to fit.
         slot(d, 0, 2, 0x0c, 0xffffffff, 8);
     },
     {"implausible", "slot 1 type ee at 1+127 inside", "gpt 1.0 header ok entries ok",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+161 outside",
      "slot 2 type 0c at 100+29 outside", "slot 3 type 0c at 4294967295+8 outside"}},
    {"a zero-sized disk",
     [](Disk &d) { gpt(d); },
     {"implausible", "slot 1 type ee at 1+127 outside", "gpt 1.0 header ok entries ok",
      "entry 0 efi at 34+6 outside", "entry 1 data at 40+24 outside"},
     0},
    {"a hybrid MBR: the protective slot beside a slot of a GPT partition",
     [](Disk &d) {
         gpt(d);
         // Replaces the slot gpt() wrote, so that it ends at 39 and the next slot can cover the
         // data partition at 40. Neither GPT CRC covers sector 0, so both stay right.
         slot(d, 0, 0, XQM_MBR_PROTECTIVE, 1, 39);
         slot(d, 0, 1, 0x07, 40, 24);
     },
     {"plausible", "slot 1 type ee at 1+39 inside", "gpt 1.0 header ok entries ok",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+24 inside",
      "slot 2 type 07 at 40+24 inside"}},
    {"an entry whose last LBA lies before its first spans nothing",
     [](Disk &d) { gpt(d, 39); },
     {"plausible", "slot 1 type ee at 1+127 inside", "gpt 1.0 header ok entries ok",
      "entry 0 efi at 34+6 inside", "entry 1 data at 40+0 outside"}},
    {"a status byte other than 0x00 and 0x80",
     [](Disk &d) {
         slot(d, 0, 0, 0x0c, 8, 32);
         // The slot is still decoded; an invalid status byte affects only the plausibility
         // verdict.
         d[446] = 0x81;
     },
     {"implausible", "slot 1 type 0c at 8+32 inside"}},
    {"no boot signature", [](Disk &) {}, {"no table"}},
};

TEST(PartitionTable, DecodesWhatEachDiskHolds) {
    for (const Case &c : kCases) {
        // A fresh zeroed disk for each case, so nothing carries over and the header CRC in gpt()
        // starts from a zero field.
        Disk disk(128 * kSector);
        c.build(disk);
        const uint64_t sectors =
            c.disk_sectors < 0 ? disk.size() / kSector : static_cast<uint64_t>(c.disk_sectors);
        EXPECT_EQ(tables_of(disk, sectors), c.tables) << c.what;
    }
}

// An empty span is never inside, and a span may end exactly at the disk's end (10 + 90 of 100). In
// the last two cases first + sectors wraps to 0 in 64 bits, so a check that merely compared the
// sum with the size would accept them.
TEST(PartitionTable, InsideTheDisk) {
    const struct {
        uint64_t first, sectors, disk;
        bool inside;
    } cases[] = {
        {0, 1, 1, true},
        {0, 0, 1, false},
        {1, 1, 1, false},
        {0, 1, 0, false},
        {10, 90, 100, true},
        {10, 91, 100, false},
        {UINT64_MAX, 1, UINT64_MAX, false},
        {1, UINT64_MAX, UINT64_MAX, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(xqm_partition_inside(c.first, c.sectors, c.disk), c.inside)
            << c.first << "+" << c.sectors << " of " << c.disk;
    }
}

// Check values of the CRC catalogue's CRC-32/ISO-HDLC (the IEEE 802.3 CRC).
TEST(Crc32, KnownAnswers) {
    EXPECT_EQ(xqm_crc32("", 0), 0u);
    EXPECT_EQ(xqm_crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(xqm_crc32("a", 1), 0xE8B7BE43u);
    // Zero bytes would leave a register that started at zero unchanged, so this value also
    // confirms the non-zero start.
    const std::vector<uint8_t> zeros(32, 0);
    EXPECT_EQ(xqm_crc32(zeros.data(), zeros.size()), 0x190A55ADu);
}

}  // namespace
