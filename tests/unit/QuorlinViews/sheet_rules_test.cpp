// The rules by which the sheets check what was typed, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorlin_views/sheet_rules.h"
#include "views_support.h"

namespace quorlin::views {
namespace {

// Checks the plain functions behind the sheets by running tables of input through them and
// comparing the results. There are no widgets, no fixture and no state shared between tests. The
// rows cluster around limits, one value just inside and one just outside, so a changed limit shows
// up as a single failing row. Failure messages mostly print the input, since a loop gives no other
// hint of the row.
TEST(SheetRules, ContainerSizesFromOneToBelowTwoToTheFortyThird) {
    const struct {
        const char *text;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"1024", 1024},
        {"1", 1},
        {"+1", 1},
        {"8796093022207", 8796093022207ULL},  // 2^43 - 1
        {"8796093022208", std::nullopt},      // 2^43
        {"18446744073709551616", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1e3", std::nullopt},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // an Arabic-Indic one
    };
    for (const auto &c : cases) {
        // 2^43 MiB is 2^63 bytes, one more than a signed 64-bit count can hold, so 2^43 - 1 is the
        // largest size accepted. 18446744073709551616 is 2^64 and must be refused, not wrapped
        // round to 0.
        EXPECT_EQ(parseSizeMiB(c.text), c.size) << '"' << c.text << '"';
    }
}

// One table serves two parsers: the first takes the whole signed 64-bit range, the second only 1
// to 525600, which is 365 days of 1440 minutes. So -1 and 525601 are numbers but no idle times.
TEST(SheetRules, WholeNumbersAndPartitionsAndIdleMinutes) {
    const struct {
        const char *text;
        std::optional<std::int64_t> number;
        bool idleMinutes;
    } cases[] = {
        {"1", 1, true},
        {"+2", 2, true},
        {"-1", -1, false},
        {"0", 0, false},
        {"1.5", std::nullopt, false},
        {" 1", std::nullopt, false},
        {"", std::nullopt, false},
        {"abc", std::nullopt, false},
        {"525600", 525600, true},
        {"525601", 525601, false},
        {"9223372036854775807", INT64_MAX, false},
        {"9223372036854775808", std::nullopt, false},
        {"-9223372036854775808", INT64_MIN, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parseWholeNumber(c.text), c.number) << '"' << c.text << '"';
        EXPECT_EQ(parseIdleMinutes(c.text).has_value(), c.idleMinutes) << '"' << c.text << '"';
    }
}

// The last extension goes, then whatever is no ASCII letter, digit or underscore; the rest is put
// in capitals and cut to 11. "abcdefgh_ijklmnop" gives "ABCDEFGH_IJ", and "data.v2" loses its
// inner dot. When nothing is left, the fixed name is used.
TEST(SheetRules, DefaultVolumeNameFromTheFileName) {
    const struct {
        const char *path;
        const char *name;
    } cases[] = {
        {"/home/u/My Disk-2.xqm", "MYDISK2"}, {"/tmp/abcdefgh_ijklmnop.xqm", "ABCDEFGH_IJ"},
        {"/tmp/\xc3\xa9t\xc3\xa9.xqm", "T"},  {"/tmp/\xc3\xa9\xc3\xa9.xqm", "BRIMVALE"},
        {"/tmp/--- ...xqm", "BRIMVALE"},      {"/tmp/data.v2.xqm", "DATAV2"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(defaultVolumeName(c.path), c.name) << c.path;
    }
}

TEST(SheetRules, VolumeNamesByFilesystem) {
    std::string bmp128;
    for (int i = 0; i < 128; ++i) {
        // Three bytes in UTF-8, so the string has 384 bytes but 128 units. Its row passes and the
        // one with a 129th sign fails, which shows that the limit does not count bytes.
        bmp128 += "\xe2\x82\xac";  // the euro sign, one UTF-16 unit
    }
    const struct {
        const char *filesystem;
        std::string label;
        bool valid;
    } cases[] = {
        {"exfat", "MY DISK_2", true},
        {"fat32", "ABCDEFGHIJK", true},
        {"exfat", "ABCDEFGHIJKL", false},
        {"exfat", "My Disk", false},
        {"exfat", "\xc3\x89T\xc3\x89", false},
        {"exfat", " DISK", false},
        {"exfat", "DISK ", false},
        {"exfat", "", false},
        {"exfat", "MYDISK2", true},
        {"ext4", std::string(16, 'a'), true},
        {"ext4", std::string(17, 'a'), false},
        {"ext4", "my/disk", false},
        {"apfs", "my:disk", false},
        {"ntfs", "my\tdisk", false},
        {"apfs", std::string(255, 'x'), true},
        {"apfs", std::string(256, 'x'), false},
        {"apfs", "Caf\xc3\xa9 disk", true},
        {"ntfs", bmp128, true},
        {"ntfs", bmp128 + "\xe2\x82\xac", false},
        {"ntfs", "disk\x7f", false},
        {"ntfs", " disk", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(validVolumeLabel(c.filesystem, c.label), c.valid)
            << c.filesystem << " \"" << c.label << '"';
    }
    EXPECT_STREQ(volumeNameRule("exfat"), volumeNameRule("fat32"));
    // One side is a std::string so that the texts are compared and not two pointers.
    EXPECT_NE(std::string(volumeNameRule("ext4")), volumeNameRule("ntfs"));
}

TEST(SheetRules, CipherNoticesByExactName) {
    const struct {
        const char *cipher;
        bool notice;
        bool warning;
    } cases[] = {
        {"SSE1", true, true},         {"XChaCha20", true, true},     {"XOR", true, true},
        {"AES-256-XTS", true, false}, {"aes-256-xts", false, false}, {"GOST28147", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        const auto notice = cipherNotice(c.cipher);
        ASSERT_EQ(notice.has_value(), c.notice) << c.cipher;
        if (notice) {
            EXPECT_EQ(notice->warning, c.warning) << c.cipher;
        }
    }
}

TEST(SheetRules, GeneratorLengthFollowsTheLimit) {
    const struct {
        std::optional<std::int64_t> limit;
        int length;
        int maximum;
    } cases[] = {
        {std::nullopt, 24, 0}, {10, 10, 10},   {4096, 24, 128}, {0, 1, 1}, {-5, 1, 1},
        {24, 24, 24},          {128, 24, 128}, {129, 24, 128},
    };
    for (const auto &c : cases) {
        // The length is 24 cut down to the limit, and the maximum is the limit held between 1 and
        // 128: 10 gives 10 and 10, 4096 gives 24 and 128, -5 gives 1 and 1. Without a limit the
        // maximum is not compared.
        EXPECT_EQ(generatorLength(c.limit), c.length);
        if (c.limit) {
            EXPECT_EQ(generatorMaximum(*c.limit), c.maximum) << *c.limit;
        }
    }
}

TEST(SheetRules, Utf8LengthCountsBytes) {
    EXPECT_EQ(utf8Length(QString()), 0);
    EXPECT_EQ(utf8Length(QStringLiteral("abc")), 3);
    // The three characters take four UTF-16 units but nine bytes, so QString::size() would give
    // the wrong answer here.
    EXPECT_EQ(utf8Length(QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91")), 2 + 3 + 4);
}

TEST(SheetRules, DeviceDescriptionJoinsWithMiddleDots) {
    const app::Localizer localizer(nullptr, QLocale(QLocale::English));
    ImagingDevice device{"/dev/sdb", "USB Stick", 7, 16000000000ULL};
    const QString text = deviceDescription(device, localizer, true);
    EXPECT_EQ(text, QStringLiteral("USB Stick \u00B7 ") + localizer.byteCount(16000000000ULL) +
                        QStringLiteral(" \u00B7 /dev/sdb"));
    // A size beyond the signed range is shown as INT64_MAX bytes. With the last argument false the
    // path is left out, so the text ends with the size.
    device.size = UINT64_MAX;
    EXPECT_TRUE(deviceDescription(device, localizer, false)
                    .endsWith(localizer.byteCount(static_cast<std::uint64_t>(INT64_MAX))));
}

// Only the guests that a kind of mount writes here: APFS, whose writable
// disk image no driver on this platform writes, mounts read-only.
TEST(SheetRules, WritableFilesystemsAreThoseTheMountBackendsWriteHere) {
    const struct {
        QLocale locale;
        const char *listed;
    } cases[] = {
        {QLocale::c(), "exFAT, ext4, and NTFS"},
        {QLocale(QLocale::English, QLocale::UnitedStates), "exFAT, ext4, and NTFS"},
        {QLocale(QLocale::German, QLocale::Germany), "exFAT, ext4 und NTFS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        // The separators and the word before the last name follow the locale: English puts a comma
        // before "and", German none before "und".
        EXPECT_EQ(writableFilesystems(c.locale).toStdString(), c.listed);
    }
}

}  // namespace
}  // namespace quorlin::views
