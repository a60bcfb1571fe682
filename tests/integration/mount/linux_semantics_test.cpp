// Linux file semantics through real kernel mounts of each filesystem process
// of the filesystem rows in raw mode: every check of linux_semantics.h on a
// fresh volume, which its own checker finds consistent after the unmount.
#include "linux_semantics.h"
#include "filesystem_rows.h"
#include "mount_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <tuple>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

using mounttest::FilesystemRow;

class LinuxSemantics
    : public testing::TestWithParam<std::tuple<const FilesystemRow *, semantics::Case>> {};

TEST_P(LinuxSemantics, OnAFreshVolume) {
    const auto &[filesystem, check] = GetParam();
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    ASSERT_NO_FATAL_FAILURE(filesystem->make_image(image, 64));
    {
        FilesystemRun run(dir, image, {.program = filesystem->program});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        check.check(run.mount_point());
        ASSERT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::seconds(30)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(filesystem->check(image, &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Filesystems, LinuxSemantics,
                         testing::Combine(testing::ValuesIn(mounttest::filesystem_rows()),
                                          testing::ValuesIn(semantics::cases())),
                         [](const testing::TestParamInfo<LinuxSemantics::ParamType> &row) {
                             return std::string(std::get<0>(row.param)->backend) + "_" +
                                    std::get<1>(row.param).name;
                         });

// A rename with RENAME_NOREPLACE (mv -n, and programs that must not
// overwrite) moves a file to a free name and refuses a taken one with
// EEXIST, as on Linux's own filesystems; an exchange, which these volumes do
// not do, is EOPNOTSUPP, never EINVAL (the answer for an unknown flag).
class RenameFlags : public testing::TestWithParam<const FilesystemRow *> {};

TEST_P(RenameFlags, NoReplaceMovesToAFreeNameAndRefusesATakenOne) {
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    ASSERT_NO_FATAL_FAILURE(GetParam()->make_image(image, 64));
    FilesystemRun run(dir, image, {.program = GetParam()->program});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string a = run.mount_point() + "/a";
    const std::string b = run.mount_point() + "/b";
    const std::string free_name = run.mount_point() + "/free";
    mounttest::write_file(a, "A", O_TRUNC, 0600);
    mounttest::write_file(b, "B", O_TRUNC, 0600);
    using mounttest::attempt;
    EXPECT_EQ(attempt(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE)).error,
              EEXIST);
    EXPECT_EQ(mounttest::read_all(a), "A");
    EXPECT_EQ(mounttest::read_all(b), "B");
    EXPECT_EQ(attempt(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, free_name.c_str(), RENAME_NOREPLACE))
                  .error,
              0);
    EXPECT_EQ(mounttest::read_all(free_name), "A");
    EXPECT_EQ(mounttest::errno_of(access(a.c_str(), F_OK)), ENOENT);
    EXPECT_EQ(
        attempt(renameat2(AT_FDCWD, free_name.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE)).error,
        EOPNOTSUPP);
    EXPECT_EQ(mounttest::read_all(b), "B");
    // A plain rename still replaces.
    EXPECT_EQ(attempt(rename(free_name.c_str(), b.c_str())).error, 0);
    EXPECT_EQ(mounttest::read_all(b), "A");
    ASSERT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::seconds(30)), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(Filesystems, RenameFlags, testing::ValuesIn(mounttest::filesystem_rows()),
                         mounttest::row_name);

}  // namespace
