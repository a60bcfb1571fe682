// The desktop toolkit's runtime folder: the session's own is kept, and where
// the session names none the per-user temporary directory takes its place.
// The places the per-user temporary directory has had, in their order.
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

TEST(UserDirs, TheToolkitRuntimeFolderIsTheSessionsOrThePrivateOne) {
    char temp[256];
    ASSERT_EQ(bv_user_temp_dir(temp, sizeof temp), 0);
    std::string privateFolder = temp;
    privateFolder.pop_back();  // without its final "/"
    const struct {
        const char *what;
        std::optional<std::string> session;
        std::string expected;
    } cases[] = {
        {"none", std::nullopt, privateFolder},
        {"empty", "", privateFolder},
        {"the session's", "/run/user/4242", "/run/user/4242"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.session) {
            ASSERT_EQ(setenv("XDG_RUNTIME_DIR", c.session->c_str(), 1), 0);
        } else {
            ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
        }
        EXPECT_EQ(bv_toolkit_runtime_dir(), 0);
        const char *now = getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now, c.expected);
    }
}

TEST(UserDirs, ThePlacesOfThePerUserTemporaryDirectoryComeInTheirOrder) {
    const std::string uid = std::to_string(geteuid());
    const passwd *entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string home = std::string(entry->pw_dir) == "/" ? "" : entry->pw_dir;
    std::vector<std::string> places;
    const auto collect = [](const char *place, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(place);
        return 0;
    };
    ASSERT_EQ(bv_user_temp_dir_places(collect, &places), 0);
    EXPECT_EQ(places, (std::vector<std::string>{
                          "/run/user/" + uid + "/", home + "/.cache/brimvale-run/",
                          home + "/.cache/brimvale/run/", "/tmp/brimvale-" + uid + "/"}));
    // Where the directory is now is among them.
    char temp[256];
    ASSERT_EQ(bv_user_temp_dir(temp, sizeof temp), 0);
    EXPECT_NE(std::find(places.begin(), places.end(), temp), places.end()) << temp;

    // A callback's result ends the walk.
    int calls = 0;
    const auto stop = [](const char *, void *context) {
        ++*static_cast<int *>(context);
        return -XQM_EIO;
    };
    EXPECT_EQ(bv_user_temp_dir_places(stop, &calls), -XQM_EIO);
    EXPECT_EQ(calls, 1);
}

}  // namespace
