// Fuzz target of the engine's walks that tell what an exported image's zeroed
// ranges held (FAT32, exFAT, NTFS): boot sectors and their backups, FAT
// chains, folder entries with long names, MFT records, their update sequences,
// runs and folder indexes, over a sparse image described by the input, some
// of whose sectors count as zeroed ranges.
//
// Input: bytes 0-3 the image's sector count (little-endian, at most 2^17),
// then records of a 4-byte sector number followed by that sector's 512
// bytes; a record whose number has bit 31 set lists that sector as one of
// the ranges. Sectors not listed read as zeros.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "damage_map.h"
#include "platform/bytes.h"
#include "platform/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const uint32_t sectors = bv_load_le32(data);
    if (sectors > (1u << 17)) {
        return 0;
    }
    FILE *file = std::tmpfile();
    if (file == nullptr) {
        return 0;
    }
    const int descriptor = fileno(file);
    std::vector<image_range> ranges;
    if (ftruncate(descriptor, static_cast<off_t>(sectors) * 512) == 0) {
        for (size_t at = 4; at + 4 + 512 <= size; at += 4 + 512) {
            const uint32_t number = bv_load_le32(data + at);
            const uint64_t sector = number & 0x7fffffffu;
            if (sector >= sectors) {
                continue;
            }
            if (pwrite(descriptor, data + at + 4, 512, static_cast<off_t>(sector * 512)) != 512) {
                break;
            }
            if ((number & 0x80000000u) != 0) {
                ranges.push_back({sector * 512, 512});
            }
        }
        std::sort(ranges.begin(), ranges.end(),
                  [](const image_range &a, const image_range &b) { return a.offset < b.offset; });
        ranges.erase(std::unique(ranges.begin(), ranges.end(),
                                 [](const image_range &a, const image_range &b) {
                                     return a.offset == b.offset;
                                 }),
                     ranges.end());
        const damaged_image image(descriptor, uint64_t{sectors} * 512, ranges,
                                  bv_uptime_ticks() + 10'000'000'000, nullptr);
        for (int (*walk)(const damaged_image &, damage_holders *) :
             {map_fat32_damage, map_exfat_damage, map_ntfs_damage}) {
            damage_holders holders;
            (void)walk(image, &holders);
            for (const damage_names *kind :
                 {&holders.files, &holders.lost_files, &holders.folders}) {
                for (const std::string &name : kind->names) {
                    (void)printable_guest_name(name);
                }
            }
        }
    }
    std::fclose(file);
    return 0;
}
