// Attribute names of the design map into Linux's user namespace.
#include "platform/xattr.h"

#include "platform/errors.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

TEST(Xattr, PresentSetRemoveUnderTheUserNamespace) {
    testsupport::TempDir dir;
    std::string path = dir.file("c.xqm");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char *name = "org.brimvale.write-session";
    // Runs before the skip below, so absence must read as 0 even where the filesystem has no user
    // attributes.
    EXPECT_EQ(bv_xattr_present(fd, name), 0);
    int rc = bv_xattr_set(fd, name, "1", 1);
    if (rc == -XQM_ENOTSUP) {
        close(fd);
        GTEST_SKIP() << "this filesystem has no user attributes";
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(bv_xattr_present(fd, name), 1);
    char value[4];
    // Read back by the raw call under the full "user." name, so a wrapper that set and looked up
    // the same wrong name would still fail here; 1 is the value's length.
    EXPECT_EQ(getxattr(path.c_str(), "user.org.brimvale.write-session", value, sizeof value), 1);
    EXPECT_EQ(bv_xattr_remove(fd, name), 0);
    EXPECT_EQ(bv_xattr_present(fd, name), 0);
    // Removing an attribute that is already gone counts as success, so a repeated removal is
    // harmless.
    EXPECT_EQ(bv_xattr_remove(fd, name), 0);
    EXPECT_EQ(bv_xattr_present(-1, name), -XQM_EBADF);
    close(fd);
}

TEST(Xattr, CreateRefusesAnExistingAttribute) {
    testsupport::TempDir dir;
    int fd = open(dir.file("c.xqm").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char *name = "org.brimvale.write-session";
    int rc = bv_xattr_create(fd, name, "first", 5);
    if (rc == -XQM_ENOTSUP) {
        close(fd);
        GTEST_SKIP() << "this filesystem has no user attributes";
    }
    ASSERT_EQ(rc, 0);
    // The second value differs in text and length, so an overwrite would show below as 6 bytes
    // instead of 5.
    EXPECT_EQ(bv_xattr_create(fd, name, "second", 6), -XQM_EEXIST);
    // Zeroed because attribute values carry no terminator: five bytes are filled and the rest end
    // the string for the comparison.
    char value[8] = {};
    EXPECT_EQ(fgetxattr(fd, "user.org.brimvale.write-session", value, sizeof value), 5);
    EXPECT_STREQ(value, "first");
    close(fd);
}

}  // namespace
