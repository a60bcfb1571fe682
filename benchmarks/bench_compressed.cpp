// Benchmark of compressed containers: sequential write and read throughput of
// an AES container with 16 KiB chunks, compression off and on, batched writes
// flushed every 8 MiB as a mounted filesystem sends them (built on the
// threads a mounted container starts, and on the calling thread alone), each run five times
// interleaved with OpenSSL's AES-256-XTS over as many bytes; LZ4 block
// throughput of the same data, and the bytes written to the file per byte
// written to the image (write amplification).
#include "bench_support.h"
#include "xqm/compressed.h"
#include "xqm/crypto.h"

#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kMiB = 1024 * 1024;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Bytes this process has passed to write calls so far.
uint64_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:")
            return value;
    }
    return 0;
}

// One MiB of mixed data: incompressible, text-like and sparse parts.
void fill(std::vector<uint8_t> &buf, uint64_t mib) {
    std::mt19937_64 rng(mib);
    for (size_t i = 0; i < buf.size(); i += 16384) {
        const int kind = int((i / 16384 + mib) % 3);
        for (size_t j = i; j < i + 16384; ++j) {
            buf[j] = kind == 0   ? uint8_t(rng())
                     : kind == 1 ? uint8_t("Brimvale mixed text "[j % 20])
                                 : uint8_t(j % 512 < 16 ? j : 0);
        }
    }
}

struct Aes {
    xqm_aes *aes = nullptr;
    ~Aes() { xqm_aes_free(aes); }
    static int transform(void *handle, uint8_t *sector, uint64_t number, const uint8_t *,
                         int direction) {
        return xqm_aes_transform(static_cast<Aes *>(handle)->aes, sector, number, direction);
    }
};

// Eight distinct MiB of mixed data, generated once and cycled, so that data
// generation stays out of the timings.
const std::vector<uint8_t> &pattern(uint64_t mib) {
    static std::vector<std::vector<uint8_t>> patterns;
    if (patterns.empty()) {
        for (uint64_t i = 0; i < 8; ++i) {
            patterns.emplace_back(kMiB);
            fill(patterns.back(), i);
        }
    }
    return patterns[mib % 8];
}

struct Result {
    double write_seconds, read_seconds, threaded_seconds, amplification;
};

// As many decoding threads as a whole-container copy starts: one core left for
// the reading thread, at most six.
constexpr unsigned kMostThreads = 6;
unsigned decoding_threads() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 2 ? std::min<unsigned>(kMostThreads, unsigned(cores - 1)) : 2;
}

constexpr uint64_t kFlushEvery = 8;  // MiB

int run_container(const std::string &path, uint64_t mib, uint32_t compression, bool private_output,
                  bool write_threads, Result *out) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    xqm_compressed *st = nullptr;
    uint8_t key[64];
    int rc =
        xqm_compressed_create_argon2id(fd, mib * kMiB, 16384, compression, "benchmark", &st, key);
    Aes aes;
    if (rc == 0)
        rc = xqm_aes_create(key, &aes.aes);
    if (rc == 0)
        rc = xqm_compressed_batch_writes(st);
    if (rc == 0 && private_output)
        rc = xqm_compressed_private_output(st);
    // As many threads as a copy's decoding: a mounted container's writes get
    // as many.
    const unsigned threads = decoding_threads();
    Aes copies[kMostThreads];
    void *handles[kMostThreads];
    for (unsigned i = 0; i < threads; ++i) {
        if (rc == 0)
            rc = xqm_aes_create(key, &copies[i].aes);
        handles[i] = &copies[i];
    }
    if (rc == 0 && write_threads)
        rc = xqm_compressed_parallel(st, threads, Aes::transform, handles, nullptr);
    std::vector<uint8_t> back(kMiB);
    const uint64_t before = written_bytes();
    double t0 = now();
    for (uint64_t m = 0; rc == 0 && m < mib; ++m) {
        rc = xqm_compressed_write(st, Aes::transform, &aes, pattern(m).data(), kMiB, m * kMiB);
        if (rc == 0 && (m + 1) % kFlushEvery == 0)
            rc = xqm_compressed_sync(st);
    }
    if (rc == 0)
        rc = xqm_compressed_finish(st);
    if (rc == 0)
        rc = fsync(fd);
    const double write_time = now() - t0;
    const uint64_t file_bytes = written_bytes() - before;
    xqm_compressed_parallel(st, 0, nullptr, nullptr, nullptr);
    // Reads are timed alone: the check of what they return is not part of them.
    auto timed_reads = [&] {
        double seconds = 0;
        for (uint64_t m = 0; rc == 0 && m < mib; ++m) {
            const double start = now();
            rc = xqm_compressed_read(st, Aes::transform, &aes, back.data(), kMiB, m * kMiB);
            seconds += now() - start;
            if (rc == 0 && pattern(m) != back)
                rc = -1;
        }
        return seconds;
    };
    const double read_time = timed_reads();
    // The same reads with the decoding threads of a whole-container copy.
    if (rc == 0)
        rc = xqm_compressed_parallel(st, threads, Aes::transform, handles, nullptr);
    out->threaded_seconds = timed_reads();
    xqm_compressed_parallel(st, 0, nullptr, nullptr, nullptr);
    out->write_seconds = write_time;
    out->read_seconds = read_time;
    out->amplification = double(file_bytes) / double(mib * kMiB);
    xqm_compressed_close(st);
    close(fd);
    return rc;
}

// Random 4 KiB rewrites, each made durable on its own, over a written image.
int run_rewrites(const std::string &path, double *amplification) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    xqm_compressed *st = nullptr;
    uint8_t key[64];
    const uint64_t mib = 64;
    int rc = xqm_compressed_create_argon2id(fd, mib * kMiB, 16384, 0, "benchmark", &st, key);
    Aes aes;
    if (rc == 0)
        rc = xqm_aes_create(key, &aes.aes);
    std::vector<uint8_t> buf(kMiB);
    for (uint64_t m = 0; rc == 0 && m < mib; ++m) {
        fill(buf, m + 1000);
        rc = xqm_compressed_write(st, Aes::transform, &aes, buf.data(), kMiB, m * kMiB);
    }
    std::mt19937_64 rng(42);
    const int count = 2000;
    const uint64_t before = written_bytes();
    for (int i = 0; rc == 0 && i < count; ++i) {
        for (size_t j = 0; j < 4096; ++j)
            buf[j] = uint8_t(rng());
        rc = xqm_compressed_write(st, Aes::transform, &aes, buf.data(), 4096,
                                  (rng() % (mib * 256)) * 4096);
    }
    *amplification = double(written_bytes() - before) / (4096.0 * count);
    if (rc == 0)
        rc = xqm_compressed_finish(st);
    xqm_compressed_close(st);
    close(fd);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::string dir = argc > 2 ? argv[2] : "/var/tmp";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string path = dir + "/bv-bench-compressed." + std::to_string(getpid()) + ".xqm";
    if (mib == 0 || rounds < 1) {
        std::fprintf(stderr, "usage: bv-bench-compressed [MiB] [directory] [rounds]\n");
        return 2;
    }
    // LZ4 blocks of 16 KiB over the same data.
    std::vector<uint8_t> buf(kMiB), packed(size_t(LZ4_compressBound(16384)) * 64), plain(16384);
    double lz4_c = 0, lz4_d = 0;
    pattern(0);
    for (uint64_t m = 0; m < mib; ++m) {
        buf = pattern(m);
        double t = now();
        int sizes[64];
        const int bound = LZ4_compressBound(16384);
        for (int c = 0; c < 64; ++c) {
            sizes[c] = LZ4_compress_default(reinterpret_cast<const char *>(buf.data() + 16384 * c),
                                            reinterpret_cast<char *>(packed.data() + bound * c),
                                            16384, bound);
        }
        lz4_c += now() - t;
        t = now();
        for (int c = 0; c < 64; ++c) {
            LZ4_decompress_safe(reinterpret_cast<const char *>(packed.data() + bound * c),
                                reinterpret_cast<char *>(plain.data()), sizes[c], 16384);
        }
        lz4_d += now() - t;
    }
    struct Run {
        uint32_t compression;
        bool private_output;
        bool write_threads;
        const char *name;
    } runs[] = {{0, false, true, "off, flush every 8 MiB"},
                {1, false, true, "on, flush every 8 MiB"},
                {0, true, true, "off, no flushes"},
                {0, false, false, "off, 8 MiB, 1 thread"},
                {1, false, false, "on, 8 MiB, 1 thread"}};
    constexpr int kRuns = sizeof runs / sizeof runs[0];
    // Every round times the reference and each container once, in turn.
    std::vector<double> raw_times;
    std::vector<std::vector<double>> writes(kRuns), reads(kRuns), threaded(kRuns);
    double amp[kRuns] = {};
    double load[3] = {};
    getloadavg(load, 3);
    std::printf(
        "image: %llu MiB of mixed data, AES-256-XTS, 16 KiB chunks, batched writes; "
        "%d rounds, %ld cores, load %.2f %.2f %.2f\n",
        static_cast<unsigned long long>(mib), rounds, sysconf(_SC_NPROCESSORS_ONLN), load[0],
        load[1], load[2]);
    for (int round = 0; round < rounds; ++round) {
        sync();
        raw_times.push_back(bench::raw_xts_seconds(mib * kMiB));
        for (int i = 0; i < kRuns; ++i) {
            Result r{};
            sync();
            const int rc = run_container(path, mib, runs[i].compression, runs[i].private_output,
                                         runs[i].write_threads, &r);
            unlink(path.c_str());
            if (rc != 0) {
                std::fprintf(stderr, "container run failed: %d\n", rc);
                return 1;
            }
            writes[i].push_back(r.write_seconds);
            reads[i].push_back(r.read_seconds);
            threaded[i].push_back(r.threaded_seconds);
            amp[i] = r.amplification;
        }
    }
    getloadavg(load, 3);
    const double raw_mbs = double(mib) / bench::median(raw_times);
    std::printf("load after: %.2f %.2f %.2f; medians:\n", load[0], load[1], load[2]);
    std::printf("raw AES-256-XTS (OpenSSL): %8.1f MiB/s\n", raw_mbs);
    std::printf("LZ4 block compress:        %8.1f MiB/s\n", double(mib) / lz4_c);
    std::printf("LZ4 block decompress:      %8.1f MiB/s\n", double(mib) / lz4_d);
    for (int i = 0; i < kRuns; ++i) {
        const double w = double(mib) / bench::median(writes[i]);
        const double r = double(mib) / bench::median(reads[i]);
        // The ratio within each round (the write against the raw run just
        // before it) shows how far the shared machine moved the figures.
        double lowest = 1e9, highest = 0;
        for (size_t k = 0; k < writes[i].size(); ++k) {
            lowest = std::min(lowest, raw_times[k] / writes[i][k]);
            highest = std::max(highest, raw_times[k] / writes[i][k]);
        }
        std::printf(
            "%-22s write: %8.1f MiB/s (%.2f of raw XTS, goal >= 0.5; rounds %.2f-%.2f), %.2f "
            "bytes written per byte\n",
            runs[i].name, w, w / raw_mbs, lowest, highest, amp[i]);
        const double t = double(mib) / bench::median(threaded[i]);
        std::printf("%-22s read:  %8.1f MiB/s (%.2f of raw XTS, goal >= 0.5 single-threaded)\n",
                    runs[i].name, r, r / raw_mbs);
        std::printf(
            "%-22s read with %u decoding threads: %8.1f MiB/s (%.2f of raw XTS, goal "
            ">= 1.0)\n",
            runs[i].name, decoding_threads(), t, t / raw_mbs);
    }
    double amplification = 0;
    const int rc = run_rewrites(path, &amplification);
    unlink(path.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "rewrite run failed: %d\n", rc);
        return 1;
    }
    std::printf(
        "random 4 KiB rewrites:  %.2f bytes written per byte (each write its own checkpoint)\n",
        amplification);
    return 0;
}
