// The NTFS mount worker over real FUSE with its filesystem process on
// containers made by the real engine: an always-writable session with its
// result and "unmounted" lines and write-session marks, files that survive a
// remount and an export checked by ntfsfix, and a killed filesystem process
// or worker whose marks refuse the next mount and whose volume stays marked
// in use.
#include "mount_support.h"
#include "ntfs_image.h"
#include "worker_support.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using workertest::kIdentity;
using workertest::lines;
using workertest::marks_of;
using workertest::member;
using workertest::WorkerRun;

constexpr const char *kWorker = "quorlin-ntfs-worker";

class NtfsWorker : public workertest::AlwaysWritableWorker {
  protected:
    NtfsWorker() : AlwaysWritableWorker(kWorker, "ntfs") {}
};

struct Profile {
    const char *name;
    bool compressed;
};

class NtfsWorkerProfile : public NtfsWorker, public testing::WithParamInterface<Profile> {};

TEST_P(NtfsWorkerProfile, WritableSessionsKeepFilesAndReportInOrder) {
    const Profile &profile = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_sessions_keep_files(profile.compressed, "ntfs"));
    std::string image = exported_image();
    std::string checked;
    EXPECT_EQ(ntfstest::check(image, &checked), 0) << checked;
    EXPECT_EQ(ntfstest::volume_flags(image) & ntfstest::kVolumeIsDirty, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, NtfsWorkerProfile,
                         testing::Values(Profile{"salted", false}, Profile{"compressed", true}),
                         [](const testing::TestParamInfo<Profile> &param) {
                             return std::string(param.param.name);
                         });

// SIGTERM to the worker reaches its filesystem process, which unmounts and
// closes the volume cleanly.
TEST_F(NtfsWorker, StopSignalEndsTheSessionCleanly) {
    ASSERT_NO_FATAL_FAILURE(expect_stop_signal_ends_cleanly());
    std::string checked;
    EXPECT_EQ(ntfstest::check(exported_image(), &checked), 0) << checked;
}

// A killed filesystem process ends the session uncleanly: the marks stay and
// refuse the next mount. Once they are cleared by hand, the volume itself,
// still marked in use, is refused for writing with the NTFS text.
TEST_F(NtfsWorker, KilledFilesystemProcessLeavesMarksThatRefuseTheNextMount) {
    ASSERT_NO_FATAL_FAILURE(kill_filesystem_process_of_a_session());

    std::string digest = mounttest::file_digest(container_);
    ASSERT_NO_FATAL_FAILURE(expect_refused("identity", kIdentity));
    EXPECT_TRUE(marks_of(container_).attribute);
    EXPECT_EQ(mounttest::file_digest(container_), digest);

    ASSERT_EQ(removexattr(container_.c_str(), "user.org.brimvale.write-session"), 0);
    ASSERT_EQ(unlink((container_ + ".quorlin-write-session").c_str()), 0);
    digest = mounttest::file_digest(container_);
    ASSERT_NO_FATAL_FAILURE(expect_refused("filesystem", mounttest::kNtfsWriteRefused));
    EXPECT_FALSE(marks_of(container_).attribute);
    EXPECT_FALSE(marks_of(container_).file);
    EXPECT_EQ(mounttest::file_digest(container_), digest);
    EXPECT_NE(ntfstest::volume_flags(exported_image()) & ntfstest::kVolumeIsDirty, 0);
}

// The worker is killed while files are being written: its filesystem process
// sees it go and stops without closing the volume, which stays marked in use
// beside the container's marks.
TEST_F(NtfsWorker, KilledWorkerDuringWritesLeavesTheVolumeInUse) {
    ASSERT_NO_FATAL_FAILURE(kill_worker_of_a_writing_session());
    EXPECT_NE(ntfstest::volume_flags(exported_image()) & ntfstest::kVolumeIsDirty, 0);

    std::string refused_point = workertest::new_mount_point();
    WorkerRun run(dir_, kWorker, mount_arguments(refused_point), request_);
    EXPECT_EQ(run.wait_exit(), 1);
    std::vector<std::string> out = lines(run.output());
    ASSERT_EQ(out.size(), 2u) << run.output();
    EXPECT_EQ(member(out[0], "code"), "identity");
    EXPECT_FALSE(mounttest::is_mounted(refused_point));
}

}  // namespace
