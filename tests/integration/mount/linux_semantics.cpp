// The checks of Linux file semantics shared by the filesystem-process and
// guard mount tests.
#include "linux_semantics.h"

#include "mount_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace semantics {

namespace {

using mounttest::read_all;

// A file descriptor closed with the object.
class Fd {
  public:
    // Takes over the descriptor, -1 included, so the result of a failed open can be wrapped as it
    // is and tested afterwards.
    explicit Fd(int fd) : fd_(fd) {}
    // A failed open holds -1 and is skipped here. The result of close is dropped, so a test that
    // cares about it calls close_now first.
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Two owners would close the same number twice, and the second close could hit a descriptor
    // opened in between. With copying deleted there is no implicit move either, so open_file can
    // return an Fd only because the returned temporary is built directly in the caller's variable.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; the result of close.
    int close_now() {
        // Expects a descriptor that is still open. The member becomes -1 whatever close returns,
        // because Linux gives the number back even when close reports an error, and the destructor
        // must not close it again.
        int result = close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// The mode 0600 counts only when the flags hold O_CREAT and the file is new. O_CLOEXEC keeps the
// descriptor out of tools the tests start. A failure is not reported here: the caller tests the
// object and reads errno before another call can change it.
Fd open_file(const std::string &path, int flags) {
    return Fd(open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// Content that differs at every offset, printable, so that a failure shows.
std::string text(size_t length, char seed = 'a') {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // As 7 and 26 share no factor, each run of 26 bytes holds 26 different values, and i / 26
        // shifts the next run by one. With seed 'a', offset 0 gives 'a', offset 1 'h' and offset
        // 26 'b' (183 % 26 = 1). The pattern repeats after 676 bytes, which does not divide 4096,
        // so a block put one block too far shows as a mismatch.
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 26) % 26);
    }
    return bytes;
}

// Sets the starting content of a test file; O_TRUNC drops whatever an earlier step left under the
// same name.
void put(const std::string &path, const std::string &content) {
    mounttest::write_file(path, content, O_TRUNC, 0600);
}

bool exists(const std::string &path) {
    struct stat status {};
    // lstat does not follow a symbolic link, so a dangling link counts as existing. An error of
    // whatever kind counts as absent.
    return lstat(path.c_str(), &status) == 0;
}

// ---- content changes: O_TRUNC, rewriting in place, O_APPEND, truncation --

void write_all(int fd, const std::string &data) {
    // One write call must take all the data; a short write is a failure and is not continued. A
    // failed ASSERT returns from this helper alone, so the calling lambda runs on unless it checks
    // for the failure itself.
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Works from a table: each row gives the starting content, the change and the content expected
// afterwards. The loop at the end runs every row the same way, so a new case needs a row and no
// further code.
void content_changes(const std::string &directory) {
    const std::string twenty(20, 'A');
    const std::string digits = "0123456789";
    // 70000 bytes span 18 blocks of 4096, the last one partly filled, so the changes to this
    // content cross block borders and meet an uneven end.
    const std::string large = text(70000);
    struct Change {
        const char *name;
        std::string initial;
        std::function<void(const std::string &path)> change;
        std::string expected;
    };
    const Change changes[] = {
        {"a shorter rewrite with O_TRUNC", twenty,
         [](const std::string &path) { mounttest::write_file(path, "BB", O_TRUNC, 0600); }, "BB"},
        {"O_TRUNC of a large file, then a short write", large,
         [](const std::string &path) { mounttest::write_file(path, "xyz", O_TRUNC, 0600); }, "xyz"},
        {"O_RDWR|O_TRUNC", twenty,
         [](const std::string &path) {
             Fd fd = open_file(path, O_RDWR | O_TRUNC);
             ASSERT_TRUE(fd) << errno;
             write_all(fd.get(), "C");
             // The explicit close makes its result part of the test, since a filesystem may report
             // a failed write as late as the close.
             ASSERT_EQ(fd.close_now(), 0);
         },
         "C"},
        {"O_TRUNC without a write", twenty,
         [](const std::string &path) {
             // No write follows, so the open itself has to empty the file. If truncation waited
             // for the first write, the twenty bytes would still be there.
             Fd fd = open_file(path, O_WRONLY | O_TRUNC);
             ASSERT_TRUE(fd) << errno;
             ASSERT_EQ(fd.close_now(), 0);
         },
         ""},
        {"an open without O_TRUNC rewrites the start only", digits,
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY);
             ASSERT_TRUE(fd) << errno;
             // The offset starts at 0 and nothing is cut off, so "01" becomes "XY" and the other
             // eight digits stay.
             write_all(fd.get(), "XY");
         },
         "XY23456789"},
        {"pwrite in the middle", digits,
         [](const std::string &path) {
             Fd fd = open_file(path, O_RDWR);
             ASSERT_TRUE(fd) << errno;
             // Two bytes at offset 4 replace "45"; the size stays 10.
             ASSERT_EQ(pwrite(fd.get(), "ab", 2, 4), 2);
         },
         "0123ab6789"},
        {"pwrite in the middle of a large file", large,
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY);
             ASSERT_TRUE(fd) << errno;
             // Offset 40000 lies inside a 4096-byte block (9 * 4096 = 36864), so the bytes on both
             // sides of the write within that block must survive. The write covers 40000 to 40005,
             // hence the expected tail from 40006.
             ASSERT_EQ(pwrite(fd.get(), "MIDDLE", 6, 40000), 6);
         },
         large.substr(0, 40000) + "MIDDLE" + large.substr(40006)},
        {"pwrite past the end", "abc",
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY);
             ASSERT_TRUE(fd) << errno;
             // The file ends at 3 and the write starts at 6, so bytes 3 to 5 must read as zeros
             // and the size becomes 7. The expected string is built with its length, because a
             // literal taken as a C string would end at the first zero.
             ASSERT_EQ(pwrite(fd.get(), "z", 1, 6), 1);
         },
         std::string("abc\0\0\0z", 7)},
        {"O_APPEND", "head",
         [](const std::string &path) { mounttest::write_file(path, "tail", O_APPEND, 0600); },
         "headtail"},
        {"O_APPEND to a large file", large,
         [](const std::string &path) { mounttest::write_file(path, "end", O_APPEND, 0600); },
         large + "end"},
        {"O_APPEND after a seek to the start", digits,
         [](const std::string &path) {
             Fd fd = open_file(path, O_RDWR | O_APPEND);
             ASSERT_TRUE(fd) << errno;
             // The seek succeeds but has no effect on the write: O_APPEND moves the offset to the
             // end before each write, so "X" lands at 10 and not at 0.
             ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
             write_all(fd.get(), "X");
         },
         digits + "X"},
        // Linux appends a pwrite on an O_APPEND descriptor whatever the offset.
        {"pwrite on an O_APPEND descriptor", digits,
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY | O_APPEND);
             ASSERT_TRUE(fd) << errno;
             // If the offset were honoured, the result would be "01Y3456789".
             ASSERT_EQ(pwrite(fd.get(), "Y", 1, 2), 1);
         },
         digits + "Y"},
        {"appends through two descriptors interleave", "",
         [](const std::string &path) {
             // Both descriptors are opened while the file is empty, so each write has to look up
             // the current end. With an end remembered from the open, the second descriptor would
             // write "two," at 0, over "one,".
             Fd first = open_file(path, O_WRONLY | O_APPEND);
             Fd second = open_file(path, O_WRONLY | O_APPEND);
             ASSERT_TRUE(first && second) << errno;
             write_all(first.get(), "one,");
             write_all(second.get(), "two,");
             write_all(first.get(), "three");
         },
         "one,two,three"},
        {"O_APPEND after the file shrank", digits,
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY | O_APPEND);
             ASSERT_TRUE(fd) << errno;
             // The end moves from 10 to 2 after the open. An append at the remembered end would
             // leave a gap of zeros between "01" and "Z".
             ASSERT_EQ(ftruncate(fd.get(), 2), 0);
             write_all(fd.get(), "Z");
         },
         "01Z"},
        {"O_APPEND after another descriptor grew the file", "a",
         [](const std::string &path) {
             Fd appending = open_file(path, O_WRONLY | O_APPEND);
             Fd other = open_file(path, O_WRONLY);
             ASSERT_TRUE(appending && other) << errno;
             // The other descriptor takes the file from one byte to four, so the append must land
             // at 4; at the old end of 1 it would overwrite the "b".
             ASSERT_EQ(pwrite(other.get(), "bcd", 3, 1), 3);
             write_all(appending.get(), "e");
         },
         "abcde"},
        {"ftruncate shrinks", digits,
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY);
             ASSERT_TRUE(fd) << errno;
             ASSERT_EQ(ftruncate(fd.get(), 4), 0);
         },
         "0123"},
        {"ftruncate grows with zeros", "ab",
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY);
             ASSERT_TRUE(fd) << errno;
             // The three added bytes must read as zeros, and the size must change although nothing
             // is written.
             ASSERT_EQ(ftruncate(fd.get(), 5), 0);
         },
         std::string("ab\0\0\0", 5)},
        {"ftruncate shrinks a large file across blocks, then grows it", large,
         [](const std::string &path) {
             Fd fd = open_file(path, O_WRONLY);
             ASSERT_TRUE(fd) << errno;
             // 5000 lies in the second 4096-byte block and 9000 in the third. Growing again must
             // show zeros from 5000 on; old content left in the cut block or in a cache would
             // reappear here.
             ASSERT_EQ(ftruncate(fd.get(), 5000), 0);
             ASSERT_EQ(ftruncate(fd.get(), 9000), 0);
         },
         large.substr(0, 5000) + std::string(4000, '\0')},
        {"truncate by path", digits,
         [](const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 3), 0); }, "012"},
    };
    // The number gives each row a file of its own, so no row sees what another left behind.
    int index = 0;
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const std::string path = directory + "/change-" + std::to_string(index++);
        ASSERT_NO_FATAL_FAILURE(put(path, change.initial));
        // A fatal failure inside the lambda returns only from the lambda. This check turns it into
        // a return from content_changes, so the rows after it do not run either.
        ASSERT_NO_FATAL_FAILURE(change.change(path));
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        // Size and content are checked apart, as they come by different ways: the size from the
        // file's attributes, the content from reading. A stale attribute shows here even when the
        // content is right.
        EXPECT_EQ(status.st_size, static_cast<off_t>(change.expected.size()));
        EXPECT_EQ(read_all(path), change.expected);
    }
}

// ---- O_EXCL ------------------------------------------------------------------

void exclusive_creation(const std::string &directory) {
    const std::string path = directory + "/exclusive";
    ASSERT_NO_FATAL_FAILURE(put(path, "kept"));
    // The file exists, so O_EXCL must refuse the open. The Fd then holds -1 and its destructor
    // does nothing.
    Fd again = open_file(path, O_WRONLY | O_CREAT | O_EXCL);
    EXPECT_FALSE(again);
    EXPECT_EQ(errno, EEXIST);
    // Without O_EXCL the same call opens the existing file. O_CREAT alone must not truncate, so
    // "kept" is still there.
    Fd plain = open_file(path, O_WRONLY | O_CREAT);
    EXPECT_TRUE(plain) << errno;
    EXPECT_EQ(read_all(path), "kept");

    Fd fresh = open_file(directory + "/exclusive-new", O_RDWR | O_CREAT | O_EXCL);
    ASSERT_TRUE(fresh) << errno;
    write_all(fresh.get(), "new");
    // The file is read by its path while `fresh` is still open, so written data must be visible
    // before the close.
    EXPECT_EQ(read_all(directory + "/exclusive-new"), "new");
}

// ---- open files whose name goes ---------------------------------------------

std::vector<std::string> names_in(const std::string &directory) {
    std::vector<std::string> names;
    DIR *listing = opendir(directory.c_str());
    if (listing == nullptr) {
        return names;
    }
    // readdir returns null at the end and on an error alike; either ends the list.
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(listing);
    return names;
}

// A file removed or replaced while open stays usable through its descriptor
// (temporary files, editors' saves), and nothing of it is left once closed.
void open_files_losing_their_name(const std::string &directory) {
    // A folder of its own, so that the listing at the end shows nothing but what these two steps
    // left.
    const std::string folder = directory + "/unlinked";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/open";
    {
        SCOPED_TRACE("removed while open");
        ASSERT_NO_FATAL_FAILURE(put(path, "before"));
        Fd fd = open_file(path, O_RDWR);
        ASSERT_TRUE(fd) << errno;
        ASSERT_EQ(unlink(path.c_str()), 0);
        EXPECT_FALSE(exists(path));
        // "before" is 6 bytes long, so the write at 6 extends a file that no longer has a name to
        // 11 bytes. The read that follows needs the old bytes and the new ones through the same
        // descriptor.
        ASSERT_EQ(pwrite(fd.get(), "AFTER", 5, 6), 5);
        char back[11] = {};
        EXPECT_EQ(pread(fd.get(), back, 11, 0), 11);
        EXPECT_EQ(std::string(back, 11), "beforeAFTER");
        ASSERT_EQ(fd.close_now(), 0);
    }
    {
        SCOPED_TRACE("replaced by a rename while open");
        // The name was freed by the unlink above, so this makes a new file under it.
        ASSERT_NO_FATAL_FAILURE(put(path, "old"));
        ASSERT_NO_FATAL_FAILURE(put(folder + "/new", "new"));
        Fd fd = open_file(path, O_RDONLY);
        ASSERT_TRUE(fd) << errno;
        // The rename takes the name away from the open file. The descriptor must go on reading
        // "old", while the path leads to "new" from now on.
        ASSERT_EQ(rename((folder + "/new").c_str(), path.c_str()), 0);
        char back[3] = {};
        EXPECT_EQ(pread(fd.get(), back, 3, 0), 3);
        EXPECT_EQ(std::string(back, 3), "old");
        ASSERT_EQ(fd.close_now(), 0);
        EXPECT_EQ(read_all(path), "new");
    }
    // By now both descriptors are closed. A filesystem that keeps a removed open file under a
    // hidden name must have deleted that name, or it would be listed here beside "open".
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"open"});
}

// ---- rename flags --------------------------------------------------------------

// A refused flag is EINVAL (a kernel or library that cannot pass it on) or
// EOPNOTSUPP (a volume that cannot do it); nothing changes then.
bool refused_flag(int error) {
    return error == EINVAL || error == EOPNOTSUPP;
}

// The blocks share three names and run in order. The first three start with "A" in a, "B" in b and
// no c, so each must leave that state behind, or the next one checks the wrong thing. Flags may be
// refused, but a refusal must leave the files as they were.
void rename_flags(const std::string &directory) {
    const std::string a = directory + "/rename-a";
    const std::string b = directory + "/rename-b";
    const std::string c = directory + "/rename-c";
    ASSERT_NO_FATAL_FAILURE(put(a, "A"));
    ASSERT_NO_FATAL_FAILURE(put(b, "B"));
    {
        SCOPED_TRACE("RENAME_NOREPLACE onto an existing name");
        mounttest::Attempt done = mounttest::attempt(
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE));
        EXPECT_EQ(done.result, -1);
        // The call has to fail on every volume, and only the reason may differ. The two reads
        // below make sure that neither file was touched.
        EXPECT_TRUE(done.error == EEXIST || refused_flag(done.error)) << done.error;
        EXPECT_EQ(read_all(a), "A");
        EXPECT_EQ(read_all(b), "B");
    }
    {
        SCOPED_TRACE("RENAME_NOREPLACE onto a new name");
        mounttest::Attempt done = mounttest::attempt(
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE));
        if (done.result == 0) {
            EXPECT_FALSE(exists(a));
            EXPECT_EQ(read_all(c), "A");
            // Puts the file back under its first name, so that the next block finds a and b in
            // place and c free.
            ASSERT_EQ(rename(c.c_str(), a.c_str()), 0);
        } else {
            EXPECT_TRUE(refused_flag(done.error)) << done.error;
            EXPECT_EQ(read_all(a), "A");
            EXPECT_FALSE(exists(c));
        }
    }
    {
        SCOPED_TRACE("RENAME_EXCHANGE");
        mounttest::Attempt done = mounttest::attempt(
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
        // An exchange swaps the contents seen under the two names. From here on a holds "B" or "A"
        // depending on whether the flag worked, which is why the later blocks do not compare with
        // a fixed letter.
        if (done.result == 0) {
            EXPECT_EQ(read_all(a), "B");
            EXPECT_EQ(read_all(b), "A");
        } else {
            EXPECT_TRUE(refused_flag(done.error)) << done.error;
            EXPECT_EQ(read_all(a), "A");
            EXPECT_EQ(read_all(b), "B");
        }
    }
    {
        SCOPED_TRACE("RENAME_EXCHANGE with a missing name");
        mounttest::Attempt done = mounttest::attempt(
            renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_EXCHANGE));
        // An exchange needs both names. With c missing it must fail and must not turn into a plain
        // rename, which would move a to c.
        EXPECT_EQ(done.result, -1);
        EXPECT_TRUE(done.error == ENOENT || refused_flag(done.error)) << done.error;
        EXPECT_TRUE(exists(a));
        EXPECT_FALSE(exists(c));
    }
    {
        SCOPED_TRACE("a plain rename over an existing name");
        ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
        EXPECT_FALSE(exists(a));
        // Either letter is right here, depending on whether the exchange above took place, so only
        // the length of one byte is checked.
        EXPECT_EQ(read_all(b).size(), 1u);
    }
}

// ---- fallocate ---------------------------------------------------------------

void allocation(const std::string &directory) {
    // 10000 bytes are two full blocks of 4096 and 1808 bytes of a third.
    const std::string initial = text(10000);
    // Gives the initial content with one range overwritten by zeros and the length unchanged:
    // zeroed(100, 200) clears bytes 100 to 299 and keeps 10000 bytes. The range must lie inside
    // the content, as replace throws for a start past the end.
    auto zeroed = [&](off_t from, off_t length) {
        std::string expected = initial;
        expected.replace(static_cast<size_t>(from), static_cast<size_t>(length),
                         static_cast<size_t>(length), '\0');
        return expected;
    };
    struct Mode {
        const char *name;
        int mode;
        off_t offset;
        off_t length;
        std::string expected;  // after success; a refusal leaves `initial`
    };
    // Mode 0 grows the file only when the range passes its end: 0 + 20000 gives 20000 bytes, 100 +
    // 1000 changes nothing. KEEP_SIZE reserves up to 35000, yet the size stays 10000. The
    // unaligned hole, bytes 10 to 5009, covers no 4096-byte block completely, so partial blocks
    // must be zeroed too. Collapsing removes bytes 4096 to 8191 and leaves 5904; inserting moves
    // the tail up by 4096 and gives 14096.
    const Mode modes[] = {
        {"mode 0 past the end", 0, 0, 20000, initial + std::string(10000, '\0')},
        {"mode 0 inside the file", 0, 100, 1000, initial},
        {"KEEP_SIZE past the end", FALLOC_FL_KEEP_SIZE, 5000, 30000, initial},
        {"PUNCH_HOLE|KEEP_SIZE", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 4096,
         zeroed(4096, 4096)},
        {"PUNCH_HOLE|KEEP_SIZE unaligned", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 10, 5000,
         zeroed(10, 5000)},
        {"ZERO_RANGE", FALLOC_FL_ZERO_RANGE, 100, 200, zeroed(100, 200)},
        {"COLLAPSE_RANGE", FALLOC_FL_COLLAPSE_RANGE, 4096, 4096,
         initial.substr(0, 4096) + initial.substr(8192)},
        {"INSERT_RANGE", FALLOC_FL_INSERT_RANGE, 4096, 4096,
         initial.substr(0, 4096) + std::string(4096, '\0') + initial.substr(4096)},
    };
    int index = 0;
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.name);
        const std::string path = directory + "/allocate-" + std::to_string(index++);
        // Every mode starts from a new file with the same content, so after a refusal the file can
        // be compared with `initial`.
        ASSERT_NO_FATAL_FAILURE(put(path, initial));
        Fd fd = open_file(path, O_RDWR);
        ASSERT_TRUE(fd) << errno;
        mounttest::Attempt done =
            mounttest::attempt(fallocate(fd.get(), mode.mode, mode.offset, mode.length));
        // Closed before the content is read back, so the comparison sees the state that outlasts
        // the descriptor.
        ASSERT_EQ(fd.close_now(), 0);
        if (done.result == 0) {
            EXPECT_EQ(read_all(path), mode.expected);
        } else {
            // Collapsing and inserting take whole blocks of the volume's own
            // size: EINVAL for another size is Linux's answer too.
            bool block_bound =
                (mode.mode & (FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE)) != 0;
            EXPECT_TRUE(done.error == EOPNOTSUPP || (block_bound && done.error == EINVAL))
                << done.error;
            // A refusal must be complete: a range half zeroed or a size already changed would show
            // here.
            EXPECT_EQ(read_all(path), initial);
        }
    }
    {
        // glibc writes the space itself where the volume cannot allocate.
        SCOPED_TRACE("posix_fallocate");
        const std::string path = directory + "/allocate-posix";
        ASSERT_NO_FATAL_FAILURE(put(path, initial));
        Fd fd = open_file(path, O_RDWR);
        ASSERT_TRUE(fd) << errno;
        // posix_fallocate returns the error number itself and does not set errno. No refusal is
        // accepted here, unlike above, and the 10000 bytes already written must survive.
        EXPECT_EQ(posix_fallocate(fd.get(), 0, 20000), 0);
        ASSERT_EQ(fd.close_now(), 0);
        EXPECT_EQ(read_all(path), initial + std::string(10000, '\0'));
    }
}

// ---- times -------------------------------------------------------------------

// What a time must read after a change: exactly `seconds`, or the clock's
// time around the call (`seconds` 0).
struct Stamp {
    // As 0 stands for the clock's time, the epoch itself cannot be asked for as an exact value.
    time_t seconds;
};
constexpr Stamp kNow{0};

void times(const std::string &directory) {
    const std::string path = directory + "/times";
    ASSERT_NO_FATAL_FAILURE(put(path, "stamped"));
    // Even seconds: exFAT keeps access times to two seconds.
    constexpr time_t kAccess = 1500000000;
    // The four values differ, so a stamp left alone, one newly set and one swapped with the other
    // time can be told apart.
    constexpr time_t kModification = 1600000000;
    constexpr time_t kLater = 1700000000;
    constexpr time_t kEarlier = 1400000000;
    // utimensat and futimens look for these two markers in the nanoseconds field and then ignore
    // the seconds.
    const timespec omit{0, UTIME_OMIT};
    const timespec now{0, UTIME_NOW};
    struct Change {
        const char *name;
        timespec access;
        timespec modification;
        Stamp access_after;
        Stamp modification_after;
        bool no_times = false;  // utimensat with no times at all, as touch does
        // Uses futimens on an open descriptor in place of utimensat on the path.
        bool through_descriptor = false;
    };
    // Each row starts from kAccess and kModification. In the second, the access time must still
    // read 1500000000 and the modification time 1700000000. In the touch row the two `omit` values
    // merely fill the fields: a null pointer is passed in their place, so both times become the
    // clock's.
    const Change changes[] = {
        {"both times", {kEarlier, 0}, {kLater, 0}, {kEarlier}, {kLater}},
        {"UTIME_OMIT keeps the access time", omit, {kLater, 0}, {kAccess}, {kLater}},
        {"UTIME_OMIT keeps the modification time",
         {kEarlier, 0},
         omit,
         {kEarlier},
         {kModification}},
        {"UTIME_OMIT for both changes nothing", omit, omit, {kAccess}, {kModification}},
        {"UTIME_NOW for the modification time only", omit, now, {kAccess}, kNow},
        {"UTIME_NOW for the access time only", now, omit, kNow, {kModification}},
        {"UTIME_NOW for both", now, now, kNow, kNow},
        {"no times (touch)", omit, omit, kNow, kNow, true},
        {"futimens with UTIME_OMIT", omit, {kLater, 0}, {kAccess}, {kLater}, false, true},
    };
    auto set = [&](const timespec *stamps) {
        // The flags are 0, so a symbolic link would be followed. The lambda gives 0 on success,
        // which is what its callers compare with.
        return mounttest::errno_of(utimensat(AT_FDCWD, path.c_str(), stamps, 0));
    };
    // "Now" is checked against the clock around the call, with room for the
    // coarsest stamp any of these volumes keeps (two seconds).
    auto expect_stamp = [](const char *which, Stamp expected, time_t before, time_t seen) {
        if (expected.seconds != 0) {
            EXPECT_EQ(seen, expected.seconds) << which;
        } else {
            // `before` is the second read ahead of the change, and the clock is read again here.
            // With 1000 before and 1001 now, stamps from 998 to 1003 pass.
            EXPECT_TRUE(seen >= before - 2 && seen <= time(nullptr) + 2) << which << " " << seen;
        }
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const timespec initial[2] = {{kAccess, 0}, {kModification, 0}};
        // Resets both stamps for every row; otherwise a value left by the row before could make a
        // change that did nothing look right.
        ASSERT_EQ(set(initial), 0);
        const timespec stamps[2] = {change.access, change.modification};
        // Read after the reset and ahead of the change, so that it is a lower bound for a stamp
        // taken from the clock.
        time_t before = time(nullptr);
        if (change.through_descriptor) {
            // The descriptor closes at the end of this block, before the stat. Closing a
            // descriptor opened for writing must not replace the modification time just set.
            Fd fd = open_file(path, O_WRONLY);
            ASSERT_TRUE(fd) << errno;
            ASSERT_EQ(mounttest::errno_of(futimens(fd.get(), stamps)), 0);
        } else {
            ASSERT_EQ(set(change.no_times ? nullptr : stamps), 0);
        }
        struct stat status {};
        // The stamps are taken without reading the file first, since a read may move the access
        // time. The content is read once, after the last row.
        ASSERT_EQ(stat(path.c_str(), &status), 0) << errno;
        expect_stamp("access", change.access_after, before, status.st_atim.tv_sec);
        expect_stamp("modification", change.modification_after, before, status.st_mtim.tv_sec);
    }
    EXPECT_EQ(read_all(path), "stamped");
}

// ---- copy_file_range -----------------------------------------------------------

// What callers (cp, the kernel's own splice) fall back on.
bool copy_refused(int error) {
    // Errors outside this list, such as EIO or EBADF, count as failures of the test.
    return error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

void copy_range(const std::string &directory) {
    const std::string source_content = text(100000, 'k');
    const std::string source = directory + "/copy-source";
    ASSERT_NO_FATAL_FAILURE(put(source, source_content));
    struct Copy {
        const char *name;
        std::string target_initial;
        loff_t from;
        loff_t to;
        size_t length;
    };
    // The second row overwrites bytes 3 to 12 of a target of 20 and leaves its size alone. The
    // third starts at 10 in a file of three bytes, so bytes 3 to 9 become zeros and the target
    // ends at 110. All source ranges lie inside the 100000 bytes.
    const Copy copies[] = {
        {"a whole file into an empty one", "", 0, 0, source_content.size()},
        {"a piece into the middle of a file", std::string(20, 'x'), 5, 3, 10},
        {"a piece past the end of a file", "abc", 50000, 10, 100},
    };
    int index = 0;
    for (const Copy &copy : copies) {
        SCOPED_TRACE(copy.name);
        const std::string target = directory + "/copy-target-" + std::to_string(index++);
        ASSERT_NO_FATAL_FAILURE(put(target, copy.target_initial));
        Fd in = open_file(source, O_RDONLY);
        Fd out = open_file(target, O_WRONLY);
        ASSERT_TRUE(in && out) << errno;
        // copy_file_range advances the offsets it is given and leaves the descriptors' own
        // positions alone. Working copies keep the row's values intact for the expected content
        // below.
        loff_t from = copy.from;
        loff_t to = copy.to;
        size_t left = copy.length;
        int error = 0;
        // The kernel may copy less than was asked, so the call is repeated for the rest, with the
        // offsets already moved on.
        while (left > 0) {
            ssize_t done = copy_file_range(in.get(), &from, out.get(), &to, left, 0);
            if (done < 0) {
                error = errno;
                break;
            }
            // 0 means the end of the source, which no row reaches with bytes still to copy.
            // Without this check a 0 would keep the loop running forever.
            ASSERT_GT(done, 0) << "copy_file_range stopped short";
            left -= static_cast<size_t>(done);
        }
        ASSERT_EQ(out.close_now(), 0);
        if (error != 0) {
            EXPECT_TRUE(copy_refused(error)) << error;
            // A refusal counts as one only if it comes with the first call. A caller that then
            // falls back on reading and writing expects a target nobody has touched, and the next
            // check confirms that.
            EXPECT_EQ(left, copy.length) << "a refusal after part of the copy";
            EXPECT_EQ(read_all(target), copy.target_initial);
            continue;
        }
        std::string expected = copy.target_initial;
        // The target grows when the copied range passes its end, and the gap is filled with zeros.
        // With "abc", offset 10 and length 100 it becomes 110 bytes; a target of 20 with the range
        // ending at 13 keeps its size and its tail.
        if (expected.size() < static_cast<size_t>(copy.to) + copy.length) {
            expected.resize(static_cast<size_t>(copy.to) + copy.length, '\0');
        }
        expected.replace(static_cast<size_t>(copy.to), copy.length,
                         source_content.substr(static_cast<size_t>(copy.from), copy.length));
        EXPECT_EQ(read_all(target), expected);
    }
}

// ---- SEEK_DATA / SEEK_HOLE -----------------------------------------------------

void data_and_holes(const std::string &directory) {
    {
        SCOPED_TRACE("a file written throughout");
        const std::string path = directory + "/seek-full";
        ASSERT_NO_FATAL_FAILURE(put(path, text(10000)));
        Fd fd = open_file(path, O_RDONLY);
        ASSERT_TRUE(fd) << errno;
        // Inside data SEEK_DATA returns the offset it was given. A file without holes still has
        // one by definition at its end, so SEEK_HOLE gives 10000 from wherever it starts inside
        // the file.
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_DATA), 0);
        EXPECT_EQ(lseek(fd.get(), 5000, SEEK_DATA), 5000);
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_HOLE), 10000);
        EXPECT_EQ(lseek(fd.get(), 9999, SEEK_HOLE), 10000);
        // 10000 is the size, so it is the first offset past the content; both searches must fail
        // there rather than return the end.
        for (int whence : {SEEK_DATA, SEEK_HOLE}) {
            mounttest::Attempt past =
                mounttest::attempt(static_cast<int>(lseek(fd.get(), 10000, whence)));
            EXPECT_EQ(past.result, -1);
            EXPECT_EQ(past.error, ENXIO);
        }
    }
    {
        // A volume may keep the gap as a hole or as written zeros; either
        // way what SEEK_HOLE calls a hole reads as zeros and the data at the
        // end is data.
        SCOPED_TRACE("a file with a gap");
        const std::string path = directory + "/seek-gap";
        // The gap runs from byte 5 to 1048576, long enough for a volume to leave whole blocks out.
        constexpr off_t kEnd = 1 << 20;
        ASSERT_NO_FATAL_FAILURE(put(path, "start"));
        {
            // This scope closes the writing descriptor, so the searches below work on a file that
            // is complete and closed.
            Fd fd = open_file(path, O_WRONLY);
            ASSERT_TRUE(fd) << errno;
            ASSERT_EQ(pwrite(fd.get(), "end", 3, kEnd), 3);
        }
        const std::string content = read_all(path);
        ASSERT_EQ(content.size(), static_cast<size_t>(kEnd + 3));
        Fd fd = open_file(path, O_RDONLY);
        ASSERT_TRUE(fd) << errno;
        // "start" sits at offset 0 and "end" at kEnd, so both places must count as data however
        // the gap is stored.
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_DATA), 0);
        EXPECT_EQ(lseek(fd.get(), kEnd + 1, SEEK_DATA), kEnd + 1);
        // A hole cannot begin inside the five written bytes. A volume that keeps the gap as a hole
        // in 4096-byte blocks would answer 4096; one that wrote zeros answers the end of the file,
        // kEnd + 3.
        off_t hole = lseek(fd.get(), 0, SEEK_HOLE);
        ASSERT_GE(hole, 5);
        ASSERT_LE(hole, kEnd + 3);
        // Only a hole ahead of the end is followed by data. The next data must begin no later than
        // "end" itself, and all bytes between the two offsets must read as zeros, so that a copy
        // skipping the hole loses nothing.
        if (hole < kEnd + 3) {
            off_t data = lseek(fd.get(), hole, SEEK_DATA);
            ASSERT_GT(data, hole);
            ASSERT_LE(data, kEnd);
            EXPECT_EQ(content.substr(static_cast<size_t>(hole), static_cast<size_t>(data - hole)),
                      std::string(static_cast<size_t>(data - hole), '\0'));
        }
        // From the start of the last piece the next hole is the end of the file.
        EXPECT_EQ(lseek(fd.get(), kEnd, SEEK_HOLE), kEnd + 3);
    }
}

// ---- modes ---------------------------------------------------------------------

// A mode change succeeds; the volume keeps it or keeps what it showed before
// (a volume without Unix permissions), never something else.
void mode_changes(const std::string &directory) {
    const std::string file = directory + "/mode-file";
    const std::string folder = directory + "/mode-directory";
    ASSERT_NO_FATAL_FAILURE(put(file, "#!/bin/sh\n"));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Change {
        const char *name;
        // A reference to one of the two strings above, which live as long as the table.
        const std::string &path;
        mode_t mode;
        bool through_descriptor;
    };
    // The rows work on the same two names, so each starts from the mode the previous one left.
    // Every mode keeps the owner's write bit, which the opening with O_WRONLY below relies on.
    const Change changes[] = {
        {"fchmod 0755 of a file", file, 0755, true},
        {"chmod 0644 of a file", file, 0644, false},
        {"chmod 0600 of a file", file, 0600, false},
        {"fchmod 0700 of a file", file, 0700, true},
        {"chmod 0755 of a directory", folder, 0755, false},
        {"chmod 0700 of a directory", folder, 0700, false},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        // Read anew for every row, since "unchanged" means the mode shown just before this change.
        struct stat before {};
        ASSERT_EQ(stat(change.path.c_str(), &before), 0);
        if (change.through_descriptor) {
            Fd fd = open_file(change.path, O_WRONLY);
            ASSERT_TRUE(fd) << errno;
            EXPECT_EQ(mounttest::errno_of(fchmod(fd.get(), change.mode)), 0);
        } else {
            EXPECT_EQ(mounttest::errno_of(chmod(change.path.c_str(), change.mode)), 0);
        }
        struct stat after {};
        ASSERT_EQ(stat(change.path.c_str(), &after), 0);
        // Permission bits with setuid, setgid and sticky; the file type is compared by itself
        // below.
        mode_t shown = after.st_mode & 07777;
        // On a volume that shows 0777 for everything, chmod 0644 may leave 0777, but a result such
        // as 0666 is neither the mode asked for nor the old one and fails.
        EXPECT_TRUE(shown == change.mode || shown == (before.st_mode & 07777)) << std::oct << shown;
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    }
    EXPECT_EQ(read_all(file), "#!/bin/sh\n");
}

// ---- whole trees: rsync -a and cp -a -----------------------------------------

// A small tree with executables, private files and an empty directory:
// relative path -> content ("/" at the end: a directory) and mode.
struct Entry {
    const char *path;
    std::string content;
    mode_t mode;
};

// Parents come before what lies in them, because make_tree creates the entries in this order.
// make_tree and expect_tree both call this function, so an entry added here is made and checked
// without further changes.
std::vector<Entry> tree() {
    return {
        {"bin/", "", 0755},
        {"bin/run.sh", "#!/bin/sh\necho hello\n", 0755},
        {"bin/tool", text(70000, 'm'), 0700},
        {"doc/", "", 0755},
        {"doc/readme.txt", "read me\n", 0644},
        {"doc/deep/", "", 0700},
        {"doc/deep/notes", "private\n", 0600},
        {"doc/deep/empty", "", 0644},
        {"empty/", "", 0755},
        {"top.sh", "#!/bin/sh\n", 0775},
    };
}

void make_tree(const std::string &root) {
    // The root must not exist yet; mkdir fails with EEXIST otherwise.
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const Entry &entry : tree()) {
        const std::string path = root + "/" + entry.path;
        if (path.back() == '/') {
            ASSERT_EQ(mkdir(path.c_str(), entry.mode), 0) << path;
        } else {
            ASSERT_NO_FATAL_FAILURE(mounttest::write_file(path, entry.content, O_TRUNC, 0600));
        }
        // The umask takes bits away from the mode given at creation: under 022, 0775 would become
        // 0755. A separate chmod sets the exact mode, for files made with 0600 as well. Every
        // directory mode in the tree leaves the owner write and search permission, so later
        // entries can still be made inside.
        ASSERT_EQ(chmod(path.c_str(), entry.mode), 0);
    }
}

// Compares presence, type and content with the list in tree(). Modes are not compared, as
// mode_changes lets a volume keep its own, and names beyond the list are not looked for.
void expect_tree(const std::string &root) {
    for (const Entry &entry : tree()) {
        SCOPED_TRACE(entry.path);
        const std::string path = root + "/" + entry.path;
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0) << errno;
        if (path.back() == '/') {
            EXPECT_TRUE(S_ISDIR(status.st_mode));
        } else {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(read_all(path), entry.content);
        }
    }
}

// Builds the tree in a scratch directory, copies it into the tested one with the usual tools, and
// compares the result after each run. The commands depend on their order, as the later ones run
// over the copy an earlier one made.
void tree_copies(const std::string &directory) {
    mounttest::ScratchDir scratch;
    const std::string source = scratch.file("source");
    ASSERT_NO_FATAL_FAILURE(make_tree(source));
    struct Copy {
        const char *name;
        std::vector<std::string> command;
        std::string target;
    };
    const std::string rsync_target = directory + "/rsync-copy";
    const std::string cp_target = directory + "/cp-copy";
    // The slash after the rsync source copies its content and not the folder itself. -I transfers
    // files even if size and time match, and --inplace writes into the existing file where rsync
    // otherwise makes a new one and renames it. -T makes cp take the target as the copy itself;
    // without it the second run would create cp-copy/source.
    const Copy copies[] = {
        {"rsync -a", {"/usr/bin/rsync", "-a", source + "/", rsync_target + "/"}, rsync_target},
        // The second run finds everything there and only compares.
        {"rsync -a again",
         {"/usr/bin/rsync", "-a", source + "/", rsync_target + "/"},
         rsync_target},
        {"rsync -a --inplace",
         {"/usr/bin/rsync", "-a", "--inplace", "-I", source + "/", rsync_target + "/"},
         rsync_target},
        {"cp -a", {"/bin/cp", "-a", source, cp_target}, cp_target},
        {"cp -a over the copy", {"/bin/cp", "-a", "-T", source, cp_target}, cp_target},
    };
    for (const Copy &copy : copies) {
        SCOPED_TRACE(copy.name);
        // A missing tool fails the test rather than skipping it quietly, and the remaining
        // commands still run.
        if (access(copy.command.front().c_str(), X_OK) != 0) {
            ADD_FAILURE() << copy.command.front() << " is not installed (tools/packages.txt)";
            continue;
        }
        std::string output;
        EXPECT_EQ(mounttest::run_tool(copy.command, &output), 0) << output;
        // The tools print nothing when all goes well, so a warning given along with exit status 0
        // fails the test too.
        EXPECT_EQ(output, "");
        expect_tree(copy.target);
    }
}

}  // namespace

// Names of every length a volume takes, and paths as deep as it lets a
// file be made: each operation (create, stat, truncate, rename both ways,
// unlink, mkdir, rmdir) accepts what creation accepted, so that what can be
// made can be renamed and removed.
void name_and_path_lengths(const std::string &directory) {
    using mounttest::errno_of;
    // Its letter differs from the 'q' of the long names, so the name of one byte does not collide
    // with it.
    const std::string short_name = directory + "/s";
    // 255 bytes is the longest name Linux allows. The two lengths just below it and the length 1
    // show limits that set in early.
    for (size_t length : {size_t{1}, size_t{253}, size_t{254}, size_t{255}}) {
        SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
        const std::string name = directory + "/" + std::string(length, 'q');
        mounttest::write_file(name, "made", O_TRUNC, 0600);
        struct stat status {};
        EXPECT_EQ(errno_of(stat(name.c_str(), &status)), 0);
        // Cuts "made" to "ma", which marks the file: reading "ma" under the short name shows that
        // the truncation worked by the long name and that the rename moved this very file.
        EXPECT_EQ(errno_of(truncate(name.c_str(), 2)), 0);
        EXPECT_EQ(errno_of(rename(name.c_str(), short_name.c_str())), 0);
        EXPECT_EQ(read_all(short_name), "ma");
        // Renames back, so the long name is tested as the target of a rename too and the unlink
        // below gets it.
        EXPECT_EQ(errno_of(rename(short_name.c_str(), name.c_str())), 0);
        EXPECT_EQ(errno_of(unlink(name.c_str())), 0);
        // Works only if the unlink really freed the name.
        EXPECT_EQ(errno_of(mkdir(name.c_str(), 0700)), 0);
        EXPECT_EQ(errno_of(rmdir(name.c_str())), 0);
        // A name of a permitted length that does not exist must give ENOENT, not ENAMETOOLONG.
        EXPECT_EQ(errno_of(access(name.c_str(), F_OK)), ENOENT);
    }
    // A name longer than a volume keeps names nothing that can exist: every
    // call that takes it says so, as on Linux's own filesystems, whether the
    // name is the last component or one on the way.
    const std::string kept = directory + "/kept";
    mounttest::write_file(kept, "kept", O_TRUNC, 0600);
    // 256 is the first length over the limit, 1020 one far beyond it.
    for (size_t length : {size_t{256}, size_t{1020}}) {
        SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
        const std::string name = directory + "/" + std::string(length, 'q');
        const std::string below = name + "/f";
        // Turns the result of an open into the same kind of record as the other calls. The error
        // is captured ahead of the close, which could change errno, and a descriptor from an open
        // that should have failed is not leaked.
        const auto opened = [](int fd) {
            const mounttest::Attempt done = mounttest::attempt(fd < 0 ? -1 : 0);
            if (fd >= 0) {
                close(fd);
            }
            return done;
        };
        struct stat status {};
        // The calls run while the table is being filled, from top to bottom, and each records its
        // error before the next one starts. The loop afterwards merely compares.
        const struct {
            const char *call;
            mounttest::Attempt done;
        } calls[] = {
            {"stat", mounttest::attempt(stat(name.c_str(), &status))},
            {"stat below it", mounttest::attempt(stat(below.c_str(), &status))},
            {"chmod", mounttest::attempt(chmod(name.c_str(), 0600))},
            {"chown", mounttest::attempt(chown(name.c_str(), geteuid(), getegid()))},
            {"truncate", mounttest::attempt(truncate(name.c_str(), 0))},
            {"unlink", mounttest::attempt(unlink(name.c_str()))},
            {"rmdir", mounttest::attempt(rmdir(name.c_str()))},
            {"rename from it", mounttest::attempt(rename(name.c_str(), kept.c_str()))},
            {"rename onto it", mounttest::attempt(rename(kept.c_str(), name.c_str()))},
            {"link from it", mounttest::attempt(link(name.c_str(), short_name.c_str()))},
            {"link onto it", mounttest::attempt(link(kept.c_str(), name.c_str()))},
            {"open", opened(open(name.c_str(), O_RDONLY | O_CLOEXEC))},
            {"create", opened(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))},
            {"create below it", opened(open(below.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))},
            {"mkdir", mounttest::attempt(mkdir(name.c_str(), 0700))},
        };
        for (const auto &call : calls) {
            EXPECT_EQ(call.done.error, ENAMETOOLONG) << call.call;
        }
        // `kept` was the target of one rename and the source of another and of a link; none of
        // them may have moved or replaced it.
        EXPECT_EQ(read_all(kept), "kept");
    }
    EXPECT_EQ(errno_of(unlink(kept.c_str())), 0);

    // Five folders of 200 bytes, and a file of 30 in the deepest: a volume
    // may refuse a path as too long, but then at its creation.
    std::vector<std::string> folders;
    // Each level adds 201 bytes with its slash, so the deepest folder is 1005 bytes longer than
    // `directory` and the file in it 1036.
    std::string path = directory;
    for (int level = 0; level < 5; ++level) {
        path += "/" + std::string(200, 'd');
        if (mkdir(path.c_str(), 0700) != 0) {
            // errno still belongs to the mkdir. The loop stops here, so `folders` lists exactly
            // the ones that were made, and these are what the end of the function removes.
            EXPECT_EQ(errno, ENAMETOOLONG) << path.size();
            break;
        }
        folders.push_back(path);
    }
    // With fewer folders the volume has already refused the depth, and there is no deepest one to
    // put the file in.
    if (folders.size() == 5) {
        const std::string file = path + "/" + std::string(30, 'f');
        // As long as the first name, so both directions of the rename deal with paths of the same
        // length.
        const std::string renamed = path + "/" + std::string(30, 'g');
        // The creation decides: it may be refused with ENAMETOOLONG, but once it has succeeded,
        // every later call on the path must succeed as well.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            EXPECT_EQ(errno, ENAMETOOLONG) << file.size();
        } else {
            EXPECT_EQ(write(fd, "hi\n", 3), 3);
            close(fd);
            EXPECT_EQ(read_all(file), "hi\n");
            EXPECT_EQ(errno_of(truncate(file.c_str(), 2)), 0);
            EXPECT_EQ(errno_of(rename(file.c_str(), renamed.c_str())), 0);
            EXPECT_EQ(errno_of(rename(renamed.c_str(), file.c_str())), 0);
            EXPECT_EQ(errno_of(unlink(file.c_str())), 0) << file.size();
        }
    }
    // Goes from the deepest folder up, because rmdir removes only empty directories.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        EXPECT_EQ(errno_of(rmdir(folder->c_str())), 0) << folder->size();
    }
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. The cases use file names that do not overlap and may share a directory, but it must
// be a fresh one: a second run in the same place fails, for instance at the mkdir of "unlinked".
const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"content_changes", content_changes},
        {"exclusive_creation", exclusive_creation},
        {"open_files_losing_their_name", open_files_losing_their_name},
        {"rename_flags", rename_flags},
        {"fallocate", allocation},
        {"times", times},
        {"copy_file_range", copy_range},
        {"seek_data_and_hole", data_and_holes},
        {"mode_changes", mode_changes},
        {"rsync_and_cp_of_a_tree", tree_copies},
        {"name_and_path_lengths", name_and_path_lengths},
    };
    return all;
}

}  // namespace semantics
