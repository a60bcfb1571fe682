// A guest volume's own name read from images that the real formatting tools
// made: FAT12, FAT16 and FAT32 labels (the root directory's entry before the
// boot sector's copy), exFAT and NTFS labels beyond ASCII, a volume inside a
// partition, and volumes without a name.
#include "xqm/image_volumes.h"

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Fills the whole buffer or fails: a read that stops short, as at the end of the image, gives -1
// just as an error does. The context is the address of label_of's descriptor, and pread takes its
// position from `offset`, so reads may come in any order.
int read_fd(void *context, void *buffer, size_t length, uint64_t offset) {
    const int fd = *static_cast<int *>(context);
    return pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length)
               ? 0
               : -1;
}

// The label of the image's volume at `offset`, or "<none>".
std::string label_of(const std::string &path, const char *kind, uint64_t offset = 0) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    // An image that can't be opened gets a text of its own, so it can't pass for a volume without
    // a label.
    if (fd < 0 || fstat(fd, &status) != 0) {
        return "<unreadable>";
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    // The volume is taken to reach the end of the image, so `offset` must not exceed the size, or
    // the unsigned subtraction wraps. A 33 MiB image with an offset of 1 MiB leaves 32 MiB.
    const bv_image_volume volume{kind, offset, size - offset};
    char name[256];
    const int found = bv_image_volume_label(read_fd, &fd, size, &volume, name, sizeof name);
    close(fd);
    return found == 0 ? name : "<none>";
}

// A failed ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop their test as well; the same holds for sized().
void run(const std::vector<std::string> &argv) {
    testsupport::ProcessOptions options;
    options.environment.push_back("MTOOLS_SKIP_CHECK=1");
    const testsupport::ProcessResult result = testsupport::run_process(argv, options);
    ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.out << result.err;
}

void sized(const std::string &path, off_t megabytes) {
    std::ofstream(path).close();
    // Growing the empty file fills it with zeros; the shift by 20 turns 4 megabytes into 4194304
    // bytes.
    ASSERT_EQ(truncate(path.c_str(), megabytes << 20), 0);
}

struct Case {
    const char *what;
    const char *kind;
    std::vector<std::vector<std::string>> make;  // IMG stands for the image
    off_t megabytes;
    const char *label;
};

TEST(VolumeLabel, ReadsWhatTheFormattingToolsWrote) {
    if (access("/sbin/mkfs.fat", X_OK) != 0 || access("/sbin/mkfs.exfat", X_OK) != 0 ||
        access("/sbin/mkntfs", X_OK) != 0 || access("/usr/bin/mlabel", X_OK) != 0) {
        GTEST_SKIP() << "mkfs.fat, mkfs.exfat, mkntfs or mtools is missing";
    }
    const Case cases[] = {
        {"FAT12", "fat", {{"/sbin/mkfs.fat", "-F", "12", "-n", "SMALL", "IMG"}}, 4, "SMALL"},
        {"FAT16", "fat", {{"/sbin/mkfs.fat", "-F", "16", "-n", "MY DISK", "IMG"}}, 32, "MY DISK"},
        {"FAT32", "fat", {{"/sbin/mkfs.fat", "-F", "32", "-n", "PHOTOS", "IMG"}}, 64, "PHOTOS"},
        {"FAT32 renamed since (the root entry wins)",
         "fat",
         {{"/sbin/mkfs.fat", "-F", "32", "-n", "OLD", "IMG"},
          {"/usr/bin/mlabel", "-i", "IMG", "::RENAMED"}},
         64,
         "RENAMED"},
        {"FAT without a label", "fat", {{"/sbin/mkfs.fat", "-F", "16", "IMG"}}, 32, "<none>"},
        {"exFAT beyond ASCII",
         "exfat",
         {{"/sbin/mkfs.exfat", "-L", "Caf\xc3\xa9 \xf0\x9f\x98\x80", "IMG"}},
         8,
         "Caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"exFAT without a label", "exfat", {{"/sbin/mkfs.exfat", "IMG"}}, 8, "<none>"},
        {"NTFS beyond ASCII",
         "ntfs",
         {{"/sbin/mkntfs", "-q", "-F", "-f", "-L",
           "Donn\xc3\xa9"
           "es",
           "IMG"}},
         16,
         "Donn\xc3\xa9"
         "es"},
    };
    testsupport::TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("volume.img");
        // The cases share one file name, so each starts from a new file without the previous
        // format's data. In the first round there is nothing to remove, and the result is ignored.
        unlink(image.c_str());
        ASSERT_NO_FATAL_FAILURE(sized(image, c.megabytes));
        for (std::vector<std::string> argv : c.make) {
            for (std::string &argument : argv) {
                if (argument == "IMG") {
                    argument = image;
                }
            }
            ASSERT_NO_FATAL_FAILURE(run(argv));
        }
        EXPECT_EQ(label_of(image, c.kind), c.label);
    }
}

TEST(VolumeLabel, AVolumeInsideAPartitionIsReadAtItsOffset) {
    if (access("/sbin/mkfs.fat", X_OK) != 0) {
        GTEST_SKIP() << "mkfs.fat is missing";
    }
    testsupport::TempDir dir;
    const std::string image = dir.file("disk.img");
    // 1 MiB in front plus the 32768 blocks of 1 KiB given to mkfs.fat make 33 MiB.
    ASSERT_NO_FATAL_FAILURE(sized(image, 33));
    // The volume starts 1 MiB in (mkfs.fat --offset counts 512-byte sectors).
    ASSERT_NO_FATAL_FAILURE(
        run({"/sbin/mkfs.fat", "-F", "16", "--offset", "2048", "-n", "INSIDE", image, "32768"}));
    EXPECT_EQ(label_of(image, "fat", 1 << 20), "INSIDE");
    // The kind passed in decides how the bytes are read: the same FAT volume has no name when
    // asked for as another kind.
    EXPECT_EQ(label_of(image, "apfs", 1 << 20), "<none>");
}

}  // namespace
