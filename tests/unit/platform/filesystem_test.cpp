// Tests of the local-storage test (mount table classification) and of the ACL
// test behind the privacy checks.
#include "platform/filesystem.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "testsupport/temp_dir.h"

namespace {

// Lines as the kernel writes them in /proc/self/mountinfo.
constexpr char kMountinfo[] =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 22 0:40 / /mnt/nfs rw,relatime shared:20 - nfs4 server:/export rw,vers=4.2\n"
    "31 22 0:41 / /mnt/old\\040nfs rw,relatime - nfs server:/old rw\n"
    "32 22 0:42 / /mnt/share rw,relatime shared:21 - cifs //server/share rw,vers=3.1.1\n"
    "33 22 0:43 / /mnt/smb3 rw - smb3 //server/s rw\n"
    "34 22 0:44 / /mnt/ceph rw shared:5 master:2 - ceph 10.0.0.1:/ rw\n"
    "35 22 0:45 / /mnt/9p rw - 9p hostshare rw,trans=virtio\n"
    "36 22 0:46 / /afs rw - afs #cell:root.cell. rw\n"
    "37 22 0:47 / /mnt/gfs2 rw - gfs2 /dev/sdb rw\n"
    "38 22 0:48 / /mnt/ocfs2 rw - ocfs2 /dev/sdc rw\n"
    "39 22 0:49 / /mnt/lustre rw - lustre 10.0.0.2@tcp:/fs rw\n"
    "40 22 0:50 / /coda rw - coda coda rw\n"
    "41 22 0:51 / /home/u/remote rw,nosuid,nodev - fuse.sshfs u@host:/ rw,user_id=1000\n"
    "42 22 8:17 / /media/u/WINDOWS rw,nosuid,nodev - fuseblk /dev/sdb1 rw,user_id=0\n"
    "43 22 0:52 / /run/user/1000/gvfs rw,nosuid,nodev - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "44 22 0:53 / /mnt/plain rw - fuse /dev/fuse rw\n"
    "45 22 0:54 / /tmp rw,nosuid,nodev shared:3 - tmpfs tmpfs rw\n"
    "46 22 8:18 / /mnt/ntfs rw - fuseblk.ntfs-3g /dev/sdb2 rw\n"
    "47 22 259:3 /home /home rw,relatime shared:4 - btrfs /dev/nvme0n1p3 rw\n"
    "48 22 0:55 / /mnt/broken rw no-separator-here\n"
    "49 22 0:56 / /mnt/exfat rw - exfat /dev/sdd1 rw";  // last line without a newline

TEST(Mountinfo, ClassifiesEachMountByItsDevice) {
    struct Case {
        unsigned major;
        unsigned minor;
        const char *type;  // null: the lookup fails
        int local;
    };
    const Case cases[] = {
        {254, 0, "ext4", 1},
        {0, 21, "proc", 1},
        {0, 40, "nfs4", 0},
        {0, 41, "nfs", 0},  // an escaped space in the mount point
        {0, 42, "cifs", 0},
        {0, 43, "smb3", 0},
        {0, 44, "ceph", 0},  // two optional fields before the separator
        {0, 45, "9p", 0},
        {0, 46, "afs", 0},
        {0, 47, "gfs2", 0},
        {0, 48, "ocfs2", 0},
        {0, 49, "lustre", 0},
        {0, 50, "coda", 0},
        {0, 51, "fuse.sshfs", 0},
        {8, 17, "fuseblk", 1},
        {0, 52, "fuse.gvfsd-fuse", 0},
        {0, 53, "fuse", 0},
        {0, 54, "tmpfs", 1},
        {8, 18, "fuseblk.ntfs-3g", 1},
        {259, 3, "btrfs", 1},
        {0, 56, "exfat", 1},
        {0, 99, nullptr, -XQM_ENOENT},  // no such device
        {21, 0, nullptr, -XQM_ENOENT},  // major and minor are not interchangeable
        {0, 55, nullptr, -XQM_EINVAL},  // a line without the separator
    };
    const size_t length = sizeof kMountinfo - 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
        char type[64] = "unchanged";
        int r = bv_mountinfo_type(kMountinfo, length, c.major, c.minor, type, sizeof type);
        if (c.type != nullptr) {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(type, c.type);
        } else {
            EXPECT_EQ(r, c.local);
        }
        EXPECT_EQ(bv_mountinfo_device_local(kMountinfo, length, c.major, c.minor), c.local);
    }
}

TEST(Mountinfo, RefusesATypeThatDoesNotFit) {
    char type[8];
    EXPECT_EQ(bv_mountinfo_type(kMountinfo, sizeof kMountinfo - 1, 0, 52, type, sizeof type),
              -XQM_ENAMETOOLONG);
    EXPECT_EQ(bv_mountinfo_type(kMountinfo, sizeof kMountinfo - 1, 254, 0, type, 5), 0);
    EXPECT_STREQ(type, "ext4");
    EXPECT_EQ(bv_mountinfo_type(kMountinfo, sizeof kMountinfo - 1, 254, 0, type, 4),
              -XQM_ENAMETOOLONG);
    EXPECT_EQ(bv_mountinfo_type("", 0, 0, 0, type, sizeof type), -XQM_ENOENT);
}

TEST(Mountinfo, ReadsOnlyTheGivenLength) {
    // The text need not be terminated: a line cut by the length is not matched.
    const std::string text =
        "22 1 254:0 / / rw - ext4 /dev/vda rw\n23 1 0:7 / /x rw - nfs s:/ rw\n";
    char type[32];
    EXPECT_EQ(bv_mountinfo_type(text.data(), 37, 254, 0, type, sizeof type), 0);
    EXPECT_EQ(bv_mountinfo_type(text.data(), 37, 0, 7, type, sizeof type), -XQM_ENOENT);
}

TEST(FilesystemMagic, NetworkFilesystemsAreNotLocal) {
    const uint64_t network[] = {
        NFS_SUPER_MAGIC,       SMB_SUPER_MAGIC,   CIFS_SUPER_MAGIC,        SMB2_SUPER_MAGIC,
        AFS_SUPER_MAGIC,       AFS_FS_MAGIC,      CEPH_SUPER_MAGIC,        V9FS_MAGIC,
        0x01161970 /* GFS2 */, OCFS2_SUPER_MAGIC, 0x0BD00BD0 /* Lustre */, CODA_SUPER_MAGIC};
    for (uint64_t m : network) {
        EXPECT_TRUE(bv_filesystem_magic_is_network(m)) << std::hex << m;
    }
    const uint64_t local[] = {EXT4_SUPER_MAGIC, TMPFS_MAGIC,       BTRFS_SUPER_MAGIC,
                              XFS_SUPER_MAGIC,  MSDOS_SUPER_MAGIC, FUSE_SUPER_MAGIC};
    for (uint64_t m : local) {
        EXPECT_FALSE(bv_filesystem_magic_is_network(m)) << std::hex << m;
    }
}

TEST(LocalStorage, TheTestDirectoryIsLocal) {
    testsupport::TempDir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(xqm_platform_local_storage(fd), 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(xqm_platform_local_storage(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

// Containers are written on the filesystems the engine writes them on; /proc
// is none of them.
TEST(WritableContainerStorage, TheTestDirectoryQualifiesAndProcDoesNot) {
    testsupport::TempDir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bv_filesystem_holds_writable_containers(fd), 1);
    close(fd);
    fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bv_filesystem_holds_writable_containers(fd), 0);
    close(fd);
    EXPECT_EQ(bv_filesystem_holds_writable_containers(-1), -XQM_EBADF);
}

// The largest file of each kind of filesystem: the kernel's own figure where
// the type is known, FILESIZEBITS where glibc knows the type (its 32 is its
// answer for any type it does not, tmpfs among them), else nothing.
TEST(FileSizeLimit, EachFilesystemTypeHasItsKernelsLimit) {
    constexpr uint64_t kLargest = INT64_MAX;
    const struct {
        uint64_t magic;
        uint64_t block_size;
        long bits;
        uint64_t limit;
    } cases[] = {
        {EXT4_SUPER_MAGIC, 4096, 64, (uint64_t{16} << 40) - 4096},
        {EXT4_SUPER_MAGIC, 1024, 64, (uint64_t{4} << 40) - 1024},
        {EXT4_SUPER_MAGIC, 65536, 64, (uint64_t{256} << 40) - 65536},
        {EXT4_SUPER_MAGIC, 0, 64, 0},
        {EXT4_SUPER_MAGIC, 3000, 64, 0},
        {MSDOS_SUPER_MAGIC, 4096, 32, UINT32_MAX},
        {TMPFS_MAGIC, 4096, 32, kLargest},
        {RAMFS_MAGIC, 4096, 32, kLargest},
        {XFS_SUPER_MAGIC, 4096, 64, kLargest},
        {BTRFS_SUPER_MAGIC, 4096, 255, kLargest},
        {EXFAT_SUPER_MAGIC, 4096, 32, kLargest},
        // The types left to FILESIZEBITS.
        {F2FS_SUPER_MAGIC, 4096, 44, (uint64_t{1} << 43) - 1},
        {0x5346544e /* ntfs */, 4096, 64, kLargest},
        {0x794c7630 /* overlay */, 4096, 32, 0},
        {FUSE_SUPER_MAGIC, 4096, 32, 0},
        {FUSE_SUPER_MAGIC, 4096, -1, 0},
        {0x12345678, 4096, 255, kLargest},
        {0x12345678, 4096, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.magic << std::dec << " " << c.block_size << " " << c.bits);
        EXPECT_EQ(bv_filesystem_file_size_limit_of(c.magic, c.block_size, c.bits), c.limit);
    }
}

// The kernel takes a (sparse) file of the limit's size on the test's folder and
// on a tmpfs, and refuses one byte more where a larger size can be asked.
TEST(FileSizeLimit, TheKernelTakesAFileOfTheLimitsSizeAndNoMore) {
    testsupport::TempDir dir;
    std::vector<std::string> folders{dir.path()};
    struct statfs shm {};
    if (statfs("/dev/shm", &shm) == 0 && static_cast<uint32_t>(shm.f_type) == TMPFS_MAGIC &&
        access("/dev/shm", W_OK) == 0) {
        folders.push_back("/dev/shm");
    }
    for (const std::string &folder : folders) {
        SCOPED_TRACE(folder);
        int at = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        uint64_t limit = 1;
        EXPECT_EQ(bv_filesystem_file_size_limit(at, &limit), 0);
        close(at);
        ASSERT_GT(limit, uint64_t{1} << 32);
        int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(limit)), 0) << std::strerror(errno);
        if (limit < INT64_MAX) {
            EXPECT_EQ(ftruncate(fd, static_cast<off_t>(limit + 1)), -1);
            EXPECT_EQ(errno, EFBIG);
        }
        close(fd);
    }
    uint64_t limit = 1;
    EXPECT_EQ(bv_filesystem_file_size_limit(-1, &limit), -XQM_EBADF);
    EXPECT_EQ(limit, 0u);
}

// Runs a program quietly and waits for it; true when it exited 0.
bool run(std::vector<const char *> argv) {
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// 0 when the directory is local storage, else the errno of the test.
int local_storage_errno(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    errno = 0;
    int r = xqm_platform_local_storage(fd);
    int e = errno;
    close(fd);
    return r == 0 ? 0 : e;
}

TEST(LocalStorage, FuseOnAFileIsNotLocalFuseOnABlockDeviceIs) {
    // The same NTFS image served by ntfs-3g twice: from the image file (type
    // "fuse") and from a loop device (type "fuseblk"). Root, in a private mount
    // namespace so that nothing stays mounted.
    testsupport::TempDir dir;
    std::string image = dir.file("ntfs.img");
    std::string mount_point = dir.file("m");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int img = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        bool ready = img >= 0 && ftruncate(img, 8 << 20) == 0;
        if (img >= 0) {
            close(img);
        }
        if (!ready || access("/usr/bin/ntfs-3g", X_OK) != 0 ||
            !run({"/usr/sbin/mkntfs", "-q", "-F", "-f", image.c_str()}) ||
            unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !run({"/usr/bin/ntfs-3g", image.c_str(), mount_point.c_str()})) {
            _exit(77);
        }
        int on_file = local_storage_errno(mount_point);
        umount2(mount_point.c_str(), 0);
        if (!run({"/usr/bin/mount", "-t", "ntfs-3g", "-o", "loop", image.c_str(),
                  mount_point.c_str()})) {
            _exit(77);
        }
        int on_device = local_storage_errno(mount_point);
        umount2(mount_point.c_str(), 0);
        _exit(on_file == ENOTSUP && on_device == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "ntfs-3g, mkntfs, loop devices or mount namespaces are not available";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

int acl_writable_after(const std::string &path, const char *acl_text) {
    acl_t acl = acl_from_text(acl_text);
    if (acl == nullptr) {
        return -2;
    }
    int r = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (r != 0) {
        return errno == ENOTSUP ? -77 : -3;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int writable = xqm_platform_acl_writable(fd);
    close(fd);
    return writable;
}

TEST(AclWritable, NamedEntriesThatGrantWriting) {
    testsupport::TempDir dir;
    struct Case {
        const char *acl;
        int writable;
    };
    const Case cases[] = {
        {"u::rwx,g::---,o::---", 0},                       // the mode bits alone
        {"u::rwx,g::r-x,o::r-x", 0},                       // readable by others
        {"u::rwx,u:nobody:r-x,g::---,m::r-x,o::---", 0},   // another user may only read
        {"u::rwx,u:nobody:rwx,g::---,m::rwx,o::---", 1},   // another user may write
        {"u::rwx,g::---,g:nogroup:-w-,m::-w-,o::---", 1},  // a group may write
        {"u::rwx,u:nobody:-wx,g::---,m::r-x,o::---", 1},   // write held back by the mask only
        {"u::rwx,u:nobody:r--,g::---,g:nogroup:r-x,m::r-x,o::---", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.acl);
        int r = acl_writable_after(dir.path(), c.acl);
        if (r == -77) {
            GTEST_SKIP() << "no POSIX ACLs on this filesystem";
        }
        EXPECT_EQ(r, c.writable);
    }
}

TEST(AclWritable, NoExemptFilesystems) {
    EXPECT_EQ(xqm_platform_owned_exfat(), 0);
}

}  // namespace
