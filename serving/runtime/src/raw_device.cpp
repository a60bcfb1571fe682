// The raw-image backend: positioned reads and writes on a locked image file,
// and the read-ahead of a read-only one.
#include "fsruntime/raw_device.h"

#include "platform/errors.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

int64_t read_at(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    for (;;) {
        ssize_t done = pread(state->fd, buffer, length, static_cast<off_t>(offset));
        if (done >= 0) {
            return done;
        }
        if (errno != EINTR) {
            return -bv_last_error();
        }
    }
}

int64_t raw_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    if (!state->read_only) {
        return read_at(state, buffer, length, offset);
    }
    // A short read at the image's end answers as it would without.
    return bv_read_ahead_read(&state->ahead, buffer, length, offset, UINT64_MAX, read_at, state);
}

int64_t raw_write(void *context, const void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    if (state->read_only) {
        return -XQM_EROFS;
    }
    // A short write is not a failure yet: writing the rest either completes
    // or tells why it cannot (ENOSPC on a full disk), which the volume must
    // see instead of a bare EIO.
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    uint64_t written = 0;
    while (written < length) {
        ssize_t done = pwrite(state->fd, bytes + written, length - written,
                              static_cast<off_t>(offset + written));
        if (done > 0) {
            written += static_cast<uint64_t>(done);
        } else if (done == 0) {
            return -XQM_EIO;
        } else if (errno != EINTR) {
            return -bv_last_error();
        }
    }
    return static_cast<int64_t>(written);
}

// fsync stands in for a full device flush.
int sync_image(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) {
            return -bv_last_error();
        }
    }
    return 0;
}

int raw_flush(void *context) {
    auto *state = static_cast<bv_raw_state *>(context);
    return state->read_only ? 0 : sync_image(state->fd);
}

int raw_prepare(void *context, uint64_t) {
    return static_cast<bv_raw_state *>(context)->read_only ? -XQM_EROFS : 0;
}

int raw_health(void *) {
    return 0;
}

int raw_finish(void *context, int status) {
    auto *state = static_cast<bv_raw_state *>(context);
    int result = 0;
    if (status == 0 && !state->read_only) {
        result = sync_image(state->fd);
    }
    if (state->fd >= 0) {
        if (close(state->fd) != 0 && result == 0) {
            result = -bv_last_error();
        }
        state->fd = -1;
    }
    bv_read_ahead_release(&state->ahead);
    return status != 0 ? status : result;
}

int refuse(int fd, int error) {
    close(fd);
    return error;
}

}  // namespace

int bv_raw_open(bv_device *device, bv_raw_state *state, const char *image, int writable) noexcept {
    *state = {-1, static_cast<uint8_t>(writable ? 0 : 1)};
    int fd = open(image, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -bv_last_error();
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return refuse(fd, -bv_last_error());
    }
    if (!S_ISREG(status.st_mode) || status.st_size < 512) {
        return refuse(fd, -XQM_EINVAL);
    }
    // A writable image that others could reach or rename under us would let
    // them see or change what the volume writes.
    if (writable && (status.st_uid != geteuid() || status.st_nlink != 1 ||
                     (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
        return refuse(fd, -XQM_EPERM);
    }
    if (flock(fd, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        return refuse(fd, -bv_last_error());
    }
    state->fd = fd;
    *device = {};
    device->context = state;
    device->size = status.st_size;
    device->read_only = state->read_only;
    device->store_healthy = 1;
    device->read = raw_read;
    device->write = raw_write;
    device->flush = raw_flush;
    device->prepare = raw_prepare;
    device->health = raw_health;
    device->finish = raw_finish;
    return 0;
}
