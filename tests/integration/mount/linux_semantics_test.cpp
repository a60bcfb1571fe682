// Linux file semantics through real kernel mounts of each filesystem process
// of the filesystem rows in raw mode: every check of linux_semantics.h on a
// fresh volume, which its own checker finds consistent after the unmount.
#include "linux_semantics.h"
#include "filesystem_rows.h"
#include "mount_support.h"

#include <gtest/gtest.h>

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

}  // namespace
