// A new container holds what its guest holds, as an ordinary user meets it: a
// user made by the test creates an ext4, exFAT or NTFS container through
// brimvale (the formatter's blank image is mostly holes), fully verifies it,
// writes files through a mount and exports the image. The export leaves what
// reads as zeros as holes: its blocks on the host stay near the data the guest
// uses, while it reads byte for byte as the container does and the guest's
// checker finds it clean.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "platform/files.h"
#include "platform/unique_fd.h"
#include "quorlin/json.h"
#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/tool_account.h"
#include "xqm/container.h"
#include "xqm/system_key.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "sparse test password";
constexpr int kMegabytes = 256;
constexpr uint64_t kSize = uint64_t{kMegabytes} << 20;

// The bytes the guest uses (all it does not count as free, its own metadata
// included), from its tool's report on an image.
struct Usage {
    std::vector<std::string> tool;  // the image's path goes last
    // Each pattern's first group is a number; used = size - free, with free
    // the product of the numbers.
    std::vector<std::string> free;
};

struct Kind {
    const char *name;
    const char *filesystem;  // as "create" names it
    std::vector<std::string> checker;
    Usage usage;
};

void PrintTo(const Kind &kind, std::ostream *out) {
    *out << kind.name;
}

// The number after `pattern` in `report`, or -1.
int64_t reported(const std::string &report, const std::string &pattern) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex(pattern))) {
        return -1;
    }
    return std::stoll(match[1].str());
}

class UserSparseContainers : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        for (const std::string &tool : {GetParam().checker[0], GetParam().usage.tool[0]}) {
            if (access(tool.c_str(), X_OK) != 0) {
                GTEST_SKIP() << tool << " is missing";
            }
        }
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
        {
            // The test's own folder, where holes must stay holes.
            const std::string probe = containers_ + "/probe";
            bv_unique_fd fd(open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            struct stat st {};
            ASSERT_EQ(ftruncate(fd.get(), 1 << 20), 0);
            ASSERT_EQ(fstat(fd.get(), &st), 0);
            unlink(probe.c_str());
            if (st.st_blocks != 0) {
                GTEST_SKIP() << "the test's folder is on a filesystem that keeps no holes";
            }
        }
    }

    // A program run as the account, in a session of its own.
    testsupport::ProcessResult asUser(const std::vector<std::string> &command,
                                      const std::string &input = "") const {
        return account_.run(command, input, 240s);
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        const std::string &input = std::string(kPassword) +
                                                                   "\n") const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return asUser(arguments, input);
    }

    // Mounts as the account, writable: the one session.
    quorlin::Json mounted(const std::string &container) const {
        return account_.mount(container, kPassword, {"--experimental-write"}, 240s);
    }

    // The guest's used bytes in the image, by its own tool.
    uint64_t guestUsed(const std::string &image) const {
        const Usage &usage = GetParam().usage;
        std::vector<std::string> tool = usage.tool;
        tool.push_back(image);
        std::string report;
        EXPECT_EQ(mounttest::run_tool(tool, &report), 0) << report;
        uint64_t free = 1;
        for (const std::string &pattern : usage.free) {
            const int64_t number = reported(report, pattern);
            EXPECT_GE(number, 0) << pattern << " in\n" << report;
            free *= static_cast<uint64_t>(std::max<int64_t>(number, 0));
        }
        EXPECT_LT(free, kSize) << report;
        return kSize - std::min(free, kSize);
    }

    testsupport::ToolAccount account_{
        "bvsparse" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-mkntfs", "quorlin-ntfsfix",
         "quorlin-ext4-worker", "quorlin-ext4-worker-filesystem", "quorlin-exfat-worker",
         "quorlin-exfat-worker-filesystem", "quorlin-ntfs-worker", "quorlin-ntfs-worker-filesystem",
         "quorlin-mount-worker"}};
    const std::string containers_ = account_.containers();
};

// Compares the exported image with the container read whole through the
// core's own reads, a MiB at a time: 0 when equal, else the first offset
// that differs (or fails), plus one.
uint64_t firstDifference(const std::string &container, const std::string &image) {
    xqm_container *handle = nullptr;
    if (xqm_use_builtin_system_key() != 0 ||
        xqm_open_mode(container.c_str(), XQM_OPEN_SHARED, &handle) != 0 ||
        xqm_set_credentials(handle, kPassword, 255) != 0) {
        xqm_close(handle);
        return 1;
    }
    bv_unique_fd exported(open(image.c_str(), O_RDONLY | O_CLOEXEC));
    constexpr size_t kPiece = 1 << 20;
    std::vector<uint8_t> expected(kPiece);
    std::vector<uint8_t> got(kPiece);
    uint64_t difference = 0;
    for (uint64_t offset = 0; difference == 0 && offset < xqm_image_size(handle);
         offset += kPiece) {
        if (xqm_read_bytes(handle, expected.data(), kPiece, offset) !=
                static_cast<int64_t>(kPiece) ||
            xqm_pread_all(exported.get(), got.data(), kPiece, offset) != 0 || expected != got) {
            difference = offset + 1;
        }
    }
    xqm_close(handle);
    return difference;
}

TEST_P(UserSparseContainers, ACreatedContainerVerifiesMountsAndExportsItsDataAlone) {
    const Kind &kind = GetParam();
    const std::string container = containers_ + "/" + kind.name + ".xqm";
    const auto created = brimvale({"create", container, std::to_string(kMegabytes), kind.filesystem,
                                   "SPARSE", "--credentials-stdin"},
                                  std::string("{\"newPassword\":\"") + kPassword +
                                      "\",\"confirmation\":\"" + kPassword + "\"}");
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const auto verified = brimvale({"verify-full", container, "--password-stdin"});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_TRUE(verified.out.ends_with("\nFull verification passed.\n")) << verified.out;

    // Files written through the account's mount: data the guest uses.
    const quorlin::Json session = mounted(container);
    ASSERT_TRUE(session.contains("guestPath")) << session.dump();
    const auto wrote =
        asUser({"/bin/sh", "-c",
                "cd \"$1\" && mkdir dir && head -c 3000000 /dev/urandom > dir/data.bin && "
                "printf 'kept\\n' > dir/kept.txt && ls -A dir",
                "sh", session["guestPath"].get<std::string>()});
    EXPECT_EQ(wrote.exit_code, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "data.bin\nkept.txt\n");
    const auto unmounted = brimvale({"unmount", session["id"].get<std::string>()});
    ASSERT_EQ(unmounted.exit_code, 0) << unmounted.err;

    const std::string image = containers_ + "/exported.img";
    const auto exported = brimvale({"export", container, image, "--password-stdin"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    std::vector<std::string> checker = kind.checker;
    checker.push_back(image);
    std::string checked;
    EXPECT_EQ(mounttest::run_tool(checker, &checked), 0) << checked;
    EXPECT_EQ(firstDifference(container, image), 0u);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSize);
    const uint64_t used = guestUsed(image);
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    EXPECT_LE(allocated, used + used / 100)
        << allocated << " bytes on the host for " << used << " bytes the guest uses";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UserSparseContainers,
    ::testing::Values(
        Kind{"Ext4",
             "ext4",
             {"/sbin/e2fsck", "-fn"},
             {{"/sbin/dumpe2fs", "-h"}, {"Free blocks:\\s+([0-9]+)", "Block size:\\s+([0-9]+)"}}},
        Kind{"Exfat",
             "exfat",
             {"/sbin/fsck.exfat", "-n"},
             {{"/sbin/dump.exfat"}, {"Free Clusters:\\s+([0-9]+)", "Cluster size:\\s+([0-9]+)"}}},
        Kind{"Ntfs",
             "ntfs",
             {"/bin/ntfsfix", "-n"},
             {{"/bin/ntfscluster", "-i", "-f"}, {"bytes of free space\\s+:\\s+([0-9]+)"}}}),
    [](const ::testing::TestParamInfo<Kind> &kind) { return std::string(kind.param.name); });

}  // namespace
