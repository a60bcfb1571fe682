// Data volumes of a disk image: a FAT, exFAT or NTFS boot sector or an APFS
// container superblock at the start, else behind the partition entries of an
// MBR (PC partition table) or a GPT (UEFI specification, chapter 5).
#include "xqm/image_volumes.h"

#include "little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
constexpr uint32_t kGptEntriesMax = 256;
constexpr uint8_t kMbrProtective = 0xee;
constexpr uint8_t kMbrEfiSystem = 0xef;
// The EFI system partition's type GUID C12A7328-F81F-11D2-BA4B-00A0C93EC93B
// in its on-disk byte order.
constexpr std::array<uint8_t, 16> kEfiSystemType = {0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11,
                                                    0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b};

struct image_reader {
    bv_image_source source;
    void *context;
    uint64_t size;

    bool read(void *buffer, size_t length, uint64_t offset) const {
        return offset <= size && length <= size - offset &&
               source(context, buffer, length, offset) == 0;
    }
};

// Whether an exFAT boot sector's sector and cluster sizes are ones the
// format allows: sectors of 512 to 4096 bytes, clusters of at most 32 MiB.
bool exfat_shifts_sane(const std::array<uint8_t, kSector> &sector) {
    const uint8_t bytes_per_sector = sector[108];
    const uint8_t sectors_per_cluster = sector[109];
    return bytes_per_sector >= 9 && bytes_per_sector <= 12 &&
           sectors_per_cluster <= 25 - bytes_per_sector;
}

// The guest at `offset`: a FAT boot sector (a jump, the 0x55AA signature
// and a FAT type text), an exFAT boot sector (the signature, the OEM name
// "EXFAT   " and sane size shifts), an NTFS boot sector (the signature and
// the OEM name "NTFS    ") or an APFS container superblock ("NXSB"); else
// null.
const char *guest_at(const image_reader &image, uint64_t offset) {
    std::array<uint8_t, kSector> sector{};
    if (!image.read(sector.data(), sector.size(), offset)) {
        return nullptr;
    }
    if (std::memcmp(sector.data() + 32, "NXSB", 4) == 0) {
        return "apfs";
    }
    const bool jump = sector[0] == 0xeb || sector[0] == 0xe9;
    const bool signature = sector[510] == 0x55 && sector[511] == 0xaa;
    if (signature && std::memcmp(sector.data() + 3, "EXFAT   ", 8) == 0) {
        return exfat_shifts_sane(sector) ? "exfat" : nullptr;
    }
    if (signature && std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0) {
        return "ntfs";
    }
    const bool fat_text = std::memcmp(sector.data() + 82, "FAT32", 5) == 0 ||
                          std::memcmp(sector.data() + 54, "FAT", 3) == 0;
    return jump && signature && fat_text ? "fat" : nullptr;
}

struct volume_list {
    bv_image_volume *out;
    size_t count = 0;

    // Adds the partition of `sectors` sectors at `start` when it lies inside
    // the image and holds a guest.
    void offer(const image_reader &image, uint64_t start, uint64_t sectors) {
        if (count == BV_IMAGE_VOLUMES_MAX || start == 0 || start > image.size / kSector ||
            sectors == 0 || sectors > image.size / kSector - start) {
            return;
        }
        if (const char *kind = guest_at(image, start * kSector)) {
            out[count++] = {kind, start * kSector, sectors * kSector};
        }
    }
};

}  // namespace

size_t bv_image_volumes(bv_image_source source, void *context, uint64_t image_size,
                        bv_image_volume out[BV_IMAGE_VOLUMES_MAX]) {
    const image_reader image{source, context, image_size};
    if (const char *kind = guest_at(image, 0)) {
        out[0] = {kind, 0, image_size};
        return 1;
    }
    std::array<uint8_t, kSector> mbr{};
    if (!image.read(mbr.data(), mbr.size(), 0) || mbr[510] != 0x55 || mbr[511] != 0xaa) {
        return 0;
    }
    volume_list volumes{out};
    bool gpt = false;
    for (int slot = 0; slot < 4; ++slot) {
        const uint8_t *entry = mbr.data() + 446 + 16 * slot;
        const uint8_t type = entry[4];
        gpt = gpt || type == kMbrProtective;
        if (type != 0 && type != kMbrProtective && type != kMbrEfiSystem) {
            volumes.offer(image, le32(entry + 8), le32(entry + 12));
        }
    }
    if (!gpt) {
        return volumes.count;
    }
    std::array<uint8_t, kSector> header{};
    if (!image.read(header.data(), header.size(), kSector) ||
        std::memcmp(header.data(), "EFI PART", 8) != 0) {
        return volumes.count;
    }
    const uint64_t table = le64(header.data() + 72);
    const uint32_t entries = le32(header.data() + 80);
    const uint32_t entry_size = le32(header.data() + 84);
    if (entry_size < 128 || entry_size > 4096 || entries > kGptEntriesMax ||
        table > image_size / kSector) {
        return volumes.count;
    }
    std::vector<uint8_t> entry(entry_size);
    for (uint32_t index = 0; index < entries; ++index) {
        if (!image.read(entry.data(), entry_size,
                        table * kSector + static_cast<uint64_t>(index) * entry_size)) {
            break;
        }
        const bool unused =
            std::all_of(entry.begin(), entry.begin() + 16, [](uint8_t b) { return b == 0; });
        if (unused || std::equal(kEfiSystemType.begin(), kEfiSystemType.end(), entry.begin())) {
            continue;
        }
        const uint64_t first = le64(entry.data() + 32);
        const uint64_t last = le64(entry.data() + 40);
        if (last >= first) {
            volumes.offer(image, first, last - first + 1);
        }
    }
    return volumes.count;
}
