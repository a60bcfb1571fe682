// Writes that extend a file on a full ext4 volume, through the kernel, by a
// user made by the test (raw mode, the filesystem process as that user). The
// file's extents fill its inode, so a new stretch of it needs a block for the
// extent tree as well as its data blocks, and the one block left is not
// enough for both: the write answers with the bytes it placed, or ENOSPC when
// it placed none; the file holds what the program was told, the free space
// stays what it was, and e2fsck finds the volume clean after the unmount.
#include "mount_support.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/test_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

// What the user's program sees of the file: its pieces in order, each some
// bytes of one value.
struct Piece {
    uint64_t length;
    char value;
};

std::string content_of(const std::vector<Piece> &pieces) {
    std::string bytes;
    for (const Piece &piece : pieces) {
        bytes.append(piece.length, piece.value);
    }
    return bytes;
}

std::string failed(const std::string &what) {
    return what + ": " + std::strerror(errno) + "\n";
}

// Writes all of `data` at `offset`: "" or what went wrong.
std::string put(int fd, const std::string &data, uint64_t offset) {
    const ssize_t written = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (written != static_cast<ssize_t>(data.size())) {
        return failed("writing " + std::to_string(data.size()) + " bytes at " +
                      std::to_string(offset) + " gave " + std::to_string(written));
    }
    return "";
}

// A file of `bytes` at `path`: "" or what went wrong.
std::string make_file(const std::string &path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed("creating " + path);
    }
    std::string report = put(fd, std::string(bytes, 's'), 0);
    close(fd);
    return report;
}

// Writes to a new file until the volume is full: "" once a write failed
// with ENOSPC, or what went wrong.
std::string fill(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed("creating " + path);
    }
    const std::string chunk(1 << 20, 'f');
    ssize_t written = 0;
    while ((written = write(fd, chunk.data(), chunk.size())) > 0) {
    }
    std::string report = written < 0 && errno == ENOSPC ? "" : failed("filling the volume");
    close(fd);
    return report;
}

// "" when the volume at `mount_point` has `count` free blocks (the user's
// view: the kernel answers other users' statfs with zeros).
std::string free_blocks_are(const std::string &mount_point, uint64_t count) {
    struct statvfs stats {};
    if (statvfs(mount_point.c_str(), &stats) != 0) {
        return failed("statfs");
    }
    return stats.f_bfree == count ? "" : std::to_string(stats.f_bfree) + " blocks are free\n";
}

// "file" written piece by piece, its zero pieces left as holes.
std::string write_pieces(const std::string &path, const std::vector<Piece> &pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed("creating " + path);
    }
    std::string report;
    uint64_t at = 0;
    for (const Piece &piece : pieces) {
        if (piece.value != '\0') {
            report += put(fd, std::string(piece.length, piece.value), at);
        }
        at += piece.length;
    }
    close(fd);
    return report;
}

// One write of 'x' bytes into a file and what the program is told.
struct Write {
    const char *what;
    uint64_t offset;
    uint64_t length;
    ssize_t result;  // a count, or -1 with ENOSPC
    uint64_t size;   // the file's size after it
};

// Makes the write: "" when its result and the file's size are as expected.
std::string attempt(const std::string &path, const Write &write) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return failed("opening " + path);
    }
    const std::string data(write.length, 'x');
    const ssize_t result = pwrite(fd, data.data(), data.size(), static_cast<off_t>(write.offset));
    const int error = errno;
    std::string report;
    if (result != write.result || (result < 0 && error != ENOSPC)) {
        report = "the write gave " + std::to_string(result) +
                 (result < 0 ? std::string(" ") + std::strerror(error) : "") + "\n";
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || static_cast<uint64_t>(status.st_size) != write.size) {
        report += "the size is " + std::to_string(status.st_size) + "\n";
    }
    close(fd);
    return report;
}

// The leaf extents of a file as debugfs lists them, one "lstart-lend" per
// line, with the tree's depth in front.
std::string extent_summary(const std::string &image, const std::string &path) {
    std::string output;
    mounttest::run_tool({"/sbin/debugfs", "-R", "ex " + path, image}, &output, true);
    std::istringstream lines(output);
    std::string summary;
    for (std::string line; std::getline(lines, line);) {
        unsigned level = 0, depth = 0;
        unsigned long long first = 0, last = 0;
        if (std::sscanf(line.c_str(), " %u/ %u %*u/ %*u %llu - %llu", &level, &depth, &first,
                        &last) == 4 &&
            level == depth) {
            summary += "depth " + std::to_string(depth) + ": " + std::to_string(first) + "-" +
                       std::to_string(last) + "\n";
        }
    }
    return summary;
}

class ExtFullVolume : public testing::TestWithParam<uint64_t> {
  protected:
    void SetUp() override { ASSERT_EQ(chown(dir_.path().c_str(), user_.uid(), user_.uid()), 0); }

    // /dev/fuse is the superuser's alone on some machines.
    testsupport::OpenFuseDevice fuse_;
    ScratchDir dir_;
    testsupport::TestUser user_{"bvfull" + std::to_string(getpid()), dir_.file("home")};
};

TEST_P(ExtFullVolume, AnExtendingWriteThatFindsNoRoomKeepsWhatItReportedAndLeaksNothing) {
    const uint64_t block = GetParam();
    const std::string image = dir_.file("volume.img");
    mounttest::make_image(image, 8, {"-b", std::to_string(block), "-m", "0"});
    ASSERT_EQ(chown(image.c_str(), user_.uid(), user_.uid()), 0);
    const uid_t user = user_.uid();
    const gid_t group = user_.gid();

    // "file": four blocks written with holes between them (four extents, all
    // that its inode holds), the last block in part.
    const std::vector<Piece> pieces = {{block, 'a'}, {block, '\0'}, {block, 'b'}, {block, '\0'},
                                       {block, 'c'}, {block, '\0'}, {1000, 'd'}};
    {
        FilesystemRun run(dir_, image, {.user = user});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string file = run.mount_point() + "/file";
        EXPECT_EQ(mounttest::steps_as_user(user, group, [&] { return write_pieces(file, pieces); }),
                  "");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    ASSERT_EQ(extent_summary(image, "/file"),
              "depth 0: 0-0\ndepth 0: 2-2\ndepth 0: 4-4\ndepth 0: 6-6\n");

    const uint64_t size = 6 * block + 1000;
    // The tail of the last block is rewritten; the rest finds no room.
    const uint64_t tail = block - 500;
    const Write writes[] = {
        {"two blocks in the hole past the end", 8 * block, 2 * block, -1, size},
        {"over the end into new blocks", size - 500, 2 * block, static_cast<ssize_t>(tail),
         7 * block},
        {"the rest of that write", 7 * block, 2 * block - tail, -1, 7 * block},
    };
    std::string expected = content_of(pieces);
    {
        FilesystemRun run(dir_, image, {.user = user});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        // One free block left, the spare file's.
        ASSERT_EQ(mounttest::steps_as_user(user, group,
                                           [&] {
                                               std::string report = make_file(m + "/spare", block);
                                               if (report.empty()) {
                                                   report = fill(m + "/filler");
                                               }
                                               if (report.empty() &&
                                                   unlink((m + "/spare").c_str()) != 0) {
                                                   report = failed("removing the spare file");
                                               }
                                               return report + free_blocks_are(m, 1);
                                           }),
                  "");
        for (const Write &write : writes) {
            SCOPED_TRACE(write.what);
            // Blocks taken for the part that did not fit are free again.
            EXPECT_EQ(mounttest::steps_as_user(
                          user, group,
                          [&] { return attempt(m + "/file", write) + free_blocks_are(m, 1); }),
                      "");
            if (write.result > 0) {
                const size_t end = write.offset + static_cast<size_t>(write.result);
                expected.resize(std::max(expected.size(), end), '\0');
                std::fill(expected.begin() + static_cast<std::ptrdiff_t>(write.offset),
                          expected.begin() + static_cast<std::ptrdiff_t>(end), 'x');
            }
        }
        EXPECT_EQ(mounttest::steps_as_user(user, group,
                                           [&] {
                                               return mounttest::read_all(m + "/file") == expected
                                                          ? ""
                                                          : "the file reads back otherwise";
                                           }),
                  "");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &output), 0) << output;
    std::string stored;
    mounttest::run_tool({"/sbin/debugfs", "-R", "cat /file", image}, &stored, true);
    EXPECT_TRUE(stored == expected) << stored.size() << " bytes stored";
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ExtFullVolume, testing::Values(1024u, 4096u),
                         [](const testing::TestParamInfo<uint64_t> &size) {
                             return "blocks_of_" + std::to_string(size.param);
                         });

}  // namespace
