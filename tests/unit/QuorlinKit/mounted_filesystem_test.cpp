// The mount service's mount table: path normalisation, the local-storage
// rule over a table, and snapshots of real mounts made in this test's own
// mount namespace (tmpfs at awkward names, read-only, and a FUSE mount).
#include "quorlin/service/mounted_filesystem.h"
#include "quorlin/service/mount_service.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/mount_namespace.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"

namespace {

using quorlin::MountedFilesystem;

TEST(MountPath, OnlyPrivateTmpAndVarLoseTheirPrefix) {
    const std::pair<const char *, const char *> cases[] = {
        {"/private/tmp", "/tmp"},
        {"/private/var", "/var"},
        {"/private/var/folders/x/T/Brimvale", "/var/folders/x/T/Brimvale"},
        {"/private/tmp/", "/tmp/"},
        {"/private/varx", "/private/varx"},
        {"/private/tmpfile", "/private/tmpfile"},
        {"/private/etc", "/private/etc"},
        {"/private", "/private"},
        {"/var/folders", "/var/folders"},
        {"private/tmp", "private/tmp"},
        {"", ""},
    };
    for (const auto &[path, normalized] : cases) {
        EXPECT_EQ(quorlin::MountService::normalizedPath(path), normalized) << path;
    }
}

TEST(MountedFilesystem, TheLongestCoveringMountDecidesLocality) {
    const std::vector<MountedFilesystem> table{
        {"/", "/dev/sda1", false, true},
        {"/Volumes/Share", "//server/share", false, false},
        {"/Volumes/Data", "/dev/sdb1", false, true},
        {"/var/folders", "server:/folders", false, false},
        {"/private/tmp/net", "server:/net", false, false},
        {"/mnt/twice", "/dev/sdc1", false, true},
        {"/mnt/twice", "server:/twice", false, false},
        {"/mnt/slash/", "server:/slash", false, false},
    };
    struct Case {
        const char *path;
        bool local;
    };
    const Case cases[] = {
        {"/home/u/box.xqm", true},
        // The network share wins over the root that also covers it.
        {"/Volumes/Share/box.xqm", false},
        {"/Volumes/Share", false},
        {"/Volumes/Data/box.xqm", true},
        // A mount point covers whole components only.
        {"/Volumes/Database/box.xqm", true},
        {"/Volumes/ShareX/box.xqm", true},
        // /private/var/... and /var/... are one place, in either direction.
        {"/private/var/folders/ab/box.xqm", false},
        {"/var/folders/ab/box.xqm", false},
        {"/tmp/net/box.xqm", false},
        {"/private/varx/folders/box.xqm", true},
        // Of two equally long mount points the first in table order counts.
        {"/mnt/twice/box.xqm", true},
        // A mount point that already ends in "/" gets no second one.
        {"/mnt/slash/box.xqm", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MountedFilesystem::isLocalSource(c.path, table), c.local) << c.path;
    }
    // No mount covers it: local.
    EXPECT_TRUE(MountedFilesystem::isLocalSource("/anything", {}));
    EXPECT_TRUE(MountedFilesystem::isLocalSource("relative/box.xqm", table));
}

// A mount made by a test, detached again when the test ends however it ends.
class TestMount {
  public:
    TestMount(const std::string &source, const std::string &point, const char *type,
              unsigned long flags = 0, const char *data = nullptr)
        : point_(point) {
        EXPECT_EQ(mkdir(point.c_str(), 0700), 0) << point;
        mounted_ = mount(source.c_str(), point.c_str(), type, flags, data) == 0;
        EXPECT_TRUE(mounted_) << point;
    }
    ~TestMount() {
        if (mounted_) {
            umount2(point_.c_str(), MNT_DETACH);
        }
        rmdir(point_.c_str());
    }
    TestMount(const TestMount &) = delete;
    TestMount &operator=(const TestMount &) = delete;

  private:
    std::string point_;
    bool mounted_ = false;
};

std::vector<MountedFilesystem> mountsAt(const std::string &path) {
    std::vector<MountedFilesystem> found;
    for (const MountedFilesystem &mount : MountedFilesystem::snapshot()) {
        if (mount.path == path) {
            found.push_back(mount);
        }
    }
    return found;
}

TEST(MountedFilesystem, SnapshotShowsRealMountsWithTheirNamesAndFlags) {
    testsupport::TempDir dir;
    // Names the kernel escapes in its table, and one that is no UTF-8.
    const std::string awkward = dir.file("a b\tc\nd\\e");
    const std::string readOnly = dir.file("read only");
    const std::string latin1 = dir.file("caf\xe9");
    {
        TestMount first("my disk", awkward, "tmpfs", 0, "mode=0700");
        TestMount second("tmpfs", readOnly, "tmpfs", MS_RDONLY);
        TestMount third("tmpfs", latin1, "tmpfs");

        const std::vector<MountedFilesystem> a = mountsAt(awkward);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].source, "my disk");
        EXPECT_FALSE(a[0].readonly);
        EXPECT_TRUE(a[0].local);

        const std::vector<MountedFilesystem> b = mountsAt(readOnly);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_TRUE(b[0].readonly);

        // The ill-formed byte comes back as U+FFFD.
        EXPECT_TRUE(mountsAt(latin1).empty());
        EXPECT_EQ(mountsAt(dir.file("caf\xef\xbf\xbd")).size(), 1u);

        // A mount over another at the same point follows it in the table.
        TestMount over("upper", awkward + "/inner", "tmpfs");
        const std::vector<MountedFilesystem> all = MountedFilesystem::snapshot();
        const auto outer =
            std::find_if(all.begin(), all.end(), [&](const auto &m) { return m.path == awkward; });
        const auto inner = std::find_if(
            all.begin(), all.end(), [&](const auto &m) { return m.path == awkward + "/inner"; });
        ASSERT_NE(outer, all.end());
        ASSERT_NE(inner, all.end());
        EXPECT_LT(outer - all.begin(), inner - all.begin());
        EXPECT_TRUE(MountedFilesystem::isLocalSource(awkward + "/inner/box.xqm", all));
    }
    // Gone from the next snapshot once unmounted.
    EXPECT_TRUE(mountsAt(awkward).empty());
}

TEST(MountedFilesystem, AFuseMountWithoutABlockDeviceIsNotLocal) {
    if (access("/usr/bin/ntfs-3g", X_OK) != 0 || access("/usr/sbin/mkntfs", X_OK) != 0) {
        GTEST_SKIP() << "ntfs-3g is not installed";
    }
    testsupport::TempDir dir;
    const std::string image = dir.file("ntfs.img");
    const std::string point = dir.file("share");
    {
        const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
    }
    ASSERT_EQ(testsupport::run_process({"/usr/sbin/mkntfs", "-q", "-F", "-f", image}).exit_code, 0);
    ASSERT_EQ(mkdir(point.c_str(), 0700), 0);
    ASSERT_EQ(testsupport::run_process({"/usr/bin/ntfs-3g", image, point}).exit_code, 0);
    const std::vector<MountedFilesystem> all = MountedFilesystem::snapshot();
    umount2(point.c_str(), MNT_DETACH);
    rmdir(point.c_str());

    const auto fuse =
        std::find_if(all.begin(), all.end(), [&](const auto &m) { return m.path == point; });
    ASSERT_NE(fuse, all.end());
    EXPECT_FALSE(fuse->local);
    EXPECT_FALSE(MountedFilesystem::isLocalSource(point + "/box.xqm", all));
    EXPECT_TRUE(MountedFilesystem::isLocalSource(dir.file("box.xqm"), all));
}

}  // namespace
