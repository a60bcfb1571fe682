// Guest disk images made by the real formatting and partitioning tools at test
// time, and readers over image files for the probes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace guestimages {

// Runs a tool found in the system directories with stdin from `input` (or
// the null device) and stdout/stderr on the null device; its exit status, or
// -1 when it could not run.
int run_tool(const std::vector<std::string> &args, const std::string &input = "");

// Whether every named tool is installed.
bool have_tools(const std::vector<std::string> &tools);

// Builds the named image once per test binary and returns its path; an empty
// path when a tool it needs is missing. Names: fat12, fat16, fat32, exfat,
// ntfs, ext2, ext3, ext4, ext4-nocsum, apfs, iso, zero, mbr-fat32,
// mbr-extended-ntfs, gpt-fat32, gpt-ext4.
std::string image(const std::string &name);

// A copy of the named image under a new name, to be damaged by the caller.
std::string copy_of(const std::string &name, const std::string &copy_name);

// A new file of `size` zero bytes (sparse) in the images' directory.
std::string blank(const std::string &name, uint64_t size);

// A 64 MiB disk partitioned by sfdisk with `script`, each volume image copied
// in at its start sector; empty when sfdisk is missing or refuses the script.
std::string partitioned_disk(const std::string &name, const std::string &script,
                             const std::vector<std::pair<std::string, uint64_t>> &volumes);

// Copies `source` into `disk` at byte `offset`, leaving zero blocks sparse.
void splice(const std::string &disk, uint64_t offset, const std::string &source);

// Reads and writes bytes of an image file.
std::vector<uint8_t> read_bytes(const std::string &path, uint64_t offset, size_t length);
void write_bytes(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes);
uint64_t file_size(const std::string &path);

// An open image for the probes' callbacks; reads listed in `failing_sectors`
// fail with -XQM_EIO (a read fails when it touches such a sector).
class ImageFile {
  public:
    explicit ImageFile(const std::string &path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    uint64_t size() const { return size_; }
    std::set<uint64_t> failing_sectors;
    int reads = 0;

    // xqm_probe_read_fn: 0 or a negative code; short reads are -XQM_EIO.
    static int probe_read(void *user, void *buffer, size_t length, uint64_t offset);
    // bv_guest_reader read: bytes read, clipped at the end of the file.
    static int64_t guest_read(void *handle, void *buffer, uint64_t length, uint64_t offset);

  private:
    bool fails(uint64_t offset, uint64_t length) const;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace guestimages
