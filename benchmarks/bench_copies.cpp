// Time and peak memory of the export and the full verification of a 1 GiB
// salted AES-256-XTS container, each run five times interleaved with its
// references: cp of the container (plus fsync for export), a read of it,
// OpenSSL's AES-256-XTS decryption of 1 GiB, and cp plus fsync of the plain
// image.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "xqm/container.h"
#include "xqm/copy.h"
#include "xqm/system_key.h"

namespace {

constexpr uint64_t kImageSize = uint64_t{1} << 30;
constexpr char kPassword[] = "benchmark password";
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char *what, int code) {
    bench::fail("bv-bench-copies", what, code);
}

// The time is taken inside the child around the work alone, while the peak comes from the parent's
// wait, so neither includes the other side's bookkeeping.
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
        // The child only writes to the pipe and the parent only reads, so each side closes the end
        // it does not use.
        close(fds[0]);
        // Starting the clock after the fork keeps process creation out of the measured time.
        const auto start = Clock::now();
        const int rc = work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) {
            // A failed run exits without writing, so the parent's read meets end of file and gets
            // 0 bytes. _exit also skips the stdio flush, which would otherwise print text buffered
            // before the fork a second time.
            _exit(1);
        }
        (void)!write(fds[1], &seconds, sizeof seconds);
        _exit(0);
    }
    // This must come before the read: while the parent holds a write end, a child that dies
    // silently would leave the read blocked forever.
    close(fds[1]);
    double seconds = 0;
    const bool got = read(fds[0], &seconds, sizeof seconds) == sizeof seconds;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports usage for this child alone, so a large earlier run cannot raise the peak of a
    // later one.
    wait4(pid, &status, 0, &usage);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A failed fork also ends up here, since no writer is left and the read returns nothing.
        // The code passed on is the raw wait status, so on Linux an exit code of 1 shows as 256.
        fail(what, status);
    }
    // Linux gives ru_maxrss in KiB, so 262144 becomes 256.0 MiB.
    return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Each step runs only if the one before returned 0, and the first nonzero code is handed back.
// Both callers call it inside the timed work, so opening and unlocking count towards their
// seconds.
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
    // mkdtemp replaces the X characters in place, so the file paths can be built from dir only
    // after this call.
    if (mkdtemp(dir.data()) == nullptr) {
        fail("mkdtemp", errno);
    }
    const std::string container = dir + "/bench.xqm";
    const std::string exported = dir + "/bench.img";
    if (xqm_use_builtin_system_key() != 0) {
        fail("loading the system key", 0);
    }
    std::printf("bv-bench-copies: 1 GiB salted AES-256-XTS container in %s\n", dir.c_str());
    const std::string plain_path = dir + "/plain.img";
    const int plain = bench::plain_image("bv-bench-copies", plain_path, kImageSize);
    auto start = Clock::now();
    int rc = xqm_encrypt_new(plain, kPassword, 9, container.c_str(), nullptr, nullptr);
    const double create = std::chrono::duration<double>(Clock::now() - start).count();
    close(plain);
    if (rc != 0) {
        fail("creating the container", rc);
    }

    bench::plain_image_file("bv-bench-copies", plain_path, kImageSize);

    // Index 0 holds the export peak and index 1 that of verify-full, each the maximum over its
    // runs.
    double peak[2] = {};
    // The position of a step here is its index in the results read below, so reordering the list
    // means changing the ratios too. The lambdas capture locals by reference and must run while
    // those are alive.
    const std::vector<bench::Step> steps = {
        {"cp + fsync of the container",
         [&] { return bench::cp_seconds("bv-bench-copies", container, dir + "/copy", true); }},
        {"read of the container",
         [&] { return bench::read_seconds("bv-bench-copies", container); }},
        {"cp + fsync of the plain image",
         [&] { return bench::cp_seconds("bv-bench-copies", plain_path, dir + "/copy", true); }},
        {"raw AES-256-XTS (OpenSSL)", [&] { return bench::raw_xts_seconds(kImageSize); }},
        {"export",
         [&] {
             const ChildRun run = in_child("export", [&] {
                 xqm_container *h = nullptr;
                 int r = open_unlocked(container, &h);
                 if (r == 0) {
                     r = xqm_export_new(h, exported.c_str(), nullptr, nullptr);
                 }
                 xqm_close(h);
                 return r;
             });
             // The file outlives the child, so the parent removes it before the next run, outside
             // the timed section.
             unlink(exported.c_str());
             peak[0] = std::max(peak[0], run.peak_mib);
             return run.seconds;
         }},
        {"verify-full",
         [&] {
             const ChildRun run = in_child("verify-full", [&] {
                 xqm_container *h = nullptr;
                 int r = open_unlocked(container, &h);
                 if (r == 0) {
                     r = xqm_verify_full(h, nullptr, nullptr);
                 }
                 xqm_close(h);
                 return r;
             });
             peak[1] = std::max(peak[1], run.peak_mib);
             return run.seconds;
         }},
    };
    const std::vector<double> m = bench::interleaved("bv-bench-copies", 5, steps);
    unlink(container.c_str());
    unlink(plain_path.c_str());
    // rmdir only removes an empty directory, so the files have to go first.
    rmdir(dir.c_str());

    std::printf("%-34s %8.2f s\n", "create (encrypt + read-back)", create);
    std::printf("ratios of medians:\n");
    // The reference is a sum of two steps: with 2.0 s for the copy and 1.0 s for raw XTS, export
    // is set against 3.0 s.
    bench::print_ratio("export", m[4], "cp + fsync + raw XTS", m[0] + m[3], "<= 1.5");
    bench::print_ratio("verify-full", m[5], "read + raw XTS", m[1] + m[3], "<= 1.2");
    bench::print_ratio("export", m[4], "cp + fsync of the plain image", m[2], "");
    bench::print_ratio("verify-full", m[5], "cp + fsync of the plain image", m[2], "");
    std::printf("peak memory: export %.1f MiB, verify-full %.1f MiB\n", peak[0], peak[1]);
    return 0;
}
