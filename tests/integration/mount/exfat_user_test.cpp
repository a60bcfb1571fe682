// What an ordinary user meets on an exFAT volume, through the kernel: the
// times it keeps (clamped to the years exFAT holds, modification times to a
// hundredth of a second, access times to two seconds) read the same before
// and after a remount; the root folder, for which exFAT keeps no times,
// shows the time of its mount; symbolic and hard links are refused with
// EPERM; and on a full volume a write or truncation refused for want of
// space changes nothing. The volume is mounted by its user's own filesystem
// process, as a user's volumes are, the user an account made for the test.
#include "exfat_image.h"
#include "mount_support.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/test_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

// Runs `body` as `user` and returns the `count` records it filled in (an
// empty list when the child failed).
template <typename Record>
std::vector<Record> as_user(uid_t user, size_t count,
                            const std::function<void(std::vector<Record> &)> &body) {
    static_assert(std::is_trivially_copyable_v<Record>);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return {};
    }
    const int status = mounttest::as_user(user, [&] {
        std::vector<Record> records(count);
        body(records);
        const size_t bytes = records.size() * sizeof(Record);
        return write(report[1], records.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 3;
    });
    close(report[1]);
    std::vector<Record> records(count);
    const size_t bytes = count * sizeof(Record);
    const bool got = read(report[0], records.data(), bytes) == static_cast<ssize_t>(bytes);
    close(report[0]);
    if (status != 0 || !got) {
        ADD_FAILURE() << "the user's steps failed: status " << status;
        return {};
    }
    return records;
}

class ExfatUser : public testing::Test {
  protected:
    void SetUp() override {
        image_ = dir_.file("volume.img");
        ASSERT_NO_FATAL_FAILURE(mounttest::make_exfat_image(image_, 32));
        ASSERT_EQ(chown(dir_.path().c_str(), user_.uid(), user_.gid()), 0);
        ASSERT_EQ(chown(image_.c_str(), user_.uid(), user_.gid()), 0);
    }
    FilesystemRun::Options options() const {
        return {.program = mounttest::kExfatProgram, .user = user_.uid()};
    }
    // Runs `body` as the user: the records it filled in.
    template <typename Record>
    std::vector<Record> as_the_user(size_t count,
                                    const std::function<void(std::vector<Record> &)> &body) {
        return as_user<Record>(user_.uid(), count, body);
    }
    // /dev/fuse is the superuser's alone on some machines.
    testsupport::OpenFuseDevice fuse_;
    ScratchDir dir_;
    testsupport::TestUser user_{"bvexfat" + std::to_string(getpid()), dir_.file("home")};
    std::string image_;
};

// A time set with utimensat, and the times it reads as: exFAT holds
// 1980-01-01 00:00:00 to 2107-12-31 23:59:59 UTC, modification times to a
// hundredth of a second (rounded down), access times to two seconds.
struct TimeCase {
    const char *name;
    timespec set;
    timespec modification;
    timespec access;
};

constexpr time_t kFirst = 315532800;  // 1980-01-01 00:00:00 UTC
constexpr time_t kLast = 4354819199;  // 2107-12-31 23:59:59 UTC
constexpr time_t kNoon = 1704110400;  // 2024-01-01 12:00:00 UTC
constexpr time_t kYear2200 = 7258118400;

const TimeCase kTimes[] = {
    {"1969-12-31", {-86400, 0}, {kFirst, 0}, {kFirst, 0}},
    {"the hundredth before 1980", {kFirst - 1, 990000000}, {kFirst, 0}, {kFirst, 0}},
    {"the first instant", {kFirst, 0}, {kFirst, 0}, {kFirst, 0}},
    {"2024-01-01 12:00:00.37", {kNoon, 370000000}, {kNoon, 370000000}, {kNoon, 0}},
    {"an odd second, not on a hundredth",
     {kNoon + 1, 123456789},
     {kNoon + 1, 120000000},
     {kNoon, 0}},
    {"the last second", {kLast, 0}, {kLast, 0}, {kLast - 1, 0}},
    {"the last hundredth", {kLast, 990000000}, {kLast, 990000000}, {kLast - 1, 0}},
    {"2200-01-01", {kYear2200, 0}, {kLast, 0}, {kLast - 1, 0}},
};

// What stat showed of one file.
struct SeenTimes {
    int error;  // of utimensat or stat; 0 when both worked
    timespec modification;
    timespec access;
};

std::string file_of(const std::string &m, size_t index) {
    return m + "/time-" + std::to_string(index);
}

std::vector<SeenTimes> stat_times(uid_t user, const std::string &m, bool set_first) {
    constexpr size_t kCount = std::size(kTimes);
    return as_user<SeenTimes>(user, kCount, [&](std::vector<SeenTimes> &seen) {
        for (size_t i = 0; i < kCount; ++i) {
            const std::string path = file_of(m, i);
            if (set_first) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                const timespec times[2] = {kTimes[i].set, kTimes[i].set};
                if (fd < 0 || close(fd) != 0 || utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
                    seen[i].error = errno;
                    continue;
                }
            }
            struct stat status {};
            if (stat(path.c_str(), &status) != 0) {
                seen[i].error = errno;
                continue;
            }
            seen[i] = {0, status.st_mtim, status.st_atim};
        }
    });
}

std::string shown(const timespec &time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

void expect_kept(const std::vector<SeenTimes> &seen, const char *when) {
    ASSERT_EQ(seen.size(), std::size(kTimes)) << when;
    for (size_t i = 0; i < seen.size(); ++i) {
        const TimeCase &expected = kTimes[i];
        EXPECT_EQ(seen[i].error, 0) << expected.name << " " << when;
        EXPECT_EQ(shown(seen[i].modification), shown(expected.modification))
            << "modification time, " << expected.name << ", " << when;
        EXPECT_EQ(shown(seen[i].access), shown(expected.access))
            << "access time, " << expected.name << ", " << when;
    }
}

TEST_F(ExfatUser, TimesReadAsExfatKeepsThemBeforeAndAfterARemount) {
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        expect_kept(stat_times(user_.uid(), run.mount_point(), true), "before a remount");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    expect_kept(stat_times(user_.uid(), run.mount_point(), false), "after a remount");
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

TEST_F(ExfatUser, SymbolicAndHardLinksAreNotPermitted) {
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    const char *const calls[] = {"symlink", "link"};
    const std::vector<int> errors = as_the_user<int>(std::size(calls), [&](std::vector<int> &met) {
        const int fd = open((m + "/target").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        }
        met[0] = symlink("target", (m + "/symbolic").c_str()) == 0 ? 0 : errno;
        met[1] = link((m + "/target").c_str(), (m + "/hard").c_str()) == 0 ? 0 : errno;
    });
    ASSERT_EQ(errors.size(), std::size(calls));
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i], EPERM) << calls[i] << ": " << std::strerror(errors[i]);
    }
    EXPECT_EQ(as_the_user<int>(1,
                               [&](std::vector<int> &met) {
                                   met[0] = access((m + "/symbolic").c_str(), F_OK) == 0 ||
                                            access((m + "/hard").c_str(), F_OK) == 0;
                               }),
              std::vector<int>{0});
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

// ---- the root folder's times ----------------------------------------------

timespec now() {
    timespec time{};
    clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

// Whether `shown` is a time between `from` and `to` as exFAT keeps it:
// rounded down to `step` nanoseconds (10 ms for modification times, 2 s for
// access times).
bool kept_between(const timespec &shown, const timespec &from, const timespec &to, int64_t step) {
    auto nanoseconds = [](const timespec &time) {
        return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    const int64_t first = nanoseconds(from) / step * step;
    return nanoseconds(shown) >= first && nanoseconds(shown) <= nanoseconds(to);
}

// exFAT keeps no times for its root folder. The root shows the time of its
// mount, as Linux's own exFAT driver shows it; a touch changes it until the
// unmount, and the next mount shows its own time again.
TEST_F(ExfatUser, TheRootFolderShowsTheTimeOfItsMount) {
    constexpr int64_t kHundredth = 10000000;
    constexpr int64_t kTwoSeconds = 2000000000;
    auto root_times = [&](const std::string &m, const timespec *set) {
        return as_the_user<SeenTimes>(1, [&](std::vector<SeenTimes> &seen) {
            const timespec times[2] = {set != nullptr ? *set : timespec{},
                                       set != nullptr ? *set : timespec{}};
            struct stat status {};
            if ((set != nullptr && utimensat(AT_FDCWD, m.c_str(), times, 0) != 0) ||
                stat(m.c_str(), &status) != 0) {
                seen[0].error = errno;
                return;
            }
            seen[0] = {0, status.st_mtim, status.st_atim};
        });
    };
    const timespec noon{kNoon, 370000000};
    for (const char *mount : {"the first mount", "a remount"}) {
        SCOPED_TRACE(mount);
        const timespec before = now();
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const timespec after = now();
        const std::string m = run.mount_point();
        const std::vector<SeenTimes> fresh = root_times(m, nullptr);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].error, 0);
        EXPECT_TRUE(kept_between(fresh[0].modification, before, after, kHundredth))
            << "modification time " << shown(fresh[0].modification) << ", mounted from "
            << shown(before) << " to " << shown(after);
        EXPECT_TRUE(kept_between(fresh[0].access, before, after, kTwoSeconds))
            << "access time " << shown(fresh[0].access) << ", mounted from " << shown(before)
            << " to " << shown(after);
        const std::vector<SeenTimes> touched = root_times(m, &noon);
        ASSERT_EQ(touched.size(), 1u);
        EXPECT_EQ(touched[0].error, 0);
        EXPECT_EQ(shown(touched[0].modification), shown(noon));
        EXPECT_EQ(shown(touched[0].access), shown(timespec{kNoon, 0}));
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
        std::string output;
        EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
    }
}

// ---- a full volume ----------------------------------------------------------

constexpr off_t kKiB = 1024;
constexpr off_t kFarPast = off_t{64} << 40;  // 64 TiB: more clusters than 32 bits count

// A change that needs more space than the volume has left.
struct FullCase {
    const char *name;
    enum Kind { kWrite, kTruncate } kind;
    off_t offset;  // of the write; the new size of the truncation
    size_t size;   // of the write
};

const FullCase kFullCases[] = {
    {"a write past the end", FullCase::kWrite, 50 * kKiB, 200 * kKiB},
    {"a write that extends the file", FullCase::kWrite, 2 * kKiB, 200 * kKiB},
    {"a truncation beyond the free space", FullCase::kTruncate, 1024 * kKiB, 0},
    {"a write far past what the volume holds", FullCase::kWrite, kFarPast, 4 * kKiB},
    {"a truncation far past what the volume holds", FullCase::kTruncate, kFarPast, 0},
};

// What one case left: the error, the file's size and whether it holds its
// content, and the space free before and after.
struct FullOutcome {
    int error;
    off_t size;
    int content_kept;
    uint64_t free_before;
    uint64_t free_after;
};

// The 4 KiB each case's file holds before its change.
std::string content_of(size_t index) {
    std::string bytes(4 * kKiB, '\0');
    for (size_t at = 0; at < bytes.size(); ++at) {
        bytes[at] = static_cast<char>('a' + (index * 7 + at) % 26);
    }
    return bytes;
}

std::string case_file(const std::string &m, size_t index) {
    return m + "/case-" + std::to_string(index);
}

uint64_t free_bytes(const std::string &m) {
    struct statvfs volume {};
    return statvfs(m.c_str(), &volume) == 0 ? volume.f_bavail * volume.f_frsize : 0;
}

// The file's size, and whether it holds exactly its first 4 KiB of content
// (0 bytes after them).
std::pair<off_t, bool> size_and_content(const std::string &path, size_t index) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return {-1, false};
    }
    std::string bytes(4 * kKiB + 1, '\0');
    const ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    close(fd);
    return {status.st_size, got == 4 * kKiB && bytes.compare(0, 4 * kKiB, content_of(index)) == 0};
}

// Fills the volume at `m` with the file "filler" of 'f' bytes, then gives
// back `left` bytes: its size, or -1.
off_t fill_volume(const std::string &m, off_t left) {
    const int fd = open((m + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const std::string chunk(1024 * kKiB, 'f');
    off_t size = 0;
    for (size_t piece : {chunk.size(), size_t{4 * kKiB}}) {
        for (ssize_t put; (put = pwrite(fd, chunk.data(), piece, size)) > 0;) {
            size += put;
        }
    }
    const bool cut = size > left && ftruncate(fd, size - left) == 0;
    return close(fd) == 0 && cut ? size - left : -1;
}

// The filler's size if it holds 'f' bytes alone, else -1.
off_t filler_size(const std::string &m) {
    const int fd = open((m + "/filler").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::string chunk(1024 * kKiB, '\0');
    off_t size = 0;
    for (ssize_t got; (got = read(fd, chunk.data(), chunk.size())) > 0; size += got) {
        if (chunk.find_first_not_of('f') < static_cast<size_t>(got)) {
            size = -1;
            break;
        }
    }
    close(fd);
    return size;
}

std::vector<FullOutcome> outcomes_after(uid_t user, const std::string &m, bool change) {
    constexpr size_t kCount = std::size(kFullCases);
    return as_user<FullOutcome>(user, kCount, [&](std::vector<FullOutcome> &outcomes) {
        for (size_t i = 0; i < kCount; ++i) {
            const FullCase &row = kFullCases[i];
            const std::string path = case_file(m, i);
            FullOutcome &outcome = outcomes[i];
            if (change) {
                const std::string content = content_of(i);
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (fd < 0 || write(fd, content.data(), content.size()) !=
                                  static_cast<ssize_t>(content.size())) {
                    outcome.error = -1;
                    if (fd >= 0) {
                        close(fd);
                    }
                    continue;
                }
                outcome.free_before = free_bytes(m);
                const std::string data(row.size, 'w');
                const int result =
                    row.kind == FullCase::kWrite
                        ? static_cast<int>(pwrite(fd, data.data(), data.size(), row.offset))
                        : ftruncate(fd, row.offset);
                outcome.error = result < 0 ? errno : 0;
                close(fd);
                outcome.free_after = free_bytes(m);
            }
            const auto [size, kept] = size_and_content(path, i);
            outcome.size = size;
            outcome.content_kept = kept;
        }
    });
}

// On a nearly full volume, a write or truncation that needs more space than
// is left is refused with ENOSPC and changes nothing: the file keeps its size
// and content, the space stays free, also after a remount, and the volume is
// clean. Nothing written before (the file that filled the volume) is lost.
TEST_F(ExfatUser, AChangeRefusedForWantOfSpaceLeavesTheFileAsItWas) {
    constexpr off_t kLeft = 128 * kKiB;
    off_t filled = 0;
    {
        FilesystemRun run(dir_, image_, options());
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        const std::string m = run.mount_point();
        const std::vector<off_t> fill = as_the_user<off_t>(
            1, [&](std::vector<off_t> &size) { size[0] = fill_volume(m, kLeft); });
        ASSERT_EQ(fill.size(), 1u);
        ASSERT_GT(fill[0], 0);
        filled = fill[0];
        const std::vector<FullOutcome> outcomes = outcomes_after(user_.uid(), m, true);
        ASSERT_EQ(outcomes.size(), std::size(kFullCases));
        for (size_t i = 0; i < outcomes.size(); ++i) {
            SCOPED_TRACE(kFullCases[i].name);
            EXPECT_EQ(outcomes[i].error, ENOSPC) << std::strerror(outcomes[i].error);
            EXPECT_EQ(outcomes[i].size, 4 * kKiB);
            EXPECT_TRUE(outcomes[i].content_kept);
            EXPECT_EQ(outcomes[i].free_after, outcomes[i].free_before);
            EXPECT_GE(outcomes[i].free_before, static_cast<uint64_t>(64 * kKiB));
        }
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    const std::vector<FullOutcome> outcomes = outcomes_after(user_.uid(), m, false);
    ASSERT_EQ(outcomes.size(), std::size(kFullCases));
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(std::string(kFullCases[i].name) + ", after a remount");
        EXPECT_EQ(outcomes[i].size, 4 * kKiB);
        EXPECT_TRUE(outcomes[i].content_kept);
    }
    EXPECT_EQ(as_the_user<off_t>(1, [&](std::vector<off_t> &size) { size[0] = filler_size(m); }),
              std::vector<off_t>{filled});
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

}  // namespace
