// Fuzz target of the structure probe and the guest filesystem probes over a
// sparse image described by the input.
//
// Input: byte 0 flags (bits 0-2 the container format, bit 3 import mode,
// bit 4 zero-block proof, bit 5 sectors not listed fail to read), bytes 1-4
// the image's sector count (little-endian), then records of a 4-byte sector
// number followed by that sector's 512 bytes. Sectors not listed read as
// zeros unless bit 5 is set.
#include "xqm/guest_probe.h"
#include "xqm/verify_report.h"

#include "platform/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct SparseImage {
    uint64_t sectors = 0;
    bool unlisted_fail = false;
    std::map<uint64_t, const uint8_t *> listed;

    // Fills [offset, offset + length); false when it passes the end or touches
    // a failing sector.
    bool fill(uint8_t *out, uint64_t length, uint64_t offset) const {
        const uint64_t size = sectors * 512;
        if (offset > size || length > size - offset) {
            return false;
        }
        while (length > 0) {
            const uint64_t sector = offset / 512;
            const uint64_t within = offset % 512;
            const uint64_t take = std::min<uint64_t>(length, 512 - within);
            auto it = listed.find(sector);
            if (it != listed.end()) {
                std::memcpy(out, it->second + within, take);
            } else if (unlisted_fail) {
                return false;
            } else {
                std::memset(out, 0, take);
            }
            out += take;
            offset += take;
            length -= take;
        }
        return true;
    }
};

int probe_read(void *user, void *buffer, size_t length, uint64_t offset) {
    const auto *image = static_cast<const SparseImage *>(user);
    return image->fill(static_cast<uint8_t *>(buffer), length, offset) ? 0 : -XQM_EIO;
}

int64_t guest_read(void *handle, void *buffer, uint64_t length, uint64_t offset) {
    const auto *image = static_cast<const SparseImage *>(handle);
    const uint64_t size = image->sectors * 512;
    if (offset >= size) {
        return 0;
    }
    const uint64_t clipped = std::min(length, size - offset);
    return image->fill(static_cast<uint8_t *>(buffer), clipped, offset)
               ? static_cast<int64_t>(clipped)
               : -XQM_EIO;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const uint8_t flags = data[0];
    SparseImage image;
    image.sectors = static_cast<uint64_t>(data[1]) | (static_cast<uint64_t>(data[2]) << 8) |
                    (static_cast<uint64_t>(data[3]) << 16) | (static_cast<uint64_t>(data[4]) << 24);
    image.unlisted_fail = (flags & 0x20) != 0;
    for (size_t at = 5; at + 4 + 512 <= size; at += 4 + 512) {
        const uint64_t sector = static_cast<uint64_t>(data[at]) |
                                (static_cast<uint64_t>(data[at + 1]) << 8) |
                                (static_cast<uint64_t>(data[at + 2]) << 16) |
                                (static_cast<uint64_t>(data[at + 3]) << 24);
        image.listed[sector] = data + at + 4;
    }

    if ((flags & 0x08) != 0) {
        uint8_t report[XQM_IMPORT_REPORT_SIZE];
        xqm_probe_import_guest(image.sectors * 512, probe_read, &image, report);
        if (report[127] != 0) {
            __builtin_trap();  // the line must stay zero-terminated
        }
    } else if (image.sectors > 0) {
        uint8_t sector0[512];
        if (image.fill(sector0, 512, 0)) {
            uint8_t disc = 0;
            xqm_probe_context context{};
            context.sector0 = sector0;
            context.sector_count = image.sectors;
            context.read = probe_read;
            context.user = &image;
            context.format = flags & 0x07;
            context.disc_flag = &disc;
            context.zero_block_proof = (flags & 0x10) != 0;
            char text[256];
            const int rc = xqm_verify_image(&context, text, sizeof text);
            if (rc != 0 && rc != 2 && rc != 3) {
                __builtin_trap();
            }
        }
    }

    bv_guest_reader reader{};
    reader.handle = &image;
    reader.size = image.sectors * 512;
    reader.read = guest_read;
    bv_guest_type(&reader);
    const int state = bv_guest_state(&reader);
    if (state != 0 && state != 1 && state != 2 && state != -XQM_EIO && state != -XQM_EINVAL) {
        __builtin_trap();
    }
    return 0;
}
