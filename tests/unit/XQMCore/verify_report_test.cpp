// The structure probe's report lines over guest images made by the real
// formatting and partitioning tools, its import mode, damaged images, read
// failures and CRC-32.
#include "xqm/verify_report.h"

#include "guest_images.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using guestimages::ImageFile;

// Comes with return code 2. The code alone does not prove this outcome, since a damaged APFS
// superblock also gives 2 but writes no text, so tests compare both.
constexpr char kNothing[] = "No recognized filesystem or partition signatures found";
// Placed in the text buffer before the call; finding it afterwards means xqm_verify_image returned
// without writing a line.
constexpr char kUntouched[] = "untouched";

// Shared by both modes. rc is the callee's raw value: xqm_verify_image gives 0, 2 or 3 in these
// tests, while the import probe gives 0 or a negative XQM code. For imports first_error is a
// constant 0, so it says nothing there.
struct ProbeResult {
    int rc;
    std::string text;
    uint8_t disc;
    int first_error;
};

// Runs xqm_verify_image over an image file as a container of `format`.
ProbeResult probe(ImageFile &file, uint32_t format, bool zero_proof = true) {
    // The context takes sector 0 from its caller, so it is read here first. A test that makes
    // sector 0 fail must therefore go through the import probe; here it would already break this
    // expectation. The vector must outlive the call because the context keeps a bare pointer to
    // it.
    std::vector<uint8_t> sector0(512);
    EXPECT_EQ(ImageFile::probe_read(&file, sector0.data(), 512, 0), 0);
    uint8_t disc = 0;
    xqm_probe_context context{};
    context.sector0 = sector0.data();
    context.sector_count = file.size() / 512;
    context.read = ImageFile::probe_read;
    context.user = &file;
    context.format = format;
    context.disc_flag = &disc;
    context.zero_block_proof = zero_proof;
    char text[256];
    // The marker has to be in place before the call, or an untouched buffer could not be told from
    // a written one.
    std::snprintf(text, sizeof text, "%s", kUntouched);
    const int rc = xqm_verify_image(&context, text, sizeof text);
    return {rc, text, disc, context.first_error};
}

// Opens a fresh ImageFile for each probe, so bytes changed on disk between two calls are seen.
// Tests that inject read failures build the ImageFile themselves and call probe directly.
ProbeResult probe_path(const std::string &path, uint32_t format, bool zero_proof = true) {
    ImageFile file(path);
    return probe(file, format, zero_proof);
}

// The report holds the text line in bytes 0 to 127 and the disc flag in byte 128. The 0xAB fill
// makes bytes the callee leaves alone visible: a refusal must still produce an empty string and a
// flag of 0, not leftovers.
ProbeResult import_probe(ImageFile &file) {
    uint8_t report[XQM_IMPORT_REPORT_SIZE];
    std::memset(report, 0xAB, sizeof report);
    const int rc = xqm_probe_import_guest(file.size(), ImageFile::probe_read, &file, report);
    EXPECT_EQ(report[127], 0) << "the line stays zero-terminated";
    return {rc, reinterpret_cast<const char *>(report), report[128], 0};
}

ProbeResult import_path(const std::string &path) {
    ImageFile file(path);
    return import_probe(file);
}

// Declares the path variable in the caller's scope, so it cannot be wrapped in a block of its own.
// GTEST_SKIP returns from the enclosing function: use this only directly in a test body, and
// expect it to end the whole test when it stands inside a loop.
#define REQUIRE_IMAGE(path, name)                                         \
    const std::string path = guestimages::image(name);                    \
    if (path.empty()) {                                                   \
        GTEST_SKIP() << "the tools for image " << name << " are missing"; \
    }

// One row drives both ToolImages tests, and the disc value is expected from both modes.
struct ImageCase {
    const char *image;
    const char *report;         // format 6, zero-block proof allowed
    const char *import_report;  // empty: import finds nothing (-XQM_ENOTSUP)
    bool disc;
};

// The LBAs count 512-byte sectors: the ext superblock at byte 1024 is LBA 2, and the NTFS image
// has 32768 sectors, so its last one is 32767. The logical partition at 6144 lies 2048 sectors
// into the extended partition that starts at 4096. Changing the size or layout of a generated
// image means changing these strings too.
const ImageCase kImageCases[] = {
    {"fat12", "Superfloppy FAT12/16 FAT and root directory verified",
     "Filesystem @ LBA 0: FAT16/FAT12 filesystem", false},
    {"fat16", "Superfloppy FAT12/16 FAT and root directory verified",
     "Filesystem @ LBA 0: FAT16/FAT12 filesystem", false},
    {"fat32", "Superfloppy FAT32 Backup Boot Sector verified @ LBA 6",
     "Filesystem @ LBA 0: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)", false},
    {"exfat", "Superfloppy exFAT Backup Boot Sector verified @ LBA 12",
     "Filesystem @ LBA 0: exFAT filesystem", false},
    // mkntfs keeps the backup boot sector in the last sector, outside the
    // volume's own count of 32767 sectors.
    {"ntfs", "Superfloppy NTFS Backup Boot Sector verified @ LBA 32767",
     "Filesystem @ LBA 0: NTFS (SectorSz: 512, ClusterSz: 4096, TotalSec: 32767)", false},
    {"ext2", "Linux Ext2/3/4 Superblock verified @ LBA 2",
     "Filesystem @ LBA 0: Linux Ext2/3/4 superblock", false},
    {"ext3", "Linux Ext2/3/4 Superblock verified @ LBA 2",
     "Filesystem @ LBA 0: Linux Ext2/3/4 superblock", false},
    {"ext4", "Linux Ext2/3/4 Superblock verified @ LBA 2",
     "Filesystem @ LBA 0: Linux Ext2/3/4 superblock", false},
    {"apfs", "APFS container superblock checksum verified",
     "APFS container superblock checksum verified", false},
    {"iso", "ISO 9660 volume descriptor @ 32 KiB (a CD image)",
     "ISO 9660 volume descriptor @ 32 KiB (a CD image)", true},
    {"mbr-fat32",
     "MBR Partition 1 @ LBA 2048: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)",
     "MBR Partition 1 @ LBA 2048: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)", false},
    {"mbr-extended-ntfs",
     "MBR Partition 2 (extended): Logical partition @ LBA 6144: NTFS (SectorSz: 512, ClusterSz: "
     "4096, TotalSec: 32767)",
     "MBR Partition 2 (extended): Logical partition @ LBA 6144: NTFS (SectorSz: 512, ClusterSz: "
     "4096, TotalSec: 32767)",
     false},
    // Outside import mode the GPT's entries are not read: the volume at the
    // usual place 2048 answers first, else the header itself.
    {"gpt-fat32",
     "Partition/VBR @ LBA 2048: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)",
     "GPT: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)", false},
    {"gpt-ext4", "GPT header verified @ LBA 1", "GPT: Linux Ext2/3/4 superblock", false},
    {"zero", "Decrypted clean zero-block @ LBA 1 (unallocated)", "", false},
};

// Being parameterized, each row is its own test, so a missing tool skips that image and leaves the
// others running.
class ToolImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ToolImages, ReportNamesWhatTheToolMade) {
    const ImageCase &c = GetParam();
    REQUIRE_IMAGE(path, c.image);
    // Zero-block proof stays at its default of true, which the "zero" row needs to get its report.
    const ProbeResult r = probe_path(path, 6);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.text, c.report);
    EXPECT_EQ(r.disc, c.disc ? 1 : 0);
    // Also checks that no read failed on the way, for instance one aimed beyond the end of the
    // image, which a return code of 0 would hide.
    EXPECT_EQ(r.first_error, 0);
}

TEST_P(ToolImages, ImportModeReport) {
    const ImageCase &c = GetParam();
    REQUIRE_IMAGE(path, c.image);
    const ProbeResult r = import_path(path);
    // An empty expectation means refusal, and then the text must be empty as well. The disc flag
    // is checked below for both outcomes.
    if (c.import_report[0] == '\0') {
        EXPECT_EQ(r.rc, -XQM_ENOTSUP);
        EXPECT_EQ(r.text, "");
    } else {
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, c.import_report);
    }
    EXPECT_EQ(r.disc, c.disc ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Guests, ToolImages, ::testing::ValuesIn(kImageCases),
                         [](const ::testing::TestParamInfo<ImageCase> &param_info) {
                             std::string name = param_info.param.image;
                             for (char &ch : name) {
                                 // GoogleTest accepts only letters, digits and underscores in
                                 // these names, so "mbr-fat32" becomes "mbr_fat32". Image names
                                 // must stay distinct after this replacement.
                                 ch = ch == '-' ? '_' : ch;
                             }
                             return name;
                         });

// The format id changes which superfloppy rules apply.
TEST(VerifyReportFormats, FormatDecidesTheSuperfloppyRules) {
    // Compare with the format 6 rows of kImageCases: format 3 describes a FAT32, NTFS or exFAT
    // boot sector itself where the others name a second structure as proof, while ext4 reads the
    // same under both.
    struct Case {
        const char *image;
        uint32_t format;
        const char *report;
    } cases[] = {
        {"fat32", 3,
         "Superfloppy Volume @ LBA 0: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)"},
        {"ntfs", 3,
         "Superfloppy Volume @ LBA 0: NTFS (SectorSz: 512, ClusterSz: 4096, TotalSec: 32767)"},
        {"exfat", 3, "Superfloppy Volume @ LBA 0: exFAT filesystem"},
        {"ext4", 3, "Linux Ext2/3/4 Superblock verified @ LBA 2"},
        {"fat16", 1, "Superfloppy FAT12/16 FAT and root directory verified"},
        {"exfat", 7, "Superfloppy exFAT Backup Boot Sector verified @ LBA 12"},
        {"fat32", 5, "Superfloppy FAT32 Backup Boot Sector verified @ LBA 6"},
    };
    for (const Case &c : cases) {
        REQUIRE_IMAGE(path, c.image);
        const ProbeResult r = probe_path(path, c.format);
        EXPECT_EQ(r.rc, 0) << c.image << " format " << c.format;
        EXPECT_EQ(r.text, c.report) << c.image << " format " << c.format;
    }
}

// Without its backup boot sector a FAT32 volume is still proven: by the
// compressed format's full FAT check, and otherwise by its FSInfo sector.
TEST(VerifyReportFormats, Fat32WithoutBackupBootSector) {
    const std::string path = guestimages::copy_of("fat32", "fat32-no-backup");
    if (path.empty()) {
        GTEST_SKIP() << "mkfs.fat is missing";
    }
    // Blanks sector 6, where the intact image has its backup boot sector. Sectors 0 and 1 stay as
    // they were, so the boot sector and FSInfo are still there to be found.
    guestimages::write_bytes(path, 6 * 512, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(probe_path(path, 7).text, "FAT32 filesystem");
    EXPECT_EQ(probe_path(path, 6).text, "FAT32 FSInfo sector verified @ LBA 1");
}

// A damaged first proof leaves the next one in line to confirm the volume.
TEST(VerifyReportDamage, SecondProofs) {
    struct Case {
        const char *image;
        const char *copy;
        uint64_t offset;  // this many bytes are zeroed...
        size_t length;    // ...from here
        uint32_t format;
        const char *report;         // empty: nothing found (zero-block proof off)
        const char *import_report;  // empty: nothing found
    } cases[] = {
        // Without the backup boot sector the $MFT record proves NTFS (cluster
        // 4 of 8 sectors).
        {"ntfs", "ntfs-no-backup", 32767 * 512, 512, 6,
         "Superfloppy NTFS $MFT Record verified @ LBA 32",
         "Filesystem @ LBA 0: NTFS (SectorSz: 512, ClusterSz: 4096, TotalSec: 32767)"},
        // Without its "FAT32" text a boot sector is only a BIOS parameter
        // block, which the full FAT check confirms for compressed containers
        // and imports.
        {"mbr-fat32", "mbr-fat32-no-text", 2048 * 512 + 82, 8, 7,
         "MBR Partition 1 @ LBA 2048: FAT32 filesystem",
         "MBR Partition 1 @ LBA 2048: FAT32 filesystem"},
        {"mbr-fat32", "mbr-fat32-no-text-6", 2048 * 512 + 82, 8, 6, "",
         "MBR Partition 1 @ LBA 2048: FAT32 filesystem"},
    };
    for (const Case &c : cases) {
        const std::string path = guestimages::copy_of(c.image, c.copy);
        if (path.empty()) {
            GTEST_SKIP() << "the tools for image " << c.image << " are missing";
        }
        // Zeroes c.length bytes starting at byte c.offset. For the "no-text" rows that is bytes 82
        // to 89 of the partition's boot sector at LBA 2048, or 1048658 to 1048665 of the image.
        guestimages::write_bytes(path, c.offset, std::vector<uint8_t>(c.length, 0));
        // Zero-block proof is off so that a blank LBA 1 cannot stand in for a structure and hide
        // that none was found.
        const ProbeResult r = probe_path(path, c.format, false);
        // The two modes signal "nothing found" differently: 2 with a fixed sentence here,
        // -XQM_ENOTSUP with an empty line for the import below.
        EXPECT_EQ(r.rc, c.report[0] != '\0' ? 0 : 2) << c.copy;
        EXPECT_EQ(r.text, c.report[0] != '\0' ? c.report : kNothing) << c.copy;
        const ProbeResult imported = import_path(path);
        EXPECT_EQ(imported.rc, c.import_report[0] != '\0' ? 0 : -XQM_ENOTSUP) << c.copy;
        EXPECT_EQ(imported.text, c.import_report) << c.copy;
    }
}

// The NTFS backup boot sector is looked for at T, T - 1, and the image's last
// and second-to-last sectors (T: the boot sector's total sectors).
TEST(VerifyReportDamage, NtfsBackupPlaces) {
    // NTFS stores its numbers little-endian: 1000 (0x3E8) becomes E8 03 followed by six zero
    // bytes.
    auto le64 = [](uint64_t v) {
        std::vector<uint8_t> b(8);
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        return b;
    };
    // The image has 32768 sectors. With T = 32768, T itself is past the end and T - 1 = 32767
    // hits. With T = 1000, neither 1000 nor 999 holds the backup, so the last sector answers. In
    // the third row the last sector is blank too, which leaves 32766.
    struct Case {
        const char *copy;
        uint64_t total;          // written to the boot sector
        bool move_to_n_minus_2;  // the backup moves from the last sector
        const char *report;
    } cases[] = {
        {"ntfs-total-n", 32768, false, "Superfloppy NTFS Backup Boot Sector verified @ LBA 32767"},
        {"ntfs-total-small", 1000, false,
         "Superfloppy NTFS Backup Boot Sector verified @ LBA 32767"},
        {"ntfs-backup-n-2", 1000, true, "Superfloppy NTFS Backup Boot Sector verified @ LBA 32766"},
    };
    for (const Case &c : cases) {
        const std::string path = guestimages::copy_of("ntfs", c.copy);
        if (path.empty()) {
            GTEST_SKIP() << "mkntfs is missing";
        }
        // Byte 40 of an NTFS boot sector holds the 64-bit total sector count, the T of the search.
        guestimages::write_bytes(path, 40, le64(c.total));
        if (c.move_to_n_minus_2) {
            // Copy first, then blank the source; the other way round would move zeros. The
            // blanking matters because the last sector would otherwise answer before the
            // second-to-last.
            guestimages::write_bytes(path, 32766 * 512,
                                     guestimages::read_bytes(path, 32767 * 512, 512));
            guestimages::write_bytes(path, 32767 * 512, std::vector<uint8_t>(512, 0));
        }
        const ProbeResult r = probe_path(path, 6, false);
        EXPECT_EQ(r.rc, 0) << c.copy;
        EXPECT_EQ(r.text, c.report) << c.copy;
    }
}

// The same image and format are probed twice with only the permission changed, so the permission
// alone accounts for the different result.
TEST(VerifyReportBlank, ZeroBlockNeedsProofPermission) {
    REQUIRE_IMAGE(path, "zero");
    const ProbeResult with = probe_path(path, 4, true);
    EXPECT_EQ(with.rc, 0);
    EXPECT_EQ(with.text, "Decrypted clean zero-block @ LBA 1 (unallocated)");
    const ProbeResult without = probe_path(path, 4, false);
    EXPECT_EQ(without.rc, 2);
    EXPECT_EQ(without.text, kNothing);
}

TEST(VerifyReportBlank, AlmostBlankSectorCounts) {
    // The file is 1 MiB of zeros. The two writes below add up: 26 noise bytes in sector 1 leave
    // 512 - 26 = 486 zeros, which passes, and one more leaves 485, which does not. This pins the
    // limit exactly.
    const std::string path = guestimages::blank("nearly-zero", 1 << 20);
    std::vector<uint8_t> noise(26, 0x5A);
    guestimages::write_bytes(path, 512 + 100, noise);
    EXPECT_EQ(probe_path(path, 6).rc, 0) << "486 zero bytes are enough";
    guestimages::write_bytes(path, 512 + 200, {0x5A});
    const ProbeResult r = probe_path(path, 6);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.text, kNothing);
}

TEST(VerifyReportDamage, ApfsWithWrongChecksumEndsTheProbe) {
    const std::string path = guestimages::copy_of("apfs", "apfs-bad-checksum");
    if (path.empty()) {
        GTEST_SKIP() << "mkapfs is missing";
    }
    std::vector<uint8_t> byte = guestimages::read_bytes(path, 100, 1);
    // A single flipped bit outside the start of the block leaves the superblock recognizable while
    // its stored checksum no longer matches.
    byte[0] ^= 0x01;
    guestimages::write_bytes(path, 100, byte);
    const ProbeResult r = probe_path(path, 6);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.text, kUntouched) << "no text for a damaged APFS superblock";
    EXPECT_EQ(import_path(path).rc, -XQM_ENOTSUP);
}

TEST(VerifyReportDamage, ImportRefusesIsoLargerThanImage) {
    REQUIRE_IMAGE(iso, "iso");
    // Counted in 512-byte units, so the cut image ends 100 sectors, or 51200 bytes, before the
    // original does.
    const uint64_t sectors = guestimages::file_size(iso) / 512;
    const std::string path = guestimages::blank("iso-cut", (sectors - 100) * 512);
    guestimages::splice(path, 0, iso);  // the tail beyond the new size is dropped below
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>((sectors - 100) * 512)), 0);
    // The plain probe accepts the descriptor without holding its volume size against the image.
    // The import does compare them, and must leave the disc flag at 0 when it refuses.
    const ProbeResult plain = probe_path(path, 6);
    EXPECT_EQ(plain.text, "ISO 9660 volume descriptor @ 32 KiB (a CD image)");
    EXPECT_EQ(plain.disc, 1);
    const ProbeResult imported = import_path(path);
    EXPECT_EQ(imported.rc, -XQM_ENOTSUP);
    EXPECT_EQ(imported.disc, 0);
}

TEST(VerifyReportDamage, ImportRefusesGptWithWrongHeaderCrc) {
    const std::string path = guestimages::copy_of("gpt-fat32", "gpt-bad-crc");
    if (path.empty()) {
        GTEST_SKIP() << "sfdisk or mkfs.fat is missing";
    }
    // Byte 16 of the GPT header at LBA 1 is the first byte of its own CRC-32. The XOR with 0xFF is
    // certain to change it, whatever value the tool wrote.
    std::vector<uint8_t> crc = guestimages::read_bytes(path, 512 + 16, 1);
    crc[0] ^= 0xFF;
    guestimages::write_bytes(path, 512 + 16, crc);
    const ProbeResult imported = import_path(path);
    EXPECT_EQ(imported.rc, -XQM_ENOTSUP) << "a volume at 2048 must not confirm a broken GPT";
    EXPECT_EQ(imported.text, "");
    // The same line as for the intact image: outside import mode the volume at 2048 answers before
    // the header, so the broken checksum plays no part.
    EXPECT_EQ(probe_path(path, 6).text,
              "Partition/VBR @ LBA 2048: FAT32 (SectorSz: 512, ClusterSz: 512, TotalSec: 81920)");
}

TEST(VerifyReportDamage, ImportRefusesPartitionWithoutVolume) {
    // The first partition of this table is empty and the logical volume is
    // only found through the chain; cut the chain and nothing may confirm.
    const std::string path = guestimages::copy_of("mbr-extended-ntfs", "ebr-cut");
    if (path.empty()) {
        GTEST_SKIP() << "sfdisk or mkntfs is missing";
    }
    // Clears the two signature bytes at offset 510 of sector 4096, the first link of the extended
    // partition's chain. The NTFS volume at 6144 is still intact but can no longer be reached.
    guestimages::write_bytes(path, 4096 * 512 + 510, {0, 0});
    EXPECT_EQ(import_path(path).rc, -XQM_ENOTSUP);
    const ProbeResult plain = probe_path(path, 6, false);
    EXPECT_EQ(plain.rc, 2);
    EXPECT_EQ(plain.text, kNothing);
}

TEST(VerifyReportReadErrors, FailedReadsAreReported) {
    REQUIRE_IMAGE(path, "zero");
    {
        ImageFile file(path);
        // Sector 0 stays readable because probe loads it before the call. With LBA 1 unreadable
        // the zero-block proof cannot be made, and the result must be 3, not the 2 that stands for
        // "read everything, found nothing".
        file.failing_sectors = {1};
        const ProbeResult r = probe(file, 6);
        EXPECT_EQ(r.rc, 3);
        EXPECT_EQ(r.text, "reading the container failed: Input/output error");
        EXPECT_EQ(r.first_error, -XQM_EIO);
    }
    {
        ImageFile file(path);
        file.failing_sectors = {1};
        // The import probe has no separate code for this and returns the read error itself.
        EXPECT_EQ(import_probe(file).rc, -XQM_EIO);
    }
    {
        // A structure found elsewhere outweighs a failed read.
        REQUIRE_IMAGE(ext4, "ext4");
        ImageFile file(ext4);
        file.failing_sectors = {63};
        const ProbeResult r = probe(file, 6);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.text, "Linux Ext2/3/4 Superblock verified @ LBA 2");
        // first_error is kept even on success, so a caller must decide by the return code and not
        // take a nonzero first_error as failure.
        EXPECT_EQ(r.first_error, -XQM_EIO);
    }
}

TEST(VerifyReportImport, ArgumentsAndSectorZero) {
    REQUIRE_IMAGE(path, "zero");
    ImageFile file(path);
    // 1000 is not a multiple of 512. The report pointer is null in these calls too, but the last
    // call of the test succeeds with a null report, so that is not what is being refused.
    EXPECT_EQ(xqm_probe_import_guest(1000, ImageFile::probe_read, &file, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_probe_import_guest(0, ImageFile::probe_read, &file, nullptr), -XQM_EINVAL);
    EXPECT_EQ(xqm_probe_import_guest(file.size(), nullptr, &file, nullptr), -XQM_EINVAL);
    // Unlike xqm_verify_image, the import probe gets no sector 0 from its caller and reads it
    // through the callback, so a failure there comes back as its result.
    file.failing_sectors = {0};
    EXPECT_EQ(xqm_probe_import_guest(file.size(), ImageFile::probe_read, &file, nullptr), -XQM_EIO);
    REQUIRE_IMAGE(exfat, "exfat");
    ImageFile volume(exfat);
    EXPECT_EQ(xqm_probe_import_guest(volume.size(), ImageFile::probe_read, &volume, nullptr), 0)
        << "the report is optional";
}

TEST(VerifyReportText, CutToTheBufferSize) {
    REQUIRE_IMAGE(path, "exfat");
    ImageFile file(path);
    std::vector<uint8_t> sector0(512);
    ASSERT_EQ(ImageFile::probe_read(&file, sector0.data(), 512, 0), 0);
    // disc_flag stays null and zero_block_proof false here, so the calls below also show that the
    // disc flag pointer may be left out.
    xqm_probe_context context{};
    context.sector0 = sector0.data();
    context.sector_count = file.size() / 512;
    context.read = ImageFile::probe_read;
    context.user = &file;
    context.format = 6;
    // Room for the 11 letters of "Superfloppy" and the terminator. The full exFAT line is longer,
    // and cutting it must not change the return code.
    char text[12];
    EXPECT_EQ(xqm_verify_image(&context, text, sizeof text), 0);
    EXPECT_STREQ(text, "Superfloppy");
    EXPECT_EQ(xqm_verify_image(&context, nullptr, 0), 0) << "the text is optional";
}

TEST(VerifyReportProbe, ScratchIsWiped) {
    REQUIRE_IMAGE(path, "iso");
    ImageFile file(path);
    std::vector<uint8_t> sector0(512);
    ASSERT_EQ(ImageFile::probe_read(&file, sector0.data(), 512, 0), 0);
    xqm_probe_context context{};
    context.sector0 = sector0.data();
    context.sector_count = file.size() / 512;
    context.read = ImageFile::probe_read;
    context.user = &file;
    context.format = 6;
    // Calls verify_checks directly because it takes the scratch buffer from its caller, which lets
    // the test look at it afterwards.
    uint8_t scratch[XQM_PROBE_SCRATCH_SIZE];
    // Filling with 0xEE first means the comparison below covers the whole buffer: a wipe of just
    // the part a check had used would leave 0xEE behind.
    std::memset(scratch, 0xEE, sizeof scratch);
    EXPECT_EQ(verify_checks(&context, nullptr, 0, scratch), 0);
    EXPECT_EQ(std::vector<uint8_t>(scratch, scratch + sizeof scratch),
              std::vector<uint8_t>(sizeof scratch, 0));
}

}  // namespace
