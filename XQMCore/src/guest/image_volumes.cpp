// Data volumes of a disk image: a FAT, exFAT or NTFS boot sector or an APFS
// container superblock at the start, else behind the primary slots of its MBR
// or the entries of the GPT behind a protective slot, as the partition table
// decoder reads them.
#include "xqm/image_volumes.h"

#include "xqm/partition_table.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kSector = 512;
// The GPT tables listed: at most 256 entries of at most 4 KiB each.
constexpr uint32_t kGptEntriesMax = 256;
constexpr uint32_t kGptEntrySizeMax = 4096;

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
    // the image, holds a guest and is not listed yet: a hybrid MBR names
    // partitions of its GPT again, and one volume is offered once.
    void offer(const image_reader &image, uint64_t start, uint64_t sectors) {
        if (count == BV_IMAGE_VOLUMES_MAX || start == 0 ||
            !xqm_partition_inside(start, sectors, image.size / kSector)) {
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            if (out[i].offset == start * kSector) {
                return;
            }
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
    xqm_mbr_slot slots[XQM_MBR_SLOTS];
    if (!image.read(mbr.data(), mbr.size(), 0) || !xqm_mbr_decode(mbr.data(), slots)) {
        return 0;
    }
    volume_list volumes{out};
    bool gpt = false;
    for (const xqm_mbr_slot &slot : slots) {
        gpt = gpt || slot.type == XQM_MBR_PROTECTIVE;
        if (slot.type != 0 && slot.type != XQM_MBR_PROTECTIVE && slot.type != XQM_MBR_EFI_SYSTEM) {
            volumes.offer(image, slot.first_lba, slot.sectors);
        }
    }
    if (!gpt) {
        return volumes.count;
    }
    std::array<uint8_t, kSector> sector{};
    xqm_gpt_header header{};
    if (!image.read(sector.data(), sector.size(), kSector) ||
        !xqm_gpt_header_decode(sector.data(), sector.size(), &header)) {
        return volumes.count;
    }
    // Neither CRC is checked: a table that a tool left with a stale CRC still
    // lists its volumes, each of which must hold a guest to be offered.
    const uint32_t entry_size = header.entry_size;
    if (entry_size < XQM_GPT_ENTRY_MIN || entry_size > kGptEntrySizeMax ||
        header.entry_count > kGptEntriesMax || header.entries_lba > image_size / kSector) {
        return volumes.count;
    }
    std::vector<uint8_t> bytes(entry_size);
    for (uint32_t index = 0; index < header.entry_count; ++index) {
        if (!image.read(bytes.data(), entry_size,
                        header.entries_lba * kSector + static_cast<uint64_t>(index) * entry_size)) {
            break;
        }
        xqm_gpt_entry entry{};
        xqm_gpt_entry_decode(bytes.data(), &entry);
        if (entry.used && !xqm_gpt_entry_efi_system(&entry)) {
            volumes.offer(image, entry.first_lba, xqm_gpt_entry_sectors(&entry));
        }
    }
    return volumes.count;
}
