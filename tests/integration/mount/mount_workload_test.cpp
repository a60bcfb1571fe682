// A scripted workload through a real kernel mount of every filesystem
// process of the filesystem table: files of awkward sizes, directories,
// renames, truncation, "user." attributes, many files and a large one,
// written through the bridge of a forked worker (device mode) and read back
// exactly after a remount on the image itself (raw mode); the format's
// checker finds nothing to mend and the volume is no longer marked in use.
// A full volume answers ENOSPC and nothing sticks. What only one filesystem
// does is in its own file of this suite, selected by a trait of the row.
#include "filesystem_rows.h"
#include "mount_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRow;
using mounttest::FilesystemRun;
using mounttest::ScratchDir;

// Deterministic content that differs at every offset and between files.
std::string pattern(size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

bool write_file(const std::string &path, const std::string &content, size_t chunk) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        size_t length = std::min(chunk, content.size() - done);
        ssize_t written = write(fd, content.data() + done, length);
        if (written <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return close(fd) == 0;
}

std::string read_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "<missing>";
    }
    std::string content;
    // A buffer the size of the file, up to 1 MiB: most files here are small.
    struct stat info {};
    const size_t size = fstat(fd, &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    std::vector<char> buffer(std::clamp<size_t>(size + 1, 4096, size_t{1} << 20));
    for (;;) {
        ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        content.append(buffer.data(), static_cast<size_t>(got));
    }
    close(fd);
    return content;
}

std::set<std::string> listing(const std::string &directory) {
    std::set<std::string> names;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(dir);
    return names;
}

std::string attribute(const std::string &path, const char *name) {
    char value[256];
    ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
    return length < 0 ? "<none>" : std::string(value, static_cast<size_t>(length));
}

struct Sizes {
    int many_files;
    size_t large_file;
};

// What the volume must hold after the workload, path -> content.
using Expected = std::map<std::string, std::string>;

void run_workload(const std::string &m, const Sizes &sizes, Expected *expected) {
    ASSERT_EQ(mkdir((m + "/docs").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m + "/docs/deep").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m + "/gone").c_str(), 0700), 0);
    unsigned seed = 1;
    for (size_t length : {size_t{0}, size_t{1}, size_t{700}, size_t{4095}, size_t{4096},
                          size_t{65537}, size_t{(1 << 20) + 3}}) {
        const std::string name = "/docs/size-" + std::to_string(length);
        (*expected)[name] = pattern(length, seed++);
        ASSERT_TRUE(write_file(m + name, (*expected)[name], 65536)) << name;
    }
    // Names Windows can store, beyond ASCII.
    (*expected)["/docs/deep/Übersicht — ünïcödé.txt"] = "unicode";
    ASSERT_TRUE(write_file(m + "/docs/deep/Übersicht — ünïcödé.txt", "unicode", 4096));

    // Renames of a file and a directory, and over an existing file.
    ASSERT_TRUE(write_file(m + "/docs/old-name", "renamed", 4096));
    ASSERT_EQ(rename((m + "/docs/old-name").c_str(), (m + "/docs/deep/new-name").c_str()), 0);
    (*expected)["/docs/deep/new-name"] = "renamed";
    ASSERT_TRUE(write_file(m + "/replaced", "old", 4096));
    ASSERT_TRUE(write_file(m + "/replacement", "new content", 4096));
    ASSERT_EQ(rename((m + "/replacement").c_str(), (m + "/replaced").c_str()), 0);
    (*expected)["/replaced"] = "new content";
    ASSERT_EQ(mkdir((m + "/moving").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(m + "/moving/inside", "moved with its directory", 4096));
    ASSERT_EQ(rename((m + "/moving").c_str(), (m + "/docs/moved").c_str()), 0);
    (*expected)["/docs/moved/inside"] = "moved with its directory";

    // Truncation down, up (zeros) and to nothing.
    std::string shrink = pattern(100000, seed++);
    ASSERT_TRUE(write_file(m + "/shrink", shrink, 65536));
    ASSERT_EQ(truncate((m + "/shrink").c_str(), 1234), 0);
    (*expected)["/shrink"] = shrink.substr(0, 1234);
    ASSERT_TRUE(write_file(m + "/grow", "abc", 4096));
    ASSERT_EQ(truncate((m + "/grow").c_str(), 9000), 0);
    (*expected)["/grow"] = std::string("abc") + std::string(8997, '\0');
    ASSERT_TRUE(write_file(m + "/empty", "soon empty", 4096));
    ASSERT_EQ(truncate((m + "/empty").c_str(), 0), 0);
    (*expected)["/empty"] = "";

    // An overwrite in the middle of a file.
    std::string patched = pattern(50000, seed++);
    ASSERT_TRUE(write_file(m + "/patched", patched, 65536));
    {
        int fd = open((m + "/patched").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "PATCH", 5, 30000), 5);
        close(fd);
        patched.replace(30000, 5, "PATCH");
    }
    (*expected)["/patched"] = patched;

    // Deletions of a file and of an emptied directory.
    ASSERT_TRUE(write_file(m + "/gone/file", "x", 4096));
    ASSERT_EQ(unlink((m + "/gone/file").c_str()), 0);
    ASSERT_EQ(rmdir((m + "/gone").c_str()), 0);

    // "user." attributes: set, replaced, removed.
    ASSERT_EQ(setxattr((m + "/docs/size-700").c_str(), "user.colour", "blue", 4, 0), 0);
    ASSERT_EQ(setxattr((m + "/docs/size-700").c_str(), "user.shape", "round", 5, 0), 0);
    ASSERT_EQ(setxattr((m + "/docs/size-700").c_str(), "user.shape", "square", 6, XATTR_REPLACE),
              0);
    ASSERT_EQ(setxattr((m + "/docs").c_str(), "user.on-directory", "yes", 3, 0), 0);
    ASSERT_EQ(setxattr((m + "/docs/size-0").c_str(), "user.removed", "v", 1, 0), 0);
    ASSERT_EQ(removexattr((m + "/docs/size-0").c_str(), "user.removed"), 0);

    // Many files in one directory.
    ASSERT_EQ(mkdir((m + "/many").c_str(), 0700), 0);
    for (int i = 0; i < sizes.many_files; ++i) {
        const std::string name = "/many/file-" + std::to_string(i);
        (*expected)[name] = std::to_string(i * 7);
        ASSERT_TRUE(write_file(m + name, (*expected)[name], 4096)) << name;
    }

    // A large file, written in the transfers a careful client makes.
    (*expected)["/large"] = pattern(sizes.large_file, seed++);
    ASSERT_TRUE(write_file(m + "/large", (*expected)["/large"], 1 << 20));
}

void verify(const FilesystemRow &row, const std::string &m, const Expected &expected,
            int many_files) {
    for (const auto &[name, content] : expected) {
        SCOPED_TRACE(name);
        std::string got = read_file(m + name);
        ASSERT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);
    }
    std::set<std::string> root{"docs", "empty",   "grow",     "large",
                               "many", "patched", "replaced", "shrink"};
    root.insert(row.fresh_root.begin(), row.fresh_root.end());
    if (row.sidecar_attributes) {
        root.insert("._docs");  // the attribute of the directory "docs"
    }
    EXPECT_EQ(listing(m), root);
    EXPECT_EQ(listing(m + "/many").size(), static_cast<size_t>(many_files));
    EXPECT_EQ(listing(m + "/docs/deep"),
              (std::set<std::string>{"new-name", "Übersicht — ünïcödé.txt"}));
    EXPECT_EQ(attribute(m + "/docs/size-700", "user.colour"), "blue");
    EXPECT_EQ(attribute(m + "/docs/size-700", "user.shape"), "square");
    EXPECT_EQ(attribute(m + "/docs", "user.on-directory"), "yes");
    EXPECT_EQ(attribute(m + "/docs/size-0", "user.removed"), "<none>");
}

void unmount_cleanly(FilesystemRun &run) {
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(60000)), 0) << run.log();
}

class Workload : public testing::TestWithParam<const FilesystemRow *> {
  protected:
    static const FilesystemRow &row() { return *GetParam(); }
    void reads_back_after_remount(int megabytes, const Sizes &sizes);
};

void Workload::reads_back_after_remount(int megabytes, const Sizes &sizes) {
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    row().make_image(image, megabytes);
    Expected expected;
    {
        FilesystemRun run(dir, image, {.device_mode = true, .program = row().program});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        EXPECT_TRUE(row().in_use(image));
        run_workload(run.mount_point(), sizes, &expected);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        unmount_cleanly(run);
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(60000)), 0);
    }
    EXPECT_FALSE(row().in_use(image));
    std::string output;
    EXPECT_EQ(row().check(image, &output), 0) << output;
    {
        FilesystemRun run(dir, image, {.program = row().program});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        verify(row(), run.mount_point(), expected, sizes.many_files);
        unmount_cleanly(run);
    }
    EXPECT_EQ(row().check(image, &output), 0) << output;
    EXPECT_FALSE(row().in_use(image));
}

TEST_P(Workload, EverythingReadsBackAfterARemountAndTheVolumeChecksClean) {
    if (row().own_scale_workload) {
        reads_back_after_remount(64, {.many_files = 100, .large_file = 4u << 20});
    } else {
        reads_back_after_remount(128, {.many_files = 1000, .large_file = 24u << 20});
    }
}

// The full size of the acceptance run: 10,000 files and a 200 MiB file.
TEST_P(Workload, DISABLED_FullSize) {
    reads_back_after_remount(512, {.many_files = 10000, .large_file = 200u << 20});
}

// A full volume answers ENOSPC (after a partial count), never a sticky error:
// removing the file makes room and the volume stays consistent.
TEST_P(Workload, FillingUpIsNotAWriteFailure) {
    ScratchDir dir;
    const std::string image = dir.file("small.img");
    row().make_image(image, 16);
    {
        FilesystemRun run(dir, image, {.program = row().program});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        int fd = open((m + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(1 << 20, 'f');
        ssize_t result = 0;
        uint64_t total = 0;
        for (int i = 0; i < 32 && result >= 0; ++i) {
            result = write(fd, chunk.data(), chunk.size());
            total += result > 0 ? static_cast<uint64_t>(result) : 0;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_GT(total, 8u << 20);
        close(fd);
        struct stat status {};
        ASSERT_EQ(stat((m + "/filler").c_str(), &status), 0);
        EXPECT_EQ(static_cast<uint64_t>(status.st_size), total);
        ASSERT_EQ(unlink((m + "/filler").c_str()), 0) << errno;
        ASSERT_TRUE(write_file(m + "/after", "room again", 4096));
        EXPECT_EQ(read_file(m + "/after"), "room again");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(row().check(image, &output), 0) << output;
}

// A large file read from start to end 128 KiB at a time, as cat and cp read,
// after a remount: the worker serves it in requests of up to the bridge's
// 1 MiB, read ahead of the reader, where each read of the file was a request
// of its own (or several, one per cluster); and it reads back exactly.
TEST_P(Workload, ASequentialReadReachesTheWorkerInLargeRequests) {
    constexpr uint64_t kFile = 16u << 20;
    constexpr size_t kRead = 128u << 10;
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    row().make_image(image, 64);
    {
        FilesystemRun run(dir, image, {.device_mode = true, .program = row().program});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        ASSERT_NO_FATAL_FAILURE(mounttest::write_pattern_file(run.mount_point() + "/large", kFile));
        unmount_cleanly(run);
        EXPECT_EQ(run.wait_worker_exit(std::chrono::milliseconds(60000)), 0);
    }
    mounttest::CountedReads counted;
    FilesystemRun::Options options{.device_mode = true, .program = row().program};
    options.open_device = counted.open_device(image);
    FilesystemRun run(dir, image, options);
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const int fd = open((run.mount_point() + "/large").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint64_t reads_before = counted.reads();
    const uint64_t bytes_before = counted.bytes();
    const uint64_t offset = mounttest::read_pattern_in_order(fd, kRead);
    EXPECT_EQ(offset, kFile);
    const uint64_t reads = counted.reads() - reads_before;
    const uint64_t bytes = counted.bytes() - bytes_before;
    close(fd);
    // 128 reads of the file: 16 requests of 1 MiB and a few smaller ones
    // where the reading starts and where the file's pieces lie apart, beside
    // the volume's own blocks.
    EXPECT_LE(reads, kFile / (1u << 20) + 16) << bytes << " bytes";
    // What was read ahead past the end of each piece (the device knows no
    // file) is bounded.
    EXPECT_LE(bytes, 2 * kFile) << reads << " reads";
    unmount_cleanly(run);
}

// A write into what the filesystem process read ahead of a sequential
// reader, made between two of its reads, is what the reader reads next; the
// file's pages are dropped from the kernel's cache so that every read
// reaches the process.
TEST_P(Workload, AWriteAheadOfASequentialReaderIsWhatItReads) {
    constexpr uint64_t kFile = 4u << 20;
    constexpr size_t kRead = 128u << 10;
    constexpr uint64_t kWrittenAt = (1u << 20) + 300000;
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    row().make_image(image, 64);
    FilesystemRun run(dir, image, {.device_mode = true, .program = row().program});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string path = run.mount_point() + "/large";
    ASSERT_NO_FATAL_FAILURE(mounttest::write_pattern_file(path, kFile));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto uncached = [fd] {
        return fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    };
    ASSERT_TRUE(uncached());
    std::vector<char> expected(kFile);
    mounttest::fill_pattern(expected, 0);
    const std::string written(3 * 4096 + 17, 'w');
    std::vector<char> got(kRead);
    for (uint64_t offset = 0; offset < kFile; offset += kRead) {
        if (offset == (1u << 20)) {
            ASSERT_EQ(pwrite(fd, written.data(), written.size(), kWrittenAt),
                      static_cast<ssize_t>(written.size()));
            std::copy(written.begin(), written.end(), expected.begin() + kWrittenAt);
            ASSERT_TRUE(uncached());
        }
        ASSERT_EQ(pread(fd, got.data(), kRead, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(kRead));
        ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + offset))
            << "at " << offset;
    }
    close(fd);
    unmount_cleanly(run);
}

INSTANTIATE_TEST_SUITE_P(Every, Workload, testing::ValuesIn(mounttest::filesystem_rows()),
                         mounttest::row_name);

}  // namespace
