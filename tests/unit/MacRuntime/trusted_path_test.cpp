// The trusted-root-path test on a real tree: owners, permission bits,
// symbolic links and ACL entries that let someone else write.
#include "runtime/runtime.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/root_only.h"

namespace {

constexpr uid_t kNobody = 65534;

// A root-owned 0755 directory under /run (itself root-owned 0755), so that
// every component above the fixtures is trusted.
class TrustedTree : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/run/bv-trust-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!root_.empty()) {
            const std::string command = "rm -rf '" + root_ + "'";
            ASSERT_EQ(system(command.c_str()), 0);
        }
    }
    std::string dir(const std::string &name, mode_t mode) {
        const std::string path = root_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), mode), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string file(const std::string &directory, const std::string &name) {
        const std::string path = directory + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        close(fd);
        return path;
    }
    std::string root_;
};

TEST_F(TrustedTree, Table) {
    const std::string good = dir("good", 0755);
    const std::string goodFile = file(good, "tool");
    const std::string groupWritable = dir("groupw", 0775);
    const std::string otherWritable = dir("otherw", 0757);
    const std::string sticky = dir("sticky", 01777);
    const std::string userOwned = dir("user", 0755);
    ASSERT_EQ(chown(userOwned.c_str(), kNobody, kNobody), 0);
    const std::string userFile = file(good, "theirs");
    ASSERT_EQ(chown(userFile.c_str(), kNobody, kNobody), 0);
    const std::string writableFile = file(good, "writable");
    ASSERT_EQ(chmod(writableFile.c_str(), 0666), 0);

    const std::string rootLink = root_ + "/root-link";
    ASSERT_EQ(symlink("good", rootLink.c_str()), 0);
    const std::string userLink = root_ + "/user-link";
    ASSERT_EQ(symlink("good", userLink.c_str()), 0);
    ASSERT_EQ(lchown(userLink.c_str(), kNobody, kNobody), 0);

    struct Case {
        std::string path;
        int trusted;
    } cases[] = {
        {goodFile, 1},
        {good, 1},
        {"/", 1},
        {"run", 0},
        {"./" + goodFile, 0},
        {"", 0},
        {file(groupWritable, "tool"), 0},
        {file(otherWritable, "tool"), 0},
        {file(sticky, "tool"), 0},
        {file(userOwned, "tool"), 0},
        {userFile, 0},
        {writableFile, 0},
        {rootLink + "/tool", 1},  // a root-owned link: its own mode bits do not count
        {userLink + "/tool", 0},
        {good + "/absent", 0},
        {"/" + std::string(1100, 'x'), 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xqm_trusted_root_path(c.path.c_str()), c.trusted) << c.path.substr(0, 80);
    }
    EXPECT_EQ(xqm_trusted_root_path(nullptr), 0);
}

TEST_F(TrustedTree, AclEntryThatGrantsWriteIsNotTrusted) {
    const std::string aclDir = dir("acl", 0755);
    const std::string tool = file(aclDir, "tool");
    ASSERT_EQ(xqm_trusted_root_path(tool.c_str()), 1);

    // A named user with write on the directory. The mask keeps the mode bits
    // at 0755, so only the ACL check can see the entry; a later chmod g+w
    // would make it effective.
    acl_t acl = acl_from_text("u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x");
    ASSERT_NE(acl, nullptr);
    const int set = acl_set_file(aclDir.c_str(), ACL_TYPE_ACCESS, acl);
    acl_free(acl);
    if (set != 0) {
        GTEST_SKIP() << "this filesystem keeps no ACLs";
    }
    struct stat st {};
    ASSERT_EQ(stat(aclDir.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(xqm_trusted_root_path(tool.c_str()), 0);

    // A named entry that only reads is harmless.
    acl = acl_from_text("u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x");
    ASSERT_EQ(acl_set_file(aclDir.c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    EXPECT_EQ(xqm_trusted_root_path(tool.c_str()), 1);

    // A named group with write on the file itself.
    acl = acl_from_text("u::rw-,g::r--,o::r--,g:65534:rw-,m::r--");
    ASSERT_EQ(acl_set_file(tool.c_str(), ACL_TYPE_ACCESS, acl), 0);
    acl_free(acl);
    EXPECT_EQ(xqm_trusted_root_path(tool.c_str()), 0);
}

TEST(TrustedPath, SystemDirectories) {
    EXPECT_EQ(xqm_trusted_root_path("relative/path"), 0);
    // /tmp is writable by everyone.
    EXPECT_EQ(xqm_trusted_root_path("/tmp"), 0);
}

}  // namespace
