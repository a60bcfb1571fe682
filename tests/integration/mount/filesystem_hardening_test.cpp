// Every filesystem process of the filesystem rows, run as an ordinary user
// over that user's image: it keeps its memory to itself (its /proc/PID/mem
// belongs to root, since the process is not dumpable, so no other process of
// the user can read the decrypted caches, and it writes no core file), when
// the disk under the image fills up the volume stops changing while
// everything on it still reads and closes cleanly, and when its worker is
// killed every request answers EIO until nothing holds the volume.
#include "filesystem_rows.h"
#include "mount_support.h"
#include "platform/errors.h"
#include "runtime/activity.h"
#include "testsupport/mount_namespace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using mounttest::FilesystemRun;
using mounttest::ScratchDir;

constexpr uid_t kNobody = 65534;

// /dev/fuse is the superuser's alone on some machines.
class FilesystemHardening : public testing::TestWithParam<const mounttest::FilesystemRow *> {
  protected:
    testsupport::OpenFuseDevice fuse_;
};

TEST_P(FilesystemHardening, AnOrdinaryUsersProcessIsNotDumpable) {
    const mounttest::FilesystemRow &filesystem = *GetParam();
    ScratchDir scratch;
    const std::string image = scratch.file("volume.img");
    ASSERT_NO_FATAL_FAILURE(filesystem.make_image(image, 64));
    ASSERT_EQ(chown(scratch.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(image.c_str(), kNobody, kNobody), 0);

    FilesystemRun::Options options;
    options.program = filesystem.program;
    options.user = kNobody;
    FilesystemRun run(scratch, image, options);
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string proc = "/proc/" + std::to_string(run.filesystem_pid());
    struct stat status {};
    ASSERT_EQ(stat(proc.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kNobody);  // the program runs as the user...
    ASSERT_EQ(stat((proc + "/mem").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);  // ...yet its memory is closed to the user
    std::ifstream limits(proc + "/limits");
    std::string line;
    bool no_core = false;
    while (std::getline(limits, line)) {
        if (line.rfind("Max core file size", 0) == 0) {
            no_core = line.find(" 0 ") != std::string::npos;
        }
    }
    EXPECT_TRUE(no_core);
    EXPECT_EQ(run.unmount(), 0);
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
}

// The disk under the image (a small tmpfs) fills up: the space error
// becomes the volume's sticky error (what the guard and the service report
// as a full disk) and refuses every later change. Whatever did not change
// the volume since its last durable commit closes cleanly, so that files can
// be copied off a full disk: cat, a program's open, read and close, a file
// opened for reading before the failure, and one whose writes were all
// durable before it. A file whose write was lost says so again when closed.
TEST_P(FilesystemHardening, AFullDiskUnderTheImageStopsChangesButNotReads) {
    const mounttest::FilesystemRow &filesystem = *GetParam();
    ScratchDir scratch;
    const std::string disk = scratch.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=12m,mode=0700"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount_disk{disk};
    const std::string image = disk + "/sparse.img";
    ASSERT_NO_FATAL_FAILURE(filesystem.make_image(image, 64));
    for (const std::string &path : {scratch.path(), disk, image}) {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }

    FilesystemRun run(scratch, image, {.program = filesystem.program, .user = kNobody});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    const std::string kept = m + "/keep.txt";
    const std::string text = "kept through a full disk\n";

    // What the user's program met, one errno per step (0: it worked).
    struct Step {
        const char *name;
        int expected;
    };
    const std::vector<Step> steps = {
        {"write a file before the disk fills", 0},
        {"fill the volume until a write fails", ENOSPC},
        {"close a file opened for reading before the failure", 0},
        {"close a file whose writes were durable before it", 0},
        {"close the file whose write failed", ENOSPC},
        {"open, read and close a file", 0},
        {"write to a file after the failure", ENOSPC},
        {"close a file written to after the failure", ENOSPC},
        {"make a folder", ENOSPC},
    };
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const int status = mounttest::as_user(kNobody, [&] {
        std::vector<int> met;
        const auto note = [&](bool worked) { met.push_back(worked ? 0 : errno); };
        const auto put = [&](const std::string &path, const std::string &data) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            return fd >= 0 &&
                   write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
                   fsync(fd) == 0 && close(fd) == 0;
        };
        note(put(kept, text));
        const int reader = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        const int durable = open((m + "/durable").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (reader < 0 || durable < 0 || write(durable, "d", 1) != 1 || fsync(durable) != 0) {
            return 2;
        }
        const int filler = open((m + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<char> chunk(1 << 20, 'f');
        int stopped = filler < 0 ? errno : 0;  // what ended the writes
        for (int i = 0; i < 64 && stopped == 0; ++i) {
            if (write(filler, chunk.data(), chunk.size()) < 0 || fsync(filler) != 0) {
                stopped = errno;
            }
        }
        met.push_back(stopped);
        note(close(reader) == 0);
        note(close(durable) == 0);
        note(close(filler) == 0);
        // Opened, read and closed as any program does (Python's open, read
        // and close included).
        const int again = open(kept.c_str(), O_RDONLY | O_CLOEXEC);
        char back[64] = {};
        const bool read_back =
            again >= 0 && read(again, back, sizeof back) == static_cast<ssize_t>(text.size());
        note(read_back && text == back && close(again) == 0);
        const int late = open(kept.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        note(late >= 0 && write(late, "late", 4) == 4);
        if (late >= 0) {
            note(close(late) == 0);
        } else {
            met.push_back(met.back());  // refused at the open: nothing to close
        }
        note(mkdir((m + "/folder").c_str(), 0700) == 0);
        const size_t bytes = met.size() * sizeof(int);
        return write(report[1], met.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 3;
    });
    close(report[1]);
    std::vector<int> met(steps.size(), -1);
    const ssize_t got = read(report[0], met.data(), met.size() * sizeof(int));
    close(report[0]);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(met.size() * sizeof(int)));
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(met[i], steps[i].expected) << steps[i].name << ": " << std::strerror(met[i]);
    }

    // cat copies the file out and exits 0.
    const std::string id = std::to_string(kNobody);
    std::string copied;
    EXPECT_EQ(mounttest::run_tool({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                   "--clear-groups", "/bin/cat", kept},
                                  &copied, true),
              0);
    EXPECT_EQ(copied, text);
    // The activity record, which only its user may read, reports the error.
    EXPECT_EQ(mounttest::as_user(kNobody,
                                 [&] {
                                     xqm_activity_status record{};
                                     return xqm_activity_get(run.activity_socket().c_str(),
                                                             &record) == 0
                                                ? record.write_error
                                                : -1;
                                 }),
              XQM_ENOSPC);
    EXPECT_EQ(run.unmount(), 0);
    // The volume's finish reports the lost write.
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
}

// The worker behind a volume is killed while a program holds a folder and a
// file of it: from then on everything the program asks of the volume answers
// EIO (never "broken pipe", "not connected" or "no such file"), the volume
// stays mounted for as long as the program holds it, so that nothing lands
// in the bare mount point, and once the program lets go it is unmounted and
// its process ends.
TEST_P(FilesystemHardening, AfterItsWorkerIsKilledEveryRequestAnswersAnIoError) {
    const mounttest::FilesystemRow &filesystem = *GetParam();
    ScratchDir scratch;
    const std::string image = scratch.file("volume.img");
    ASSERT_NO_FATAL_FAILURE(filesystem.make_image(image, 32));
    ASSERT_EQ(chown(scratch.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(image.c_str(), kNobody, kNobody), 0);
    const std::string text = "stored before the worker went\n";
    {
        // Written in a mount of its own: nothing of it is cached in the next.
        FilesystemRun run(scratch, image, {.program = filesystem.program, .user = kNobody});
        ASSERT_TRUE(run.wait_mounted()) << run.log();
        EXPECT_EQ(mounttest::steps_as_user(kNobody, kNobody,
                                           [&] {
                                               mounttest::write_file(
                                                   run.mount_point() + "/held.txt", text, O_TRUNC,
                                                   0600);
                                               return std::string();
                                           }),
                  "");
        EXPECT_EQ(run.unmount(), 0);
        ASSERT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 0) << run.log();
    }

    FilesystemRun run(scratch, image,
                      {.device_mode = true, .program = filesystem.program, .user = kNobody});
    ASSERT_TRUE(run.wait_mounted()) << run.log();
    const std::string m = run.mount_point();
    const pid_t worker = run.worker_pid();
    const std::string socket = run.activity_socket();
    const std::string met = mounttest::steps_as_user(kNobody, kNobody, [&] {
        const int folder = open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int file = open((m + "/held.txt").c_str(), O_RDWR | O_CLOEXEC);
        if (folder < 0 || file < 0 || kill(worker, SIGKILL) != 0) {
            return std::string("cannot hold the volume: ") + std::strerror(errno);
        }
        std::string report;
        // The filesystem process has seen its worker go once its activity
        // record carries the failure.
        if (!mounttest::wait_for(
                [&] {
                    xqm_activity_status record{};
                    return xqm_activity_get(socket.c_str(), &record) == 0 &&
                           record.write_error == XQM_EIO;
                },
                std::chrono::milliseconds(20000))) {
            report += "the activity record does not carry the failure\n";
        }
        char back[64];
        const int created = openat(folder, "new.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const int by_path =
            open((m + "/by-path.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const struct {
            const char *name;
            mounttest::Attempt outcome;
        } steps[] = {
            {"read", mounttest::attempt(static_cast<int>(pread(file, back, sizeof back, 0)))},
            {"write", mounttest::attempt(static_cast<int>(pwrite(file, "x", 1, 0)))},
            {"fsync", mounttest::attempt(fsync(file))},
            {"create in the open folder", mounttest::attempt(created)},
            {"mkdir in the open folder", mounttest::attempt(mkdirat(folder, "folder", 0700))},
            {"create by path", mounttest::attempt(by_path)},
        };
        for (const auto &step : steps) {
            if (step.outcome.result != -1 || step.outcome.error != EIO) {
                report +=
                    std::string(step.name) + ": " +
                    (step.outcome.result == -1 ? std::strerror(step.outcome.error) : "it worked") +
                    "\n";
            }
        }
        for (int opened : {created, by_path, file, folder}) {
            if (opened >= 0) {
                close(opened);
            }
        }
        return report;
    });
    EXPECT_EQ(met, "");
    // Nothing holds the volume any more: it is unmounted, its mount point
    // goes, and the process ends without its worker (status 1).
    EXPECT_TRUE(mounttest::wait_for([&] { return !mounttest::is_mounted(m); },
                                    std::chrono::milliseconds(20000)));
    EXPECT_EQ(run.wait_filesystem_exit(std::chrono::milliseconds(20000)), 1) << run.log();
    EXPECT_NE(access(m.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, FilesystemHardening,
                         testing::ValuesIn(mounttest::filesystem_rows()), mounttest::row_name);

}  // namespace
