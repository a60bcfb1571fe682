// Volumes the ext filesystem process must refuse: it exits 1 without
// mounting and without changing a byte of the image.
#include "mount_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

struct Refusal {
    const char *name;
    std::vector<std::string> mkfs_options;
    // A debugfs request that damages the fresh image (empty: none).
    std::string debugfs_request;
    // The image is cut to this many MiB after mkfs (0: kept).
    int truncate_to_megabytes;
    // The reason the process gives on its standard error.
    const char *reason;
};

TEST(ExtRefusals, EachRefusedVolumeExitsOneAndStaysUntouched) {
    // -37 (needs repair), -45 (not supported), -5 (damaged).
    const char *repair = "the volume needs repair";
    const char *unsupported = "Operation not supported";
    const char *damaged = "Input/output error";
    const Refusal cases[] = {
        {"journal left dirty", {}, "feature needs_recovery", 0, repair},
        {"orphan list", {}, "ssv last_orphan 12", 0, repair},
        {"errors recorded", {}, "ssv state 3", 0, repair},
        {"inline_data", {"-O", "inline_data"}, "", 0, unsupported},
        {"bigalloc", {"-O", "bigalloc", "-C", "16384"}, "", 0, unsupported},
        {"encrypt", {"-O", "encrypt"}, "", 0, unsupported},
        {"casefold", {"-O", "casefold"}, "", 0, unsupported},
        {"quota", {"-O", "quota"}, "", 0, unsupported},
        {"journal on another device", {}, "ssv journal_dev 0x801", 0, unsupported},
        {"more blocks than the device", {}, "", 24, damaged},
        {"root is not a directory", {}, "sif <2> mode 0100644", 0, damaged},
        {"writable without extents", {"-O", "^extent,^64bit"}, "", 0, unsupported},
        {"writable without metadata_csum", {"-O", "^metadata_csum"}, "", 0, unsupported},
        {"writable with 128-byte inodes", {"-I", "128"}, "", 0, unsupported},
    };
    for (const Refusal &refusal : cases) {
        SCOPED_TRACE(refusal.name);
        ScratchDir dir;
        const std::string image = dir.file("volume.img");
        mounttest::make_image(image, 32, refusal.mkfs_options);
        if (!refusal.debugfs_request.empty()) {
            std::string output;
            ASSERT_EQ(mounttest::run_tool(
                          {"/sbin/debugfs", "-w", "-R", refusal.debugfs_request, image}, &output),
                      0)
                << output;
        }
        if (refusal.truncate_to_megabytes != 0) {
            ASSERT_EQ(
                truncate(image.c_str(), static_cast<off_t>(refusal.truncate_to_megabytes) << 20),
                0);
        }
        const std::string before = mounttest::file_digest(image);
        FilesystemRun run(dir, image, {});
        EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(30000)), 1) << run.log();
        EXPECT_NE(run.log().find(refusal.reason), std::string::npos) << run.log();
        EXPECT_FALSE(mounttest::is_mounted(run.mount_point()));
        EXPECT_NE(access(run.mount_point().c_str(), F_OK), 0);
        EXPECT_EQ(mounttest::file_digest(image), before);
    }
}

TEST(ExtRefusals, CommandLineAndImageRules) {
    ScratchDir dir;
    const std::string image = dir.file("volume.img");
    mounttest::make_image(image, 16);
    const std::string program = mounttest::filesystem_program();
    const std::string m = dir.file("mnt");
    const std::string socket = dir.file("activity.sock");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int status;
    };
    const std::string tiny = dir.file("tiny.img");
    {
        std::vector<std::string> make = {"/usr/bin/truncate", "-s", "511", tiny};
        ASSERT_EQ(mounttest::run_tool(make), 0);
        chmod(tiny.c_str(), 0600);
    }
    const std::string shared = dir.file("shared.img");
    ASSERT_EQ(mounttest::run_tool({"/bin/cp", image, shared}), 0);
    chmod(shared.c_str(), 0640);
    const std::string linked = dir.file("linked.img");
    ASSERT_EQ(mounttest::run_tool({"/bin/cp", image, linked}), 0);
    ASSERT_EQ(link(linked.c_str(), dir.file("second-name.img").c_str()), 0);
    const Case cases[] = {
        {"mode word in capitals", {"RAW", image, m, socket, "Test"}, 2},
        {"four arguments", {"raw", image, m, socket}, 2},
        {"six arguments", {"raw", image, m, socket, "Test", "extra"}, 2},
        {"mount options that cannot be read",
         {"raw", image, m, socket, "--mount-options=volname=a,allow_other"},
         1},
        {"worker pid 1", {"device", m, socket, "Test", "1"}, 1},
        {"worker pid 0", {"device", m, socket, "Test", "0"}, 1},
        {"worker pid with a letter",
         {"device", m, socket, "Test", std::to_string(getpid()) + "x"},
         1},
        {"a pid that is not the parent", {"device", m, socket, "Test", "2"}, 1},
        {"image of 511 bytes", {"raw", tiny, m, socket, "Test"}, 1},
        {"image readable by the group", {"raw", shared, m, socket, "Test"}, 1},
        {"image with two links", {"raw", linked, m, socket, "Test"}, 1},
    };
    // A mount point that already exists is refused and left alone.
    {
        const std::string taken = dir.file("taken");
        ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
        std::string output;
        EXPECT_EQ(mounttest::run_tool({program, "raw", image, taken, socket, "Test"}, &output), 1)
            << output;
        EXPECT_FALSE(mounttest::is_mounted(taken));
        EXPECT_EQ(access(taken.c_str(), F_OK), 0);
        EXPECT_EQ(rmdir(taken.c_str()), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        EXPECT_EQ(mounttest::run_tool(argv, &output), c.status) << output;
        EXPECT_FALSE(mounttest::is_mounted(m));
        EXPECT_NE(access(m.c_str(), F_OK), 0);
    }
}

}  // namespace
