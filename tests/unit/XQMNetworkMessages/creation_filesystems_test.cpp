// The volume labels each filesystem of the create verb carries, and the sizes
// that fit a destination's largest file, which the engine and its clients both
// judge by the one table.
#include "xqm/creation_filesystems.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string repeated(const std::string &text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST(CreationFilesystems, EachFilesystemCarriesItsOwnLabels) {
    const std::string grinning = "\xf0\x9f\x98\x80";  // U+1F600: 4 bytes, 2 UTF-16 units
    const struct {
        const char *filesystem;
        std::string label;
        bool valid;
    } cases[] = {
        // FAT32 and exFAT: 1 to 11 upper-case letters, digits, underscores, spaces.
        {"fat32", "ABCDEFGHIJK", true},
        {"fat32", "ABCDEFGHIJKL", false},
        {"fat32", "A B_9", true},
        {"fat32", "A-B", false},
        {"exfat", "DATA", true},
        {"exfat", "data", false},
        {"exfat", "\xc3\x89T\xc3\x89", false},
        {"exfat", "", false},
        // No space at either end, whatever the filesystem.
        {"exfat", " DATA", false},
        {"ext4", "DATA ", false},
        {"apfs", "in between", true},
        // APFS: up to 255 bytes without control characters, "/", ":" or DEL.
        {"apfs", std::string(255, 'a'), true},
        {"apfs", std::string(256, 'a'), false},
        {"apfs", "caf\xc3\xa9", true},
        {"apfs", "a/b", false},
        {"apfs", "a:b", false},
        {"apfs", "a\x7f", false},
        {"apfs", "a\tb", false},
        // ext4: up to 16 bytes.
        {"ext4", std::string(16, 'e'), true},
        {"ext4", std::string(17, 'e'), false},
        // NTFS: well-formed UTF-8 of up to 128 UTF-16 units.
        {"ntfs", std::string(128, 'n'), true},
        {"ntfs", std::string(129, 'n'), false},
        {"ntfs", repeated(grinning, 64), true},
        {"ntfs", repeated(grinning, 64) + "n", false},
        {"ntfs", repeated("\xc3\xa9", 128), true},
        {"ntfs", "\xff", false},
        {"ntfs", "DATA\xc3", false},
        {"ntfs", "\xc0\xaf", false},          // an overlong "/"
        {"ntfs", "\xed\xa0\x80", false},      // a surrogate
        {"ntfs", "\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"ntfs", "\xe2\x82\xac", true},       // the euro sign
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.filesystem) + " '" + c.label + "'");
        const bv_creation_filesystem *row = bv_creation_filesystem_named(c.filesystem);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(bv_creation_label_valid(*row, c.label), c.valid);
    }
}

// A container needs its size and 4096 bytes more in one file; a limit of 0
// says nothing about the destination, and every size fits it.
TEST(CreationFilesystems, ASizeFitsTheLargestFileWithRoomForTheContainersRecords) {
    constexpr uint64_t kMiB = 1048576;
    constexpr uint64_t kFat = UINT32_MAX;  // 4 GiB - 1
    const struct {
        uint64_t size;
        uint64_t limit;
        bool fits;
    } cases[] = {
        {4095 * kMiB, kFat, true},
        {4096 * kMiB, kFat, false},
        {2048 * kMiB, kFat, true},
        {kMiB, kMiB + 4096, true},
        {kMiB, kMiB + 4095, false},
        {0, 4096, true},
        {kMiB, 4095, false},
        {kMiB, 0, true},
        {UINT64_MAX - 4095, 0, true},
        {(uint64_t{1} << 63) - 4097, INT64_MAX, true},
        {(uint64_t{1} << 63) - 4096, INT64_MAX, false},
        {4096 * kMiB, INT64_MAX, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.limit));
        EXPECT_EQ(bv_creation_size_fits(c.size, c.limit), c.fits);
    }
}

}  // namespace
