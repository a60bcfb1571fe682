// Tests of the guest filesystem checkers as the repair runs them: real images
// damaged on purpose are repaired on descriptor 3 and then found clean; the
// child's descriptors, environment and cancellation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "repair.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

// A failed ASSERT leaves only this helper, not the calling test, which goes on with the image as
// it is.
void run(const std::vector<std::string> &argv) {
    testsupport::ProcessResult result = testsupport::run_process(argv);
    ASSERT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
}

// The file is extended without writing data, so it reads as zeros and takes little disk space
// until a mkfs tool fills it.
void make_image(const std::string &path, off_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

std::vector<uint8_t> read_at(const std::string &path, off_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a short read the rest of the vector stays zero.
    EXPECT_EQ(pread(fd, data.data(), length, offset), static_cast<ssize_t>(length));
    close(fd);
    return data;
}

void write_at(const std::string &path, off_t offset, const std::vector<uint8_t> &data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

// Built byte by byte, so neither host byte order nor alignment matters: the bytes 34 12 give
// 0x1234.
uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    // The upper half is widened before the shift; as a plain int, a value of 0x8000 or more would
    // be shifted into the sign bit.
    return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint64_t le64(const uint8_t *p) {
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Offsets of the volume flags of $Volume (MFT record 3) in $MFT and $MFTMirr.
std::vector<off_t> ntfs_volume_flags(const std::string &path) {
    std::vector<uint8_t> boot = read_at(path, 0, 512);
    // Bytes per sector times sectors per cluster, for example 512 * 8 = 4096.
    uint64_t cluster = static_cast<uint64_t>(le16(&boot[11])) * boot[13];
    // A signed byte with two meanings: a positive value counts clusters per record, a negative one
    // is a power of two. 0xF6 is -10, which gives records of 1 << 10 = 1024 bytes.
    auto per_record = static_cast<int8_t>(boot[0x40]);
    uint64_t record_size =
        per_record > 0 ? cluster * static_cast<uint64_t>(per_record) : uint64_t{1} << -per_record;
    // Both tables start at a cluster number from the boot sector and hold records of equal size,
    // so with 1024-byte records number 3 begins 3072 bytes in.
    uint64_t mft = le64(&boot[0x30]) * cluster + 3 * record_size;
    uint64_t mirror = le64(&boot[0x38]) * cluster + 3 * record_size;
    std::vector<uint8_t> record = read_at(path, static_cast<off_t>(mft), record_size);
    // Offset of the first attribute, relative to the start of the record like all offsets below.
    size_t attribute = le16(&record[0x14]);
    // Each attribute stores its type at 0 and its length at 4; adding the length leads to the
    // next. The bound keeps both reads inside the record.
    while (attribute + 8 < record.size() && le32(&record[attribute]) != 0x70)
        attribute += le32(&record[attribute + 4]);
    EXPECT_EQ(le32(&record[attribute]), 0x70u);  // $VOLUME_INFORMATION
    // The attribute holds the offset of its value at 0x14, and the flags follow 8 reserved bytes
    // and two version bytes, hence 10.
    size_t flags = attribute + le16(&record[attribute + 0x14]) + 10;
    // One in-record offset serves both places, as the mirror repeats the first records of the
    // table.
    return {static_cast<off_t>(mft + flags), static_cast<off_t>(mirror + flags)};
}

// The byte offset of the first unused entry of the exFAT root directory.
off_t exfat_free_root_entry(const std::string &path) {
    std::vector<uint8_t> boot = read_at(path, 0, 512);
    // exFAT stores both sizes as shifts: 9 and 3 would give sectors of 512 bytes and clusters of
    // 4096.
    uint64_t sector = uint64_t{1} << boot[108];
    uint64_t cluster = sector << boot[109];
    // The cluster heap starts at a sector number, and its first cluster has the number 2, so 2 is
    // taken off the root's cluster number.
    uint64_t root = (le32(&boot[88]) * sector) + (le32(&boot[96]) - 2) * cluster;
    std::vector<uint8_t> entries = read_at(path, static_cast<off_t>(root), cluster);
    // Directory entries are 32 bytes long and a type byte of 0 marks one never used. The first
    // cluster of the root directory is searched, no further.
    for (size_t i = 0; i < entries.size(); i += 32)
        if (entries[i] == 0)
            return static_cast<off_t>(root + i);
    ADD_FAILURE() << "no free root entry";
    return 0;
}

// One round of the test: `make` formats the blank image, `damage` breaks it and returns the check
// to run after the repair. That check can capture offsets found while damaging, so they need not
// be searched for again.
struct DamageCase {
    const char *name;
    const char *filesystem;
    const char *checker;
    off_t size;
    std::function<void(const std::string &)> make;
    // Damages the image; returns a check of the repaired image.
    std::function<std::function<void(const std::string &)>(const std::string &)> damage;
    bool check_finds_damage;  // the check-only pass reports the damage
};

int open_image(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(RepairChecker, DamagedImagesAreRepairedAndThenClean) {
    const DamageCase cases[] = {
        {"ext4 root inode link count", "ext", "/usr/sbin/e2fsck", 8 << 20,
         [](const std::string &image) {
             run({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", image});
         },
         [](const std::string &image) {
             // Inode 2 is the ext root directory. The count of 9 disagrees with the directories
             // really linked to it, which the checker finds by counting.
             run({"/usr/sbin/debugfs", "-w", "-R", "set_inode_field <2> links_count 9", image});
             // Nothing more to compare here: the clean pass of the checker after the repair
             // already covers the link count.
             return std::function<void(const std::string &)>([](const std::string &) {});
         },
         true},
        {"FAT32 dirty bit", "fat", "/usr/sbin/fsck.fat", 34 << 20,
         [](const std::string &image) {
             // 34 MiB are 69632 sectors of 512 bytes, which leaves room for the 65525 clusters
             // FAT32 needs at one sector each.
             run({"/usr/sbin/mkfs.fat", "-F", "32", image});
         },
         [](const std::string &image) {
             write_at(image, 65, {1});  // BPB_Reserved1 / dirty flag of FAT32
             return std::function<void(const std::string &)>([](const std::string &repaired) {
                 EXPECT_EQ(read_at(repaired, 65, 1)[0] & 1, 0);
             });
         },
         true},
        {"NTFS dirty flag", "ntfs", "/usr/bin/ntfsfix", 8 << 20,
         [](const std::string &image) {
             run({"/usr/sbin/mkfs.ntfs", "-F", "-f", "-q", image});
         },
         [](const std::string &image) {
             // Both copies get the flag, so the table and its mirror still agree and the dirty
             // flag is the only damage.
             std::vector<off_t> flags = ntfs_volume_flags(image);
             for (off_t offset : flags)
                 write_at(image, offset, {1, 0});  // VOLUME_IS_DIRTY
             return std::function<void(const std::string &)>([flags](const std::string &repaired) {
                 EXPECT_EQ(read_at(repaired, flags[0], 1)[0] & 1, 0);
             });
         },
         false},
        {"exFAT file entry with a wrong checksum", "exfat", "/usr/sbin/fsck.exfat", 8 << 20,
         [](const std::string &image) {
             run({"/usr/sbin/mkfs.exfat", image});
         },
         [](const std::string &image) {
             off_t entry = exfat_free_root_entry(image);
             std::vector<uint8_t> file(32, 0);
             file[0] = 0x85;  // a file entry in use, no secondaries, checksum 0
             write_at(image, entry, file);
             return std::function<void(const std::string &)>([entry](const std::string &repaired) {
                 // The top bit of the type byte means "in use", so the repair must have cleared
                 // it: 0x85 has it set, 0x05 would not.
                 EXPECT_EQ(read_at(repaired, entry, 1)[0] & 0x80, 0);
             });
         },
         true},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The skip ends the whole test, so the cases after a missing checker are not run either.
        if (access(c.checker, X_OK) != 0)
            GTEST_SKIP() << c.checker << " missing";
        testsupport::TempDir dir;
        std::string image = dir.file("image");
        make_image(image, c.size);
        c.make(image);
        int fd = open_image(image, O_RDONLY);
        // The baseline: a fresh image must give 0, or a later non-zero status would prove nothing
        // about the damage.
        EXPECT_EQ(check_image(c.checker, c.filesystem, fd, 0, nullptr), 0) << "fresh image";
        close(fd);
        auto verify = c.damage(image);
        fd = open_image(image, O_RDONLY);
        int damaged = check_image(c.checker, c.filesystem, fd, 0, nullptr);
        if (c.check_finds_damage) {
            // Strictly positive, because negative results are errors of running the checker and
            // not its verdict.
            EXPECT_GT(damaged, 0);
        }
        close(fd);
        // Repairing (fourth argument 1) needs a writable descriptor; the check-only passes get a
        // read-only one.
        fd = open_image(image, O_RDWR);
        int repaired = check_image(c.checker, c.filesystem, fd, 1, nullptr);
        EXPECT_GE(repaired, 0);
        // For e2fsck, 1 and 2 are status bits for corrected errors and 4 means errors were left,
        // so 3 is the highest acceptable sum.
        EXPECT_LE(repaired, 3);
        close(fd);
        fd = open_image(image, O_RDONLY);
        EXPECT_EQ(check_image(c.checker, c.filesystem, fd, 0, nullptr), 0) << "after repair";
        close(fd);
        verify(image);
    }
}

std::string script(const testsupport::TempDir &dir, const std::string &name,
                   const std::string &body) {
    // The script is closed before its path is returned, since Linux refuses to execute a file that
    // is still open for writing.
    std::string path = dir.file(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    std::string text = "#!/bin/sh\n" + body + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

TEST(RepairChecker, ChildGetsImageOnThreeFixedEnvironmentAndNothingElse) {
    testsupport::TempDir dir;
    int null_device = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD gives the lowest free number from 40 up, without close-on-exec. The exact number may
    // vary, so it is put into the script below.
    int stray = fcntl(null_device, F_DUPFD, 40);  // inheritable: must still be closed
    close(null_device);
    ASSERT_GE(stray, 40);
    // Each rule has its own exit code, so a failing status names the broken rule. The last test is
    // the other way round: the stray descriptor existing is the failure.
    std::string probe = script(dir, "probe",
                               "[ \"$E2FSCK_CONFIG\" = /dev/null ] || exit 10\n"
                               "[ \"$PATH\" = /usr/bin:/bin:/usr/sbin:/sbin ] || exit 11\n"
                               "[ \"$HOME\" = \"\" ] || exit 12\n"
                               "[ \"$1 $2 $3\" = \"-f -n /dev/fd/3\" ] || exit 13\n"
                               "[ \"$(head -c 5 /dev/fd/3)\" = image ] || exit 14\n"
                               "[ -e /dev/fd/" +
                                   std::to_string(stray) +
                                   " ] && exit 15\n"
                                   "exit 0");
    make_image(dir.file("image"), 0);
    {
        int w = open(dir.file("image").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(write(w, "image", 5), 5);
        close(w);
    }
    int fd = open_image(dir.file("image"), O_RDONLY);
    EXPECT_EQ(check_image(probe.c_str(), "ext", fd, 0, nullptr), 0);
    // The script answers 1 for the repair arguments and 9 for others. Getting 1 and then 9 shows
    // that the mode changes the arguments and that exit codes come back unchanged.
    std::string status =
        script(dir, "status", "[ \"$1 $2\" = \"-y /dev/fd/3\" ] && exit 1; exit 9");
    EXPECT_EQ(check_image(status.c_str(), "fat", fd, 1, nullptr), 1);
    EXPECT_EQ(check_image(status.c_str(), "fat", fd, 0, nullptr), 9);
    // A checker that cannot be started gives 127, as in a shell, and not a negative error.
    EXPECT_EQ(check_image(dir.file("missing").c_str(), "fat", fd, 0, nullptr), 127);
    EXPECT_EQ(check_image(status.c_str(), "other", fd, 0, nullptr), -XQM_EINVAL);
    std::string killed = script(dir, "killed", "kill -9 $$");
    // A checker killed by a signal has no exit code to hand back, so the result is an error.
    EXPECT_EQ(check_image(killed.c_str(), "ext", fd, 0, nullptr), -XQM_EIO);
    close(fd);
    close(stray);
}

TEST(RepairChecker, CancellationKillsTheChecker) {
    testsupport::TempDir dir;
    // `exec` puts sleep in the place of the shell, so killing the child ends the sleep itself and
    // leaves no process behind.
    std::string slow = script(dir, "slow", "exec sleep 30");
    make_image(dir.file("image"), 512);
    int fd = open_image(dir.file("image"), O_RDONLY);
    // Already set before the call, so the checker must be ended at once. The result is the same
    // -XQM_EIO as for a checker killed by a signal.
    volatile int cancelled = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_image(slow.c_str(), "exfat", fd, 1, &cancelled), -XQM_EIO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(fd);
}

TEST(RepairChecker, ToolPaths) {
    char path[REPAIR_PATH_SIZE];
    EXPECT_EQ(repair_tool_path("other", path), -XQM_ENOTSUP);
    EXPECT_EQ(repair_tool_path("hfs", path), -XQM_ENOTSUP);
    EXPECT_EQ(repair_tool_path("fat", path), 0);
    EXPECT_STREQ(path, "/usr/sbin/fsck.fat");
    // apfsck is optional on the test machine, so its path is compared only where it is installed.
    if (access("/usr/sbin/apfsck", X_OK) == 0) {
        EXPECT_EQ(repair_tool_path("apfs", path), 0);
        EXPECT_STREQ(path, "/usr/sbin/apfsck");
    }
    // The test programs get the checkers' links beside them, as the engine.
    ASSERT_EQ(repair_tool_path("ext", path), 0);
    std::string ext = path;
    EXPECT_EQ(ext.substr(ext.rfind('/')), "/quorlin-e2fsck");
    ASSERT_EQ(repair_tool_path("exfat", path), 0);
    // The slash position found in the ext path is reused; this holds because both links lie in the
    // same directory.
    EXPECT_EQ(std::string(path).substr(ext.rfind('/')), "/quorlin-exfat-check");
}

}  // namespace
