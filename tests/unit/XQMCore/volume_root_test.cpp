// A guest volume's root folder read from images that the real formatting
// tools made: intact, unreadable where the image fails the reads of it
// (exFAT's first cluster of it, NTFS's record of it and its index block,
// FAT's first sector of it), and blank where it holds zeros (exFAT, NTFS;
// FAT's empty root folder looks the same, so it reads as intact).
#include "xqm/image_volumes.h"

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// An image in memory whose reads fail where they touch a failing range.
struct Image {
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> failing;  // offset, length
};

int read_image(void *context, void *buffer, size_t length, uint64_t offset) {
    const Image &image = *static_cast<const Image *>(context);
    for (const auto &[start, size] : image.failing) {
        if (offset < start + size && start < offset + length) {
            return -1;
        }
    }
    if (offset > image.bytes.size() || length > image.bytes.size() - offset) {
        return -1;
    }
    std::memcpy(buffer, image.bytes.data() + offset, length);
    return 0;
}

bv_volume_root root_of(const Image &image, const char *kind) {
    const bv_image_volume volume{kind, 0, image.bytes.size()};
    return bv_image_volume_root(read_image, const_cast<Image *>(&image), image.bytes.size(),
                                &volume);
}

uint64_t load(const std::string &bytes, uint64_t at, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<uint64_t>(i)]);
    }
    return value;
}

// An image of `megabytes` made by `tool` (IMG stands for it), read whole.
std::string made(const std::vector<std::string> &tool, off_t megabytes) {
    testsupport::TempDir dir;
    const std::string path = dir.file("volume.img");
    std::ofstream(path).close();
    EXPECT_EQ(truncate(path.c_str(), megabytes << 20), 0);
    std::vector<std::string> argv = tool;
    for (std::string &argument : argv) {
        if (argument == "IMG") {
            argument = path;
        }
    }
    const testsupport::ProcessResult result = testsupport::run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Where each guest keeps its root folder in an image of it: exFAT's first
// cluster of it (the heap's sector at byte 88, the root's cluster at 96, the
// shifts at 108 and 109), NTFS's record 5 (the table's cluster at 48, 1 KiB
// records), FAT32's first sector of it (reserved sectors at 14, FATs at 16,
// their sectors at 36, the root's cluster at 44, sectors per cluster at 13).
struct Place {
    uint64_t offset;
    uint64_t length;
};

Place exfat_root(const std::string &image) {
    const uint64_t sector_bits = static_cast<uint8_t>(image[108]);
    const uint64_t cluster_bits = sector_bits + static_cast<uint8_t>(image[109]);
    return {(load(image, 88, 4) << sector_bits) + ((load(image, 96, 4) - 2) << cluster_bits),
            uint64_t{1} << cluster_bits};
}

Place ntfs_root(const std::string &image) {
    const uint64_t cluster = load(image, 11, 2) * load(image, 13, 1);
    return {load(image, 48, 8) * cluster + 5 * 1024, 1024};
}

Place fat32_root(const std::string &image) {
    const uint64_t sector = load(image, 11, 2);
    const uint64_t data = load(image, 14, 2) + load(image, 16, 1) * load(image, 36, 4);
    return {(data + (load(image, 44, 4) - 2) * load(image, 13, 1)) * sector, sector};
}

TEST(VolumeRoot, IntactUnreadableAndBlankRootFoldersAreTold) {
    if (access("/sbin/mkfs.fat", X_OK) != 0 || access("/sbin/mkfs.exfat", X_OK) != 0 ||
        access("/sbin/mkntfs", X_OK) != 0) {
        GTEST_SKIP() << "mkfs.fat, mkfs.exfat or mkntfs is missing";
    }
    const struct {
        const char *kind;
        std::vector<std::string> tool;
        off_t megabytes;
        Place (*root)(const std::string &image);
        bv_volume_root zeroed;
    } guests[] = {
        {"exfat", {"/sbin/mkfs.exfat", "IMG"}, 32, exfat_root, bv_volume_root::blank},
        {"ntfs", {"/sbin/mkntfs", "-q", "-F", "-f", "IMG"}, 32, ntfs_root, bv_volume_root::blank},
        {"fat", {"/sbin/mkfs.fat", "-F", "32", "IMG"}, 64, fat32_root, bv_volume_root::intact},
    };
    for (const auto &guest : guests) {
        SCOPED_TRACE(guest.kind);
        Image image{made(guest.tool, guest.megabytes), {}};
        ASSERT_FALSE(image.bytes.empty());
        EXPECT_EQ(root_of(image, guest.kind), bv_volume_root::intact);
        const Place root = guest.root(image.bytes);
        ASSERT_LE(root.offset + root.length, image.bytes.size());

        Image unreadable = image;
        unreadable.failing.emplace_back(root.offset, root.length);
        EXPECT_EQ(root_of(unreadable, guest.kind), bv_volume_root::unreadable);

        Image zeroed = image;
        zeroed.bytes.replace(root.offset, root.length, root.length, '\0');
        EXPECT_EQ(root_of(zeroed, guest.kind), guest.zeroed);
    }
}

TEST(VolumeRoot, AnNtfsRootFolderWhoseIndexBlockIsLostIsTold) {
    if (access("/sbin/mkntfs", X_OK) != 0) {
        GTEST_SKIP() << "mkntfs is missing";
    }
    Image image{made({"/sbin/mkntfs", "-q", "-F", "-f", "IMG"}, 32), {}};
    ASSERT_FALSE(image.bytes.empty());
    // Past the first records of the file table, where the root folder's
    // index block lies on a volume that mkntfs made: everything fails to
    // read, or reads as zeros.
    const Place record = ntfs_root(image.bytes);
    const uint64_t records_end = record.offset - 5 * 1024 + 16 * 1024;
    Image unreadable = image;
    unreadable.failing.emplace_back(records_end, image.bytes.size() - 512 - records_end);
    EXPECT_EQ(root_of(unreadable, "ntfs"), bv_volume_root::unreadable);
    Image blank = image;
    blank.bytes.replace(records_end, image.bytes.size() - 512 - records_end,
                        image.bytes.size() - 512 - records_end, '\0');
    EXPECT_EQ(root_of(blank, "ntfs"), bv_volume_root::blank);
}

}  // namespace
