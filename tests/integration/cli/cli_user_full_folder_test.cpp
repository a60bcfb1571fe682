// A folder without room, as an ordinary user meets it: a user made by the test
// exports, converts and repairs a container into a private folder of a small
// filesystem that is full. Each says in a sentence that the folder has no
// room for its output and leaves nothing there.
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/tool_account.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;

// Runs three verbs that write an output file against one shared setup. The fixture first prepares
// the account, then mounts a tiny tmpfs over a folder among its containers and fills it. The test
// creates its source container outside that folder, then sends each verb's output into it,
// comparing exit status, both streams and the folder's entries after every run.
const char *const kPassword = "full folder password";
// Follows the sentence for convert and repair, but not for export. Its leading newline ends that
// sentence's line.
const char *const kCopyNotice =
    "\nOriginal kept. If a new file exists, verify it before using it. Restart from the original "
    "after an interruption; do not use a .partial file.\n";

class UserFullFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        // Failures recorded while the account was prepared do not return from SetUp by themselves,
        // so this stops before anything is mounted.
        ASSERT_FALSE(HasFailure());
        account_.user().makeFolder(full_, 0700);
        // A tmpfs root belongs to the mounting user unless told otherwise. With uid, gid and mode
        // set, the folder stays the account's own private one, so the lack of room is what the
        // verbs meet.
        const std::string options =
            "size=256k,mode=0700,uid=" + std::to_string(account_.user().uid()) +
            ",gid=" + std::to_string(account_.user().gid());
        if (mount("tmpfs", full_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            GTEST_SKIP() << "no small filesystem can be mounted here";
        }
        // Filled to the brim; the account's tools find a full folder.
        std::ofstream filler(full_ + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Flushing each block brings a full filesystem to light at once: the failed write or flush
        // sets the stream's error state, which ends the loop. 256 KiB takes at most 64 blocks of
        // 4096 bytes.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            filler.flush();
        }
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        const std::string &input) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return account_.run(arguments, input, 120s);
    }

    // The account's homes and whatever is mounted there go with the object.
    testsupport::ToolAccount account_{
        "bvfull" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck"}};
    // Members are initialized in declaration order, so account_ must stay above containers_, and
    // containers_ above full_.
    const std::string containers_ = account_.containers();
    const std::string full_ = containers_ + "/full";
};

TEST_F(UserFullFolder, EachOutputSaysTheFolderHasNoRoomAndLeavesNothing) {
    const std::string container = containers_ + "/box.xqm";
    const std::string created = std::string("{\"newPassword\":\"") + kPassword +
                                "\",\"confirmation\":\"" + kPassword + "\"}";
    // At 32 MiB the container is far larger than the 256 KiB filesystem, and it lies beside the
    // full folder, not in it.
    const auto made =
        brimvale({"create", container, "32", "ext4", "BOX", "--credentials-stdin"}, created);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string password = std::string(kPassword) + "\n";
    // Only convert takes this request, since it sets a new password; export and repair read the
    // password as one line.
    const std::string rekey = std::string("{\"password\":\"") + kPassword +
                              R"(","newPassword":"other words","confirmation":"other words"})";
    const struct {
        std::vector<std::string> arguments;
        std::string input;
        std::string err;
    } cases[] = {
        {{"export", container, full_ + "/box.img", "--password-stdin"},
         password,
         "There is not enough space for the complete decrypted image. Nothing was exported; free "
         "some space or choose another folder.\n"},
        {{"convert", container, full_ + "/copy.xqm", "--credentials-stdin"},
         rekey,
         std::string("There is not enough space for a complete second container. The original "
                     "is unchanged.") +
             kCopyNotice},
        {{"repair", container, full_ + "/repaired.xqm", "--password-stdin"},
         password,
         std::string("Repair needs space for a private temporary image and the encrypted copy. "
                     "The original is unchanged.") +
             kCopyNotice},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        const auto done = brimvale(c.arguments, c.input);
        EXPECT_EQ(done.exit_code, 1);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, c.err);
        // Checked after each verb, so that a leftover, such as a partial file, is reported under
        // the verb that made it.
        EXPECT_EQ(testsupport::entry_names(full_), std::set<std::string>{"filler"});
    }
}

}  // namespace
