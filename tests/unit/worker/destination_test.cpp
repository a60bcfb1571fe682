// The mount destination a worker accepts: a 36-byte name that does not exist
// yet, directly inside the user's private mount root.
#include "direct_worker.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Builds paths from the root that xqm_mount_root reports and asks xqm_mount_destination about
// each: first a table of paths that vary the name's length, slash or parent directory, then one
// well-formed name that is taken, once by a directory and once by a dangling link. The root must
// have mode 0700 and belong to the effective user before anything is judged, otherwise the test
// skips.
TEST(MountDestination, OnlyAFreshSessionNameInsideTheMountRoot) {
    char root_buffer[1024];
    ASSERT_EQ(xqm_mount_root(root_buffer, sizeof root_buffer), 0);
    std::string root = root_buffer;
    // mkdir makes one level at a time, so the parent comes first. Both results are ignored because
    // the directories may exist already; the lstat below decides.
    mkdir(root.substr(0, root.rfind('/')).c_str(), 0700);
    mkdir(root.c_str(), 0700);
    struct stat st;
    ASSERT_EQ(lstat(root.c_str(), &st), 0);
    if ((st.st_mode & 07777) != 0700 || st.st_uid != geteuid()) {
        GTEST_SKIP() << "the mount root here is not private: " << root;
    }
    const std::string name(36, 'D');
    struct Case {
        const char *what;
        std::string path;
        int expected;
    };
    const Case cases[] = {
        {"a session name", root + "/" + name, 0},
        {"35 characters", root + "/" + name.substr(1), -1},
        {"37 characters", root + "/" + name + "D", -1},
        {"a slash inside the name", root + "/" + name.substr(0, 17) + "/" + name.substr(18), -1},
        {"outside the mount root", "/tmp/" + name, -1},
        {"the root as a prefix of a longer name", root + "x/" + name, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(xqm_mount_destination(c.path.c_str()), c.expected) << c.what;
    }
    // The process id keeps two running copies of the test apart, and the padding brings the name
    // to 36: process 4321 gives "E4321" and 31 more E's. With a valid length, only the existing
    // entry can cause the refusal.
    std::string own = "E" + std::to_string(getpid());
    std::string existing = root + "/" + own + std::string(36 - own.size(), 'E');
    ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
    EXPECT_EQ(xqm_mount_destination(existing.c_str()), -1) << "an existing directory";
    rmdir(existing.c_str());
    ASSERT_EQ(symlink("/nonexistent", existing.c_str()), 0);
    EXPECT_EQ(xqm_mount_destination(existing.c_str()), -1) << "a dangling symbolic link";
    unlink(existing.c_str());
}

}  // namespace
