// Tests of the file services: complete positional I/O, flushes, data runs,
// reservation, exclusive and swapping renames, cache dropping, cloning and the
// executable path.
#include "platform/files.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/executable.h"
#include "testsupport/temp_dir.h"

namespace {

// Runs the file services on real files in temporary directories and reads the results back, mostly
// through read_file(). Two error conventions meet here: xqm_pread_all and xqm_pwrite_all return a
// negative project code, while the xqm_platform_ calls return -1 and leave the cause in errno,
// which the tests clear before a failure they examine. Tests that need a file-size limit or a
// private mount do the work in a forked child and judge it by its exit status. In the mount tests,
// status 77 means that the setup was impossible and the test is skipped.
int open_dir(const std::string &path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// An ASSERT_ macro returns from the function it stands in, so this helper has to be void, and a
// failure here is recorded without ending the test that called it.
void write_file(const std::string &path, const std::string &content) {
    bv_unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(xqm_pwrite_all(fd.get(), content.data(), content.size(), 0), 0);
}

// A failure comes back as a marker text instead of an assertion, so the caller's comparison fails
// and prints the reason.
std::string read_file(const std::string &path) {
    bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return "<missing>";
    }
    struct stat st {};
    fstat(fd.get(), &st);
    std::string out(static_cast<size_t>(st.st_size), '\0');
    if (xqm_pread_all(fd.get(), out.data(), out.size(), 0) != 0) {
        return "<unreadable>";
    }
    return out;
}

TEST(PreadAll, ReadsWholeRangesAndRefusesShortOnes) {
    testsupport::TempDir dir;
    std::string content(2048, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so data read from a
        // slightly wrong offset does not match.
        content[i] = static_cast<char>(i * 7);
    }
    write_file(dir.file("f"), content);
    bv_unique_fd fd(open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);

    struct Case {
        size_t length;
        uint64_t offset;
        int expected;
    };
    const Case cases[] = {
        {2048, 0, 0},                       // the whole file
        {100, 1948, 0},                     // up to the very end
        {0, 5000, 0},                       // nothing to read, even past the end
        {4096, 0, -XQM_EIO},                // the file ends before the length
        {4096, 2048, -XQM_EIO},             // at the end of a 2048-byte file
        {1, 2048, -XQM_EIO},                // one byte past the end
        {16, UINT64_MAX - 4, -XQM_EINVAL},  // a range beyond any file offset
    };
    // Sized for the longest request: a read of 4096 bytes from the 2048-byte file may fill part of
    // the buffer before it reports the error.
    std::vector<char> buffer(4096);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " at " << c.offset);
        EXPECT_EQ(xqm_pread_all(fd.get(), buffer.data(), c.length, c.offset), c.expected);
        // The empty case has offset 5000, which lies outside the 2048 bytes of content, so no
        // pointer may be formed from it.
        if (c.expected == 0 && c.length > 0) {
            EXPECT_EQ(std::memcmp(buffer.data(), content.data() + c.offset, c.length), 0);
        }
    }
}

TEST(PreadAll, ReportsTranslatedErrors) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    bv_unique_fd reader(pipe_fds[0]);
    bv_unique_fd writer(pipe_fds[1]);
    char byte = 0;
    // Positional I/O on a pipe fails with the project's ESPIPE, never a raw errno.
    EXPECT_EQ(xqm_pread_all(reader.get(), &byte, 1, 0), -XQM_ESPIPE);
    EXPECT_EQ(xqm_pwrite_all(writer.get(), &byte, 1, 0), -XQM_ESPIPE);
    EXPECT_EQ(xqm_pread_all(-1, &byte, 1, 0), -XQM_EBADF);
    // The descriptor is open but lacks write access, and the kernel reports that with EBADF too,
    // the same as for a number that is not open.
    bv_unique_fd read_only(open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(xqm_pwrite_all(read_only.get(), &byte, 1, 0), -XQM_EBADF);
}

TEST(PwriteAll, ContinuesAfterAShortWriteAndReportsTheFailureThatEndsIt) {
    testsupport::TempDir dir;
    std::string path = dir.file("limited");
    // A file-size limit makes the kernel write only part of a request and fail the
    // next one: the helper must keep going after the short write and then report
    // EFBIG (27). Done in a child so that the limit stays there.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ kills the process that exceeds the limit. Ignored, it lets the write
        // fail with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        // Twice the limit: the first 4096 bytes fit, and the attempt to write the rest at offset
        // 4096 fails.
        std::vector<char> data(8192, 'x');
        int r = xqm_pwrite_all(fd, data.data(), data.size(), 0);
        // _exit runs no destructors and no exit handlers, so the child does not act on its copies
        // of the temporary directory object and the test framework.
        _exit(r == -XQM_EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The error does not undo the part already written; the caller finds the first 4096 bytes in
    // the file.
    EXPECT_EQ(read_file(path), std::string(4096, 'x'));
}

TEST(PwriteAll, WritesAtTheOffset) {
    testsupport::TempDir dir;
    write_file(dir.file("f"), "abcdef");
    bv_unique_fd fd(open(dir.file("f").c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(xqm_pwrite_all(fd.get(), "XY", 2, 2), 0);
    EXPECT_EQ(xqm_pwrite_all(fd.get(), "Z", 1, 8), 0);
    EXPECT_EQ(xqm_pwrite_all(fd.get(), "", 0, 0), 0);
    EXPECT_EQ(xqm_platform_sync(fd.get()), 0);
    // The length 9 is explicit because the text contains zero bytes. The file was 6 bytes long and
    // "Z" went to offset 8, so bytes 6 and 7 were skipped and read as zero.
    EXPECT_EQ(read_file(dir.file("f")), std::string("abXYef\0\0Z", 9));
}

TEST(PlatformSync, FailsWithErrnoOnABadDescriptor) {
    errno = 0;
    EXPECT_EQ(xqm_platform_sync(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

// Data runs, as [start, end) pairs.
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
constexpr uint64_t kMiB = 1 << 20;

// A new file of `size` bytes with bytes other than zero in each of `data` and
// holes elsewhere.
void sparse_file(const std::string &path, uint64_t size, const Runs &data) {
    bv_unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    // Setting the length first makes the whole file a hole where the filesystem supports them;
    // only the ranges written below then take up blocks.
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    for (const auto &[start, end] : data) {
        std::string bytes(end - start, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The values run from 1 to 251 and are never zero, so a data byte mistaken for a hole
            // shows up in the image. The period of 251 does not line up with pages or blocks,
            // which also exposes data read from the wrong one.
            bytes[i] = static_cast<char>(1 + (start + i) % 251);
        }
        ASSERT_EQ(xqm_pwrite_all(fd.get(), bytes.data(), bytes.size(), start), 0);
    }
}

// Walks the file's data runs as a reader of them does, reading each run and
// taking zeros elsewhere; *image receives the bytes so read.
Runs walk_runs(int fd, uint64_t size, std::string *image) {
    Runs runs;
    // Holes are not read at all: their zeros come from this assignment, so a run that the search
    // misses leaves zeros where the file has data.
    image->assign(size, '\0');
    for (uint64_t offset = 0; offset < size;) {
        uint64_t start = 0;
        uint64_t end = 0;
        if (xqm_platform_data_run(fd, offset, size, &start, &end) != 0) {
            ADD_FAILURE() << "data run at " << offset << ": " << std::strerror(errno);
            break;
        }
        // An empty run means that no data is left before the limit, and both ends then equal the
        // limit. Without this exit the offset would stop advancing and the loop would not end.
        if (start == end) {
            EXPECT_EQ(start, size);
            break;
        }
        EXPECT_GE(start, offset);
        EXPECT_LT(start, end);
        EXPECT_LE(end, size);
        runs.emplace_back(start, end);
        EXPECT_EQ(xqm_pread_all(fd, image->data() + start, end - start, start), 0);
        // The next search begins where this run ended. For data at 0 to 1 MiB and 5 to 8 MiB, the
        // offsets are 0, 1 MiB and then 8 MiB, where the loop stops.
        offset = end;
    }
    return runs;
}

TEST(PlatformDataRun, FindsTheDataBetweenTheHolesOfASparseFile) {
    testsupport::TempDir dir;
    sparse_file(dir.file("empty"), 8 * kMiB, {});
    struct stat st {};
    ASSERT_EQ(stat(dir.file("empty").c_str(), &st), 0);
    // The file is 8 MiB long and nothing was written to it, so allocated blocks mean that the
    // filesystem fills holes, and the exact runs expected below could not be found.
    if (st.st_blocks != 0) {
        GTEST_SKIP() << "the test's folder is on a filesystem that keeps no holes";
    }
    struct Case {
        const char *name;
        Runs data;
    };
    const Case cases[] = {
        {"holes only", {}},
        {"a hole at the start", {{6 * kMiB, 8 * kMiB}}},
        {"a hole at the end", {{0, 2 * kMiB}}},
        {"a hole in the middle", {{0, kMiB}, {5 * kMiB, 8 * kMiB}}},
        {"holes at the start, in the middle and at the end",
         {{kMiB, 2 * kMiB}, {4 * kMiB, 5 * kMiB}}},
        {"no hole", {{0, 8 * kMiB}}},
    };
    // Files are named by case number, and f0 (holes only) and f3 (a hole in the middle) are opened
    // again after the loop. Changing the order of the cases changes what those checks see.
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("f" + std::to_string(number++));
        sparse_file(path, 8 * kMiB, c.data);
        bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        std::string image;
        // The runs must match exactly. That works because all edges are multiples of 1 MiB, so no
        // filesystem block of a smaller size is part data and part hole.
        EXPECT_EQ(walk_runs(fd.get(), 8 * kMiB, &image), c.data);
        EXPECT_EQ(image, read_file(path));
    }

    // A run asked for from inside it, up to an end inside it, is cut to both.
    const std::string path = dir.file("f3");
    bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t start = 0;
    uint64_t end = 0;
    ASSERT_EQ(xqm_platform_data_run(fd.get(), 5 * kMiB + 4096, 6 * kMiB, &start, &end), 0);
    EXPECT_EQ(start, 5 * kMiB + 4096);
    EXPECT_EQ(end, 6 * kMiB);
    // Past the last run, and at the end, only holes are left.
    ASSERT_EQ(xqm_platform_data_run(fd.get(), kMiB, 5 * kMiB, &start, &end), 0);
    EXPECT_EQ(start, 5 * kMiB);
    EXPECT_EQ(end, 5 * kMiB);
    ASSERT_EQ(xqm_platform_data_run(fd.get(), 8 * kMiB, 8 * kMiB, &start, &end), 0);
    EXPECT_EQ(start, 8 * kMiB);
    EXPECT_EQ(end, 8 * kMiB);
    // What lies past the end of the file is no hole: a read finds it missing.
    const std::string holes = dir.file("f0");
    bv_unique_fd short_file(open(holes.c_str(), O_RDONLY | O_CLOEXEC));
    // f0 is 8 MiB of hole, but the limit is 10 MiB. The 2 MiB beyond the end come back as data, so
    // a caller that reads every run gets an error from xqm_pread_all instead of taking zeros for
    // missing bytes.
    ASSERT_EQ(xqm_platform_data_run(short_file.get(), kMiB, 10 * kMiB, &start, &end), 0);
    EXPECT_EQ(start, 8 * kMiB);
    EXPECT_EQ(end, 10 * kMiB);
    // Real data and the missing tail are not joined: the run stops at 8 MiB, and the next call
    // reports 8 to 10 MiB separately.
    ASSERT_EQ(xqm_platform_data_run(fd.get(), 6 * kMiB, 10 * kMiB, &start, &end), 0);
    EXPECT_EQ(start, 6 * kMiB);
    EXPECT_EQ(end, 8 * kMiB);
    ASSERT_EQ(xqm_platform_data_run(fd.get(), 8 * kMiB, 10 * kMiB, &start, &end), 0);
    EXPECT_EQ(start, 8 * kMiB);
    EXPECT_EQ(end, 10 * kMiB);
    errno = 0;
    EXPECT_EQ(xqm_platform_data_run(-1, 0, 8 * kMiB, &start, &end), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformDataRun, AFilesystemThatCannotTellHolesIsReadWhole) {
    // ramfs has no SEEK_DATA of its own: the kernel calls the whole file
    // data, and a reader of runs reads all of it. Needs a private mount
    // namespace (root).
    testsupport::TempDir dir;
    const std::string mount_point = dir.file("m");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters. The child first gets its own mount namespace, then makes all mounts
        // in it private, since a shared root would pass the new mount on to the parent's
        // namespace. Only then is ramfs mounted, and it goes away with the namespace when the
        // child ends.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("ramfs", mount_point.c_str(), "ramfs", 0, nullptr) != 0) {
            _exit(77);
        }
        const std::string path = mount_point + "/f";
        sparse_file(path, 8 * kMiB, {{kMiB, 2 * kMiB}});
        bv_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string image;
        const Runs runs = walk_runs(fd.get(), 8 * kMiB, &image);
        // Only 1 to 2 MiB were written, yet one run of the full 8 MiB is expected.
        if (runs != Runs{{0, 8 * kMiB}}) {
            _exit(2);
        }
        // Reading the holes as if they were data costs time but changes nothing: they read as
        // zeros, so the image still equals the file.
        _exit(image == read_file(path) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount ramfs in a private mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformReserve, SetsTheLengthAndAllocatesTheSpace) {
    testsupport::TempDir dir;
    bv_unique_fd fd(open(dir.file("r").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(xqm_platform_reserve(fd.get(), 1 << 20), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    // st_blocks counts units of 512 bytes whatever the block size of the filesystem, so 1 MiB
    // needs at least 2048 of them.
    EXPECT_GE(st.st_blocks * 512, 1 << 20);  // allocated, not a sparse file
    // A smaller reservation cuts the file, as setting the length does.
    ASSERT_EQ(xqm_platform_reserve(fd.get(), 4096), 0);
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}

TEST(PlatformReserve, IsAllOrNothingWhenTheSpaceRunsOut) {
    testsupport::TempDir dir;
    bv_unique_fd fd(open(dir.file("r").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(xqm_pwrite_all(fd.get(), "keep", 4, 0), 0);
    // Far more than any test machine's disk: the file must keep its old length.
    errno = 0;
    EXPECT_EQ(xqm_platform_reserve(fd.get(), UINT64_C(1) << 60), -1);
    // Which error comes depends on the filesystem: a length above its largest file size gives
    // EFBIG, otherwise the space runs out with ENOSPC.
    EXPECT_TRUE(errno == ENOSPC || errno == EFBIG) << errno;
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(read_file(dir.file("r")), "keep");
}

// Runs a program with its arguments and waits for it; true when it exited 0.
bool run(std::vector<const char *> argv) {
    // execv needs a null pointer at the end of the list. The vector was passed by value, so the
    // caller's list stays as it was.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        // The copies made by dup2 do not inherit close-on-exec, so the program keeps its silenced
        // outputs while null_fd itself is closed by the exec.
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        // Reached only when execv fails; the nonzero status makes the parent return false.
        _exit(127);
    }
    int status = 0;
    // The test for pid > 0 comes first because a failed fork gives -1, and waitpid would take that
    // as a request to wait for any child.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(PlatformReserve, AFullExt4FilesystemLeavesNoPartialReservation) {
    // ext4 allocates part of the range and grows the file before it reports
    // ENOSPC; the reservation must still be all or nothing. Needs a small real
    // ext4 mounted through a loop device in a private mount namespace (root).
    testsupport::TempDir dir;
    std::string image = dir.file("small.ext4");
    std::string mount_point = dir.file("m");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char *mkfs =
            access("/usr/sbin/mkfs.ext4", X_OK) == 0 ? "/usr/sbin/mkfs.ext4" : "/sbin/mkfs.ext4";
        const char *mount_tool =
            access("/usr/bin/mount", X_OK) == 0 ? "/usr/bin/mount" : "/bin/mount";
        bv_unique_fd img(open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // The image has 8 MiB, and -F lets mkfs work on a regular file. The filesystem is made
        // before the namespace is split off; the mount follows only when all mounts are private,
        // so it stays invisible outside the child.
        if (img.get() < 0 || ftruncate(img.get(), 8 << 20) != 0 ||
            !run({mkfs, "-q", "-F", image.c_str()}) || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !run({mount_tool, "-o", "loop", image.c_str(), mount_point.c_str()})) {
            _exit(77);
        }
        std::string path = mount_point + "/f";
        bv_unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (xqm_pwrite_all(fd.get(), "keep", 4, 0) != 0) {
            // From here each failed step has its own exit status, 2 to 5, which the parent's final
            // comparison prints.
            _exit(2);
        }
        errno = 0;
        // 16 MiB cannot fit in a filesystem of 8 MiB, so the call must fail after it may already
        // have allocated blocks and moved the end of the file.
        if (xqm_platform_reserve(fd.get(), 16 << 20) != -1 || errno != ENOSPC) {
            _exit(3);
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || st.st_size != 4) {
            _exit(4);
        }
        // The space it took is given back: a smaller reservation still fits.
        if (xqm_platform_reserve(fd.get(), 4 << 20) != 0) {
            _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount a loop device here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatformReserve, FailsOnAPipe) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    bv_unique_fd reader(pipe_fds[0]);
    bv_unique_fd writer(pipe_fds[1]);
    // A pipe has neither a length nor disk space to reserve.
    EXPECT_EQ(xqm_platform_reserve(writer.get(), 4096), -1);
}

TEST(PlatformRename, ExclusiveNeverReplacesAnyExistingName) {
    testsupport::TempDir dir;
    bv_unique_fd d(open_dir(dir.path()));
    write_file(dir.file("from"), "new");
    write_file(dir.file("file"), "old");
    // The link's target does not exist, so a check that followed links would take this name for
    // free. The rename has to respect the link itself, and the readlink below shows that it
    // survived.
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
    for (const char *target : {"file", "dangling", "link", "subdir"}) {
        SCOPED_TRACE(target);
        errno = 0;
        EXPECT_EQ(xqm_platform_rename_exclusive(d.get(), "from", target), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(read_file(dir.file("file")), "old");
    char target[64] = {};
    // readlink adds no terminator. The zeroed buffer and the size reduced by one leave a zero byte
    // after the text.
    ASSERT_GT(readlink(dir.file("dangling").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "nowhere");
    EXPECT_EQ(read_file(dir.file("from")), "new");

    EXPECT_EQ(xqm_platform_rename_exclusive(d.get(), "from", "fresh"), 0);
    EXPECT_EQ(read_file(dir.file("fresh")), "new");
    EXPECT_EQ(access(dir.file("from").c_str(), F_OK), -1);
}

TEST(PlatformRename, SwapExchangesTwoNamesAtOnce) {
    testsupport::TempDir dir;
    bv_unique_fd d(open_dir(dir.path()));
    write_file(dir.file("a"), "first");
    write_file(dir.file("b"), "second");
    ASSERT_EQ(xqm_platform_rename_swap(d.get(), "a", "b"), 0);
    EXPECT_EQ(read_file(dir.file("a")), "second");
    EXPECT_EQ(read_file(dir.file("b")), "first");
    errno = 0;
    // Both names must exist for a swap. With one missing the call fails, and "a" keeps its content
    // instead of being moved to the free name.
    EXPECT_EQ(xqm_platform_rename_swap(d.get(), "a", "missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(dir.file("a")), "second");
}

TEST(PlatformAnonymous, AnUnnamedFileIsLinkedWithoutReplacing) {
    testsupport::TempDir dir;
    bv_unique_fd d(open_dir(dir.path()));
    bv_unique_fd file(xqm_platform_tmpfile(d.get(), 0600));
    ASSERT_GE(file.get(), 0) << strerror(errno);
    ASSERT_EQ(write(file.get(), "unnamed", 7), 7);
    // The new descriptor must have a file position of its own. After the write, file stands at
    // offset 7, and a duplicate sharing that position would read nothing, while this one reads all
    // 7 bytes from the start.
    bv_unique_fd again(xqm_platform_reopen(file.get(), O_RDONLY));
    ASSERT_GE(again.get(), 0);
    char text[8] = {};
    EXPECT_EQ(read(again.get(), text, 7), 7);
    EXPECT_STREQ(text, "unnamed");
    write_file(dir.file("taken"), "first");
    errno = 0;
    EXPECT_EQ(xqm_platform_link_anonymous(file.get(), d.get(), "taken"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir.file("taken")), "first");
    // The refusal above has not used up the unnamed file: the same descriptor can still be linked
    // under a free name.
    EXPECT_EQ(xqm_platform_link_anonymous(file.get(), d.get(), "published"), 0);
    EXPECT_EQ(read_file(dir.file("published")), "unnamed");
}

TEST(PlatformNocache, FlushesAndDropsCachedPages) {
    testsupport::TempDir dir;
    write_file(dir.file("f"), std::string(65536, 'q'));
    bv_unique_fd fd(open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
    // A descriptor opened only for reading is enough for both cache calls.
    EXPECT_EQ(xqm_platform_nocache(fd.get()), 0);
    EXPECT_EQ(xqm_platform_drop_cache(fd.get(), 4096, 4096), 0);
    // Dropping pages loses no data: the content is read back complete, whether from the cache or
    // from the disk.
    EXPECT_EQ(read_file(dir.file("f")), std::string(65536, 'q'));
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    bv_unique_fd reader(pipe_fds[0]);
    bv_unique_fd writer(pipe_fds[1]);
    errno = 0;
    EXPECT_EQ(xqm_platform_drop_cache(reader.get(), 0, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
}

TEST(PlatformWriteback, StartsAndFinishesTheWriteBackOfARange) {
    testsupport::TempDir dir;
    bv_unique_fd fd(open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The temporary string lives until the end of the full expression, so its data stays valid
    // during the write.
    ASSERT_EQ(xqm_pwrite_all(fd.get(), std::string(1 << 20, 'w').data(), 1 << 20, 0), 0);
    EXPECT_EQ(xqm_platform_start_writeback(fd.get(), 512 * 1024, 512 * 1024), 0);
    // The halves differ on purpose: write-back was started for the second one, and finishing must
    // also work for the first, where no start came before.
    EXPECT_EQ(xqm_platform_finish_writeback(fd.get(), 0, 512 * 1024), 0);
    EXPECT_EQ(read_file(dir.file("f")), std::string(1 << 20, 'w'));
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    bv_unique_fd reader(pipe_fds[0]);
    bv_unique_fd writer(pipe_fds[1]);
    errno = 0;
    EXPECT_EQ(xqm_platform_start_writeback(writer.get(), 0, 4096), -1);
    EXPECT_EQ(errno, ESPIPE);
    errno = 0;
    // The end of this range does not fit in 64 bits: UINT64_MAX - 1 plus 4096 would wrap round to
    // 4094. The call has to refuse it with EINVAL instead of working on the wrapped range.
    EXPECT_EQ(xqm_platform_finish_writeback(fd.get(), UINT64_MAX - 1, 4096), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PlatformClone, ClonesOrReportsThatTheFileCannotBeCloned) {
    testsupport::TempDir dir;
    bv_unique_fd d(open_dir(dir.path()));
    write_file(dir.file("source"), "cloned bytes");
    bv_unique_fd source(open(dir.file("source").c_str(), O_RDONLY | O_CLOEXEC));
    errno = 0;
    int r = xqm_platform_clone(source.get(), d.get(), "copy");
    // Either outcome passes, as the filesystem below the temporary directory decides it. What must
    // hold is that a clone is complete with mode 0600, and that a refusal leaves no file called
    // "copy".
    if (r == 0) {
        EXPECT_EQ(read_file(dir.file("copy")), "cloned bytes");
        struct stat st {};
        ASSERT_EQ(stat(dir.file("copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
        // ext4 and tmpfs have no reflinks: "cannot be cloned", and nothing is left.
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(errno == EOPNOTSUPP || errno == EXDEV) << errno;
        EXPECT_EQ(bv_error_from_errno(errno) == XQM_ENOTSUP || errno == EXDEV, true);
        EXPECT_EQ(access(dir.file("copy").c_str(), F_OK), -1);
    }
    // An existing name is never replaced.
    write_file(dir.file("taken"), "mine");
    errno = 0;
    // EEXIST is expected even where the filesystem cannot clone, so the taken name has to be
    // noticed before the missing support for cloning.
    EXPECT_EQ(xqm_platform_clone(source.get(), d.get(), "taken"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(dir.file("taken")), "mine");
}

TEST(PlatformExecutable, GivesTheRunningProgramsPath) {
    char buffer[4096];
    ssize_t n = xqm_platform_executable(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // The result is the length without the terminator, as strlen counts it.
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer));
    EXPECT_EQ(buffer[0], '/');
    struct stat by_path {};
    struct stat running {};
    ASSERT_EQ(stat(buffer, &by_path), 0);
    ASSERT_EQ(stat("/proc/self/exe", &running), 0);
    // Equal inodes show that the returned path leads to the file being executed, not merely to
    // some existing file.
    EXPECT_EQ(by_path.st_ino, running.st_ino);

    // Exactly the length leaves no room for the terminator.
    errno = 0;
    // A path of n characters needs n + 1 bytes: a size of n is refused as too small, and n + 1 is
    // accepted below with the same result.
    EXPECT_EQ(xqm_platform_executable(buffer, static_cast<size_t>(n)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(xqm_platform_executable(buffer, static_cast<size_t>(n) + 1), n);
    errno = 0;
    // Cut to 32 bits, this size would be 16 and look like a small buffer. EINVAL shows that it is
    // refused as too large and not shortened.
    EXPECT_EQ(xqm_platform_executable(buffer, (size_t{1} << 32) + 16), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
