// Pieces shared by the copy benchmarks: a plain image the structure probe
// recognises, and the two references every copy figure is compared with.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Prints "<program>: <what> failed (<code>)" and exits 1.
[[noreturn]] void fail(const char *program, const char *what, int code);

// Writes a plain image of `size` bytes (a multiple of 1 MiB) at `path`: a blank
// sector 0, an ext2 superblock at byte 1024 and pseudo-random data, so that
// nothing compresses or is skipped. Returns a read-only descriptor of it after
// removing its name (the encryptions take an unlinked private image).
int plain_image(const char *program, const std::string &path, uint64_t size);

// Seconds that /bin/cp takes to copy `from` to `to`; the copy is removed.
double cp_seconds(const char *program, const std::string &from, const std::string &to);

// Seconds of raw AES-256-XTS decryption of `size` bytes, one 512-byte data
// unit per call as a sector cipher must, over a 64 KiB buffer.
double raw_xts_seconds(uint64_t size);

}  // namespace bench
