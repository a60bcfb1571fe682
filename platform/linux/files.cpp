// Linux stand-ins for the container core's file services: F_FULLFSYNC (fsync),
// SEEK_DATA and SEEK_HOLE (lseek), F_PREALLOCATE (fallocate), renameatx_np
// (renameat2), F_NOCACHE (posix_fadvise), fclonefileat (the FICLONE ioctl), and
// unnamed outputs (O_TMPFILE, then linkat).
#include "platform/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/errors.h"

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

bool range_fits(uint64_t offset, size_t length) {
    return offset <= kMaxOffset && static_cast<uint64_t>(length) <= kMaxOffset - offset;
}

int retry_fsync(int descriptor) {
    int r;
    do {
        r = fsync(descriptor);
    } while (r != 0 && errno == EINTR);
    return r;
}

}  // namespace

int xqm_pread_all(int descriptor, void *buffer, size_t length, uint64_t offset) noexcept {
    if (!range_fits(offset, length)) {
        return -XQM_EINVAL;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(descriptor, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -bv_last_error();
        }
        if (n == 0) {
            return -XQM_EIO;  // end of file before the whole length
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int xqm_pwrite_all(int descriptor, const void *buffer, size_t length, uint64_t offset) noexcept {
    if (!range_fits(offset, length)) {
        return -XQM_EINVAL;
    }
    const auto *in = static_cast<const unsigned char *>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(descriptor, in + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -bv_last_error();
        }
        if (n == 0) {
            return -XQM_EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int xqm_platform_sync(int descriptor) noexcept {
    return retry_fsync(descriptor) == 0 ? 0 : -1;
}

int xqm_platform_sync_data(int descriptor) noexcept {
    int r;
    do {
        r = fdatasync(descriptor);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

namespace {

int writeback(int descriptor, uint64_t offset, uint64_t length, unsigned flags) noexcept {
    if (offset > kMaxOffset || length > kMaxOffset - offset) {
        errno = EINVAL;
        return -1;
    }
    int r;
    do {
        r = sync_file_range(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length),
                            flags);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

}  // namespace

int xqm_platform_start_writeback(int descriptor, uint64_t offset, uint64_t length) noexcept {
    return writeback(descriptor, offset, length, SYNC_FILE_RANGE_WRITE);
}

int xqm_platform_finish_writeback(int descriptor, uint64_t offset, uint64_t length) noexcept {
    return writeback(
        descriptor, offset, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

int xqm_platform_data_run(int descriptor, uint64_t offset, uint64_t end, uint64_t *start,
                          uint64_t *stop) noexcept {
    if (offset > kMaxOffset || end > kMaxOffset) {
        errno = EINVAL;
        return -1;
    }
    if (offset >= end) {
        *start = *stop = end;
        return 0;
    }
    const off_t data = lseek(descriptor, static_cast<off_t>(offset), SEEK_DATA);
    uint64_t first = static_cast<uint64_t>(data);
    if (data < 0) {
        // A filesystem that knows no SEEK_DATA (a FUSE server without lseek
        // may answer so) cannot say where the holes are.
        if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) {
            *start = offset;
            *stop = end;
            return 0;
        }
        if (errno != ENXIO) {
            return -1;
        }
        // Nothing but holes up to the end of the file; what lies past it is
        // no hole, and a read of it finds it missing.
        struct stat st {};
        if (fstat(descriptor, &st) != 0) {
            return -1;
        }
        first = std::max(offset, static_cast<uint64_t>(st.st_size));
        if (first < end) {
            *start = first;
            *stop = end;
            return 0;
        }
    }
    if (first >= end) {
        *start = *stop = end;
        return 0;
    }
    // Every file ends in a hole (its end): SEEK_HOLE after data always answers.
    const off_t hole = lseek(descriptor, data, SEEK_HOLE);
    if (hole < 0) {
        return -1;
    }
    *start = first;
    *stop = std::min(static_cast<uint64_t>(hole), end);
    return 0;
}

int xqm_platform_reserve(int descriptor, uint64_t length) noexcept {
    if (length > kMaxOffset) {
        errno = EFBIG;
        return -1;
    }
    struct stat before {};
    if (fstat(descriptor, &before) != 0) {
        return -1;
    }
    if (length > 0) {
        int r;
        do {
            r = fallocate(descriptor, 0, 0, static_cast<off_t>(length));
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            // fallocate may have allocated part of the range, and grown the file,
            // before it ran out of space: give the file its old length back.
            int saved = errno;
            struct stat after {};
            if (fstat(descriptor, &after) == 0 && after.st_size != before.st_size) {
                while (ftruncate(descriptor, before.st_size) != 0 && errno == EINTR) {
                }
            }
            errno = saved;
            return -1;
        }
    }
    // A longer file is cut to the reserved length, as the original ftruncate did.
    int r;
    do {
        r = ftruncate(descriptor, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int saved = errno;
        while (ftruncate(descriptor, before.st_size) != 0 && errno == EINTR) {
        }
        errno = saved;
        return -1;
    }
    return 0;
}

int xqm_platform_tmpfile(int directory, mode_t mode) noexcept {
    int descriptor = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (descriptor < 0 && errno == EISDIR) {
        errno = EOPNOTSUPP;  // a kernel that does not know O_TMPFILE sees O_DIRECTORY
    }
    return descriptor;
}

int xqm_platform_link_anonymous(int descriptor, int directory, const char *name) noexcept {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    return linkat(AT_FDCWD, link, directory, name, AT_SYMLINK_FOLLOW);
}

int xqm_platform_reopen(int descriptor, int flags) noexcept {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    return open(link, flags | O_CLOEXEC);
}

int xqm_platform_rename_exclusive(int directory, const char *from, const char *to) noexcept {
    return renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0 ? 0 : -1;
}

int xqm_platform_rename_swap(int directory, const char *a, const char *b) noexcept {
    return renameat2(directory, a, directory, b, RENAME_EXCHANGE) == 0 ? 0 : -1;
}

int xqm_platform_drop_cache(int descriptor, uint64_t offset, uint64_t length) noexcept {
    if (offset > kMaxOffset || length > kMaxOffset) {
        errno = EINVAL;
        return -1;
    }
    int r = posix_fadvise(descriptor, static_cast<off_t>(offset), static_cast<off_t>(length),
                          POSIX_FADV_DONTNEED);
    if (r != 0) {
        errno = r;  // posix_fadvise returns the error instead of setting errno
        return -1;
    }
    return 0;
}

int xqm_platform_nocache(int descriptor) noexcept {
    // Dirty pages cannot be dropped: write them out first.
    if (retry_fsync(descriptor) != 0) {
        return -1;
    }
    return xqm_platform_drop_cache(descriptor, 0, 0);
}

int xqm_platform_clone(int source, int directory, const char *name) noexcept {
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (ioctl(fd, FICLONE, source) == 0) {
        close(fd);
        return 0;
    }
    int saved = errno;
    // Filesystems without reflinks answer EOPNOTSUPP, EINVAL or ENOTTY: report
    // them all as "cannot be cloned"; EXDEV (another filesystem) stays.
    if (saved == EINVAL || saved == ENOTTY || saved == ENOSYS) {
        saved = EOPNOTSUPP;
    }
    // Remove the name only while it still names the file created above.
    struct stat mine {};
    struct stat named {};
    if (fstat(fd, &mine) == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        unlinkat(directory, name, 0);
    }
    close(fd);
    errno = saved;
    return -1;
}
