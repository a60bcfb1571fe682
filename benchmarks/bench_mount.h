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

// The work directory of one side-by-side run: our image and the reference
// tool's copy of it, each with its mount point. Our mount point is made by
// our filesystem process, the reference one by make_reference_mount_point().
struct SideBySide {
    std::string work;
    std::string ours_image;
    std::string reference_image;
    std::string ours_mount;
    std::string reference_mount;
};

// Makes "<directory>/bv-bench-<tag>-XXXXXX", an image with room for a file of
// `size` bytes formatted by `format` (the image's path is appended to its
// words), and a sparse copy of it named after `reference`.
SideBySide prepare_images(const char *program, const std::string &directory, const char *tag,
                          const char *reference, uint64_t size, std::vector<std::string> format);

// Starts our filesystem process (in the benchmark's own folder) in raw mode
// over our image and waits for its mount.
pid_t start_ours(const char *program, const char *filesystem, const SideBySide &images);

// Makes the reference tool's mount point; `reference` names the tool in the
// failure message.
void make_reference_mount_point(const char *program, const char *reference,
                                const SideBySide &images);

// Removes the images, the reference mount point and the work directory once
// both sides are unmounted.
void remove_images(const SideBySide &images);

// Writes `size` bytes to `file` in 1 MiB transfers, reads them back after
// dropping the page cache, then times 4 KiB random reads.
Figures measure(const char *program, const std::string &file, uint64_t size);

// The goal printed beside each figure ("" for none).
struct Goals {
    const char *write = "";
    const char *read = "";
    const char *random = "";
};

// Prints our figures beside the reference tool's, with their ratios and goals.
void print_comparison(const char *volume, const char *reference, uint64_t size, const Figures &ours,
                      const Figures &theirs, const Goals &goals);

}  // namespace benchmount
