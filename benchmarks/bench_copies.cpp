// Time and peak memory of the export and the full verification of a 1 GiB
// salted AES-256-XTS container, against cp of the same file and raw
// AES-256-XTS decryption of 1 GiB measured in the same run.
#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

extern char **environ;

namespace {

constexpr uint64_t kImageSize = uint64_t{1} << 30;
constexpr char kPassword[] = "benchmark password";
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what, int code) {
    std::fprintf(stderr, "bv-bench-copies: %s failed (%d)\n", what, code);
    std::exit(1);
}

// Writes the plain image: blank sector 0, an ext2 superblock at byte 1024
// (what the structure probe recognises) and pseudo-random data.
int plain_image(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("creating the plain image", errno);
    }
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t at = 0; at < kImageSize; at += 1 << 20) {
        for (auto &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        auto *bytes = reinterpret_cast<uint8_t *>(block.data());
        if (at == 0) {
            std::memset(bytes, 0, 2048);
            uint8_t *sb = bytes + 1024;
            const uint32_t blocks = static_cast<uint32_t>(kImageSize / 1024);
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
        if (pwrite(fd, bytes, 1 << 20, static_cast<off_t>(at)) != 1 << 20) {
            fail("writing the plain image", errno);
        }
    }
    close(fd);
    const int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(path.c_str());
    return ro;
}

struct ChildRun {
    double seconds;
    double peak_mib;
};

// Runs `work` in a child process, which reports its own time; the child's
// peak resident size comes from wait4.
template <typename Work>
ChildRun in_child(const char *what, Work work) {
    int fds[2];
    if (pipe(fds) != 0) {
        fail("pipe", errno);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto start = Clock::now();
        const int rc = work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) {
            _exit(1);
        }
        (void)!write(fds[1], &seconds, sizeof seconds);
        _exit(0);
    }
    close(fds[1]);
    double seconds = 0;
    const bool got = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(what, status);
    }
    return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

double cp_seconds(const std::string &from, const std::string &to) {
    const char *argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/cp", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        fail("starting cp", 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("cp", status);
    }
    unlink(to.c_str());
    return seconds;
}

// Raw AES-256-XTS decryption of 1 GiB, one 512-byte data unit per call as a
// sector cipher must, over a 64 KiB buffer.
double raw_xts_seconds() {
    std::vector<uint8_t> buffer(64 * 1024, 0xA5);
    uint8_t key[64];
    for (int i = 0; i < 64; ++i) {
        key[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_xts(), nullptr, key, nullptr);
    const auto start = Clock::now();
    uint64_t sector = 0;
    for (uint64_t done = 0; done < kImageSize; done += buffer.size()) {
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

int open_unlocked(const std::string &path, xqm_container **out) {
    int rc = xqm_use_builtin_system_key();
    if (rc == 0) {
        rc = xqm_open_mode(path.c_str(), 1, out);
    }
    if (rc == 0) {
        rc = xqm_set_credentials(*out, kPassword, 255);
    }
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    std::string dir = base + "/bv-bench-copies.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        fail("mkdtemp", errno);
    }
    const std::string container = dir + "/bench.xqm";
    const std::string exported = dir + "/bench.img";
    if (xqm_use_builtin_system_key() != 0) {
        fail("loading the system key", 0);
    }
    std::printf("bv-bench-copies: 1 GiB salted AES-256-XTS container in %s\n", dir.c_str());
    const int plain = plain_image(dir + "/plain.img");
    auto start = Clock::now();
    int rc = xqm_encrypt_new(plain, kPassword, 9, container.c_str(), nullptr, nullptr);
    const double create = std::chrono::duration<double>(Clock::now() - start).count();
    close(plain);
    if (rc != 0) {
        fail("creating the container", rc);
    }

    const double cp = cp_seconds(container, dir + "/copy.xqm");
    const double raw = raw_xts_seconds();
    const ChildRun exp = in_child("export", [&] {
        xqm_container *h = nullptr;
        int r = open_unlocked(container, &h);
        if (r == 0) {
            r = xqm_export_new(h, exported.c_str(), nullptr, nullptr);
        }
        xqm_close(h);
        return r;
    });
    unlink(exported.c_str());
    const ChildRun ver = in_child("verify-full", [&] {
        xqm_container *h = nullptr;
        int r = open_unlocked(container, &h);
        if (r == 0) {
            r = xqm_verify_full(h, nullptr, nullptr);
        }
        xqm_close(h);
        return r;
    });
    unlink(container.c_str());
    rmdir(dir.c_str());

    std::printf("%-34s %8.2f s\n", "create (encrypt + read-back)", create);
    std::printf("%-34s %8.2f s\n", "cp of the container", cp);
    std::printf("%-34s %8.2f s\n", "raw AES-256-XTS decryption", raw);
    std::printf(
        "%-34s %8.2f s   /cp %.2f   /raw %.2f   /(cp+raw) %.2f (goal <= 2)   peak %.1f MiB "
        "(goal < 64)\n",
        "export", exp.seconds, exp.seconds / cp, exp.seconds / raw, exp.seconds / (cp + raw),
        exp.peak_mib);
    std::printf(
        "%-34s %8.2f s   /cp %.2f   /raw %.2f   /(cp+raw) %.2f                peak %.1f "
        "MiB (goal < 64)\n",
        "verify-full", ver.seconds, ver.seconds / cp, ver.seconds / raw, ver.seconds / (cp + raw),
        ver.peak_mib);
    return 0;
}
