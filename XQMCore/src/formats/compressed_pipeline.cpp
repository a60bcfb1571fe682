// The decoding threads of whole-container copies: the calling thread looks up
// the chunks of sequential reads in image order, a window ahead of what it was
// asked for; a small pool reads, authenticates, decrypts and decompresses
// them, each thread with its own authentication key and transform handle. A read takes its chunks
// from the window in image order, so it returns what a serial read returns, the first failure in
// image order included; a chunk read ahead is never seen unless a read asks for it.
// The same threads share the jobs of batched writes (cmp_pool_begin).
#include "compressed_internal.h"

#include "platform/errors.h"
#include "xqm/mac.h"
#include "xqm/secret.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using namespace cmp;

namespace {

// One chunk of the window: its reference and stored bytes in, its decoded
// bytes (or the failure) out.
struct Slot {
    uint64_t number;
    Ref ref;
    bool decode;  // false: a hole, or a failure found while reading it
    bool ready;
    int result;
    uint8_t *stored;
    uint8_t *plain;
    const uint8_t *decoded;
};

// Chunks are handed to the threads in groups: a wake-up per chunk would cost
// more than the chunk.
constexpr uint64_t kGroup = 16;
// How far the window reaches ahead of a sequential reader, in chunk bytes.
constexpr uint64_t kWindowBytes = 4 * 1024 * 1024;
constexpr uint64_t kMinimumSlots = 2 * kGroup;

// How long a wait on a condition variable goes before its condition is
// checked again: a wake-up lost in the condition variable (seen with glibc's
// under heavy load) then delays a waiter, never stalls it.
constexpr std::chrono::milliseconds kRecheck{50};

// How long a thread that ran out of work watches for more before it sleeps.
// Work comes in bursts (the groups of a read, the two jobs of a batched
// write) a few microseconds apart; waking a sleeping thread costs the waker a
// system call per thread and the thread tens of microseconds to start.
constexpr std::chrono::microseconds kWatch{100};

struct Worker {
    xqm_mac_key *mac = nullptr;
    void *handle = nullptr;
};

}  // namespace

struct cmp_pool {
    xqm_compressed *st = nullptr;
    xqm_sector_transform transform = nullptr;
    void (*release)(void *) = nullptr;
    std::vector<Worker> workers;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable work;      // more chunks published, or stop
    std::condition_variable decoded;   // a chunk became ready
    std::condition_variable finished;  // the last part of a job is done
    bool stop = false;
    bool reads = false;  // reads of the state go through the window
    // Counts every change that may give the threads work (or stop them), made
    // under the mutex, so that a thread watching for work needs no lock.
    std::atomic<uint64_t> posts{0};
    // Counts the slots made ready, under the mutex, for the reader to watch.
    std::atomic<uint64_t> readies{0};

    // The job between cmp_pool_begin and cmp_pool_end: parts [0, job_count),
    // job_next the next one to take, job_done those done; all under the mutex.
    cmp_pool_job *job = nullptr;
    size_t job_count = 0, job_next = 0, job_done = 0;
    // Stored objects of a run of whole chunks being written (compressed_write.cpp).
    uint8_t *write_buffer = nullptr;
    size_t write_buffer_size = 0;

    // The window: chunks [base, base + count) have slots (chunk n in slot
    // n % slot_count); those below `published` may be taken by the threads,
    // `taken` is the next one they take. `stalled` ends the window at a chunk
    // whose lookup or read failed. The calling thread alone changes base,
    // count and the slots' inputs; ready and result are under the mutex.
    std::vector<Slot> slots;
    uint8_t *buffer = nullptr;  // stored and decoded bytes of every slot
    size_t buffer_size = 0;
    uint64_t base = 0, count = 0, published = 0, taken = 0;
    bool threads_read = false;  // the file is read by the threads, else here
    bool stalled = false;
    bool placed = false;  // base is where the last read ended
    bool streak = false;  // the last read continued the one before: read ahead
    // Where the last read decoded on the calling thread ended (UINT64_MAX:
    // none since the window last moved).
    uint64_t serial_end = UINT64_MAX;

    Slot &slot(uint64_t number) { return slots[size_t(number % slots.size())]; }

    bool has_work() const { return stop || taken < published || job_next < job_count; }

    // Waits up to kWatch for `done` (checked under the mutex), without the
    // mutex while `counter`, which every change that can make `done` true
    // moves, stays where it was. Called and returning with the mutex held.
    template <typename Done>
    void watch(std::unique_lock<std::mutex> &lock, const std::atomic<uint64_t> &counter,
               Done done) {
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (!done() && std::chrono::steady_clock::now() < until) {
            const uint64_t seen = counter.load(std::memory_order_relaxed);
            lock.unlock();
            while (counter.load(std::memory_order_acquire) == seen &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
    }

    void run(Worker &self) {
        std::unique_lock lock(mutex);
        for (;;) {
            watch(lock, posts, [this] { return has_work(); });
            while (!has_work())
                work.wait_for(lock, kRecheck);
            if (stop)
                return;
            if (job_next < job_count) {
                cmp_pool_job *j = job;
                const size_t part = job_next++;
                lock.unlock();
                j->part(self.mac, transform, self.handle, part);
                lock.lock();
                if (++job_done == job_count)
                    finished.notify_all();
                continue;
            }
            Slot &s = slot(taken++);
            lock.unlock();
            int result = s.result;
            if (s.decode) {
                if (threads_read) {
                    result =
                        cmp_io_read(st, s.stored, size_t(round_unit(s.ref.length)), s.ref.offset);
                }
                if (result == 0) {
                    result = cmp_decode_object(st, self.mac, transform, self.handle, kKindChunk,
                                               s.number, s.ref, s.stored, s.plain, true, true,
                                               &s.decoded);
                }
            }
            lock.lock();
            s.result = result;
            s.ready = true;
            readies.fetch_add(1, std::memory_order_release);
            decoded.notify_all();
        }
    }

    // Waits until the threads hold no slot, then empties the window, which
    // starts again at chunk `start`.
    void drain(uint64_t start = 0) {
        std::unique_lock lock(mutex);
        published = base + count;
        posts.fetch_add(1, std::memory_order_release);
        work.notify_all();
        auto all_ready = [&] {
            for (uint64_t n = base; n < base + count; ++n) {
                if (!slot(n).ready)
                    return false;
            }
            return true;
        };
        while (!all_ready())
            decoded.wait_for(lock, kRecheck);
        base = published = taken = start;
        count = 0;
        stalled = placed = streak = false;
    }

    // Hands the chunks queued so far to the threads. Waking a thread costs
    // about as much as decoding a chunk, so chunks are handed over a group at
    // a time (unless the reader must wait), and a thread is woken per group
    // that waits undecoded: enough for all of them to work on a long backlog.
    void publish(bool all) {
        // Only this thread changes `published`; the threads read it locked.
        const uint64_t fresh = base + count - published;
        if (fresh == 0 || (!all && fresh < kGroup))
            return;
        uint64_t backlog = 0;
        {
            std::lock_guard lock(mutex);
            published = base + count;
            backlog = published - taken;
            posts.fetch_add(1, std::memory_order_release);
        }
        const uint64_t wake = std::min<uint64_t>(workers.size(), (backlog + kGroup - 1) / kGroup);
        for (uint64_t i = 0; i < wake; ++i)
            work.notify_one();
    }

    // Looks up the next chunk of the window and checks its reference (and
    // reads it, when the threads do not).
    void queue_next() {
        const uint64_t number = base + count;
        Slot &s = slot(number);
        const size_t stride = cmp_object_work_size(st) + size_t(st->geo.chunk_size) + 1;
        s.number = number;
        s.stored = buffer + size_t(number % slots.size()) * stride;
        s.plain = s.stored + cmp_object_work_size(st);
        s.decoded = s.plain;
        s.decode = false;
        s.result = cmp_lookup_chunk(st, number, &s.ref);
        if (s.result == 0 && ref_is_zero(s.ref)) {
            std::memset(s.plain, 0, chunk_logical_length(st->geo, number));
        } else if (s.result == 0) {
            s.result = check_object_ref(st->geo, s.ref, chunk_logical_length(st->geo, number),
                                        cmp_nonce_prefix(st), st->cp[st->current].file_end, false);
            if (s.result == 0 && !threads_read)
                s.result =
                    cmp_io_read(st, s.stored, size_t(round_unit(s.ref.length)), s.ref.offset);
            s.decode = s.result == 0;
        }
        // The slot's last chunk was retired ready, under the mutex: no thread
        // holds it.
        s.ready = false;
        stalled = s.result != 0;
        ++count;
    }

    // Fills the window up to chunk `until` (exclusive), or as far as it can.
    void fill(uint64_t until) {
        const uint64_t chunks =
            (st->geo.virtual_size + st->geo.chunk_size - 1) / st->geo.chunk_size;
        until = std::min({until, chunks, base + slots.size()});
        while (!stalled && base + count < until) {
            queue_next();
            publish(stalled);
        }
    }

    // Releases the slot of the oldest chunk (which is ready).
    void retire() {
        ++base;
        --count;
    }
};

void cmp_pool_free(cmp_pool *pool) {
    if (pool == nullptr)
        return;
    {
        std::lock_guard lock(pool->mutex);
        pool->stop = true;
        pool->posts.fetch_add(1, std::memory_order_release);
    }
    pool->work.notify_all();
    for (std::thread &t : pool->threads)
        t.join();
    for (Worker &w : pool->workers) {
        xqm_mac_key_free(w.mac);
        if (pool->release != nullptr && w.handle != nullptr)
            pool->release(w.handle);
    }
    if (pool->buffer != nullptr) {
        secure_memzero(pool->buffer, pool->buffer_size);
        std::free(pool->buffer);
    }
    if (pool->write_buffer != nullptr) {
        secure_memzero(pool->write_buffer, pool->write_buffer_size);
        std::free(pool->write_buffer);
    }
    delete pool;
}

void cmp_pool_forget(cmp_pool *pool) {
    if (pool != nullptr && pool->count != 0)
        pool->drain();
}

bool cmp_pool_reads(const cmp_pool *pool) {
    return pool != nullptr && pool->reads;
}

bool cmp_pool_takes(const cmp_pool *pool, uint64_t pos, uint64_t end) {
    if (!cmp_pool_reads(pool))
        return false;
    const uint64_t chunk_size = pool->st->geo.chunk_size;
    return end - pos > chunk_size || (pool->placed && pos / chunk_size == pool->base) ||
           pos == pool->serial_end;
}

void cmp_pool_read_here(cmp_pool *pool, uint64_t end) {
    if (pool != nullptr)
        pool->serial_end = end;
}

uint8_t *cmp_pool_write_buffer(cmp_pool *pool, size_t size) {
    if (pool->write_buffer_size < size) {
        if (pool->write_buffer != nullptr) {
            secure_memzero(pool->write_buffer, pool->write_buffer_size);
            std::free(pool->write_buffer);
        }
        pool->write_buffer = static_cast<uint8_t *>(std::malloc(size));
        pool->write_buffer_size = pool->write_buffer != nullptr ? size : 0;
    }
    return pool->write_buffer;
}

void cmp_pool_begin(cmp_pool *pool, size_t count, cmp_pool_job &job) {
    {
        std::lock_guard lock(pool->mutex);
        pool->job = &job;
        pool->job_count = count;
        pool->job_next = pool->job_done = 0;
        pool->posts.fetch_add(1, std::memory_order_release);
    }
    if (count >= pool->workers.size()) {
        pool->work.notify_all();
    } else {
        for (size_t i = 0; i < count; ++i)
            pool->work.notify_one();
    }
}

bool cmp_pool_help(cmp_pool *pool, xqm_sector_transform transform, void *handle) {
    cmp_pool_job *job = nullptr;
    size_t part = 0;
    {
        std::lock_guard lock(pool->mutex);
        if (pool->job == nullptr || pool->job_next >= pool->job_count)
            return false;
        job = pool->job;
        part = pool->job_next++;
    }
    job->part(nullptr, transform, handle, part);
    std::lock_guard lock(pool->mutex);
    if (++pool->job_done == pool->job_count)
        pool->finished.notify_all();
    return true;
}

void cmp_pool_end(cmp_pool *pool) {
    std::unique_lock lock(pool->mutex);
    while (pool->job_done != pool->job_count)
        pool->finished.wait_for(lock, kRecheck);
    pool->job = nullptr;
    pool->job_count = pool->job_next = pool->job_done = 0;
}

int cmp_pool_start(xqm_compressed *st, unsigned count, xqm_sector_transform transform,
                   void *const *handles, void (*release)(void *), bool reads) {
    if (st == nullptr)
        return -XQM_EINVAL;
    cmp_pool_free(st->pool);
    st->pool = nullptr;
    if (count == 0)
        return 0;
    if (count < 2 || transform == nullptr || handles == nullptr || !st->unlocked)
        return -XQM_EINVAL;
    if (st->network)
        return -XQM_ENOTSUP;
    auto *pool = new (std::nothrow) cmp_pool;
    if (pool == nullptr)
        return -XQM_ENOMEM;
    pool->st = st;
    pool->transform = transform;
    // The threads read too, so that the copies out of the file's cache spread
    // over them, but only through the file table (pread); another table (a
    // test's, that counts calls to inject faults) is read on this thread.
    int no_descriptor = -1;
    xqm_block_io file_table{};
    xqm_file_io_init(&file_table, &no_descriptor);
    pool->threads_read = st->io->read == file_table.read;
    int rc = 0;
    try {
        pool->workers.resize(count);
        pool->threads.reserve(count);
        pool->slots.resize(
            size_t(std::max<uint64_t>(kMinimumSlots, kWindowBytes / st->geo.chunk_size)));
    } catch (...) {
        delete pool;
        return -XQM_ENOMEM;
    }
    for (unsigned i = 0; i < count; ++i) {
        pool->workers[i].handle = handles[i];
        if (rc == 0 && xqm_mac_key_create(st->auth_key, &pool->workers[i].mac) != 0)
            rc = -XQM_ENOMEM;
    }
    // The threads take no signal: the engine's handlers run on its own thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned i = 0; rc == 0 && i < count; ++i) {
        try {
            pool->threads.emplace_back([pool, i] { pool->run(pool->workers[i]); });
        } catch (...) {
            rc = -XQM_ENOMEM;
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        cmp_pool_free(pool);  // without `release`: the handles stay the caller's
        return rc;
    }
    pool->release = release;
    pool->reads = reads;
    st->pool = pool;
    return 0;
}

int xqm_compressed_parallel(xqm_compressed *st, unsigned count, xqm_sector_transform transform,
                            void *const *handles, void (*release)(void *)) {
    return cmp_pool_start(st, count, transform, handles, release, true);
}

int cmp_pool_read(xqm_compressed *st, uint8_t *out, uint64_t pos, uint64_t end) {
    cmp_pool *pool = st->pool;
    const uint64_t chunk_size = st->geo.chunk_size;
    const uint64_t first = pos / chunk_size;
    const uint64_t last = (end - 1) / chunk_size;
    if (pool->buffer == nullptr) {
        const size_t stride = cmp_object_work_size(st) + size_t(chunk_size) + 1;
        pool->buffer = static_cast<uint8_t *>(std::malloc(stride * pool->slots.size()));
        if (pool->buffer == nullptr)
            return -XQM_ENOMEM;
        pool->buffer_size = stride * pool->slots.size();
    }
    // A read that does not start where the window does starts a new window,
    // reading only what it asks for; one that continues it reads ahead.
    const bool continues = pool->placed && first == pool->base;
    // A read that goes on from a short one decoded on the calling thread
    // starts a window, and reads ahead like one that continues the window.
    const bool after_serial = pos == pool->serial_end;
    pool->serial_end = UINT64_MAX;
    if (!continues) {
        pool->drain(first);
    }
    pool->placed = true;
    pool->streak = continues || after_serial;
    const uint64_t wanted = last + 1;
    int rc = 0;
    uint64_t at = pos;
    while (at < end) {
        const uint64_t number = at / chunk_size;
        // Queue what this read needs a group at a time, and wait only when
        // the chunk it needs next is not decoded yet.
        if (number >= pool->base + pool->count) {
            if (pool->stalled) {
                // Cannot happen: a stalled window ends at its failing chunk.
                rc = -XQM_EIO;
                break;
            }
            pool->fill(std::min(wanted, number + kGroup));
        }
        Slot &s = pool->slot(number);
        {
            std::unique_lock lock(pool->mutex);
            while (!s.ready) {
                lock.unlock();
                const bool more = !pool->stalled && pool->base + pool->count < wanted;
                if (more)
                    pool->fill(std::min(wanted, pool->base + pool->count + kGroup));
                else
                    pool->publish(true);
                lock.lock();
                if (!more) {
                    // The threads usually finish the chunk within microseconds:
                    // watch for it before sleeping until one wakes this thread.
                    pool->watch(lock, pool->readies, [&] { return s.ready; });
                    pool->decoded.wait_for(lock, kRecheck, [&] { return s.ready; });
                }
            }
        }
        if (s.result != 0) {
            rc = s.result;
            break;
        }
        const uint64_t object_start = number == 0 ? kUnit : number * chunk_size;
        const uint64_t object_end =
            std::min<uint64_t>((number + 1) * chunk_size, st->geo.virtual_size);
        const uint64_t to = std::min(end, object_end);
        std::memcpy(out + (at - pos), s.decoded + (at - object_start), to - at);
        at = to;
        // A chunk read to its end leaves the window; one read partly stays
        // for the next read, which starts inside it.
        if (to == object_end)
            pool->retire();
    }
    if (rc != 0) {
        // The next read starts again from the file, as a serial read would.
        pool->drain();
        return rc;
    }
    if (pool->streak)
        pool->fill(pool->base + pool->slots.size());
    return 0;
}
