// The raw-image backend: positioned reads and writes on a locked image file,
// and the read-ahead of a read-only one, with the next MiBs of a stream read
// on threads of their own.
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

// The MiBs after a stream's last, read while the volume answers from the
// one before. Each slot reads on a thread of its own, so that once a stream
// has proved itself two reads of the image wait at once: the worker, which
// answers one request at a time, finds the next waiting as soon as it has
// answered one, instead of waiting for the volume to take it and ask again.
// The threads are made with the first such reads, in the process that
// serves; a guest's process forks to detach once mounted, after its volume
// was read, and a copy that finds its parent's record leaves it alone (its
// threads did not come along, its lock may be held) but for the bytes, which
// it wipes. Only the serving thread asks and takes; a slot's thread touches
// its bytes only while its read is under way.
struct bv_raw_prefetch {
    struct slot {
        std::thread reader;
        uint8_t *bytes = nullptr;  // the window's size, secret memory
        uint64_t offset = 0;       // the MiB asked for
        bool asked = false;        // a MiB is asked for, and not taken yet
        bool done = false;         // its read has answered, with `result`
        int64_t result = 0;
    };
    explicit bv_raw_prefetch(int image) : fd(image), owner(getpid()) {}
    const int fd;
    const pid_t owner;
    std::mutex lock;
    std::condition_variable changed;
    slot slots[2];
    bool stop = false;
};

namespace {

using prefetch_slot = bv_raw_prefetch::slot;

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

void read_asked(bv_raw_prefetch *prefetch, prefetch_slot *slot) {
    std::unique_lock<std::mutex> held(prefetch->lock);
    for (;;) {
        prefetch->changed.wait(held,
                               [&] { return prefetch->stop || (slot->asked && !slot->done); });
        if (prefetch->stop) {
            return;
        }
        const uint64_t offset = slot->offset;
        held.unlock();
        const int64_t result = pread_retried(prefetch->fd, slot->bytes, kWindow, offset);
        held.lock();
        slot->result = result;
        slot->done = true;
        prefetch->changed.notify_all();
    }
}

// Leaves a record of the parent's: see bv_raw_prefetch.
void abandon(bv_raw_prefetch *prefetch) {
    for (prefetch_slot &slot : prefetch->slots) {
        if (slot.bytes != nullptr) {
            explicit_bzero(slot.bytes, kWindow);
            (void)bv_secret_unmap(slot.bytes, kWindow);
            slot.bytes = nullptr;
        }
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

// Gives the slot its memory and its thread, unless it has them: false when
// it cannot have both, and then reads nothing ahead.
bool make_reader(bv_raw_prefetch *prefetch, prefetch_slot *slot) {
    if (slot->reader.joinable()) {
        return true;
    }
    if (slot->bytes == nullptr) {
        void *memory = bv_secret_map(kWindow);
        if (memory == nullptr) {
            return false;
        }
        (void)bv_secret_lock(memory, kWindow);
        slot->bytes = static_cast<uint8_t *>(memory);
    }
    // Signals stay with the thread that runs the FUSE loop, whose handlers
    // end it.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        slot->reader = std::thread(read_asked, prefetch, slot);
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return slot->reader.joinable();
}

// Asks for the `count` MiBs from `offset` on that no slot holds or reads yet,
// in order, each in a slot that is free or holds a MiB read for a read that
// went elsewhere. A slot whose read is under way is left to finish.
void ask(bv_raw_state *state, uint64_t offset, unsigned count) {
    bv_raw_prefetch *prefetch = own_prefetch(state);
    if (prefetch == nullptr) {
        prefetch = new (std::nothrow) bv_raw_prefetch(state->fd);
        if (prefetch == nullptr) {
            return;
        }
        state->prefetch = prefetch;
    }
    const uint64_t end = offset + count * kWindow;
    const auto wanted = [&](const prefetch_slot &slot) {
        return slot.asked && slot.offset >= offset && slot.offset < end;
    };
    std::lock_guard<std::mutex> held(prefetch->lock);
    for (uint64_t at = offset; at < end; at += kWindow) {
        prefetch_slot *free = nullptr;
        bool holds = false;
        for (prefetch_slot &slot : prefetch->slots) {
            holds = holds || (slot.asked && slot.offset == at);
            if (free == nullptr && (!slot.asked || (slot.done && !wanted(slot)))) {
                free = &slot;
            }
        }
        if (holds) {
            continue;
        }
        if (free == nullptr || !make_reader(prefetch, free)) {
            return;
        }
        free->offset = at;
        free->asked = true;
        free->done = false;
        prefetch->changed.notify_all();
    }
}

// The read of [offset, offset + length) from the slot that was asked for
// there, waiting for it while it is under way: the count, or kNotHeld when
// no slot was asked for it or its read failed (the read then answers for
// itself).
int64_t take_prefetched(bv_raw_state *state, void *buffer, uint64_t length, uint64_t offset) {
    bv_raw_prefetch *prefetch = own_prefetch(state);
    if (prefetch == nullptr || length > kWindow) {
        return kNotHeld;
    }
    std::unique_lock<std::mutex> held(prefetch->lock);
    prefetch_slot *slot = nullptr;
    for (prefetch_slot &candidate : prefetch->slots) {
        if (candidate.asked && candidate.offset == offset) {
            slot = &candidate;
        }
    }
    if (slot == nullptr) {
        return kNotHeld;
    }
    prefetch->changed.wait(held, [&] { return slot->done; });
    const int64_t result = slot->result;
    held.unlock();
    // The slot's thread leaves the bytes alone until the slot is asked for
    // again, which only this thread does.
    const uint64_t count = result < 0 ? 0 : std::min(static_cast<uint64_t>(result), length);
    std::memcpy(buffer, slot->bytes, count);
    held.lock();
    slot->asked = false;
    return result < 0 ? kNotHeld : static_cast<int64_t>(count);
}

// Stops the threads and wipes the bytes.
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
    for (prefetch_slot &slot : prefetch->slots) {
        if (slot.reader.joinable()) {
            slot.reader.join();
        }
    }
    abandon(prefetch);
    delete prefetch;
    state->prefetch = nullptr;
}

// A read-only image's read for the read-ahead: from the slot that read that
// MiB when there is one, else from the image. A whole MiB read is a stream
// under way, whose next MiB is asked for at once; one that was read ahead
// has proved the stream, which then has its next two asked for.
int64_t read_on(void *context, void *buffer, uint64_t length, uint64_t offset) {
    auto *state = static_cast<bv_raw_state *>(context);
    int64_t result = take_prefetched(state, buffer, length, offset);
    const bool streaming = result != kNotHeld;
    if (!streaming) {
        result = pread_retried(state->fd, buffer, length, offset);
    }
    if (length == kWindow && result == static_cast<int64_t>(kWindow)) {
        ask(state, offset + kWindow, streaming ? 2 : 1);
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
