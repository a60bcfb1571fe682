// Pieces shared by the mount benchmarks: the command line, starting and
// waiting for the mounting programs, and the measurement of one mounted
// filesystem (sequential write and read of one large file, 4 KiB random
// reads). Needs root (FUSE mounts and dropping the page cache).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchmount {

struct Figures {
    double write_mbps;
    double read_mbps;
    double random_iops;
};

// --size BYTES[M|G] (a multiple of 1 MiB, default 1 GiB) and --dir DIRECTORY
// (default /var/tmp); anything else prints the usage and exits 2.
struct Arguments {
    uint64_t size = 1ull << 30;
    std::string directory = "/var/tmp";
};
Arguments parse_arguments(const char *program, int argc, char **argv);

// The path of `name` in the benchmark's own folder.
std::string beside_me(const char *program, const char *name);

// Starts a program with a fixed environment, standard input and output on
// the null device; finish() waits for it: its exit status, -1 on a signal.
pid_t start(const char *program, const std::vector<std::string> &words);
int finish(pid_t pid);

// Runs a program to its end; a failure ends the benchmark.
void run(const char *program, const std::vector<std::string> &words);

// Waits up to 20 s for the mount point to appear; else ends the benchmark.
void wait_mounted(const char *program, const std::string &mount_point);

// Writes `size` bytes to `file` in 1 MiB transfers, reads them back after
// dropping the page cache, then times 4 KiB random reads.
Figures measure(const char *program, const std::string &file, uint64_t size);

}  // namespace benchmount
