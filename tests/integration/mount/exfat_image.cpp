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
#include <utility>
#include <vector>

namespace mounttest {

namespace {

// The volume flags of the main boot sector (little-endian, bit 1: dirty).
constexpr std::streamoff kVolumeFlagsOffset = 0x6a;
constexpr char kVolumeDirty = 0x02;

// Fields of the main boot sector (little-endian).
constexpr off_t kClusterHeapOffset = 0x58;  // 32 bits, in sectors
constexpr off_t kRootCluster = 0x60;        // 32 bits
constexpr off_t kSectorShift = 0x6c;        // 8 bits
constexpr off_t kClusterShift = 0x6d;       // 8 bits, sectors per cluster
// A directory entry: 32 bytes; the bitmap's has type 0x81, its first
// cluster at 20 and its length in bytes at 24.
constexpr size_t kEntrySize = 32;
constexpr uint8_t kBitmapEntry = 0x81;

uint64_t little_endian(const uint8_t *bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i > 0; --i) {
        value = value << 8 | bytes[i - 1];
    }
    return value;
}

// Where the cluster bitmap lies: its offset and length in bytes (0 and 0
// when the first cluster of the root folder holds no bitmap entry).
std::pair<off_t, size_t> bitmap_place(int fd) {
    uint8_t boot[512];
    if (pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) {
        return {0, 0};
    }
    const uint64_t sector = uint64_t{1} << boot[kSectorShift];
    const uint64_t cluster = sector << boot[kClusterShift];
    const uint64_t heap = little_endian(boot + kClusterHeapOffset, 4) * sector;
    auto offset_of = [&](uint64_t number) {
        return static_cast<off_t>(heap + (number - 2) * cluster);
    };
    std::vector<uint8_t> root(cluster);
    if (pread(fd, root.data(), root.size(), offset_of(little_endian(boot + kRootCluster, 4))) !=
        static_cast<ssize_t>(root.size())) {
        return {0, 0};
    }
    for (size_t at = 0; at + kEntrySize <= root.size(); at += kEntrySize) {
        if (root[at] == kBitmapEntry) {
            return {offset_of(little_endian(&root[at + 20], 4)),
                    static_cast<size_t>(little_endian(&root[at + 24], 8))};
        }
    }
    return {0, 0};
}

}  // namespace

std::vector<uint8_t> read_exfat_bitmap(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) {
        return {};
    }
    const auto [offset, length] = bitmap_place(fd);
    std::vector<uint8_t> bitmap(length);
    const bool read =
        length > 0 && pread(fd, bitmap.data(), length, offset) == static_cast<ssize_t>(length);
    close(fd);
    EXPECT_TRUE(read) << "no cluster bitmap in " << path;
    return read ? bitmap : std::vector<uint8_t>{};
}

void write_exfat_bitmap(const std::string &path, const std::vector<uint8_t> &bitmap) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const auto [offset, length] = bitmap_place(fd);
    EXPECT_EQ(length, bitmap.size()) << path;
    if (length == bitmap.size()) {
        EXPECT_EQ(pwrite(fd, bitmap.data(), length, offset), static_cast<ssize_t>(length));
    }
    close(fd);
}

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
