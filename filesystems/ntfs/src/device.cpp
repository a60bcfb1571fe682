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

#include <cerrno>

namespace {

// Fails a libntfs-3g call with a project code.
template <typename Result>
Result fail(int code) {
    errno = bv_error_to_errno(code);
    return -1;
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
