// The data volumes of a disk image over in-memory images: a guest at the
// start, MBR and GPT partitions with their EFI system partitions skipped, and
// tables that point outside the image or claim impossible sizes.
#include "xqm/image_volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixtures turn sector numbers into byte offsets with this factor and describe() divides by it
// again, so the expectations below read in sectors: sector 8 is byte 4096.
constexpr uint64_t kSector = 512;

using Image = std::vector<uint8_t>;

// The read callback given to bv_image_volumes, with the Image itself as context. A read is all or
// nothing: one that passes the end returns -1 and leaves the buffer untouched.
int from_memory(void *context, void *buffer, size_t length, uint64_t offset) {
    const Image &image = *static_cast<const Image *>(context);
    // The offset is checked first so that the subtraction cannot wrap. Comparing offset + length
    // with the size could overflow for an offset taken from a hostile table.
    if (offset > image.size() || length > image.size() - offset) {
        return -1;
    }
    std::memcpy(buffer, image.data() + offset, length);
    return 0;
}

// Writes little-endian, as MBR and GPT store their numbers. Nothing checks the bounds, so the
// caller keeps at + 4 within the image.
void put32(Image &image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void put64(Image &image, size_t at, uint64_t value) {
    put32(image, at, static_cast<uint32_t>(value));
    put32(image, at + 4, static_cast<uint32_t>(value >> 32));
}

void fat_boot_sector(Image &image, uint64_t sector) {
    const size_t at = sector * kSector;
    image[at] = 0xeb;
    std::memcpy(&image[at + 82], "FAT32   ", 8);
    image[at + 510] = 0x55;
    image[at + 511] = 0xaa;
}

// The name sits at byte 3, where exFAT's boot sector has its own, so writing one kind over the
// other replaces it. The MBR test relies on that.
void ntfs_boot_sector(Image &image, uint64_t sector) {
    const size_t at = sector * kSector;
    image[at] = 0xeb;
    std::memcpy(&image[at + 3], "NTFS    ", 8);
    image[at + 510] = 0x55;
    image[at + 511] = 0xaa;
}

// exFAT's main boot sector: the sector size as a power of two (9 for 512
// bytes) and the sectors per cluster as one.
void exfat_boot_sector(Image &image, uint64_t sector, uint8_t sector_shift = 9,
                       uint8_t cluster_shift = 3) {
    const size_t at = sector * kSector;
    image[at] = 0xeb;
    image[at + 1] = 0x76;
    image[at + 2] = 0x90;
    std::memcpy(&image[at + 3], "EXFAT   ", 8);
    image[at + 108] = sector_shift;
    image[at + 109] = cluster_shift;
    image[at + 510] = 0x55;
    image[at + 511] = 0xaa;
}

// The magic follows a 32-byte object header. Unlike the boot sectors above, this one gets no 0x55
// 0xaa signature.
void apfs_superblock(Image &image, uint64_t sector) {
    std::memcpy(&image[sector * kSector + 32], "NXSB", 4);
}

// Slots are 16 bytes from byte 446, so slot 3 covers 494 to 509 and ends right before the
// signature. A second call for the same slot replaces its type and range.
void mbr_entry(Image &image, int slot, uint8_t type, uint32_t start, uint32_t sectors) {
    const size_t at = 446 + 16 * slot;
    image[at + 4] = type;
    put32(image, at + 8, start);
    put32(image, at + 12, sectors);
    image[510] = 0x55;
    image[511] = 0xaa;
}

// A protective MBR and a GPT header whose entries (128 bytes each) start at
// LBA 2.
void gpt(Image &image, uint32_t entries) {
    // The protective slot runs from sector 1 to the end of the image: 255 sectors for an image of
    // 256.
    mbr_entry(image, 0, 0xee, 1, static_cast<uint32_t>(image.size() / kSector - 1));
    std::memcpy(&image[kSector], "EFI PART", 8);
    // Bytes 72, 80 and 84 of the header hold the table's first LBA, the entry count and the entry
    // size. Checksums stay zero, so these tests need a reader that lists partitions without
    // verifying them.
    put64(image, kSector + 72, 2);
    put32(image, kSector + 80, entries);
    put32(image, kSector + 84, 128);
}

// The last LBA is inclusive: 40 to 79 is 40 sectors. One nonzero type byte is enough to mark the
// entry as used.
void gpt_entry(Image &image, int index, uint8_t first_type_byte, uint64_t first, uint64_t last) {
    const size_t at = 2 * kSector + 128 * index;
    image[at] = first_type_byte;
    put64(image, at + 32, first);
    put64(image, at + 40, last);
}

void efi_type(Image &image, int index) {
    const uint8_t efi[16] = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                             0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};
    std::memcpy(&image[2 * kSector + 128 * index], efi, 16);
}

// Renders each volume as kind@start+length in sectors, in the order reported, so one comparison
// checks kind, range, order and count.
std::vector<std::string> describe(Image &image) {
    bv_image_volume volumes[BV_IMAGE_VOLUMES_MAX];
    size_t count = bv_image_volumes(from_memory, &image, image.size(), volumes);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(std::string(volumes[i].kind) + "@" +
                      std::to_string(volumes[i].offset / kSector) + "+" +
                      std::to_string(volumes[i].length / kSector));
    }
    return out;
}

using Strings = std::vector<std::string>;

TEST(ImageVolumes, GuestAtTheStartIsTheWholeImage) {
    Image fat(64 * kSector);
    fat_boot_sector(fat, 0);
    EXPECT_EQ(describe(fat), Strings{"fat@0+64"});
    Image apfs(64 * kSector);
    apfs_superblock(apfs, 0);
    EXPECT_EQ(describe(apfs), Strings{"apfs@0+64"});
    Image ntfs(64 * kSector);
    ntfs_boot_sector(ntfs, 0);
    EXPECT_EQ(describe(ntfs), Strings{"ntfs@0+64"});
    // The OEM name without the boot signature is no NTFS volume.
    ntfs[511] = 0;
    EXPECT_EQ(describe(ntfs), Strings{});
    Image exfat(64 * kSector);
    exfat_boot_sector(exfat, 0);
    EXPECT_EQ(describe(exfat), Strings{"exfat@0+64"});
    Image empty(64 * kSector);
    EXPECT_EQ(describe(empty), Strings{});
    // Shorter than a sector, so a read of the whole first sector fails in from_memory. The result
    // is an empty list.
    Image tiny(100);
    EXPECT_EQ(describe(tiny), Strings{});
    Image nothing;
    EXPECT_EQ(describe(nothing), Strings{});
}

TEST(ImageVolumes, ExfatBootSectorNeedsItsSignatureAndSaneSizes) {
    struct Case {
        const char *what;
        uint8_t sector_shift;
        uint8_t cluster_shift;
        bool signature;
        Strings volumes;
    };
    // The two shifts add up to the cluster size: 9 + 16 and 12 + 13 both give 25, or 32 MiB, the
    // largest accepted here, while a sum of 26 is refused. 12 + 255 is 267, which cut to eight
    // bits would be 11 and look harmless.
    const Case cases[] = {
        {"512-byte sectors, 4 KiB clusters", 9, 3, true, {"exfat@0+64"}},
        {"512-byte sectors, 32 MiB clusters", 9, 16, true, {"exfat@0+64"}},
        {"4 KiB sectors, 32 MiB clusters", 12, 13, true, {"exfat@0+64"}},
        {"no boot signature", 9, 3, false, {}},
        {"256-byte sectors", 8, 3, true, {}},
        {"8 KiB sectors", 13, 0, true, {}},
        {"64 MiB clusters of 512-byte sectors", 9, 17, true, {}},
        {"64 MiB clusters of 4 KiB sectors", 12, 14, true, {}},
        {"a shift that would wrap around", 12, 255, true, {}},
    };
    for (const Case &c : cases) {
        Image image(64 * kSector);
        exfat_boot_sector(image, 0, c.sector_shift, c.cluster_shift);
        if (!c.signature) {
            image[511] = 0;
        }
        EXPECT_EQ(describe(image), c.volumes) << c.what;
    }
}

TEST(ImageVolumes, MbrPartitionsInTableOrder) {
    Image image(128 * kSector);
    mbr_entry(image, 0, 0x0c, 8, 32);
    mbr_entry(image, 1, 0xef, 40, 16);  // EFI system partition
    mbr_entry(image, 2, 0x0c, 64, 32);
    mbr_entry(image, 3, 0x83, 100, 8);  // holds no guest a driver mounts
    fat_boot_sector(image, 8);
    // The system partition gets a valid FAT boot sector, so its absence from the result must come
    // from its type 0xef.
    fat_boot_sector(image, 40);
    // Slot 2 has the FAT type 0x0c but is reported as apfs: the contents decide the kind.
    apfs_superblock(image, 64);
    EXPECT_EQ(describe(image), (Strings{"fat@8+32", "apfs@64+32"}));
    // Type 0x07 serves both NTFS and exFAT, so the same slot changes kind when its boot sector is
    // rewritten below.
    mbr_entry(image, 3, 0x07, 100, 8);
    ntfs_boot_sector(image, 100);
    EXPECT_EQ(describe(image), (Strings{"fat@8+32", "apfs@64+32", "ntfs@100+8"}));
    exfat_boot_sector(image, 100);
    EXPECT_EQ(describe(image), (Strings{"fat@8+32", "apfs@64+32", "exfat@100+8"}));
    mbr_entry(image, 3, 0, 0, 0);

    // An entry that passes the image's end is no volume.
    mbr_entry(image, 2, 0x0c, 64, 65);
    EXPECT_EQ(describe(image), Strings{"fat@8+32"});
    // In 32 bits 0xffffffff + 8 would wrap to 7 and seem to lie inside the image.
    mbr_entry(image, 2, 0x0c, 0xffffffff, 8);
    EXPECT_EQ(describe(image), Strings{"fat@8+32"});
}

TEST(ImageVolumes, GptPartitionsBehindAProtectiveMbr) {
    Image image(256 * kSector);
    gpt(image, 8);
    gpt_entry(image, 0, 0xaa, 40, 79);
    efi_type(image, 1);
    // Runs after efi_type and rewrites the first type byte with the value it already has, so the
    // full type stays intact.
    gpt_entry(image, 1, 0x28, 80, 95);
    gpt_entry(image, 3, 0xbb, 128, 191);  // entry 2 unused
    gpt_entry(image, 4, 0xa2, 192, 223);
    apfs_superblock(image, 40);
    fat_boot_sector(image, 80);
    fat_boot_sector(image, 128);
    exfat_boot_sector(image, 192);
    EXPECT_EQ(describe(image), (Strings{"apfs@40+40", "fat@128+64", "exfat@192+32"}));

    // Impossible tables list nothing behind them.
    Image reversed = image;
    // Only the entry whose last LBA precedes its first is dropped; those before and after it are
    // still listed.
    gpt_entry(reversed, 3, 0xbb, 191, 128);
    EXPECT_EQ(describe(reversed), (Strings{"apfs@40+40", "exfat@192+32"}));
    Image huge = image;
    // 2^30 entries of 128 bytes would take 128 GiB. The whole table is refused, including its
    // valid first entries.
    put32(huge, kSector + 80, 1u << 30);
    EXPECT_EQ(describe(huge), Strings{});
    Image outside = image;
    // LBA 2^60 times 512 is 2^69, which wraps to 0 in 64 bits and would point back into the image.
    put64(outside, kSector + 72, 1ull << 60);
    EXPECT_EQ(describe(outside), Strings{});
}

// A hybrid MBR: beside its protective slot, slots that name partitions of
// the GPT again. Each volume is listed once, in the order first found.
TEST(ImageVolumes, AHybridMbrListsEachVolumeOnce) {
    Image image(256 * kSector);
    gpt(image, 4);
    // Replaces the slot that gpt() wrote with one ending at sector 39, just before the first
    // partition.
    mbr_entry(image, 0, 0xee, 1, 39);
    mbr_entry(image, 1, 0x0c, 128, 64);  // the GPT's second entry
    gpt_entry(image, 0, 0xaa, 40, 79);
    gpt_entry(image, 1, 0xbb, 128, 191);
    apfs_superblock(image, 40);
    fat_boot_sector(image, 128);
    // The FAT volume comes first because MBR slot 1 names it before the GPT is listed; the GPT's
    // entry for the same range then adds nothing.
    EXPECT_EQ(describe(image), (Strings{"fat@128+64", "apfs@40+40"}));
}

}  // namespace
