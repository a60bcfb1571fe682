// libexfat's flush of the cluster bitmap, replaced under its own name: the
// kit writes the whole bitmap whenever one bit of it changed (a 100 GiB
// volume's is 100 KB, rewritten by every commit that allocates or frees a
// cluster); this one writes only the span of 4 KiB blocks that differ from
// what the device already holds.
#include "exfat_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kBlock = 4096;

}  // namespace

extern "C" int exfat_flush(struct exfat *ef) {
    if (!ef->cmap.dirty) {
        return 0;
    }
    const size_t size = BMAP_SIZE(ef->cmap.chunk_size);
    const auto *now = reinterpret_cast<const uint8_t *>(ef->cmap.chunk);
    std::vector<uint8_t> &written = exfat_volume().written_bitmap;
    size_t first = 0;
    size_t end = size;
    // Without a copy of what the device holds, the whole bitmap is written.
    if (written.size() == size) {
        first = size;
        end = 0;
        for (size_t at = 0; at < size; at += kBlock) {
            const size_t length = std::min(kBlock, size - at);
            if (std::memcmp(now + at, written.data() + at, length) != 0) {
                first = std::min(first, at);
                end = at + length;
            }
        }
    }
    if (first < end &&
        exfat_pwrite(ef->dev, now + first, end - first,
                     exfat_c2o(ef, ef->cmap.start_cluster) + static_cast<off_t>(first)) < 0) {
        exfat_error("failed to write clusters bitmap");
        return -EIO;
    }
    written.assign(now, now + size);
    ef->cmap.dirty = false;
    return 0;
}
