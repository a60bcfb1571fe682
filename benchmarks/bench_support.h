// Pieces shared by the copy benchmarks: a plain image the structure probe
// recognises, the references every figure is compared with, and the
// interleaved runs whose medians the benchmarks print.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Prints "<program>: <what> failed (<code>)" and exits 1.
[[noreturn]] void fail(const char *program, const char *what, int code);

// Writes a plain image of `size` bytes (a multiple of 1 MiB) at `path`: a blank
// sector 0, an ext2 superblock at byte 1024 and pseudo-random data, so that
// nothing compresses or is skipped.
void plain_image_file(const char *program, const std::string &path, uint64_t size);

// The same, returned as a read-only descriptor after its name is removed (the
// encryptions take an unlinked private image).
int plain_image(const char *program, const std::string &path, uint64_t size);

// Seconds that /bin/cp takes to copy `from` to `to`, with an fsync of the copy
// when `fsync_output` is set (what an export must do); the copy is removed.
double cp_seconds(const char *program, const std::string &from, const std::string &to,
                  bool fsync_output);

// Seconds of reading `path` whole, 256 KiB at a time.
double read_seconds(const char *program, const std::string &path);

// Seconds of OpenSSL's AES-256-XTS decryption of `size` bytes, one 512-byte
// data unit per call as a sector cipher must, over a 64 KiB buffer.
double raw_xts_seconds(uint64_t size);

double median(std::vector<double> samples);

// One command of an interleaved run; it returns the seconds it took.
struct Step {
    std::string name;
    std::function<double()> run;
};

// Runs the steps in order, `rounds` times, after a sync before each so that no
// step pays for the write-back of the one before it; prints each step's median,
// lowest and highest time and the machine's load, and returns the medians in
// the order of the steps.
std::vector<double> interleaved(const char *program, int rounds, const std::vector<Step> &steps);

// Prints "<name> <median> s, ratio of medians <value> (goal ...)".
void print_ratio(const char *name, double measured, const char *reference_name, double reference,
                 const char *goal);

}  // namespace bench
