// libexfat's device, log and file-transfer functions, replaced under their own
// names: the device is the process's `bv_device` (the bridge or a raw
// image) through the runtime's device calls, whose write and flush failures
// are the sticky error, and the entries of the cluster table are read
// through the cache of its blocks (table_cache.cpp); the log prints
// fixed texts only (no file name reaches a log), and each run of a file's
// clusters that lie side by side moves in one device call (cluster_runs.cpp
// finds them).
#include "exfat_internal.h"

#include "fsruntime/device_io.h"
#include "platform/bytes.h"
#include "platform/errors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

struct exfat_dev {
    bv_device *device;
    bool read_only;
    bool unflushed;  // a write reached the device since its last flush
};

namespace {

void log_text(const char *text) {
    std::fputs(text, stderr);
}

// A range of the device whose reads are answered with `fill` instead
// (exfat_stand_in_lost_tables).
struct StandIn {
    uint64_t offset;
    uint64_t length;
    uint8_t fill;
};

std::vector<StandIn> &stand_ins() {
    static std::vector<StandIn> ranges;
    return ranges;
}

// Whether [offset, offset + size) lies within the device.
bool within_device(const exfat_dev *dev, size_t size, off_t offset) {
    if (offset < 0) {
        return false;
    }
    auto end = static_cast<uint64_t>(offset) + size;
    return end >= static_cast<uint64_t>(offset) && end <= static_cast<uint64_t>(dev->device->size);
}

}  // namespace

ExfatVolume &exfat_volume() {
    static ExfatVolume instance;
    return instance;
}

int kit_code(long result) {
    return result >= 0 ? static_cast<int>(result) : -bv_error_from_errno(static_cast<int>(-result));
}

int exfat_write_error() {
    const bv_device *device = exfat_volume().device;
    return device != nullptr ? bv_device_error(device) : 0;
}

int probe_fail(int code) {
    ExfatVolume &volume = exfat_volume();
    int sticky = code;
    if (volume.device != nullptr) {
        sticky = bv_device_fail(volume.device, code);
    }
    if (!volume.error_reported) {
        volume.error_reported = true;
        std::fprintf(stderr, "backing-error %d\n", sticky);
    }
    errno = bv_error_to_errno(sticky);
    return -1;
}

extern "C" {

int exfat_errors;

void exfat_bug(const char *, ...) {
    log_text("exFAT internal error\n");
    _exit(1);
}

void exfat_error(const char *, ...) {
    exfat_errors++;
    log_text("exFAT operation failed\n");
}

void exfat_warn(const char *, ...) {
    log_text("exFAT warning\n");
}

void exfat_debug(const char *, ...) {}

struct exfat_dev *exfat_open(const char *, enum exfat_mode mode) {
    bv_device *device = exfat_volume().device;
    if (device == nullptr || (mode == EXFAT_MODE_RW && device->read_only != 0)) {
        return nullptr;
    }
    // A new volume starts with nothing cached: blocks of an earlier one
    // would be read as this one's. Tables stood in for were the earlier
    // volume's too (a read-only opening finds its own before this).
    if (mode == EXFAT_MODE_RW) {
        stand_ins().clear();
    }
    exfat_directory_cache_clear();
    exfat_table_cache_clear();
    exfat_runs_clear();
    auto *dev = new (std::nothrow) exfat_dev{device, false, false};
    if (dev == nullptr) {
        return nullptr;
    }
    dev->read_only = mode == EXFAT_MODE_RO || device->read_only != 0;
    return dev;
}

enum exfat_mode exfat_get_mode(const struct exfat_dev *dev) {
    return dev->read_only ? EXFAT_MODE_RO : EXFAT_MODE_RW;
}

off_t exfat_get_size(const struct exfat_dev *dev) {
    return static_cast<off_t>(dev->device->size);
}

int exfat_fsync(struct exfat_dev *dev) {
    if (int sticky = bv_device_error(dev->device); sticky != 0) {
        return -bv_error_to_errno(sticky);
    }
    // Nothing written since the last flush: nothing to make durable (a
    // close after reading costs no device flush).
    if (!dev->unflushed) {
        return 0;
    }
    int flushed = bv_device_flush(dev->device);
    if (flushed != 0) {
        (void)probe_fail(-flushed);
        return -errno;
    }
    dev->unflushed = false;
    return 0;
}

int exfat_close(struct exfat_dev *dev) {
    // The last flush; none when nothing was written, so a volume refused at
    // opening leaves the device exactly as it found it.
    int result = exfat_fsync(dev);
    stand_ins().clear();
    exfat_directory_cache_clear();
    exfat_table_cache_clear();
    exfat_runs_clear();
    delete dev;
    return result;
}

ssize_t exfat_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset) {
    // The entries of the cluster table come through its cache.
    if (exfat_table_holds(dev, size, offset)) {
        return exfat_table_pread(dev, buffer, size, offset);
    }
    return exfat_device_pread(dev, buffer, size, offset);
}

ssize_t exfat_pwrite(struct exfat_dev *dev, const void *buffer, size_t size, off_t offset) {
    if (dev->read_only) {
        errno = EROFS;
        return -1;
    }
    if (int sticky = bv_device_error(dev->device); sticky != 0) {
        return probe_fail(sticky);
    }
    if (!within_device(dev, size, offset)) {
        return probe_fail(XQM_EINVAL);
    }
    dev->unflushed = true;
    int64_t wrote = bv_device_write(dev->device, buffer, size, static_cast<uint64_t>(offset));
    exfat_directory_cache_written(buffer, size, offset, wrote >= 0);
    exfat_table_cache_written(buffer, size, offset, wrote >= 0);
    if (wrote < 0) {
        return probe_fail(static_cast<int>(-wrote));
    }
    return static_cast<ssize_t>(size);
}

}  // extern "C"

ssize_t exfat_device_pread(struct exfat_dev *dev, void *buffer, size_t size, off_t offset) {
    if (!within_device(dev, size, offset)) {
        errno = EINVAL;
        return -1;
    }
    const auto start = static_cast<uint64_t>(offset);
    for (const StandIn &table : stand_ins()) {
        if (dev->read_only && start >= table.offset && size <= table.length &&
            start - table.offset <= table.length - size) {
            std::memset(buffer, table.fill, size);
            return static_cast<ssize_t>(size);
        }
    }
    int64_t got = bv_device_read(dev->device, buffer, size, static_cast<uint64_t>(offset));
    if (got < 0) {
        errno = bv_error_to_errno(bv_read_found_damage(got) ? XQM_EIO : static_cast<int>(-got));
        return -1;
    }
    return static_cast<ssize_t>(size);
}

namespace {

// Walks the clusters of [offset, offset + size) and moves each run of them
// that lies side by side with one `move(buffer position, length, device
// offset)`: the bytes moved or a negative Linux errno, as libexfat expects.
template <typename Move>
ssize_t walk(const struct exfat *ef, struct exfat_node *node, size_t size, uint64_t offset,
             Move move) {
    const uint64_t cluster_size = CLUSTER_SIZE(*ef->sb);
    auto index = static_cast<uint32_t>(offset / cluster_size);
    uint64_t in_cluster = offset % cluster_size;
    uint64_t done = 0;
    while (done < size) {
        const uint64_t clusters = (in_cluster + (size - done) + cluster_size - 1) / cluster_size;
        const ClusterSpan span = exfat_cluster_span(
            ef, node, index, static_cast<uint32_t>(std::min<uint64_t>(clusters, UINT32_MAX)));
        if (CLUSTER_INVALID(*ef->sb, span.cluster)) {
            exfat_error("invalid cluster");
            return -EIO;
        }
        const uint64_t length = std::min(span.count * cluster_size - in_cluster, size - done);
        if (!move(done, length, exfat_c2o(ef, span.cluster) + static_cast<off_t>(in_cluster))) {
            exfat_error("transfer failed");
            return -EIO;
        }
        done += length;
        index += span.count;
        in_cluster = 0;
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

extern "C" {

ssize_t exfat_generic_pread(const struct exfat *ef, struct exfat_node *node, void *buffer,
                            size_t size, off_t offset) {
    if (offset < 0) {
        return -EINVAL;
    }
    auto start = static_cast<uint64_t>(offset);
    if (start >= node->size || size == 0) {
        return 0;
    }
    size_t wanted = node->size - start < size ? static_cast<size_t>(node->size - start) : size;
    auto *bytes = static_cast<uint8_t *>(buffer);
    // Directory entries come through the cache of directory blocks.
    const bool entries = (node->attrib & EXFAT_ATTRIB_DIR) != 0;
    ssize_t moved = walk(ef, node, wanted, start, [&](uint64_t at, uint64_t length, off_t where) {
        return (entries ? exfat_directory_pread(ef->dev, bytes + at, length, where)
                        : exfat_pread(ef->dev, bytes + at, length, where)) >= 0;
    });
    if (moved > 0 && (node->attrib & EXFAT_ATTRIB_DIR) == 0 && ef->ro == 0 && !ef->noatime) {
        exfat_update_atime(node);
    }
    return moved;
}

ssize_t exfat_generic_pwrite(struct exfat *ef, struct exfat_node *node, const void *buffer,
                             size_t size, off_t offset) {
    if (offset < 0) {
        return -EINVAL;
    }
    auto start = static_cast<uint64_t>(offset);
    // A write past the end first grows the file to its offset, the gap
    // erased, then to its end. Refused there (no room for it), it changes
    // nothing: the file goes back to its size and time.
    const uint64_t size_before = node->size;
    const time_t time_before = node->mtime;
    if (start > node->size) {
        int rc = exfat_truncate(ef, node, start, true);
        if (rc != 0) {
            return rc;
        }
    }
    if (start + size > node->size) {
        int rc = exfat_truncate(ef, node, start + size, false);
        if (rc != 0) {
            if (node->size != size_before && exfat_truncate(ef, node, size_before, false) == 0) {
                node->mtime = time_before;
            }
            return rc;
        }
    }
    if (size == 0) {
        return 0;
    }
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    ssize_t moved = walk(ef, node, size, start, [&](uint64_t at, uint64_t length, off_t where) {
        return exfat_pwrite(ef->dev, bytes + at, length, where) >= 0;
    });
    if (moved > 0 && (node->attrib & EXFAT_ATTRIB_DIR) == 0) {
        // A directory's times change only when something in it is created
        // or removed; its callers see to that.
        exfat_update_mtime(node);
    }
    return moved;
}

}  // extern "C"

void exfat_stand_in_lost_tables(bv_device *device) {
    stand_ins().clear();
    if (device == nullptr || device->read_only == 0) {
        return;
    }
    // The boot sector: the cluster heap's first sector (byte 88), the root
    // folder's first cluster (96), the sector and cluster shifts (108, 109).
    uint8_t boot[512];
    if (bv_device_read(device, boot, sizeof boot, 0) != static_cast<int64_t>(sizeof boot)) {
        return;
    }
    const uint32_t sector_bits = boot[108];
    const uint32_t cluster_bits = sector_bits + boot[109];
    if (sector_bits < 9 || sector_bits > 12 || cluster_bits > 25) {
        return;
    }
    const uint64_t heap = static_cast<uint64_t>(bv_load_le32(&boot[88])) << sector_bits;
    const auto cluster_at = [&](uint64_t cluster) {
        return heap + ((cluster - EXFAT_FIRST_DATA_CLUSTER) << cluster_bits);
    };
    const uint64_t cluster_size = uint64_t{1} << cluster_bits;
    const uint32_t root = bv_load_le32(&boot[96]);
    if (root < EXFAT_FIRST_DATA_CLUSTER) {
        return;
    }
    // The tables' entries lie among the root folder's first; a root folder
    // that does not read leaves the volume unserved, as it is.
    std::vector<uint8_t> entries(std::min<uint64_t>(cluster_size, 64 * 1024));
    if (bv_device_read(device, entries.data(), entries.size(), cluster_at(root)) !=
        static_cast<int64_t>(entries.size())) {
        return;
    }
    constexpr uint64_t kProbePiece = 1 << 20;
    std::vector<uint8_t> probe;
    for (size_t at = 0; at + 32 <= entries.size() && entries[at] != 0; at += 32) {
        const uint8_t type = entries[at];
        if (type != EXFAT_ENTRY_BITMAP && type != EXFAT_ENTRY_UPCASE) {
            continue;
        }
        const uint32_t first = bv_load_le32(&entries[at + 20]);
        const uint64_t size = bv_load_le64(&entries[at + 24]);
        if (first < EXFAT_FIRST_DATA_CLUSTER || size == 0 || size > (uint64_t{1} << 32)) {
            continue;
        }
        const uint64_t offset = cluster_at(first);
        const uint64_t length = (size + cluster_size - 1) / cluster_size * cluster_size;
        if (offset > static_cast<uint64_t>(device->size) ||
            length > static_cast<uint64_t>(device->size) - offset) {
            continue;
        }
        // A MiB at a time: the bitmap of a volume of 2 TiB takes 64 MiB.
        bool read = true;
        for (uint64_t done = 0; read && done < length; done += kProbePiece) {
            probe.resize(std::min(kProbePiece, length - done));
            read = bv_device_read(device, probe.data(), probe.size(), offset + done) >= 0;
        }
        if (!read) {
            stand_ins().push_back(
                {offset, length, type == EXFAT_ENTRY_BITMAP ? uint8_t{0xff} : uint8_t{0}});
        }
    }
}
