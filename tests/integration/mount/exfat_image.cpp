// exFAT images for the mount tests.
#include "exfat_image.h"

#include "mount_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace mounttest {

namespace {

// The volume flags of the main boot sector (little-endian, bit 1: dirty).
constexpr std::streamoff kVolumeFlagsOffset = 0x6a;
constexpr char kVolumeDirty = 0x02;

}  // namespace

void make_exfat_image(const std::string &path, int megabytes, const std::string &cluster) {
    { std::ofstream create(path, std::ios::binary); }
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(megabytes) << 20), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    std::string output;
    std::vector<std::string> argv = {"/sbin/mkfs.exfat"};
    if (!cluster.empty()) {
        argv.insert(argv.end(), {"-c", cluster});
    }
    argv.push_back(path);
    ASSERT_EQ(run_tool(argv, &output), 0) << output;
}

int check_exfat_image(const std::string &path, std::string *output) {
    return run_tool({"/sbin/fsck.exfat", "-n", path}, output);
}

bool exfat_volume_dirty(const std::string &path) {
    std::ifstream image(path, std::ios::binary);
    image.seekg(kVolumeFlagsOffset);
    char flags = 0;
    image.read(&flags, 1);
    return (flags & kVolumeDirty) != 0;
}

void set_exfat_volume_dirty(const std::string &path) {
    std::fstream image(path, std::ios::binary | std::ios::in | std::ios::out);
    image.seekg(kVolumeFlagsOffset);
    char flags = 0;
    image.read(&flags, 1);
    flags = static_cast<char>(flags | kVolumeDirty);
    image.seekp(kVolumeFlagsOffset);
    image.write(&flags, 1);
}

bool image_contains(const std::string &path, const std::string &bytes) {
    if (bytes.empty()) {
        return true;
    }
    // A piece at a time through one buffer, each piece after the last
    // bytes.size() - 1 bytes of the one before: the images run to hundreds of
    // MiB and a test looks for several names in one.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    constexpr size_t kPiece = size_t{1} << 20;
    std::vector<char> buffer(kPiece + bytes.size());
    size_t kept = 0;
    off_t at = 0;
    bool found = false;
    for (ssize_t n; !found && (n = pread(fd, buffer.data() + kept, kPiece, at)) > 0; at += n) {
        const size_t have = kept + static_cast<size_t>(n);
        found = memmem(buffer.data(), have, bytes.data(), bytes.size()) != nullptr;
        kept = std::min(have, bytes.size() - 1);
        std::memmove(buffer.data(), buffer.data() + have - kept, kept);
    }
    close(fd);
    return found;
}

std::string utf16le(const std::u16string &units) {
    std::string bytes;
    for (char16_t unit : units) {
        bytes += static_cast<char>(unit & 0xff);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

}  // namespace mounttest
