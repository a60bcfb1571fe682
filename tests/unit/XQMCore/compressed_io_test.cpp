// Compressed containers over block I/O tables (in memory and failing the Nth
// operation) and crash safety: a child killed at every write or flush of a
// workload leaves a container that reopens to a checkpoint of the model.
#include "compressed_support.h"

#include "testsupport/kdf_cost.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The containers of these tests are made and reopened here: their keys derive
// at the low test cost.
const testsupport::LowKdfCost kLowCostForThisBinary;

using namespace cmptest;
using namespace cmp;

const uint8_t kSalt[32] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                           1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const char *const kPassword = "pass phrase";

int create_over(const xqm_block_io *io, int fd, uint64_t size, uint32_t chunk, uint32_t compression,
                xqm_compressed **st, Cipher &cipher) {
    cmp_create_args a{};
    a.fd = fd;
    a.io = io;
    a.virtual_size = size;
    a.revision = 7;
    a.cipher = 9;
    a.chunk_size = chunk;
    a.compression = compression;
    a.password = kPassword;
    a.salt = kSalt;
    uint8_t key[64];
    const int rc = cmp_create(a, st, key);
    if (rc == 0)
        cipher.setup(9, key);
    return rc;
}

int open_io(const xqm_block_io *io, xqm_compressed **st, Cipher &cipher) {
    uint64_t size = 0;
    uint32_t id = 0;
    int rc = xqm_compressed_probe_io(io, st, &size, &id);
    if (rc != 1)
        return rc == 0 ? -1000 : rc;
    uint8_t key[64];
    rc = xqm_compressed_unlock_with_keyfile(*st, kPassword, nullptr, key, &size, &id);
    if (rc == 0)
        cipher.setup(id, key);
    return rc;
}

int open_fd(int fd, xqm_compressed **st, Cipher &cipher) {
    uint64_t size = 0;
    uint32_t id = 0;
    int rc = xqm_compressed_probe(fd, st, &size, &id);
    if (rc != 1)
        return rc == 0 ? -1000 : rc;
    uint8_t key[64];
    rc = xqm_compressed_unlock_with_keyfile(*st, kPassword, nullptr, key, &size, &id);
    if (rc == 0)
        cipher.setup(id, key);
    return rc;
}

std::vector<uint8_t> bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// A network container of 16 chunks of 16 KiB, every chunk written in order.
struct Remote {
    MemIo io;
    Cipher cipher;
    xqm_compressed *st = nullptr;
    std::vector<uint8_t> image;
    Remote() : image(bytes(16 * 16384, 77)) {
        EXPECT_EQ(create_over(&io.table, -1, image.size(), 16384, 0, &st, cipher), 0);
        EXPECT_EQ(
            xqm_compressed_write(st, Cipher::transform, &cipher, image.data(), image.size(), 0), 0);
        EXPECT_EQ(xqm_compressed_finish(st), 0);
        xqm_compressed_close(st);
        st = nullptr;
        EXPECT_EQ(open_io(&io.table, &st, cipher), 0);
    }
    ~Remote() { xqm_compressed_close(st); }
    int read(uint64_t offset, size_t length, std::vector<uint8_t> *out) {
        out->assign(length, 0);
        return xqm_compressed_read(st, Cipher::transform, &cipher, out->data(), length, offset);
    }
};

TEST(CompressedBlockIo, RoundTripOverAnInMemoryTable) {
    Remote r;
    EXPECT_EQ(xqm_compressed_network_profile(r.st), 1);
    std::vector<uint8_t> out;
    ASSERT_EQ(r.read(0, r.image.size(), &out), 0);
    EXPECT_EQ(out, r.image);
    ASSERT_EQ(r.read(1000, 50000, &out), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.image.begin() + 1000));
}

TEST(CompressedBlockIo, SequentialReadsGrowIntoReadAhead) {
    Remote r;
    std::vector<uint8_t> out;
    r.io.read_lengths.clear();
    for (uint64_t chunk = 4; chunk < 7; ++chunk) {
        ASSERT_EQ(r.read(chunk * 16384, 16384, &out), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), r.image.begin() + long(chunk * 16384)));
    }
    std::vector<uint64_t> chunk_reads;
    for (uint64_t n : r.io.read_lengths) {
        if (n != 4096)
            chunk_reads.push_back(n);  // node reads are 4096 bytes
    }
    ASSERT_EQ(chunk_reads.size(), 3u);
    EXPECT_EQ(chunk_reads[0], 16384u);
    EXPECT_EQ(chunk_reads[1], 16384u);
    EXPECT_GT(chunk_reads[2], 16384u);
    EXPECT_LE(chunk_reads[2], 256u * 1024);
    // The next chunks come from the buffer without a transfer.
    const size_t before = r.io.read_lengths.size();
    ASSERT_EQ(r.read(7 * 16384, 16384, &out), 0);
    for (size_t i = before; i < r.io.read_lengths.size(); ++i)
        EXPECT_EQ(r.io.read_lengths[i], 4096u);
}

TEST(CompressedBlockIo, FailedReadIsStickyAndReported) {
    Remote r;
    std::vector<uint8_t> out;
    r.io.fail_read_at = r.io.reads;
    EXPECT_EQ(r.read(5 * 16384, 100, &out), -XQM_ETIMEDOUT);
    EXPECT_EQ(xqm_compressed_write_error(r.st), -XQM_ETIMEDOUT);
    EXPECT_EQ(r.read(0, 100, &out), -XQM_ETIMEDOUT);
    EXPECT_EQ(xqm_compressed_sync(r.st), -XQM_ETIMEDOUT);
    EXPECT_EQ(xqm_compressed_write(r.st, Cipher::transform, &r.cipher, out.data(), 10, 0),
              -XQM_ETIMEDOUT);
}

TEST(CompressedBlockIo, FailedWriteKeepsTheOldCheckpoint) {
    for (long nth = 0; nth < 4; ++nth) {
        SCOPED_TRACE(nth);
        Remote r;
        ASSERT_EQ(xqm_compressed_begin_write(r.st), 0);
        r.io.fail_write_at = r.io.writes + nth;
        const std::vector<uint8_t> data(20000, 0x7e);
        EXPECT_EQ(xqm_compressed_write(r.st, Cipher::transform, &r.cipher, data.data(), data.size(),
                                       4096),
                  -XQM_ETIMEDOUT);
        EXPECT_EQ(xqm_compressed_finish(r.st), -XQM_ETIMEDOUT);
        xqm_compressed_close(r.st);
        r.st = nullptr;
        r.io.sticky = 0;
        r.io.fail_write_at = -1;
        ASSERT_EQ(open_io(&r.io.table, &r.st, r.cipher), 0);
        std::vector<uint8_t> out;
        ASSERT_EQ(r.read(0, r.image.size(), &out), 0);
        EXPECT_EQ(out, r.image);
    }
}

TEST(CompressedBlockIo, ProbeNeedsEveryOperationAndAskesHealthFirst) {
    MemIo io;
    xqm_compressed *st = nullptr;
    xqm_block_io partial = io.table;
    partial.health = nullptr;
    EXPECT_EQ(xqm_compressed_probe_io(&partial, &st, nullptr, nullptr), -XQM_EINVAL);
    io.sticky = -XQM_ECONNRESET;
    EXPECT_EQ(xqm_compressed_probe_io(&io.table, &st, nullptr, nullptr), -XQM_ECONNRESET);
    io.sticky = 0;
    io.data.assign(9000, 0);
    EXPECT_EQ(xqm_compressed_probe_io(&io.table, &st, nullptr, nullptr), 0);
    EXPECT_EQ(st, nullptr);
}

// --- crash safety ------------------------------------------------------------

// Block I/O over a local file that kills the process at its Nth write or
// flush; a write it kills at is torn: only its first half reaches the file.
struct KillingFile {
    int fd;
    long ops = 0;
    long kill_at;
    xqm_block_io table{};
    KillingFile(int descriptor, long nth) : fd(descriptor), kill_at(nth) {
        table.context = this;
        table.read = [](void *c, void *b, uint64_t n, uint64_t off) {
            return pread(static_cast<KillingFile *>(c)->fd, b, n, off_t(off)) == ssize_t(n)
                       ? 0
                       : -XQM_EIO;
        };
        table.write = [](void *c, const void *b, uint64_t n, uint64_t off) {
            auto *k = static_cast<KillingFile *>(c);
            if (k->ops++ == k->kill_at) {
                if (pwrite(k->fd, b, n / 2, off_t(off)) < 0)
                    _exit(3);
                raise(SIGKILL);
            }
            return pwrite(k->fd, b, n, off_t(off)) == ssize_t(n) ? 0 : -XQM_EIO;
        };
        table.size = [](void *c, uint64_t *out) {
            const off_t end = lseek(static_cast<KillingFile *>(c)->fd, 0, SEEK_END);
            *out = uint64_t(end);
            return end < 0 ? -XQM_EIO : 0;
        };
        table.flush = [](void *c) {
            auto *k = static_cast<KillingFile *>(c);
            if (k->ops++ == k->kill_at)
                raise(SIGKILL);
            return fsync(k->fd) == 0 ? 0 : -XQM_EIO;
        };
        table.health = [](void *) { return 0; };
    }
};

struct Step {
    uint64_t offset;
    std::vector<uint8_t> data;
};

// Runs the steps through a fresh state over the file; 0 or the first error.
int run_steps(KillingFile &file, const std::vector<Step> &steps, bool batched) {
    xqm_compressed *st = nullptr;
    Cipher cipher;
    int rc = open_io(&file.table, &st, cipher);
    if (rc == 0 && batched)
        rc = xqm_compressed_batch_writes(st);
    for (size_t i = 0; rc == 0 && i < steps.size(); ++i) {
        rc = xqm_compressed_write(st, Cipher::transform, &cipher, steps[i].data.data(),
                                  steps[i].data.size(), steps[i].offset);
        if (rc == 0 && batched && i % 3 == 2)
            rc = xqm_compressed_sync(st);
    }
    if (rc == 0)
        rc = xqm_compressed_finish(st);
    xqm_compressed_close(st);
    return rc;
}

void crash_sweep(uint32_t chunk, uint32_t compression, int step_count, uint64_t seed, bool batched,
                 uint64_t chunks = 12, uint64_t step_chunks = 2) {
    testsupport::TempDir dir;
    const std::string base = dir.file("base.xqm");
    const uint64_t size = chunks * chunk;
    std::vector<uint8_t> image(size, 0);
    {
        int fd = open(base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        xqm_compressed *st = nullptr;
        Cipher cipher;
        ASSERT_EQ(create_over(nullptr, fd, size, chunk, compression, &st, cipher), 0);
        image = bytes(size, seed);
        for (uint64_t c = 2; c < 5; ++c)
            std::fill_n(image.begin() + long(c * chunk), chunk, 0);
        ASSERT_EQ(xqm_compressed_write(st, Cipher::transform, &cipher, image.data(), size, 0), 0);
        ASSERT_EQ(xqm_compressed_finish(st), 0);
        xqm_compressed_close(st);
        close(fd);
    }
    // The workload and the image after each of its checkpoints.
    std::mt19937_64 rng(seed);
    std::vector<Step> steps;
    std::vector<std::vector<uint8_t>> models{image};
    for (int i = 0; i < step_count; ++i) {
        Step s;
        s.offset = rng() % (size - 1);
        const size_t length =
            size_t(1 + rng() % std::min<uint64_t>(size - s.offset, step_chunks * chunk));
        s.data = mixed_bytes(rng, length);
        std::copy(s.data.begin(), s.data.end(), image.begin() + long(s.offset));
        if (!batched || i % 3 == 2 || i + 1 == step_count)
            models.push_back(image);
        steps.push_back(std::move(s));
    }
    const std::string work = dir.file("work.xqm");
    std::vector<uint8_t> base_bytes;
    {
        int fd = open(base.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        base_bytes.resize(size_t(lseek(fd, 0, SEEK_END)));
        ASSERT_EQ(pread(fd, base_bytes.data(), base_bytes.size(), 0), ssize_t(base_bytes.size()));
        close(fd);
    }
    auto fresh_copy = [&]() {
        int fd = open(work.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0 &&
            pwrite(fd, base_bytes.data(), base_bytes.size(), 0) != ssize_t(base_bytes.size())) {
            close(fd);
            fd = -1;
        }
        return fd;
    };
    // Count the operations of a run that is not killed.
    long total = 0;
    {
        int fd = fresh_copy();
        ASSERT_GE(fd, 0);
        KillingFile file(fd, -1);
        ASSERT_EQ(run_steps(file, steps, batched), 0);
        total = file.ops;
        close(fd);
    }
    ASSERT_GT(total, 10);
    size_t last_model = 0;
    for (long n = 0; n < total; ++n) {
        SCOPED_TRACE("killed at operation " + std::to_string(n));
        int fd = fresh_copy();
        ASSERT_GE(fd, 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            KillingFile file(fd, n);
            _exit(run_steps(file, steps, batched) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        xqm_compressed *st = nullptr;
        Cipher cipher;
        ASSERT_EQ(open_fd(fd, &st, cipher), 0);
        std::vector<uint8_t> out(size);
        ASSERT_EQ(xqm_compressed_read(st, Cipher::transform, &cipher, out.data(), size, 0), 0);
        size_t found = models.size();
        for (size_t m = last_model; m < models.size() && found == models.size(); ++m) {
            if (models[m] == out)
                found = m;
        }
        ASSERT_LT(found, models.size()) << "the image is no checkpoint of the model";
        EXPECT_LE(found, last_model + 1);
        last_model = found;
        EXPECT_EQ(cmp_check_allocator(st), 0);
        xqm_compressed_close(st);
        close(fd);
    }
    EXPECT_GE(last_model + 1, models.size() - 1);
}

// A local container over a caller's table (the fault-injecting test seam):
// the decoding threads leave the table to the reading thread, and a failed
// read is reported where a serial read reports it.
TEST(CompressedPipeline, ACallersTableIsReadOnTheReadingThread) {
    MemIo io;
    Cipher cipher;
    xqm_compressed *st = nullptr;
    const std::vector<uint8_t> image = bytes(40 * 16384, 91);
    ASSERT_EQ(create_over(&io.table, -1, image.size(), 16384, 0, &st, cipher), 0);
    ASSERT_EQ(xqm_compressed_write(st, Cipher::transform, &cipher, image.data(), image.size(), 0),
              0);
    ASSERT_EQ(xqm_compressed_finish(st), 0);
    xqm_compressed_close(st);
    st = nullptr;
    uint64_t size = 0;
    uint32_t id = 0;
    ASSERT_EQ(cmp_probe_local(&io.table, io.data.size(), &st, &size, &id), 1);
    uint8_t key[64];
    ASSERT_EQ(xqm_compressed_unlock_with_keyfile(st, kPassword, nullptr, key, &size, &id), 0);
    Cipher threads[3];
    void *handles[3];
    for (int i = 0; i < 3; ++i) {
        threads[i].setup(id, key);
        handles[i] = &threads[i];
    }
    ASSERT_EQ(xqm_compressed_parallel(st, 3, Cipher::transform, handles, nullptr), 0);
    std::vector<uint8_t> out(image.size());
    for (uint64_t at = 0; at < image.size(); at += 65536) {
        ASSERT_EQ(xqm_compressed_read(st, Cipher::transform, &cipher, out.data() + at, 65536, at),
                  0);
    }
    EXPECT_EQ(out, image);
    io.fail_read_at = io.reads + 2;
    EXPECT_EQ(xqm_compressed_read(st, Cipher::transform, &cipher, out.data(), image.size(), 0),
              -XQM_ETIMEDOUT);
    // A failed read waits for the threads: they decoded, the table was not theirs.
    int decoded = 0;
    for (const Cipher &c : threads)
        decoded += c.transforms;
    EXPECT_GT(decoded, 0);
    xqm_compressed_close(st);
}

TEST(CompressedCrash, KilledAtEveryWriteOrFlushReopensToACheckpoint) {
    crash_sweep(4096, 1, 4, 11, false);
}

TEST(CompressedCrash, KilledAtEveryWriteOrFlushOfBatchedTransactions) {
    crash_sweep(16384, 0, 4, 12, true);
}

// A batched transaction holds far more than the 32 chunks of an unbatched
// write, and its chunks reach the file before its checkpoint.
TEST(CompressedCrash, KilledAtEveryWriteOrFlushOfALongBatchedTransaction) {
    crash_sweep(4096, 1, 3, 13, true, 96, 64);
}

// The full sweep: ./core_compressed_io_tests --gtest_also_run_disabled_tests
TEST(CompressedCrash, DISABLED_FullSweep) {
    for (uint32_t chunk : {4096u, 16384u, 65536u}) {
        for (uint32_t compression : {0u, 1u}) {
            for (bool batched : {false, true}) {
                crash_sweep(chunk, compression, 20, chunk + compression, batched);
            }
        }
    }
}

}  // namespace
