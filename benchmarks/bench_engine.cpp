// Time and peak memory of quorlin-engine's export and verify-full of a
// compressed AES-256-XTS container (1 GiB unless --size says otherwise), each
// run several times interleaved with its references: cp of the container
// (plus an fsync of the copy for export), a read of the container, OpenSSL's
// AES-256-XTS decryption of as many bytes, and cp plus fsync of the plain
// image that a user would otherwise copy.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/executable.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

namespace {

constexpr char kProgram[] = "bv-bench-engine";
constexpr char kPassword[] = "benchmark password";
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what, int code) {
    bench::fail(kProgram, what, code);
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: %s [--size BYTES[K|M|G]] [--chunk 4096|16384|65536] [--dir DIRECTORY]\n"
                 "          [--rounds N] [--argon2id]\n"
                 "  --size  image size, a multiple of 1 MiB (default 1G)\n"
                 "  --chunk chunk size of the container (default 16384, as convert and replace)\n"
                 "  --dir   where the container and the outputs are written (default /var/tmp)\n"
                 "  --rounds interleaved runs of every command (default 5)\n"
                 "  --argon2id a revision-9 container (Argon2id, 64 MiB), as create and convert "
                 "make\n",
                 kProgram);
    std::exit(2);
}

// "1073741824", "1024M", "1G": a positive multiple of 1 MiB, else 0.
uint64_t parse_size(const char *text) {
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || text[0] == '-') {
        return 0;
    }
    unsigned shift = 0;
    if (*end == 'K' || *end == 'k') {
        shift = 10;
    } else if (*end == 'M' || *end == 'm') {
        shift = 20;
    } else if (*end == 'G' || *end == 'g') {
        shift = 30;
    }
    if (shift != 0) {
        ++end;
    }
    if (*end != '\0' || value > (UINT64_MAX >> shift)) {
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(value) << shift;
    return size % (1 << 20) == 0 ? size : 0;
}

// The engine beside this program's own executable.
std::string engine_path() {
    char self[4096];
    if (xqm_platform_executable(self, sizeof self) < 0) {
        fail("finding the benchmark's own path", errno);
    }
    std::string path(self);
    return path.substr(0, path.rfind('/') + 1) + "quorlin-engine";
}

// A kind-1 credential request: kind, algorithm 255, password length, no system key.
std::string password_request() {
    std::string out;
    for (uint32_t field : {1u, 255u, static_cast<uint32_t>(std::strlen(kPassword)), 0u}) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>(field >> (8 * i)));
        }
    }
    return out + kPassword;
}

struct EngineRun {
    double seconds;
    double peak_mib;
};

// Runs the engine as a client does (fixed environment, the request on standard
// input, event lines discarded) and takes its peak resident size from wait4.
EngineRun run_engine(const std::string &engine, const std::vector<std::string> &args) {
    std::vector<std::string> words{engine};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char path_entry[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char lang_entry[] = "LANG=en_US.UTF-8";
    char *env[] = {path_entry, lang_entry, nullptr};

    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        fail("pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, engine.c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (rc != 0) {
        fail("starting quorlin-engine", rc);
    }
    const std::string request = password_request();
    if (write(input[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        fail("writing the credential request", errno);
    }
    close(input[1]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(args[0].c_str(), status);
    }
    return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A compressed AES container with PBKDF2 keys (revision 7), or with Argon2id
// keys (revision 9, 64 MiB of key derivation before any copy): encrypted as a
// salted container first, then copied into chunks without compression.
void make_container(const std::string &dir, const std::string &container, uint64_t size,
                    uint32_t chunk, bool argon2id) {
    const int plain = bench::plain_image(kProgram, dir + "/plain.img", size);
    const std::string salted = dir + "/salted.xqm";
    int rc = xqm_encrypt_new(plain, kPassword, 9, salted.c_str(), nullptr, nullptr);
    close(plain);
    if (rc != 0) {
        fail("encrypting the plain image", rc);
    }
    xqm_container *handle = nullptr;
    rc = xqm_open_mode(salted.c_str(), XQM_OPEN_SHARED, &handle);
    if (rc == 0) {
        rc = xqm_set_credentials(handle, kPassword, 255);
    }
    if (rc == 0) {
        // Naming the cipher asks for Argon2id.
        rc = argon2id ? xqm_convert_new(handle, kPassword, 9, container.c_str(), chunk, 0, nullptr,
                                        nullptr)
                      : xqm_rekey_compressed(handle, kPassword, container.c_str(), chunk, 0,
                                             nullptr, nullptr);
    }
    if (handle != nullptr) {
        xqm_close(handle);
    }
    unlink(salted.c_str());
    if (rc != 0) {
        fail("writing the compressed container", rc);
    }
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t size = uint64_t{1} << 30;
    uint32_t chunk = 16384;
    std::string base = "/var/tmp";
    int rounds = 5;
    bool argon2id = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            size = parse_size(argv[++i]);
            if (size == 0) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc) {
            const std::string text = argv[++i];
            if (text != "4096" && text != "16384" && text != "65536") {
                usage();
            }
            chunk = static_cast<uint32_t>(std::stoul(text));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
            if (rounds < 1) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--argon2id") == 0) {
            argon2id = true;
        } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            base = argv[++i];
        } else {
            usage();
        }
    }
    const std::string engine = engine_path();
    if (access(engine.c_str(), X_OK) != 0) {
        fail("finding quorlin-engine beside the benchmark", errno);
    }
    std::string dir = base + "/bv-bench-engine.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        fail("mkdtemp", errno);
    }
    if (xqm_use_builtin_system_key() != 0) {
        fail("loading the system key", 0);
    }
    const std::string container = dir + "/bench.xqm";
    const std::string exported = dir + "/bench.img";
    std::printf("%s: %.0f MiB compressed AES-256-XTS container (%u-byte chunks, %s) in %s\n",
                kProgram, static_cast<double>(size) / (1 << 20), chunk,
                argon2id ? "Argon2id" : "PBKDF2", dir.c_str());
    std::fflush(stdout);
    make_container(dir, container, size, chunk, argon2id);

    const std::string plain = dir + "/plain.img";
    bench::plain_image_file(kProgram, plain, size);

    double peak[3] = {};
    auto engine_step = [&](int which, std::vector<std::string> args) {
        return [&, which, args] {
            const EngineRun run = run_engine(engine, args);
            peak[which] = std::max(peak[which], run.peak_mib);
            if (args[0] == "export") {
                struct stat st;
                if (stat(exported.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
                    fail("checking the exported image", errno);
                }
                unlink(exported.c_str());
            }
            return run.seconds;
        };
    };
    const std::vector<bench::Step> steps = {
        {"cp of the container",
         [&] { return bench::cp_seconds(kProgram, container, dir + "/copy", false); }},
        {"cp + fsync of the container",
         [&] { return bench::cp_seconds(kProgram, container, dir + "/copy", true); }},
        {"read of the container", [&] { return bench::read_seconds(kProgram, container); }},
        {"cp + fsync of the plain image",
         [&] { return bench::cp_seconds(kProgram, plain, dir + "/copy", true); }},
        {"raw AES-256-XTS (OpenSSL)", [&] { return bench::raw_xts_seconds(size); }},
        {"engine verify (unlock)", engine_step(0, {"verify", container})},
        {"engine export", engine_step(1, {"export", container, exported})},
        {"engine verify-full", engine_step(2, {"verify-full", container})},
    };
    const std::vector<double> m = bench::interleaved(kProgram, rounds, steps);
    unlink(container.c_str());
    unlink(plain.c_str());
    rmdir(dir.c_str());
    const double cp = m[0], cp_sync = m[1], read = m[2], plain_cp = m[3], raw = m[4];
    const double unlock = m[5], exp = m[6], full = m[7];
    std::printf("ratios of medians:\n");
    bench::print_ratio("engine export", exp, "cp + fsync + raw XTS", cp_sync + raw, "<= 1.5");
    bench::print_ratio("export without the unlock", exp - unlock, "cp + fsync + raw XTS",
                       cp_sync + raw, "<= 1.5");
    bench::print_ratio("engine verify-full", full, "read + raw XTS", read + raw, "<= 1.2");
    bench::print_ratio("verify-full without the unlock", full - unlock, "read + raw XTS",
                       read + raw, "<= 1.2");
    bench::print_ratio("engine export", exp, "cp + fsync of the plain image", plain_cp, "");
    bench::print_ratio("engine verify-full", full, "cp + fsync of the plain image", plain_cp, "");
    bench::print_ratio("cp of the container", cp, "cp + fsync of the plain image", plain_cp, "");
    std::printf(
        "peak memory: verify %.1f MiB, export %.1f MiB, verify-full %.1f MiB "
        "(goal: key derivation (64 MiB for Argon2id) + < 32 MiB)\n",
        peak[0], peak[1], peak[2]);
    return 0;
}
