// The desktop toolkit's runtime folder: the session's own is kept, and where
// the session names none the per-user temporary directory takes its place.
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace
