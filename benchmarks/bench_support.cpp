// Plain images, reference timings and interleaved runs for the benchmarks.
#include "bench_support.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Builds a reproducible disk image for the benchmarks to work on, times reference operations
// against the steady clock, and turns repeated timings into medians and ratios. The image and
// timing helpers stop the whole program through fail when a file operation or cp goes wrong, so a
// caller never gets a time from such a run. A caller wraps its measurements as steps for
// interleaved, which keeps one sample list per step and reduces each with median. The returned
// medians can then go to print_ratio in pairs.
extern char **environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void fail(const char *program, const char *what, int code) {
    std::fprintf(stderr, "%s: %s failed (%d)\n", program, what, code);
    std::exit(1);
}

void plain_image_file(const char *program, const std::string &path, uint64_t size) {
    // O_EXCL refuses an existing path, so an image never overwrites another file.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(program, "creating the plain image", errno);
    }
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    // The generator's state must not be zero, since shifts and xors would keep it zero. It carries
    // over from block to block, and the fixed start gives the same bytes on every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t at = 0; at < size; at += 1 << 20) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        auto *bytes = reinterpret_cast<uint8_t *>(block.data());
        if (at == 0) {
            // Clears the superblock's whole 1024 bytes as well as what precedes it, so every field
            // not set below reads as zero.
            std::memset(bytes, 0, 2048);
            uint8_t *sb = bytes + 1024;
            const uint32_t blocks = static_cast<uint32_t>(size / 1024);
            // The groups of 8192 blocks are rounded up, leaving out block 0. For 1 GiB, blocks is
            // 1048576, (1048575 + 8191) / 8192 gives 128, and 128 * 128 stores 16384.
            const uint32_t fields[][2] = {{0, ((blocks - 1 + 8191) / 8192) * 128},
                                          {4, blocks},
                                          {20, 1},
                                          {32, 8192},
                                          {40, 128},
                                          {76, 1}};
            for (const auto &f : fields) {
                std::memcpy(sb + f[0], &f[1], 4);
            }
            sb[56] = 0x53;
            sb[57] = 0xEF;
        }
        // A short write counts as a failure too. Whole blocks are written, so a size between two
        // multiples of 1 MiB would be rounded up.
        if (pwrite(fd, bytes, 1 << 20, static_cast<off_t>(at)) != 1 << 20) {
            fail(program, "writing the plain image", errno);
        }
    }
    close(fd);
}

// The open descriptor keeps the unlinked file's data alive; the caller owns it, and closing it
// frees the space.
int plain_image(const char *program, const std::string &path, uint64_t size) {
    plain_image_file(program, path, size);
    const int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    return ro;
}

double cp_seconds(const char *program, const std::string &from, const std::string &to,
                  bool fsync_output) {
    const char *argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        fail(program, "starting cp", 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // This is the raw wait status, not the exit code: a cp that exits with 1 is reported as
        // 256.
        fail(program, "cp", status);
    }
    if (fsync_output) {
        // fsync flushes the file's data whichever descriptor it is given, so a read-only one will
        // do. It falls inside the timed span, while the unlink below comes after the clock is
        // read.
        const int fd = open(to.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            fail(program, "fsync of the copy", errno);
        }
        close(fd);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    unlink(to.c_str());
    return seconds;
}

double read_seconds(const char *program, const std::string &path) {
    // Allocated and filled before the clock starts, so its first page faults are not timed.
    std::vector<uint8_t> buffer(256 * 1024);
    const auto start = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(program, "opening the file to read", errno);
    }
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
    }
    if (got < 0) {
        fail(program, "reading the file", errno);
    }
    close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double raw_xts_seconds(uint64_t size) {
    std::vector<uint8_t> buffer(64 * 1024, 0xA5);
    uint8_t key[64];
    for (int i = 0; i < 64; ++i) {
        key[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key schedule is set up once, outside the timing. The later calls pass no cipher or key
    // and change only the IV.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, nullptr);
    const auto start = Clock::now();
    // Runs on across passes over the buffer: each pass covers 128 sectors, so the second starts at
    // sector 128. A size of 100000 takes two whole passes, 131072 bytes.
    uint64_t sector = 0;
    for (uint64_t done = 0; done < size; done += buffer.size()) {
        for (size_t at = 0; at < buffer.size(); at += 512, ++sector) {
            uint8_t iv[16] = {};
            std::memcpy(iv, &sector, 8);
            int out = 0;
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_DecryptUpdate(ctx, buffer.data() + at, &out, buffer.data() + at, 512);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EVP_CIPHER_CTX_free(ctx);
    return seconds;
}

// Takes its own copy, so sorting leaves the caller's sample order alone. An even count averages
// the middle two: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// Needs at least one round, because the lowest and highest are read from each step's samples.
std::vector<double> interleaved(const char *program, int rounds, const std::vector<Step> &steps) {
    std::vector<std::vector<double>> samples(steps.size());
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%s: %d interleaved rounds, %ld cores, load %.2f %.2f %.2f before\n", program,
                rounds, sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    // Shows the heading before the long runs begin, even when output goes to a pipe.
    std::fflush(stdout);
    for (int round = 0; round < rounds; ++round) {
        // Steps are nested inside rounds, A B A B rather than A A B B, so a slow drift in the
        // machine's speed touches all of them alike.
        for (size_t i = 0; i < steps.size(); ++i) {
            sync();
            samples[i].push_back(steps[i].run());
        }
    }
    getloadavg(load, 3);
    std::printf("load %.2f %.2f %.2f after\n", load[0], load[1], load[2]);
    std::printf("%-34s %9s %9s %9s\n", "median of each step (s)", "median", "lowest", "highest");
    std::vector<double> medians;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto [low, high] = std::minmax_element(samples[i].begin(), samples[i].end());
        medians.push_back(median(samples[i]));
        std::printf("%-34s %9.3f %9.3f %9.3f\n", steps[i].name.c_str(), medians.back(), *low,
                    *high);
    }
    return medians;
}

// A ratio above 1 means the measured step was slower: 3.0 s against 2.0 s prints 1.50. An empty
// goal drops its label, but the pointer must not be null.
void print_ratio(const char *name, double measured, const char *reference_name, double reference,
                 const char *goal) {
    std::printf("%-34s / %-34s %6.2f%s%s\n", name, reference_name, measured / reference,
                goal[0] != '\0' ? "   goal " : "", goal);
}

}  // namespace bench
