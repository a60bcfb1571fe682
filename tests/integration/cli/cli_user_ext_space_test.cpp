// Free space of an ext4 container as an ordinary user meets it: a user made
// by the test creates the container through brimvale and works in its
// writable mount. A file written until the volume is full ends on the
// volume's last block, and cutting it (truncate to a smaller size, an open
// with O_TRUNC, truncate to 0) frees its blocks past the new end while the
// session stays healthy. On a volume where many small files were written and
// every other one deleted here and there, a large file written a MiB at a
// time lands in a few long extents rather than in the holes one by one. The
// checker finds the exported image clean after each.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../mount/mount_support.h"
#include "quorlin/json.h"
#include "testsupport/process.h"
#include "testsupport/tool_account.h"

namespace {

using namespace std::chrono_literals;

const char *const kPassword = "ext space test password";
constexpr uint64_t kMiB = 1u << 20;

std::string failed(const std::string &what) {
    return what + ": " + std::strerror(errno) + "\n";
}

// Writes `bytes` of the pattern to a new file a MiB at a time (all of it,
// or until the volume is full when `bytes` is 0), then fsyncs it as
// dd conv=fsync does: "" or what went wrong.
std::string writeFile(const std::string &path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failed("creating " + path);
    }
    std::vector<char> chunk(kMiB);
    std::string report;
    for (uint64_t at = 0; report.empty() && (bytes == 0 || at < bytes); at += kMiB) {
        mounttest::fill_pattern(chunk, at);
        const size_t length = bytes == 0 ? kMiB : std::min(kMiB, bytes - at);
        const ssize_t wrote = pwrite(fd, chunk.data(), length, static_cast<off_t>(at));
        if (bytes == 0 && (wrote < 0 ? errno == ENOSPC : wrote < static_cast<ssize_t>(length))) {
            break;  // full
        }
        if (wrote != static_cast<ssize_t>(length)) {
            report = failed("writing " + path + " at " + std::to_string(at));
        }
    }
    if (report.empty() && fsync(fd) != 0) {
        report = failed("syncing " + path);
    }
    close(fd);
    return report;
}

struct Usage {
    uint64_t fileBytes = 0;  // the file's size
    uint64_t fileHeld = 0;   // the bytes of its blocks
    uint64_t volumeFree = 0;
};

// `path`'s size and blocks and the volume's free bytes as the user sees
// them: "" or what went wrong.
std::string usage(const std::string &mount, const std::string &path, Usage *out) {
    struct stat status {};
    struct statvfs volume {};
    if (stat(path.c_str(), &status) != 0 || statvfs(mount.c_str(), &volume) != 0) {
        return failed("looking at " + path);
    }
    out->fileBytes = static_cast<uint64_t>(status.st_size);
    out->fileHeld = static_cast<uint64_t>(status.st_blocks) * 512;
    out->volumeFree = static_cast<uint64_t>(volume.f_bfree) * volume.f_frsize;
    return "";
}

// A way to cut a file, as the user's programs do.
struct Cut {
    const char *name;
    uint64_t size;                                  // the file's size after it
    std::function<int(const std::string &)> apply;  // 0, or -1 with errno
};

class UserExtSpace : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string unusable = account_.prepare();
        if (!unusable.empty()) {
            GTEST_SKIP() << unusable;
        }
        ASSERT_FALSE(HasFailure());
    }

    testsupport::ProcessResult brimvale(std::vector<std::string> arguments,
                                        const std::string &input = std::string(kPassword) +
                                                                   "\n") const {
        arguments.insert(arguments.begin(), account_.program("brimvale"));
        return account_.run(arguments, input, 240s);
    }

    std::string asAccount(const std::function<std::string()> &steps) const {
        return mounttest::steps_as_user(account_.user().uid(), account_.user().gid(), steps);
    }

    // A new ext4 container of `megabytes` and its writable session.
    quorlin::Json createdAndMounted(const std::string &container, int megabytes) const {
        const auto made = brimvale({"create", container, std::to_string(megabytes), "ext4", "SPACE",
                                    "--credentials-stdin"},
                                   std::string("{\"newPassword\":\"") + kPassword +
                                       "\",\"confirmation\":\"" + kPassword + "\"}");
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return account_.mount(container, kPassword, {"--experimental-write"}, 240s);
    }

    // Unmounts the session (confirmed: no failure was kept), exports the
    // container's image and has the checker look at it: the image's path.
    std::string unmountedAndChecked(const quorlin::Json &session,
                                    const std::string &container) const {
        const auto unmounted = brimvale({"unmount", session["id"].get<std::string>()}, "");
        EXPECT_EQ(unmounted.exit_code, 0) << unmounted.err;
        const std::string image = containers_ + "/exported.img";
        unlink(image.c_str());
        const auto exported = brimvale({"export", container, image, "--password-stdin"});
        EXPECT_EQ(exported.exit_code, 0) << exported.err;
        std::string checked;
        EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &checked), 0) << checked;
        return image;
    }

    testsupport::ToolAccount account_{
        "bvspace" + std::to_string(getpid()),
        {"brimvale", "quorlin-engine", "quorlin-mke2fs", "quorlin-e2fsck", "quorlin-ext4-worker",
         "quorlin-ext4-worker-filesystem"}};
    const std::string containers_ = account_.containers();
};

TEST_F(UserExtSpace, ACutOfAFileThatFilledTheVolumeFreesItsBlocksAndTheSessionStaysHealthy) {
    const std::string container = containers_ + "/full.xqm";
    const quorlin::Json session = createdAndMounted(container, 200);
    ASSERT_TRUE(session.contains("guestPath")) << session.dump();
    const std::string m = session["guestPath"].get<std::string>();
    ASSERT_EQ(asAccount([&] { return writeFile(m + "/a", 100 * kMiB); }), "");

    const std::vector<Cut> cuts{
        {"truncate -s 50000000", 50000000,
         [](const std::string &path) { return truncate(path.c_str(), 50000000); }},
        {"an open with O_TRUNC", 0,
         [](const std::string &path) {
             const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             return fd < 0 ? -1 : close(fd);
         }},
        {"truncate -s 0", 0, [](const std::string &path) { return truncate(path.c_str(), 0); }},
    };
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.name);
        const std::string b = m + "/b";
        EXPECT_EQ(
            asAccount([&] {
                // b fills the volume: its last blocks are the volume's.
                std::string report = writeFile(b, 0);
                Usage full, after;
                report += usage(m, b, &full);
                if (report.empty() && full.fileBytes <= cut.size + kMiB) {
                    report = "b took only " + std::to_string(full.fileBytes) + " bytes\n";
                }
                if (!report.empty()) {
                    return report;
                }
                if (cut.apply(b) != 0) {
                    return failed(cut.name);
                }
                report = usage(m, b, &after);
                if (after.fileBytes != cut.size) {
                    report += "b holds " + std::to_string(after.fileBytes) + " bytes\n";
                }
                // Every block past the new end is free again.
                const uint64_t freed = full.fileHeld - std::min(full.fileHeld, after.fileHeld);
                if (after.fileHeld > cut.size + kMiB ||
                    after.volumeFree < full.volumeFree + freed) {
                    report += std::to_string(after.fileHeld) + " bytes held, " +
                              std::to_string(after.volumeFree - full.volumeFree) +
                              " bytes freed of " + std::to_string(freed) + "\n";
                }
                // The session goes on writing: into the freed room.
                const int fd = open(b.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                const std::string more(kMiB, 'm');
                if (fd < 0 || write(fd, more.data(), more.size()) != static_cast<ssize_t>(kMiB) ||
                    fsync(fd) != 0) {
                    report += failed("writing after the cut");
                }
                if (fd >= 0) {
                    close(fd);
                }
                if (unlink(b.c_str()) != 0) {
                    report += failed("removing b");
                }
                return report;
            }),
            "");
    }
    const auto listed = brimvale({"sessions", "--json"}, "");
    const quorlin::Json sessions = quorlin::json::parse(listed.out.empty() ? "[]" : listed.out);
    ASSERT_EQ(sessions.size(), 1u) << listed.out;
    EXPECT_EQ(sessions[0].value("phase", ""), "mounted");
    EXPECT_FALSE(sessions[0].contains("message")) << sessions[0].dump();
    unmountedAndChecked(session, container);
}

// The leaf extents of a file of an ext4 image, as debugfs lists them.
int extentCount(const std::string &image, const std::string &path) {
    std::string output;
    mounttest::run_tool({"/sbin/debugfs", "-R", "ex " + path, image}, &output, true);
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        unsigned level = 0, depth = 0;
        if (std::sscanf(line.c_str(), " %u/ %u", &level, &depth) == 2 && level == depth) {
            ++count;
        }
    }
    return count;
}

TEST_F(UserExtSpace, ALargeWriteAfterSmallFilesWereDeletedHereAndThereLandsInFewExtents) {
    const std::string container = containers_ + "/fragmented.xqm";
    const quorlin::Json session = createdAndMounted(container, 256);
    ASSERT_TRUE(session.contains("guestPath")) << session.dump();
    const std::string m = session["guestPath"].get<std::string>();
    // A file that leaves less than a quarter of the volume free (where
    // writes are no longer placed on aligned boundaries), then 1,200 files
    // of 4 to 16 KiB and a random half of them deleted: some 600 holes of
    // that size before the rest of the free space.
    ASSERT_EQ(asAccount([&] { return writeFile(m + "/filler", 176 * kMiB); }), "");
    constexpr int kFiles = 1200;
    std::mt19937 random(20261216);
    std::vector<size_t> sizes(kFiles);
    std::vector<bool> deleted(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        sizes[static_cast<size_t>(i)] = 4096 + random() % (12 * 1024 + 1);
        deleted[static_cast<size_t>(i)] = random() % 2 == 0;
    }
    const std::string bytes(16 * 1024, 's');
    for (int first = 0; first < kFiles; first += 400) {
        ASSERT_EQ(
            asAccount([&] {
                for (int i = first; i < first + 400; ++i) {
                    const std::string name = m + "/small" + std::to_string(i);
                    const int fd =
                        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    const size_t size = sizes[static_cast<size_t>(i)];
                    if (fd < 0 || write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
                        return failed("writing " + name);
                    }
                    close(fd);
                }
                return std::string();
            }),
            "");
    }
    ASSERT_EQ(asAccount([&] {
                  for (int i = 0; i < kFiles; ++i) {
                      const std::string name = m + "/small" + std::to_string(i);
                      if (deleted[static_cast<size_t>(i)] && unlink(name.c_str()) != 0) {
                          return failed("removing " + name);
                      }
                  }
                  return writeFile(m + "/large", 32 * kMiB);
              }),
              "");
    const std::string image = unmountedAndChecked(session, container);
    // libext2fs's own placement takes the holes one by one: some 300
    // extents here.
    const int extents = extentCount(image, "/large");
    std::printf("the 32 MiB file lies in %d extents\n", extents);
    EXPECT_GE(extents, 1);
    EXPECT_LE(extents, 16);
}

}  // namespace
