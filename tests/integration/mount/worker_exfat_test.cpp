// The exFAT mount worker over real FUSE with its filesystem process on
// containers made by the real engine: an always-writable session with its
// result and "unmounted" lines and write-session marks, files and attributes
// that survive a remount and an export checked by fsck.exfat, and a killed
// filesystem process or worker whose marks refuse the next mount and whose
// volume stays marked dirty.
#include "exfat_image.h"
#include "mount_support.h"
#include "worker_support.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using workertest::kIdentity;
using workertest::marks_of;

constexpr const char *kWorker = "quorlin-exfat-worker";
constexpr const char *kNotClosedCleanly =
    "This exFAT volume was not closed cleanly. Check or recover it before mounting with write "
    "access: repair it into a verified encrypted copy (brimvale repair), or export its image "
    "(brimvale export), check that image with /usr/sbin/fsck.exfat -y IMAGE and convert the "
    "checked image into a new container (brimvale convert IMAGE NEW_FILE); the container stays "
    "unchanged.";

class ExfatWorker : public workertest::AlwaysWritableWorker {
  protected:
    ExfatWorker() : AlwaysWritableWorker(kWorker, "exfat") {}

    // fsck.exfat -n finds the exported guest clean.
    void expect_clean_export() {
        std::string image = exported_image();
        std::string checked;
        EXPECT_EQ(mounttest::check_exfat_image(image, &checked), 0) << checked;
        EXPECT_FALSE(mounttest::exfat_volume_dirty(image));
    }
};

struct Profile {
    const char *name;
    bool compressed;
};

class ExfatWorkerProfile : public ExfatWorker, public testing::WithParamInterface<Profile> {};

TEST_P(ExfatWorkerProfile, WritableSessionsKeepFilesAndReportInOrder) {
    const Profile &profile = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_sessions_keep_files(profile.compressed, "exfat"));
    expect_clean_export();
}

INSTANTIATE_TEST_SUITE_P(Formats, ExfatWorkerProfile,
                         testing::Values(Profile{"salted", false}, Profile{"compressed", true}),
                         [](const testing::TestParamInfo<Profile> &param) {
                             return std::string(param.param.name);
                         });

// SIGTERM to the worker reaches its filesystem process, which unmounts and
// closes the volume cleanly.
TEST_F(ExfatWorker, StopSignalEndsTheSessionCleanly) {
    ASSERT_NO_FATAL_FAILURE(expect_stop_signal_ends_cleanly());
    EXPECT_FALSE(marks_of(container_).file);
    expect_clean_export();
}

// A killed filesystem process ends the session uncleanly: the marks stay and
// refuse the next mount. Once they are cleared by hand, the volume itself,
// still marked dirty, is refused for writing with the exFAT text.
TEST_F(ExfatWorker, KilledFilesystemProcessLeavesMarksThatRefuseTheNextMount) {
    ASSERT_NO_FATAL_FAILURE(kill_filesystem_process_of_a_session());

    std::string digest = mounttest::file_digest(container_);
    ASSERT_NO_FATAL_FAILURE(expect_refused("identity", kIdentity));
    EXPECT_TRUE(marks_of(container_).attribute);
    EXPECT_EQ(mounttest::file_digest(container_), digest);

    ASSERT_EQ(removexattr(container_.c_str(), "user.org.brimvale.write-session"), 0);
    ASSERT_EQ(unlink((container_ + ".quorlin-write-session").c_str()), 0);
    digest = mounttest::file_digest(container_);
    ASSERT_NO_FATAL_FAILURE(expect_refused("filesystem", kNotClosedCleanly));
    EXPECT_FALSE(marks_of(container_).attribute);
    EXPECT_FALSE(marks_of(container_).file);
    EXPECT_EQ(mounttest::file_digest(container_), digest);
    EXPECT_TRUE(mounttest::exfat_volume_dirty(exported_image()));
}

// The worker is killed while files are being written: its filesystem process
// sees it go and stops without closing the volume, which stays marked dirty
// beside the container's marks.
TEST_F(ExfatWorker, KilledWorkerDuringWritesLeavesTheVolumeDirty) {
    ASSERT_NO_FATAL_FAILURE(kill_worker_of_a_writing_session());
    EXPECT_TRUE(mounttest::exfat_volume_dirty(exported_image()));
    ASSERT_NO_FATAL_FAILURE(expect_refused("identity", kIdentity));
}

}  // namespace
