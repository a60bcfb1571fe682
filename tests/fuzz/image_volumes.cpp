// Fuzz target of the disk-image volume reader: arbitrary bytes as an image
// must list at most BV_IMAGE_VOLUMES_MAX volumes, each of a known kind and
// lying wholly inside the image, and never read outside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "xqm/image_volumes.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
