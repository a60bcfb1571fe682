// Every filesystem process of the filesystem rows keeps its memory to itself: run as an ordinary
// user over that user's image, its /proc/PID/mem belongs to root (the process
// is not dumpable, so no other process of the user can read the decrypted
// caches) and it writes no core file.
#include "filesystem_rows.h"
#include "mount_support.h"
#include "testsupport/mount_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

constexpr uid_t kNobody = 65534;

// /dev/fuse is the superuser's alone on some machines.
class FilesystemHardening : public testing::TestWithParam<const mounttest::FilesystemRow *> {
  protected:
    testsupport::OpenFuseDevice fuse_;
};

TEST_P(FilesystemHardening, AnOrdinaryUsersProcessIsNotDumpable) {
    const mounttest::FilesystemRow &filesystem = *GetParam();
    ScratchDir scratch;
    const std::string image = scratch.file("volume.img");
    ASSERT_NO_FATAL_FAILURE(filesystem.make_image(image, 64));
    ASSERT_EQ(chown(scratch.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(image.c_str(), kNobody, kNobody), 0);

    FilesystemRun::Options options;
    options.program = filesystem.program;
    options.user = kNobody;
    FilesystemRun run(scratch, image, options);
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string proc = "/proc/" + std::to_string(run.filesystem_pid());
    struct stat status {};
    ASSERT_EQ(stat(proc.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);  // the program runs as the user...
    ASSERT_EQ(stat((proc + "/mem").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);  // ...yet its memory is closed to the user
    std::ifstream limits(proc + "/limits");
    std::string line;
    bool no_core = false;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) {
            no_core = line.find(" 0 ") != std::string::npos;
        }
    }
    EXPECT_TRUE(no_core);
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

INSTANTIATE_TEST_SUITE_P(Programs, FilesystemHardening,
                         testing::ValuesIn(mounttest::filesystem_rows()), mounttest::row_name);

}  // namespace
