// The device libntfs-3g reads and writes the volume through: a table of
// device operations over the runtime's `bv_device`. Before the probe has
// passed nothing can be opened for writing and read errors are not sticky;
// afterwards every failed transfer or flush becomes the sticky write error,
// but for a read of damaged data, which fails alone with EIO.
#include "ntfs_internal.h"

#include "fsruntime/device_io.h"
#include "platform/errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Fails a libntfs-3g call with a project code.
template <typename Result>
Result fail(int code) {
    errno = bv_error_to_errno(code);
    return -1;
}

// A run of the device whose reads are answered from here instead
// (ntfs_stand_in_lost_files): `bytes` when given, else `fill`.
struct StandIn {
    uint64_t offset;
    uint64_t length;
    uint8_t fill;
    std::vector<uint8_t> bytes;
};

std::vector<StandIn> &stand_ins() {
    static std::vector<StandIn> runs;
    return runs;
}

// Answers a read that lies within a stand-in: true when it did.
bool stood_in(void *buffer, uint64_t count, uint64_t offset) {
    for (const StandIn &run : stand_ins()) {
        if (offset >= run.offset && count <= run.length &&
            offset - run.offset <= run.length - count) {
            if (run.bytes.empty()) {
                std::memset(buffer, run.fill, count);
            } else {
                std::memcpy(buffer, run.bytes.data() + (offset - run.offset), count);
            }
            return true;
        }
    }
    return false;
}

bool out_of_range(s64 count, s64 offset) {
    int64_t size = ntfs_state().container->size;
    return count < 0 || offset < 0 || offset > size || count > size - offset;
}

int device_open(ntfs_device *dev, int flags) {
    NtfsState &state = ntfs_state();
    if (state.device_open) {
        return fail<int>(XQM_EBUSY);
    }
    bool read_only = (flags & O_ACCMODE) == O_RDONLY;
    if (!read_only && state.writing == 0) {
        return fail<int>(XQM_EROFS);
    }
    state.device_open = true;
    state.device_read_only = read_only;
    state.position = 0;
    NDevSetOpen(dev);
    if (read_only) {
        NDevSetReadOnly(dev);
    } else {
        NDevClearReadOnly(dev);
    }
    return 0;
}

// Flushes the device: 0, or -1 with the failure made sticky.
int flush_device(ntfs_device *dev) {
    int flushed = bv_device_flush(ntfs_state().container);
    if (flushed != 0) {
        ntfs_failed(-flushed);
        return -1;
    }
    NDevClearDirty(dev);
    return 0;
}

int device_close(ntfs_device *dev) {
    NtfsState &state = ntfs_state();
    int result = state.device_read_only ? 0 : flush_device(dev);
    state.device_open = false;
    NDevClearOpen(dev);
    return result;
}

s64 device_seek(ntfs_device *, s64 offset, int whence) {
    NtfsState &state = ntfs_state();
    int64_t base = 0;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_END:
            base = state.container->size;
            break;
        case SEEK_CUR:
            base = state.position;
            break;
        default:
            return fail<s64>(XQM_EINVAL);
    }
    if (base < 0 || (offset > 0 && base > INT64_MAX - offset)) {
        return fail<s64>(XQM_EINVAL);
    }
    int64_t position = base + offset;
    if (position < 0 || position > state.container->size) {
        return fail<s64>(XQM_EINVAL);
    }
    state.position = position;
    return position;
}

s64 device_read(ntfs_device *, void *buffer, s64 count, s64 offset) {
    NtfsState &state = ntfs_state();
    if (out_of_range(count, offset)) {
        if (state.writing == 1) {
            ntfs_failed(XQM_EIO);
            return -1;
        }
        return fail<s64>(XQM_EIO);
    }
    if (state.device_read_only &&
        stood_in(buffer, static_cast<uint64_t>(count), static_cast<uint64_t>(offset))) {
        return count;
    }
    int64_t done = bv_device_read(state.container, buffer, static_cast<uint64_t>(count),
                                  static_cast<uint64_t>(offset));
    if (done >= 0) {
        return count;
    }
    auto error = static_cast<int>(-done);
    ++state.read_failures;
    if (bv_read_found_damage(done)) {
        return fail<s64>(XQM_EIO);
    }
    if (state.writing == 1) {
        ntfs_failed(error);
        return -1;
    }
    return fail<s64>(error);
}

s64 device_write(ntfs_device *dev, const void *buffer, s64 count, s64 offset) {
    NtfsState &state = ntfs_state();
    if (state.writing == 0 || state.device_read_only) {
        return fail<s64>(XQM_EROFS);
    }
    if (ntfs_write_error() != 0) {
        return fail<s64>(ntfs_write_error());
    }
    if (out_of_range(count, offset)) {
        ntfs_failed(XQM_EIO);
        return -1;
    }
    int64_t done = bv_device_write(state.container, buffer, static_cast<uint64_t>(count),
                                   static_cast<uint64_t>(offset));
    if (done < 0) {
        ntfs_failed(static_cast<int>(-done));
        return -1;
    }
    NDevSetDirty(dev);
    return count;
}

s64 sequential_read(ntfs_device *dev, void *buffer, s64 count) {
    s64 done = device_read(dev, buffer, count, ntfs_state().position);
    if (done > 0) {
        ntfs_state().position += done;
    }
    return done;
}

s64 sequential_write(ntfs_device *dev, const void *buffer, s64 count) {
    s64 done = device_write(dev, buffer, count, ntfs_state().position);
    if (done > 0) {
        ntfs_state().position += done;
    }
    return done;
}

int device_sync(ntfs_device *dev) {
    return ntfs_state().device_read_only ? 0 : flush_device(dev);
}

int device_stat(ntfs_device *, struct stat *out) {
    NtfsState &state = ntfs_state();
    *out = {};
    out->st_mode = S_IFREG | (state.device_read_only ? 0400 : 0600);
    out->st_nlink = 1;
    out->st_uid = geteuid();
    out->st_gid = getegid();
    out->st_size = state.container->size;
    out->st_blksize = 4096;
    return 0;
}

int device_ioctl(ntfs_device *, unsigned long, void *) {
    return fail<int>(XQM_ENOTTY);
}

ntfs_device_operations device_operations = {
    device_open, device_close, device_seek, sequential_read, sequential_write,
    device_read, device_write, device_sync, device_stat,     device_ioctl,
};

}  // namespace

ntfs_device_operations *ntfs_device_table() {
    return &device_operations;
}

namespace {

// The byte runs of an attribute's clusters, in the order of its data, cut
// to the data's size; empty when its runlist cannot be mapped or has holes.
std::vector<StandIn> attribute_runs(ntfs_attr *na) {
    std::vector<StandIn> runs;
    if (na == nullptr || ntfs_attr_map_whole_runlist(na) != 0 || na->rl == nullptr) {
        return {};
    }
    const uint64_t cluster = na->ni->vol->cluster_size;
    uint64_t left = static_cast<uint64_t>(na->data_size);
    for (const runlist_element *run = na->rl; run->length != 0 && left > 0; ++run) {
        if (run->lcn < 0) {
            return {};
        }
        const uint64_t length = std::min(left, static_cast<uint64_t>(run->length) * cluster);
        runs.push_back({static_cast<uint64_t>(run->lcn) * cluster, length, 0, {}});
        left -= length;
    }
    return left == 0 ? runs : std::vector<StandIn>{};
}

// Whether every run reads from the device, a MiB at a time ($Bitmap takes
// 32 MiB on a volume of 1 TiB).
bool runs_read(const std::vector<StandIn> &runs) {
    constexpr uint64_t kPiece = 1 << 20;
    std::vector<uint8_t> buffer;
    for (const StandIn &run : runs) {
        for (uint64_t at = 0; at < run.length; at += kPiece) {
            const uint64_t length = std::min(kPiece, run.length - at);
            buffer.resize(length);
            if (bv_device_read(ntfs_state().container, buffer.data(), length, run.offset + at) <
                0) {
                return false;
            }
        }
    }
    return true;
}

// Stands the runs in with `data` laid along them (as long as their sum), or
// with `fill` when `data` is empty.
void stand_in(std::vector<StandIn> runs, const std::vector<uint8_t> &data, uint8_t fill) {
    uint64_t at = 0;
    for (StandIn &run : runs) {
        run.fill = fill;
        if (!data.empty()) {
            run.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(at + run.length));
        }
        at += run.length;
        stand_ins().push_back(std::move(run));
    }
}

void stand_in_file(ntfs_volume *vol, MFT_REF file, uint8_t fill, bool upcase) {
    ntfs_inode *ni = ntfs_inode_open(vol, file);
    if (ni == nullptr) {
        return;
    }
    ntfs_attr *na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    std::vector<StandIn> runs = attribute_runs(na);
    if (!runs.empty() && !runs_read(runs)) {
        std::vector<uint8_t> data;
        if (upcase) {
            // The table as mkntfs writes it: every UTF-16 unit's upper case.
            std::vector<ntfschar> table(static_cast<size_t>(na->data_size) / sizeof(ntfschar));
            ntfs_upcase_table_build(table.data(), static_cast<u32>(na->data_size));
            data.resize(static_cast<size_t>(na->data_size));
            std::memcpy(data.data(), table.data(), data.size());
        }
        stand_in(std::move(runs), data, fill);
    }
    if (na != nullptr) {
        ntfs_attr_close(na);
    }
    (void)ntfs_inode_close(ni);
}

}  // namespace

void ntfs_stand_in_lost_files(bool read_only) {
    stand_ins().clear();
    if (!read_only) {
        return;
    }
    NtfsState &state = ntfs_state();
    ntfs_device *dev = ntfs_device_alloc("Brimvale", 0, ntfs_device_table(), nullptr);
    if (dev == nullptr) {
        return;
    }
    // The boot sector, $MFT and the place of $MFTMirr, without reading any
    // other system file.
    ntfs_volume *vol = ntfs_volume_startup(dev, NTFS_MNT_RDONLY);
    if (vol == nullptr) {
        ntfs_device_free(dev);
        state.read_failures = 0;
        return;
    }
    std::vector<StandIn> mirror = attribute_runs(vol->mftmirr_na);
    if (!mirror.empty() && !runs_read(mirror)) {
        uint64_t size = 0;
        for (const StandIn &run : mirror) {
            size += run.length;
        }
        std::vector<uint8_t> records(size);
        if (ntfs_attr_pread(vol->mft_na, 0, static_cast<s64>(size), records.data()) ==
            static_cast<s64>(size)) {
            stand_in(std::move(mirror), records, 0);
        }
    }
    stand_in_file(vol, FILE_AttrDef, 0, false);
    stand_in_file(vol, FILE_Bitmap, 0xff, false);
    stand_in_file(vol, FILE_UpCase, 0, true);
    (void)ntfs_umount(vol, FALSE);
    // What failed here was looked for: the opening counts its own failures.
    state.read_failures = 0;
}
