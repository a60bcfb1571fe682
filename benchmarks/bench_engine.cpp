// Time and peak memory of quorlin-engine's export and verify-full of a
// compressed AES-256-XTS container (1 GiB unless --size says otherwise), each
// run several times interleaved with its references: cp of the container
// (plus an fsync of the copy for export), a read of the container, OpenSSL's
// AES-256-XTS decryption of as many bytes, and cp plus fsync of the plain
// image that a user would otherwise copy.
//
// With --create, instead: the creation and the export of empty ext4, exFAT
// and NTFS containers of each size asked for, as brimvale create runs them,
// beside the filesystem's formatter alone on a sparse file of the same size;
// the growth of each time from the smallest size to the largest, and the
// exported image's blocks on the host against the data its guest uses.
//
// With --whole, instead: verify-full and repair of containers of each size
// asked for, empty and with one file of data, each size's time as a ratio to
// the smallest's, and where each repair spent its time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench_mount.h"
#include "bench_support.h"
#include "child_environment.h"
#include "create.h"
#include "platform/executable.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/credential_request.h"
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
                 "       %s --create SIZE[,SIZE...] [--filesystems NAME[,NAME...]]\n"
                 "          [--no-export] [--dir DIRECTORY] [--rounds N]\n"
                 "       %s --whole SIZE[,SIZE...] [--data BYTES] [--filesystems NAME[,NAME...]]\n"
                 "          [--dir DIRECTORY] [--rounds N]\n"
                 "  --size  image size, a multiple of 1 MiB (default 1G)\n"
                 "  --chunk chunk size of the container (default 16384, as convert and replace)\n"
                 "  --dir   where the container and the outputs are written (default /var/tmp)\n"
                 "  --rounds interleaved runs of every command (default 5)\n"
                 "  --argon2id a revision-9 container (Argon2id, 64 MiB), as create and convert "
                 "make\n"
                 "  --create create and export empty containers of these sizes (1G,16G,256G for\n"
                 "          the full sweep) beside mkfs alone; the directory needs each size\n"
                 "          free, as creation asks\n"
                 "  --filesystems with --create: of exfat, ext4 and ntfs (default all three)\n"
                 "  --no-export with --create: no export (one that writes every byte of a\n"
                 "          large image may not fit the disk)\n"
                 "  --whole verify-full and repair of containers of these sizes (1G,16G,256G for\n"
                 "          the full sweep), empty and with data; the directory needs each\n"
                 "          size free, as creation asks and repair reserves, and root (the\n"
                 "          data is written through our filesystem process, a FUSE mount)\n"
                 "  --data  with --whole: the data of the second container of each size\n"
                 "          (default 1G, at most half the image; 0 for none)\n",
                 kProgram, kProgram, kProgram);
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

// A credential request: the password of an existing container (kind 1, the
// cipher found on open), or the new password of a container created with
// AES-256-XTS (kind 2 without a current password), as brimvale sends them.
std::string credential_request(bool creation) {
    const bv_credential_field password{kPassword, static_cast<uint32_t>(std::strlen(kPassword)),
                                       nullptr};
    const bv_credential_field none{};
    const bv_credential_request_parts parts =
        creation ? bv_credential_request_parts{BV_CREDENTIAL_REKEY, 9, none, none, password}
                 : bv_credential_request_parts{BV_CREDENTIAL_PASSWORD, 255, password, none, none};
    std::string out(bv_credential_request_size(&parts), '\0');
    bv_credential_request_write(&parts, out.data(), out.size());
    return out;
}

struct EngineRun {
    double seconds;
    double peak_mib;
    // With phases asked for: each phase word of the event lines where it
    // first appears after another, with the seconds since the start.
    std::vector<std::pair<std::string, double>> phases;
};

// The phase words of the event lines in `text`, each where it begins, with the
// moment they were read.
void note_phases(const std::string &text, double seconds,
                 std::vector<std::pair<std::string, double>> *phases) {
    static const std::regex kPhase("\"phase\":\"([a-z-]+)\"");
    for (auto match = std::sregex_iterator(text.begin(), text.end(), kPhase);
         match != std::sregex_iterator(); ++match) {
        const std::string phase = (*match)[1].str();
        if (phases->empty() || phases->back().first != phase) {
            phases->emplace_back(phase, seconds);
        }
    }
}

// Runs the engine as a client does (fixed environment, the request on standard
// input, event lines read, their phases noted when asked for) and takes its
// peak resident size from wait4.
EngineRun run_engine(const std::string &engine, const std::vector<std::string> &args,
                     const std::string &request = credential_request(false), bool phases = false) {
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
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        fail("pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const auto start = Clock::now();
    pid_t pid = 0;
    int rc = posix_spawn(&pid, engine.c_str(), &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    if (rc != 0) {
        fail("starting quorlin-engine", rc);
    }
    if (write(input[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        fail("writing the credential request", errno);
    }
    close(input[1]);
    EngineRun run{};
    // The event lines: the failure's is printed, the phases noted when asked
    // for. Lines are short and flushed one by one: a read ends where one does.
    std::string events;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(output[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            const std::string text(buffer, static_cast<size_t>(got));
            if (phases) {
                note_phases(text, std::chrono::duration<double>(Clock::now() - start).count(),
                            &run.phases);
            }
            events = text;
        }
    }
    close(output[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s", events.c_str());
        fail(args[0].c_str(), status);
    }
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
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

// ---- The creation sweep (--create) ---------------------------------------

constexpr char kLabel[] = "BENCH";

// The bytes an image's guest uses: all that its own tool does not report as
// free (its metadata included), with free the product of the numbers that
// each pattern's group finds in the report.
struct GuestUsage {
    const char *filesystem;
    std::vector<std::string> tool;  // the image's path goes last
    std::vector<std::string> free;
};

const GuestUsage kUsages[] = {
    {"exfat", {"/sbin/dump.exfat"}, {"Free Clusters:\\s+([0-9]+)", "Cluster size:\\s+([0-9]+)"}},
    {"ext4", {"/sbin/dumpe2fs", "-h"}, {"Free blocks:\\s+([0-9]+)", "Block size:\\s+([0-9]+)"}},
    {"ntfs", {"/bin/ntfscluster", "-i", "-f"}, {"bytes of free space\\s+:\\s+([0-9]+)"}},
};

// Runs a program with the engine's child environment, its standard input
// and error on /dev/null and its standard output into *output when given:
// the seconds it took; fails the benchmark when it does not exit with 0.
double run_program(const std::vector<std::string> &command, std::string *output = nullptr) {
    std::vector<char *> argv;
    std::vector<std::string> words = command;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                               const_cast<char *const *>(engine_child_environment()));
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(out[1]);
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
            output->append(buffer, static_cast<size_t>(got));
        }
        close(out[0]);
    }
    if (rc != 0) {
        fail(command[0].c_str(), rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(command[0].c_str(), status);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The filesystem's formatter alone, as creation runs it, on a new sparse file.
double mkfs_seconds(const std::string &dir, const std::string &filesystem, uint64_t size) {
    const std::string image = dir + "/mkfs.img";
    const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fail("making the sparse file for mkfs", errno);
    }
    close(fd);
    std::vector<std::string> command;
    const int rc = creation_formatter_command(filesystem.c_str(), kLabel, image, &command);
    if (rc != 0) {
        fail("finding the formatter beside the benchmark", rc);
    }
    const double seconds = run_program(command);
    unlink(image.c_str());
    return seconds;
}

uint64_t guest_used(const std::string &filesystem, const std::string &image, uint64_t size) {
    for (const GuestUsage &usage : kUsages) {
        if (filesystem != usage.filesystem) {
            continue;
        }
        std::vector<std::string> command = usage.tool;
        command.push_back(image);
        std::string report;
        run_program(command, &report);
        uint64_t free = 1;
        for (const std::string &pattern : usage.free) {
            std::smatch match;
            if (!std::regex_search(report, match, std::regex(pattern))) {
                fail(("reading the free space from " + usage.tool[0]).c_str(), 0);
            }
            free *= std::stoull(match[1].str());
        }
        return size - std::min(free, size);
    }
    return 0;
}

uint64_t allocated_bytes(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        fail("checking the size on disk", errno);
    }
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string size_text(uint64_t size) {
    std::ostringstream out;
    if (size % (uint64_t{1} << 30) == 0) {
        out << (size >> 30) << " GiB";
    } else {
        out << (size >> 20) << " MiB";
    }
    return out.str();
}

struct SweepResult {
    double mkfs = 0, create = 0, exported = 0;
    uint64_t container = 0, image = 0, used = 0;
};

// One filesystem at one size: mkfs alone, create and export, interleaved.
SweepResult sweep_one(const std::string &engine, const std::string &dir,
                      const std::string &filesystem, uint64_t size, int rounds, bool exports) {
    const std::string container = dir + "/large.xqm";
    const std::string image = dir + "/large.img";
    SweepResult result;
    const std::string name = filesystem + " " + size_text(size);
    std::vector<bench::Step> steps = {
        {name + " mkfs on a sparse file", [&] { return mkfs_seconds(dir, filesystem, size); }},
        {name + " engine create",
         [&] {
             unlink(container.c_str());
             return run_engine(engine,
                               {"create", container, std::to_string(size), filesystem, kLabel,
                                "off", "16384"},
                               credential_request(true))
                 .seconds;
         }},
    };
    if (exports) {
        steps.push_back(
            {name + " engine export", [&] {
                 unlink(image.c_str());
                 const double seconds = run_engine(engine, {"export", container, image}).seconds;
                 result.container = allocated_bytes(container);
                 result.image = allocated_bytes(image);
                 result.used = guest_used(filesystem, image, size);
                 unlink(image.c_str());
                 return seconds;
             }});
    }
    const std::vector<double> m = bench::interleaved(kProgram, rounds, steps);
    if (!exports) {
        result.container = allocated_bytes(container);
    }
    unlink(container.c_str());
    result.mkfs = m[0];
    result.create = m[1];
    result.exported = exports ? m[2] : 0;
    return result;
}

// "1G,16G,256G": the sizes, each a positive multiple of 1 MiB, else empty.
std::vector<uint64_t> parse_sizes(const std::string &text) {
    std::vector<uint64_t> sizes;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) {
        const uint64_t size = parse_size(word.c_str());
        if (size == 0) {
            return {};
        }
        sizes.push_back(size);
    }
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

int creation_sweep(const std::string &engine, const std::string &base,
                   const std::vector<std::string> &filesystems, const std::vector<uint64_t> &sizes,
                   int rounds, bool exports) {
    std::string dir = base + "/bv-bench-engine.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        fail("mkdtemp", errno);
    }
    std::printf(
        "%s: empty containers created (AES-256-XTS, 16 KiB chunks, compression off, as brimvale "
        "create makes them) and exported, in %s\n",
        kProgram, dir.c_str());
    std::map<std::pair<std::string, uint64_t>, SweepResult> results;
    for (const std::string &filesystem : filesystems) {
        for (const uint64_t size : sizes) {
            struct statvfs space {};
            if (statvfs(dir.c_str(), &space) != 0) {
                fail("statvfs", errno);
            }
            // Creation asks for the size and 4096 bytes free; the outputs need
            // a little room of their own.
            const double available =
                static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
            if (available < static_cast<double>(size) + (64 << 20)) {
                std::printf("%s %s: skipped, %.1f GiB free in %s\n", filesystem.c_str(),
                            size_text(size).c_str(), available / (1 << 30), dir.c_str());
                continue;
            }
            std::fflush(stdout);
            results[{filesystem, size}] = sweep_one(engine, dir, filesystem, size, rounds, exports);
        }
    }
    rmdir(dir.c_str());

    std::printf("\n%-6s %8s %9s %9s %9s %14s", "fs", "size", "mkfs s", "create s", "export s",
                "container MiB");
    if (exports) {
        std::printf(" %14s %14s %9s", "export MiB", "guest used MiB", "exp/used");
    }
    std::printf("\n");
    for (const auto &[key, r] : results) {
        std::printf("%-6s %8s %9.3f %9.3f", key.first.c_str(), size_text(key.second).c_str(),
                    r.mkfs, r.create);
        if (exports) {
            std::printf(" %9.3f %14.1f %14.1f %14.1f %9.3f\n", r.exported,
                        static_cast<double>(r.container) / (1 << 20),
                        static_cast<double>(r.image) / (1 << 20),
                        static_cast<double>(r.used) / (1 << 20),
                        static_cast<double>(r.image) / static_cast<double>(r.used));
        } else {
            std::printf(" %9s %14.1f\n", "-", static_cast<double>(r.container) / (1 << 20));
        }
    }
    std::printf(
        "\ngrowth from %s to %s (goal: create <= 3; export's host blocks <= guest used "
        "data + 1%%):\n",
        size_text(sizes.front()).c_str(), size_text(sizes.back()).c_str());
    for (const std::string &filesystem : filesystems) {
        const auto small = results.find({filesystem, sizes.front()});
        const auto large = results.find({filesystem, sizes.back()});
        if (small == results.end() || large == results.end() || small == large) {
            continue;
        }
        std::printf("%-6s mkfs %6.2f   create %6.2f", filesystem.c_str(),
                    large->second.mkfs / small->second.mkfs,
                    large->second.create / small->second.create);
        if (exports) {
            std::printf("   export %6.2f", large->second.exported / small->second.exported);
        }
        std::printf("\n");
    }
    return 0;
}

// ---- The whole-container checks (--whole) --------------------------------

// Our filesystem process of each guest, which writes the data of a container
// "with data" into its plain image (raw mode) before the image is encrypted.
std::string filesystem_process(const std::string &filesystem) {
    return "quorlin-" + filesystem + "-worker-filesystem";
}

// Writes `size` bytes of pseudo-random data (nothing compresses or reads as
// zeros) to a new file, 1 MiB at a time, and flushes it.
void write_random_file(const std::string &path, uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("creating the data file", errno);
    }
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    uint64_t x = 0x2545F4914F6CDD1Dull;
    for (uint64_t at = 0; at < size; at += 1 << 20) {
        for (auto &word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        const size_t length = static_cast<size_t>(std::min<uint64_t>(1 << 20, size - at));
        if (write(fd, block.data(), length) != static_cast<ssize_t>(length)) {
            fail("writing the data file", errno);
        }
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        fail("flushing the data file", errno);
    }
}

// A container as creation makes it (AES-256-XTS, 16 KiB chunks, compression
// off, Argon2id) of a blank image with one file of `data` bytes: the
// formatter's image on a sparse file, the file written through our
// filesystem process in raw mode, then the image encrypted.
void make_filled_container(const std::string &dir, const std::string &filesystem, uint64_t size,
                           uint64_t data, const std::string &container) {
    const std::string image = dir + "/plain.img";
    const int blank = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (blank < 0 || ftruncate(blank, static_cast<off_t>(size)) != 0) {
        fail("making the sparse plain image", errno);
    }
    close(blank);
    std::vector<std::string> command;
    if (creation_formatter_command(filesystem.c_str(), kLabel, image, &command) != 0) {
        fail("finding the formatter beside the benchmark", 0);
    }
    run_program(command);
    // Our filesystem process makes its mount point and removes it.
    const std::string mount_point = dir + "/mnt";
    const pid_t ours = benchmount::start(
        kProgram, {benchmount::beside_me(kProgram, filesystem_process(filesystem).c_str()), "raw",
                   image, mount_point, dir + "/activity.sock", "Benchmark"});
    benchmount::wait_mounted(kProgram, mount_point);
    write_random_file(mount_point + "/data.bin", data);
    benchmount::run(kProgram, {"/usr/bin/fusermount3", "-u", mount_point});
    if (benchmount::finish(ours) != 0) {
        fail("the filesystem process's exit", 0);
    }
    const int plain = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(image.c_str());
    if (plain < 0) {
        fail("opening the plain image", errno);
    }
    const int rc =
        xqm_encrypt_compressed(plain, kPassword, 9, container.c_str(), 16384, 0, nullptr, nullptr);
    close(plain);
    if (rc != 0) {
        fail("encrypting the plain image", rc);
    }
}

struct WholeResult {
    uint64_t data = 0;
    double verify = 0, repair = 0;
    EngineRun repair_run;  // the last repair, with its phases
};

// One container: verify-full and repair, interleaved.
WholeResult whole_one(const std::string &engine, const std::string &dir,
                      const std::string &filesystem, uint64_t size, uint64_t data, int rounds) {
    const std::string container = dir + "/whole.xqm";
    const std::string repaired = dir + "/repaired.xqm";
    const std::string name = filesystem + " " + size_text(size) +
                             (data == 0 ? " empty" : " with " + size_text(data) + " of data");
    if (data == 0) {
        run_engine(engine,
                   {"create", container, std::to_string(size), filesystem, kLabel, "off", "16384"},
                   credential_request(true));
    } else {
        make_filled_container(dir, filesystem, size, data, container);
    }
    WholeResult result;
    result.data = data;
    const std::vector<bench::Step> steps = {
        {name + " engine verify-full",
         [&] {
             return run_engine(engine, {"verify-full", container}).seconds;
         }},
        {name + " engine repair",
         [&] {
             unlink(repaired.c_str());
             result.repair_run = run_engine(engine, {"repair", container, repaired},
                                            credential_request(false), true);
             unlink(repaired.c_str());
             return result.repair_run.seconds;
         }},
    };
    const std::vector<double> m = bench::interleaved(kProgram, rounds, steps);
    unlink(container.c_str());
    result.verify = m[0];
    result.repair = m[1];
    return result;
}

// Where a repair spent its time: each phase of its event lines until the next
// one began, and the time before the first as "start".
std::string phase_times(const EngineRun &run) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(2);
    double from = 0;
    std::string phase = "start";
    for (const auto &[next, at] : run.phases) {
        out << phase << " " << at - from << "  ";
        phase = next;
        from = at;
    }
    out << phase << " " << run.seconds - from;
    return out.str();
}

int whole_sweep(const std::string &engine, const std::string &base,
                const std::vector<std::string> &filesystems, const std::vector<uint64_t> &sizes,
                uint64_t data, int rounds) {
    if (xqm_use_builtin_system_key() != 0) {
        fail("loading the system key", 0);
    }
    std::string dir = base + "/bv-bench-engine.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        fail("mkdtemp", errno);
    }
    std::printf(
        "%s: verify-full and repair of containers as brimvale create makes them (AES-256-XTS, "
        "16 KiB chunks, compression off), empty and with one file of %s of random data (at most "
        "half the image), in %s\n",
        kProgram, size_text(data).c_str(), dir.c_str());
    // (filesystem, data or 0, size)
    std::map<std::tuple<std::string, bool, uint64_t>, WholeResult> results;
    for (const std::string &filesystem : filesystems) {
        for (const bool with_data : {false, true}) {
            if (with_data && data == 0) {
                continue;
            }
            for (const uint64_t size : sizes) {
                const uint64_t amount = with_data ? std::min(data, size / 2) : 0;
                struct statvfs space {};
                if (statvfs(dir.c_str(), &space) != 0) {
                    fail("statvfs", errno);
                }
                // Creation asks for the size free and repair reserves it for
                // its work image; the container and the repaired copy hold
                // the data.
                const double available =
                    static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
                if (available < static_cast<double>(size + 2 * amount) + (256 << 20)) {
                    std::printf("%s %s: skipped, %.1f GiB free in %s\n", filesystem.c_str(),
                                size_text(size).c_str(), available / (1 << 30), dir.c_str());
                    continue;
                }
                std::fflush(stdout);
                results[{filesystem, with_data, size}] =
                    whole_one(engine, dir, filesystem, size, amount, rounds);
            }
        }
    }
    rmdir(dir.c_str());

    std::printf(
        "\nrepair's phases: start (unlocking, reserving the work image, the copy's first "
        "window), repair-copying (the copy and both checker runs, which the engine reports as "
        "one fraction), initializing (encrypting the checked image), verifying (comparing the "
        "new container with it), publishing (and reopening it)\n");
    std::printf("%-6s %8s %9s %14s %9s   %s\n", "fs", "size", "data MiB", "verify-full s",
                "repair s", "the last repair's phases, s");
    for (const auto &[key, r] : results) {
        std::printf("%-6s %8s %9.0f %14.3f %9.3f   %s\n", std::get<0>(key).c_str(),
                    size_text(std::get<2>(key)).c_str(), static_cast<double>(r.data) / (1 << 20),
                    r.verify, r.repair, phase_times(r.repair_run).c_str());
    }
    // Each row against the smallest size that holds as much data.
    std::printf(
        "\neach size's time as a ratio to the smallest size with the same data (goal: "
        "empty %s within 3x of %s):\n",
        size_text(sizes.back()).c_str(), size_text(sizes.front()).c_str());
    for (const auto &[key, r] : results) {
        const auto &[filesystem, with_data, size] = key;
        auto reference = results.end();
        for (auto other = results.begin(); other != results.end(); ++other) {
            const auto &[other_filesystem, other_with_data, other_size] = other->first;
            if (other_filesystem == filesystem && other_with_data == with_data &&
                other->second.data == r.data && other_size < size &&
                (reference == results.end() || other_size < std::get<2>(reference->first))) {
                reference = other;
            }
        }
        if (reference == results.end()) {
            continue;
        }
        std::printf("%-6s %-9s %8s / %-8s verify-full %7.2f   repair %7.2f\n", filesystem.c_str(),
                    with_data ? "with data" : "empty", size_text(size).c_str(),
                    size_text(std::get<2>(reference->first)).c_str(),
                    r.verify / reference->second.verify, r.repair / reference->second.repair);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t size = uint64_t{1} << 30;
    uint32_t chunk = 16384;
    std::string base = "/var/tmp";
    int rounds = 5;
    bool argon2id = false;
    std::vector<uint64_t> creation_sizes;
    std::vector<uint64_t> whole_sizes;
    uint64_t data = uint64_t{1} << 30;
    std::vector<std::string> filesystems{"exfat", "ext4", "ntfs"};
    bool exports = true;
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
        } else if (std::strcmp(argv[i], "--create") == 0 && i + 1 < argc) {
            creation_sizes = parse_sizes(argv[++i]);
            if (creation_sizes.empty()) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--whole") == 0 && i + 1 < argc) {
            whole_sizes = parse_sizes(argv[++i]);
            if (whole_sizes.empty()) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
            const char *text = argv[++i];
            data = std::strcmp(text, "0") == 0 ? 0 : parse_size(text);
            if (data == 0 && std::strcmp(text, "0") != 0) {
                usage();
            }
        } else if (std::strcmp(argv[i], "--no-export") == 0) {
            exports = false;
        } else if (std::strcmp(argv[i], "--filesystems") == 0 && i + 1 < argc) {
            filesystems.clear();
            std::istringstream in(argv[++i]);
            for (std::string name; std::getline(in, name, ',');) {
                if (name != "exfat" && name != "ext4" && name != "ntfs") {
                    usage();
                }
                filesystems.push_back(name);
            }
        } else {
            usage();
        }
    }
    const std::string engine = engine_path();
    if (access(engine.c_str(), X_OK) != 0) {
        fail("finding quorlin-engine beside the benchmark", errno);
    }
    if (!creation_sizes.empty()) {
        return creation_sweep(engine, base, filesystems, creation_sizes, rounds, exports);
    }
    if (!whole_sizes.empty()) {
        return whole_sweep(engine, base, filesystems, whole_sizes, data, rounds);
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
