// The raw-image backend: positioned reads and writes on a locked image file,
// and the read-ahead of a read-only one.
#include "fsruntime/raw_device.h"

#include "platform/errors.h"
#include "platform/secret_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The most a read reads ahead: the bridge's transfer limit, the largest
// request the disk-image worker is sent.
constexpr uint64_t kAhead = kBridgeTransferLimit;

int64_t read_at(int fd, void *buffer, uint64_t length, uint64_t offset) {
    for (;;) {
        ssize_t done = pread(fd, buffer, length, static_cast<off_t>(offset));
        if (done >= 0) {
            return done;
        }
        if (errno != EINTR) {
            return -bv_last_error();
        }
    }
}

// A read of a read-only image that goes on where the last ended reads on
// into the read-ahead buffer: the count for the caller, -1 when it cannot
// (no memory), or a failure.
int64_t read_on(bv_raw_state *state, uint8_t *out, uint64_t length, uint64_t offset) {
    if (state->ahead == nullptr) {
        auto *memory = static_cast<uint8_t *>(bv_secret_map(kAhead));
        if (memory == nullptr) {
            return -1;
        }
        (void)bv_secret_lock(memory, kAhead);
        state->ahead = memory;
    }
    const uint64_t wanted = std::min(kAhead, length + state->streamed);
    const int64_t got = read_at(state->fd, state->ahead, wanted, offset);
    state->ahead_offset = offset;
    state->ahead_length = got > 0 ? static_cast<uint64_t>(got) : 0;
    if (got <= 0) {
        return got;
    }
    const uint64_t taken = std::min(length, state->ahead_length);
    std::memcpy(out, state->ahead, taken);
    return static_cast<int64_t>(taken);
}

int64_t raw_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    if (!state->read_only || length == 0 || length >= kAhead) {
        return read_at(state->fd, buffer, length, offset);
    }
    const bool continues = offset == state->stream_end;
    int64_t result = -1;
    if (state->ahead_length > 0 && offset >= state->ahead_offset &&
        offset + length <= state->ahead_offset + state->ahead_length) {
        std::memcpy(buffer, state->ahead + (offset - state->ahead_offset), length);
        result = static_cast<int64_t>(length);
    } else if (continues) {
        result = read_on(state, static_cast<uint8_t *>(buffer), length, offset);
    }
    if (result < 0) {
        result = read_at(state->fd, buffer, length, offset);
    }
    if (result > 0) {
        state->streamed = continues ? state->streamed + static_cast<uint64_t>(result)
                                    : static_cast<uint64_t>(result);
        state->stream_end = offset + static_cast<uint64_t>(result);
    }
    return result;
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
    if (state->ahead != nullptr) {
        explicit_bzero(state->ahead, kAhead);
        (void)bv_secret_unmap(state->ahead, kAhead);
        state->ahead = nullptr;
        state->ahead_length = 0;
    }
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
