// Compressed containers over block I/O tables (in memory and failing the Nth
// operation) and crash safety: a process killed at any write or flush of a
// workload (the states its recorded writes leave, each rebuilt in turn) leaves
// a container that reopens to a checkpoint of the model.
#include "compressed_support.h"

#include "testsupport/kdf_cost.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

// The steps of a sequential read that takes chunks 4 to 9 whole and in parts,
// then reads some of them again.
struct ReadStep {
    const char *what;
    uint64_t offset;
    size_t length;
    bool from_buffer;  // no transfer of chunk bytes (where they can be counted)
};
const ReadStep kReadAgainSteps[] = {
    {"chunks 4 to 6 whole", 4 * 16384, 3 * 16384, false},
    {"chunk 7, first quarter", 7 * 16384, 4096, true},
    {"chunk 7, second quarter", 7 * 16384 + 4096, 4096, true},
    {"chunk 7, the rest", 7 * 16384 + 8192, 8192, true},
    {"chunks 8 and 9 whole", 8 * 16384, 2 * 16384, true},
    {"chunk 8 again", 8 * 16384, 16384, false},
    {"chunk 7 again, in part", 7 * 16384 + 100, 5000, false},
    {"chunks 6 to 10 across chunk edges", 6 * 16384 + 1, 4 * 16384, false},
};

// Whole chunks of a local file are decoded inside the read-ahead buffer, parts
// of chunks from a copy: a chunk read again, whole or in parts, must still
// read as written. A remote file's buffer keeps its stored bytes.
TEST(CompressedBlockIo, ChunksTakenFromTheReadAheadBufferReadAgainIntact) {
    Remote r;
    for (const ReadStep &step : kReadAgainSteps) {
        SCOPED_TRACE(std::string("remote: ") + step.what);
        const size_t before = r.io.read_lengths.size();
        std::vector<uint8_t> out;
        ASSERT_EQ(r.read(step.offset, step.length, &out), 0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), r.image.begin() + long(step.offset)));
        size_t chunk_transfers = 0;
        for (size_t i = before; i < r.io.read_lengths.size(); ++i)
            chunk_transfers += r.io.read_lengths[i] != 4096 ? 1 : 0;  // nodes are 4096
        if (step.from_buffer) {
            EXPECT_EQ(chunk_transfers, 0u);
        }
    }

    testsupport::TempDir dir;
    const std::string path = dir.file("local.xqm");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    xqm_compressed *st = nullptr;
    Cipher cipher;
    ASSERT_EQ(create_over(nullptr, fd, r.image.size(), 16384, 0, &st, cipher), 0);
    ASSERT_EQ(
        xqm_compressed_write(st, Cipher::transform, &cipher, r.image.data(), r.image.size(), 0), 0);
    ASSERT_EQ(xqm_compressed_finish(st), 0);
    xqm_compressed_close(st);
    st = nullptr;
    ASSERT_EQ(open_fd(fd, &st, cipher), 0);
    for (const ReadStep &step : kReadAgainSteps) {
        SCOPED_TRACE(std::string("local: ") + step.what);
        std::vector<uint8_t> out(step.length);
        EXPECT_EQ(xqm_compressed_read(st, Cipher::transform, &cipher, out.data(), step.length,
                                      step.offset),
                  0);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), r.image.begin() + long(step.offset)));
    }
    xqm_compressed_close(st);
    close(fd);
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

// Over a sound connection, data that fails authentication is damaged where
// the server keeps it: that read fails, and the connection, other reads and
// writes go on.
TEST(CompressedBlockIo, DamagedDataFailsItsReadAloneAndTheConnectionGoesOn) {
    Remote r;
    Ref chunk5{};
    ASSERT_EQ(cmp_lookup_chunk(r.st, 5, &chunk5), 0);
    r.io.data[chunk5.offset + 700] ^= 0x40;
    std::vector<uint8_t> out;
    EXPECT_EQ(r.read(5 * 16384 + 10, 100, &out), -XQM_EILSEQ);
    EXPECT_EQ(xqm_compressed_write_error(r.st), 0);
    ASSERT_EQ(r.read(6 * 16384, 16384, &out), 0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), r.image.begin() + 6 * 16384));
    EXPECT_EQ(r.read(0, r.image.size(), &out), -XQM_EILSEQ);
    const std::vector<uint8_t> data(100, 0x3c);
    EXPECT_EQ(xqm_compressed_write(r.st, Cipher::transform, &r.cipher, data.data(), data.size(),
                                   9 * 16384),
              0);
    EXPECT_EQ(xqm_compressed_finish(r.st), 0);
    ASSERT_EQ(r.read(9 * 16384, data.size(), &out), 0);
    EXPECT_EQ(out, data);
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

// Block I/O over a local file that records every write and flush it passes
// on, in order: the state a process killed at its Nth write or flush leaves
// is the file before the run plus the writes before the Nth, and the first
// half of the Nth when it is a write (a torn write).
struct RecordingFile {
    struct Op {
        bool flush = false;
        uint64_t offset = 0;
        std::vector<uint8_t> data;
    };
    int fd;
    std::vector<Op> ops;
    xqm_block_io table{};
    explicit RecordingFile(int descriptor) : fd(descriptor) {
        table.context = this;
        table.read = [](void *c, void *b, uint64_t n, uint64_t off) {
            return pread(static_cast<RecordingFile *>(c)->fd, b, n, off_t(off)) == ssize_t(n)
                       ? 0
                       : -XQM_EIO;
        };
        table.write = [](void *c, const void *b, uint64_t n, uint64_t off) {
            auto *k = static_cast<RecordingFile *>(c);
            const auto *bytes = static_cast<const uint8_t *>(b);
            k->ops.push_back(Op{false, off, std::vector<uint8_t>(bytes, bytes + n)});
            return pwrite(k->fd, b, n, off_t(off)) == ssize_t(n) ? 0 : -XQM_EIO;
        };
        table.size = [](void *c, uint64_t *out) {
            const off_t end = lseek(static_cast<RecordingFile *>(c)->fd, 0, SEEK_END);
            *out = uint64_t(end);
            return end < 0 ? -XQM_EIO : 0;
        };
        table.flush = [](void *c) {
            auto *k = static_cast<RecordingFile *>(c);
            k->ops.push_back(Op{true, 0, {}});
            return fsync(k->fd) == 0 ? 0 : -XQM_EIO;
        };
        table.health = [](void *) { return 0; };
    }
};

struct Step {
    uint64_t offset;
    std::vector<uint8_t> data;
};

// Opens the container under a table as a local one; with threads, batched
// writes are built on `count` threads (handles of their own in `threads`).
int open_local(const xqm_block_io *io, uint64_t length, xqm_compressed **st, Cipher &cipher,
               Cipher *threads = nullptr, unsigned count = 0) {
    uint64_t size = 0;
    uint32_t id = 0;
    int rc = cmp_probe_local(io, length, st, &size, &id);
    if (rc != 1)
        return rc == 0 ? -1000 : rc;
    uint8_t key[64];
    rc = xqm_compressed_unlock_with_keyfile(*st, kPassword, nullptr, key, &size, &id);
    if (rc != 0)
        return rc;
    cipher.setup(id, key);
    rc = xqm_compressed_batch_writes(*st);
    std::vector<void *> handles;
    for (unsigned i = 0; i < count; ++i) {
        threads[i].setup(id, key);
        handles.push_back(&threads[i]);
    }
    if (rc == 0 && count != 0)
        rc = xqm_compressed_parallel(*st, count, Cipher::transform, handles.data(), nullptr);
    return rc;
}

// Runs the steps through a fresh state over the file; 0 or the first error.
// With threads, the batched writes build their chunks on three threads.
int run_steps(RecordingFile &file, const std::vector<Step> &steps, bool batched,
              bool threads = false) {
    xqm_compressed *st = nullptr;
    Cipher cipher;
    Cipher workers[3];
    int rc = 0;
    if (threads) {
        const off_t length = lseek(file.fd, 0, SEEK_END);
        rc = open_local(&file.table, uint64_t(length), &st, cipher, workers, 3);
    } else {
        rc = open_io(&file.table, &st, cipher);
    }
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
                 uint64_t chunks = 12, uint64_t step_chunks = 2, bool threads = false) {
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
    // One run, every write and flush recorded; the run is the same up to any
    // point a kill could stop it at.
    std::vector<RecordingFile::Op> ops;
    {
        int fd = fresh_copy();
        ASSERT_GE(fd, 0);
        RecordingFile file(fd);
        ASSERT_EQ(run_steps(file, steps, batched, threads), 0);
        ops = std::move(file.ops);
        close(fd);
    }
    const long total = long(ops.size());
    ASSERT_GT(total, 10);
    size_t last_model = 0;
    std::vector<uint8_t> killed = base_bytes;  // the writes before operation n applied
    for (long n = 0; n < total; ++n) {
        SCOPED_TRACE("killed at operation " + std::to_string(n));
        const RecordingFile::Op &op = ops[size_t(n)];
        int fd = open(work.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, killed.data(), killed.size(), 0), ssize_t(killed.size()));
        if (!op.flush) {
            const size_t torn = op.data.size() / 2;
            ASSERT_EQ(pwrite(fd, op.data.data(), torn, off_t(op.offset)), ssize_t(torn));
        }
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
        if (!op.flush) {
            if (killed.size() < op.offset + op.data.size())
                killed.resize(op.offset + op.data.size(), 0);
            std::copy(op.data.begin(), op.data.end(), killed.begin() + long(op.offset));
        }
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

// --- batched writes built on threads -------------------------------------------

// A workload of batched writes over a container of `chunks` chunks: long
// writes from chunk boundaries (the runs the threads build) and from inside
// chunks, short ones, rewrites of what the same batch wrote, zeroed runs, one
// write of the whole image (more old chunks retired than one transaction can
// free, so that it checkpoints inside a run), each of mixed data; a flush
// after every third.
struct Workload {
    std::vector<Step> steps;
    std::vector<uint8_t> image;  // at the end
};

Workload batched_workload(const std::vector<uint8_t> &start, uint32_t chunk, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Workload w;
    std::vector<uint8_t> &image = w.image;
    image = start;
    const uint64_t chunks = image.size() / chunk;
    for (int i = 0; i < 18; ++i) {
        Step s;
        const uint64_t first = rng() % chunks;
        uint64_t length = chunk * (1 + rng() % std::min<uint64_t>(150, chunks - first));
        s.offset = first * chunk;
        if (i == 1) {
            s.offset = 0;
            length = image.size();
        } else if (rng() % 3 == 0) {
            s.offset += 1 + rng() % (chunk - 1);  // starts inside a chunk
            length = std::min<uint64_t>(length, image.size() - s.offset);
        }
        while (s.data.size() < length) {
            const size_t piece = std::min<size_t>(length - s.data.size(), 1 + rng() % (3 * chunk));
            const std::vector<uint8_t> more = mixed_bytes(rng, piece);
            s.data.insert(s.data.end(), more.begin(), more.end());
        }
        std::copy(s.data.begin(), s.data.end(), image.begin() + long(s.offset));
        w.steps.push_back(std::move(s));
    }
    return w;
}

// Runs the workload with batched writes; 0 or the first failure.
int run_workload(xqm_compressed *st, Cipher &cipher, const Workload &w) {
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < w.steps.size(); ++i) {
        rc = xqm_compressed_write(st, Cipher::transform, &cipher, w.steps[i].data.data(),
                                  w.steps[i].data.size(), w.steps[i].offset);
        if (rc == 0 && i % 3 == 2)
            rc = xqm_compressed_sync(st);
    }
    return rc == 0 ? xqm_compressed_finish(st) : rc;
}

// A container of `chunks` chunks with a first image written and checkpointed.
std::vector<uint8_t> written_container(uint32_t chunk, uint64_t chunks, uint32_t compression,
                                       std::vector<uint8_t> *image) {
    MemIo io;
    Cipher cipher;
    xqm_compressed *st = nullptr;
    std::mt19937_64 rng(chunks + compression);
    image->clear();
    while (image->size() < chunks * chunk) {
        const std::vector<uint8_t> more =
            mixed_bytes(rng, std::min<size_t>(chunks * chunk - image->size(), 2 * chunk + 100));
        image->insert(image->end(), more.begin(), more.end());
    }
    EXPECT_EQ(create_over(&io.table, -1, image->size(), chunk, compression, &st, cipher), 0);
    EXPECT_EQ(xqm_compressed_write(st, Cipher::transform, &cipher, image->data(), image->size(), 0),
              0);
    EXPECT_EQ(xqm_compressed_finish(st), 0);
    xqm_compressed_close(st);
    return io.data;
}

// Reopens the bytes of a container (serially) and reads its image, every
// node and chunk authenticated on the way, and recounts its allocation tree.
int reopen_and_read(const std::vector<uint8_t> &bytes, std::vector<uint8_t> *image) {
    MemIo io;
    io.data = bytes;
    xqm_compressed *st = nullptr;
    Cipher cipher;
    int rc = open_local(&io.table, io.data.size(), &st, cipher);
    if (rc == 0)
        rc = xqm_compressed_read(st, Cipher::transform, &cipher, image->data(), image->size(), 0);
    if (rc == 0)
        rc = cmp_check_allocator(st);
    xqm_compressed_close(st);
    return rc;
}

// One run of the workload over a copy of the container's bytes, serially or
// on three threads, with a write of the table or a sector's transform failing.
struct WorkloadRun {
    MemIo io;
    int result = 0;
    WorkloadRun(const std::vector<uint8_t> &bytes, const Workload &w, bool threads,
                long fail_write = -1, uint64_t fail_sector = UINT64_MAX) {
        io.data = bytes;
        xqm_compressed *st = nullptr;
        Cipher cipher;
        Cipher workers[3];
        result = open_local(&io.table, io.data.size(), &st, cipher, workers, threads ? 3 : 0);
        if (fail_write >= 0)
            io.fail_write_at = io.writes + fail_write;
        cipher.fail_sector = fail_sector;
        for (Cipher &c : workers)
            c.fail_sector = fail_sector;
        if (result == 0)
            result = run_workload(st, cipher, w);
        xqm_compressed_close(st);
    }
};

// The threads change how a batch is built, not what reaches the file: every
// object and node lands where a serial write puts it, with the same bytes
// (AES-XTS takes no nonce, so the files are identical), written in the same
// order, and the result reopens to the workload's image.
TEST(CompressedWriteRun, ThreadsWriteTheFileASerialWriteWrites) {
    for (uint32_t compression : {0u, 1u}) {
        SCOPED_TRACE(compression);
        std::vector<uint8_t> image;
        const std::vector<uint8_t> base = written_container(4096, 400, compression, &image);
        const Workload w = batched_workload(image, 4096, 40 + compression);
        const WorkloadRun serial(base, w, false);
        const WorkloadRun threaded(base, w, true);
        ASSERT_EQ(serial.result, 0);
        ASSERT_EQ(threaded.result, 0);
        EXPECT_EQ(threaded.io.writes, serial.io.writes);
        EXPECT_EQ(threaded.io.flushes, serial.io.flushes);
        EXPECT_TRUE(threaded.io.data == serial.io.data) << "the files differ";
        std::vector<uint8_t> out(image.size());
        EXPECT_EQ(reopen_and_read(threaded.io.data, &out), 0);
        EXPECT_TRUE(out == w.image);
    }
}

// A mounted filesystem rewriting a large file: 1 MiB batched writes of whole
// chunks, each followed by a checkpoint. Once the nodes of both checkpoints
// were seen, nothing is read back: every node a transaction starts from,
// the allocation nodes of the other checkpoint (where a node's new copy may
// go) included, is kept, whatever the nodes' numbers, and the old chunks are
// replaced whole.
TEST(CompressedWriteRun, RewritesOfWholeChunksReadNothingBack) {
    MemIo io;
    Cipher cipher;
    xqm_compressed *st = nullptr;
    const uint64_t size = 1ull << 30;  // three allocation levels, 65 bitmap leaves
    ASSERT_EQ(create_over(&io.table, -1, size, 16384, 1, &st, cipher), 0);
    const std::vector<uint8_t> first = bytes(16384, 1);
    ASSERT_EQ(xqm_compressed_write(st, Cipher::transform, &cipher, first.data(), first.size(), 0),
              0);
    ASSERT_EQ(xqm_compressed_finish(st), 0);
    xqm_compressed_close(st);
    st = nullptr;
    ASSERT_EQ(open_local(&io.table, io.data.size(), &st, cipher), 0);
    const std::vector<uint8_t> mib = bytes(1 << 20, 2);
    long reads_before = 0;
    for (int round = 0; round < 4; ++round) {
        if (round == 3)
            reads_before = io.reads;
        for (uint64_t i = 1; i <= 4; ++i) {
            ASSERT_EQ(xqm_compressed_write(st, Cipher::transform, &cipher, mib.data(), mib.size(),
                                           i << 20),
                      0);
            ASSERT_EQ(xqm_compressed_sync(st), 0);
        }
    }
    EXPECT_EQ(io.reads, reads_before);
    EXPECT_EQ(xqm_compressed_finish(st), 0);
    xqm_compressed_close(st);
}

// Into a file, the threads write objects placed one after the other with one
// call; the file holds what a serial write leaves all the same.
TEST(CompressedWriteRun, ThreadsWriteAFileASerialWriteWrites) {
    std::vector<uint8_t> image;
    const std::vector<uint8_t> base = written_container(16384, 120, 1, &image);
    const Workload w = batched_workload(image, 16384, 44);
    testsupport::TempDir dir;
    std::vector<uint8_t> files[2];
    for (int threads = 0; threads < 2; ++threads) {
        SCOPED_TRACE(threads);
        const std::string path = dir.file("c" + std::to_string(threads) + ".xqm");
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, base.data(), base.size(), 0), ssize_t(base.size()));
        xqm_block_io table{};
        xqm_file_io_init(&table, &fd);
        xqm_compressed *st = nullptr;
        Cipher cipher;
        Cipher workers[3];
        EXPECT_EQ(open_local(&table, base.size(), &st, cipher, workers, threads != 0 ? 3 : 0), 0);
        EXPECT_EQ(run_workload(st, cipher, w), 0);
        xqm_compressed_close(st);
        files[threads].resize(size_t(lseek(fd, 0, SEEK_END)));
        EXPECT_EQ(pread(fd, files[threads].data(), files[threads].size(), 0),
                  ssize_t(files[threads].size()));
        close(fd);
    }
    EXPECT_TRUE(files[0] == files[1]) << "the files differ";
    std::vector<uint8_t> out(image.size());
    EXPECT_EQ(reopen_and_read(files[1], &out), 0);
    EXPECT_TRUE(out == w.image);
}

// A write failing anywhere in a batch (a chunk's, a node's, a header's) or a
// chunk's encryption failing on a thread: the threads return the failure a
// serial write returns, leave the same bytes, and the file reopens to a sound
// checkpoint, as after a crash.
TEST(CompressedWriteRun, AFailureInsideABatchIsTheSerialWritesFailure) {
    std::vector<uint8_t> image;
    const std::vector<uint8_t> base = written_container(4096, 400, 1, &image);
    const Workload w = batched_workload(image, 4096, 43);
    const WorkloadRun clean(base, w, false);
    ASSERT_EQ(clean.result, 0);
    const long writes = clean.io.writes;
    ASSERT_GT(writes, 200);
    struct Case {
        long fail_write;
        uint64_t fail_sector;
    };
    std::vector<Case> cases;
    for (long n = 3; n < writes; n += writes / 9)
        cases.push_back({n, UINT64_MAX});
    // A sector of chunk 200, which the whole-image write builds on a thread,
    // alone and after a failed write of an earlier chunk of the same run.
    const uint64_t sector = 200 * 4096 / 512 + 3;
    cases.push_back({-1, sector});
    const WorkloadRun probe(base, w, false, -1, sector);
    ASSERT_EQ(probe.result, -XQM_EIO);
    cases.push_back({probe.io.writes - 4, sector});
    for (const Case &c : cases) {
        SCOPED_TRACE("write " + std::to_string(c.fail_write) + ", sector " +
                     std::to_string(c.fail_sector));
        const WorkloadRun serial(base, w, false, c.fail_write, c.fail_sector);
        const WorkloadRun threaded(base, w, true, c.fail_write, c.fail_sector);
        ASSERT_NE(serial.result, 0);
        EXPECT_EQ(threaded.result, serial.result);
        EXPECT_EQ(threaded.io.writes, serial.io.writes);
        EXPECT_TRUE(threaded.io.data == serial.io.data) << "the files differ";
        std::vector<uint8_t> out(image.size());
        EXPECT_EQ(reopen_and_read(threaded.io.data, &out), 0);
    }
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

// The same with the chunks of the batch built on threads: every write and
// flush still comes in the order of a serial write, and a kill between them
// leaves a checkpoint.
TEST(CompressedCrash, KilledAtEveryWriteOrFlushOfABatchBuiltOnThreads) {
    crash_sweep(4096, 1, 3, 14, true, 96, 64, true);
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
