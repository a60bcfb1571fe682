// What only the ext filesystem process does under a workload, on raw-mode
// mounts of fresh ext4 images driven through the kernel: a scripted workload
// with symbolic links, modes, times and the attribute limits of ext4 reads
// back exactly, e2fsck finds the image clean and debugfs sees the same tree;
// reads of any layout; O_TRUNC and appends; names in either Unicode normal
// form; where large files go.
#include "filesystem_rows.h"
#include "mount_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using mounttest::debugfs_names;
using mounttest::errno_of;
using mounttest::FilesystemRun;
using mounttest::fill_pattern;
using mounttest::read_all;
using mounttest::ScratchDir;

void write_file(const std::string &path, const std::string &data, int flags = O_TRUNC) {
    mounttest::write_file(path, data, flags, 0644);
}

std::string debugfs(const std::string &image, const std::string &request) {
    std::string output;
    mounttest::run_tool({"/sbin/debugfs", "-R", request, image}, &output, true);
    return output;
}

class ExtRawMount : public testing::TestWithParam<const mounttest::FilesystemRow *> {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        mounttest::make_image(image_, 512);
    }
    ScratchDir dir_;
    std::string image_;
};

TEST_P(ExtRawMount, ScriptedWorkloadReadsBackAndTheImageStaysConsistent) {
    constexpr int kSmallFiles = 10000;
    constexpr uint64_t kLargeBytes = 200ull << 20;
    {
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();

        SCOPED_TRACE("create, overwrite, append, truncate");
        write_file(m + "/notes.txt", "hello world");
        EXPECT_EQ(read_all(m + "/notes.txt"), "hello world");
        {
            int fd = open((m + "/notes.txt").c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, "WORLD", 5, 6), 5);
            close(fd);
        }
        write_file(m + "/notes.txt", "!\n", O_APPEND);
        EXPECT_EQ(read_all(m + "/notes.txt"), "hello WORLD!\n");
        ASSERT_EQ(truncate((m + "/notes.txt").c_str(), 5), 0);
        EXPECT_EQ(read_all(m + "/notes.txt"), "hello");
        ASSERT_EQ(truncate((m + "/notes.txt").c_str(), 8), 0);
        EXPECT_EQ(read_all(m + "/notes.txt"), std::string("hello\0\0\0", 8));

        SCOPED_TRACE("directories and renames");
        ASSERT_NO_FATAL_FAILURE(mounttest::rename_steps(m));
        struct stat status {};
        ASSERT_EQ(stat((m + "/a").c_str(), &status), 0);
        EXPECT_EQ(status.st_nlink, 2u);
        EXPECT_EQ(errno_of(rename((m + "/a").c_str(), (m + "/c").c_str())), ENOTEMPTY);

        SCOPED_TRACE("unlink, rmdir, symlinks");
        ASSERT_NO_FATAL_FAILURE(mounttest::unlink_and_rmdir_steps(m));
        ASSERT_EQ(symlink("a/notes.txt", (m + "/link").c_str()), 0);
        const std::string long_target(200, 'l');
        ASSERT_EQ(symlink(long_target.c_str(), (m + "/long-link").c_str()), 0);
        char target[512] = {};
        EXPECT_EQ(readlink((m + "/link").c_str(), target, sizeof target), 11);
        EXPECT_STREQ(target, "a/notes.txt");
        EXPECT_EQ(readlink((m + "/long-link").c_str(), target, sizeof target), 200);
        EXPECT_EQ(std::string(target, 200), long_target);
        EXPECT_EQ(read_all(m + "/link"), std::string("hello\0\0\0", 8));
        EXPECT_EQ(errno_of(link((m + "/x2").c_str(), (m + "/hard").c_str())), EOPNOTSUPP);

        SCOPED_TRACE("modes and times");
        ASSERT_EQ(chmod((m + "/a/notes.txt").c_str(), 04751), 0);
        timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
        ASSERT_EQ(utimensat(AT_FDCWD, (m + "/x2").c_str(), times, 0), 0);
        ASSERT_EQ(stat((m + "/x2").c_str(), &status), 0);
        EXPECT_EQ(status.st_mtim.tv_sec, 1100000000);
        EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
        timespec too_late[2] = {{0, UTIME_OMIT}, {2147483648, 0}};
        EXPECT_EQ(errno_of(utimensat(AT_FDCWD, (m + "/x2").c_str(), too_late, 0)), EOVERFLOW);

        SCOPED_TRACE("extended attributes");
        const std::string x2 = m + "/x2";
        EXPECT_EQ(setxattr(x2.c_str(), "user.small", "0123456789", 10, 0), 0);
        const std::string medium(3000, 'm');
        EXPECT_EQ(setxattr(x2.c_str(), "user.medium", medium.data(), medium.size(), 0), 0);
        std::string back(4096, '\0');
        EXPECT_EQ(getxattr(x2.c_str(), "user.medium", back.data(), back.size()), 3000);
        EXPECT_EQ(back.substr(0, 3000), medium);
        EXPECT_EQ(errno_of(static_cast<int>(getxattr(x2.c_str(), "user.medium", back.data(), 10))),
                  ERANGE);
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "user.small", "x", 1, XATTR_CREATE)), EEXIST);
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "user.none", "x", 1, XATTR_REPLACE)), ENODATA);
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "user.empty", "", 0, 0)), EPERM);
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "trusted.other", "x", 1, 0)), EOPNOTSUPP);
        // A value at the kernel's 64 KiB limit does not fit into one block of
        // a volume without attribute inodes; one byte more never arrives.
        const std::string limit(65536, 'L');
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "user.limit", limit.data(), limit.size(), 0)),
                  ENOSPC);
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "user.limit", limit.data(), limit.size() + 1, 0)),
                  E2BIG);
        EXPECT_EQ(setxattr(x2.c_str(), "user.com.apple.FinderInfo", "", 0, 0), 0);
        EXPECT_EQ(getxattr(x2.c_str(), "user.com.apple.FinderInfo", nullptr, 0), 32);
        EXPECT_EQ(errno_of(setxattr(x2.c_str(), "user.com.apple.FinderInfo", "abc", 3, 0)), EINVAL);
        EXPECT_EQ(setxattr(x2.c_str(), "user.com.apple.ResourceFork", "abcdef", 6, 0), 0);
        EXPECT_EQ(setxattr(x2.c_str(), "user.com.apple.ResourceFork", "XY", 2, 0), 0);
        EXPECT_EQ(getxattr(x2.c_str(), "user.com.apple.ResourceFork", back.data(), back.size()), 6);
        EXPECT_EQ(back.substr(0, 6), "XYcdef");
        EXPECT_EQ(removexattr(x2.c_str(), "user.small"), 0);
        EXPECT_EQ(errno_of(static_cast<int>(getxattr(x2.c_str(), "user.small", nullptr, 0))),
                  ENODATA);
        std::string names(4096, '\0');
        ssize_t listed = listxattr(x2.c_str(), names.data(), names.size());
        ASSERT_GT(listed, 0);
        std::set<std::string> listed_names;
        for (size_t at = 0; at < static_cast<size_t>(listed); at = names.find('\0', at) + 1) {
            listed_names.insert(names.c_str() + at);
        }
        EXPECT_EQ(listed_names, (std::set<std::string>{"user.medium", "user.com.apple.FinderInfo",
                                                       "user.com.apple.ResourceFork"}));

        SCOPED_TRACE("a large file");
        ASSERT_NO_FATAL_FAILURE(mounttest::write_pattern_file(m + "/large.bin", kLargeBytes));
        ASSERT_NO_FATAL_FAILURE(mounttest::expect_pattern_file(m + "/large.bin", kLargeBytes));

        SCOPED_TRACE("many small files in one directory");
        ASSERT_EQ(mkdir((m + "/many").c_str(), 0700), 0);
        for (int i = 0; i < kSmallFiles; ++i) {
            write_file(m + "/many/f" + std::to_string(i), "content " + std::to_string(i));
        }
        for (int i = 0; i < kSmallFiles; i += 7) {
            ASSERT_EQ(read_all(m + "/many/f" + std::to_string(i)), "content " + std::to_string(i));
        }
        // The listing takes many readdir calls: each resumes where the last
        // one stopped, with no entry lost or repeated.
        std::set<std::string> listed_files;
        size_t entries = 0;
        DIR *directory = opendir((m + "/many").c_str());
        ASSERT_NE(directory, nullptr);
        while (dirent *entry = readdir(directory)) {
            listed_files.insert(entry->d_name);
            ++entries;
        }
        closedir(directory);
        EXPECT_EQ(entries, static_cast<size_t>(kSmallFiles) + 2);
        EXPECT_EQ(listed_files.size(), static_cast<size_t>(kSmallFiles) + 2);
        EXPECT_EQ(listed_files.count("f9999"), 1u);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
    }

    std::string output;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image_}, &output), 0) << output;
    EXPECT_EQ(debugfs_names(image_, "/"),
              (std::set<std::string>{".", "..", "lost+found", "a", "c", "x2", "link", "long-link",
                                     "large.bin", "many"}));
    EXPECT_EQ(debugfs_names(image_, "/a"), (std::set<std::string>{".", "..", "notes.txt"}));
    EXPECT_EQ(debugfs_names(image_, "/c"), (std::set<std::string>{".", "..", "deeper.txt"}));
    EXPECT_EQ(debugfs_names(image_, "/many").size(), static_cast<size_t>(kSmallFiles) + 2);
    EXPECT_EQ(debugfs(image_, "cat /many/f9999"), "content 9999");
    EXPECT_EQ(debugfs(image_, "cat /x2"), "first");
    EXPECT_NE(debugfs(image_, "stat /a/notes.txt").find("Mode:  0751"), std::string::npos);
    EXPECT_NE(debugfs(image_, "ea_list /x2").find("user.medium"), std::string::npos);
    EXPECT_NE(debugfs(image_, "stats").find("Filesystem state:         clean"), std::string::npos);
}

class ExtFileReads : public testing::TestWithParam<const mounttest::FilesystemRow *> {};

// File reads take runs of blocks from the device at once: whatever the
// layout, every slice reads as libext2fs's own file read gives it.
TEST_P(ExtFileReads, SlicesReadAsTheFileHoldsThemWhateverTheLayout) {
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    // With 1 KiB blocks the edges of a read fall inside blocks often.
    mounttest::make_image(image, 64, {"-b", "1024"});
    // Laid out before the mount: an unwritten extent with data after it, and
    // a file written in pieces around other files, so its extents are apart.
    std::vector<char> pattern(300000);
    fill_pattern(pattern, 0);
    const std::string source = dir.file("pattern.bin");
    write_file(source, std::string(pattern.begin(), pattern.end()));
    const std::string script = dir.file("debugfs.txt");
    // Blocks 100 to 149 of "allocated" become an unwritten extent: zeros.
    write_file(script,
               "write " + source +
                   " allocated\n"
                   "punch allocated 100 149\n"
                   "fallocate allocated 100 149\n",
               O_TRUNC);
    ASSERT_EQ(mounttest::run_tool({"/sbin/debugfs", "-w", "-f", script, image}), 0);

    FilesystemRun run(dir, image, {});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    // A sparse file: data, a hole, data, a hole, a last short piece.
    std::string sparse(3 * 1024 * 1024 + 77, '\0');
    auto place = [&](const std::string &path, std::string *expected, size_t at, size_t length,
                     char first) {
        std::string piece(length, '\0');
        for (size_t i = 0; i < length; ++i)
            piece[i] = static_cast<char>(first + i % 23);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, piece.data(), length, static_cast<off_t>(at)),
                  static_cast<ssize_t>(length));
        close(fd);
        expected->replace(at, length, piece);
    };
    place(m + "/sparse", &sparse, 0, 5000, 'a');
    place(m + "/sparse", &sparse, 1024 * 1024 + 123, 70000, 'k');
    place(m + "/sparse", &sparse, sparse.size() - 20, 20, 'x');
    // Fragmented: pieces appended between writes of another file.
    std::string fragmented;
    for (int i = 0; i < 6; ++i) {
        fragmented += std::string(9000, '\0');
        place(m + "/fragmented", &fragmented, fragmented.size() - 9000, 9000,
              static_cast<char>('A' + i));
        write_file(m + "/other-" + std::to_string(i), std::string(5000, 'o'));
    }
    std::string allocated(pattern.begin(), pattern.end());
    std::fill(allocated.begin() + 100 * 1024, allocated.begin() + 150 * 1024, '\0');

    struct Case {
        const char *file;
        const std::string *content;
    } files[] = {{"sparse", &sparse}, {"fragmented", &fragmented}, {"allocated", &allocated}};
    const std::pair<uint64_t, size_t> slices[] = {{0, 131072},
                                                  {1, 1023},
                                                  {1023, 2},
                                                  {4999, 1030000},
                                                  {1048576, 65536 + 1000},
                                                  {1024 * 1024 + 122, 3},
                                                  {3 * 1024 * 1024 - 5, 200},
                                                  {9000 * 3 - 1, 9002},
                                                  {100 * 1024 - 1, 51 * 1024},
                                                  {0, 4 * 1024 * 1024}};
    for (const Case &c : files) {
        const std::string path = m + "/" + c.file;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.file;
        for (const auto &[offset, length] : slices) {
            SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(offset) + ", " +
                         std::to_string(length) + " bytes");
            std::string got(length, '?');
            const ssize_t n = pread(fd, got.data(), length, static_cast<off_t>(offset));
            const size_t expected_length =
                offset >= c.content->size() ? 0 : std::min(length, c.content->size() - offset);
            ASSERT_EQ(n, static_cast<ssize_t>(expected_length));
            got.resize(expected_length);
            if (expected_length > 0) {
                EXPECT_TRUE(got == c.content->substr(offset, expected_length));
            }
        }
        close(fd);
    }
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

// Linux passes O_TRUNC inside the open: a shorter rewrite leaves only the
// new bytes, on the mount and in the image after the unmount. Appends land at
// the file's end whoever extended it last.
TEST_P(ExtRawMount, RewritesAndAppendsKeepOnlyWhatWasWritten) {
    const std::string twenty(20, 'A');
    {
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        write_file(m + "/rewritten", twenty);
        write_file(m + "/rewritten", "BB");
        EXPECT_EQ(read_all(m + "/rewritten"), "BB");
        struct stat status {};
        ASSERT_EQ(stat((m + "/rewritten").c_str(), &status), 0);
        EXPECT_EQ(status.st_size, 2);

        // O_TRUNC on an empty file, and with a read-only open, which Linux
        // truncates too.
        write_file(m + "/empty", "");
        write_file(m + "/empty", "");
        EXPECT_EQ(read_all(m + "/empty"), "");
        const int reader = open((m + "/rewritten").c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        close(reader);
        EXPECT_EQ(read_all(m + "/rewritten"), "");
        write_file(m + "/rewritten", "BB");

        write_file(m + "/log", "one\n");
        const int appender = open((m + "/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const int writer = open((m + "/log").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(appender, 0);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(pwrite(writer, "two\n", 4, 4), 4);
        EXPECT_EQ(write(appender, "three\n", 6), 6);
        // pwrite on an O_APPEND descriptor appends too, as Linux defines it.
        EXPECT_EQ(pwrite(appender, "four\n", 5, 0), 5);
        close(writer);
        close(appender);
        EXPECT_EQ(read_all(m + "/log"), "one\ntwo\nthree\nfour\n");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    EXPECT_EQ(debugfs(image_, "cat /rewritten"), "BB");
    EXPECT_EQ(debugfs(image_, "cat /log"), "one\ntwo\nthree\nfour\n");
    std::string output;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image_}, &output), 0) << output;
}

// A file written from its start in large pieces keeps the offsets of its
// bytes within the store's chunks (64 KiB), and within the device requests'
// runs (256 blocks) for writes of a run or more: every extent starts at a
// block as far into such a stretch as its first byte is into the file's,
// whatever the small files before it left and where it has to go around the
// backup superblock of a block group. Its later large writes then reach the
// store in whole chunks and unsplit runs. Small files are packed as
// libext2fs places them. Every file reads back, and e2fsck finds the volume
// clean.
TEST_P(ExtRawMount, LargeWritesKeepTheirOffsetsWithinChunks) {
    struct Case {
        const char *name;
        uint64_t bytes;
        uint64_t boundary;  // bytes; 0: no constraint
    };
    const Case cases[] = {
        // Past block 32768, where group 1 starts with its backup superblock.
        {"run", 160u << 20, 1u << 20},     // 256 blocks of 4 KiB
        {"chunk", 192u << 10, 64u << 10},  // a chunk or more, under a run
        {"small", 12u << 10, 0},
    };
    auto content = [](uint64_t from, uint64_t length) {
        std::string bytes(length, '\0');
        for (uint64_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<char>(((from + i) / 4096 * 7 + from + i) % 251);
        }
        return bytes;
    };
    {
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        for (const Case &c : cases) {
            // A block's worth before each file moves the next free block
            // off every boundary.
            write_file(m + "/before-" + c.name, std::string(4096, 'x'));
            const uint64_t piece = std::min<uint64_t>(c.bytes, 1u << 20);
            for (uint64_t at = 0; at < c.bytes; at += piece) {
                write_file(m + "/" + c.name, content(at, piece), at == 0 ? O_TRUNC : O_APPEND);
            }
        }
        for (const Case &c : cases) {
            EXPECT_TRUE(read_all(m + "/" + c.name) == content(0, c.bytes)) << c.name;
        }
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    const std::string stats = debugfs(image_, "stats");
    const size_t at = stats.find("Block size:");
    ASSERT_NE(at, std::string::npos) << stats;
    const uint64_t block_size = std::stoull(stats.substr(at + 11));
    ASSERT_EQ(block_size, 4096u);
    for (const Case &c : cases) {
        if (c.boundary == 0) {
            continue;
        }
        // debugfs's extent lines: "level/max entry/entries lstart - lend
        // pstart - pend length"; the leaves are those of the last level.
        const std::string extents = debugfs(image_, std::string("ex /") + c.name);
        std::istringstream lines(extents);
        std::string line;
        int leaves = 0;
        while (std::getline(lines, line)) {
            unsigned level = 0, depth = 0;
            unsigned long long logical = 0, logical_end = 0, physical = 0;
            if (std::sscanf(line.c_str(), " %u/ %u %*u/ %*u %llu - %llu %llu", &level, &depth,
                            &logical, &logical_end, &physical) != 5 ||
                level != depth) {
                continue;
            }
            ++leaves;
            EXPECT_EQ((physical - logical) * block_size % c.boundary, 0u) << c.name << ": " << line;
        }
        EXPECT_GT(leaves, 0) << extents;
    }
    std::string output;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image_}, &output), 0) << output;
}

// Names are found whichever canonical Unicode form spells them.
TEST_P(ExtRawMount, NamesResolveInEitherNormalForm) {
    const std::string composed = "caf\xc3\xa9";     // e-acute as one scalar (NFC)
    const std::string decomposed = "cafe\xcc\x81";  // e + combining acute (NFD)
    {
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        write_file(m + "/" + composed, "coffee");
        EXPECT_EQ(read_all(m + "/" + decomposed), "coffee");
        write_file(m + "/plain", "ascii");
        EXPECT_EQ(errno_of(mkdir((m + "/" + std::string(256, 'n')).c_str(), 0700)), ENAMETOOLONG);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    // Every name is stored under the bytes it was created with, so that it
    // lists back as Linux programs wrote it.
    EXPECT_EQ(debugfs_names(image_, "/"),
              (std::set<std::string>{".", "..", "lost+found", composed, "plain"}));
    {
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        std::set<std::string> listed;
        DIR *directory = opendir(m.c_str());
        ASSERT_NE(directory, nullptr);
        while (dirent *entry = readdir(directory)) {
            listed.insert(entry->d_name);
        }
        closedir(directory);
        EXPECT_EQ(listed.count(composed), 1u);
        // A decomposed creation keeps its own bytes too, and is then found
        // under either spelling as the one file it is.
        write_file(m + "/" + std::string("re\xcc\x81sume\xcc\x81"), "cv");
        EXPECT_EQ(read_all(m + "/" + std::string("r\xc3\xa9sum\xc3\xa9")), "cv");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    EXPECT_EQ(debugfs_names(image_, "/").count("re\xcc\x81sume\xcc\x81"), 1u);
    // Both spellings side by side make either name ambiguous.
    ASSERT_EQ(mounttest::run_tool(
                  {"/sbin/debugfs", "-w", "-R", "write /dev/null /" + decomposed, image_}),
              0);
    {
        FilesystemRun run(dir_, image_, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        EXPECT_EQ(errno_of(access((run.mount_point() + "/" + composed).c_str(), F_OK)), EILSEQ);
        EXPECT_EQ(errno_of(access((run.mount_point() + "/" + decomposed).c_str(), F_OK)), EILSEQ);
    }
}

// A volume whose last block group is only partly inside it: once that group
// is in use, every commit that allocates writes its block bitmap padded with
// ones past the volume's end, as e2fsck expects.
TEST_P(ExtRawMount, APartialLastGroupKeepsItsBitmapPadding) {
    const std::string image = dir_.file("partial.img");
    // 4 KiB blocks: one group of 128 MiB and 72 MiB of the next, which the
    // large file reaches.
    mounttest::make_image(image, 200, {"-b", "4096"});
    {
        FilesystemRun run(dir_, image, {});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        std::string large(1 << 20, 'L');
        const int fd = open((m + "/large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 150; ++i) {
            ASSERT_EQ(write(fd, large.data(), large.size()), static_cast<ssize_t>(large.size()));
        }
        close(fd);
        for (int i = 0; i < 20; ++i) {
            write_file(m + "/small" + std::to_string(i), "small");
        }
        ASSERT_EQ(unlink((m + "/small3").c_str()), 0);
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &output), 0) << output;
}

// Every request names its file by path, and the filesystem process keeps the
// names it resolved: each change of a directory's entries must be seen by the
// next request, whatever it resolved before.
TEST_P(ExtRawMount, NamesResolveAfterRenamesRemovalsAndNewEntries) {
    FilesystemRun run(dir_, image_, {});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    struct stat status {};
    ASSERT_EQ(mkdir((m + "/d").c_str(), 0700), 0);
    write_file(m + "/d/new", "new");
    write_file(m + "/d/old", "old");
    EXPECT_EQ(read_all(m + "/d/old"), "old");
    EXPECT_EQ(errno_of(stat((m + "/d/later").c_str(), &status)), ENOENT);
    // A rename over a name resolved before, and the renamed name gone.
    ASSERT_EQ(rename((m + "/d/new").c_str(), (m + "/d/old").c_str()), 0);
    EXPECT_EQ(read_all(m + "/d/old"), "new");
    EXPECT_EQ(errno_of(stat((m + "/d/new").c_str(), &status)), ENOENT);
    // A name that was missing, created; a removed name made again.
    write_file(m + "/d/later", "later");
    EXPECT_EQ(read_all(m + "/d/later"), "later");
    ASSERT_EQ(unlink((m + "/d/old").c_str()), 0);
    write_file(m + "/d/old", "again");
    EXPECT_EQ(read_all(m + "/d/old"), "again");
    // A directory moved, with what it holds, and made again empty.
    ASSERT_EQ(rename((m + "/d").c_str(), (m + "/e").c_str()), 0);
    ASSERT_EQ(mkdir((m + "/d").c_str(), 0700), 0);
    EXPECT_EQ(errno_of(stat((m + "/d/later").c_str(), &status)), ENOENT);
    EXPECT_EQ(read_all(m + "/e/later"), "later");
    ASSERT_EQ(symlink("e/old", (m + "/d/link").c_str()), 0);
    EXPECT_EQ(lstat((m + "/d/link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(unlink((m + "/d/link").c_str()), 0);
    ASSERT_EQ(rmdir((m + "/d").c_str()), 0);
    EXPECT_EQ(errno_of(stat((m + "/d").c_str(), &status)), ENOENT);
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(
    Own, ExtRawMount,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::ext4)),
    mounttest::row_name);
INSTANTIATE_TEST_SUITE_P(
    Own, ExtFileReads,
    testing::ValuesIn(mounttest::filesystem_rows_of(quorlin::MountBackendKind::ext4)),
    mounttest::row_name);

}  // namespace
