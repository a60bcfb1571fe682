// The decoding threads of whole-container copies: the calling thread looks up
// the chunks of a long read and reads their stored bytes in image order; a
// small pool authenticates, decrypts and decompresses them, each thread with
// its own authentication key and transform handle; the read returns when every
// chunk is decoded, with the first failure in image order.
#include "compressed_internal.h"

#include "platform/errors.h"
#include "xqm/mac.h"
#include "xqm/secret.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using namespace cmp;

namespace {

// One chunk of a read: its reference and stored bytes in, its decoded bytes
// (or the failure) out.
struct Job {
    uint64_t number;
    Ref ref;
    bool hole;  // read as zeros: nothing to decode
    uint8_t *stored;
    uint8_t *plain;
    const uint8_t *decoded;
    int result;
};

constexpr size_t kGroup = 8;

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
    std::condition_variable work;
    std::condition_variable finished;
    Job *jobs = nullptr;
    size_t count = 0, next = 0, done = 0;
    bool stop = false;
    // The stored and decoded bytes of the chunks of one read, kept from read
    // to read and wiped when the threads stop.
    uint8_t *buffer = nullptr;
    size_t buffer_size = 0;

    void run(Worker &self) {
        std::unique_lock lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stop || next < count; });
            if (stop)
                return;
            Job &job = jobs[next++];
            lock.unlock();
            if (!job.hole) {
                job.result =
                    cmp_decode_object(st, self.mac, transform, self.handle, kKindChunk, job.number,
                                      job.ref, job.stored, job.plain, true, true, &job.decoded);
            }
            lock.lock();
            if (++done == count)
                finished.notify_one();
        }
    }
};

void cmp_pool_free(cmp_pool *pool) {
    if (pool == nullptr)
        return;
    {
        std::lock_guard lock(pool->mutex);
        pool->stop = true;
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
    delete pool;
}

int xqm_compressed_parallel(xqm_compressed *st, unsigned count, xqm_sector_transform transform,
                            void *const *handles, void (*release)(void *)) {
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
    int rc = 0;
    try {
        pool->workers.resize(count);
        pool->threads.reserve(count);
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
    st->pool = pool;
    return 0;
}

int cmp_pool_read(xqm_compressed *st, uint8_t *out, uint64_t pos, uint64_t end) {
    cmp_pool *pool = st->pool;
    const uint64_t chunk_size = st->geo.chunk_size;
    const uint64_t first = pos / chunk_size;
    const uint64_t last = (end - 1) / chunk_size;
    const size_t n = size_t(last - first + 1);
    const size_t work = cmp_object_work_size(st);
    const size_t plain = size_t(chunk_size) + 1;
    if (pool->buffer_size < n * (work + plain)) {
        if (pool->buffer != nullptr) {
            secure_memzero(pool->buffer, pool->buffer_size);
            std::free(pool->buffer);
        }
        pool->buffer_size = n * (work + plain);
        pool->buffer = static_cast<uint8_t *>(std::malloc(pool->buffer_size));
        if (pool->buffer == nullptr) {
            pool->buffer_size = 0;
            return -XQM_ENOMEM;
        }
    }
    std::vector<Job> jobs;
    try {
        jobs.resize(n, Job{});
    } catch (...) {
        return -XQM_ENOMEM;
    }
    {
        std::lock_guard lock(pool->mutex);
        pool->jobs = jobs.data();
        pool->count = pool->next = pool->done = 0;
    }
    // Look up and read in image order, handing each chunk to the threads as
    // soon as its bytes are in; a failure here ends the batch, and only the
    // chunks before it are decoded.
    int failure = 0;
    size_t queued = 0;
    for (; queued < n; ++queued) {
        Job &job = jobs[queued];
        job.number = first + queued;
        job.stored = pool->buffer + queued * (work + plain);
        job.plain = job.stored + work;
        job.decoded = job.plain;
        failure = cmp_lookup_chunk(st, job.number, &job.ref);
        if (failure != 0)
            break;
        const uint32_t logical = chunk_logical_length(st->geo, job.number);
        job.hole = ref_is_zero(job.ref);
        if (job.hole) {
            std::memset(job.plain, 0, logical);
        } else {
            failure = check_object_ref(st->geo, job.ref, logical, cmp_nonce_prefix(st),
                                       st->cp[st->current].file_end, false);
            if (failure == 0)
                failure = cmp_read_stored(st, job.number, job.ref, job.stored);
            if (failure != 0)
                break;
        }
        // Chunks go to the threads in groups: a wake-up per chunk would cost
        // more than the chunk.
        if ((queued + 1) % kGroup == 0) {
            {
                std::lock_guard lock(pool->mutex);
                pool->count = queued + 1;
            }
            pool->work.notify_all();
        }
    }
    {
        std::unique_lock lock(pool->mutex);
        if (pool->count < queued) {
            pool->count = queued;
            pool->work.notify_all();
        }
        pool->finished.wait(lock, [&] { return pool->done == pool->count; });
        pool->jobs = nullptr;
        pool->count = pool->next = pool->done = 0;
    }
    for (size_t i = 0; i < queued; ++i) {
        const Job &job = jobs[i];
        if (job.result != 0)
            return job.result;
        const uint64_t object_start = job.number == 0 ? kUnit : job.number * chunk_size;
        const uint64_t object_end =
            std::min<uint64_t>((job.number + 1) * chunk_size, st->geo.virtual_size);
        const uint64_t from = std::max(pos, object_start);
        const uint64_t to = std::min(end, object_end);
        std::memcpy(out + (from - pos), job.decoded + (from - object_start), to - from);
    }
    return failure;
}
