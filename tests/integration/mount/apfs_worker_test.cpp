// The writable disk-image worker over real FUSE on engine-made containers. No
// APFS writer runs here, so an ext4 guest written by fuse2fs on the served
// disk.raw stands where the APFS volume stands (test builds let the worker
// take it): refusals with their "unmounted" line (those on the container's
// own facts before its credentials), disk.raw served 0600, a session marked
// beside the container whose marks stay for the service, a session kept
// inside a compressed container that is finished only after SIGUSR1, a first
// failed write that stays, and a worker killed while the guest writes.
#include "mount_support.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "worker_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using workertest::ContainerDir;
using workertest::kIdentity;
using workertest::kPassword;
using workertest::Marks;
using workertest::marks_of;
using workertest::member;
using workertest::Outcome;
using workertest::read_text;
using workertest::WorkerRun;
using workertest::write_text;

constexpr const char *kWorker = "quorlin-apfs-worker";
constexpr const char *kFailedEnd = "{\"version\":1,\"event\":\"unmounted\",\"error\":5}";
constexpr const char *kUnfinished =
    "This volume has an unfinished write session. Check or recover it before writing again.";
constexpr const char *kWriteUnsupported =
    "This container does not support experimental write access. Check its credentials and use "
    "a current Brimvale build.";

// The guest's read-write mount on the served image, as the service makes it:
// fuse2fs on disk.raw into a private directory; unmounted and removed on
// every path.
class GuestMount {
  public:
    GuestMount(const std::string &image, const std::string &directory) : directory_(directory) {
        mkdir(directory.c_str(), 0700);
        std::string output;
        mounted_ = mounttest::run_tool(
                       {"/usr/bin/fuse2fs", image, directory, "-o", "rw,nosuid,nodev,noexec"},
                       &output) == 0 &&
                   mounttest::is_mounted(directory);
        EXPECT_TRUE(mounted_) << output;
    }
    ~GuestMount() { unmount(); }
    GuestMount(const GuestMount &) = delete;
    GuestMount &operator=(const GuestMount &) = delete;
    bool mounted() const { return mounted_; }
    bool unmount() {
        bool clean = true;
        if (mounted_ && mounttest::is_mounted(directory_)) {
            clean = mounttest::run_tool({"/usr/bin/fusermount3", "-u", directory_}) == 0;
            if (!clean) {
                workertest::force_unmount(directory_);
            }
        }
        mounted_ = false;
        rmdir(directory_.c_str());
        return clean;
    }

  private:
    std::string directory_;
    bool mounted_ = false;
};

// The guest driver closes disk.raw only after its own unmount has returned;
// until then the image's volume is busy.
bool unmount_image(const std::string &mount_point) {
    return mounttest::wait_for(
        [&] {
            return mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point}) == 0;
        },
        std::chrono::seconds(10));
}

class ApfsWorker : public testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_WRITABLE(dir_);
        if (access("/usr/bin/fuse2fs", X_OK) != 0) {
            GTEST_SKIP() << "fuse2fs is not installed";
        }
    }

    // The service's command line: no volume name, no "write" word.
    std::vector<std::string> mount_arguments(const std::string &container,
                                             const std::string &mount_point) {
        std::vector<std::string> identity = workertest::device_and_inode(container);
        std::string socket = dir_.file("activity" + std::to_string(++sessions_) + ".sock");
        return {"mount", container, mount_point, identity[0], identity[1], socket};
    }

    std::string container(const std::string &name, const std::string &filesystem, bool compressed) {
        std::string path = dir_.file(name);
        EXPECT_NO_FATAL_FAILURE(workertest::create_container(path, 32, filesystem, compressed));
        return path;
    }

    // A run that must not mount, with the fixture's password unless another
    // request is given.
    Outcome refused_run(const std::string &path, const std::string &request = "") {
        std::string mount_point = workertest::new_mount_point();
        Outcome outcome = workertest::run_worker(dir_, kWorker, mount_arguments(path, mount_point),
                                                 request.empty() ? request_ : request);
        EXPECT_FALSE(mounttest::is_mounted(mount_point));
        return outcome;
    }

    // Whether the engine finds an unfinished write session in the container.
    bool write_recovery_required(const std::string &path) {
        std::string output;
        EXPECT_EQ(workertest::engine({"verify", path}, request_, &output), 0) << output;
        return member(testsupport::last_line(output), "writeRecoveryRequired") == "true";
    }

    ContainerDir dir_;
    std::string request_ = testsupport::password_request(kPassword);
    int sessions_ = 0;
};

// One refused mount: the error line, then the "unmounted" line with 5, exit 1.
void expect_refusal(const Outcome &outcome, const char *code, const char *message) {
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    ASSERT_EQ(outcome.out.size(), 2u) << outcome.errors;
    EXPECT_EQ(member(outcome.out[0], "code"), code) << outcome.out[0];
    if (message != nullptr) {
        EXPECT_EQ(member(outcome.out[0], "message"), message) << outcome.out[0];
    }
    EXPECT_EQ(outcome.out[1], kFailedEnd);
}

TEST_F(ApfsWorker, RefusesWhatItCannotWriteAndEndsWithTheUnmountedLine) {
    std::string ext = container("box.xqm", "ext4", false);
    std::string exfat = container("fat.xqm", "exfat", false);

    // A wrong command line has no "unmounted" line.
    std::string mount_point = workertest::new_mount_point();
    std::vector<std::string> arguments = mount_arguments(ext, mount_point);
    arguments.pop_back();
    Outcome usage = workertest::run_worker(dir_, kWorker, arguments, request_);
    EXPECT_EQ(usage.status, 1);
    ASSERT_EQ(usage.out.size(), 1u);
    EXPECT_EQ(member(usage.out[0], "code"), "usage");

    // The code "credentials" travels in the line; the exit status is 1.
    Outcome wrong = workertest::run_worker(dir_, kWorker, mount_arguments(ext, mount_point),
                                           testsupport::password_request("not the password"));
    expect_refusal(wrong, "credentials", nullptr);

    // A plaintext image: no credentials, nothing to protect a write session.
    std::string plain = dir_.file("plain.img");
    ASSERT_EQ(mounttest::run_tool({"/sbin/mkfs.ext4", "-q", "-F", plain, "8M"}), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0600), 0);

    const std::string wrong_password = testsupport::password_request("not the password");
    const char marker[] = "box.xqm.quorlin-write-session";
    // The file's own refusals say what to change, as the tool does.
    const std::string open_to_others =
        "Other accounts may open '" + ext +
        "', and a writable mount needs a container file only you can open. Run chmod 600 '" + ext +
        "' and mount it again, or mount it read-only.";
    const std::string two_names =
        "'" + ext +
        "' has more than one name (hard links), and a writable mount needs a container file with "
        "one name. Remove its other names, or mount it read-only.";
    struct Case {
        const char *name;
        std::string path;
        std::string request;  // a wrong password where the refusal comes first
        std::function<void()> change;
        std::function<void()> undo;
        const char *code;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"exFAT guest", exfat, request_, nullptr, nullptr, "writeUnsupported", kWriteUnsupported},
        {"plaintext image", plain, testsupport::password_request(""), nullptr, nullptr,
         "writeUnsupported", kWriteUnsupported},
        {"mode 0640", ext, wrong_password, [&] { chmod(ext.c_str(), 0640); },
         [&] { chmod(ext.c_str(), 0600); }, "writeUnsupported", open_to_others.c_str()},
        {"two links", ext, wrong_password, [&] { link(ext.c_str(), (ext + ".2").c_str()); },
         [&] { unlink((ext + ".2").c_str()); }, "writeUnsupported", two_names.c_str()},
        {"write-session attribute", ext, wrong_password,
         [&] {
             setxattr(ext.c_str(), "user.org.brimvale.write-session", marker, sizeof marker - 1, 0);
         },
         [&] { removexattr(ext.c_str(), "user.org.brimvale.write-session"); }, "identity",
         kIdentity},
        // A marker file left without the attribute is an unfinished session.
        {"marker file alone", ext, request_,
         [&] { write_text(ext + ".quorlin-write-session", ""); },
         [&] { unlink((ext + ".quorlin-write-session").c_str()); }, "filesystem", kUnfinished},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change) {
            c.change();
        }
        expect_refusal(refused_run(c.path, c.request), c.code, c.message);
        if (c.undo) {
            c.undo();
        }
    }
}

// The first failed write (here one past the image's end) becomes the sticky
// error: reads go on, every later write and open for writing fails with it,
// and the "unmounted" line carries it.
TEST_F(ApfsWorker, FirstFailedWriteStaysAndEndsTheRunWithIt) {
    std::string box = container("box.xqm", "ext4", false);
    std::string mount_point = workertest::new_mount_point();
    WorkerRun run(dir_, kWorker, mount_arguments(box, mount_point), request_);
    ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
    const std::string image = mount_point + "/disk.raw";
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    {
        int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char block[512] = {};
        EXPECT_EQ(pread(fd, block, sizeof block, 0), 512);
        EXPECT_EQ(pwrite(fd, block, sizeof block, 0), 512);
        errno = 0;
        EXPECT_EQ(pwrite(fd, block, sizeof block, st.st_size), -1);
        EXPECT_EQ(errno, ENOSPC);
        errno = 0;
        EXPECT_EQ(pwrite(fd, block, sizeof block, 0), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(pread(fd, block, sizeof block, 1024), 512);
        close(fd);
    }
    errno = 0;
    EXPECT_LT(open(image.c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ENOSPC);
    int reader = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    close(reader);
    ASSERT_TRUE(unmount_image(mount_point));
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(workertest::lines(run.output()).back(),
              "{\"version\":1,\"event\":\"unmounted\",\"error\":28}");
    // The marks stay: the session did not end cleanly.
    EXPECT_TRUE(marks_of(box).attribute);
    EXPECT_TRUE(marks_of(box).file);
}

TEST_F(ApfsWorker, MarkedSessionServesAWritableImageAndLeavesItsMarksForTheService) {
    std::string box = container("box.xqm", "ext4", false);
    std::string mount_point = workertest::new_mount_point();
    std::string guest_dir = dir_.file("guest");
    {
        WorkerRun run(dir_, kWorker, mount_arguments(box, mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        std::vector<std::string> out = workertest::lines(run.output());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(member(out[0], "embeddedWriteSession"), "false");
        EXPECT_EQ(member(out[0], "writeRecoveryRequired"), "false");
        struct stat marker {};
        ASSERT_EQ(lstat((box + ".quorlin-write-session").c_str(), &marker), 0);
        EXPECT_EQ(member(out[0], "writeMarkerDevice"), std::to_string(marker.st_dev));
        EXPECT_EQ(member(out[0], "writeMarkerInode"), std::to_string(marker.st_ino));
        EXPECT_EQ(marker.st_mode & 07777, 0600u);

        struct stat image {};
        ASSERT_EQ(stat((mount_point + "/disk.raw").c_str(), &image), 0);
        EXPECT_EQ(image.st_mode & 07777, 0600u);
        EXPECT_EQ(image.st_uid, geteuid());
        {
            GuestMount guest(mount_point + "/disk.raw", guest_dir);
            ASSERT_TRUE(guest.mounted());
            ASSERT_TRUE(write_text(guest_dir + "/kept.txt", "written through the image\n"));
            ASSERT_TRUE(guest.unmount());
        }
        ASSERT_TRUE(unmount_image(mount_point));
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        out = workertest::lines(run.output());
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1], workertest::kUnmountedCleanly);
    }
    // The service completes the marks once it has checked both ends; until
    // then the next writable mount is refused.
    Marks after = marks_of(box);
    EXPECT_TRUE(after.attribute);
    EXPECT_TRUE(after.file);
    expect_refusal(refused_run(box), "identity", kIdentity);

    std::string image = workertest::exported_image(dir_, box, request_);
    std::string fsck;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &fsck), 0) << fsck;
    std::string listing;
    EXPECT_EQ(mounttest::run_tool({"/sbin/debugfs", "-R", "cat /kept.txt", image}, &listing), 0);
    EXPECT_NE(listing.find("written through the image"), std::string::npos) << listing;
}

TEST_F(ApfsWorker, EmbeddedSessionIsFinishedOnlyAfterTheDetachIsConfirmed) {
    std::string box = container("box.xqm", "ext4", true);
    // Confirmed first: the unconfirmed round leaves the session unfinished.
    for (bool confirmed : {true, false}) {
        SCOPED_TRACE(confirmed ? "with SIGUSR1" : "without SIGUSR1");
        std::string mount_point = workertest::new_mount_point();
        std::string guest_dir = dir_.file("guest");
        WorkerRun run(dir_, kWorker, mount_arguments(box, mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        EXPECT_EQ(member(workertest::lines(run.output())[0], "embeddedWriteSession"), "true");
        EXPECT_EQ(member(workertest::lines(run.output())[0], "writeMarkerDevice"), "");
        {
            GuestMount guest(mount_point + "/disk.raw", guest_dir);
            ASSERT_TRUE(guest.mounted());
            ASSERT_TRUE(write_text(guest_dir + "/round.txt", confirmed ? "two\n" : "one\n"));
            ASSERT_TRUE(guest.unmount());
        }
        if (confirmed) {
            ASSERT_EQ(kill(run.pid(), SIGUSR1), 0);
        }
        ASSERT_TRUE(unmount_image(mount_point));
        EXPECT_EQ(run.wait_exit(), 0) << run.errors();
        EXPECT_EQ(workertest::lines(run.output()).back(), workertest::kUnmountedCleanly);
        EXPECT_FALSE(marks_of(box).attribute);
        EXPECT_EQ(write_recovery_required(box), !confirmed);
        if (!confirmed) {
            // The unfinished session refuses the next writable mount.
            expect_refusal(refused_run(box), "filesystem", kUnfinished);
        }
    }
}

TEST_F(ApfsWorker, WorkerKilledWhileTheGuestWritesLeavesItsMarks) {
    std::string box = container("box.xqm", "ext4", false);
    std::string mount_point = workertest::new_mount_point();
    std::string guest_dir = dir_.file("guest");
    {
        WorkerRun run(dir_, kWorker, mount_arguments(box, mount_point), request_);
        ASSERT_TRUE(run.wait_mounted(mount_point)) << run.output() << run.errors();
        GuestMount guest(mount_point + "/disk.raw", guest_dir);
        ASSERT_TRUE(guest.mounted());
        ASSERT_TRUE(write_text(guest_dir + "/before.txt", "before\n"));
        ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
        EXPECT_EQ(run.wait_exit(), -1);
        // No "unmounted" line: the worker never got to it.
        EXPECT_EQ(workertest::lines(run.output()).size(), 1u);
    }
    EXPECT_FALSE(mounttest::is_mounted(mount_point));
    Marks after = marks_of(box);
    EXPECT_TRUE(after.attribute);
    EXPECT_TRUE(after.file);
    expect_refusal(refused_run(box), "identity", kIdentity);
}

}  // namespace
