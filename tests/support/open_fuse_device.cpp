// An open /dev/fuse inside a test binary's private mount namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "testsupport/mount_namespace.h"

namespace testsupport {

OpenFuseDevice::OpenFuseDevice() {
    // MS_NODEV is left out on purpose of use: a device node on a nodev mount could not be opened.
    EXPECT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID, "size=64k,mode=0700"), 0);
    const std::string node = dir_.file("fuse");
    EXPECT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)), 0);
    // mknod's mode is cut by the umask, so the full mode is set again.
    EXPECT_EQ(chmod(node.c_str(), 0666), 0);
    EXPECT_EQ(mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr), 0);
}

OpenFuseDevice::~OpenFuseDevice() {
    // Undone in reverse order; detaching works even while a descriptor is still open.
    umount2("/dev/fuse", MNT_DETACH);
    umount2(dir_.path().c_str(), MNT_DETACH);
}

}  // namespace testsupport
