// What an ordinary user meets on an exFAT volume, through the kernel: the
// times it keeps (clamped to the years exFAT holds, modification times to a
// hundredth of a second, access times to two seconds) read the same before
// and after a remount, and symbolic and hard links are refused with EPERM.
// The volume is mounted by its user's own filesystem process, as a user's
// volumes are.
#include "exfat_image.h"
#include "mount_support.h"
#include "testsupport/mount_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

constexpr uid_t kNobody = 65534;

// Runs `body` as the user and returns the `count` records it filled in (an
// empty list when the child failed).
template <typename Record>
std::vector<Record> as_nobody(size_t count,
                              const std::function<void(std::vector<Record> &)> &body) {
    static_assert(std::is_trivially_copyable_v<Record>);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return {};
    }
    const int status = mounttest::as_user(kNobody, [&] {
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
        ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(image_.c_str(), kNobody, kNobody), 0);
    }
    FilesystemRun::Options options() const {
        return {.program = mounttest::kExfatProgram, .user = kNobody};
    }
    // /dev/fuse is the superuser's alone on some machines.
    testsupport::OpenFuseDevice fuse_;
    ScratchDir dir_;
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

std::vector<SeenTimes> stat_times(const std::string &m, bool set_first) {
    constexpr size_t kCount = std::size(kTimes);
    return as_nobody<SeenTimes>(kCount, [&](std::vector<SeenTimes> &seen) {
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
        expect_kept(stat_times(run.mount_point(), true), "before a remount");
        EXPECT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(mounttest::check_exfat_image(image_, &output), 0) << output;
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    expect_kept(stat_times(run.mount_point(), false), "after a remount");
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

TEST_F(ExfatUser, SymbolicAndHardLinksAreNotPermitted) {
    FilesystemRun run(dir_, image_, options());
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    const char *const calls[] = {"symlink", "link"};
    const std::vector<int> errors = as_nobody<int>(std::size(calls), [&](std::vector<int> &met) {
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
    EXPECT_EQ(as_nobody<int>(1,
                             [&](std::vector<int> &met) {
                                 met[0] = access((m + "/symbolic").c_str(), F_OK) == 0 ||
                                          access((m + "/hard").c_str(), F_OK) == 0;
                             }),
              std::vector<int>{0});
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

}  // namespace
