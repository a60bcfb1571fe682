// The mount service's maintenance tears a session down only on proof that it
// is gone. Read-only exFAT containers are mounted on the disk-image road, as
// the "mount" request mounts them (the real engine, the disk-image worker
// serving disk.raw and the guest driver), by a service in the test's own
// process; its maintenance pass then runs during the mount, right after it,
// with a mount table read before the volume was mounted (a slow read) and
// while the worker's entry in the process table cannot be read: each time the
// session stays mounted and its volume answers. A session whose guest volume
// was unmounted behind the service's back is still found and ended; one whose
// worker or guest driver was killed is kept with that failure until the user
// unmounts it.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../mount/worker_support.h"
#include "quorlin/engine_failure.h"
#include "quorlin/service/mount_roads.h"
#include "quorlin/service/mount_service.h"
#include "quorlin/service/mounted_filesystem.h"
#include "runtime/runtime.h"
#include "testsupport/credential_request.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/process.h"

namespace quorlin {

// The steps of a "mount" request and the maintenance pass, reached directly.
struct MountServiceTestAccess {
    // A read-only mount of `container` on the disk-image road: the record a
    // "mount" request saves first (and gives a pending admission), then the
    // road from the worker's start to the guest's volume, with `during` where
    // the mount hands control back (where a network mount's admission runs
    // maintenance). `session` holds the record from its first save on, also
    // when this throws; a failure takes the mount's failure path.
    static void mount(MountService &service, const std::string &container,
                      const SecretBytes &credentials, const std::function<void()> &during,
                      MountSession &session) {
        char root[1024];
        struct stat file {};
        if (xqm_mount_root(root, sizeof root) != 0 || stat(container.c_str(), &file) != 0) {
            throw EngineFailure("test", "no mount root or no container");
        }
        service.mountRoot_ = root;
        MountService::privateDirectory(root);
        session.id = Uuid::random();
        if (service.admission_) {
            service.admission_->sessionID = session.id;
        }
        const std::string directory = service.sessionDirectory(session.id);
        MountService::privateDirectory(directory);
        session.operationID = Uuid::random();
        session.path = container;
        session.sourceDevice = static_cast<std::uint64_t>(file.st_dev);
        session.sourceInode = static_cast<std::uint64_t>(file.st_ino);
        session.fusePath = std::string(root) + "/" + session.id.text();
        session.guestPath = directory + "/Box";
        session.preferences = MountPreferences{};
        session.finderName = "Box";
        session.version = session.recordVersion();
        service.advance(session, MountPhase::starting);

        MountRequest request;
        request.version = 8;
        request.operationID = session.operationID;
        request.action = "mount";
        request.path = container;
        request.preferences = session.preferences;
        const std::string volumeName = "Box";
        try {
            service.road(session)->start(
                session, MountService::RoadStart{request, credentials, volumeName, during});
        } catch (const std::exception &failure) {
            service.undoFailedMount(session, failure);
        }
    }

    // A network mount's admission, pending or ended: its session is the one
    // the next mount creates.
    static void admitting(MountService &service, bool pending) {
        if (pending) {
            service.admission_ = MountService::NetworkAdmission{};
        } else {
            service.admission_.reset();
        }
    }

    static void reconcile(MountService &service) { service.reconcile(); }
    static void reconcile(MountService &service, const std::vector<MountedFilesystem> &table) {
        service.reconcile(table);
    }

    // An "unmount" request.
    static void unmount(MountService &service, const Uuid &id) {
        service.cleanup(service.sessions().at(id), true);
    }
};

}  // namespace quorlin

namespace {

using namespace std::chrono_literals;
using quorlin::MountedFilesystem;
using quorlin::MountPhase;
using quorlin::MountService;
using quorlin::MountServiceTestAccess;
using quorlin::MountSession;

// What the session says once its guest driver, or its worker, has ended.
const char *const kGuestEnded =
    "The filesystem process of this volume has ended, so its folder no longer answers. Unmount "
    "the volume; nothing was written to the container.";
const char *const kWorkerEnded =
    "The mount worker of this volume has ended, so its folder no longer answers. Unmount the "
    "volume; nothing was written to the container.";

bool exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// The entries of a folder, or why it cannot be listed.
std::string listing(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return std::string("cannot list: ") + std::strerror(errno);
    }
    std::set<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        names.insert(entry->d_name);
    }
    closedir(dir);
    std::string text;
    for (const std::string &name : names) {
        text += name + " ";
    }
    return text;
}

// An empty file laid over a process's entry in the process table ("stat"),
// in this program's private mount namespace, while the object lives: the
// process runs on, but nothing can be read of it.
class UnreadableProcess {
  public:
    explicit UnreadableProcess(pid_t pid) : path_("/proc/" + std::to_string(pid) + "/stat") {
        covered_ = mount("/dev/null", path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~UnreadableProcess() {
        if (covered_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    UnreadableProcess(const UnreadableProcess &) = delete;
    UnreadableProcess &operator=(const UnreadableProcess &) = delete;
    bool covered() const { return covered_; }

  private:
    std::string path_;
    bool covered_ = false;
};

class Reconcile : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
        quorlin::MountServiceOptions options;
        options.programs = testsupport::bin_dir();
        service_ = std::make_unique<MountService>(runtime_, options);
        container_ = dir_.file("box.xqm");
        ASSERT_NO_FATAL_FAILURE(workertest::create_container(container_, 32, "exfat", false));
    }

    // Every mount a session made is gone, whatever the test did.
    void TearDown() override {
        for (const MountSession &session : made_) {
            for (const std::string &path : {session.guestPath, session.fusePath}) {
                if (mounttest::is_mounted(path)) {
                    mounttest::wait_for(
                        [&] {
                            return mounttest::run_tool({"/usr/bin/fusermount3", "-u", path}) == 0;
                        },
                        5s);
                    if (mounttest::is_mounted(path)) {
                        mounttest::run_tool({"/bin/umount", "-l", path});
                    }
                }
                rmdir(path.c_str());
            }
            if (session.workerPID > 0 && xqm_process_start(session.workerPID) != 0) {
                kill(static_cast<pid_t>(session.workerPID), SIGKILL);
            }
        }
        service_.reset();
    }

  public:
    // A read-only mount of the container; `during` runs where the mount
    // hands control back.
    MountSession mounted(const std::function<void()> &during = [] {}) {
        MountSession session;
        try {
            MountServiceTestAccess::mount(*service_, container_, credentials_, during, session);
        } catch (...) {
            made_.push_back(session);
            throw;
        }
        made_.push_back(session);
        return session;
    }

  protected:
    // The session is mounted and serves its volume: its worker runs, its
    // guest volume is mounted read-only and its folder lists.
    void expectServing(const MountSession &session) {
        ASSERT_TRUE(service_->sessions().contains(session.id));
        const MountSession now = service_->sessions().at(session.id);
        EXPECT_EQ(now.phase, MountPhase::mounted) << now.message.value_or("");
        EXPECT_NE(session.workerPID, 0);
        EXPECT_EQ(xqm_process_start(session.workerPID), session.workerStart);
        EXPECT_TRUE(mounttest::is_mounted(session.guestPath)) << session.guestPath;
        EXPECT_EQ(listing(session.guestPath).find("cannot list"), std::string::npos)
            << listing(session.guestPath);
    }

    // Nothing of the session is left: no record, no mount, no worker.
    void expectGone(const MountSession &session) {
        EXPECT_FALSE(service_->sessions().contains(session.id));
        EXPECT_FALSE(exists(runtime_ + "/" + session.id.text()));
        for (const std::string &path : {session.guestPath, session.fusePath}) {
            EXPECT_FALSE(mounttest::is_mounted(path)) << path;
        }
        EXPECT_TRUE(mounttest::wait_for(
            [&] { return xqm_process_start(session.workerPID) != session.workerStart; }, 30s));
    }

    // Runs maintenance passes until `done` holds: a cleanup that finds a
    // process still finishing is retried by a later pass.
    bool reconciledUntil(const std::function<bool()> &done) {
        return mounttest::wait_for(
            [&] {
                MountServiceTestAccess::reconcile(*service_);
                return done();
            },
            60s);
    }

    workertest::ContainerDir dir_;
    std::string runtime_ = dir_.file("run");
    std::string container_;
    quorlin::SecretBytes credentials_ =
        quorlin::SecretBytes::copyOf(testsupport::password_request(workertest::kPassword));
    std::unique_ptr<MountService> service_;
    std::vector<MountSession> made_;
};

// A pass that looks at a live session when a look cannot tell that it is
// gone. Each case mounts, lets its pass run and gives back the session.
struct LiveCase {
    const char *name;
    std::function<MountSession(Reconcile &, MountService &)> run;
};

TEST_F(Reconcile, ALiveSessionIsLeftAloneWhenALookCannotProveItGone) {
    const std::vector<LiveCase> cases{
        {"passes during a network mount's admission and right after the mount",
         [](Reconcile &test, MountService &service) {
             MountServiceTestAccess::admitting(service, true);
             std::set<MountPhase> seen;
             const MountSession session = test.mounted([&] {
                 MountServiceTestAccess::reconcile(service);
                 for (const auto &[id, record] : service.sessions()) {
                     seen.insert(record.phase);
                 }
             });
             MountServiceTestAccess::admitting(service, false);
             // The passes ran at the mount's steps, from the worker's start
             // to the guest's mount.
             EXPECT_TRUE(seen.contains(MountPhase::starting));
             EXPECT_TRUE(seen.contains(MountPhase::mounting));
             MountServiceTestAccess::reconcile(service);
             return session;
         }},
        {"a pass over a mount table read before the volume was mounted",
         [](Reconcile &test, MountService &service) {
             const std::vector<MountedFilesystem> before = MountedFilesystem::snapshot();
             const MountSession session = test.mounted();
             MountServiceTestAccess::reconcile(service, before);
             return session;
         }},
        {"a pass that cannot read the worker's entry in the process table",
         [](Reconcile &test, MountService &service) {
             const MountSession session = test.mounted();
             const UnreadableProcess unreadable(static_cast<pid_t>(session.workerPID));
             EXPECT_TRUE(unreadable.covered());
             EXPECT_EQ(xqm_process_start(session.workerPID), 0u);
             MountServiceTestAccess::reconcile(service);
             return session;
         }},
    };
    for (const LiveCase &row : cases) {
        SCOPED_TRACE(row.name);
        const MountSession session = row.run(*this, *service_);
        ASSERT_NO_FATAL_FAILURE(expectServing(session));
        // A later pass, with everything readable, leaves it too.
        MountServiceTestAccess::reconcile(*service_);
        ASSERT_NO_FATAL_FAILURE(expectServing(session));
        MountServiceTestAccess::unmount(*service_, session.id);
        expectGone(session);
    }
}

// A session that is gone: what ends it, and what the pass then does.
struct GoneCase {
    const char *name;
    std::function<void(const MountSession &)> end;
    // The failure the session is kept with until it is unmounted; null when
    // the pass tears it down.
    const char *kept;
};

TEST_F(Reconcile, ASessionThatIsGoneIsStillFoundAndEnded) {
    const std::vector<GoneCase> cases{
        {"its worker killed",
         [](const MountSession &session) {
             ASSERT_EQ(kill(static_cast<pid_t>(session.workerPID), SIGKILL), 0);
         },
         kWorkerEnded},
        {"its guest volume unmounted behind the service's back",
         [](const MountSession &session) {
             ASSERT_EQ(mounttest::run_tool({"/usr/bin/fusermount3", "-u", session.guestPath}), 0);
         },
         nullptr},
        {"its guest driver killed",
         [](const MountSession &session) {
             const pid_t driver = mounttest::guest_driver(session.guestPath);
             ASSERT_GT(driver, 0);
             ASSERT_EQ(kill(driver, SIGKILL), 0);
             ASSERT_TRUE(mounttest::wait_for(
                 [&] { return mounttest::guest_driver(session.guestPath) == 0; }, 30s));
         },
         kGuestEnded},
    };
    for (const GoneCase &row : cases) {
        SCOPED_TRACE(row.name);
        const MountSession session = mounted();
        ASSERT_NO_FATAL_FAILURE(expectServing(session));
        ASSERT_NO_FATAL_FAILURE(row.end(session));
        if (row.kept) {
            EXPECT_TRUE(reconciledUntil([&] {
                return service_->sessions().at(session.id).phase == MountPhase::recoveryRequired;
            }));
            EXPECT_EQ(service_->sessions().at(session.id).message.value_or(""), row.kept);
            MountServiceTestAccess::unmount(*service_, session.id);
        } else {
            EXPECT_TRUE(reconciledUntil([&] { return !service_->sessions().contains(session.id); }))
                << service_->sessions().at(session.id).message.value_or("");
        }
        expectGone(session);
    }
}

}  // namespace
