// The raw-image backend: positioned reads and writes on a locked image file,
// and the read-ahead of a read-only one, with the next MiB of a stream read
// on a thread of its own.
#include "fsruntime/raw_device.h"

#include "platform/errors.h"
#include "platform/secret_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

// The MiB after a stream's last, read while the volume answers from the one
// before. The thread is made with the first such read, in the process that
// serves; a guest's process forks to detach once mounted, after its volume
// was read, and a copy that finds its parent's record leaves it alone (its
// thread did not come along, its lock may be held) but for the bytes, which
// it wipes.
struct bv_raw_prefetch {
    explicit bv_raw_prefetch(int image) : fd(image), owner(getpid()) {}
    const int fd;
    const pid_t owner;
    std::mutex lock;
    std::condition_variable changed;
    std::thread reader;
    uint8_t *bytes = nullptr;  // the limit's size, secret memory
    uint64_t offset = 0;       // the stretch asked for
    uint64_t length = 0;
    bool asked = false;  // a stretch is asked for, and not taken yet
    bool done = false;   // its read has answered, with `result`
    int64_t result = 0;
    bool stop = false;
};

namespace {

constexpr uint64_t kWindow = kBridgeTransferLimit;
// What take_prefetched answers when it holds nothing for the read.
constexpr int64_t kNotHeld = INT64_MIN;

int64_t pread_retried(int fd, void *buffer, uint64_t length, uint64_t offset) {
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

void read_asked(bv_raw_prefetch *prefetch) {
    std::unique_lock<std::mutex> held(prefetch->lock);
    for (;;) {
        prefetch->changed.wait(
            held, [&] { return prefetch->stop || (prefetch->asked && !prefetch->done); });
        if (prefetch->stop) {
            return;
        }
        const uint64_t offset = prefetch->offset;
        const uint64_t length = prefetch->length;
        held.unlock();
        const int64_t result = pread_retried(prefetch->fd, prefetch->bytes, length, offset);
        held.lock();
        prefetch->result = result;
        prefetch->done = true;
        prefetch->changed.notify_all();
    }
}

// Leaves a record of the parent's: see bv_raw_prefetch.
void abandon(bv_raw_prefetch *prefetch) {
    if (prefetch->bytes != nullptr) {
        explicit_bzero(prefetch->bytes, kWindow);
        (void)bv_secret_unmap(prefetch->bytes, kWindow);
        prefetch->bytes = nullptr;
    }
}

// The state's record when it is this process's own.
bv_raw_prefetch *own_prefetch(bv_raw_state *state) {
    if (state->prefetch != nullptr && state->prefetch->owner != getpid()) {
        abandon(state->prefetch);
        state->prefetch = nullptr;
    }
    return state->prefetch;
}

// Asks for [offset, offset + kWindow) unless a read is under way. Without
// memory or a thread, nothing is read ahead.
void ask(bv_raw_state *state, uint64_t offset) {
    bv_raw_prefetch *prefetch = own_prefetch(state);
    if (prefetch == nullptr) {
        prefetch = new (std::nothrow) bv_raw_prefetch(state->fd);
        if (prefetch == nullptr) {
            return;
        }
        state->prefetch = prefetch;
    }
    std::lock_guard<std::mutex> held(prefetch->lock);
    if (prefetch->asked && !prefetch->done) {
        return;
    }
    if (!prefetch->reader.joinable()) {
        if (prefetch->bytes == nullptr) {
            void *memory = bv_secret_map(kWindow);
            if (memory == nullptr) {
                return;
            }
            (void)bv_secret_lock(memory, kWindow);
            prefetch->bytes = static_cast<uint8_t *>(memory);
        }
        // Signals stay with the thread that runs the FUSE loop, whose
        // handlers end it.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        try {
            prefetch->reader = std::thread(read_asked, prefetch);
        } catch (...) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (!prefetch->reader.joinable()) {
            return;
        }
    }
    prefetch->offset = offset;
    prefetch->length = kWindow;
    prefetch->asked = true;
    prefetch->done = false;
    prefetch->changed.notify_all();
}

// The read of [offset, offset + length) from what was asked for there,
// waiting for it while it is under way: the count, or kNotHeld when it asked
// for another stretch or failed (the read then answers for itself).
int64_t take_prefetched(bv_raw_state *state, void *buffer, uint64_t length, uint64_t offset) {
    bv_raw_prefetch *prefetch = own_prefetch(state);
    if (prefetch == nullptr) {
        return kNotHeld;
    }
    std::unique_lock<std::mutex> held(prefetch->lock);
    if (!prefetch->asked || prefetch->offset != offset || prefetch->length < length) {
        return kNotHeld;
    }
    prefetch->changed.wait(held, [&] { return prefetch->done; });
    prefetch->asked = false;
    if (prefetch->result < 0) {
        return kNotHeld;
    }
    const uint64_t count = std::min(static_cast<uint64_t>(prefetch->result), length);
    std::memcpy(buffer, prefetch->bytes, count);
    return static_cast<int64_t>(count);
}

// Stops the thread and wipes the bytes.
void release_prefetch(bv_raw_state *state) {
    bv_raw_prefetch *prefetch = own_prefetch(state);
    if (prefetch == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> held(prefetch->lock);
        prefetch->stop = true;
    }
    prefetch->changed.notify_all();
    if (prefetch->reader.joinable()) {
        prefetch->reader.join();
    }
    abandon(prefetch);
    delete prefetch;
    state->prefetch = nullptr;
}

// A read-only image's read for the read-ahead: from the MiB read on the
// thread when it is that one, else from the image. A whole MiB read is a
// stream under way, whose next MiB is asked for at once.
int64_t read_on(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    int64_t result = take_prefetched(state, buffer, length, offset);
    if (result == kNotHeld) {
        result = pread_retried(state->fd, buffer, length, offset);
    }
    if (length == kWindow && result == static_cast<int64_t>(kWindow)) {
        ask(state, offset + kWindow);
    }
    return result;
}

int64_t raw_read(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    if (!state->read_only) {
        return pread_retried(state->fd, buffer, length, offset);
    }
    // A short read at the image's end answers as it would without.
    return bv_read_ahead_read(&state->ahead, buffer, length, offset, UINT64_MAX, read_on, state);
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
    release_prefetch(state);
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
