// Single-sector signature tests: boot-sector descriptions, partition-table
// plausibility, BIOS parameter blocks, CD descriptors and APFS superblocks.
#include "guest/fs_signature_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Sector = std::array<uint8_t, 512>;

// Stores the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. The wider
// writers are built on this one. Nothing checks bounds: at + 1 must stay below 512.
void put16(Sector &s, size_t at, uint16_t v) {
    s[at] = static_cast<uint8_t>(v);
    s[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Sector &s, size_t at, uint32_t v) {
    put16(s, at, static_cast<uint16_t>(v));
    put16(s, at + 2, static_cast<uint16_t>(v >> 16));
}

void put64(Sector &s, size_t at, uint64_t v) {
    put32(s, at, static_cast<uint32_t>(v));
    put32(s, at + 4, static_cast<uint32_t>(v >> 32));
}

// Copies the characters without the terminating NUL, so bytes after the text keep what they held.
// A name that needs trailing spaces must spell them out.
void text(Sector &s, size_t at, const char *t) {
    std::memcpy(s.data() + at, t, std::strlen(t));
}

// The array starts out zeroed, so a field that a case does not set reads as 0. Clearing either
// signature byte afterwards gives an unsigned sector.
Sector signed_sector() {
    Sector s{};
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(CheckFsSignature, Descriptions) {
    struct Case {
        const char *name;
        std::function<void(Sector &)> fill;
        // When this is null, the case also expects the output buffer to be left untouched.
        const char *description;  // null: not recognised
    } cases[] = {
        {"ntfs",
         [](Sector &s) {
             text(s, 3, "NTFS    ");
             put16(s, 11, 512);
             s[13] = 8;
             // The total needs more than 32 bits: the low half 0x23456789 goes to offset 40 and
             // the 1 to offset 44. Reading only the low half would print 591751049 instead of
             // 4886718345.
             put64(s, 40, 0x123456789ull);
         },
         "NTFS (SectorSz: 512, ClusterSz: 4096, TotalSec: 4886718345)"},
        {"fat32",
         [](Sector &s) {
             text(s, 82, "FAT32   ");
             // The cluster size is printed in bytes, 4096 * 2 = 8192, so a reader that assumed
             // 512-byte sectors would fail here.
             put16(s, 11, 4096);
             s[13] = 2;
             put32(s, 32, 123456);
         },
         "FAT32 (SectorSz: 4096, ClusterSz: 8192, TotalSec: 123456)"},
        {"fat16", [](Sector &s) { text(s, 54, "FAT16   "); }, "FAT16/FAT12 filesystem"},
        {"fat12", [](Sector &s) { text(s, 54, "FAT12   "); }, "FAT16/FAT12 filesystem"},
        {"exfat", [](Sector &s) { text(s, 3, "EXFAT   "); }, "exFAT filesystem"},
        {"fat1x without padding", [](Sector &s) { text(s, 54, "FAT16"); }, nullptr},
        {"no signature",
         [](Sector &s) {
             text(s, 3, "NTFS    ");
             s[511] = 0;
         },
         nullptr},
    };
    for (const Case &c : cases) {
        Sector s = signed_sector();
        c.fill(s);
        // The preset text reveals any write to the buffer when the sector is rejected.
        char description[128] = "unchanged";
        const bool recognised = check_fs_signature(s.data(), description, sizeof description);
        EXPECT_EQ(recognised, c.description != nullptr) << c.name;
        EXPECT_EQ(std::string(description), c.description != nullptr ? c.description : "unchanged")
            << c.name;
    }
    Sector s = signed_sector();
    text(s, 3, "EXFAT   ");
    // Six bytes hold five characters and the NUL, so "exFAT filesystem" must be cut and terminated
    // while the sector still counts as recognised.
    char cut[6];
    EXPECT_TRUE(check_fs_signature(s.data(), cut, sizeof cut));
    EXPECT_STREQ(cut, "exFAT");
    // A caller that only wants the yes or no answer may pass no buffer.
    EXPECT_TRUE(check_fs_signature(s.data(), nullptr, 0));
}

// The image is 4096 sectors long in each case. Entries are 16 bytes from offset 446, with status
// at +0, type at +4, first sector at +8 and length at +12. The bad status byte at 462 belongs to
// the second entry, so checking the first alone is not enough.
TEST(MbrPlausible, Entries) {
    struct Case {
        const char *name;
        std::function<void(Sector &)> fill;
        bool plausible;
    } cases[] = {
        {"four empty entries", [](Sector &) {}, true},
        {"one partition that fits",
         [](Sector &s) {
             s[446] = 0x80;
             s[446 + 4] = 0x0C;
             put32(s, 446 + 8, 2048);
             // 2048 + 2048 = 4096, which is exactly the image length and still fits.
             put32(s, 446 + 12, 2048);
         },
         true},
        {"partition ends at the image end",
         [](Sector &s) {
             s[446 + 4] = 0x83;
             put32(s, 446 + 8, 1);
             put32(s, 446 + 12, 4095);
         },
         true},
        {"partition past the image end",
         [](Sector &s) {
             s[446 + 4] = 0x83;
             put32(s, 446 + 8, 2048);
             // 2048 + 2049 = 4097, one sector too many.
             put32(s, 446 + 12, 2049);
         },
         false},
        {"bad status byte", [](Sector &s) { s[462] = 0x01; }, false},
        {"no type",
         [](Sector &s) {
             // An entry may be wholly empty, but one with some fields set must have type, start
             // and length. This case and the next two each leave out one of them.
             put32(s, 446 + 8, 2048);
             put32(s, 446 + 12, 8);
         },
         false},
        {"no start",
         [](Sector &s) {
             s[446 + 4] = 0x83;
             put32(s, 446 + 12, 8);
         },
         false},
        {"no length",
         [](Sector &s) {
             s[446 + 4] = 0x83;
             put32(s, 446 + 8, 8);
         },
         false},
        {"start and length overflow 32 bits",
         [](Sector &s) {
             s[446 + 4] = 0x83;
             // In 32-bit arithmetic 0xFFFFFFFF + 2 wraps to 1 and would seem to fit, so the sum
             // must be made in a wider type.
             put32(s, 446 + 8, 0xFFFFFFFF);
             put32(s, 446 + 12, 2);
         },
         false},
        {"no boot signature", [](Sector &s) { s[510] = 0; }, false},
    };
    for (const Case &c : cases) {
        Sector s = signed_sector();
        c.fill(s);
        EXPECT_EQ(mbr_plausible(s.data(), 4096), c.plausible) << c.name;
    }
}

TEST(BiosParameterBlock, Fields) {
    // Returns a fresh sector for each case, so a rejection can come only from the fields that case
    // changes.
    auto valid = [] {
        Sector s = signed_sector();
        s[0] = 0xEB;
        s[2] = 0x90;
        put16(s, 11, 512);
        s[13] = 8;
        put16(s, 14, 32);
        s[16] = 2;
        return s;
    };
    struct Case {
        const char *name;
        std::function<void(Sector &)> change;
        bool valid;
    } cases[] = {
        {"valid", [](Sector &) {}, true},
        {"near jump",
         [](Sector &s) {
             // Only the short jump 0xEB needs 0x90 in its third byte. After 0xE9 that byte is part
             // of the jump offset, so 0 is accepted.
             s[0] = 0xE9;
             s[2] = 0;
         },
         true},
        {"short jump without nop", [](Sector &s) { s[2] = 0; }, false},
        {"4096-byte sectors", [](Sector &s) { put16(s, 11, 4096); }, true},
        {"256-byte sectors", [](Sector &s) { put16(s, 11, 256); }, false},
        {"cluster not a power of two", [](Sector &s) { s[13] = 6; }, false},
        {"no cluster", [](Sector &s) { s[13] = 0; }, false},
        {"no reserved sectors", [](Sector &s) { put16(s, 14, 0); }, false},
        {"three FATs", [](Sector &s) { s[16] = 3; }, false},
        {"no boot signature", [](Sector &s) { s[511] = 0; }, false},
    };
    for (const Case &c : cases) {
        Sector s = valid();
        c.change(s);
        EXPECT_EQ(bios_parameter_block(s.data()), c.valid) << c.name;
    }
}

TEST(IsoDescriptor, Types) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int type = 0; type < 256; ++type) {
        Sector s{};
        s[0] = static_cast<uint8_t>(type);
        text(s, 1, "CD001");
        s[6] = 1;
        EXPECT_EQ(iso_descriptor(s.data()), type <= 3 || type == 255) << type;
    }
    Sector s{};
    s[0] = 1;
    text(s, 1, "CD001");
    // Type 1 passes in the loop above, so the version byte alone causes this rejection.
    s[6] = 2;
    EXPECT_FALSE(iso_descriptor(s.data())) << "version 2";
}

TEST(ApfsSuperblock, Fields) {
    // 256 blocks of 4096 bytes are 1 MiB, or 2048 sectors. The baseline therefore sits on the
    // minimum size and also fills its image exactly: one block fewer or one sector fewer makes it
    // invalid.
    auto valid = [] {
        Sector s{};
        put64(s, 8, 1);
        put64(s, 16, 7);
        put32(s, 24, 0x80000001);  // ephemeral flag over the container type
        text(s, 32, "NXSB");
        put32(s, 36, 4096);
        put64(s, 40, 256);
        return s;
    };
    struct Case {
        const char *name;
        std::function<void(Sector &)> change;
        // Image length in 512-byte sectors. The 6 KiB case uses 4096 because its 256 blocks take
        // 3072 sectors; with 2048 it would fail for its length and not for its block size.
        uint64_t sectors;
        bool valid;
    } cases[] = {
        {"valid", [](Sector &) {}, 2048, true},
        {"block count beyond the image", [](Sector &) {}, 2047, false},
        {"under 1 MiB", [](Sector &s) { put64(s, 40, 255); }, 2048, false},
        {"64 KiB blocks",
         [](Sector &s) {
             put32(s, 36, 65536);
             // 16 * 65536 is again 1 MiB, so only the block size differs from the baseline. The
             // 128 KiB case keeps the same total with 8 blocks.
             put64(s, 40, 16);
         },
         2048, true},
        {"128 KiB blocks",
         [](Sector &s) {
             put32(s, 36, 131072);
             put64(s, 40, 8);
         },
         2048, false},
        {"6 KiB blocks", [](Sector &s) { put32(s, 36, 6144); }, 4096, false},
        {"object id 2", [](Sector &s) { put64(s, 8, 2); }, 2048, false},
        {"no transaction", [](Sector &s) { put64(s, 16, 0); }, 2048, false},
        {"other object type", [](Sector &s) { put32(s, 24, 2); }, 2048, false},
        {"subtype", [](Sector &s) { put32(s, 28, 1); }, 2048, false},
        {"no magic", [](Sector &s) { s[32] = 'n'; }, 2048, false},
    };
    for (const Case &c : cases) {
        Sector s = valid();
        c.change(s);
        EXPECT_EQ(apfs_superblock(s.data(), c.sectors), c.valid) << c.name;
    }
}

}  // namespace
