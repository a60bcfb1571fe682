// Fuzz target of the disk-image volume reader and the partition table
// decoder under it: arbitrary bytes as an image must list at most
// BV_IMAGE_VOLUMES_MAX volumes, each of a known kind and lying wholly inside
// the image, and never read outside it; every sector decodes as an MBR, an
// extended boot record and a GPT header without reading past the bytes given,
// and a header's CRC holds only for a size the bytes cover.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "xqm/image_volumes.h"
#include "xqm/partition_table.h"

namespace {

struct Image {
    const uint8_t *data;
    size_t size;
};

int read_image(void *context, void *buffer, size_t length, uint64_t offset) {
    const auto *image = static_cast<const Image *>(context);
    if (offset > image->size || length > image->size - offset) {
        std::abort();  // the reader checks bounds before it asks
    }
    std::memcpy(buffer, image->data + offset, length);
    return 0;
}

// Decodes the tables that could start at `offset` of the input.
void decode_tables_at(const uint8_t *data, size_t size, size_t offset) {
    const uint8_t *sector = data + offset;
    const size_t length = size - offset;
    if (length >= XQM_PARTITION_SECTOR) {
        xqm_mbr_slot slots[XQM_MBR_SLOTS];
        if (xqm_mbr_decode(sector, slots)) {
            xqm_mbr_plausible(sector, size / XQM_PARTITION_SECTOR);
        }
        xqm_ebr ebr;
        if (xqm_ebr_decode(sector, offset / XQM_PARTITION_SECTOR, 0, &ebr) && ebr.has_next &&
            ebr.next_offset == 0) {
            std::abort();
        }
    }
    xqm_gpt_header header;
    if (length >= XQM_GPT_HEADER_MIN && xqm_gpt_header_decode(sector, length, &header)) {
        if (header.header_crc_valid &&
            (header.header_size < XQM_GPT_HEADER_MIN || header.header_size > length ||
             header.header_size > XQM_PARTITION_SECTOR)) {
            std::abort();
        }
        const uint8_t *array = sector + XQM_GPT_HEADER_MIN;
        xqm_gpt_entries_crc_valid(&header, array, length - XQM_GPT_HEADER_MIN);
        if (length - XQM_GPT_HEADER_MIN >= XQM_GPT_ENTRY_MIN) {
            xqm_gpt_entry entry;
            xqm_gpt_entry_decode(array, &entry);
            if (xqm_gpt_entry_sectors(&entry) != 0 && entry.last_lba < entry.first_lba) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (size_t offset = 0; offset < size && offset < 64 * XQM_PARTITION_SECTOR;
         offset += XQM_PARTITION_SECTOR) {
        decode_tables_at(data, size, offset);
    }
    Image image{data, size};
    bv_image_volume volumes[BV_IMAGE_VOLUMES_MAX];
    size_t count = bv_image_volumes(read_image, &image, size, volumes);
    if (count > BV_IMAGE_VOLUMES_MAX) {
        std::abort();
    }
    for (size_t i = 0; i < count; ++i) {
        const bv_image_volume &volume = volumes[i];
        bool known = false;
        for (const char *kind : {"fat", "exfat", "ntfs", "apfs"}) {
            known = known || std::strcmp(volume.kind, kind) == 0;
        }
        if (!known || volume.length == 0 || volume.offset > size ||
            volume.length > size - volume.offset) {
            std::abort();
        }
    }
    return 0;
}
