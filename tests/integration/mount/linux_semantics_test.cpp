// Linux file semantics through real kernel mounts of each writable
// filesystem process in raw mode: every check of linux_semantics.h on a fresh
// volume, which its own checker finds consistent after the unmount.
#include "linux_semantics.h"
#include "exfat_image.h"
#include "mount_support.h"
#include "ntfs_image.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

// One writable filesystem: its process, how its images are made and how
// they are checked (0 when clean, the checker's output in `output`).
struct Filesystem {
    const char *name;
    const char *program;
    void (*make_image)(const std::string &path);
    int (*check_image)(const std::string &path, std::string *output);
};

int check_ext_image(const std::string &path, std::string *output) {
    return mounttest::run_tool({"/sbin/e2fsck", "-fn", path}, output);
}

const Filesystem kFilesystems[] = {
    {"ext4", "quorlin-ext4-worker-filesystem",
     [](const std::string &path) { mounttest::make_image(path, 64); }, check_ext_image},
    {"ntfs", ntfstest::kProgram, [](const std::string &path) { ntfstest::make_image(path, 64); },
     ntfstest::check},
    {"exfat", mounttest::kExfatProgram,
     [](const std::string &path) { mounttest::make_exfat_image(path, 64); },
     mounttest::check_exfat_image},
};

void PrintTo(const Filesystem &filesystem, std::ostream *out) {
    *out << filesystem.name;
}

class LinuxSemantics : public testing::TestWithParam<std::tuple<Filesystem, semantics::Case>> {};

TEST_P(LinuxSemantics, OnAFreshVolume) {
    const auto &[filesystem, check] = GetParam();
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    ASSERT_NO_FATAL_FAILURE(filesystem.make_image(image));
    {
        FilesystemRun run(dir, image, {.program = filesystem.program});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        check.check(run.mount_point());
        ASSERT_EQ(run.unmount(), 0);
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::seconds(30)), 0) << run.log();
    }
    std::string output;
    EXPECT_EQ(filesystem.check_image(image, &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Filesystems, LinuxSemantics,
                         testing::Combine(testing::ValuesIn(kFilesystems),
                                          testing::ValuesIn(semantics::cases())),
                         [](const testing::TestParamInfo<LinuxSemantics::ParamType> &row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

}  // namespace
