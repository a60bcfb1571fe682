// Guest filesystem type, clean state, write backend and recovery markers over
// images made by the real tools and states set with debugfs or single-field
// edits.
#include "xqm/guest_probe.h"

#include "guest_images.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using guestimages::ImageFile;

// The reader keeps a pointer to the file, so the ImageFile must outlive it. That is why the tests
// hold both as locals, with the file declared first.
bv_guest_reader reader_for(ImageFile &file) {
    bv_guest_reader reader{};
    reader.handle = &file;
    reader.size = file.size();
    reader.read = ImageFile::guest_read;
    return reader;
}

std::string type_of(const std::string &path) {
    ImageFile file(path);
    const bv_guest_reader reader = reader_for(file);
    const char *type = bv_guest_type(&reader);
    // Null means that the probe gave no answer at all. It gets a text of its own so that it cannot
    // be mistaken for the type "other".
    return type != nullptr ? type : "(none)";
}

int state_of(const std::string &path) {
    // Opens the image anew on each call, so edits made just before are seen.
    ImageFile file(path);
    const bv_guest_reader reader = reader_for(file);
    return bv_guest_state(&reader);
}

// Sets bits of one byte of an image.
void set_bits(const std::string &path, uint64_t offset, uint8_t bits) {
    // Reads the byte first so that the bits already set in it survive.
    std::vector<uint8_t> byte = guestimages::read_bytes(path, offset, 1);
    byte[0] |= bits;
    guestimages::write_bytes(path, offset, byte);
}

void put_le32(const std::string &path, uint64_t offset, uint32_t value) {
    guestimages::write_bytes(
        path, offset,
        {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// An ext4 image changed by debugfs requests (which keep the superblock
// checksum right); empty when a tool is missing.
std::string ext4_with(const std::string &name, const std::vector<std::string> &requests) {
    // Works on a copy because debugfs changes the file in place and the cached ext4 image is
    // shared with other tests.
    const std::string path = guestimages::copy_of("ext4", name);
    if (path.empty()) {
        return "";
    }
    for (const std::string &request : requests) {
        // One debugfs run per request, in the given order, with -w to allow changes. The first
        // failure gives up on the image.
        if (guestimages::run_tool({"debugfs", "-w", "-R", request, path}) != 0) {
            return "";
        }
    }
    return path;
}

std::string dirty_exfat(const std::string &name) {
    const std::string path = guestimages::copy_of("exfat", name);
    if (!path.empty()) {
        // The exFAT boot checksum leaves out the volume flags at bytes 106 and 107, so setting
        // this bit does not invalidate the boot region.
        set_bits(path, 106, 0x02);  // VolumeDirty
    }
    return path;
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. Inside
// a loop it also drops the cases that have not run yet.
#define REQUIRE_PATH(path, what)                   \
    if ((path).empty()) {                          \
        GTEST_SKIP() << "cannot build " << (what); \
    }

// Only ext volumes with metadata checksums count as "ext4"; the rest of the family is "ext".
// Partitioned disks are "other", because the type describes the whole image and not the volumes
// inside it.
TEST(GuestType, ToolImages) {
    struct Case {
        const char *image;
        const char *type;
    } cases[] = {
        {"fat12", "fat"},       {"fat16", "fat"},      {"fat32", "fat"}, {"exfat", "exfat"},
        {"ntfs", "ntfs"},       {"ext2", "ext"},       {"ext3", "ext"},  {"ext4", "ext4"},
        {"ext4-nocsum", "ext"}, {"apfs", "apfs"},      {"iso", "other"}, {"zero", "other"},
        {"mbr-fat32", "other"}, {"gpt-ext4", "other"},
    };
    for (const Case &c : cases) {
        const std::string path = guestimages::image(c.image);
        REQUIRE_PATH(path, c.image);
        EXPECT_EQ(type_of(path), c.type) << c.image;
    }
}

TEST(GuestType, ShortImagesAndReadFailures) {
    const std::string ext4 = guestimages::image("ext4");
    REQUIRE_PATH(ext4, "ext4");
    // The ext superblock starts at byte 1024 and its feature words end 104 bytes in, so 1128 bytes
    // are the least that can tell ext4 from ext. One byte less gives "other" even with genuine
    // ext4 content, and less than one sector gives no type.
    const std::vector<uint8_t> head = guestimages::read_bytes(ext4, 0, 1128);
    struct Case {
        const char *name;
        size_t size;
        bool ext_bytes;
        const char *type;
    } cases[] = {
        {"short-zero", 1127, false, "other"},
        {"short-ext", 1127, true, "other"},
        {"exact-ext", 1128, true, "ext4"},
        {"tiny", 511, false, "(none)"},
    };
    for (const Case &c : cases) {
        const std::string path = guestimages::blank(c.name, c.size);
        if (c.ext_bytes) {
            // Copies just as many bytes as the image is long, since a longer write would extend
            // the file past the size under test.
            guestimages::write_bytes(path, 0,
                                     std::vector<uint8_t>(head.begin(), head.begin() + c.size));
        }
        EXPECT_EQ(type_of(path), c.type) << c.name;
    }
    // Sector 0 is the boot sector and sector 2 holds the ext superblock at byte 1024. A failed
    // read of either must give null and not a guess such as "other".
    for (const uint64_t failing : {0, 2}) {
        ImageFile file(ext4);
        file.failing_sectors = {failing};
        const bv_guest_reader reader = reader_for(file);
        EXPECT_EQ(bv_guest_type(&reader), nullptr) << "failing sector " << failing;
    }
}

// Clean also covers images with nothing recognisable in them, such as the zero one, and disks
// whose partitions are all clean.
TEST(GuestState, CleanToolImages) {
    for (const char *name :
         {"fat12", "fat16", "fat32", "exfat", "ntfs", "ext2", "ext3", "ext4", "apfs", "iso", "zero",
          "mbr-fat32", "mbr-extended-ntfs", "gpt-fat32", "gpt-ext4"}) {
        const std::string path = guestimages::image(name);
        REQUIRE_PATH(path, name);
        EXPECT_EQ(state_of(path), BV_GUEST_CLEAN) << name;
    }
}

// Expects 2 when the journal needs recovery and 1 for the other unclean states. Within one volume
// recovery wins over an orphan list. In ext volumes bit 0 of the state field means cleanly
// unmounted and bit 1 means errors, so 0 is unclean and 3 is clean but with errors recorded.
TEST(GuestState, VolumeStates) {
    struct Case {
        const char *name;
        std::string path;
        int state;
    } cases[] = {
        {"dirty exFAT", dirty_exfat("exfat-dirty"), 1},
        {"journal needs recovery", ext4_with("ext4-recover", {"feature needs_recovery"}), 2},
        {"recovery outranks orphans",
         ext4_with("ext4-recover-orphan", {"feature needs_recovery", "ssv last_orphan 12"}), 2},
        {"not cleanly unmounted", ext4_with("ext4-unclean", {"ssv state 0"}), 1},
        {"errors recorded", ext4_with("ext4-errors", {"ssv state 3"}), 1},
        {"orphan list", ext4_with("ext4-orphan", {"ssv last_orphan 12"}), 1},
        {"orphan file in use", ext4_with("ext4-orphan-present", {"feature orphan_present"}), 1},
    };
    for (const Case &c : cases) {
        REQUIRE_PATH(c.path, c.name);
        EXPECT_EQ(state_of(c.path), c.state) << c.name;
    }
}

TEST(GuestState, PartitionedStates) {
    const std::string recover = ext4_with("p-ext4-recover", {"feature needs_recovery"});
    const std::string unclean = ext4_with("p-ext4-unclean", {"ssv state 0"});
    const std::string dirty = dirty_exfat("p-exfat-dirty");
    // These checks must come before the table below, whose initialisers splice the volumes into
    // disks and would throw on an empty path.
    REQUIRE_PATH(recover, "ext4 images");
    REQUIRE_PATH(unclean, "ext4 images");
    REQUIRE_PATH(dirty, "exfat image");
    struct Case {
        const char *name;
        std::string path;
        // Across partitions the order is the reverse of that inside a volume: 1 outranks 2. The
        // mixed disk has the recovery volume first and the dirty one second, so a scan that
        // stopped at the first unclean partition would wrongly give 2.
        int state;
    } cases[] = {
        {"journal recovery in a partition",
         guestimages::partitioned_disk(
             "mbr-recover", "label: dos\nstart=2048, size=16384, type=83\n", {{recover, 2048}}),
         2},
        {"needs repair outranks journal recovery",
         guestimages::partitioned_disk("mbr-mixed",
                                       "label: dos\n"
                                       "start=2048, size=16384, type=83\n"
                                       "start=20480, size=16384, type=7\n",
                                       {{recover, 2048}, {dirty, 20480}}),
         1},
        {"GPT partition",
         guestimages::partitioned_disk(
             "gpt-unclean", "label: gpt\nstart=4096, size=16384, type=L\n", {{unclean, 4096}}),
         1},
        // The first logical volume holds nothing recognisable; the chain
        // goes on to the dirty one behind it.
        {"logical volumes",
         guestimages::partitioned_disk("ext-dirty",
                                       "label: dos\n"
                                       "start=2048, type=5\n"
                                       "start=4096, size=2048, type=83\n"
                                       "start=8192, size=16384, type=7\n",
                                       {{dirty, 8192}}),
         1},
    };
    for (const Case &c : cases) {
        REQUIRE_PATH(c.path, c.name);
        EXPECT_EQ(state_of(c.path), c.state) << c.name;
    }
}

TEST(GuestState, PartitionTableEdges) {
    const std::string empty_table = guestimages::blank("empty-table", 1 << 20);
    // Only the signature is written, so all four entries stay empty and there is no volume to
    // examine.
    guestimages::write_bytes(empty_table, 510, {0x55, 0xAA});
    EXPECT_EQ(state_of(empty_table), 0) << "signature with empty entries";
    EXPECT_EQ(state_of(guestimages::blank("no-table", 1 << 20)), 0) << "no signature";
    // One byte short of a sector, so the first sector cannot be read in full. That is an error and
    // not a clean state.
    EXPECT_EQ(state_of(guestimages::blank("too-small", 511)), -XQM_EIO);

    struct Case {
        const char *name;
        // The GPT header is in sector 1, at byte 512. Within it the entry array's start sector is
        // at 72, the entry count at 80 and the entry size at 84. Start sector 1 << 20 lies 512 MiB
        // in, far beyond the 64 MiB disk, hence the I/O error where bad counts and sizes give
        // -XQM_EINVAL.
        uint64_t offset;
        uint32_t value;
        int state;
    } cases[] = {
        {"1025 entries", 512 + 80, 1025, -XQM_EINVAL},
        {"64-byte entries", 512 + 84, 64, -XQM_EINVAL},
        {"array beyond the image", 512 + 72, 1u << 20, -XQM_EIO},
        {"no entries", 512 + 80, 0, 0},
    };
    for (const Case &c : cases) {
        // Each case damages its own copy, so edits neither add up nor reach the cached disk.
        const std::string path = guestimages::copy_of("gpt-ext4", std::string("gpt-") + c.name);
        REQUIRE_PATH(path, "gpt-ext4");
        put_le32(path, c.offset, c.value);
        EXPECT_EQ(state_of(path), c.state) << c.name;
    }

    const std::string gpt = guestimages::image("gpt-ext4");
    ImageFile file(gpt);
    // The partition starts at sector 4096, and two sectors further is the ext superblock. The
    // error has to reach the caller, because swallowing it would report an unreadable volume as
    // clean.
    file.failing_sectors = {4096 + 2};
    const bv_guest_reader reader = reader_for(file);
    EXPECT_EQ(bv_guest_state(&reader), -XQM_EIO) << "a failed read inside a partition";
}

TEST(GuestState, ExtendedChainLoopStops) {
    // MBR entry 1: extended at sector 16; the record at 24 names itself as
    // the next one (16 + 8).
    const std::string path = guestimages::blank("ebr-loop", 1 << 20);
    guestimages::write_bytes(path, 446 + 4, {0x05});
    put_le32(path, 446 + 8, 16);
    put_le32(path, 446 + 12, 1000);
    guestimages::write_bytes(path, 510, {0x55, 0xAA});
    // Both records get the same link in their second entry, at 446 + 16 = 462. The first entry
    // stays empty, so no logical volume is ever found.
    for (const uint64_t record : {16, 24}) {
        guestimages::write_bytes(path, record * 512 + 462 + 4, {0x05});
        // Links count from the start of the extended partition at 16, not from the record that
        // holds them. Counted from the record, 24 would lead to an empty sector 32 and the chain
        // would end without looping.
        put_le32(path, record * 512 + 462 + 8, 8);
        guestimages::write_bytes(path, record * 512 + 510, {0x55, 0xAA});
    }
    ImageFile file(path);
    const bv_guest_reader reader = reader_for(file);
    EXPECT_EQ(bv_guest_state(&reader), 0);
    // The two bounds together show that the chain is cut off by a limit on its length, with room
    // for up to eight further reads. The lower bound also fails if the walk ends early, for
    // instance by misreading the link.
    EXPECT_LE(file.reads, 128 + 8);
    EXPECT_GE(file.reads, 128);
}

TEST(WriteBackend, FactsAndGuest) {
    // The baseline is format 7 with a supported cipher and no other flag set. Each change is
    // applied to a copy, so a case differs from it only in the field it names.
    const bv_write_facts writable{7, true, false, false};
    auto with = [&](auto change) {
        bv_write_facts f = writable;
        change(f);
        return f;
    };
    // Formats 5 and 7 get a backend for ext4 while 1 and 6 do not, so the accepted formats are not
    // one plain range. With good facts the guest type still decides: ext without metadata
    // checksums, FAT and unrecognised content get none.
    struct Case {
        const char *image;
        bv_write_facts facts;
        const char *backend;  // null: none
    } cases[] = {
        {"ext4", writable, "ext4"},
        {"ext4-nocsum", writable, nullptr},
        {"ext2", writable, nullptr},
        {"exfat", writable, "exfat"},
        {"ntfs", writable, "ntfs"},
        // No APFS writer exists here: an APFS guest never gets a backend.
        {"apfs", writable, nullptr},
        {"fat32", writable, nullptr},
        {"zero", writable, nullptr},
        {"apfs", with([](bv_write_facts &f) { f.format = 4; }), nullptr},
        {"ext4", with([](bv_write_facts &f) { f.format = 5; }), "ext4"},
        {"ext4", with([](bv_write_facts &f) { f.format = 6; }), nullptr},
        {"ext4", with([](bv_write_facts &f) { f.format = 1; }), nullptr},
        {"ext4", with([](bv_write_facts &f) { f.cipher_supported = false; }), nullptr},
        {"ext4", with([](bv_write_facts &f) { f.sector0_unconfirmed = true; }), nullptr},
        {"exfat", with([](bv_write_facts &f) { f.compressed_degraded = true; }), nullptr},
    };
    for (const Case &c : cases) {
        const std::string path = guestimages::image(c.image);
        REQUIRE_PATH(path, c.image);
        ImageFile file(path);
        const bv_guest_reader reader = reader_for(file);
        const char *backend = bv_write_backend_for(&c.facts, &reader);
        // Null is replaced by a text on both sides, since building a std::string from a null
        // pointer is undefined.
        EXPECT_EQ(backend != nullptr ? std::string(backend) : "(none)",
                  c.backend != nullptr ? std::string(c.backend) : "(none)")
            << c.image << " format " << c.facts.format;
    }
}

// A name counts only with both a known prefix and the .partial ending; either one alone gives 0.
// The text between them may be empty, and a path without a directory works too.
TEST(RecoveryMarker, NamesAndFilesBeside) {
    testsupport::TempDir dir;
    // Only the file beside is created, never indexed.xqm itself, so the marker must be found even
    // when the main file is absent.
    guestimages::write_bytes(dir.file("indexed.xqm.idx"), 0, {1});
    guestimages::write_bytes(dir.file("journaled.xqm.quorlin-journal"), 0, {1});
    // The link points nowhere, yet its presence must count. A check that follows links would find
    // nothing and return 0.
    ASSERT_EQ(symlink("/nonexistent", dir.file("dangling.xqm.idx").c_str()), 0);
    // A plain file used as a directory makes the lookup of "file/inside" fail for a reason other
    // than absence, which must give -1 and not 0.
    guestimages::write_bytes(dir.file("file"), 0, {1});
    // Six parts of 201 characters make 1206. Each component stays below the usual limit of 255, so
    // only the total length matters: the first 1000 characters are still looked up and give 0,
    // while 1052 are refused with -1.
    const std::string long_path = "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                                  std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                                  std::string(200, 'd') + "/" + std::string(200, 'd');
    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {dir.file(".quorlin-rekey-box.xqm.0000000000ab.partial"), 1},
        {dir.file(".quorlin-create-box.xqm.4321-1f2e3d-0000000000ab.partial"), 1},
        {dir.file(".quorlin-export-box.img.4321-1f2e3d-0000000000ab.partial"), 1},
        {".quorlin-rekey-.partial", 1},
        {dir.file(".quorlin-rekey-box.xqm"), 0},
        {dir.file("box.partial"), 0},
        {dir.file("indexed.xqm"), 1},
        {dir.file("journaled.xqm"), 1},
        {dir.file("dangling.xqm"), 1},
        {dir.file("plain.xqm"), 0},
        {dir.file("file/inside"), -1},
        {long_path.substr(0, 1000), 0},
        {long_path.substr(0, 1052), -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(recovery_marker(c.path.c_str()), c.result) << c.path;
    }
}

}  // namespace
