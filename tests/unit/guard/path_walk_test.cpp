// The guard's path walk on a real directory tree: the parent directory and
// last name of every path form, and the refusals that keep every operation
// inside the backing directory (".", "..", names of 256 bytes, paths of 1024
// bytes, relative paths, symbolic links on the way, whether they point
// inside or outside).
#include "paths.h"

#include "platform/errors.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

class PathWalk : public testing::Test {
  protected:
    void SetUp() override {
        // root/ holds the backing tree; outside/ lies beside it.
        root_path_ = dir_.path() + "/root";
        ASSERT_EQ(mkdir(root_path_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_path_ + "/a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_path_ + "/a/b").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_.path() + "/outside").c_str(), 0700), 0);
        int file = open((root_path_ + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        close(file);
        ASSERT_EQ(symlink((dir_.path() + "/outside").c_str(), (root_path_ + "/escape").c_str()), 0);
        ASSERT_EQ(symlink("../outside", (root_path_ + "/relative").c_str()), 0);
        ASSERT_EQ(symlink("a", (root_path_ + "/inside").c_str()), 0);
        root_ = open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_, 0);
    }
    void TearDown() override {
        if (root_ >= 0) {
            close(root_);
        }
    }

    // The walk's result: the device and inode of the directory it returned
    // and the name, or the error.
    struct Walk {
        int error = 0;
        ino_t directory = 0;
        std::string name;
    };
    Walk walk(const std::string &path) {
        Walk result;
        char name[kGuardNameMax];
        int fd = parent(root_, path.c_str(), name);
        if (fd < 0) {
            result.error = fd;
            return result;
        }
        struct stat status {};
        EXPECT_EQ(fstat(fd, &status), 0);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        close(fd);
        result.directory = status.st_ino;
        result.name = name;
        return result;
    }
    ino_t inode(const std::string &relative) {
        struct stat status {};
        EXPECT_EQ(lstat((root_path_ + relative).c_str(), &status), 0) << relative;
        return status.st_ino;
    }

    testsupport::TempDir dir_;
    std::string root_path_;
    int root_ = -1;
};

TEST_F(PathWalk, FindsTheParentAndTheLastName) {
    struct Case {
        const char *path;
        const char *directory;  // relative to the root
        const char *name;
    };
    const Case cases[] = {
        {"/", "", "."},
        {"//", "", "."},
        {"/file", "", "file"},
        {"/a/b", "/a", "b"},
        {"/a/b/missing", "/a/b", "missing"},
        {"//a///b/", "/a", "b"},
        // The last name is never opened: a link there is the link itself.
        {"/escape", "", "escape"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Walk result = walk(c.path);
        ASSERT_EQ(result.error, 0);
        EXPECT_EQ(result.directory, inode(c.directory));
        EXPECT_EQ(result.name, c.name);
    }
}

TEST_F(PathWalk, RefusesPathsThatCouldLeaveTheRoot) {
    const std::string longest_name(255, 'n');
    const std::string too_long_name(256, 'n');
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"", -XQM_EINVAL},
        {"file", -XQM_EINVAL},
        {"/..", -XQM_EINVAL},
        {"/a/../../outside/x", -XQM_EINVAL},
        {"/a/..", -XQM_EINVAL},
        {"/./file", -XQM_EINVAL},
        {"/a/.", -XQM_EINVAL},
        {"/" + too_long_name, -XQM_ENAMETOOLONG},
        {"/" + too_long_name + "/x", -XQM_ENAMETOOLONG},
        {std::string(1020, '/') + "file", -XQM_ENAMETOOLONG},
        // Links on the way are never followed, wherever they point.
        {"/escape/x", -XQM_ENOTDIR},
        {"/relative/x", -XQM_ENOTDIR},
        {"/inside/b", -XQM_ENOTDIR},
        {"/file/x", -XQM_ENOTDIR},
        {"/missing/x", -XQM_ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(walk(c.path).error, c.error);
    }
    // The longest allowed forms still walk.
    EXPECT_EQ(walk("/" + longest_name).error, 0);
    EXPECT_EQ(walk(std::string(1019, '/') + "file").error, 0);
}

}  // namespace
