// The mount service's writable disk-image road end to end, with real
// components: quorlin-apfs-worker serving disk.raw, the guest mounted
// read-write on it, quorlin-apfs-guard showing it at the user's mount point,
// and the service's teardown that stops the guard, detaches the guest,
// confirms the detach to the worker and completes or keeps the container's
// write session, refusing to touch anything of a stopped or vanished
// process. No APFS writer runs here, so an ext4 guest written by
// fuse2fs stands where the APFS volume stands (test builds carry it). The
// product offers this road for no format, so the service's own steps are
// reached through its test access rather than a control request.
#include "mount_support.h"
#include "quorlin/engine_failure.h"
#include "quorlin/mount_messages.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/service/mount_service.h"
#include "runtime/runtime.h"
#include "testsupport/credential_request.h"
#include "testsupport/process.h"
#include "worker_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorlin {

// The two ends of the road as the admission and a later "unmount" reach them.
struct MountServiceTestAccess {
    // The record a writable disk-image mount starts with, saved, then the
    // road from the worker's start to the guard's volume; a failure tears
    // the session down as the mount's failure path does.
    // `session` holds the record from its first save on, also when this
    // throws.
    static void mount(MountService &service, const std::string &container,
                      const std::string &credentials, MountSession &session) {
        char root[1024];
        if (xqm_mount_root(root, sizeof root) != 0) {
            throw EngineFailure("test", "no mount root");
        }
        service.mountRoot_ = root;
        MountService::privateDirectory(root);
        struct stat file {};
        if (stat(container.c_str(), &file) != 0) {
            throw EngineFailure("test", "no container");
        }
        MountPreferences preferences;
        preferences.readOnly = false;
        session.id = Uuid::random();
        session.operationID = Uuid::random();
        session.path = container;
        session.sourceDevice = static_cast<std::uint64_t>(file.st_dev);
        session.sourceInode = static_cast<std::uint64_t>(file.st_ino);
        session.fusePath = std::string(root) + "/" + session.id.text();
        session.guestPath = session.fusePath + "-volume";
        session.phase = MountPhase::starting;
        session.preferences = preferences;
        session.filesystemBackend = "apfs";
        session.finderName = "Box";
        session.version = session.recordVersion();
        MountService::privateDirectory(service.sessionDirectory(session.id));
        service.save(session);

        MountRequest request;
        request.version = 8;
        request.operationID = session.operationID;
        request.action = "mount";
        request.path = container;
        request.preferences = preferences;
        const SecretBytes secret = SecretBytes::copyOf(credentials);
        const std::string volumeName = "Box";
        try {
            service.road(session)->start(
                session, MountService::RoadStart{request, secret, volumeName, [] {}});
        } catch (...) {
            const auto found = service.sessions_.find(session.id);
            try {
                service.cleanup(found != service.sessions_.end() ? found->second : session, true);
            } catch (...) {
            }
            throw;
        }
    }

    // An "unmount" request, sent again once when the worker was still
    // closing the container, as a client retries.
    static void unmount(MountService &service, const Uuid &id) {
        try {
            service.cleanup(service.sessions_.at(id), true);
        } catch (const EngineFailure &failure) {
            const MountSession &kept = service.sessions_.at(id);
            if (failure.code() != "worker" || kept.phase != MountPhase::detached) {
                throw;
            }
            const pid_t worker = static_cast<pid_t>(kept.workerPID);
            for (int check = 0; check < 200 && xqm_process_start(worker) == kept.workerStart;
                 ++check) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            service.cleanup(service.sessions_.at(id), true);
        }
    }

    static std::string sessionDirectory(const MountService &service, const Uuid &id) {
        return service.sessionDirectory(id);
    }

    // The guard's start alone, on a saved record; the session as it was left.
    static MountSession startGuard(MountService &service, MountSession session) {
        char root[1024];
        if (xqm_mount_root(root, sizeof root) == 0) {
            service.mountRoot_ = root;
        }
        MountService::privateDirectory(service.sessionDirectory(session.id));
        service.save(session);
        try {
            service.writableImageRoad_->startGuard(session);
        } catch (...) {
            service.sessions_[session.id] = session;
            throw;
        }
        return session;
    }

    // The write completion alone, on a saved record.
    static void completeWrite(MountService &service, MountSession &session, bool dismissing) {
        MountService::privateDirectory(service.sessionDirectory(session.id));
        service.save(session);
        service.writableImageRoad_->completeWrite(session, dismissing);
    }
};

}  // namespace quorlin

namespace {

using quorlin::EngineFailure;
using quorlin::MountService;
using quorlin::MountServiceOptions;
using quorlin::MountServiceTestAccess;
using quorlin::MountSession;
using workertest::ContainerDir;
using workertest::kPassword;
using workertest::marks_of;
using workertest::member;
using workertest::read_text;
using workertest::write_text;

constexpr const char *kKept =
    "\nCheck or recover the container before writing again. Dismissing this error removes the "
    "session record, not the recovery marker beside the container.";
// The same for a container that keeps its write sessions itself.
constexpr const char *kKeptInside =
    "\nThe container may keep an unfinished write session: mount it read-only to copy its files "
    "as they were last saved, or repair it into a verified encrypted copy (brimvale repair) before "
    "writing again. Dismissing this error removes only the session record.";

bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

bool process_gone(pid_t pid) {
    return mounttest::wait_for([&] { return kill(pid, 0) != 0 || xqm_process_start(pid) == 0; },
                               std::chrono::seconds(10));
}

template <class Call>
EngineFailure failure_of(Call call) {
    try {
        call();
    } catch (const EngineFailure &failure) {
        return failure;
    }
    return EngineFailure("", "");
}

class WritableImageRoad : public testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_WRITABLE(dir_);
        if (access("/usr/bin/fuse2fs", X_OK) != 0) {
            GTEST_SKIP() << "fuse2fs is not installed";
        }
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        MountServiceOptions options;
        options.programs = testsupport::bin_dir();
        service_ = std::make_unique<MountService>(runtime_, options);
    }

    // Every mount the road made is gone, whatever the test did: the guard's
    // volume, the guest, then disk.raw's volume; the children are stopped.
    void TearDown() override {
        for (const MountSession &session : made_) {
            const std::string private_mount =
                MountServiceTestAccess::sessionDirectory(*service_, session.id) + "/apfs";
            for (const std::string &path : {session.guestPath, private_mount, session.fusePath}) {
                if (mounttest::is_mounted(path)) {
                    mounttest::wait_for(
                        [&] {
                            return mounttest::run_tool({"/usr/bin/fusermount3", "-u", path}) == 0;
                        },
                        std::chrono::seconds(5));
                    if (mounttest::is_mounted(path)) {
                        mounttest::run_tool({"/bin/umount", "-l", path});
                    }
                }
                rmdir(path.c_str());
            }
            for (std::int64_t pid :
                 {std::int64_t{session.workerPID}, std::int64_t{session.guardPID.value_or(0)}}) {
                if (pid > 0 && !process_gone(static_cast<pid_t>(pid))) {
                    kill(static_cast<pid_t>(pid), SIGKILL);
                }
            }
        }
        service_.reset();
    }

    std::string container(bool compressed) {
        std::string path = dir_.file("box.xqm");
        EXPECT_NO_FATAL_FAILURE(workertest::create_container(path, 32, "ext4", compressed));
        return path;
    }

    MountSession mount(const std::string &path) {
        MountSession session;
        try {
            MountServiceTestAccess::mount(*service_, path, request_, session);
        } catch (...) {
            made_.push_back(session);
            throw;
        }
        made_.push_back(session);
        return session;
    }

    // The session as the service now records it.
    MountSession current(const MountSession &session) const {
        return service_->sessions().at(session.id);
    }

    // The worker's own verdict on the container's next writable mount: the
    // code of its refusal, or "" when it would serve.
    std::string next_writable_mount(const std::string &path) {
        std::string mount_point = workertest::new_mount_point();
        std::vector<std::string> identity = workertest::device_and_inode(path);
        workertest::WorkerRun run(
            dir_, "quorlin-apfs-worker",
            {"mount", path, mount_point, identity[0], identity[1], dir_.file("probe.sock")},
            request_);
        if (run.wait_mounted(mount_point)) {
            mounttest::run_tool({"/usr/bin/fusermount3", "-u", mount_point});
            run.wait_exit();
            return "";
        }
        run.wait_exit();
        return member(workertest::lines(run.output())[0], "code");
    }

    bool write_recovery_required(const std::string &path) {
        std::string output;
        EXPECT_EQ(workertest::engine({"verify", path}, request_, &output), 0) << output;
        return member(testsupport::last_line(output), "writeRecoveryRequired") == "true";
    }

    // The guest exported and checked: clean, with the file's text.
    void expect_clean_export_with(const std::string &path, const std::string &name,
                                  const std::string &text) {
        std::string image = workertest::exported_image(dir_, path, request_);
        std::string fsck;
        EXPECT_EQ(mounttest::run_tool({"/sbin/e2fsck", "-fn", image}, &fsck), 0) << fsck;
        std::string content;
        EXPECT_EQ(mounttest::run_tool({"/sbin/debugfs", "-R", "cat /" + name, image}, &content), 0);
        EXPECT_NE(content.find(text), std::string::npos) << content;
    }

    void expect_gone(const MountSession &session) {
        const std::string directory =
            MountServiceTestAccess::sessionDirectory(*service_, session.id);
        EXPECT_FALSE(service_->sessions().contains(session.id));
        EXPECT_FALSE(exists(directory));
        for (const std::string &path : {session.guestPath, session.fusePath}) {
            EXPECT_FALSE(mounttest::is_mounted(path)) << path;
            EXPECT_FALSE(exists(path)) << path;
        }
        EXPECT_TRUE(process_gone(session.workerPID));
        EXPECT_TRUE(process_gone(session.guardPID.value_or(0)));
    }

    ContainerDir dir_;
    std::string runtime_ = dir_.file("run");
    std::string request_ = testsupport::password_request(kPassword);
    std::unique_ptr<MountService> service_;
    std::vector<MountSession> made_;
};

TEST_F(WritableImageRoad, FilesWrittenThroughTheGuardPersistAndTheMarksAreCompleted) {
    const std::string box = container(false);
    const MountSession session = mount(box);
    const MountSession mounted = current(session);
    EXPECT_EQ(mounted.phase, quorlin::MountPhase::mounted);
    ASSERT_TRUE(mounted.info);
    EXPECT_EQ(mounted.info->embeddedWriteSession, std::optional<bool>(false));
    ASSERT_TRUE(mounted.guardPID && mounted.guestDevice && mounted.nativeDevice);

    struct stat point {};
    ASSERT_EQ(stat(session.guestPath.c_str(), &point), 0);
    EXPECT_EQ(point.st_mode & 07777, 0700u);
    EXPECT_EQ(point.st_uid, geteuid());
    struct stat image {};
    ASSERT_EQ(stat((session.fusePath + "/disk.raw").c_str(), &image), 0);
    EXPECT_EQ(image.st_mode & 07777, 0600u);
    EXPECT_TRUE(marks_of(box).attribute);
    EXPECT_TRUE(marks_of(box).file);

    ASSERT_EQ(mkdir((session.guestPath + "/notes").c_str(), 0700), 0);
    ASSERT_TRUE(write_text(session.guestPath + "/notes/kept.txt", "kept through the guard\n"));
    ASSERT_TRUE(write_text(session.guestPath + "/big.bin", std::string(1 << 20, 'b')));
    EXPECT_EQ(read_text(session.guestPath + "/notes/kept.txt"), "kept through the guard\n");

    // A program that holds a file of the volume: the unmount says that a
    // program uses it, and leaves everything mounted.
    const int held = open((session.guestPath + "/notes/kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const EngineFailure refused =
        failure_of([&] { MountServiceTestAccess::unmount(*service_, session.id); });
    close(held);
    EXPECT_EQ(refused.code(), "unmount");
    EXPECT_EQ(refused.message(), quorlin::MountText::volumeInUse);
    EXPECT_EQ(current(session).phase, quorlin::MountPhase::mounted);
    EXPECT_TRUE(mounttest::is_mounted(session.guestPath));

    MountServiceTestAccess::unmount(*service_, session.id);
    expect_gone(mounted);
    // Both ends ended cleanly: the service removed the marks.
    EXPECT_FALSE(marks_of(box).attribute);
    EXPECT_FALSE(marks_of(box).file);
    expect_clean_export_with(box, "notes/kept.txt", "kept through the guard");
    EXPECT_EQ(next_writable_mount(box), "");
}

TEST_F(WritableImageRoad, SessionInsideTheContainerIsFinishedAfterTheConfirmedDetach) {
    const std::string box = container(true);
    const MountSession session = mount(box);
    ASSERT_TRUE(current(session).info);
    EXPECT_EQ(current(session).info->embeddedWriteSession, std::optional<bool>(true));
    EXPECT_FALSE(marks_of(box).attribute);
    ASSERT_TRUE(write_text(session.guestPath + "/inside.txt", "inside\n"));

    const MountSession mounted = current(session);
    MountServiceTestAccess::unmount(*service_, session.id);
    expect_gone(mounted);
    EXPECT_FALSE(write_recovery_required(box));
    expect_clean_export_with(box, "inside.txt", "inside");
}

// A stopped worker or guard is not the recorded live process: teardown
// touches nothing and says why; once it runs again, the next teardown ends
// the session cleanly.
TEST_F(WritableImageRoad, StoppedWorkerOrGuardLeavesEverythingMounted) {
    const std::string box = container(false);
    const MountSession session = mount(box);
    ASSERT_TRUE(write_text(session.guestPath + "/kept.txt", "kept\n"));
    const MountSession mounted = current(session);
    struct Case {
        const char *name;
        pid_t pid;
        const char *code;
    };
    const std::vector<Case> cases = {
        {"worker", static_cast<pid_t>(mounted.workerPID), "workerPaused"},
        {"guard", static_cast<pid_t>(*mounted.guardPID), "backendRecovery"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
        ASSERT_TRUE(mounttest::wait_for([&] { return xqm_process_stopped(c.pid) != 0; },
                                        std::chrono::seconds(5)));
        const EngineFailure stopped =
            failure_of([&] { MountServiceTestAccess::unmount(*service_, session.id); });
        ASSERT_EQ(kill(c.pid, SIGCONT), 0);
        EXPECT_EQ(stopped.code(), c.code) << stopped.message();
        EXPECT_EQ(current(session).phase, quorlin::MountPhase::mounted);
        EXPECT_TRUE(mounttest::is_mounted(session.guestPath));
        EXPECT_TRUE(mounttest::is_mounted(session.fusePath));
    }
    EXPECT_EQ(read_text(session.guestPath + "/kept.txt"), "kept\n");
    MountServiceTestAccess::unmount(*service_, session.id);
    expect_gone(mounted);
    EXPECT_FALSE(marks_of(box).file);
    expect_clean_export_with(box, "kept.txt", "kept");
}

// A guard that ends with an error (its worker was stopped while a write came
// in) sends no confirmation: the write session stays open for recovery, the
// session ends in "writeFailed", and dismissing it removes only the record.
TEST_F(WritableImageRoad, UncleanGuardKeepsTheWriteSessionForRecovery) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "inside the container" : "marked beside it");
        const std::string box = container(compressed);
        const MountSession session = mount(box);
        ASSERT_TRUE(write_text(session.guestPath + "/before.txt", "before\n"));
        int fd = open((session.guestPath + "/before.txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(kill(static_cast<pid_t>(session.workerPID), SIGSTOP), 0);
        // The stop takes effect when the worker is next scheduled: a write
        // sent before that would be let through and then wait on it forever.
        ASSERT_TRUE(mounttest::wait_for(
            [&] { return xqm_process_stopped(static_cast<pid_t>(session.workerPID)) != 0; },
            std::chrono::seconds(5)));
        errno = 0;
        EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
        EXPECT_EQ(errno, EIO);
        ASSERT_EQ(kill(static_cast<pid_t>(session.workerPID), SIGCONT), 0);
        close(fd);

        const MountSession mounted = current(session);
        const EngineFailure kept =
            failure_of([&] { MountServiceTestAccess::unmount(*service_, session.id); });
        EXPECT_EQ(kept.code(), "writeFailed");
        const char *const tail = compressed ? kKeptInside : kKept;
        EXPECT_EQ(kept.message(),
                  std::string("Successful APFS write completion was not confirmed.") + tail);
        ASSERT_TRUE(service_->sessions().contains(session.id));
        EXPECT_EQ(current(session).phase, quorlin::MountPhase::writeFailed);
        for (const std::string &path : {session.guestPath, session.fusePath}) {
            EXPECT_FALSE(mounttest::is_mounted(path)) << path;
        }
        EXPECT_EQ(workertest::lines(
                      read_text(MountServiceTestAccess::sessionDirectory(*service_, session.id) +
                                "/guard.json"))
                      .back(),
                  "{\"version\":1,\"event\":\"unmounted\",\"error\":5}");
        if (compressed) {
            EXPECT_TRUE(write_recovery_required(box));
        } else {
            EXPECT_TRUE(marks_of(box).attribute);
            EXPECT_TRUE(marks_of(box).file);
        }
        EXPECT_EQ(next_writable_mount(box), compressed ? "filesystem" : "identity");

        // Dismissing removes the record and leaves the container's marks.
        MountServiceTestAccess::unmount(*service_, session.id);
        expect_gone(mounted);
        if (!compressed) {
            EXPECT_TRUE(marks_of(box).file);
        }
        ASSERT_EQ(unlink(box.c_str()), 0);
        unlink((box + ".quorlin-write-session").c_str());
    }
}

// A worker killed during a session: the guard fails the next write with EIO,
// and teardown stops before the guest, whose image is gone, leaving the
// session and the marks for recovery.
TEST_F(WritableImageRoad, KilledWorkerFailsWritesAndKeepsTheSession) {
    const std::string box = container(false);
    const MountSession session = mount(box);
    ASSERT_TRUE(write_text(session.guestPath + "/before.txt", "before\n"));
    int fd = open((session.guestPath + "/before.txt").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(session.workerPID), SIGKILL), 0);
    ASSERT_TRUE(process_gone(static_cast<pid_t>(session.workerPID)));
    errno = 0;
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);

    const EngineFailure stopped =
        failure_of([&] { MountServiceTestAccess::unmount(*service_, session.id); });
    EXPECT_EQ(stopped.code(), "backendRecovery") << stopped.message();
    ASSERT_TRUE(service_->sessions().contains(session.id));
    EXPECT_FALSE(mounttest::is_mounted(session.guestPath));
    EXPECT_EQ(workertest::lines(
                  read_text(MountServiceTestAccess::sessionDirectory(*service_, session.id) +
                            "/guard.json"))
                  .back(),
              "{\"version\":1,\"event\":\"unmounted\",\"error\":5}");
    EXPECT_TRUE(marks_of(box).attribute);
    EXPECT_TRUE(marks_of(box).file);
    EXPECT_EQ(next_writable_mount(box), "identity");
}

// The service's guard control on its own, without a served image: the
// completion of a write session marked beside the container, on real files
// (the marks go only when both ends confirmed a clean end and the container
// and its marker are still the recorded ones, no one holds the container
// open, and the session is not being dismissed), and guard starts that fail.
class GuardControl : public testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_WRITABLE(dir_);
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        MountServiceOptions options;
        options.programs = testsupport::bin_dir();
        service_ = std::make_unique<MountService>(runtime_, options);
        ASSERT_TRUE(write_text(box_, "container"));
        ASSERT_EQ(chmod(box_.c_str(), 0600), 0);
        ASSERT_TRUE(write_text(marker_, ""));
        ASSERT_EQ(chmod(marker_.c_str(), 0600), 0);
        const char name[] = "box.xqm.quorlin-write-session";
        ASSERT_EQ(
            setxattr(box_.c_str(), "user.org.brimvale.write-session", name, sizeof name - 1, 0), 0);
    }

    // A session whose worker and guard printed `worker_end` and `guard_end`,
    // with the marks as they are on disk now.
    MountSession session(const std::string &worker_end, const std::string &guard_end) {
        struct stat container {};
        struct stat marker {};
        EXPECT_EQ(stat(box_.c_str(), &container), 0);
        EXPECT_EQ(stat(marker_.c_str(), &marker), 0);
        MountSession s;
        s.id = quorlin::Uuid::random();
        s.operationID = s.id;
        s.path = box_;
        s.sourceDevice = static_cast<std::uint64_t>(container.st_dev);
        s.sourceInode = static_cast<std::uint64_t>(container.st_ino);
        s.fusePath = "/nonexistent";
        s.guestPath = "/nonexistent-volume";
        s.phase = quorlin::MountPhase::detached;
        s.filesystemBackend = "apfs";
        s.guardPID = 1;
        s.info = quorlin::ContainerInfo::fromJson(quorlin::Json{
            {"format", "Salted"},
            {"cipher", "AES-256-XTS"},
            {"filesystem", "ext"},
            {"size", 1048576},
            {"verified", true},
            {"recoveryRequired", false},
            {"plaintext", false},
            {"isCD", false},
            {"memoryLocked", true},
            {"embeddedWriteSession", false},
            {"writeMarkerDevice", static_cast<std::uint64_t>(marker.st_dev)},
            {"writeMarkerInode", static_cast<std::uint64_t>(marker.st_ino)},
        });
        const std::string directory = MountServiceTestAccess::sessionDirectory(*service_, s.id);
        MountService::privateDirectory(directory);
        EXPECT_TRUE(write_text(directory + "/worker.json", "{}\n" + worker_end + "\n"));
        EXPECT_TRUE(write_text(directory + "/guard.json", guard_end + "\n"));
        return s;
    }

    ContainerDir dir_;
    std::string runtime_ = dir_.file("run");
    std::string box_ = dir_.file("box.xqm");
    std::string marker_ = box_ + ".quorlin-write-session";
    std::unique_ptr<MountService> service_;
};

constexpr const char *kClean = "{\"version\":1,\"event\":\"unmounted\",\"error\":0}";
constexpr const char *kFailed = "{\"version\":1,\"event\":\"unmounted\",\"error\":5}";

TEST_F(GuardControl, RemovesTheMarksOnlyForTheRecordedCleanSession) {
    struct Case {
        const char *name;
        const char *worker_end;
        const char *guard_end;
        std::function<void(const std::string &marker)> change;  // after the record is made
        const char *failure;                                    // "" when the marks go
    };
    const char *unconfirmed = "Successful APFS write completion was not confirmed.";
    const char *changed =
        "The container or its write recovery marker changed. The marker was retained.";
    // The clean case last: it removes the marks the others keep.
    const std::vector<Case> cases = {
        {"worker failed", kFailed, kClean, nullptr, unconfirmed},
        {"guard failed", kClean, kFailed, nullptr, unconfirmed},
        {"guard printed nothing", kClean, "", nullptr, unconfirmed},
        {"marker mode 0644", kClean, kClean,
         [](const std::string &marker) { chmod(marker.c_str(), 0644); }, changed},
        {"marker with two links", kClean, kClean,
         [](const std::string &marker) { link(marker.c_str(), (marker + ".2").c_str()); }, changed},
        {"marker replaced", kClean, kClean,
         [](const std::string &marker) {
             rename(marker.c_str(), (marker + ".old").c_str());
             write_text(marker, "");
             chmod(marker.c_str(), 0600);
         },
         changed},
        {"clean", kClean, kClean, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MountSession s = session(c.worker_end, c.guard_end);
        if (c.change) {
            c.change(marker_);
        }
        const EngineFailure failure =
            failure_of([&] { MountServiceTestAccess::completeWrite(*service_, s, false); });
        if (std::string(c.failure).empty()) {
            EXPECT_EQ(failure.code(), "");
            EXPECT_FALSE(marks_of(box_).attribute);
            EXPECT_FALSE(marks_of(box_).file);
            continue;
        }
        EXPECT_EQ(failure.code(), "writeFailed");
        EXPECT_EQ(failure.message(), std::string(c.failure) + kKept);
        EXPECT_EQ(service_->sessions().at(s.id).phase, quorlin::MountPhase::writeFailed);
        EXPECT_TRUE(marks_of(box_).attribute);
        // Put the marker back as it was for the next case.
        unlink((marker_ + ".2").c_str());
        if (exists(marker_ + ".old")) {
            rename((marker_ + ".old").c_str(), marker_.c_str());
        }
        chmod(marker_.c_str(), 0600);
    }
}

TEST_F(GuardControl, KeepsTheMarksWhileTheContainerIsHeldOrTheErrorIsDismissed) {
    MountSession held = session(kClean, kClean);
    int fd = open(box_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
    const EngineFailure failure =
        failure_of([&] { MountServiceTestAccess::completeWrite(*service_, held, false); });
    close(fd);
    EXPECT_EQ(failure.message(), std::string("Cannot finish the write recovery record.") + kKept);
    EXPECT_TRUE(marks_of(box_).attribute);
    EXPECT_TRUE(marks_of(box_).file);

    MountSession dismissed = session(kClean, kClean);
    EXPECT_EQ(failure_of([&] {
                  MountServiceTestAccess::completeWrite(*service_, dismissed, true);
              }).code(),
              "");
    EXPECT_TRUE(marks_of(box_).attribute);
    EXPECT_TRUE(marks_of(box_).file);
}

// Starts that fail before the guard shows anything: a status file left in
// the session directory stops the start before anything runs; a guard that
// refuses its preconditions (here: no private mount to pass through) ends at
// once, and the wait for its volume ends with it.
TEST_F(GuardControl, GuardStartsThatFailLeaveNothingMounted) {
    char root[1024];
    ASSERT_EQ(xqm_mount_root(root, sizeof root), 0);
    MountService::privateDirectory(root);
    for (bool leftover : {true, false}) {
        SCOPED_TRACE(leftover ? "leftover guard.json" : "guard refuses");
        MountSession s = session(kClean, kClean);
        s.guardPID.reset();
        s.fusePath = std::string(root) + "/" + s.id.text();
        s.guestPath = s.fusePath + "-volume";
        s.finderName = "Box";
        s.nativeDevice = "/nonexistent/disk.raw";
        s.workerPID = getpid();
        s.workerStart = xqm_process_start(getpid());
        const std::string directory = MountServiceTestAccess::sessionDirectory(*service_, s.id);
        unlink((directory + "/guard.json").c_str());
        if (leftover) {
            ASSERT_TRUE(write_text(directory + "/guard.json", ""));
        }
        const auto started = std::chrono::steady_clock::now();
        const EngineFailure failure =
            failure_of([&] { MountServiceTestAccess::startGuard(*service_, s); });
        EXPECT_EQ(failure,
                  leftover
                      ? EngineFailure("registry", "Cannot create the worker status file.")
                      : EngineFailure("worker", "The checked APFS filesystem could not start."));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        const MountSession left = service_->sessions().at(s.id);
        EXPECT_EQ(left.guardPID.has_value(), !leftover);
        if (left.guardPID) {
            EXPECT_TRUE(process_gone(static_cast<pid_t>(*left.guardPID)));
        }
        EXPECT_FALSE(mounttest::is_mounted(s.guestPath));
        EXPECT_FALSE(exists(s.guestPath));
    }
}

}  // namespace
