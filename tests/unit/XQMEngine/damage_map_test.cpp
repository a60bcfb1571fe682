// The walk that tells what an exported image's zeroed ranges held, on a FAT32
// image that mkfs.fat and mtools make (long names, a folder, a file past
// its end), and guest names made printable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "damage_map.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

TEST(DamageNames, AreMadePrintable) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"/d/plain name.txt", "\"/d/plain name.txt\""},
        {"/d/caf\xc3\xa9 \xf0\x9f\x93\x81", "\"/d/caf\xc3\xa9 \xf0\x9f\x93\x81\""},
        {"/quote\"and\\slash", "\"/quote\\\"and\\\\slash\""},
        {"/esc\x1b[31mred", "\"/esc\\x1b[31mred\""},
        {"/new\nline\ttab\x7f", "\"/new\\x0aline\\x09tab\\x7f\""},
        // Not UTF-8: the bytes, one by one.
        {"/bad\xff\xc3", "\"/bad\\xff\\xc3\""},
        // C1 controls, and format characters that turn text around.
        {"/nel\xc2\x85", "\"/nel\\u0085\""},
        {"/evil\xe2\x80\xaetxt.exe", "\"/evil\\u202etxt.exe\""},
    };
    for (const auto &test : cases) {
        EXPECT_EQ(printable_guest_name(test.name), test.shown) << test.shown;
    }
}

// A FAT32 image of 40 MiB with "/a folder/a long file name.bin" (three
// clusters and a half of 512 bytes) and "/SHORT.BIN", each of its own bytes,
// made once for the suite.
class Fat32Walk : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char *tool : {"/usr/sbin/mkfs.fat", "/usr/bin/mcopy", "/usr/bin/mmd"}) {
            if (access(tool, X_OK) != 0) {
                missing_ = tool;
                return;
            }
        }
        dir_ = new testsupport::TempDir;
        const std::string image = dir_->file("fat32.img");
        { std::ofstream(image).close(); }
        ASSERT_EQ(truncate(image.c_str(), 40 << 20), 0);
        run({"/usr/sbin/mkfs.fat", "-F", "32", "-s", "1", "-n", "WALK", image});
        std::ofstream(dir_->file("long")) << bytes('L', 1792);
        std::ofstream(dir_->file("short")) << bytes('S', 700);
        run({"/usr/bin/mmd", "-i", image, "::/a folder"});
        run({"/usr/bin/mcopy", "-i", image, dir_->file("long"),
             "::/a folder/a long file name.bin"});
        run({"/usr/bin/mcopy", "-i", image, dir_->file("short"), "::/SHORT.BIN"});
        std::ifstream in(image, std::ios::binary);
        whole_ = new std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void TearDownTestSuite() {
        delete whole_;
        delete dir_;
        whole_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (missing_ != nullptr) {
            GTEST_SKIP() << missing_ << " is missing";
        }
        ASSERT_NE(whole_, nullptr);
        descriptor_.reset(open(dir_->file("fat32.img").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(descriptor_);
    }

    static void run(const std::vector<std::string> &argv) {
        const testsupport::ProcessResult done = testsupport::run_process(argv);
        ASSERT_EQ(done.exit_code, 0) << argv[0] << ": " << done.err;
    }

    // Bytes no other file holds: `mark` and each byte's place.
    static std::string bytes(char mark, size_t length) {
        std::string data(length, mark);
        for (size_t i = 1; i < length; i += 2) {
            data[i] = static_cast<char>(i / 2);
        }
        return data;
    }

    static uint64_t where(const std::string &bytes) {
        const size_t at = whole_->find(bytes);
        EXPECT_NE(at, std::string::npos);
        return at;
    }

    // What the walk finds with `ranges` written as zeros (the image is read
    // as it is: the walk trusts the ranges).
    damage_holders walked(std::vector<image_range> ranges, uint64_t time = 30'000'000'000,
                          int *result = nullptr) const {
        damage_holders holders;
        const damaged_image image(descriptor_.get(), whole_->size(), std::move(ranges),
                                  bv_uptime_ticks() + time, nullptr);
        const int rc = map_fat32_damage(image, &holders);
        if (result != nullptr) {
            *result = rc;
        } else {
            EXPECT_EQ(rc, 0);
        }
        return holders;
    }

    static inline const char *missing_ = nullptr;
    static inline testsupport::TempDir *dir_ = nullptr;
    static inline std::string *whole_ = nullptr;
    bv_unique_fd descriptor_;
};

TEST_F(Fat32Walk, NamesTheFileFolderOrRecordThatARangeHeld) {
    const uint64_t long_at = where(bytes('L', 512));
    const uint64_t short_at = where(bytes('S', 512));
    // The folder's entry of the long name: its first piece ("a lo" in UTF-16).
    const uint64_t entry_at = where(std::string("a\0 \0l\0o\0", 8)) - 1;

    // The second cluster of the long-named file.
    damage_holders holders = walked({{long_at + 512, 512}});
    EXPECT_EQ(holders.files.names, std::vector<std::string>{"/a folder/a long file name.bin"});
    EXPECT_EQ(holders.files.count, 1u);
    EXPECT_TRUE(holders.folders.names.empty());
    EXPECT_TRUE(holders.records.empty());
    EXPECT_FALSE(holders.root_folder);

    // Both files, in the order the walk meets them.
    holders = walked({{long_at, 512}, {short_at + 512, 512}});
    EXPECT_EQ(holders.files.count, 2u);

    // The short file's second cluster past its 700 bytes is no data of it.
    holders = walked({{short_at + 700, 1024 - 700}});
    EXPECT_EQ(holders.files.count, 0u);

    // The folder's entries: its files can no longer be reached.
    holders = walked({{entry_at - entry_at % 512, 512}});
    EXPECT_EQ(holders.folders.names, std::vector<std::string>{"/a folder"});
    EXPECT_EQ(holders.files.count, 0u);

    // The boot sector (its backup at sector 6 is read instead), and the root
    // folder, which holds the short file's entry.
    holders = walked({{0, 512}});
    EXPECT_EQ(holders.records, std::vector<std::string>{"its boot sector"});
    EXPECT_EQ(holders.files.count, 0u);
    const uint64_t sector = 512;
    const uint64_t reserved =
        static_cast<uint8_t>((*whole_)[14]) | static_cast<uint8_t>((*whole_)[15]) << 8;
    const uint64_t fat_sectors =
        le_field(reinterpret_cast<const uint8_t *>(whole_->data()) + 36, 4);
    const uint64_t copies = static_cast<uint8_t>((*whole_)[16]);
    const uint64_t root = (reserved + copies * fat_sectors) * sector;
    holders = walked({{root, 512}});
    EXPECT_TRUE(holders.root_folder);
    EXPECT_EQ(holders.records, std::vector<std::string>{"its root folder"});

    // The long file's first entry of the FAT in one copy is only named: the
    // other still chains it. In both, the file's clusters cannot be found.
    const uint64_t entry = ((long_at - root) / sector + 2) * 4;
    holders = walked({{reserved * sector + entry, 4}});
    EXPECT_EQ(holders.records, std::vector<std::string>{"the first copy of its FAT"});
    EXPECT_EQ(holders.files.count, 0u);
    holders =
        walked({{reserved * sector + entry, 4}, {(reserved + fat_sectors) * sector + entry, 4}});
    EXPECT_EQ(holders.files.names, std::vector<std::string>{"/a folder/a long file name.bin"});
    EXPECT_EQ(holders.files.count, 1u);
}

TEST_F(Fat32Walk, StopsWhenItsTimeIsUp) {
    int result = 0;
    (void)walked({{0, 512}}, 0, &result);
    EXPECT_EQ(result, -XQM_ETIMEDOUT);
}

}  // namespace
