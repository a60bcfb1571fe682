// The guard over real FUSE, standing where the mount service puts it: an
// ext4 guest served read-write by fuse2fs in a private directory is the
// backing volume, and a running ext filesystem process, which serves its own
// activity socket, is the watched worker (for a worker that reports a full
// device, a stand-in over the same activity server). Covered: the starts the
// guard refuses (exit 2, nothing printed, nothing mounted), the ready and
// "unmounted" lines, files written through the guard persisting in the guest
// image (e2fsck clean), the operations it refuses, a worker killed or
// reporting a full device, and extended attributes of a FIFO answered
// without blocking.
#include "linux_semantics.h"
#include "mount_support.h"
#include "runtime/activity.h"
#include "runtime/runtime.h"
#include "testsupport/process.h"
#include "testsupport/root_only.h"
#include "worker_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using workertest::ContainerDir;
using workertest::Outcome;
using workertest::WorkerRun;

constexpr const char *kGuard = "quorlin-apfs-guard";
constexpr const char *kFuse2fs = "/usr/bin/fuse2fs";
constexpr const char *kReady = "{\"version\":1,\"event\":\"ready\"}";

std::string unmounted_line(int error) {
    return "{\"version\":1,\"event\":\"unmounted\",\"error\":" + std::to_string(error) + "}";
}

bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// A guest volume served by fuse2fs from an ext4 image, the way the mount
// service mounts the guest of disk.raw in the session's private directory;
// unmounted on every path.
class GuestVolume {
  public:
    GuestVolume(const std::string &image, const std::string &directory, bool read_only)
        : path_(directory) {
        mkdir(directory.c_str(), 0700);
        std::string output;
        mounttest::run_tool({kFuse2fs, image, directory, "-o", read_only ? "ro" : "rw"}, &output);
        // fuse2fs refuses writes itself but leaves the mount writable;
        // the mount's own flag is what a reader of the mount table sees.
        if (read_only && mounted()) {
            mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        }
    }
    ~GuestVolume() {
        unmount();
        rmdir(path_.c_str());
    }
    GuestVolume(const GuestVolume &) = delete;
    GuestVolume &operator=(const GuestVolume &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    bool mounted() const { return mounttest::is_mounted(path_); }
    // The pid of the fuse2fs process serving the volume (it runs detached),
    // or -1.
    pid_t driver() const {
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string command = workertest::read_text(entry.path().string() + "/cmdline");
            if (command.rfind(kFuse2fs, 0) == 0 &&
                command.find(std::string(1, '\0') + path_ + '\0') != std::string::npos) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
        return -1;
    }
    // Unmounts the volume and waits for fuse2fs to end: it writes its last
    // changes to the image after the unmount has returned, so the image is
    // whole only once the process is gone.
    void unmount() {
        const pid_t serving = driver();
        if (mounted() && mounttest::run_tool({"/usr/bin/fusermount3", "-u", path_}) != 0) {
            mounttest::run_tool({"/bin/umount", "-l", path_});
        }
        if (serving > 0) {
            mounttest::wait_for([&] { return xqm_process_start(serving) == 0; },
                                std::chrono::seconds(60));
        }
    }

  private:
    std::string path_;
};

// A stand-in worker that serves its own activity record and reports the
// sticky error the test gives it; ended (end of input) and reaped on every
// path.
class StandInWorker {
  public:
    explicit StandInWorker(const std::string &socket) : socket_(socket) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        std::string path = testsupport::program("fake-activity-worker");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        char *argv[] = {path.data(), const_cast<char *>(socket.c_str()), nullptr};
        char *environment[] = {nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environment) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        input_ = in[1];
    }
    ~StandInWorker() {
        if (input_ >= 0) {
            close(input_);
        }
        if (pid_ > 0) {
            mounttest::wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; },
                                std::chrono::seconds(5));
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    StandInWorker(const StandInWorker &) = delete;
    StandInWorker &operator=(const StandInWorker &) = delete;

    pid_t pid() const { return pid_; }
    // Gives it one line of orders ("late", "prompt", "replaced"); true once
    // written.
    bool order(const std::string &line) const {
        const std::string text = line + "\n";
        return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Has it answer every other question late; true once a question of the
    // test's went unanswered (the next one is answered, with the held one).
    bool answer_late() const {
        return order("late") && mounttest::wait_for(
                                    [&] {
                                        xqm_activity_status record{};
                                        return xqm_activity_get(socket_.c_str(), &record) != 0;
                                    },
                                    std::chrono::seconds(10));
    }
    // Kills it and waits until it is gone.
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // True once its record is served.
    bool wait_serving() const {
        return mounttest::wait_for(
            [&] {
                xqm_activity_status record{};
                return xqm_activity_get(socket_.c_str(), &record) == 0;
            },
            std::chrono::seconds(10));
    }
    // Makes its record carry `error`; true once it does.
    bool report(int error) const {
        if (!order(std::to_string(error))) {
            return false;
        }
        return mounttest::wait_for(
            [&] {
                xqm_activity_status record{};
                return xqm_activity_get(socket_.c_str(), &record) == 0 &&
                       record.write_error == error;
            },
            std::chrono::seconds(10));
    }

  private:
    std::string socket_;
    pid_t pid_ = -1;
    int input_ = -1;
};

class Guard : public testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "/dev/fuse is not available";
        }
        if (access(kFuse2fs, X_OK) != 0) {
            GTEST_SKIP() << "fuse2fs is not installed";
        }
        image_ = dir_.file("guest.img");
        ASSERT_NO_FATAL_FAILURE(mounttest::make_image(image_, 32));
        guest_ = std::make_unique<GuestVolume>(image_, dir_.file("apfs"), false);
        ASSERT_TRUE(guest_->mounted());
        mount_point_ = workertest::new_mount_point() + "-volume";
    }

    // The watched worker: an ext filesystem process serving `image` (a fresh
    // one unless given) with its activity socket.
    void start_worker(std::string image = "") {
        if (image.empty()) {
            image = worker_dir_.file("worker.img");
            ASSERT_NO_FATAL_FAILURE(mounttest::make_image(image, 16));
        }
        worker_ = std::make_unique<mounttest::FilesystemRun>(worker_dir_, image,
                                                             mounttest::FilesystemRun::Options{});
        ASSERT_TRUE(worker_->wait_mounted()) << worker_->log();
        watch(worker_->filesystem_pid(), worker_->activity_socket());
    }

    // The stand-in worker, for a record with a sticky error.
    void start_stand_in(const std::string &socket_name = "stand-in.sock") {
        stand_in_ = std::make_unique<StandInWorker>(worker_dir_.file(socket_name));
        ASSERT_GT(stand_in_->pid(), 0);
        ASSERT_TRUE(stand_in_->wait_serving());
        watch(stand_in_->pid(), worker_dir_.file(socket_name));
    }

    void watch(pid_t pid, const std::string &socket) {
        worker_pid_ = pid;
        worker_socket_ = socket;
        worker_start_ = xqm_process_start(pid);
        ASSERT_NE(worker_start_, 0u);
    }

    // The service's command line for the guard.
    std::vector<std::string> arguments() const {
        return {guest_->path(),
                mount_point_,
                worker_socket_,
                std::to_string(worker_pid_),
                std::to_string(worker_start_),
                image_,
                dir_.file("guard.sock"),
                volume_name_};
    }

    // Starts the guard and waits for its volume and its ready line.
    void start_guard() {
        guard_ = std::make_unique<WorkerRun>(dir_, kGuard, arguments(), "1");
        ASSERT_TRUE(guard_->wait_mounted(mount_point_)) << guard_->errors();
        ASSERT_TRUE(mounttest::wait_for([&] { return !guard_->output().empty(); },
                                        std::chrono::seconds(10)));
        EXPECT_EQ(workertest::lines(guard_->output()), std::vector<std::string>{kReady});
    }

    // Unmounts the guard's volume as the service does and waits for the
    // guard: its exit status and its lines.
    Outcome stop_guard() {
        Outcome outcome;
        EXPECT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point_}), 0);
        // Its last flush asks the worker again after every late answer:
        // minutes on a loaded machine.
        outcome.status = guard_->wait_exit(std::chrono::seconds(240));
        outcome.out = workertest::lines(guard_->output());
        outcome.errors = guard_->errors();
        EXPECT_FALSE(mounttest::is_mounted(mount_point_));
        EXPECT_FALSE(exists(mount_point_)) << "the guard removes its mount point";
        EXPECT_FALSE(exists(dir_.file("guard.sock"))) << "the guard removes its activity socket";
        return outcome;
    }

    std::string at(const std::string &name) const { return mount_point_ + "/" + name; }

    ContainerDir dir_;  // private (0700): holds the guest's mount directory
    mounttest::ScratchDir worker_dir_;
    std::string image_;
    std::string mount_point_;
    std::unique_ptr<GuestVolume> guest_;
    std::unique_ptr<mounttest::FilesystemRun> worker_;
    std::unique_ptr<StandInWorker> stand_in_;
    pid_t worker_pid_ = -1;
    std::string worker_socket_;
    uint64_t worker_start_ = 0;
    std::string volume_name_ = "Box";
    std::unique_ptr<WorkerRun> guard_;  // declared last: stopped first

    void TearDown() override {
        guard_.reset();
        worker_.reset();
        stand_in_.reset();
        guest_.reset();
    }
};

TEST_F(Guard, RefusedStartsExitTwoSilently) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const std::vector<std::string> valid = arguments();
    auto with = [&](size_t index, const std::string &value) {
        std::vector<std::string> changed = valid;
        changed[index] = value;
        return changed;
    };
    const std::string mount_name = mount_point_.substr(mount_point_.rfind('/') + 1);
    const std::string root = mount_point_.substr(0, mount_point_.rfind('/'));
    // A read-only guest, mounted as privately as the writable one.
    const std::string read_only_image = dir_.file("readonly.img");
    ASSERT_NO_FATAL_FAILURE(mounttest::make_image(read_only_image, 8));
    GuestVolume read_only(read_only_image, dir_.file("readonly"), true);
    ASSERT_TRUE(read_only.mounted());
    ASSERT_TRUE(workertest::write_text(dir_.file("taken.sock"), ""));
    std::vector<std::string> read_only_arguments = with(0, read_only.path());
    read_only_arguments[5] = read_only_image;

    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string input = "1";
        std::function<void()> before = [] {};
        std::function<void()> after = [] {};
    };
    const uint64_t start = worker_start_;
    std::vector<std::string> nine = valid;
    nine.push_back("extra");
    const Case cases[] = {
        {"seven arguments", {valid.begin(), valid.end() - 1}},
        {"nine arguments", nine},
        {"a 42-character mount name", with(1, root + "/" + mount_name.substr(1))},
        {"a name without -volume", with(1, root + "/" + mount_name.substr(0, 42) + "X")},
        {"a mount point outside the mount root", with(1, dir_.file(mount_name))},
        {"no input", valid, ""},
        {"1 and a newline", valid, "1\n"},
        {"0", valid, "0"},
        {"11", valid, "11"},
        {"a start time one microsecond late", with(4, std::to_string(start + 1))},
        {"a start time one microsecond early", with(4, std::to_string(start - 1))},
        {"a start time with a sign", with(4, "+" + std::to_string(start))},
        {"another pid", with(3, std::to_string(getpid()))},
        {"no worker at the socket", with(2, dir_.file("missing.sock"))},
        {"another native device", with(5, image_ + "x")},
        {"a read-only backing volume", read_only_arguments},
        {"a backing directory that is no volume's root", with(0, guest_->file("lost+found"))},
        {"a backing volume in a directory others can enter", valid, "1",
         [&] { chmod(dir_.path().c_str(), 0755); }, [&] { chmod(dir_.path().c_str(), 0700); }},
        {"a guard socket that exists", with(6, dir_.file("taken.sock"))},
        {"a mount point that exists", valid, "1", [&] { mkdir(mount_point_.c_str(), 0700); },
         [&] { rmdir(mount_point_.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        Outcome outcome = workertest::run_worker(dir_, kGuard, c.arguments, c.input);
        c.after();
        EXPECT_EQ(outcome.status, 2);
        EXPECT_TRUE(outcome.out.empty()) << outcome.out.front();
        EXPECT_FALSE(mounttest::is_mounted(mount_point_));
        EXPECT_FALSE(exists(mount_point_));
        EXPECT_FALSE(exists(dir_.file("guard.sock")));
    }
    EXPECT_TRUE(guest_->mounted());
    // The valid command line, after all that, starts; a long volume name
    // with the option syntax's own characters is no reason to refuse, as no
    // mount option carries it here.
    volume_name_ = std::string(300, 'n') + ",ro\\x";
    ASSERT_NO_FATAL_FAILURE(start_guard());
    EXPECT_EQ(mounttest::mount_entry(mount_point_).find(" ro,"), std::string::npos);
    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

TEST_F(Guard, FilesWrittenThroughTheGuardPersistInTheGuest) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());

    // The view's root is the user's own private directory.
    struct stat root {};
    ASSERT_EQ(stat(mount_point_.c_str(), &root), 0);
    EXPECT_EQ(root.st_mode, static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(root.st_uid, geteuid());
    EXPECT_EQ(root.st_gid, getegid());
    struct statvfs view {};
    struct statvfs backing {};
    ASSERT_EQ(statvfs(mount_point_.c_str(), &view), 0);
    ASSERT_EQ(statvfs(guest_->path().c_str(), &backing), 0);
    EXPECT_EQ(view.f_blocks, backing.f_blocks);
    EXPECT_EQ(view.f_bsize, backing.f_bsize);

    const std::string greeting = "written through the guard\n";
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("hello.txt"), greeting, O_TRUNC, 0600));
    ASSERT_EQ(mkdir(at("docs").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("docs/note.txt"), "first\n", O_TRUNC, 0600));
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("docs/note.txt"), "second\n", O_APPEND, 0600));
    ASSERT_EQ(rename(at("docs/note.txt").c_str(), at("docs/kept.txt").c_str()), 0);
    ASSERT_EQ(symlink("hello.txt", at("link").c_str()), 0);
    ASSERT_EQ(setxattr(at("hello.txt").c_str(), "user.colour", "blue", 4, 0), 0);
    ASSERT_EQ(chmod(at("hello.txt").c_str(), 0640), 0);
    const timespec stamps[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("hello.txt").c_str(), stamps, 0), 0);

    // A large file in 1 MiB writes, then cut short.
    constexpr size_t kChunk = 1 << 20;
    constexpr int kChunks = 3;
    std::string pattern;
    {
        int fd = open(at("big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(kChunk);
        for (int i = 0; i < kChunks; ++i) {
            mounttest::fill_pattern(chunk, uint64_t{kChunk} * i);
            ASSERT_EQ(write(fd, chunk.data(), kChunk), static_cast<ssize_t>(kChunk));
            pattern.append(chunk.data(), kChunk);
        }
        ASSERT_EQ(fsync(fd), 0);
        ASSERT_EQ(close(fd), 0);
    }
    ASSERT_EQ(truncate(at("big.bin").c_str(), 2 * kChunk + 5), 0);
    pattern.resize(2 * kChunk + 5);

    // The view and the backing volume show the same.
    EXPECT_EQ(mounttest::read_all(at("hello.txt")), greeting);
    EXPECT_EQ(mounttest::read_all(guest_->file("hello.txt")), greeting);
    EXPECT_EQ(mounttest::read_all(at("docs/kept.txt")), "first\nsecond\n");
    EXPECT_EQ(mounttest::read_all(at("link")), greeting);
    EXPECT_EQ(mounttest::read_all(guest_->file("big.bin")), pattern);
    char target[64] = {};
    EXPECT_EQ(readlink(at("link").c_str(), target, sizeof target), 9);
    EXPECT_STREQ(target, "hello.txt");
    char value[16] = {};
    EXPECT_EQ(getxattr(guest_->file("hello.txt").c_str(), "user.colour", value, sizeof value), 4);
    EXPECT_STREQ(value, "blue");
    struct stat file {};
    ASSERT_EQ(stat(guest_->file("hello.txt").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    EXPECT_EQ(file.st_mtim.tv_sec, 1200000000);
    struct stat viewed {};
    ASSERT_EQ(lstat(at("hello.txt").c_str(), &viewed), 0);
    EXPECT_EQ(viewed.st_ino, file.st_ino) << "the view shows the guest's inode numbers";
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(mount_point_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"big.bin", "docs", "hello.txt", "link", "lost+found"}));

    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(0)}));

    // The guest image, once its driver has let go, is clean and holds it all.
    guest_->unmount();
    ASSERT_FALSE(guest_->mounted());
    std::string report;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image_}, &report), 0) << report;
    std::string shown;
    EXPECT_EQ(
        mounttest::run_tool({"/sbin/debugfs", "-R", "cat /docs/kept.txt", image_}, &shown, true),
        0);
    EXPECT_EQ(shown, "first\nsecond\n");
}

// Linux programs see through the guard what the guest volume itself gives
// them: open flags, truncation, rename flags, fallocate, times, copies,
// seeks, mode changes, rsync -a and cp -a.
TEST_F(Guard, LinuxFileSemanticsPassThrough) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    for (const semantics::Case &check : semantics::cases()) {
        SCOPED_TRACE(check.name);
        const std::string directory = at(check.name);
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        check.check(directory);
    }
    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    guest_->unmount();
    ASSERT_FALSE(guest_->mounted());
    std::string report;
    EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image_}, &report), 0) << report;
}

TEST_F(Guard, RefusesWhatWouldLeaveThePrivateVolume) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("a"), "A", O_TRUNC, 0600));
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("b"), "B", O_TRUNC, 0600));
    ASSERT_EQ(mkdir(at("full").c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("full/x"), "x", O_TRUNC, 0600));

    using mounttest::attempt;
    using mounttest::Attempt;
    // A POSIX access-control list as the kernel takes it (version 2; user
    // owner rw-, group owner ---, others ---; little-endian tag, permissions
    // and an undefined id per entry).
    static const uint32_t kOwnerOnlyAcl[] = {2,          0x00060001, 0xffffffff, 0x00000004,
                                             0xffffffff, 0x00000020, 0xffffffff};
    struct Case {
        const char *name;
        Attempt outcome;
        int error;
    };
    const std::string long_name(256, 'n');
    const Case cases[] = {
        {"hard link", attempt(link(at("a").c_str(), at("a2").c_str())), ENOTSUP},
        {"FIFO", attempt(mkfifo(at("fifo").c_str(), 0600)), ENOTSUP},
        {"device", attempt(mknod(at("null").c_str(), S_IFCHR | 0600, makedev(1, 3))), ENOTSUP},
        {"whiteout rename",
         attempt(renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("w").c_str(), RENAME_WHITEOUT)),
         ENOTSUP},
        {"exclusive rename onto a name",
         attempt(renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_NOREPLACE)),
         EEXIST},
        {"non-empty directory", attempt(rmdir(at("full").c_str())), EEXIST},
        {"a 256-byte name", attempt(open(at(long_name).c_str(), O_RDONLY | O_CLOEXEC)),
         ENAMETOOLONG},
        {"a 256-byte name created",
         attempt(open(at(long_name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), ENAMETOOLONG},
        {"empty attribute value", attempt(setxattr(at("a").c_str(), "user.empty", "", 0, 0)),
         EPERM},
        {"security attribute set",
         attempt(setxattr(at("a").c_str(), "user.com.apple.system.Security", "x", 1, 0)), EPERM},
        {"security attribute removed",
         attempt(removexattr(at("a").c_str(), "user.com.apple.system.Security")), EPERM},
        // Access-control lists are refused as a volume without them refuses
        // them, which copying programs take as "keep the mode only".
        {"access ACL set",
         attempt(setxattr(at("a").c_str(), "system.posix_acl_access", kOwnerOnlyAcl,
                          sizeof kOwnerOnlyAcl, 0)),
         EOPNOTSUPP},
        {"default ACL set on a directory",
         attempt(setxattr(at("full").c_str(), "system.posix_acl_default", kOwnerOnlyAcl,
                          sizeof kOwnerOnlyAcl, 0)),
         EOPNOTSUPP},
        {"access ACL removed", attempt(removexattr(at("a").c_str(), "system.posix_acl_access")),
         EOPNOTSUPP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.result, -1);
        EXPECT_EQ(c.outcome.error, c.error);
    }
    EXPECT_FALSE(exists(guest_->file("a2")));
    EXPECT_FALSE(exists(guest_->file("fifo")));
    EXPECT_EQ(mounttest::read_all(guest_->file("b")), "B");
    EXPECT_TRUE(exists(guest_->file("full/x")));

    // What passes: an exchange, an empty Finder record stored as 32 zero
    // bytes, and reading the security attribute.
    // An exchange reaches the guest, which answers for itself (fuse2fs has
    // no exchange and refuses it with EINVAL).
    Attempt exchange =
        attempt(renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_EXCHANGE));
    if (exchange.result == 0) {
        EXPECT_EQ(mounttest::read_all(guest_->file("a")), "B");
        EXPECT_EQ(mounttest::read_all(guest_->file("b")), "A");
    } else {
        Attempt direct = attempt(renameat2(AT_FDCWD, guest_->file("a").c_str(), AT_FDCWD,
                                           guest_->file("b").c_str(), RENAME_EXCHANGE));
        EXPECT_EQ(exchange.error, direct.error);
        EXPECT_NE(exchange.error, ENOTSUP);
    }
    ASSERT_EQ(setxattr(at("a").c_str(), "user.com.apple.FinderInfo", "", 0, 0), 0);
    char finder[64];
    ASSERT_EQ(
        getxattr(guest_->file("a").c_str(), "user.com.apple.FinderInfo", finder, sizeof finder),
        32);
    EXPECT_EQ(std::string(finder, 32), std::string(32, '\0'));
    ASSERT_EQ(setxattr(guest_->file("b").c_str(), "user.com.apple.system.Security", "acl", 3, 0),
              0);
    char security[8] = {};
    EXPECT_EQ(
        getxattr(at("b").c_str(), "user.com.apple.system.Security", security, sizeof security), 3);
    EXPECT_STREQ(security, "acl");

    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
}

TEST_F(Guard, AttributesOfAFifoAnswerPromptly) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    // A FIFO in the guest, put there behind the guard's back.
    ASSERT_EQ(mkfifo(guest_->file("pipe").c_str(), 0600), 0);
    std::string path = at("pipe");
    // On a thread: a guard that blocked in opening the FIFO would hold the
    // call until the test ends the guard.
    std::packaged_task<std::vector<mounttest::Attempt>()> task([path] {
        char value[16];
        char names[256];
        return std::vector<mounttest::Attempt>{
            mounttest::attempt(static_cast<int>(getxattr(path.c_str(), "user.x", value, 16))),
            mounttest::attempt(static_cast<int>(listxattr(path.c_str(), names, sizeof names))),
            mounttest::attempt(chmod(path.c_str(), 0640)),
        };
    });
    std::future<std::vector<mounttest::Attempt>> answers = task.get_future();
    std::thread caller(std::move(task));
    bool answered = answers.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the guard blocked on the FIFO";
    if (!answered) {
        guard_.reset();  // ends the guard, which fails the blocked call
    }
    caller.join();
    if (answered) {
        std::vector<mounttest::Attempt> results = answers.get();
        EXPECT_EQ(results[0].error, ENODATA);
        EXPECT_EQ(results[1].result, 0);
        EXPECT_EQ(results[2].result, 0);
        struct stat status {};
        ASSERT_EQ(stat(guest_->file("pipe").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        Outcome outcome = stop_guard();
        EXPECT_EQ(outcome.status, 0) << outcome.errors;
    }
}

TEST_F(Guard, AKilledWorkerFailsEveryLaterModification) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("before.txt"), "kept\n", O_TRUNC, 0600));
    int open_file = open(at("open.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(open_file, 0);
    ASSERT_EQ(write(open_file, "x", 1), 1);
    // Open across the failure, changing nothing after it.
    int idle_writer = open(at("idle.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(idle_writer, 0);
    ASSERT_EQ(write(idle_writer, "i", 1), 1);
    int early_reader = open(at("before.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(early_reader, 0);

    ASSERT_EQ(kill(worker_->filesystem_pid(), SIGKILL), 0);
    EXPECT_EQ(worker_->wait_filesystem_exit(std::chrono::seconds(10)), -1);

    using mounttest::attempt;
    EXPECT_EQ(attempt(static_cast<int>(write(open_file, "y", 1))).error, EIO);
    EXPECT_EQ(attempt(open(at("after.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).error,
              EIO);
    EXPECT_EQ(attempt(mkdir(at("dir").c_str(), 0700)).error, EIO);
    EXPECT_EQ(attempt(open(at("before.txt").c_str(), O_WRONLY | O_CLOEXEC)).error, EIO);
    EXPECT_EQ(attempt(unlink(at("before.txt").c_str())).error, EIO);
    // Only the file whose write failed reports it when closed.
    EXPECT_EQ(attempt(close(open_file)).error, EIO);
    EXPECT_EQ(attempt(close(idle_writer)).error, 0);
    EXPECT_EQ(attempt(close(early_reader)).error, 0);
    // Reads go on, and close cleanly.
    int reader = open(at("before.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    char text[16] = {};
    EXPECT_EQ(read(reader, text, sizeof text), 5);
    EXPECT_STREQ(text, "kept\n");
    EXPECT_EQ(attempt(close(reader)).error, 0);
    EXPECT_FALSE(exists(guest_->file("after.txt")));

    // The guard's own activity record carries the failure.
    xqm_activity_status record{};
    ASSERT_EQ(xqm_activity_get(dir_.file("guard.sock").c_str(), &record), 0);
    EXPECT_EQ(record.write_error, 5);
    EXPECT_EQ(record.pid, guard_->pid());

    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(5)}));
}

TEST_F(Guard, AStoppedWorkerIsNoLongerTrusted) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("before.txt"), "kept\n", O_TRUNC, 0600));
    const pid_t worker = worker_->filesystem_pid();
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    ASSERT_TRUE(mounttest::wait_for([&] { return xqm_process_stopped(worker) == 1; },
                                    std::chrono::seconds(5)));
    EXPECT_EQ(mounttest::attempt(mkdir(at("dir").c_str(), 0700)).error, EIO);
    // Going on again does not clear the failure.
    ASSERT_EQ(kill(worker, SIGCONT), 0);
    EXPECT_EQ(mounttest::attempt(unlink(at("before.txt").c_str())).error, EIO);
    EXPECT_EQ(mounttest::read_all(at("before.txt")), "kept\n");

    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(5)}));
}

TEST_F(Guard, AGuestVolumeThatFailsFailsEveryLaterModification) {
    ASSERT_NO_FATAL_FAILURE(start_worker());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    int open_file = open(at("open.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(open_file, 0);
    pid_t driver = guest_->driver();
    ASSERT_GT(driver, 0);
    ASSERT_EQ(kill(driver, SIGKILL), 0);
    // Gone, or a zombie nobody reaps (it runs detached).
    ASSERT_TRUE(mounttest::wait_for([&] { return xqm_process_start(driver) == 0; },
                                    std::chrono::seconds(10)));

    // A name is looked up first, and the lookup fails on its own; a write
    // to an open file reaches the guard, which finds the volume gone.
    EXPECT_NE(mounttest::attempt(mkdir(at("dir").c_str(), 0700)).error, 0);
    EXPECT_EQ(mounttest::attempt(static_cast<int>(write(open_file, "x", 1))).error, EIO);
    close(open_file);
    xqm_activity_status record{};
    ASSERT_EQ(xqm_activity_get(dir_.file("guard.sock").c_str(), &record), 0);
    EXPECT_EQ(record.write_error, 5);

    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(5)}));
}

TEST_F(Guard, AWorkerOutOfSpaceFailsModificationsWithNoSpace) {
    ASSERT_NO_FATAL_FAILURE(start_stand_in());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("before.txt"), "kept\n", O_TRUNC, 0600));

    ASSERT_TRUE(stand_in_->report(28));
    using mounttest::attempt;
    EXPECT_EQ(attempt(open(at("after.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).error,
              ENOSPC);
    EXPECT_EQ(attempt(rename(at("before.txt").c_str(), at("moved.txt").c_str())).error, ENOSPC);
    EXPECT_EQ(mounttest::read_all(at("before.txt")), "kept\n");
    // The first failure stays, whatever the worker reports next.
    ASSERT_TRUE(stand_in_->report(0));
    EXPECT_EQ(attempt(mkdir(at("dir").c_str(), 0700)).error, ENOSPC);

    // A new guard refuses a worker that carries an error when it starts.
    ASSERT_TRUE(stand_in_->report(28));
    const std::string second_mount_point = workertest::new_mount_point() + "-volume";
    std::vector<std::string> second = arguments();
    second[1] = second_mount_point;
    second[6] = dir_.file("second.sock");
    ContainerDir elsewhere;  // its output files, apart from the running guard's
    Outcome refused = workertest::run_worker(elsewhere, kGuard, second, "1");
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_FALSE(exists(second_mount_point));

    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(28)}));
}

// A worker whose answers come late, long after the guard stopped waiting for
// each (its activity thread does not get to run in time on a busy machine),
// is asked again: a late answer proves nothing, so the guard starts, every
// change goes through and the volume ends healthy.
TEST_F(Guard, ALateAnswerOfTheWorkerIsAskedForAgain) {
    ASSERT_NO_FATAL_FAILURE(start_stand_in());
    ASSERT_NO_FATAL_FAILURE(start_guard());
    ASSERT_TRUE(stand_in_->answer_late());
    // Each change asks the worker before it and twice after it.
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("a.txt"), "written\n", O_TRUNC, 0600));
    EXPECT_EQ(mkdir(at("dir").c_str(), 0700), 0);
    EXPECT_EQ(rename(at("a.txt").c_str(), at("dir/b.txt").c_str()), 0);
    EXPECT_EQ(mounttest::read_all(guest_->file("dir/b.txt")), "written\n");
    xqm_activity_status record{};
    ASSERT_EQ(xqm_activity_get(dir_.file("guard.sock").c_str(), &record), 0);
    EXPECT_EQ(record.write_error, 0);
    Outcome outcome = stop_guard();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(0)}));

    // A guard that starts while the answers come late starts all the same.
    ASSERT_NO_FATAL_FAILURE(start_guard());
    ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at("c.txt"), "again\n", O_TRUNC, 0600));
    outcome = stop_guard();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(0)}));
    EXPECT_EQ(mounttest::read_all(guest_->file("c.txt")), "again\n");
}

// However late its answers, a worker that the process table shows stopped or
// ended, or whose record names a later process with its pid, fails the
// volume at the next change.
TEST_F(Guard, AStoppedEndedOrReplacedWorkerFailsTheVolumeWhateverItsAnswers) {
    struct Case {
        const char *name;
        std::function<void(StandInWorker &)> end;
        std::function<void(StandInWorker &)> after = [](StandInWorker &) {};
    };
    const Case cases[] = {
        {"stopped",
         [](StandInWorker &worker) {
             ASSERT_EQ(kill(worker.pid(), SIGSTOP), 0);
             ASSERT_TRUE(mounttest::wait_for([&] { return xqm_process_stopped(worker.pid()) == 1; },
                                             std::chrono::seconds(10)));
         },
         [](StandInWorker &worker) { kill(worker.pid(), SIGCONT); }},
        {"ended", [](StandInWorker &worker) { worker.kill_now(); }},
        {"replaced", [](StandInWorker &worker) { ASSERT_TRUE(worker.order("replaced")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A killed worker leaves its socket behind.
        ASSERT_NO_FATAL_FAILURE(start_stand_in(std::string(c.name) + ".sock"));
        ASSERT_TRUE(stand_in_->answer_late());
        ASSERT_NO_FATAL_FAILURE(start_guard());
        const std::string name = std::string(c.name) + ".txt";
        ASSERT_NO_FATAL_FAILURE(mounttest::write_file(at(name), "kept\n", O_TRUNC, 0600));
        ASSERT_NO_FATAL_FAILURE(c.end(*stand_in_));
        EXPECT_EQ(mounttest::attempt(mkdir(at(c.name).c_str(), 0700)).error, EIO);
        EXPECT_EQ(mounttest::attempt(unlink(at(name).c_str())).error, EIO);
        EXPECT_EQ(mounttest::read_all(at(name)), "kept\n");
        Outcome outcome = stop_guard();
        EXPECT_EQ(outcome.status, 1) << outcome.errors;
        EXPECT_EQ(outcome.out, (std::vector<std::string>{kReady, unmounted_line(5)}));
        c.after(*stand_in_);
        guard_.reset();
        stand_in_.reset();
    }
}

}  // namespace
