// The volume labels each filesystem of the create verb carries, which the
// engine and its clients both judge by the one table.
#include "xqm/creation_filesystems.h"

#include <gtest/gtest.h>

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

}  // namespace
