// The largest file of a new container's filesystem, as an ordinary user meets
// it: a user made by the test creates a 4096 MiB container on a tmpfs, whose
// files may be as large as any (though pathconf's FILESIZEBITS answers 32
// there), and it is stored sparse and fully verifies; on an ext4 filesystem of
// 1 KiB blocks, whose files end 1 KiB short of 4 TiB, a container of 4 TiB is
// refused as too large before any prompt, by brimvale and by the engine alike,
// while one of a MiB less is judged by the folder's space alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/unique_fd.h"
#include "testsupport/credential_request.h"
#include "testsupport/loop_device.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"
#include "testsupport/user_files.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "file size test password";
const std::string kTooLarge =
    "The requested size exceeds the file size supported by the destination filesystem or Linux.";
const std::string kSpaceShort =
    "Creation needs space for both an empty filesystem image and the encrypted container. Free "
    "more space or choose a smaller size.";

// A filesystem the test mounted, unmounted on every way out of the test.
struct Mounted {
    std::string path;
    ~Mounted() {
        if (!path.empty()) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
};

class UserFileSize : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        const std::string &input) const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return account_.run(arguments, input, 240s);
    }

    testsupport::ProcessResult engine(std::vector<std::string> arguments,
                                      const std::string &request) const {
        arguments.insert(arguments.begin(), account_.program("quorlin-engine"));
        return account_.run(arguments, request, 240s);
    }

    // A private folder of the account in its folder of containers.
    std::string folder(const std::string &name) const {
        const std::string path = containers_ + "/" + name;
        account_.user().makeFolder(path, 0700);
        return path;
    }

    std::string owner() const {
        return std::to_string(account_.user().uid()) + ":" + std::to_string(account_.user().gid());
    }

    testsupport::ToolAccount account_{
        "bvfsize" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck"}};
    const std::string containers_ = account_.containers();
};

TEST_F(UserFileSize, ATmpfsTakesA4096MiBContainerStoredSparse) {
    const std::string ram = folder("ram");
    // Room for the container and a little more, never for a second copy of
    // its size: the blank image and the container must both stay sparse.
    const std::string options =
        "size=4608m,mode=0700,uid=" + std::to_string(account_.user().uid()) +
        ",gid=" + std::to_string(account_.user().gid());
    if (mount("tmpfs", ram.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    const Mounted mounted{ram};

    const std::string container = ram + "/big.xqm";
    const auto created =
        brimvale({"create", container, "4096", "ext4", "BIG", "--credentials-stdin"},
                 std::string("{\"newPassword\":\"") + kPassword + "\",\"confirmation\":\"" +
                     kPassword + "\"}");
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(testsupport::entry_names(ram), std::set<std::string>{"big.xqm"});
    struct stat st {};
    ASSERT_EQ(stat(container.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{256} << 20)
        << "bytes on the tmpfs for a container of " << st.st_size;

    const auto verified =
        brimvale({"verify-full", container, "--password-stdin"}, std::string(kPassword) + "\n");
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_TRUE(verified.out.ends_with("\nFull verification passed.\n")) << verified.out;
}

TEST_F(UserFileSize, AFilesystemWhoseFilesEndBelowTheSizeRefusesItBeforeAnyPrompt) {
    if (access("/sbin/mkfs.ext4", X_OK) != 0) {
        GTEST_SKIP() << "/sbin/mkfs.ext4 is missing";
    }
    const std::string loops = testsupport::loop_devices_unavailable();
    if (!loops.empty()) {
        GTEST_SKIP() << loops;
    }
    const std::string backing = account_.homes().file("small.img");
    {
        bv_unique_fd fd(open(backing.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), 64 << 20), 0);
    }
    std::string made;
    ASSERT_EQ(mounttest::run_tool({"/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-E",
                                   "root_owner=" + owner(), backing},
                                  &made),
              0)
        << made;
    std::string why;
    const auto disk = testsupport::LoopDevice::attach(backing, &why);
    if (disk == nullptr) {
        GTEST_SKIP() << why;
    }
    const std::string small = folder("small");
    ASSERT_EQ(mount(disk->path().c_str(), small.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
    const Mounted mounted{small};
    ASSERT_EQ(chmod(small.c_str(), 0700), 0);
    // The kernel's own limit there: a file of 4 TiB is refused.
    {
        bv_unique_fd probe(open(small.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        ASSERT_TRUE(probe);
        EXPECT_EQ(ftruncate(probe.get(), static_cast<off_t>(uint64_t{1} << 42)), -1);
        EXPECT_EQ(errno, EFBIG);
    }
    const std::set<std::string> before = testsupport::entry_names(small);

    const std::string output = small + "/new.xqm";
    const std::string credentials = std::string("{\"newPassword\":\"") + kPassword +
                                    "\",\"confirmation\":\"" + kPassword + "\"}";
    const struct {
        uint64_t mib;
        std::string code;
        std::string message;
    } cases[] = {
        {uint64_t{4} << 20, "fileSize", kTooLarge},
        {(uint64_t{4} << 20) - 1, "creation", kSpaceShort},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mib) + " MiB");
        const auto refused = brimvale(
            {"create", output, std::to_string(c.mib), "ext4", "BOX", "--credentials-stdin"},
            credentials);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.message + "\n");
        EXPECT_EQ(testsupport::entry_names(small), before);

        // The engine judges the same, without the tool's checks before it.
        const auto judged = engine({"create", output, std::to_string(c.mib << 20), "ext4", "BOX"},
                                   testsupport::rekey_request("", kPassword, 9));
        EXPECT_EQ(judged.exit_code, 1) << judged.err;
        EXPECT_EQ(testsupport::last_line(judged.out),
                  "{\"version\":1,\"event\":\"error\",\"code\":\"" + c.code + "\",\"message\":\"" +
                      c.message + "\"}");
        EXPECT_EQ(testsupport::entry_names(small), before);
    }
}

}  // namespace
